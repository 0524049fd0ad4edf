// my_socket_recv_time MODE COUNT: the CPU time per datagram of the tool's
// receive, with each datagram's time as MODE says, in ns. The datagrams
// (64 bytes) wait in the queue first, sent over loopback in rounds of 100
// from a socket of its own, and only their receive is timed: no wake-up
// and no send is in the figure.
//   kernel  the tool's time: the kernel's, in the receive's control data (set up first)
//   clock   the time read in user space just after the receive, as before
// Prints the count received, the ns per datagram and the count timed
// after the receive.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "dgram/core/receiver.h"
#include "support/net.h"

namespace {

constexpr long kRound = 100;  // within a default receive buffer

double cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

int run(int argc, char** argv) {
    const bool kernel = argc == 3 && std::strcmp(argv[1], "kernel") == 0;
    if (argc != 3 || (!kernel && std::strcmp(argv[1], "clock") != 0)) {
        std::fprintf(stderr, "usage: my_socket_recv_time kernel|clock COUNT\n");
        return 2;
    }
    const long count = std::atol(argv[2]);
    const test::UdpPeer in;
    const test::UdpPeer out;
    test::set_receive_buffer(in.fd(), 8 << 20);
    if (kernel) dgram::stamp_receives(in.fd());
    std::vector<char> buffer(65536);
    const dgram::Wanted wanted{false, kernel};
    const std::string payload(64, 'r');
    long got = 0;
    long late = 0;
    double spent = 0;
    for (long sent = 0; sent < count; sent += kRound) {
        for (long i = 0; i < kRound; ++i) out.send_to(in.port(), payload);
        const double start = cpu_ns();
        dgram::Datagram d;
        for (long i = 0; i < kRound; ++i) {
            if (!dgram::receive_waiting(in.fd(), dgram::Transport::udp, &buffer, wanted, &d)) break;
            if (!kernel) clock_gettime(CLOCK_REALTIME, &d.time);
            late += d.timed_after_receive ? 1 : 0;
            ++got;
        }
        spent += cpu_ns() - start;
    }
    std::printf("%ld %.0f %ld\n", got, got != 0 ? spent / static_cast<double>(got) : 0.0, late);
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
