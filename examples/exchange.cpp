// An exchange over loopback: a UDP receiver, an unconnected and a connected
// sender, and what arrived from where.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>

#include "my_socket.h"

namespace {

// The library binds port 0 to a port the kernel picks; getsockname tells which.
uint16_t bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa.sin_port;
}

void receive_udp(int receiver, int count) {
    for (int i = 0; i < count; ++i) {
        uint8_t buf[256];
        uint32_t src_ip = 0;
        const int n = recv_udp_socket_recv(receiver, &src_ip, buf, sizeof buf);
        if (n < 0) return;
        char from[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &src_ip, from, sizeof from);
        std::printf("udp: %d bytes from %s: %.*s\n", n, from, n, reinterpret_cast<char*>(buf));
    }
}

int udp_exchange() {
    const int receiver = init_recv_udp_socket(0);
    if (receiver < 0) return 1;
    const uint16_t port = bound_port(receiver);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::printf("udp: receiver bound to port %u\n", ntohs(port));

    int sent = 0;
    const int sender = output_udp_init();
    char first[] = "hello over udp";
    char second[] = "second datagram";
    sent += output_udp_send(sender, loopback, port, reinterpret_cast<uint8_t*>(first), 14) > 0;
    sent += output_udp_send(sender, loopback, port, reinterpret_cast<uint8_t*>(second), 15) > 0;
    output_udp_clear(sender);

    const int connected = output_udp_init_connect(loopback, port, nullptr);
    char third[] = "from a connected socket";
    sent += output_udp_send_connect(connected, reinterpret_cast<uint8_t*>(third), 23) > 0;
    output_udp_clear_connect(connected);

    receive_udp(receiver, sent);  // only what left, so nothing blocks
    input_udp_clear(receiver);
    return sent == 3 ? 0 : 1;
}

}  // namespace

int main() { return udp_exchange(); }
