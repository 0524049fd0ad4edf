// my_socket_raw_send PORT COUNT SIZE: sends COUNT datagrams of SIZE bytes to
// 127.0.0.1:PORT with a plain sendto loop, as fast as it goes: what dgram
// load's stamped sends are measured against.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dgram/core/fd.h"
#include "dgram/core/net.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: my_socket_raw_send PORT COUNT SIZE\n");
        return 2;
    }
    const sockaddr_in to = dgram::loopback_address(htons(static_cast<uint16_t>(std::atoi(argv[1]))));
    const long count = std::atol(argv[2]);
    const std::string data(static_cast<size_t>(std::atol(argv[3])), 'r');
    const dgram::Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    long failed = 0;
    for (long i = 0; i < count; ++i)
        if (sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            ++failed;
    std::printf("%ld %ld\n", count - failed, failed);
    return 0;
}
