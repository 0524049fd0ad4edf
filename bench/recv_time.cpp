// my_socket_recv_time MODE IDLE_MS: binds a UDP port on 127.0.0.1 (printed on
// the standard error) and takes datagrams through the tool's receive, with
// each one's time as MODE says, until none comes for IDLE_MS; then prints
// the count and the CPU time of the process per datagram, in ns.
//   kernel  the tool's time: SIOCGSTAMPNS after the receive (set up first)
//   clock   the time read in user space just after the receive, as before
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "dgram/core/receiver.h"
#include "support/net.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run(int argc, char** argv) {
    const bool kernel = argc == 3 && std::strcmp(argv[1], "kernel") == 0;
    if (argc != 3 || (!kernel && std::strcmp(argv[1], "clock") != 0)) {
        std::fprintf(stderr, "usage: my_socket_recv_time kernel|clock IDLE_MS\n");
        return 2;
    }
    const int idle_ms = std::atoi(argv[2]);
    const test::UdpPeer s;
    test::set_receive_buffer(s.fd(), 8 << 20);
    if (kernel) dgram::stamp_receives(s.fd());
    std::fprintf(stderr, "receiving on udp port %d\n", ntohs(s.port()));
    std::vector<char> buffer(65536);
    const dgram::Wanted wanted{false, kernel, false};
    long count = 0;
    long late = 0;
    const double start = cpu_seconds();
    pollfd p{s.fd(), POLLIN, 0};
    while (poll(&p, 1, idle_ms) == 1) {
        dgram::Datagram d;
        if (!dgram::receive_waiting(s.fd(), dgram::Transport::udp, &buffer, wanted, &d)) continue;
        if (!kernel) clock_gettime(CLOCK_REALTIME, &d.time);
        late += d.timed_after_receive ? 1 : 0;
        ++count;
    }
    const double cpu = cpu_seconds() - start;
    std::printf("%ld %.0f %ld\n", count, count != 0 ? cpu / static_cast<double>(count) * 1e9 : 0.0, late);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "my_socket_recv_time: %s\n", e.what());
        return 1;
    }
}
