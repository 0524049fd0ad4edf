#include "dgram/core/receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "dgram/core/format.h"
#include "dgram/core/lines.h"
#include "dgram/core/live_line.h"
#include "dgram/core/net.h"
#include "dgram/core/numbers.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "my_socket.h"

namespace dgram {

namespace {

// The sender as the kernel reported it, the port included.
Address sender(const sockaddr_storage& from, socklen_t len, Transport transport) {
    if (transport == Transport::unix_domain) return {AF_UNIX, &from, len};
    sockaddr_in in{};
    memcpy(&in, &from, std::min<size_t>(len, sizeof in));
    in.sin_family = AF_INET;
    return {AF_INET, &in, sizeof in};
}

// One of the socket's memory figures (SK_MEMINFO_*), as SO_MEMINFO gives
// them; nothing when the kernel gives fewer.
std::optional<long> memory_figure(int fd, size_t figure) {
    std::array<uint32_t, SK_MEMINFO_VARS> meminfo{};
    socklen_t length = sizeof meminfo;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) != 0 ||
        length < (figure + 1) * sizeof(uint32_t))
        return std::nullopt;
    return static_cast<long>(meminfo[figure]);
}

// Past the largest Unix-domain datagram any kernel builds.
constexpr size_t kUnixProbe = 8 << 20;

long long milliseconds(double seconds) { return static_cast<long long>(std::ceil(seconds * 1000)); }

// A UDP socket bound to the endpoint's one address. The library's set-up
// binds every address, so this socket and its bind are the tool's own; its
// receives are still the library's.
Fd udp_socket_at(const Endpoint& at) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = inet_address(at.addr, at.port);
    if (fd.get() >= 0 && bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        fd = Fd();
        errno = err;
    }
    return fd;
}

// Where a UDP socket listens, as a person reads it: 127.0.0.1:9000, or
// 0.0.0.0:9000 (all interfaces).
std::string listening_on(int fd) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    Endpoint e;
    e.addr = bound.sin_addr.s_addr;
    e.port = bound.sin_port;
    return e.text() + (e.addr == htonl(INADDR_ANY) ? " (all interfaces)" : "");
}

// SCM_TIMESTAMPING's data: the software time, one no longer used, and the
// hardware's.
constexpr size_t kStampsLength = 3 * sizeof(timespec);

// The kernel's time of the datagram in a receive's control data; false
// when it carries none. SO_TIMESTAMPING, unlike SO_TIMESTAMPNS, gives no
// time for a datagram that came with none, where SO_TIMESTAMPNS would give
// the receive's own, which no clock read around the receive tells from a
// datagram's that came during it.
bool kernel_time_in(msghdr* msg, timespec* time) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING || c->cmsg_len < CMSG_LEN(kStampsLength))
            continue;
        memcpy(time, CMSG_DATA(c), sizeof *time);
        return time->tv_sec != 0 || time->tv_nsec != 0;
    }
    return false;
}

// Room for both: the kernel's time and the address asked; aligned for the
// headers that the kernel writes in it.
struct alignas(cmsghdr) Control {
    std::array<char, CMSG_SPACE(kStampsLength) + CMSG_SPACE(sizeof(in_pktinfo))> bytes{};
};

// The time of the datagram just taken: the kernel's on UDP; without it,
// the clock's after the receive, which on UDP says so.
void receive_time(msghdr* msg, Transport transport, Datagram* d) {
    d->timed_after_receive = false;
    if (transport == Transport::udp && kernel_time_in(msg, &d->time)) return;
    clock_gettime(CLOCK_REALTIME, &d->time);
    d->timed_after_receive = transport == Transport::udp;
}

// The software receive time, and no time for what is sent.
void turn_stamping_on(int fd) {
    const int on = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &on, sizeof on);
}

