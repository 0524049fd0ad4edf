// What the benchmarks add to the test support's peers: the raw send they
// are measured against, a sink filled until it drops, the library's sender
// options set by hand, echo threads for the ping-pong workloads.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "dgram/core/fd.h"
#include "dgram/core/net.h"
#include "my_socket.h"
#include "support/net.h"

namespace bench {

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The raw counterpart of output_udp_send: the address built afresh, then
// one sendto.
inline ssize_t raw_sendto(int fd, uint32_t addr, uint16_t port, const void* data, size_t size) {
    const sockaddr_in to = dgram::inet_address(addr, port);
    return sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Fills a sink that nobody reads, so that every timed send meets the same
// state: a full queue, whose new datagrams the kernel drops.
inline void fill_until_dropping(const test::UdpPeer& sink, size_t size) {
    const dgram::Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in to = dgram::loopback_address(sink.port());
    std::string data(size, 'f');
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    getsockopt(sink.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    for (size_t sent = 0; sent < static_cast<size_t>(rcvbuf) * 2 / std::max<size_t>(size, 256) + 64; ++sent)
        sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The options the library's Unix-domain sender sets, so that a raw sender
// differs from it only in the calls.
inline void set_sender_options(int fd) {
    const timeval timeout{0, my_socket::unix_send_timeout_us};
    const int buf = my_socket::unix_send_buffer_size;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
}

// The raw counterpart of init_unix_socket, at a path nobody holds yet.
inline dgram::Fd raw_unix_sender(const std::string& path) {
    dgram::Fd fd = test::bound_unix_socket(path);
    set_sender_options(fd.get());
    return fd;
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
