// The library's functions against the same system calls written by hand.
#include <unistd.h>

#include <string>
#include <vector>

#include "my_socket.h"
#include "peers.h"
#include "workloads.h"

namespace {

using bench::check;
using bench::fail;

// ---- UDP ----

// A sink that nobody reads, filled before the timing, so that every timed
// send meets the same state: the kernel drops what does not fit.
struct UdpTarget {
    explicit UdpTarget(size_t size) : data(size, 0x5a) { bench::fill_until_dropping(sink, size); }
    bench::UdpSocket sink;
    const uint32_t addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> data;
};

void udp_send_raw(benchmark::State& state, size_t size, bool connected) {
    UdpTarget t(size);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const uint16_t port = t.sink.port();
    if (connected) {
        const sockaddr_in to = bench::inet_address(t.addr, port);
        check(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, "connect");
        for (auto _ : state)
            if (send(fd, t.data.data(), size, 0) < 0) return fail(state, "send");
    } else {
        for (auto _ : state)
            if (bench::raw_sendto(fd, t.addr, port, t.data.data(), size) < 0) return fail(state, "sendto");
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void udp_send_lib(benchmark::State& state, size_t size, bool connected) {
    UdpTarget t(size);
    const uint16_t port = t.sink.port();
    const int len = static_cast<int>(size);
    const int fd = connected ? output_udp_init_connect(t.addr, port, nullptr) : output_udp_init();
    if (connected) {
        for (auto _ : state)
            if (output_udp_send_connect(fd, t.data.data(), len) < 0) return fail(state, "output_udp_send_connect");
    } else {
        for (auto _ : state)
            if (output_udp_send(fd, t.addr, port, t.data.data(), len) < 0) return fail(state, "output_udp_send");
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Both learn the sender's address, as the library's receive does.
bool raw_recvfrom(int fd, void* buf, size_t size) {
    sockaddr_storage from;
    socklen_t len = sizeof from;
    return recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0;
}

template <typename Receive>
void udp_recv(benchmark::State& state, Receive receive) {
    bench::UdpSocket receiver;
    bench::UdpSocket sender;
    const sockaddr_in to = bench::loopback_address(receiver.port());
    uint8_t payload[64] = {};
    uint8_t buf[2048];
    bench::timed_receives(
        state, 64,
        [&](int n) {
            for (int i = 0; i < n; ++i)
                sendto(sender.fd(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] { return receive(receiver.fd(), buf, sizeof buf); });
}

void udp_recv_raw(benchmark::State& state) { udp_recv(state, raw_recvfrom); }

void udp_recv_lib(benchmark::State& state) {
    udp_recv(state, [](int fd, uint8_t* buf, uint32_t size) {
        uint32_t src_ip = 0;
        return recv_udp_socket_recv(fd, &src_ip, buf, size) >= 0;
    });
}

template <typename RoundTrip>
void udp_pingpong(benchmark::State& state, RoundTrip round_trip) {
    bench::UdpSocket echo_socket;
    bench::Echo echo(echo_socket.fd());
    bench::UdpSocket client;
    uint8_t out[64] = {};
    uint8_t in[2048];
    const uint32_t addr = htonl(INADDR_LOOPBACK);
    bench::round_trips(state, [&] { return round_trip(client.fd(), addr, echo_socket.port(), out, in); });
}

void udp_pingpong_raw(benchmark::State& state) {
    udp_pingpong(state, [](int fd, uint32_t addr, uint16_t port, uint8_t(&out)[64], uint8_t(&in)[2048]) {
        return bench::raw_sendto(fd, addr, port, out, sizeof out) >= 0 && raw_recvfrom(fd, in, sizeof in);
    });
}

void udp_pingpong_lib(benchmark::State& state) {
    udp_pingpong(state, [](int fd, uint32_t addr, uint16_t port, uint8_t(&out)[64], uint8_t(&in)[2048]) {
        uint32_t src_ip = 0;
        return output_udp_send(fd, addr, port, out, sizeof out) >= 0 &&
               recv_udp_socket_recv(fd, &src_ip, in, sizeof in) >= 0;
    });
}

template <typename Send>
void udp_send_threads(benchmark::State& state, bool one_descriptor, Send send_one) {
    const int own = one_descriptor ? -1 : socket(AF_INET, SOCK_DGRAM, 0);
    const int fd = one_descriptor ? bench::shared_udp_fd() : own;
    const uint32_t addr = htonl(INADDR_LOOPBACK);
    const uint16_t port = bench::shared_sink_port();
    uint8_t data[64] = {};
    for (auto _ : state) send_one(fd, addr, port, data);
    if (own >= 0) close(own);
}

void udp_send_threads_raw(benchmark::State& state, bool one_descriptor) {
    udp_send_threads(state, one_descriptor, [](int fd, uint32_t addr, uint16_t port, uint8_t(&data)[64]) {
        bench::raw_sendto(fd, addr, port, data, sizeof data);
    });
}

void udp_send_threads_lib(benchmark::State& state, bool one_descriptor) {
    udp_send_threads(state, one_descriptor, [](int fd, uint32_t addr, uint16_t port, uint8_t(&data)[64]) {
        output_udp_send(fd, addr, port, data, sizeof data);
    });
}

// ---- Unix-domain ----

// A raw sender with the library's options set by hand, so that it differs
// from the library's only in the calls.
int raw_unix_sender(const std::string& path) {
    const int fd = bench::bound_unix_socket(path);
    bench::set_sender_options(fd);
    return fd;
}

// A careful user measures the destination path once.
socklen_t unix_address_length(const std::string& path) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

void unix_send_raw(benchmark::State& state, size_t size) {
    bench::UnixPaths paths;
    const int receiver = bench::bound_unix_socket(paths.receiver);
    const int fd = raw_unix_sender(paths.sender);
    const std::string data(size, 'u');
    const sockaddr_un to = paths.receiver_address();
    const socklen_t len = unix_address_length(paths.receiver);
    bench::timed_sends(state, receiver, [&] {
        return sendto(fd, data.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), len) >= 0;
    });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    close(fd);
    close(receiver);
}

void unix_send_lib(benchmark::State& state, size_t size) {
    bench::UnixPaths paths;
    const int receiver = bench::bound_unix_socket(paths.receiver);
    const int fd = init_unix_socket(paths.sender.c_str());
    check(fd >= 0, "init_unix_socket");
    const std::string data(size, 'u');
    sockaddr_un to = paths.receiver_address();
    bench::timed_sends(state, receiver,
                       [&] { return unix_socket_send(fd, &to, data.data(), static_cast<int>(size)) >= 0; });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    close(fd);
    close(receiver);
}

template <typename Receive>
void unix_recv(benchmark::State& state, int fd, const bench::UnixPaths& paths, Receive receive) {
    const int sender = bench::bound_unix_socket(paths.sender);
    const sockaddr_un to = paths.receiver_address();
    char payload[64] = {};
    char buf[2048];
    // A Unix-domain receiver queues at most net.unix.max_dgram_qlen (10 by default).
    bench::timed_receives(
        state, 10,
        [&](int n) {
            for (int i = 0; i < n; ++i)
                sendto(sender, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] { return receive(fd, buf, sizeof buf); });
    close(sender);
    close(fd);
}

void unix_recv_raw(benchmark::State& state) {
    bench::UnixPaths paths;
    unix_recv(state, bench::bound_unix_socket(paths.receiver), paths, raw_recvfrom);
}

void unix_recv_lib(benchmark::State& state) {
    bench::UnixPaths paths;
    unix_recv(state, init_recv_unix_socket(paths.receiver.c_str()), paths,
              [](int fd, char* buf, int size) { return recv_unix_socket_recv(fd, buf, size) >= 0; });
}

template <typename RoundTrip>
void unix_pingpong(benchmark::State& state, int (*open_client)(const std::string&), RoundTrip round_trip) {
    bench::UnixPaths paths;
    bench::UnixPaths client_paths;
    const int echo_fd = bench::bound_unix_socket(paths.receiver);
    {
        bench::Echo echo(echo_fd);
        const int fd = open_client(client_paths.sender);
        check(fd >= 0, "unix client");
        sockaddr_un to = paths.receiver_address();
        const socklen_t len = unix_address_length(paths.receiver);
        char out[64] = {};
        char in[2048];
        bench::round_trips(state, [&] { return round_trip(fd, &to, len, out, in); });
        close(fd);
    }
    close(echo_fd);
}

void unix_pingpong_raw(benchmark::State& state) {
    unix_pingpong(state, raw_unix_sender, [](int fd, sockaddr_un* to, socklen_t len, char(&out)[64], char(&in)[2048]) {
        return sendto(fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(to), len) >= 0 &&
               raw_recvfrom(fd, in, sizeof in);
    });
}

void unix_pingpong_lib(benchmark::State& state) {
    unix_pingpong(
        state, [](const std::string& path) { return init_unix_socket(path.c_str()); },
        [](int fd, sockaddr_un* to, socklen_t, char(&out)[64], char(&in)[2048]) {
            return unix_socket_send(fd, to, out, sizeof out) >= 0 && recv_unix_socket_recv(fd, in, sizeof in) >= 0;
        });
}

[[maybe_unused]] const bool registered = [] {
    bench::register_variant({"raw", udp_send_raw, udp_recv_raw, udp_pingpong_raw, unix_send_raw, unix_recv_raw,
                             unix_pingpong_raw, udp_send_threads_raw});
    bench::register_variant({"lib", udp_send_lib, udp_recv_lib, udp_pingpong_lib, unix_send_lib, unix_recv_lib,
                             unix_pingpong_lib, udp_send_threads_lib});
    return true;
}();

}  // namespace
