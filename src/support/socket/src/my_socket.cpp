#include "my_socket.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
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

// A bad argument, refused before anything is acquired.
int invalid_argument() {
    errno = EINVAL;
    return -1;
}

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

// The sender's IPv4 address as the kernel wrote it, or 0 when it reported
// none: a socket of another family passed by mistake has a Unix-domain
// path there, or nothing at all (TCP).
uint32_t ipv4_sender(const sockaddr_storage& sa, socklen_t len) {
    if (len < sizeof(sockaddr_in) || sa.ss_family != AF_INET) return 0;
    sockaddr_in sender;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled whole by the copy
    memcpy(&sender, &sa, sizeof sender);
    return sender.sin_addr.s_addr;
}

int bind_to_device(int fd, const char* dev) {
    // Cleared whole so that no stack bytes reach the kernel. A name of 16 or
    // more characters fills the field with no terminating zero; the kernel
    // bounds what it reads of it.
    ifreq interface {};
    memcpy(interface.ifr_name, dev, strnlen(dev, sizeof interface.ifr_name));
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &interface, sizeof interface);
}

int set_sender_options(int sd) {
    const timeval send_timeout{0, my_socket::unix_send_timeout_us};
    const int send_buf_size = my_socket::unix_send_buffer_size;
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
    const size_t path_len = strnlen(file_name, my_socket::max_path_length + 1);
    if (path_len > my_socket::max_path_length) {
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
    const sockaddr_in dst_addr = inet_address(addr, port);
    // A datagram leaves whole or not at all, so one success is the whole of
    // it; a stream socket passed by mistake never gets the bytes twice.
    ssize_t sent = 0;
    do {
        sent = sendto(sockfd, data, static_cast<size_t>(datalen), 0, reinterpret_cast<const sockaddr*>(&dst_addr),
                      sizeof dst_addr);
    } while (sent == -1 && send_retryable(errno));
    return static_cast<int>(sent);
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

// NOLINTNEXTLINE(readability-non-const-parameter): the parameter types are the interface
int output_udp_send_connect(int sockfd, uint8_t* data, int datalen) {
    if (datalen <= 0) return 0;
    ssize_t sent = 0;
    do {
        sent = send(sockfd, data, static_cast<size_t>(datalen), 0);
    } while (sent == -1 && send_retryable(errno));
    // On a connected socket the error may be the destination's refusal
    // (ICMP) of an earlier datagram, which the kernel reports once, here.
    if (sent == -1) print_errno_line("udpout_send_connect: loss data ");
    return static_cast<int>(sent);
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
    // Not cleared: only the bytes the kernel reports having written are read.
    sockaddr_storage their_addr;  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
    socklen_t addr_len = sizeof their_addr;
    const ssize_t numbytes = recvfrom(sockfd, buf, buf_size, 0, reinterpret_cast<sockaddr*>(&their_addr), &addr_len);
    if (numbytes == -1) {
        print_perror("recvfrom");
        return -1;
    }
    if (src_ip != nullptr) *src_ip = ipv4_sender(their_addr, addr_len);
    return static_cast<int>(numbytes);
}

void input_udp_clear(int sockfd) { close(sockfd); }

int init_unix_socket(const char* file_name) { return open_unix_socket(file_name, true); }

int unix_socket_send(int un_sd, sockaddr_un* dest_un, const char* data, int datalen) {
    // A record of another family would be read by the kernel as an address
    // of the socket's own family: on an IPv4 socket passed by mistake, the
    // path bytes would name some host and port.
    if (dest_un == nullptr || dest_un->sun_family != AF_UNIX) return invalid_argument();
    if (datalen <= 0) return 0;
    // Measured within the field, so a path without a terminating zero is
    // never read past the record's end. An empty path (an abstract name)
    // gives the family alone, which the kernel refuses.
    const size_t path_len = strnlen(dest_un->sun_path, sizeof dest_un->sun_path);
    // No retry: a full receiver queue has already cost the bounded wait, and
    // the caller decides whether to send again.
    return static_cast<int>(sendto(un_sd, data, static_cast<size_t>(datalen), 0,
                                   reinterpret_cast<const sockaddr*>(dest_un),
                                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_len)));
}

int init_recv_unix_socket(const char* file_name) { return open_unix_socket(file_name, false); }

int recv_unix_socket_recv(int un_sd, char* buf, int buf_len) {
    // Refused before the receive: a null buf would make the kernel drop the
    // datagram with EFAULT, and a negative length, as a size, would let it
    // write far past buf.
    if (buf == nullptr || buf_len < 0) return invalid_argument();
    sockaddr_storage sa;  // NOLINT(cppcoreguidelines-pro-type-member-init): written by the kernel, dropped unread
    socklen_t sa_len = sizeof sa;
    return static_cast<int>(
        recvfrom(un_sd, buf, static_cast<size_t>(buf_len), 0, reinterpret_cast<sockaddr*>(&sa), &sa_len));
}
