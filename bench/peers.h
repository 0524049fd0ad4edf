// Sockets and threads that the benchmarks share: loopback UDP sockets,
// Unix-domain paths in a private directory, echo threads for the ping-pong
// workloads.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "my_socket.h"

namespace bench {

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// An IPv4 socket address, built as the library builds it on every call.
inline sockaddr_in inet_address(uint32_t addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = addr;
    return a;
}

inline sockaddr_in loopback_address(uint16_t port) { return inet_address(htonl(INADDR_LOOPBACK), port); }

// The raw counterpart of output_udp_send: the address built afresh, then
// one sendto.
inline ssize_t raw_sendto(int fd, uint32_t addr, uint16_t port, const void* data, size_t size) {
    const sockaddr_in to = inet_address(addr, port);
    return sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A UDP socket on 127.0.0.1 at a port the kernel chose, closed with the object.
class UdpSocket {
public:
    UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        check(fd_ >= 0, "socket");
        sockaddr_in a = loopback_address(0);
        check(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = a.sin_port;
    }
    ~UdpSocket() { close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }  // network byte order

private:
    int fd_;
    uint16_t port_ = 0;
};

// Fills a sink that nobody reads, so that every timed send meets the same
// state: a full queue, whose new datagrams the kernel drops.
inline void fill_until_dropping(const UdpSocket& sink, size_t size) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback_address(sink.port());
    std::string data(size, 'f');
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    getsockopt(sink.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    for (size_t sent = 0; sent < static_cast<size_t>(rcvbuf) * 2 / std::max<size_t>(size, 256) + 64; ++sent)
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

// A private directory with two socket paths in it, removed with the object.
class UnixPaths {
public:
    UnixPaths() {
        char dir[] = "/tmp/my_socket_bench.XXXXXX";
        check(mkdtemp(dir) != nullptr, "mkdtemp");
        dir_ = dir;
        receiver = dir_ + "/r";
        sender = dir_ + "/s";
    }
    ~UnixPaths() {
        unlink(receiver.c_str());
        unlink(sender.c_str());
        rmdir(dir_.c_str());
    }
    UnixPaths(const UnixPaths&) = delete;
    UnixPaths& operator=(const UnixPaths&) = delete;
    sockaddr_un receiver_address() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, receiver.data(), receiver.size());
        return a;
    }
    std::string receiver;
    std::string sender;

private:
    std::string dir_;
};

inline int bound_unix_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    check(fd >= 0, "socket");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    unlink(path.c_str());
    check(bind(fd, reinterpret_cast<sockaddr*>(&a),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) == 0,
          "bind");
    return fd;
}

// The options the library's Unix-domain sender sets, so that a raw sender
// differs from it only in the calls.
inline void set_sender_options(int fd) {
    const timeval timeout{0, my_socket::unix_send_timeout_us};
    const int buf = my_socket::unix_send_buffer_size;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
}

// Sends every datagram on fd back to where it came from, until stopped. It
// polls without blocking, so that the round trip holds one thread wake-up
// (the measured side's) rather than two.
class Echo {
public:
    explicit Echo(int fd) : fd_(fd) {
        thread_ = std::thread([this] {
            char buf[65536];
            sockaddr_storage from{};
            while (!stop_.load(std::memory_order_relaxed)) {
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~Echo() {
        stop_ = true;
        thread_.join();
    }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bench
