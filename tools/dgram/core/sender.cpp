#include "dgram/core/sender.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dgram/core/lines.h"
#include "dgram/core/numbers.h"
#include "my_socket.h"

namespace dgram {

namespace {

// The one test of a wait, for every Unix-domain send of the tool: the
// datagram goes first by a send that never waits, and only when it finds
// no room (EAGAIN: the receiver's queue or the sender's buffer is full) by
// the waiting one, which sleeps for room up to the library's bound. So a
// send that did not wait costs no call more than the send, and a send that
// the scheduler held up, however long, is never taken for a wait.
template <typename SendNow, typename SendWaiting>
bool send_or_wait(SendNow send_now, SendWaiting send_waiting, bool* waited) {
    *waited = false;
    if (send_now()) return true;
    if (errno != EAGAIN) return false;
    *waited = true;
    return send_waiting();
}

bool sent_whole(ssize_t n, std::string_view d) { return n == static_cast<ssize_t>(d.size()); }

// Refusals by socket: a sender's, and its replies' receive on the same one.
std::map<int, long>& refusal_counts() {
    static std::map<int, long> counts;
    return counts;
}

// One error off the queue; false when it is empty. *refused: an ICMP
// refusal.
bool take_queued_error(int fd, bool* refused) {
    char control[512];
    msghdr m{};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    *refused = false;
    if (recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return errno == EINTR;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        const auto* e = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        *refused = *refused || (e->ee_origin == SO_EE_ORIGIN_ICMP && e->ee_errno == ECONNREFUSED);
    }
    return true;
}

}  // namespace

// The refusals in the error queue, which this empties. Bounded: the queue
// is bounded by the receive buffer.
long queued_refusals(int fd) {
    long n = 0;
    bool refused = false;
    for (int i = 0; i < 100000 && take_queued_error(fd, &refused); ++i) n += refused ? 1 : 0;
    return n;
}

void drain_refusals(int fd) { refusal_counts()[fd] += std::max(queued_refusals(fd), 1L); }

long refusals(int fd) {
    const auto it = refusal_counts().find(fd);
    return it == refusal_counts().end() ? 0 : it->second;
}

void Sender::count_queued_refusals() const {
    if (o_.to.transport == Transport::udp) refusal_counts()[fd_.get()] += queued_refusals(fd_.get());
}

bool send_unix_datagram(int fd, sockaddr_un* to, std::string_view d, bool* waited) {
    auto through_library = [&] { return unix_socket_send(fd, to, d.data(), static_cast<int>(d.size())) >= 0; };
    *waited = false;
    if (d.empty()) return through_library();  // which sends no empty datagram
    // The path measured as the library measures it: within the field.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strnlen(to->sun_path, sizeof to->sun_path));
    const auto* at = reinterpret_cast<const sockaddr*>(to);
    return send_or_wait([&] { return sent_whole(sendto(fd, d.data(), d.size(), MSG_DONTWAIT, at, length), d); },
                        through_library, waited);
}

bool send_abstract_datagram(int fd, const sockaddr_un& to, socklen_t length, std::string_view d, bool* waited) {
    const auto* at = reinterpret_cast<const sockaddr*>(&to);
    auto send_with = [&](int flags) { return sent_whole(sendto(fd, d.data(), d.size(), flags, at, length), d); };
    return send_or_wait([&] { return send_with(MSG_DONTWAIT); }, [&] { return send_with(0); }, waited);
}

void bound_unix_sends(int fd) {
    const timeval send_timeout{0, my_socket::unix_send_timeout_us};
    const int send_buffer = my_socket::unix_send_buffer_size;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
        throw Failure("cannot bound the replies' sends: " + error_text(errno));
}

namespace {

bool send_back_now(int fd, const Address& to, std::string_view d) {
    sockaddr_storage at{};
    if (to.family() == AF_INET) {
        const sockaddr_in in = to.inet();
        memcpy(&at, &in, sizeof in);
    } else {
        const sockaddr_un un = to.unix_address();
        memcpy(&at, &un, sizeof un);
    }
    return sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&at), to.length()) ==
           static_cast<ssize_t>(d.size());
}

}  // namespace

// On every address, a reply sent as it is leaves from the address that the
// route to its sender picks, which a sender that asked another (dig, any
// resolver) drops as from a stranger.
bool learn_asked_addresses(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET ||
        bound.sin_addr.s_addr != htonl(INADDR_ANY))
        return false;
    const int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        throw Failure("cannot learn the address each request came to: " + error_text(errno));
    return true;
}

