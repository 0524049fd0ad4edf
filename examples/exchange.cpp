// Two exchanges: over UDP on loopback (a receiver, an unconnected and a
// connected sender, and what arrived from where), and over Unix-domain
// datagram sockets in a private temp directory.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

int local_exchange() {
    char dir_template[] = "/tmp/my_socket_example.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return 1;
    const std::string dir = dir_template;
    const std::string receiver_path = dir + "/receiver";
    const std::string sender_path = dir + "/sender";

    int sent = 0;
    const int receiver = init_recv_unix_socket(receiver_path.c_str());
    const int sender = init_unix_socket(sender_path.c_str());
    if (receiver >= 0 && sender >= 0) {
        std::printf("unix: receiver bound to %s\n", receiver_path.c_str());
        sockaddr_un dest{};
        dest.sun_family = AF_UNIX;
        std::memcpy(dest.sun_path, receiver_path.c_str(), receiver_path.size());
        for (const char* text : {"hello over a local socket", "each send waits at most 100 ms"})
            sent += unix_socket_send(sender, &dest, text, static_cast<int>(std::strlen(text))) > 0;
        for (int i = 0; i < sent; ++i) {
            char buf[256];
            const int n = recv_unix_socket_recv(receiver, buf, sizeof buf);
            if (n < 0) break;
            std::printf("unix: %d bytes: %.*s\n", n, n, buf);
        }
    }
    if (sender >= 0) close(sender);
    if (receiver >= 0) close(receiver);
    // The library leaves socket files in place; the owner of the paths removes them.
    unlink(sender_path.c_str());
    unlink(receiver_path.c_str());
    rmdir(dir.c_str());
    return sent == 2 ? 0 : 1;
}

}  // namespace

int main() { return udp_exchange() | local_exchange(); }
