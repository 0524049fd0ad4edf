// my_socket_calls FUNCTION raw|lib N: makes N calls of one library function,
// or of the system call it wraps written by hand, inside a function named
// measured_*, so that callgrind (--toggle-collect=measured_*) counts those
// calls alone. Receives are fed in batches outside the measured function.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "dgram/core/fd.h"
#include "dgram/core/net.h"
#include "my_socket.h"
#include "peers.h"
#include "support/files.h"
#include "support/net.h"

namespace {

int fd;
uint32_t addr;
uint16_t port;
uint8_t data[64];
char buf[2048];
sockaddr_un unix_dest;
socklen_t unix_dest_len;
uint32_t sender_ip;

}  // namespace

extern "C" {

__attribute__((noinline)) void measured_udp_send_raw(int n) {
    for (int i = 0; i < n; ++i) bench::raw_sendto(fd, addr, port, data, sizeof data);
}
__attribute__((noinline)) void measured_udp_send_lib(int n) {
    for (int i = 0; i < n; ++i) output_udp_send(fd, addr, port, data, sizeof data);
}
__attribute__((noinline)) void measured_udp_send_connected_raw(int n) {
    for (int i = 0; i < n; ++i) send(fd, data, sizeof data, 0);
}
__attribute__((noinline)) void measured_udp_send_connected_lib(int n) {
    for (int i = 0; i < n; ++i) output_udp_send_connect(fd, data, sizeof data);
}
// Both learn the sender's address, as the library's receive does.
__attribute__((noinline)) void measured_udp_recv_raw(int n) {
    for (int i = 0; i < n; ++i) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        sender_ip = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
    }
}
__attribute__((noinline)) void measured_udp_recv_lib(int n) {
    for (int i = 0; i < n; ++i) recv_udp_socket_recv(fd, &sender_ip, reinterpret_cast<uint8_t*>(buf), sizeof buf);
}
__attribute__((noinline)) void measured_unix_send_raw(int n) {
    for (int i = 0; i < n; ++i)
        sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&unix_dest), unix_dest_len);
}
__attribute__((noinline)) void measured_unix_send_lib(int n) {
    for (int i = 0; i < n; ++i) unix_socket_send(fd, &unix_dest, reinterpret_cast<const char*>(data), sizeof data);
}
__attribute__((noinline)) void measured_unix_recv_raw(int n) {
    for (int i = 0; i < n; ++i) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
}
__attribute__((noinline)) void measured_unix_recv_lib(int n) {
    for (int i = 0; i < n; ++i) recv_unix_socket_recv(fd, buf, sizeof buf);
}

}  // extern "C"

namespace {

// Hands batch the n calls at most 10 at a time, so that the queue is fed or
// drained between batches, outside the count: a Unix-domain receiver queues
// at most net.unix.max_dgram_qlen (10 by default).
template <typename Batch>
void in_batches(int n, Batch batch) {
    for (int done = 0; done < n; done += 10) batch(std::min(10, n - done));
}

// Each runs n calls of one function, raw or lib, the descriptor in fd
// closed when it returns. The UDP sends go to a sink that nobody reads.
void udp_send(bool lib, int n) {
    const test::UdpPeer sink;
    port = sink.port();
    const dgram::Fd own(lib ? output_udp_init() : socket(AF_INET, SOCK_DGRAM, 0));
    fd = own.get();
    (lib ? measured_udp_send_lib : measured_udp_send_raw)(n);
}

void udp_send_connected(bool lib, int n) {
    const test::UdpPeer sink;
    port = sink.port();
    const dgram::Fd own(lib ? output_udp_init_connect(addr, port, nullptr) : socket(AF_INET, SOCK_DGRAM, 0));
    fd = own.get();
    const sockaddr_in to = dgram::loopback_address(port);
    if (!lib) bench::check(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, "connect");
    (lib ? measured_udp_send_connected_lib : measured_udp_send_connected_raw)(n);
}

void udp_recv(bool lib, int n) {
    const test::UdpPeer sender;
    const test::UdpPeer receiver;
    fd = receiver.fd();
    const sockaddr_in to = dgram::loopback_address(receiver.port());
    in_batches(n, [&](int batch) {
        for (int i = 0; i < batch; ++i)
            sendto(sender.fd(), data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        (lib ? measured_udp_recv_lib : measured_udp_recv_raw)(batch);
    });
}

// The receiver of both Unix-domain functions, at path, named exactly in
// unix_dest as a careful user names it.
dgram::Fd unix_receiver(const std::string& path) {
    dgram::Fd receiver = test::bound_unix_socket(path);
    unix_dest = dgram::unix_address(path);
    unix_dest_len = dgram::unix_address_length(path);
    return receiver;
}

void unix_send(bool lib, int n) {
    const test::TempDir dir;
    const dgram::Fd receiver = unix_receiver(dir.file("r"));
    const std::string path = dir.file("s");
    const dgram::Fd own = lib ? dgram::Fd(init_unix_socket(path.c_str())) : bench::raw_unix_sender(path);
    fd = own.get();
    in_batches(n, [&](int batch) {
        (lib ? measured_unix_send_lib : measured_unix_send_raw)(batch);
        for (int i = 0; i < batch; ++i) recv(receiver.get(), buf, sizeof buf, 0);
    });
}

void unix_recv(bool lib, int n) {
    const test::TempDir dir;
    const dgram::Fd receiver = unix_receiver(dir.file("r"));
    const dgram::Fd sender = test::bound_unix_socket(dir.file("s"));
    fd = receiver.get();
    in_batches(n, [&](int batch) {
        for (int i = 0; i < batch; ++i)
            sendto(sender.get(), data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&unix_dest), unix_dest_len);
        (lib ? measured_unix_recv_lib : measured_unix_recv_raw)(batch);
    });
}

struct Function {
    const char* name;
    void (*run)(bool lib, int n);
};

constexpr Function kFunctions[] = {{"udp_send", udp_send},
                                   {"udp_send_connected", udp_send_connected},
                                   {"udp_recv", udp_recv},
                                   {"unix_send", unix_send},
                                   {"unix_recv", unix_recv}};

int run(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: my_socket_calls udp_send|udp_send_connected|udp_recv|unix_send|unix_recv raw|lib N\n");
        return 2;
    }
    const std::string function = argv[1];
    const bool lib = std::strcmp(argv[2], "lib") == 0;
    const int n = std::atoi(argv[3]);
    addr = dgram::loopback();
    for (const Function& f : kFunctions) {
        if (function == f.name) {
            f.run(lib, n);
            return 0;
        }
    }
    std::fprintf(stderr, "my_socket_calls: unknown function %s\n", function.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "my_socket_calls: %s\n", e.what());
        return 1;
    }
}