// Where the socket has one address every reply leaves from it anyway.
bool send_udp_from(int fd, const sockaddr_in& to, uint32_t from, std::string_view d) {
    if (from == 0) {
        auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(d.data()));
        return output_udp_send(fd, to.sin_addr.s_addr, to.sin_port, data, static_cast<int>(d.size())) >= 0;
    }
    std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    iovec data{const_cast<char*>(d.data()), d.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = from;
    memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(fd, &msg, 0) == static_cast<ssize_t>(d.size());
}

bool send_back(int fd, const Address& to, uint32_t asked, std::string_view d, bool at_once, bool* waited) {
    *waited = false;
    if (to.family() == AF_UNIX && to.kind() == Address::Kind::unbound) {
        errno = EDESTADDRREQ;
        return false;
    }
    // A UDP send never waits: at_once changes nothing there.
    if (to.family() == AF_INET) return send_udp_from(fd, to.inet(), asked, d);
    if (at_once) return send_back_now(fd, to, d);
    sockaddr_un un = to.unix_address();
    if (to.kind() == Address::Kind::abstract) return send_abstract_datagram(fd, un, to.length(), d, waited);
    return send_unix_datagram(fd, &un, d, waited);
}

size_t largest_unix_datagram(size_t limit) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return limit;
    const Fd out(pair[0]);
    const Fd in(pair[1]);
    const int room = static_cast<int>(std::min<size_t>(limit + 64, INT32_MAX / 2));
    if (setsockopt(out.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        setsockopt(out.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const std::string data(limit, 'x');
    // The kernel builds a large datagram from one block and some pages; the
    // block can fail to come under fragmentation, so a refusal is tried twice.
    auto fits = [&](size_t n) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (send(out.get(), data.data(), n, MSG_DONTWAIT) == static_cast<ssize_t>(n)) {
                recv(in.get(), nullptr, 0, MSG_TRUNC | MSG_DONTWAIT);
                return true;
            }
            if (errno != ENOBUFS) return false;
        }
        return false;
    };
    if (fits(limit)) return limit;
    size_t yes = 0;
    size_t no = limit;
    while (no - yes > 1) {
        const size_t mid = yes + (no - yes) / 2;
        (fits(mid) ? yes : no) = mid;
    }
    return yes;
}

Sender::Sender(const SenderOptions& o) : o_(o) {
    if (o.to.transport == Transport::udp)
        open_udp();
    else
        open_unix();
}

bool Sender::try_send(std::string_view d) {
    waited_ = false;
    if (d.size() > max_) {
        errno = EMSGSIZE;
        return false;
    }
    if (o_.to.transport == Transport::unix_domain) {
        const bool sent = send_unix_datagram(fd_.get(), &dest_, d, &waited_);
        const int err = errno;
        if (waited_) on_wait(d.size());
        errno = err;
        return sent;
    }
    if (send_udp(d)) return true;
    if (errno != ECONNREFUSED) return false;
    // An earlier datagram's refusal: this one was not sent, and is sent
    // once more; only a second failure counts it as failed.
    drain_refusals(fd_.get());
    return send_udp(d);
}

bool Sender::try_send_now(std::string_view d) {
    waited_ = false;
    if (o_.to.transport == Transport::unix_domain)
        return sendto(fd_.get(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dest_),
                      unix_address_length(o_.to.path)) == static_cast<ssize_t>(d.size());
    if (send_udp_now(d)) return true;
    if (errno != ECONNREFUSED) return false;
    drain_refusals(fd_.get());
    return send_udp_now(d);
}

