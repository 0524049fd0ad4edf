#include "dgram/core/receiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dgram/core/format.h"
#include "dgram/core/report.h"
#include "my_socket.h"

namespace dgram {

namespace {

// The sender as the kernel reports it.
std::string sender_of(const sockaddr_storage& from, socklen_t len, Transport transport) {
    if (transport == Transport::udp) {
        sockaddr_in in{};
        memcpy(&in, &from, sizeof in);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
    }
    sockaddr_un un{};
    memcpy(&un, &from, std::min<size_t>(len, sizeof un));
    const size_t path_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (path_len == 0) return "-";  // an unbound sender
    if (un.sun_path[0] == '\0') return "@" + escape(std::string_view(un.sun_path + 1, path_len - 1));
    return escape(std::string_view(un.sun_path, strnlen(un.sun_path, path_len)));
}

int milliseconds(double seconds) { return static_cast<int>(std::ceil(seconds * 1000)); }

}  // namespace

Receiver::Receiver(const ReceiveOptions& o) : o_(o) {
    if (o.at.transport == Transport::udp) {
        fd_ = Fd(init_recv_udp_socket(o.at.port));
        if (fd_.get() < 0) throw Failure("cannot receive on udp port " + std::to_string(ntohs(o.at.port)));
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
        std::fprintf(stderr, "dgram: receiving on udp port %d\n", ntohs(bound.sin_port));
        return;
    }
    refuse_live_path(o.at.path, o.force);
    fd_ = Fd(init_recv_unix_socket(o.at.path.c_str()));
    if (fd_.get() < 0) throw Failure("cannot receive on " + o.at.path);
    bound_ = std::make_unique<BoundFile>(o.at.path);
    std::fprintf(stderr, "dgram: receiving on %s\n", o.at.path.c_str());
}

bool Receiver::take_one(Datagram* d) {
    // A peek tells the real length and the sender, so the buffer can grow
    // to fit; the datagram itself is then taken by the library.
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t length = recvfrom(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_len);
    if (length < 0) {
        if (errno == EAGAIN || errno == EINTR) return false;
        throw Failure("receive failed: " + error_text(errno));
    }
    const size_t size = std::min(static_cast<size_t>(length), o_.max_size);
    if (buffer_.size() < std::max<size_t>(size, 1)) buffer_.resize(std::max<size_t>(size, 1));
    int n = 0;
    if (o_.at.transport == Transport::udp) {
        uint32_t src_ip = 0;
        n = recv_udp_socket_recv(fd_.get(), &src_ip, reinterpret_cast<uint8_t*>(buffer_.data()),
                                 static_cast<uint32_t>(size));
    } else {
        n = recv_unix_socket_recv(fd_.get(), buffer_.data(), static_cast<int>(size));
    }
    if (n < 0) throw Failure("receive failed: " + error_text(errno));
    clock_gettime(CLOCK_REALTIME, &d->time);
    d->from = sender_of(from, from_len, o_.at.transport);
    d->length = static_cast<size_t>(length);
    d->data = std::string_view(buffer_.data(), static_cast<size_t>(n));
    ++received_;
    return true;
}

// Until the nearer of the run's end and the idle limit, in milliseconds;
// -1 when neither is set.
int Receiver::wait_ms(Clock::time_point last, bool* idle_first) const {
    std::optional<Clock::time_point> until = deadline_;
    *idle_first = false;
    if (o_.idle) {
        const auto idle_end = last + std::chrono::milliseconds(milliseconds(*o_.idle));
        if (!until || idle_end < *until) {
            until = idle_end;
            *idle_first = true;
        }
    }
    if (!until) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000000000));
}

void Receiver::fail_short_of_count(bool idle_first) const {
    const std::string why =
        idle_first ? "no datagram for " + std::to_string(milliseconds(*o_.idle)) + " ms" : "timed out";
    throw Failure(why + " after " + std::to_string(received_) + " of " + std::to_string(*o_.count) + " datagrams");
}

// Everything that is waiting: a terminal sees each line at once, a flood
// costs few writes and no wait between datagrams. Signals and the deadline
// are looked at every so often. True when a signal ended the run.
bool Receiver::drain(const Signals& signals, const std::function<void(const Datagram&)>& each,
                     const std::function<bool(int)>& stops, Clock::time_point* last) {
    Datagram d;
    for (long n = 1; !counted() && take_one(&d); ++n) {
        *last = Clock::now();
        each(d);
        if (n % 64 != 0) continue;
        if (const int s = signals.take(); s != 0 && stops(s)) return true;
        if (deadline_ && *last >= *deadline_) break;
    }
    return false;
}

void Receiver::run(const Signals& signals, const std::function<void(const Datagram&)>& each,
                   const std::function<void()>& flush, const std::function<void()>& figures) {
    const auto start = Clock::now();
    if (o_.timeout) deadline_ = start + std::chrono::milliseconds(milliseconds(*o_.timeout));
    auto last = start;
    // True when the signal ends the run.
    auto stops = [&](int signal) {
        if (signal == SIGUSR1) {
            flush();
            figures();
            return false;
        }
        if (signal == SIGPIPE) throw ClosedPipe{};
        return true;  // SIGINT, SIGTERM, SIGHUP: a clean end
    };
    while (!counted()) {
        bool idle_first = false;
        const int got = signals.wait(fd_.get(), wait_ms(last, &idle_first));
        if (got > 0) {
            if (stops(got)) break;
            continue;
        }
        if (got < 0) {
            if (!o_.count) break;
            fail_short_of_count(idle_first);
        }
        const bool stop = drain(signals, each, stops, &last);
        flush();
        if (stop) break;
    }
}

}  // namespace dgram
