// The plain loops that dgram relay and dgram recv --check are measured
// against, on the same paths, with the same buffers:
//
//   my_socket_raw_relay relay FROM TO IDLE_MS   a blocking recvfrom/sendto loop
//   my_socket_raw_relay sink FROM IDLE_MS       counts load's data datagrams, and when
//   my_socket_raw_relay check FROM IDLE_MS      recvfrom and the stamp check
//
// FROM is udp:PORT (on 127.0.0.1; 0 lets the kernel choose) or unix:PATH; TO
// is udp:PORT (127.0.0.1) or unix:PATH. Each binds FROM, says where on the
// standard error ("receiving on PORT-OR-PATH"), and ends when nothing came for
// IDLE_MS after the first datagram; then it prints its counts on stdout.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "dgram/core/check.h"
#include "dgram/core/fd.h"
#include "dgram/core/net.h"

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool udp = true;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address address_of(const std::string& endpoint) {
    Address a;
    a.udp = endpoint.rfind("udp:", 0) == 0;
    if (a.udp) {
        const sockaddr_in in = dgram::loopback_address(htons(static_cast<uint16_t>(std::atoi(endpoint.c_str() + 4))));
        std::memcpy(&a.storage, &in, sizeof in);
        a.length = sizeof in;
    } else {
        const sockaddr_un un = dgram::unix_address(endpoint.substr(5));
        std::memcpy(&a.storage, &un, sizeof un);
        a.length = dgram::unix_address_length(endpoint.substr(5));
    }
    return a;
}

// A socket bound at FROM with the receive buffer that dgram asks for.
dgram::Fd bound(const Address& from) {
    dgram::Fd fd(socket(from.udp ? AF_INET : AF_UNIX, SOCK_DGRAM, 0));
    if (bind(fd.get(), from.get(), from.length) != 0) throw std::runtime_error(std::strerror(errno));
    if (from.udp) {
        int rcvbuf = 4 << 20;
        if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in in{};
        socklen_t len = sizeof in;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len);
        std::fprintf(stderr, "receiving on %d\n", ntohs(in.sin_port));
    } else {
        std::fprintf(stderr, "receiving on %s\n", reinterpret_cast<const sockaddr_un*>(&from.storage)->sun_path);
    }
    return fd;
}

// The first receive blocks for as long as it takes; each one after it for
// at most idle_ms, through the socket's own time-out, so that the loop makes
// no call but the receive and the send.
ssize_t receive(int fd, std::vector<char>& buf, long received, int idle_ms) {
    if (received == 1) {
        const timeval idle{idle_ms / 1000, static_cast<suseconds_t>(idle_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    }
    return recvfrom(fd, buf.data(), buf.size(), 0, nullptr, nullptr);
}

std::vector<char> buffer_for(const Address& from) {
    return std::vector<char>(from.udp ? dgram::kMaxUdpDatagram : size_t{8} << 20);
}

int relay(const Address& from, const Address& to, int idle_ms) {
    const dgram::Fd in = bound(from);
    const dgram::Fd out(socket(to.udp ? AF_INET : AF_UNIX, SOCK_DGRAM, 0));
    std::vector<char> buf = buffer_for(from);
    long received = 0;
    long forwarded = 0;
    for (ssize_t n; (n = receive(in.get(), buf, received, idle_ms)) >= 0;) {
        ++received;
        if (sendto(out.get(), buf.data(), static_cast<size_t>(n), 0, to.get(), to.length) == n) ++forwarded;
    }
    std::printf("received %ld, forwarded %ld\n", received, forwarded);
    return 0;
}

// Its clock is read for every datagram: a sink's cost is not measured, and
// the span from the first to the last datagram gives the rate that came.
int sink(const Address& from, int idle_ms) {
    const dgram::Fd in = bound(from);
    std::vector<char> buf = buffer_for(from);
    long received = 0;
    timespec first{};
    timespec last{};
    for (ssize_t n; (n = receive(in.get(), buf, received, idle_ms)) >= 0;) {
        if (n > 5 && buf[5] == 1) continue;  // the end of load's run, not one of its data
        clock_gettime(CLOCK_MONOTONIC, &last);
        if (++received == 1) first = last;
    }
    const double span =
        static_cast<double>(last.tv_sec - first.tv_sec) + static_cast<double>(last.tv_nsec - first.tv_nsec) / 1e9;
    std::printf("received %ld in %.6f s\n", received, span);
    return 0;
}

int check(const Address& from, int idle_ms) {
    const dgram::Fd in = bound(from);
    std::vector<char> buf = buffer_for(from);
    dgram::Check check;
    dgram::Datagram d;
    long received = 0;
    for (ssize_t n; (n = receive(in.get(), buf, received, idle_ms)) >= 0;) {
        ++received;
        clock_gettime(CLOCK_REALTIME, &d.time);
        d.length = static_cast<size_t>(n);
        d.data = std::string_view(buf.data(), d.length);
        check.add(d, false);
        if (check.settled()) break;  // the end of the run
    }
    std::fputs(dgram::lines("", check.figures(std::nullopt)).c_str(), stdout);
    return 0;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "relay" && argc == 5) return relay(address_of(argv[2]), address_of(argv[3]), std::atoi(argv[4]));
    if (mode == "sink" && argc == 4) return sink(address_of(argv[2]), std::atoi(argv[3]));
    if (mode == "check" && argc == 4) return check(address_of(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: my_socket_raw_relay relay FROM TO IDLE_MS | sink FROM IDLE_MS | check FROM IDLE_MS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "my_socket_raw_relay: %s\n", e.what());
        return 1;
    }
}