bool Sender::send_udp_now(std::string_view d) const {
    if (connected()) return ::send(fd_.get(), d.data(), d.size(), MSG_DONTWAIT) == static_cast<ssize_t>(d.size());
    const sockaddr_in to = inet_address(o_.to.addr, o_.to.port);
    return sendto(fd_.get(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
}

bool Sender::send_udp(std::string_view d) {
    auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(d.data()));
    const int len = static_cast<int>(d.size());
    return (connected() ? output_udp_send_connect(fd_.get(), data, len)
                        : output_udp_send(fd_.get(), o_.to.addr, o_.to.port, data, len)) >= 0;
}

// The receiver's queue is full, or the sender's buffer. Which, and what
// sets its size, is the first thing to look at, and nothing in a program
// shows it: the first wait says so.
void Sender::on_wait(size_t size) {
    if (++waits_ == 1) explain_full_receiver(o_.to.path, fd_.get(), size);
}

namespace {

// The bytes that a Unix-domain sender's datagrams not yet read hold of its
// send buffer (SIOCOUTQ), and the buffer's size; false when either is
// unknown.
bool send_buffer_held(int fd, int* held, int* size) {
    socklen_t len = sizeof *size;
    return fd >= 0 && ioctl(fd, SIOCOUTQ, held) == 0 && getsockopt(fd, SOL_SOCKET, SO_SNDBUF, size, &len) == 0;
}

}  // namespace

void explain_full_receiver(const std::string& path, int fd, size_t size) {
    int held = 0;
    int buffer = 0;
    // The kernel waits for the sender's room before the receiver's queue:
    // with large datagrams the buffer fills while the queue is short.
    if (send_buffer_held(fd, &held, &buffer) && static_cast<size_t>(held) + size > static_cast<size_t>(buffer)) {
        std::fputs(
            fitted_lines(
                "dgram: ",
                {{path + " is full:"},
                 {"the sender's datagrams not yet read, " + counted(long{held}, "byte") + ",", " "},
                 {"fill its send buffer of " + counted(long{buffer}, "byte"), " "},
                 {"(the library's, as net.core.wmem_max caps it),", " "},
                 {"no room for one more of " + counted(static_cast<unsigned long long>(size), "byte") + ";", " "},
                 {"the receiver does not keep up", " "}})
                .c_str(),
            stderr);
        return;
    }
    char qlen[32] = "?";
    if (std::FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "re")) {
        if (std::fscanf(f, "%31s", qlen) != 1) std::snprintf(qlen, sizeof qlen, "?");
        std::fclose(f);
    }
    // Past 512 a longer queue only hides a receiver that does not keep up.
    const bool short_queue = std::strtol(qlen, nullptr, 10) < 512;
    // In pieces that fit a line each beside the prefix, so that a long path
    // costs one line more, not the words' order.
    std::vector<Piece> words = {{path + " is full:"},
                                {"a Unix-domain receiver queues", " "},
                                {"net.unix.max_dgram_qlen datagrams, " + std::string(qlen) + " here,", " "},
                                {"fixed when its socket is made;", " "}};
    if (short_queue)
        words.insert(words.end(),
                     {{"raise it (sysctl -w net.unix.max_dgram_qlen=512)", " "}, {"and restart the receiver", " "}});
    else
        words.push_back({"the receiver does not keep up", " "});
    std::fputs(fitted_lines("dgram: ", words).c_str(), stderr);
}

void Sender::send(std::string_view d) {
    if (d.size() > max_) throw too_large("the datagram", d.size());
    if (!try_send(d)) throw Failure("send to " + o_.to.text() + " failed: " + error_text(errno));
}

Failure Sender::too_large(const std::string& what, size_t size) const {
    return Failure(what + " is " + std::to_string(size) + " bytes, more than the largest datagram the socket takes (" +
                   std::to_string(max_) + " bytes)");
}

void Sender::check_path() const {
    if (bound_ && o_.from) bound_->check();
}

void Sender::open_udp() {
    max_ = kMaxUdpDatagram;
    if (!connected()) {
        fd_ = Fd(output_udp_init());
        if (fd_.get() < 0) throw Failure("cannot create a UDP socket: " + error_text(errno));
    } else {
        std::string dev = o_.dev.value_or("");
        fd_ = Fd(output_udp_init_connect(o_.to.addr, o_.to.port, o_.dev ? dev.data() : nullptr));
        if (fd_.get() < 0)
            throw Failure("cannot connect to " + o_.to.text() + (o_.dev ? " on " + *o_.dev : "") + ": " +
                          error_text(errno));
    }
    // Without it Linux passes a send that a full qdisc or device queue
    // dropped as made (ENOBUFS swallowed), and an unconnected socket never
    // hears of a refusal.
    const int on = 1;
    if (setsockopt(fd_.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0)
        throw Failure("cannot ask for the errors of a UDP socket: " + error_text(errno));
    refusal_counts().erase(fd_.get());
}

void Sender::open_unix() {
    if (o_.from) {
        local_path_ = *o_.from;
        refuse_live_path(local_path_, o_.force);
    } else {
        // A private directory for a sender bound nowhere else, removed with it.
        temp_ = std::make_unique<TempDir>("dgram");
        local_path_ = temp_->file("sender");
    }
    fd_ = Fd(init_unix_socket(local_path_.c_str()));
    if (fd_.get() < 0)
        throw Failure("cannot bind the sender at " + local_path_ + ": " + why_not_bound(local_path_, errno));
    bound_ = std::make_unique<BoundFile>(local_path_, fd_.get());
    check_path();
    dest_ = unix_address(o_.to.path);
    // Linux refuses a Unix-domain datagram larger than the send buffer less
    // 32 bytes, and one larger than it can build, whatever the buffer.
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    getsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    max_ = largest_unix_datagram(sndbuf > 32 ? static_cast<size_t>(sndbuf) - 32 : 0);
}

}  // namespace dgram