// Whether a datagram sent now to the probe's own address comes with the
// kernel's time; nothing when it cannot be sent or does not come.
std::optional<bool> probe_stamped(int probe, const sockaddr_in& self) {
    const char byte = 0;
    if (sendto(probe, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 1) return std::nullopt;
    pollfd ready{probe, POLLIN, 0};
    std::vector<char> buffer(1);
    Datagram d;
    if (poll(&ready, 1, 100) != 1 || !receive_waiting(probe, Transport::udp, &buffer, {false, true}, &d))
        return std::nullopt;
    return !d.timed_after_receive;
}

// A sender's socket asks for errors: an earlier datagram's ICMP refusal
// fails a receive on it once. It is counted, and the receive goes on.
bool drained(int fd) {
    drain_refusals(fd);
    return false;
}

}  // namespace

uint32_t asked_address_in(msghdr* msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO || c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
            continue;
        in_pktinfo info{};
        memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi_spec_dst.s_addr;
    }
    return 0;
}

void stamp_receives(int fd) {
    turn_stamping_on(fd);
    // The kernel turns its receive time on for the whole host a moment
    // after the first socket asks (a deferred work), and a datagram that
    // comes before then has none. A probe of the tool's own on loopback,
    // never seen by the run, tells when it is on. Bounded: where loopback
    // is down, or past 100 tries, the run starts anyway and counts what
    // comes without a time.
    const Fd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in self = loopback_address(0);
    socklen_t len = sizeof self;
    if (probe.get() < 0 || bind(probe.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0)
        return;
    turn_stamping_on(probe.get());
    for (int tries = 0; tries < 100; ++tries) {
        const std::optional<bool> stamped = probe_stamped(probe.get(), self);
        if (!stamped || *stamped) return;
        usleep(1000);
    }
}

void bound_receive_waits(int fd) {
    const timeval wait{0, std::chrono::microseconds(kReceiveWait).count()};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        throw Failure("cannot bound the receive's wait: " + error_text(errno));
}

size_t largest_datagram(Transport transport) {
    return transport == Transport::udp ? kMaxUdpDatagram : largest_unix_datagram(kUnixProbe);
}

// One recvmsg, which never waits: MSG_TRUNC tells the real length of a
// datagram the buffer cuts, the name the sender with its port, and the
// control data the kernel's time.
bool receive_waiting(int fd, Transport transport, std::vector<char>* buffer, const Wanted& wanted, Datagram* d) {
    sockaddr_storage from{};
    Control control{};
    iovec data{buffer->data(), buffer->size()};
    msghdr msg{};
    if (wanted.sender) {
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
    }
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    const bool udp = transport == Transport::udp;
    if (udp && (wanted.time || wanted.asked)) {
        msg.msg_control = control.bytes.data();
        msg.msg_controllen = control.bytes.size();
    }
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return false;
        if (errno == ECONNREFUSED) return drained(fd);
        throw Failure("receive failed: " + error_text(errno));
    }
    if (wanted.time) receive_time(&msg, transport, d);
    if (wanted.sender) d->from = sender(from, msg.msg_namelen, transport);
    d->asked = udp && wanted.asked ? asked_address_in(&msg) : 0;
    d->length = static_cast<size_t>(n);
    d->data = std::string_view(buffer->data(), std::min(d->length, buffer->size()));
    return true;
}

Receiver::Receiver(const ReceiveOptions& o) : o_(o) {
    if (o.at.transport == Transport::udp) {
        fd_ = o.at.one_address ? udp_socket_at(o.at) : Fd(init_recv_udp_socket(o.at.port));
        const int err = errno;
        if (fd_.get() < 0) throw Failure("cannot receive on udp " + o.at.text() + ": " + error_text(err));
        set_receive_buffer();
        if (o.kernel_time) stamp_receives(fd_.get());
        int granted = 0;
        socklen_t len = sizeof granted;
        getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &granted, &len);
        std::fprintf(stderr, "dgram: receiving on udp %s, receive buffer %d bytes\n", listening_on(fd_.get()).c_str(),
                     granted);
        return;
    }
    refuse_live_path(o.at.path, o.force);
    fd_ = Fd(init_recv_unix_socket(o.at.path.c_str()));
    if (fd_.get() < 0) throw Failure("cannot receive on " + o.at.path + ": " + why_not_bound(o.at.path, errno));
    bound_ = std::make_unique<BoundFile>(o.at.path, fd_.get());
    bound_->check();
    std::fprintf(stderr, "dgram: receiving on %s\n", path_in_line(o.at.path).c_str());
}

