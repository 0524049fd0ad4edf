// dgram recv: one line (or block) per datagram on the standard output.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dgram.h"
#include "my_socket.h"

namespace dgram {

namespace {

using Clock = std::chrono::steady_clock;

struct Counts {
    long datagrams = 0;
    unsigned long long bytes = 0;
    long truncated = 0;
};

void print_counts(const Counts& c) {
    std::fprintf(stderr, "recv: received %ld datagrams, %llu bytes, %ld truncated\n", c.datagrams, c.bytes,
                 c.truncated);
}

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

void write_out(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return;
    if (errno == EPIPE) throw ClosedPipe{};
    throw Failure("writing the output failed: " + error_text(errno));
}

void flush_out() {
    if (std::fflush(stdout) == 0) return;
    if (errno == EPIPE) throw ClosedPipe{};
    throw Failure("writing the output failed: " + error_text(errno));
}

int milliseconds(double seconds) { return static_cast<int>(std::ceil(seconds * 1000)); }

// The set-up through the library; its own line comes first on a failure.
int open_receiver(const RecvOptions& o, std::unique_ptr<BoundFile>* bound) {
    if (o.at.transport == Transport::udp) {
        const int fd = init_recv_udp_socket(o.at.port);
        if (fd < 0) throw Failure("cannot receive on udp port " + std::to_string(ntohs(o.at.port)));
        return fd;
    }
    // The library takes the path over on purpose; a person who typed the
    // command is told that somebody is receiving there.
    if (!o.force && socket_answers(o.at.path))
        throw Failure(o.at.path + ": a socket is receiving there already (--force takes the path over)");
    const int fd = init_recv_unix_socket(o.at.path.c_str());
    if (fd < 0) throw Failure("cannot receive on " + o.at.path);
    *bound = std::make_unique<BoundFile>(o.at.path);
    return fd;
}

std::string where(const RecvOptions& o, int fd) {
    if (o.at.transport == Transport::unix_domain) return o.at.path;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return "udp port " + std::to_string(ntohs(bound.sin_port));
}

class Receiver {
public:
    Receiver(const RecvOptions& o, int fd) : o_(o), fd_(fd) {}

    // Takes the next datagram and writes it out; false when it was gone.
    bool take_one() {
        // A peek tells the real length and the sender, so the buffer can
        // grow to fit; the datagram itself is then taken by the library.
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t length = recvfrom(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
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
            n = recv_udp_socket_recv(fd_, &src_ip, reinterpret_cast<uint8_t*>(buffer_.data()),
                                     static_cast<uint32_t>(size));
        } else {
            n = recv_unix_socket_recv(fd_, buffer_.data(), static_cast<int>(size));
        }
        if (n < 0) throw Failure("receive failed: " + error_text(errno));
        Received d;
        if (o_.timestamp) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            d.time = now;
        }
        d.from = sender_of(from, from_len, o_.at.transport);
        d.length = static_cast<size_t>(length);
        d.data = std::string_view(buffer_.data(), static_cast<size_t>(n));
        write_out(format_datagram(o_.format, d));
        ++counts.datagrams;
        counts.bytes += d.length;
        if (d.data.size() < d.length) ++counts.truncated;
        return true;
    }

    Counts counts;

private:
    const RecvOptions& o_;
    int fd_;
    std::vector<char> buffer_;
};

std::string short_of(const RecvOptions& o, const Counts& c) {
    return std::to_string(c.datagrams) + " of " + std::to_string(*o.count) + " datagrams";
}

}  // namespace

int receive(const RecvOptions& o, const Signals& signals) {
    std::unique_ptr<BoundFile> bound;
    const int fd = open_receiver(o, &bound);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    std::fprintf(stderr, "dgram: receiving on %s\n", where(o, fd).c_str());

    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    Receiver receiver(o, fd);
    // The figures go out however the run ends, before its last line.
    struct CountsAtEnd {
        const Counts& counts;
        ~CountsAtEnd() { print_counts(counts); }
    } at_end{receiver.counts};

    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (o.timeout) deadline = start + std::chrono::milliseconds(milliseconds(*o.timeout));
    auto last = start;
    auto counted = [&] { return o.count && receiver.counts.datagrams >= *o.count; };
    // True when the signal ends the run.
    auto stop_for = [&](int signal) {
        if (signal == SIGUSR1) {
            flush_out();
            print_counts(receiver.counts);
            return false;
        }
        if (signal == SIGPIPE) throw ClosedPipe{};
        return true;  // SIGINT, SIGTERM, SIGHUP: a clean end
    };
    while (!counted()) {
        // The nearer of the run's end and the idle limit.
        std::optional<Clock::time_point> until = deadline;
        bool idle_first = false;
        if (o.idle) {
            const auto idle_end = last + std::chrono::milliseconds(milliseconds(*o.idle));
            if (!until || idle_end < *until) {
                until = idle_end;
                idle_first = true;
            }
        }
        int wait_ms = -1;
        if (until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000000000));
        }
        const int got = signals.wait(fd, wait_ms);
        if (got > 0) {
            if (stop_for(got)) break;
            continue;
        }
        if (got < 0) {
            if (!o.count) break;
            const std::string why =
                idle_first ? "no datagram for " + std::to_string(milliseconds(*o.idle)) + " ms" : "timed out";
            throw Failure(why + " after " + short_of(o, receiver.counts));
        }
        // Everything that is waiting, then one write of the output: a
        // terminal sees each line at once, a flood costs few writes and no
        // wait between datagrams. Signals and the deadline are looked at
        // every so often on the way.
        bool stop = false;
        for (long n = 1; !counted() && receiver.take_one(); ++n) {
            last = Clock::now();
            if (n % 64 != 0) continue;
            if (const int s = signals.take(); s != 0 && stop_for(s)) stop = true;
            if (stop || (deadline && last >= *deadline)) break;
        }
        flush_out();
        if (stop) break;
    }
    flush_out();
    return static_cast<int>(Status::ok);
}

}  // namespace dgram
