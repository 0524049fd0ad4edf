// dgram echo: every datagram received at ENDPOINT goes back to its sender,
// byte for byte, from the same socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dgram/commands.h"
#include "dgram/core/failures.h"
#include "dgram/core/lines.h"
#include "dgram/core/live_line.h"
#include "dgram/core/numbers.h"
#include "dgram/core/receiver.h"
#include "dgram/core/relay.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "dgram/options.h"

namespace dgram {

namespace {

constexpr const char* kOpenLine =
    "dgram: an echo answers anyone who can reach its port: keep it on a test network or behind a firewall";

// The Unix-domain senders that a reply is not waited for any more: each
// has cost the library's bounded wait once, and goes on costing nothing
// until a reply to it is taken again. Bounded: past kMostFull the set
// starts again, and each costs one wait more.
constexpr size_t kMostFull = 4096;

struct Figures {
    long received = 0, returned = 0, unbound = 0, waits = 0;
    Failures failed;
};

// The counts of the line at one moment.
struct Counts {
    long received = 0, returned = 0, failed = 0, unbound = 0;
    std::optional<long> dropped;  // by the kernel before the echo read them, on UDP
    // "PREFIXreceived N, returned M, failed X[, to unbound senders
    // U][, dropped K]", on lines that fit kLineWidth columns.
    std::string lines(const std::string& prefix) const {
        std::vector<Piece> pieces{{"received " + std::to_string(received)},
                                  {"returned " + std::to_string(returned)},
                                  {"failed " + std::to_string(failed)}};
        if (unbound != 0) pieces.push_back({"to unbound senders " + std::to_string(unbound)});
        if (dropped) pieces.push_back({"dropped " + std::to_string(*dropped)});
        return fitted_lines(prefix, pieces);
    }
    Counts since(const Counts& before) const {
        Counts d{received - before.received, returned - before.returned, failed - before.failed,
                 unbound - before.unbound, dropped};
        if (dropped && before.dropped) *d.dropped -= *before.dropped;
        return d;
    }
};

// Takes the waiting datagrams with their senders, one a receive of the
// tool's own: the library's receives tell neither a UDP sender's port nor a
// Unix-domain sender's name, and a peek for them would double the calls
// that every round trip costs. The wait is that receive too (kReceiveWait),
// and what it took is handed out alone: the next take goes back to the
// wait at once, whose receive finds the next without waiting under a
// flood, rather than try a receive that would find nothing. An echo
// answering one request at a time makes a receive and a send for each, as
// a batch's receive would not: it tries the queue once more after the
// first, inside the kernel.
class Taker {
public:
    Taker(int fd, Transport transport, bool asked)
        : fd_(fd),
          family_(transport == Transport::udp ? AF_INET : AF_UNIX),
          // Left as it comes: a page is touched only when a datagram fills it.
          buffer_(new char[largest_datagram(transport)]),
          part_{buffer_.get(), largest_datagram(transport)},
          asked_(asked) {}
    bool take(Datagram* d) {
        if (!held_) {
            if (from_wait_) {
                from_wait_ = false;
                return false;
            }
            if (!receive(MSG_DONTWAIT)) return false;
        }
        held_ = false;
        d->from = Address(family_, header_.msg_name, header_.msg_namelen);
        d->asked = asked_ ? asked_address_in(&header_) : 0;
        d->length = length_;
        d->data = std::string_view(buffer_.get(), std::min(length_, part_.iov_len));
        return true;
    }

