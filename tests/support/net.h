// Peers on loopback and on Unix-domain paths, written with the plain system
// calls, and network namespaces made for one test. The addresses themselves
// are built by the tool's net module, one way for every user.
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/net.h"
#include "support/fd.h"

namespace test {

using dgram::loopback;  // 127.0.0.1, network byte order
using dgram::loopback_address;
using dgram::unix_address;

uint16_t local_port(int fd);  // bound port, network byte order
// A UDP port with nobody bound to it, outside the range that binds to port 0
// are given, so that no receiver of a test beside it takes it meanwhile.
uint16_t unused_udp_port();
std::vector<uint8_t> bytes(const std::string& s);

struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
};

// A UDP socket on 127.0.0.1 at a port the kernel chose.
class UdpPeer {
public:
    UdpPeer();
    int fd() const { return fd_.get(); }
    uint16_t port() const { return port_; }  // network byte order
    // The next datagram, or nothing within timeout_ms.
    std::optional<Datagram> receive(int timeout_ms = 2000) const;
    void send_to(uint16_t port, const std::string& payload) const;

private:
    Fd fd_;
    uint16_t port_;
};

// True when a datagram is readable on fd within timeout_ms.
bool readable(int fd, int timeout_ms);

Fd unix_socket();                               // unbound
Fd bound_unix_socket(const std::string& path);  // bound to path
// Bound at `name`, a path relative to dir: from within dir, the working
// directory put back at once, so that the kernel names it as it was bound.
Fd bound_unix_socket_in(const std::string& dir, const std::string& name);
// Bound at a path of 108 bytes, all of sun_path, with no terminating zero,
// as the kernel allows.
Fd bound_unix_socket_whole(const std::string& path);
// Bound at the abstract name NAME (@NAME in a line).
Fd bound_abstract_socket(const std::string& name);
// The next datagram on any datagram socket, up to `capacity` bytes of it,
// or nothing within timeout_ms.
std::optional<std::string> receive_datagram(int fd, int timeout_ms = 2000, size_t capacity = 65536);
// The next datagram on a Unix-domain socket with its sender's path (empty
// for an unbound sender), or nothing within timeout_ms.
struct UnixDatagram {
    std::string bytes;
    std::string from;
};
std::optional<UnixDatagram> receive_unix(int fd, int timeout_ms = 2000);
// Sends payload from fd to the socket at path; true when it left whole.
bool send_unix(int fd, const std::string& path, const std::string& payload);
// The same without waiting: false at once when the receiver's queue is full.
bool send_unix_now(int fd, const std::string& path, const std::string& payload);

// Reads datagrams from fd until `max` have come or none comes for idle_ms.
std::vector<std::string> drain(int fd, size_t max, int idle_ms = 1000);
// Reads datagrams from fd as a receiver slower than any sender does, one
// every 2 ms, until none comes for a second; how many it read.
long read_slowly(int fd);
// The length of the queue that a Unix-domain receiver made now gets.
long unix_queue_length();
// Asks for a receive buffer of `bytes`, beyond rmem_max where root may.
void set_receive_buffer(int fd, int bytes);

// Empty when `unshare FLAGS true` works here (it needs root), else why not:
// for a test that runs a command in namespaces of its own.
std::string unshare_unavailable(const std::string& flags);

// Two network namespaces made for one test and removed with it: "a" and "b"
// joined by a veth pair (veth0 in each, 10.77.0.1 and 10.77.0.2), and in "a"
// a second veth pair whose end has a 15-character name, 10.77.1.1. Nothing
// sent there can leave the host.
class NetnsPair {
public:
    static constexpr const char* kOtherDevice = "abcdefghijklmno";
    // Empty when the namespaces can be made here, else why not.
    static std::string unavailable();
    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;
    uint32_t a_addr() const;  // network byte order
    uint32_t b_addr() const;
    // Runs fn with this thread in namespace a or b; sockets made there stay there.
    void in_a(const std::function<void()>& fn) const;
    void in_b(const std::function<void()>& fn) const;

private:
    void remove() const;
    std::string a_;
    std::string b_;
};

// A network namespace made for one test, with nothing but its loopback,
// up, and removed with it: where a test may change the namespace's own
// settings (net.ipv4.ip_local_port_range, say) and touch no one else's.
class LoopbackNetns {
public:
    static std::string unavailable() { return NetnsPair::unavailable(); }
    LoopbackNetns();
    ~LoopbackNetns();
    LoopbackNetns(const LoopbackNetns&) = delete;
    LoopbackNetns& operator=(const LoopbackNetns&) = delete;
    // Runs fn with this thread in the namespace: the sockets, threads and
    // programs it makes there stay there.
    void in(const std::function<void()>& fn) const;
    // Writes a setting under /proc/sys/net, from within the namespace: its
    // own; false when it could not.
    bool set(const std::string& name, const std::string& value) const;

private:
    std::string name_;
};

}  // namespace test
