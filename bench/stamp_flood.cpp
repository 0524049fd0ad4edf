// my_socket_stamp_flood PORT COUNT [RUNS [ordered]]: stamps for recv --check
// on 127.0.0.1:PORT, as fast as they go.
//
// A hostile flood by default: one whole stamp chooses a run; then COUNT
// whole stamps of that run with random sequence numbers, half of them
// anywhere in 64 bits, half within 2^32 of 0, and the largest numbers there
// are. With RUNS, the same spread over RUNS run ids, each begun by a 0.
//
// With RUNS and "ordered", RUNS well-behaved runs taking turns: COUNT data
// datagrams in all, each run's numbers in order, sent at the time they are
// stamped; then each run's end, three times.
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "dgram/core/fd.h"
#include "dgram/core/net.h"
#include "dgram/core/stamp.h"

namespace {

uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return dgram::nanoseconds(t);
}

struct Flood {
    dgram::Fd fd{socket(AF_INET, SOCK_DGRAM, 0)};
    sockaddr_in to{};
    std::string d = dgram::stamp_frame(64);
    void send(dgram::StampKind kind, uint64_t run, uint64_t seq, uint64_t sent_ns) {
        dgram::write_stamp(d, {kind, run, seq, sent_ns});
        sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

void hostile(Flood& f, long count, const std::vector<uint64_t>& runs) {
    std::mt19937_64 random(runs[0]);
    for (const uint64_t run : runs) f.send(dgram::StampKind::data, run, 0, 0);
    f.send(dgram::StampKind::data, runs[0], UINT64_MAX, 0);
    for (long i = 0; i < count; ++i) {
        const uint64_t run = runs[random() % runs.size()];
        const uint64_t seq = i % 2 == 0 ? random() : random() % (uint64_t{1} << 32);
        f.send(dgram::StampKind::data, run, seq, 0);
    }
}

void ordered(Flood& f, long count, const std::vector<uint64_t>& runs) {
    std::vector<uint64_t> next(runs.size(), 0);
    for (long i = 0; i < count; ++i) {
        const size_t r = static_cast<size_t>(i) % runs.size();
        f.send(dgram::StampKind::data, runs[r], next[r]++, now_ns());
    }
    for (int time = 0; time < 3; ++time)
        for (size_t r = 0; r < runs.size(); ++r) f.send(dgram::StampKind::end, runs[r], next[r], now_ns());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "ordered") != 0)) {
        std::fprintf(stderr, "usage: my_socket_stamp_flood PORT COUNT [RUNS [ordered]]\n");
        return 2;
    }
    Flood f;
    f.to = dgram::loopback_address(htons(static_cast<uint16_t>(std::atoi(argv[1]))));
    const long count = std::atol(argv[2]);
    const long run_count = argc >= 4 ? std::max(1L, std::atol(argv[3])) : 1;
    std::vector<uint64_t> runs;
    for (long i = 0; i < run_count; ++i) runs.push_back(dgram::new_run());
    if (argc == 5)
        ordered(f, count, runs);
    else
        hostile(f, count, runs);
    return 0;
}