    // The run's wait, as Signals::wait does it: a receive that waits for a
    // datagram, where the wait may last kReceiveWait; the signals are
    // looked at every kLookEvery of them or every kLookWithin, and the
    // wait's rest after one that found nothing is a poll.
    int wait(Signals& signals, pollfd* fds, size_t count, long long ms) {
        const auto now = std::chrono::steady_clock::now();
        const bool waits_long = ms < 0 || ms >= kReceiveWait.count();
        if (signals.keeps() || !waits_long || (count > 1 && fds[1].fd >= 0) || held_)
            return signals.wait(fds, count, ms);
        if (++waits_ % kLookEvery == 0 || now - looked_ >= kLookWithin) {
            looked_ = now;
            if (const int s = signals.take()) return s;
        }
        if (receive(0)) {
            from_wait_ = true;
            for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
            fds[0].revents = POLLIN;
            return 0;
        }
        const auto waited = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - now);
        return signals.wait(fds, count, ms < 0 ? -1 : std::max(0LL, ms - waited.count()));
    }

private:
    // One datagram, with `flags`; false when none waits, or none came
    // within the receive's wait.
    bool receive(int flags) {
        header_ = {};
        header_.msg_name = &from_;
        header_.msg_namelen = sizeof from_;
        header_.msg_iov = &part_;
        header_.msg_iovlen = 1;
        if (asked_) {
            header_.msg_control = control_.data();
            header_.msg_controllen = control_.size();
        }
        const ssize_t n = recvmsg(fd_, &header_, flags | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return false;
            throw Failure("receive failed: " + error_text(errno));
        }
        length_ = static_cast<size_t>(n);
        held_ = true;
        return true;
    }
    int fd_;
    sa_family_t family_;
    std::unique_ptr<char[]> buffer_;  // the transport's largest datagram: none is cut
    iovec part_;
    bool asked_;  // on every address: the address each request came to (IP_PKTINFO)
    msghdr header_{};
    sockaddr_storage from_{};
    std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control_{};
    size_t length_ = 0;
    bool held_ = false;       // a datagram received and not yet taken
    bool from_wait_ = false;  // it came from the wait's receive
    long waits_ = 0;
    std::chrono::steady_clock::time_point looked_ = std::chrono::steady_clock::now();  // at the signals
};

// Sends each datagram back, counted with what became of it.
class Replies {
public:
    explicit Replies(int fd) : fd_(fd) {}
    // True when the send waited for a full sender.
    bool send(const Datagram& d, Figures* f) {
        ++f->received;
        if (!may_forward(d, &f->failed)) return false;
        if (d.from.family() == AF_UNIX && d.from.kind() == Address::Kind::unbound) {
            ++f->unbound;
            return false;
        }
        const std::string key = d.from.family() == AF_UNIX ? d.from.key() : std::string();
        const bool at_once = !key.empty() && full_.count(key) != 0;
        bool waited = false;
        if (send_back(fd_, d.from, d.asked, d.data, at_once, &waited)) {
            ++f->returned;
            if (at_once) full_.erase(key);
            return waited;
        }
        f->failed.add_errno(errno);
        if (waited) remember_full(key);
        return waited;
    }

private:
    void remember_full(const std::string& key) {
        if (full_.size() >= kMostFull) full_.clear();
        full_.insert(key);
    }
    int fd_;
    std::unordered_set<std::string> full_;
};

void print(const Counts& c, const Figures& f) {
    std::fputs(c.lines("echo: ").c_str(), stderr);
    std::fputs(f.failed.lines("echo: failed sends: ").c_str(), stderr);
    if (f.waits != 0) std::fprintf(stderr, "echo: waited %s for a full sender\n", counted(f.waits, "time").c_str());
}

// The figures of each interval, and the figures however the run ends.
struct Report {
    const Figures& figures;
    const Receiver& receiver;
    Counts reported;
    Counts now() const {
        return {figures.received, figures.returned, figures.failed.count(), figures.unbound, receiver.dropped()};
    }
    void interval(double from, double to) {
        const Counts total = now();
        char when[64];
        std::snprintf(when, sizeof when, "echo: %.2f-%.2f s: ", from, to);
        std::fputs(total.since(reported).lines(when).c_str(), stderr);
        reported = total;
    }
    void print() const { dgram::print(now(), figures); }
    ~Report() { print(); }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
};

// What a person should know before the first request comes.
void announce(const Endpoint& at) {
    if (at.transport != Transport::udp) return;
    const bool loopback_only = !on_every_address(at) && (ntohl(at.addr) >> 24) == 127;
    if (!loopback_only) std::fprintf(stderr, "%s\n", kOpenLine);
}

// The live line's words: "echo: received N datagrams, returned M, failed
// X, R per s".
LiveLine::Words live_words_of(const Figures& f) {
    return [&f](PerSecond& rate, LiveLine::Clock::time_point now) {
        const auto received = static_cast<unsigned long long>(f.received);
        return "echo: received " + counted(received, "datagram") + ", returned " + std::to_string(f.returned) +
               ", failed " + std::to_string(f.failed.count()) + ", " + rate.since_last(received, now);
    };
}

int echo(const ReceiveOptions& o, Signals& signals, Output& out) {
    Receiver at(o);  // its socket, its line and its path
    if (o.at.transport == Transport::unix_domain) bound_unix_sends(at.socket());
    announce(o.at);
    const bool asked = o.at.transport == Transport::udp && learn_asked_addresses(at.socket());
    Taker taker(at.socket(), o.at.transport, asked);
    bound_receive_waits(at.socket());
    Replies replies(at.socket());
    Figures figures;
    Report lines{figures, at, {}};
    LiveLine live(!o.interval, out, live_words_of(figures));
    Receiver receiver(o, at.socket(), [&](Datagram* d, bool) { return taker.take(d); });
    Handlers h;
    h.each = [&](const Datagram& d) {
        const bool waited = replies.send(d, &figures);
        figures.waits += waited ? 1 : 0;
        return waited ? Outcome::waited : Outcome::handled;
    };
    h.wait = [&](Signals& s, pollfd* fds, size_t count, long long ms) { return taker.wait(s, fds, count, ms); };
    h.flush = [&] { at.check_path(); };
    h.figures = [&] { lines.print(); };
    h.live = &live;
    h.tick = [&](double from, double to) { lines.interval(from, to); };
    h.wants_time = false;
    receiver.run(signals, h);
    live.end();
    return static_cast<int>(Status::ok);
}

void check_options(ReceiveOptions& o) {
    check_receive(o);
    o.kernel_time = false;
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<ReceiveOptions>();
    OptionSet options(cmd);
    options.endpoint("udp [ADDR:]PORT, unix PATH, or udp:[ADDR:]PORT, unix:PATH", false, &o->at);
    ending_options(options, "stop after N datagrams received", "stop after S seconds", o.get());
    receive_options(options, o.get());
    options.flag("--force", "take over a PATH where a socket is receiving", &o->force);
    options.check([o] { check_options(*o); });
    return [o](Signals& signals, Output& out) { return echo(*o, signals, out); };
}

}  // namespace

extern const Command echo_command{"echo", "Send every datagram received at ENDPOINT back to its sender", declare};

}  // namespace dgram
