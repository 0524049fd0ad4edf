// my_socket_raw_pingpong: the plainest Unix-domain round trip, for
// bench/dgram_ping to measure dgram ping and dgram echo against.
//   my_socket_raw_pingpong echo PATH          bound at PATH, each datagram
//                                              back to its sender, until SIGTERM
//   my_socket_raw_pingpong ping PATH SECONDS  bound at PATH.client, one
//                                              datagram of 64 bytes in flight
//                                              for SECONDS; prints "round trips
//                                              N p50 A p99 B" (microseconds)
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most one byte less than the array is copied into a zeroed struct, so the path always ends
    // in a zero; a longer one is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

int bound_at(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    // A socket file outlives the process that bound it, and bind refuses a path that exists, so a
    // leftover is removed first.
    unlink(path.c_str());
    const sockaddr_un a = address_of(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // For example, 3 s and 5 ns give 3000000005.
    return static_cast<uint64_t>(t.tv_sec) * 1000000000U + static_cast<uint64_t>(t.tv_nsec);
}

int echo(const std::string& path) {
    const int fd = bound_at(path);
    std::fprintf(stderr, "echo: at %s\n", path.c_str());
    char buf[65536];
    for (;;) {
        sockaddr_un from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // The reply goes to the address just received, with the length the kernel gave for it.
        // Errors and empty datagrams get no reply.
        if (n > 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), length);
    }
}

int ping(const std::string& path, double seconds) {
    const std::string own = path + ".client";
    const int fd = bound_at(own);
    const sockaddr_un to = address_of(path);
    char d[64] = {};
    char back[65536];
    std::vector<uint64_t> rtt_ns;
    const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
    // One clock reading serves both as the test for the end and as the start of the round trip. A
    // round begun before the end is still finished and counted.
    for (uint64_t start = now_ns(); start < end; start = now_ns()) {
        if (sendto(fd, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof d) return 1;
        if (recv(fd, back, sizeof back, 0) < 0) return 1;
        // The clock is read before the vector grows, so a reallocation is not part of the sample.
        rtt_ns.push_back(now_ns() - start);
    }
    unlink(own.c_str());
    std::sort(rtt_ns.begin(), rtt_ns.end());
    // Comes before at is used, whose size() - 1 would wrap round on an empty vector. SECONDS of 0,
    // which atof also gives for text that is no number, ends here.
    if (rtt_ns.empty()) return 1;
    // The index is rounded down: of 200 samples, p50 is number 50 * 199 / 100 = 99 and p99 number
    // 197, counted from 0.
    auto at = [&](size_t percent) { return static_cast<double>(rtt_ns[percent * (rtt_ns.size() - 1) / 100]) / 1000; };
    std::printf("round trips %zu p50 %.1f p99 %.1f\n", rtt_ns.size(), at(50), at(99));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "echo") return echo(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "ping") return ping(argv[2], std::atof(argv[3]));
    std::fprintf(stderr, "usage: my_socket_raw_pingpong echo PATH | ping PATH SECONDS\n");
    return 2;
}