Receiver::Receiver(const ReceiveOptions& o, int fd, std::function<bool(Datagram*, bool)> take)
    : o_(o), borrowed_(fd), take_(std::move(take)) {
    if (o.at.transport == Transport::udp && o.kernel_time && !take_) stamp_receives(fd);
}

// Past rmem_max where the kernel lets us (it does not in a user namespace).
void Receiver::set_receive_buffer() {
    const long asked = o_.rcvbuf.value_or(kReceiveBuffer);
    if (asked == 0) return;
    const int bytes = static_cast<int>(asked);
    if (setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::optional<long> Receiver::dropped() const {
    if (o_.at.transport != Transport::udp) return std::nullopt;
    // A socket not bound yet (a sender's before its first send) has had
    // nothing to drop, and is in no table of the kernel's: its line says
    // nothing of drops.
    sockaddr_in at{};
    socklen_t at_length = sizeof at;
    if (getsockname(fd(), reinterpret_cast<sockaddr*>(&at), &at_length) != 0 || at.sin_port == 0) return std::nullopt;
    // The kernel's count of this socket's drops, the one /proc/net/udp
    // shows, read without a descriptor: the line is due most when they have
    // run out.
    return memory_figure(fd(), SK_MEMINFO_DROPS);
}

void Receiver::shut_reading() {
    if (o_.at.transport == Transport::unix_domain && shutdown(fd(), SHUT_RD) == 0) shut_ = true;
}

std::optional<long> Receiver::queued_bytes() const {
    if (o_.at.transport != Transport::udp) return std::nullopt;
    return memory_figure(fd(), SK_MEMINFO_RMEM_ALLOC);
}

void Receiver::end_within(std::chrono::milliseconds after) {
    const auto at = Clock::now() + after;
    if (!ending_ || at < *ending_) ending_ = at;
}

// The largest datagram of the transport, found once.
size_t Receiver::largest() {
    if (largest_ == 0) largest_ = largest_datagram(o_.at.transport);
    return largest_;
}

size_t Receiver::capacity() { return std::min(largest(), o_.max_size); }

// Made once, on the first datagram: as large as the transport's largest,
// or --max-size.
void Receiver::make_buffer() {
    if (!buffer_.empty()) return;
    const size_t size = std::max<size_t>(capacity(), 1);
    try {
        buffer_.resize(size);
    } catch (const std::bad_alloc&) {
        throw Failure("out of memory for a buffer of " + std::to_string(size) +
                      " bytes (--max-size stores less of a datagram)");
    }
}

// The tool's own receive wherever it gives what the library's cannot: the
// sender's port, the kernel's time in the same call, or a UDP receive that
// returns at once and silently when nothing waits. Else the library's.
bool Receiver::take_one(Datagram* d, const Handlers& h) {
    if (take_) return take_(d, h.wants_time);
    make_buffer();
    if (o_.at.transport == Transport::unix_domain && !h.wants_sender && borrowed_ < 0)
        return take_through_library(d, h.wants_time);
    return receive_waiting(fd(), o_.at.transport, &buffer_, {h.wants_sender, h.wants_time}, d);
}

// The library's Unix-domain receive, on this receiver's own socket, which
// only receives and is made not to wait: an empty queue is its EAGAIN. It
// tells no real length, so a peek does where --max-size may cut.
bool Receiver::take_through_library(Datagram* d, bool wants_time) {
    if (!nonblocking_) nonblocking_ = fcntl(fd(), F_SETFL, fcntl(fd(), F_GETFL) | O_NONBLOCK) == 0;
    ssize_t length = -1;
    if (capacity() < largest()) {
        length = recv(fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (length < 0) throw Failure("receive failed: " + error_text(errno));
    }
    const int n = recv_unix_socket_recv(fd(), buffer_.data(), static_cast<int>(buffer_.size()));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n < 0) throw Failure("receive failed: " + error_text(errno));
    if (wants_time) {
        clock_gettime(CLOCK_REALTIME, &d->time);
        d->timed_after_receive = false;
    }
    d->length = length < 0 ? static_cast<size_t>(n) : static_cast<size_t>(length);
    d->data = std::string_view(buffer_.data(), static_cast<size_t>(n));
    return true;
}

// The datagram to its handler. One handled is counted, and the idle time
// starts again once it has been dealt with: a handler held up by a slow
// output or a full receiver is not the sender falling silent. *now is the
// time after it, when the run is timed.
Outcome Receiver::handle(const Datagram& d, const Handlers& h, Clock::time_point* now) {
    const Outcome outcome = h.each(d);
    if (timed()) *now = Clock::now();
    if (outcome == Outcome::passed_over) return outcome;
    ++received_;
    if (timed()) last_ = *now;
    return outcome;
}

std::optional<Receiver::Clock::time_point> Receiver::idle_end() const {
    if (!o_.idle) return std::nullopt;
    return last_ + std::chrono::milliseconds(milliseconds(*o_.idle));
}

// The nearest of --timeout, a clean end and --idle; nothing when none is set.
Receiver::Limit Receiver::limit() const {
    Limit l{deadline_, End::timed_out};
    if (ending_ && (!l.at || *ending_ < *l.at)) l = {ending_, End::clean};
    if (const auto idle = idle_end(); idle && (!l.at || *idle < *l.at)) l = {idle, End::idle};
    return l;
}

std::optional<Receiver::Clock::time_point> Receiver::time_limit() const {
    const auto idle = idle_end();
    if (!deadline_ || (idle && *idle < *deadline_)) return idle;
    return deadline_;
}

// --idle is silence at the socket: a datagram queued there, unread while
// a handler waited, is not.
Receiver::End Receiver::over(Clock::time_point now) const {
    if (counted()) return End::counted;
    const Limit l = limit();
    if (!l.at || now < *l.at) return End::none;
    return l.why == End::idle && datagram_waits() ? End::none : l.why;
}

bool Receiver::datagram_waits() const {
    if (borrowed_ < 0) return recv(fd(), nullptr, 0, MSG_PEEK | MSG_DONTWAIT) >= 0;
    pollfd ready{fd(), POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

void Receiver::fail_short_of_count(bool idle) const {
    const std::string why = idle ? "no datagram for " + std::to_string(milliseconds(*o_.idle)) + " ms" : "timed out";
    throw Failure(why + " after " + std::to_string(received_) + " of " + dgram::counted(*o_.count, "datagram"));
}

void Receiver::on_signal(int signal, const Handlers& h) const {
    if (signal == SIGUSR1) {
        h.flush();
        h.figures();
    }
    if (signal == SIGPIPE) throw ClosedPipe{};
    // Any other is a stop, which signals.stopped() now tells.
}

// Everything that is waiting, after a wait that said something does: a
// terminal sees each line at once, a flood costs few writes and no wait
// between datagrams, only the receive that finds the queue empty. The end
// of the run is looked at after every datagram; the signals and the live
// line every kLookEvery datagrams or every kLookWithin, whichever comes
// first, and after a send that waited.
void Receiver::drain(Signals& signals, const Handlers& h) {
    Datagram d;
    Clock::time_point looked = Clock::now();
    for (long n = 1; !counted() && take_one(&d, h); ++n) {
        Clock::time_point now{};
        const Outcome outcome = handle(d, h, &now);
        if (signals.stopped()) return;
        if (timed()) {
            if (intervals_.due(now)) tick(h, now);
            if (over(now) != End::none) return;
        } else {
            now = Clock::now();
        }
        if (outcome == Outcome::waited || n % kLookEvery == 0 || now - looked >= kLookWithin) {
            looked = now;
            if (h.live != nullptr && h.live->on()) h.live->update(now);
            if (const int s = signals.take()) on_signal(s, h);
            if (signals.stopped()) return;
        }
        if (bound_ && n % 1024 == 0) bound_->check();
    }
}

// Until the nearest of the run's end, the next interval and the live
// line's next drawing, in milliseconds; -1 for as long as it takes.
long long Receiver::wait_ms(Clock::time_point now, std::optional<Clock::time_point> live) const {
    const std::optional<Clock::time_point> wake = earlier(earlier(limit().at, intervals_.next()), live);
    long long ms = -1;
    if (wake)
        ms = std::max(0LL, static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count()));
    // A bound path is looked at every kPathLook, here or by the owner of a
    // socket of another's.
    if (bound_ || borrowed_ >= 0) {
        const long long look = kPathLook.count();
        ms = ms < 0 ? look : std::min(ms, look);
    }
    return ms;
}

// The figures of each interval that has passed.
void Receiver::tick(const Handlers& h, Clock::time_point now) {
    intervals_.each_ended(now, [&](double from, double to) {
        h.tick(from, to);
        received_at_tick_ = received_;
    });
}

void Receiver::run(Signals& signals, const Handlers& h, std::optional<Clock::time_point> since) {
    const Clock::time_point start = Clock::now();
    last_ = since.value_or(start);
    if (o_.timeout)
        deadline_ = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o_.timeout));
    intervals_ = IntervalClock(o_.interval, start);
    End short_of_count = End::none;
    try {
        short_of_count = loop(signals, h);
    } catch (...) {
        // The run's failure is what the caller hears of, not the end's.
        try {
            take_the_rest(signals, h);
        } catch (...) {
            // Nothing more can be taken; the failure above is what ends it.
        }
        throw;
    }
    // A time limit short of --count ends it as cleanly as a count, then
    // fails it.
    end_run(signals, h, short_of_count != End::none);
    if (short_of_count != End::none) fail_short_of_count(short_of_count == End::idle);
    // The part of an interval before the end, when anything came in it.
    if (received_ != received_at_tick_) intervals_.last_part(Clock::now(), h.tick);
}

// A wait in between is for the room of a datagram's destination, as the
// handlers' wait sees it, or for a datagram the handlers' sockets hold, at
// most until the handlers' next look is due. A stop is under way already;
// SIGUSR1 and SIGPIPE are taken as in the run.
void Receiver::take_the_rest(Signals& signals, const Handlers& h) {
    if (!h.stop_input || !h.stop_input()) return;
    const Clock::time_point until = Clock::now() + kTakeAtEnd;
    Datagram d;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
        bool took = false;
        // A queue shut for reading can only shrink, and the kernel bounds
        // it: all of it is taken, however long that takes.
        while ((shut_ || Clock::now() < until) && take_one(&d, h)) {
            handle(d, h, &now);
            took = true;
        }
        if (h.drained()) return;
        if (took) continue;
        // The end's time may have run out since the look above: no wait
        // is then for ever.
        long long ms = std::max(
            0LL, static_cast<long long>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
        if (const long long due = h.wake().within_ms; due >= 0) ms = std::min(ms, due);
        pollfd ready[2] = {{fd(), POLLIN, 0}, {-1, 0, 0}};
        const int got = h.wait ? h.wait(signals, ready, 2, ms) : signals.wait(ready, 2, ms);
        if (got > 0) on_signal(got, h);
    }
}

// The end's steps, once the run is over. When the run fails all the same,
// the end's own failure is not what the caller hears of.
void Receiver::end_run(Signals& signals, const Handlers& h, bool failing) {
    try {
        take_the_rest(signals, h);
        take_replies(signals, h);
    } catch (...) {
        if (!failing) throw;
    }
}

// A stop signal ends the wait as it ends every run; SIGUSR1 is taken as in
// the run. Bounded by the time, however fast the replies come.
void Receiver::take_replies(Signals& signals, const Handlers& h) {
    if (!h.answered || signals.stopped()) return;
    const Clock::time_point until = Clock::now() + kRepliesAtEnd;
    Datagram d;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
        while (Clock::now() < until && take_one(&d, h)) handle(d, h, &now);
        if (h.answered()) return;
        const long long ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd ready[2] = {{fd(), POLLIN, 0}, {-1, 0, 0}};
        const int got = signals.wait(ready, 2, std::max(0LL, ms));
        if (got > 0) on_signal(got, h);
        if (signals.stopped()) return;
    }
}

