// my_socket_stamp_flood PORT COUNT: a hostile flood for recv --check on
// 127.0.0.1:PORT. One whole stamp chooses a run; then COUNT whole stamps of
// that run with random sequence numbers, half of them anywhere in 64 bits,
// half within 2^32 of 0, and the largest numbers there are.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "dgram/core/fd.h"
#include "dgram/core/net.h"
#include "dgram/core/stamp.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: my_socket_stamp_flood PORT COUNT\n");
        return 2;
    }
    const sockaddr_in to = dgram::loopback_address(htons(static_cast<uint16_t>(std::atoi(argv[1]))));
    const long count = std::atol(argv[2]);
    const dgram::Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    std::string d = dgram::stamp_frame(64);
    const uint64_t run = dgram::new_run();
    std::mt19937_64 random(run);
    for (long i = -2; i < count; ++i) {
        const uint64_t seq = i == -2      ? 0
                             : i == -1    ? UINT64_MAX
                             : i % 2 == 0 ? random()
                                          : random() % (uint64_t{1} << 32);
        dgram::write_stamp(d, {dgram::StampKind::data, run, seq, 0});
        sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    return 0;
}
