// A caller written against its own declarations of the functions, without
// the library's header. It links only if every symbol matches.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "caller_declarations.h"

// Declares the socket functions by hand and calls them in one UDP and one Unix-domain exchange.
// The declarations have C++ linkage, so a parameter type that differs from the definition changes
// the symbol and fails the link, while a return type is not part of the symbol. Both exchanges
// open their receiver before anything is sent, and clean up whether or not the transfer worked.
int output_udp_init();
int output_udp_send(int sockfd, uint32_t addr, uint16_t port, uint8_t* data, int datalen);
void output_udp_clear(int sockfd);
int output_udp_init_connect(uint32_t addr, uint16_t port, char* dev);
int output_udp_send_connect(int sockfd, uint8_t* data, int datalen);
void output_udp_clear_connect(int sockfd);
int init_recv_udp_socket(uint16_t port);
int recv_udp_socket_recv(int sockfd, uint32_t* src_ip, uint8_t* buf, uint32_t buf_size);
void input_udp_clear(int sockfd);
int init_unix_socket(const char* file_name);
int unix_socket_send(int un_sd, struct sockaddr_un* dest_un, const char* data, int datalen);
int init_recv_unix_socket(const char* file_name);
int recv_unix_socket_recv(int un_sd, char* buf, int buf_len);

namespace caller {

int udp_exchange(uint16_t port, uint32_t loopback, uint32_t* src_ip) {
    const int receiver = init_recv_udp_socket(port);
    const int sender = output_udp_init();
    // The device parameter is a plain char*, to which a string literal does not convert.
    char lo[] = "lo";
    const int connected = output_udp_init_connect(loopback, port, lo);
    uint8_t one[] = {'a', 'b', 'c'};
    uint8_t two[] = {'d', 'e'};
    uint8_t buf[16];
    int total = -1;
    // The receives run only after both sends report their full length; a good exchange gives 3 + 2
    // = 5.
    if (receiver >= 0 && sender >= 0 && connected >= 0 && output_udp_send(sender, loopback, port, one, 3) == 3 &&
        output_udp_send_connect(connected, two, 2) == 2)
        total = recv_udp_socket_recv(receiver, src_ip, buf, sizeof buf) +
                recv_udp_socket_recv(receiver, src_ip, buf, sizeof buf);
    output_udp_clear_connect(connected);
    output_udp_clear(sender);
    input_udp_clear(receiver);
    return total;
}

int unix_exchange(const char* receiver_path, const char* sender_path) {
    const int receiver = init_recv_unix_socket(receiver_path);
    const int sender = init_unix_socket(sender_path);
    struct sockaddr_un dest;
    // Zeroing first keeps the path terminated, since strncpy is held to one byte less than the
    // array.
    memset(&dest, 0, sizeof dest);
    dest.sun_family = AF_UNIX;
    strncpy(dest.sun_path, receiver_path, sizeof dest.sun_path - 1);
    char buf[16];
    int got = -1;
    if (receiver >= 0 && sender >= 0 && unix_socket_send(sender, &dest, "local!", 6) == 6)
        got = recv_unix_socket_recv(receiver, buf, sizeof buf);
    if (sender >= 0) close(sender);
    if (receiver >= 0) close(receiver);
    // Closing a bound Unix-domain socket leaves its file behind.
    unlink(sender_path);
    unlink(receiver_path);
    return got;
}

}  // namespace caller
