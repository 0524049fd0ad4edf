// A caller written against its own declarations of the functions, without
// the library's header. It links only if every symbol matches.
#include <stdint.h>
#include <sys/un.h>

#include "caller_declarations.h"

int output_udp_init();
int output_udp_send(int sockfd, uint32_t addr, uint16_t port, uint8_t* data, int datalen);
void output_udp_clear(int sockfd);
int output_udp_init_connect(uint32_t addr, uint16_t port, char* dev);
int output_udp_send_connect(int sockfd, uint8_t* data, int datalen);
void output_udp_clear_connect(int sockfd);
int init_recv_udp_socket(uint16_t port);
int recv_udp_socket_recv(int sockfd, uint32_t* src_ip, uint8_t* buf, uint32_t buf_size);
void input_udp_clear(int sockfd);

namespace caller {

int udp_exchange(uint16_t port, uint32_t loopback, uint32_t* src_ip) {
    const int receiver = init_recv_udp_socket(port);
    const int sender = output_udp_init();
    char lo[] = "lo";
    const int connected = output_udp_init_connect(loopback, port, lo);
    uint8_t one[] = {'a', 'b', 'c'};
    uint8_t two[] = {'d', 'e'};
    uint8_t buf[16];
    int total = -1;
    if (receiver >= 0 && sender >= 0 && connected >= 0 && output_udp_send(sender, loopback, port, one, 3) == 3 &&
        output_udp_send_connect(connected, two, 2) == 2)
        total = recv_udp_socket_recv(receiver, src_ip, buf, sizeof buf) +
                recv_udp_socket_recv(receiver, src_ip, buf, sizeof buf);
    output_udp_clear_connect(connected);
    output_udp_clear(sender);
    input_udp_clear(receiver);
    return total;
}

}  // namespace caller