// What ended it: a time limit short of --count, which fails the run once
// its end is over, or anything else (End::none).
Receiver::End Receiver::loop(Signals& signals, const Handlers& h) {
    while (!signals.stopped()) {
        const End end = over(Clock::now());
        if (end == End::counted || end == End::clean) return End::none;
        if (end != End::none) return o_.count ? end : End::none;
        const Wake also = h.wake();
        long long ms = wait_ms(Clock::now(), h.live != nullptr ? h.live->next() : std::nullopt);
        if (also.within_ms >= 0) ms = ms < 0 ? also.within_ms : std::min(ms, also.within_ms);
        pollfd ready[2] = {{fd(), POLLIN, 0}, {also.fd, also.events, 0}};
        const int got = h.wait ? h.wait(signals, ready, 2, ms) : signals.wait(ready, 2, ms);
        if (bound_) bound_->check();
        const auto now = Clock::now();
        if (intervals_.due(now)) tick(h, now);
        if (h.live != nullptr) h.live->update(now);
        if (got > 0) on_signal(got, h);
        if (got == 0 && ready[0].revents != 0) drain(signals, h);
        h.flush();
    }
    return End::none;
}

std::string ReceiveCounts::lines(const std::string& prefix) const {
    std::vector<Piece> pieces{{"received " + counted(datagrams, "datagram")},
                              {counted(bytes, "byte")},
                              {std::to_string(truncated) + " truncated"}};
    if (dropped) pieces.push_back({std::to_string(*dropped) + " dropped"});
    if (timed_after != 0) pieces.push_back({std::to_string(timed_after) + " timed after the receive"});
    return fitted_lines(prefix, pieces);
}

ReceiveCounts ReceiveCounts::since(const ReceiveCounts& before) const {
    ReceiveCounts d{datagrams - before.datagrams, bytes - before.bytes, truncated - before.truncated, dropped,
                    timed_after - before.timed_after};
    if (dropped && before.dropped) *d.dropped -= *before.dropped;
    return d;
}

bool TakenAtEnd::stop(bool takes) {
    if (!takes) return false;
    receiver_.shut_reading();
    ending_ = true;
    return true;
}

void TakenAtEnd::print(const char* command, const char* taken_means) const {
    if (taken_ != 0)
        std::fprintf(stderr, "%s: %ld of them taken from the socket's queue at the end%s\n", command, taken_,
                     taken_means);
    if (const long bytes = arriving_bytes(); bytes != 0)
        std::fprintf(stderr, "%s: %s still arriving at the end, not taken\n", command, counted(bytes, "byte").c_str());
}

long TakenAtEnd::arriving_bytes() const {
    if (!ending_) return 0;
    if (!arriving_) arriving_ = receiver_.queued_bytes().value_or(0);
    return *arriving_;
}

}  // namespace dgram
