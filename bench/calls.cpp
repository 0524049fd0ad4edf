// my_socket_calls FUNCTION raw|lib N: makes N calls of one library function,
// or of the system call it wraps written by hand, inside a function named
// measured_*, so that callgrind (--toggle-collect=measured_*) counts those
// calls alone. Receives are fed in batches outside the measured function.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "my_socket.h"
#include "peers.h"

namespace {

int fd;
uint32_t addr;
uint16_t port;
uint8_t data[64];
char buf[2048];
sockaddr_un unix_dest;
socklen_t unix_dest_len;
uint32_t sender_ip;

}  // namespace

extern "C" {

__attribute__((noinline)) void measured_udp_send_raw(int n) {
    for (int i = 0; i < n; ++i) bench::raw_sendto(fd, addr, port, data, sizeof data);
}
__attribute__((noinline)) void measured_udp_send_lib(int n) {
    for (int i = 0; i < n; ++i) output_udp_send(fd, addr, port, data, sizeof data);
}
__attribute__((noinline)) void measured_udp_send_connected_raw(int n) {
    for (int i = 0; i < n; ++i) send(fd, data, sizeof data, 0);
}
__attribute__((noinline)) void measured_udp_send_connected_lib(int n) {
    for (int i = 0; i < n; ++i) output_udp_send_connect(fd, data, sizeof data);
}
// Both learn the sender's address, as the library's receive does.
__attribute__((noinline)) void measured_udp_recv_raw(int n) {
    for (int i = 0; i < n; ++i) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        sender_ip = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
    }
}
__attribute__((noinline)) void measured_udp_recv_lib(int n) {
    for (int i = 0; i < n; ++i) recv_udp_socket_recv(fd, &sender_ip, reinterpret_cast<uint8_t*>(buf), sizeof buf);
}
__attribute__((noinline)) void measured_unix_send_raw(int n) {
    for (int i = 0; i < n; ++i)
        sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&unix_dest), unix_dest_len);
}
__attribute__((noinline)) void measured_unix_send_lib(int n) {
    for (int i = 0; i < n; ++i) unix_socket_send(fd, &unix_dest, reinterpret_cast<const char*>(data), sizeof data);
}
__attribute__((noinline)) void measured_unix_recv_raw(int n) {
    for (int i = 0; i < n; ++i) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
}
__attribute__((noinline)) void measured_unix_recv_lib(int n) {
    for (int i = 0; i < n; ++i) recv_unix_socket_recv(fd, buf, sizeof buf);
}

}  // extern "C"

namespace {

int run(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: my_socket_calls udp_send|udp_send_connected|udp_recv|unix_send|unix_recv raw|lib N\n");
        return 2;
    }
    const std::string function = argv[1];
    const bool lib = std::strcmp(argv[2], "lib") == 0;
    const int n = std::atoi(argv[3]);
    addr = htonl(INADDR_LOOPBACK);
    bench::UdpSocket udp_peer;
    bench::UnixPaths paths;
    port = udp_peer.port();
    const sockaddr_in udp_to = bench::loopback_address(port);

    if (function == "udp_send") {
        fd = lib ? output_udp_init() : socket(AF_INET, SOCK_DGRAM, 0);
        (lib ? measured_udp_send_lib : measured_udp_send_raw)(n);
    } else if (function == "udp_send_connected") {
        fd = lib ? output_udp_init_connect(addr, port, nullptr) : socket(AF_INET, SOCK_DGRAM, 0);
        if (!lib) bench::check(connect(fd, reinterpret_cast<const sockaddr*>(&udp_to), sizeof udp_to) == 0, "connect");
        (lib ? measured_udp_send_connected_lib : measured_udp_send_connected_raw)(n);
    } else if (function == "udp_recv") {
        bench::UdpSocket receiver;
        fd = receiver.fd();
        const sockaddr_in to = bench::loopback_address(receiver.port());
        for (int done = 0; done < n; done += 10) {
            const int batch = std::min(10, n - done);
            for (int i = 0; i < batch; ++i)
                sendto(udp_peer.fd(), data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            (lib ? measured_udp_recv_lib : measured_udp_recv_raw)(batch);
        }
        fd = -1;
    } else if (function == "unix_send" || function == "unix_recv") {
        const int receiver = bench::bound_unix_socket(paths.receiver);
        unix_dest = paths.receiver_address();
        unix_dest_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + paths.receiver.size());
        if (function == "unix_send") {
            fd = lib ? init_unix_socket(paths.sender.c_str()) : bench::bound_unix_socket(paths.sender);
            if (!lib) bench::set_sender_options(fd);
            for (int done = 0; done < n; done += 10) {
                const int batch = std::min(10, n - done);
                (lib ? measured_unix_send_lib : measured_unix_send_raw)(batch);
                for (int i = 0; i < batch; ++i) recv(receiver, buf, sizeof buf, 0);
            }
        } else {
            const int sender = bench::bound_unix_socket(paths.sender);
            fd = receiver;
            for (int done = 0; done < n; done += 10) {
                const int batch = std::min(10, n - done);
                for (int i = 0; i < batch; ++i)
                    sendto(sender, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&unix_dest), unix_dest_len);
                (lib ? measured_unix_recv_lib : measured_unix_recv_raw)(batch);
            }
            close(sender);
            fd = -1;
        }
        close(receiver);
    } else {
        std::fprintf(stderr, "my_socket_calls: unknown function %s\n", function.c_str());
        return 2;
    }
    if (fd >= 0) close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "my_socket_calls: %s\n", e.what());
        return 1;
    }
}
