// A consumer of the library: one UDP datagram and one Unix-domain datagram
// through it, received back; exits 0 when both arrive intact.
#include <my_socket.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Sends eight bytes over loopback UDP and five over a Unix-domain socket through the library, and
// turns the two results into the exit status. Each round trip opens its receiver before its
// sender, compares length and content, and returns 0 or 1.
static int udp_round_trip() {
    // Port 0 lets the kernel choose; getsockname then reads the port, already in network byte
    // order as the send takes it.
    const int receiver = init_recv_udp_socket(0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &len);
    const int sender = output_udp_init();
    uint8_t out[] = "consumer";
    uint8_t in[16] = {};
    uint32_t src_ip = 0;
    int n = -1;
    // Eight bytes leave out the terminating zero of the array.
    if (output_udp_send(sender, htonl(INADDR_LOOPBACK), bound.sin_port, out, 8) == 8)
        n = recv_udp_socket_recv(receiver, &src_ip, in, sizeof in);
    output_udp_clear(sender);
    input_udp_clear(receiver);
    return n == 8 && memcmp(in, out, 8) == 0 && src_ip == htonl(INADDR_LOOPBACK) ? 0 : 1;
}

static int unix_round_trip() {
    char dir[] = "/tmp/my_socket_consumer.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    char receiver_path[64];
    char sender_path[64];
    snprintf(receiver_path, sizeof receiver_path, "%s/r", dir);
    snprintf(sender_path, sizeof sender_path, "%s/s", dir);
    const int receiver = init_recv_unix_socket(receiver_path);
    const int sender = init_unix_socket(sender_path);
    sockaddr_un dest{};
    dest.sun_family = AF_UNIX;
    strcpy(dest.sun_path, receiver_path);
    char in[16] = {};
    int n = -1;
    if (receiver >= 0 && sender >= 0 && unix_socket_send(sender, &dest, "local", 5) == 5)
        n = recv_unix_socket_recv(receiver, in, sizeof in);
    close(sender);
    close(receiver);
    // rmdir needs the directory empty, so both socket files go first.
    unlink(sender_path);
    unlink(receiver_path);
    rmdir(dir);
    return n == 5 && memcmp(in, "local", 5) == 0 ? 0 : 1;
}

int main() {
    // A plain | runs the second trip even when the first fails.
    const int failed = udp_round_trip() | unix_round_trip();
    puts(failed ? "consumer: FAILED" : "consumer: both datagrams arrived");
    return failed;
}
