#include "my_socket.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

static_assert(EAGAIN == EWOULDBLOCK, "one test covers both");

sockaddr_in inet_address(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};  // sin_zero reaches the kernel as eight zero bytes
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    return sa;
}

// A full send buffer or a signal before the datagram left: offer it again.
bool send_retryable(int err) { return err == EAGAIN || err == EINTR; }

// Closes a socket whose set-up failed. The caller keeps the failing call's
// errno, not whatever close left behind.
int close_failed(int fd) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// "<prefix><text for errno>\n" on the standard output. strerror_r writes into
// our own buffer, so a failure in another thread cannot change the text; with
// glibc it returns the same text as strerror, unknown codes included.
void print_errno_line(const char* prefix) {
    const int err = errno;
    char text[256];
    printf("%s%s\n", prefix, strerror_r(err, text, sizeof text));
    errno = err;
}

// "<prefix>: <text for errno>\n" on the standard error (glibc's perror is
// thread-safe); a failed write to the stream must not change errno.
void print_perror(const char* prefix) {
    const int err = errno;
    perror(prefix);
    errno = err;
}

int bind_to_device(int fd, const char* dev) {
    // Cleared whole so that no stack bytes reach the kernel. A name of 16 or
    // more characters fills the field with no terminating zero; the kernel
    // bounds what it reads of it.
    ifreq interface{};
    memcpy(interface.ifr_name, dev, strnlen(dev, sizeof interface.ifr_name));
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &interface, sizeof interface);
}

}  // namespace

int output_udp_init() { return socket(AF_INET, SOCK_DGRAM, 0); }

int output_udp_send(int sockfd, uint32_t addr, uint16_t port, uint8_t* data, int datalen) {
    if (datalen <= 0) return 0;  // not even an empty datagram is sent
    const sockaddr_in dst_addr = inet_address(addr, port);
    for (;;) {
        // A datagram leaves whole or not at all, so the first success is the
        // whole of it; a retry offers the whole datagram again.
        const ssize_t sent = sendto(sockfd, data, static_cast<size_t>(datalen), 0,
                                    reinterpret_cast<const sockaddr*>(&dst_addr), sizeof dst_addr);
        if (sent != -1) return static_cast<int>(sent);
        if (!send_retryable(errno)) return -1;
    }
}

void output_udp_clear(int sockfd) { close(sockfd); }

int output_udp_init_connect(uint32_t addr, uint16_t port, char* dev) {
    const int sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sockfd == -1) return -1;
    const sockaddr_in dst_addr = inet_address(addr, port);
    // The device binding comes after the connect: a failed connect never
    // reaches it, and a refused binding discards the connected socket.
    if (connect(sockfd, reinterpret_cast<const sockaddr*>(&dst_addr), sizeof dst_addr) == -1 ||
        (dev != nullptr && bind_to_device(sockfd, dev) < 0))
        return close_failed(sockfd);
    return sockfd;
}

int output_udp_send_connect(int sockfd, uint8_t* data, int datalen) {
    if (datalen <= 0) return 0;
    for (;;) {
        const ssize_t sent = send(sockfd, data, static_cast<size_t>(datalen), 0);
        if (sent != -1) return static_cast<int>(sent);
        if (send_retryable(errno)) continue;
        // On a connected socket this may be the refusal (ICMP) of an earlier
        // datagram, which the kernel reports once, on this call.
        print_errno_line("udpout_send_connect: loss data ");
        return -1;
    }
}

void output_udp_clear_connect(int sockfd) { close(sockfd); }

int init_recv_udp_socket(uint16_t port) {
    const int sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sockfd == -1) {
        print_perror("listener: socket");
        return -1;
    }
    const sockaddr_in my_addr = inet_address(0, port);  // INADDR_ANY: every local address
    if (bind(sockfd, reinterpret_cast<const sockaddr*>(&my_addr), sizeof my_addr) == -1) {
        print_perror("listener: bind");
        return close_failed(sockfd);
    }
    return sockfd;
}

int recv_udp_socket_recv(int sockfd, uint32_t* src_ip, uint8_t* buf, uint32_t buf_size) {
    if (buf == nullptr) {  // checked before the datagram is taken: it stays queued
        errno = EINVAL;
        return -1;
    }
    sockaddr_storage their_addr{};
    socklen_t addr_len = sizeof their_addr;
    const ssize_t numbytes =
        recvfrom(sockfd, buf, buf_size, 0, reinterpret_cast<sockaddr*>(&their_addr), &addr_len);
    if (numbytes == -1) {
        print_perror("recvfrom");
        return -1;
    }
    if (src_ip != nullptr) {
        sockaddr_in sender{};
        memcpy(&sender, &their_addr, sizeof sender);
        *src_ip = sender.sin_addr.s_addr;
    }
    return static_cast<int>(numbytes);
}

void input_udp_clear(int sockfd) { close(sockfd); }
