#include "my_socket.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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

// Longer than any of glibc's texts; strerror_r would cut a longer one to fit.
constexpr size_t error_text_size = 256;

// "<prefix><text for errno>\n" on the standard output. strerror_r writes into
// our own buffer, so a failure in another thread cannot change the text; with
// glibc it returns the same text as strerror, unknown codes included.
void print_errno_line(const char* prefix) {
    const int err = errno;
    char text[error_text_size];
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

// The failure paths below are kept out of line, so that a send or receive
// that succeeds runs only its system call and a few instructions.

// One unconnected datagram and where it goes.
struct datagram_to {
    int sockfd;
    const uint8_t* data;
    size_t len;
    sockaddr_in dst_addr;
};

// After a failed first attempt: the whole datagram again while the error is
// EAGAIN or EINTR, with no limit and no pause; -1 on any other error.
[[gnu::cold, gnu::noinline]] int resend_to(const datagram_to* dg) {
    while (send_retryable(errno)) {
        const ssize_t sent = sendto(dg->sockfd, dg->data, dg->len, 0, reinterpret_cast<const sockaddr*>(&dg->dst_addr),
                                    sizeof dg->dst_addr);
        if (sent != -1) return static_cast<int>(sent);
    }
    return -1;
}

// The connected variant of resend_to, which reports a datagram it gives up
// on. On a connected socket the error may be the refusal (ICMP) of an
// earlier datagram, which the kernel reports once, on this call.
[[gnu::cold, gnu::noinline]] int resend_connected(int sockfd, const uint8_t* data, int datalen) {
    while (send_retryable(errno)) {
        const ssize_t sent = send(sockfd, data, static_cast<size_t>(datalen), 0);
        if (sent != -1) return static_cast<int>(sent);
    }
    print_errno_line("udpout_send_connect: loss data ");
    return -1;
}

// A bad argument, refused before anything is acquired.
[[gnu::cold, gnu::noinline]] int invalid_argument() {
    errno = EINVAL;
    return -1;
}

// A Unix-domain send with no destination (-1, EINVAL) or no bytes (0). One
// test on the hot path serves both.
[[gnu::cold, gnu::noinline]] int nothing_to_send(const sockaddr_un* dest_un) {
    return dest_un == nullptr ? invalid_argument() : 0;
}

[[gnu::cold, gnu::noinline]] int report_recvfrom() {
    print_perror("recvfrom");
    return -1;
}

// The sender's address and where the caller wants it, side by side on the
// stack, so that the pointer waits across the receive in memory rather than
// in a saved register.
struct received_from {
    sockaddr_storage their_addr;
    uint32_t* src_ip;
};

int bind_to_device(int fd, const char* dev) {
    // Cleared whole so that no stack bytes reach the kernel. A name of 16 or
    // more characters fills the field with no terminating zero; the kernel
    // bounds what it reads of it.
    ifreq interface{};
    memcpy(interface.ifr_name, dev, strnlen(dev, sizeof interface.ifr_name));
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &interface, sizeof interface);
}

// The path plus 8 must fit in sun_path (108 bytes).
constexpr size_t max_path_len = sizeof(sockaddr_un::sun_path) - 8;

int set_sender_options(int sd) {
    // Every wait inside one send (for room in our own buffer or in the
    // receiver's queue) ends after 100 ms with EAGAIN.
    const timeval send_timeout{0, 100000};
    const int send_buf_size = 4194304;
    if (setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) == -1) return -1;
    return setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &send_buf_size, sizeof send_buf_size);
}

// A socket file left at the path by an earlier run would block the bind.
// Only a socket file goes: a regular file, a directory or a symbolic link
// (not followed) stays, and the bind then fails on it.
void remove_stale_socket(const char* path) {
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
}

int bind_path(int sd, const char* file_name, size_t path_len) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, file_name, path_len);  // fits whole, zero after it
    remove_stale_socket(un.sun_path);
    return bind(sd, reinterpret_cast<const sockaddr*>(&un),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_len));
}

