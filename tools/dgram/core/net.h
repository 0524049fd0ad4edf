// Socket addresses and private directories, built in one way for the tool,
// its tests and the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dgram {

// The largest payload of an IPv4 UDP datagram: 64 KiB less the headers.
constexpr size_t kMaxUdpDatagram = 65507;

// An IPv4 socket address, address and port in network byte order, built
// field by field as the library builds its own: sin_zero stays clear. Inline,
// so that the benchmarks' raw loops build it exactly as the library does.
inline sockaddr_in inet_address(uint32_t addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = addr;
    return a;
}
inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }  // 127.0.0.1, network byte order
inline sockaddr_in loopback_address(uint16_t port) { return inet_address(loopback(), port); }
// An address of this host, as the kernel sees it: one a socket can bind to.
bool is_local_address(uint32_t addr);

// A Unix-domain socket address naming path (an abstract name when it starts
// with a zero byte). Throws Failure when the path does not fit sun_path
// with its terminating zero.
sockaddr_un unix_address(const std::string& path);
// The length that names path exactly: the family field and the path,
// without its terminating zero.
socklen_t unix_address_length(const std::string& path);

// A Unix-domain datagram socket of the tool's own, bound at path as the
// library's sender set-up binds one (a socket file left there removed just
// before the bind, any other file left to fail it; its 100 ms send time-out
// and its send buffer), with
// SO_PASSCRED on before the bind, so that every datagram it ever receives
// carries its sender's credentials. A new descriptor, or -1 with errno set;
// nothing is printed.
int unix_socket_with_credentials(const std::string& path);

// A private directory, /tmp/PREFIX.XXXXXX, removed at the end once it is
// empty: what is in it belongs to whoever put it there.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    virtual ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

}  // namespace dgram
