// libFuzzer target: arbitrary bytes as Unix-domain set-up paths, as
// destination address records and as datagrams through both transports.
// Every path stays inside a private temp directory; every send goes to a
// socket of this process on loopback or in that directory.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "my_socket.h"

namespace {

struct Peers {
    std::string dir;
    std::string receiver_path;
    int unix_sender = -1;
    int unix_receiver = -1;
    int udp_receiver = -1;
    int udp_sender = -1;
    uint16_t udp_port = 0;
    sockaddr_un receiver_addr{};
};
Peers peers;

void remove_dir() {
    const std::string command = "rm -rf '" + peers.dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", peers.dir.c_str());
}

// Drops whatever is queued, so that no send waits for room.
void drain(int fd) {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}

// A name inside the directory's "f" subdirectory: no '/' and no '.', so it
// cannot leave it nor reach the peers' own paths.
std::string inside(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '.', '_');
    return peers.dir + "/f/" + name;
}

void fuzz_set_up(bool sender, const uint8_t* data, size_t size) {
    std::string path = inside(data, size);
    // Without a terminating zero and with nothing after it, so that a read
    // past the length limit is caught.
    const bool unterminated = path.find('\0') == std::string::npos && path.size() > my_socket::max_path_length;
    std::unique_ptr<char[]> exact(new char[path.size() + (unterminated ? 0 : 1)]);
    memcpy(exact.get(), path.c_str(), path.size() + (unterminated ? 0 : 1));
    const int fd = sender ? init_unix_socket(exact.get()) : init_recv_unix_socket(exact.get());
    if (unterminated && fd != -1) std::abort();  // an over-long path must be refused
    if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
    }
}

void fuzz_destination(const uint8_t* data, size_t size) {
    // The record ends exactly where the allocation does.
    std::unique_ptr<sockaddr_un> dest(new sockaddr_un);
    memset(dest.get(), 0, sizeof *dest);
    const size_t family_size = std::min(size, sizeof dest->sun_family);
    memcpy(&dest->sun_family, data, family_size);
    const std::string path = inside(data + family_size, size - family_size);
    memcpy(dest->sun_path, path.data(), std::min(path.size(), sizeof dest->sun_path));
    const int result = unix_socket_send(peers.unix_sender, dest.get(), "x", 1);
    if (result != -1 && result != 1) std::abort();
    drain(peers.unix_receiver);
}

void fuzz_udp(bool connected, const uint8_t* data, size_t size) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::string payload(reinterpret_cast<const char*>(data), std::min<size_t>(size, 65507));
    auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
    const int n = static_cast<int>(payload.size());
    int sent = -1;
    if (connected) {
        const int fd = output_udp_init_connect(loopback, peers.udp_port, nullptr);
        sent = output_udp_send_connect(fd, bytes, n);
        output_udp_clear_connect(fd);
    } else {
        sent = output_udp_send(peers.udp_sender, loopback, peers.udp_port, bytes, n);
    }
    if (sent != n) std::abort();
    if (n == 0) return;
    const auto capacity = static_cast<uint32_t>(data[0] % (payload.size() + 1));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max<uint32_t>(capacity, 1)]);
    uint32_t src_ip = 0;
    const int got = recv_udp_socket_recv(peers.udp_receiver, &src_ip, buf.get(), capacity);
    if (got != static_cast<int>(std::min<size_t>(capacity, payload.size())) || src_ip != loopback ||
        memcmp(buf.get(), payload.data(), static_cast<size_t>(got)) != 0)
        std::abort();
}

void fuzz_unix(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), std::min<size_t>(size, 65000));
    const int n = static_cast<int>(payload.size());
    if (unix_socket_send(peers.unix_sender, &peers.receiver_addr, payload.data(), n) != n) std::abort();
    if (n == 0) return;
    const int capacity = data[0] % (n + 1);
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(std::max(capacity, 1))]);
    const int got = recv_unix_socket_recv(peers.unix_receiver, buf.get(), capacity);
    if (got != std::min(capacity, n) || memcmp(buf.get(), payload.data(), static_cast<size_t>(got)) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's diagnostic lines are expected here; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    char dir[] = "/tmp/my_socket_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    peers.dir = dir;
    if (mkdir((peers.dir + "/f").c_str(), 0700) != 0) std::abort();
    std::atexit(remove_dir);
    peers.receiver_path = peers.dir + "/r";
    peers.unix_receiver = init_recv_unix_socket(peers.receiver_path.c_str());
    peers.unix_sender = init_unix_socket((peers.dir + "/s").c_str());
    peers.receiver_addr.sun_family = AF_UNIX;
    memcpy(peers.receiver_addr.sun_path, peers.receiver_path.c_str(), peers.receiver_path.size());
    peers.udp_receiver = init_recv_udp_socket(0);
    peers.udp_sender = output_udp_init();
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(peers.udp_receiver, reinterpret_cast<sockaddr*>(&bound), &len);
    peers.udp_port = bound.sin_port;
    if (peers.unix_receiver < 0 || peers.unix_sender < 0 || peers.udp_receiver < 0 || peers.udp_sender < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t op = data[0];
    ++data;
    --size;
    switch (op % 6) {
        case 0: fuzz_set_up(true, data, size); break;
        case 1: fuzz_set_up(false, data, size); break;
        case 2: fuzz_destination(data, size); break;
        case 3: fuzz_udp(false, data, size); break;
        case 4: fuzz_udp(true, data, size); break;
        default: fuzz_unix(data, size); break;
    }
    return 0;
}
