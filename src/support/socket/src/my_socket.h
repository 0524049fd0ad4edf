// Datagram sockets for message input and output: UDP over IPv4 and
// Unix-domain datagram sockets on filesystem paths.
//
// Every handle is a plain socket descriptor owned by the caller. Addresses
// and ports are in network byte order and pass through unchanged. Functions
// return -1 on failure; some failures also print one line (see README.md).
#ifndef MY_SOCKET_H
#define MY_SOCKET_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

// The library is built with hidden visibility; only what is declared here is
// exported, under ordinary C++ linkage (the symbol encodes the parameter types).
#define MY_SOCKET_API __attribute__((visibility("default")))

// Unconnected UDP sender.
MY_SOCKET_API int output_udp_init();
MY_SOCKET_API int output_udp_send(int sockfd, uint32_t addr, uint16_t port, uint8_t* data, int datalen);
MY_SOCKET_API void output_udp_clear(int sockfd);

// Connected UDP sender, optionally tied to one network interface.
MY_SOCKET_API int output_udp_init_connect(uint32_t addr, uint16_t port, char* dev);
MY_SOCKET_API int output_udp_send_connect(int sockfd, uint8_t* data, int datalen);
MY_SOCKET_API void output_udp_clear_connect(int sockfd);

// UDP receiver.
MY_SOCKET_API int init_recv_udp_socket(uint16_t port);
MY_SOCKET_API int recv_udp_socket_recv(int sockfd, uint32_t* src_ip, uint8_t* buf, uint32_t buf_size);
MY_SOCKET_API void input_udp_clear(int sockfd);

// Unix-domain datagram sender, bound to a path of its own (at most 100
// characters), with every send wait bounded at 100 ms. Closed with close().
MY_SOCKET_API int init_unix_socket(const char* file_name);
MY_SOCKET_API int unix_socket_send(int un_sd, sockaddr_un* dest_un, const char* data, int datalen);

// Unix-domain datagram receiver on a path (at most 100 characters). Closed
// with close(); the socket file stays until the next set-up on that path.
MY_SOCKET_API int init_recv_unix_socket(const char* file_name);
MY_SOCKET_API int recv_unix_socket_recv(int un_sd, char* buf, int buf_len);

#endif
