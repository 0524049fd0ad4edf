// my_socket_raw_recv IDLE_MS: binds a UDP port on 127.0.0.1 (the kernel picks
// it; printed on the standard error), then counts datagrams with a plain
// recvfrom loop until none comes for IDLE_MS, and prints the count.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/net.h"

namespace {

int run(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: my_socket_raw_recv IDLE_MS\n");
        return 2;
    }
    const int idle_ms = std::atoi(argv[1]);
    const test::UdpPeer s;
    std::fprintf(stderr, "receiving on udp port %d\n", ntohs(s.port()));
    long count = 0;
    char buf[65536];
    pollfd p{s.fd(), POLLIN, 0};
    while (poll(&p, 1, idle_ms) == 1) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        if (recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0) ++count;
    }
    std::printf("%ld\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "my_socket_raw_recv: %s\n", e.what());
        return 1;
    }
}
