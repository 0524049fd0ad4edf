// my_socket_flood PORT COUNT SIZE: sends COUNT datagrams of SIZE bytes to
// 127.0.0.1:PORT as fast as the library sends them, from a process of its own.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "my_socket.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: my_socket_flood PORT COUNT SIZE\n");
        return 2;
    }
    const auto port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    const long count = std::atol(argv[2]);
    std::vector<uint8_t> data(static_cast<size_t>(std::atol(argv[3])), 'f');
    const int fd = output_udp_init();
    long failed = 0;
    for (long i = 0; i < count; ++i)
        if (output_udp_send(fd, htonl(INADDR_LOOPBACK), port, data.data(), static_cast<int>(data.size())) < 0) ++failed;
    output_udp_clear(fd);
    std::printf("%ld %ld\n", count - failed, failed);
    return 0;
}