// The set-up shared by sender and receiver: one line on the standard output
// for each failure, and the socket closed again.
int open_unix_socket(const char* file_name, bool sender) {
    if (file_name == nullptr) return invalid_argument();
    const size_t path_len = strnlen(file_name, max_path_len + 1);
    if (path_len > max_path_len) {
        puts("Unix-domain socket file name too long.");
        errno = ENAMETOOLONG;
        return -1;
    }
    const int sd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sd < 0) {
        print_errno_line("Get Unix-domain socket error:");
        return -1;
    }
    // The options come before the stale file is removed, so a refused
    // option leaves whatever is at the path untouched.
    const char* failure = nullptr;
    if (sender && set_sender_options(sd) == -1)
        failure = "Set Unix-domain socket error:";
    else if (bind_path(sd, file_name, path_len) < 0)
        failure = "Bind Unix-domain socket error:";
    if (failure != nullptr) {
        print_errno_line(failure);
        return close_failed(sd);
    }
    return sd;
}

}  // namespace

int output_udp_init() { return socket(AF_INET, SOCK_DGRAM, 0); }

// NOLINTNEXTLINE(readability-non-const-parameter): the parameter types are the interface
int output_udp_send(int sockfd, uint32_t addr, uint16_t port, uint8_t* data, int datalen) {
    if (datalen <= 0) return 0;  // not even an empty datagram is sent
    // Kept in one record on the stack rather than in saved registers: only
    // the retry path reads it again.
    const datagram_to dg = {sockfd, data, static_cast<size_t>(datalen), inet_address(addr, port)};
    // A datagram leaves whole or not at all, so one success is the whole of it.
    const ssize_t sent = sendto(dg.sockfd, dg.data, dg.len, 0, reinterpret_cast<const sockaddr*>(&dg.dst_addr), sizeof dg.dst_addr);
    if (sent != -1) return static_cast<int>(sent);
    return resend_to(&dg);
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
    const ssize_t sent = send(sockfd, data, static_cast<size_t>(datalen), 0);
    if (sent != -1) return static_cast<int>(sent);
    return resend_connected(sockfd, data, datalen);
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
    if (buf == nullptr) return invalid_argument();  // checked before the datagram is taken: it stays queued
    // Not cleared: on an IPv4 socket the kernel writes the whole sender
    // address before the one field of it is read.
    received_from from;  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
    from.src_ip = src_ip;
    socklen_t addr_len = sizeof from.their_addr;
    const ssize_t numbytes =
        recvfrom(sockfd, buf, buf_size, 0, reinterpret_cast<sockaddr*>(&from.their_addr), &addr_len);
    if (numbytes == -1) return report_recvfrom();
    if (from.src_ip != nullptr) {
        sockaddr_in sender;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled whole by the copy
        memcpy(&sender, &from.their_addr, sizeof sender);
        *from.src_ip = sender.sin_addr.s_addr;
    }
    return static_cast<int>(numbytes);
}

void input_udp_clear(int sockfd) { close(sockfd); }

int init_unix_socket(const char* file_name) { return open_unix_socket(file_name, true); }

int unix_socket_send(int un_sd, sockaddr_un* dest_un, const char* data, int datalen) {
    if (dest_un == nullptr || datalen <= 0) return nothing_to_send(dest_un);
    // Measured within the field, so a path without a terminating zero is
    // never read past the record's end. An empty path (an abstract name)
    // gives the family alone, which the kernel refuses.
    const size_t path_len = strnlen(dest_un->sun_path, sizeof dest_un->sun_path);
    // No retry: a full receiver queue has already cost the 100 ms wait, and
    // the caller decides whether to send again.
    return static_cast<int>(sendto(un_sd, data, static_cast<size_t>(datalen), 0, reinterpret_cast<const sockaddr*>(dest_un),
                                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_len)));
}

int init_recv_unix_socket(const char* file_name) { return open_unix_socket(file_name, false); }

int recv_unix_socket_recv(int un_sd, char* buf, int buf_len) {
    if (buf_len < 0) return invalid_argument();  // as a size it would let the kernel write far past buf
    sockaddr_storage sa;  // NOLINT(cppcoreguidelines-pro-type-member-init): written by the kernel, dropped unread
    socklen_t sa_len = sizeof sa;
    return static_cast<int>(recvfrom(un_sd, buf, static_cast<size_t>(buf_len), 0, reinterpret_cast<sockaddr*>(&sa), &sa_len));
}
