// my_socket_impair TO_PORT COUNT [TAIL]: an imperfect path for load and
// check. Binds a UDP port on 127.0.0.1 (printed on the standard error),
// takes COUNT datagrams and forwards them to 127.0.0.1:TO_PORT, but by a
// fixed plan on the arrival index i: drops i % 10 == 3, sends i % 10 == 6
// twice, holds i % 10 == 8 back until after the next one, and flips a byte
// of i % 50 == 1; the last TAIL of the COUNT it drops. Then it forwards
// whatever else comes (the end of the run) until none comes for half a
// second. It prints what it did: "dropped D duplicated U reordered R
// damaged X tail T".
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dgram/core/net.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: my_socket_impair TO_PORT COUNT [TAIL]\n");
        return 2;
    }
    const long tail = argc == 4 ? std::atol(argv[3]) : 0;
    const sockaddr_in to = dgram::loopback_address(htons(static_cast<uint16_t>(std::atoi(argv[1]))));
    const long count = std::atol(argv[2]);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = dgram::loopback_address(0);
    socklen_t len = sizeof at;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return 1;
    std::fprintf(stderr, "impair: port %d\n", ntohs(at.sin_port));
    auto forward = [&](const std::string& d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    long dropped = 0;
    long duplicated = 0;
    long reordered = 0;
    long damaged = 0;
    std::string held;
    char buf[65536];
    for (long i = 0; i < count; ++i) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) return 1;
        std::string d(buf, static_cast<size_t>(n));
        if (i >= count - tail) continue;
        if (i % 50 == 1) {
            d.back() = static_cast<char>(d.back() ^ 0x55);
            ++damaged;
        }
        if (i % 10 == 3) {
            ++dropped;
            continue;
        }
        if (i % 10 == 8) {
            held = d;
            ++reordered;
            continue;
        }
        forward(d);
        if (i % 10 == 6) {
            forward(d);
            ++duplicated;
        }
        if (!held.empty()) {
            forward(held);
            held.clear();
        }
    }
    if (!held.empty()) forward(held);
    pollfd more{fd, POLLIN, 0};
    while (poll(&more, 1, 500) == 1) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 0) forward(std::string(buf, static_cast<size_t>(n)));
    }
    std::printf("dropped %ld duplicated %ld reordered %ld damaged %ld tail %ld\n", dropped, duplicated, reordered,
                damaged, tail);
    close(fd);
    return 0;
}
