// my_socket: datagram sockets for message input and output, over UDP on IPv4
// and over Unix-domain datagram sockets bound to filesystem paths.
//
// Every handle is a plain socket descriptor: the set-up function creates it,
// the caller owns it, passes it back, and closes it (with the family's close
// function, or close(2) for the Unix-domain sockets). Addresses and ports are
// in network byte order and pass through unchanged. Nothing is added to the
// bytes sent or received. Every function but the close functions returns -1
// on failure; where a failure prints, it prints one line before returning,
// and errno still holds the failing call's code. A failed set-up leaves no
// descriptor behind. No state is kept: any thread may call any function.
#ifndef MY_SOCKET_H
#define MY_SOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

// The library is built with hidden visibility; only what is declared here is
// exported, under ordinary C++ linkage (the symbol encodes the parameter types).
#define MY_SOCKET_API __attribute__((visibility("default")))

// The library's fixed limits. Constants known at compile time: they occupy
// no storage and export no symbol.
namespace my_socket {

// The longest path a Unix-domain set-up binds, in characters: the path plus 8
// must fit in sun_path (108 bytes). A longer one is refused.
constexpr size_t max_path_length = 100;

// Every wait inside one send on a socket from init_unix_socket (for room in
// its own buffer or in the receiver's queue) ends after this many
// microseconds, and the send fails with EAGAIN.
constexpr long unix_send_timeout_us = 100000;

// The send buffer, in bytes, that init_unix_socket asks for. Linux grants
// twice the request (capped by net.core.wmem_max), which bounds the largest
// datagram such a socket sends.
constexpr int unix_send_buffer_size = 4194304;

}  // namespace my_socket

// ---- Unconnected UDP sender ------------------------------------------------

// A new IPv4 UDP socket, neither bound nor connected; -1 when the platform
// refuses one. Prints nothing.
MY_SOCKET_API int output_udp_init();

// Sends data[0..datalen) as one datagram to addr:port on any IPv4 UDP socket.
// Returns datalen once sent; 0, sending nothing, when datalen <= 0; -1 on an
// error, silently. EAGAIN and EINTR are retried with the whole datagram.
MY_SOCKET_API int output_udp_send(int sockfd, uint32_t addr, uint16_t port, uint8_t* data, int datalen);

// Closes the socket; reports nothing.
MY_SOCKET_API void output_udp_clear(int sockfd);

// ---- Connected UDP sender --------------------------------------------------

// A new IPv4 UDP socket connected to addr:port and, unless dev is null, tied
// to the network interface named dev. -1 on failure, silently.
MY_SOCKET_API int output_udp_init_connect(uint32_t addr, uint16_t port, char* dev);

// Sends data[0..datalen) as one datagram to the connected destination.
// Returns datalen once sent; 0, sending nothing, when datalen <= 0. EAGAIN
// and EINTR are retried; any other error prints
// "udpout_send_connect: loss data <error text>" on the standard output and
// returns -1. The error may be the destination's refusal of an earlier
// datagram.
MY_SOCKET_API int output_udp_send_connect(int sockfd, uint8_t* data, int datalen);

// Closes the socket; reports nothing.
MY_SOCKET_API void output_udp_clear_connect(int sockfd);

// ---- UDP receiver ----------------------------------------------------------

// A new IPv4 UDP socket bound to port on every local address (0: the kernel
// picks one). On failure prints "listener: socket: <error text>" or
// "listener: bind: <error text>" on the standard error and returns -1.
MY_SOCKET_API int init_recv_udp_socket(uint16_t port);

// Waits for one datagram and stores up to buf_size bytes of it at buf (the
// rest of a longer one is lost) and its sender's IPv4 address at *src_ip,
// unless src_ip is null; a sender with no IPv4 address (a socket of another
// family passed by mistake) writes 0 there. Returns the count stored. A null
// buf returns -1 (EINVAL) silently, leaving the datagram queued; a failed
// receive prints "recvfrom: <error text>" on the standard error and returns -1.
MY_SOCKET_API int recv_udp_socket_recv(int sockfd, uint32_t* src_ip, uint8_t* buf, uint32_t buf_size);

// Closes the socket; reports nothing.
MY_SOCKET_API void input_udp_clear(int sockfd);

// ---- Unix-domain sender ----------------------------------------------------

// A new Unix-domain datagram socket bound at file_name (at most
// max_path_length characters), whose every send waits at most
// unix_send_timeout_us, with unix_send_buffer_size bytes of send buffer
// requested. A socket file left at the path is removed first; any
// other file there stays and fails the bind. On failure prints one line on
// the standard output ("Unix-domain socket file name too long.",
// "Get Unix-domain socket error:<text>", "Set Unix-domain socket error:<text>"
// or "Bind Unix-domain socket error:<text>") and returns -1; a null file_name
// returns -1 (EINVAL) silently. The caller closes the descriptor with close();
// the socket file stays until the next set-up on the path.
MY_SOCKET_API int init_unix_socket(const char* file_name);

// Sends data[0..datalen) as one datagram to the socket at dest_un->sun_path.
// Returns datalen once sent; 0, sending nothing, when datalen <= 0; -1 on any
// error, silently and without retry (a full receiver fails the send with
// EAGAIN after the 100 ms wait). A null dest_un, or one whose sun_family is
// not AF_UNIX, returns -1 (EINVAL) and sends nothing.
MY_SOCKET_API int unix_socket_send(int un_sd, sockaddr_un* dest_un, const char* data, int datalen);

// ---- Unix-domain receiver --------------------------------------------------

// A new Unix-domain datagram socket bound at file_name, with no option set;
// the same path rules and lines as init_unix_socket, without the "Set" line.
// The caller closes the descriptor with close(); the socket file stays.
MY_SOCKET_API int init_recv_unix_socket(const char* file_name);

// Waits for one datagram and stores up to buf_len bytes of it at buf (the
// rest of a longer one is lost). Returns the count stored, or -1 silently;
// a null buf or a negative buf_len returns -1 (EINVAL), leaving the datagram
// queued. The sender is not reported.
MY_SOCKET_API int recv_unix_socket_recv(int un_sd, char* buf, int buf_len);

#endif
