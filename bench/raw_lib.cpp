// The library's functions against the same system calls written by hand.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "dgram/core/fd.h"
#include "dgram/core/net.h"
#include "my_socket.h"
#include "peers.h"
#include "support/files.h"
#include "support/net.h"
#include "workloads.h"

namespace {

using bench::check;
using bench::fail;

// ---- UDP ----

// A sink that nobody reads, filled before the timing, so that every timed
// send meets the same state: the kernel drops what does not fit.
struct UdpTarget {
    // The sink is a member with its port open before this body runs, and the filling uses the same
    // size as the timed sends, so the queue is already full for datagrams of that size.
    explicit UdpTarget(size_t size) : data(size, 0x5a) { bench::fill_until_dropping(sink, size); }
    test::UdpPeer sink;
    const uint32_t addr = dgram::loopback();
    std::vector<uint8_t> data;
};

// The test of connected stands outside the timed loops, so that neither form pays for the branch
// on each send.
void udp_send_raw(benchmark::State& state, size_t size, bool connected) {
    UdpTarget t(size);
    const dgram::Fd own(socket(AF_INET, SOCK_DGRAM, 0));
    const int fd = own.get();
    const uint16_t port = t.sink.port();
    if (connected) {
        const sockaddr_in to = dgram::inet_address(t.addr, port);
        // A connected socket keeps its destination, so the loop below can use send with no
        // address. A failure here throws before any timing starts.
        check(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, "connect");
        // A datagram dropped at the full sink is still a successful send to the caller, so a
        // negative result means that the call itself failed. The return then skips the byte count.
        for (auto _ : state)
            if (send(fd, t.data.data(), size, 0) < 0) return fail(state, "send");
    } else {
        for (auto _ : state)
            if (bench::raw_sendto(fd, t.addr, port, t.data.data(), size) < 0) return fail(state, "sendto");
    }
    // Counts the bytes handed to the kernel, dropped ones included: 1000 iterations of 64 bytes
    // give 64000.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void udp_send_lib(benchmark::State& state, size_t size, bool connected) {
    UdpTarget t(size);
    const uint16_t port = t.sink.port();
    // The library takes the length as an int, so it is converted once, ahead of the loops.
    const int len = static_cast<int>(size);
    // Both library calls return a plain descriptor, and own closes it on every way out, the early
    // returns included.
    const dgram::Fd own(connected ? output_udp_init_connect(t.addr, port, nullptr) : output_udp_init());
    const int fd = own.get();
    if (connected) {
        for (auto _ : state)
            if (output_udp_send_connect(fd, t.data.data(), len) < 0) return fail(state, "output_udp_send_connect");
    } else {
        for (auto _ : state)
            if (output_udp_send(fd, t.addr, port, t.data.data(), len) < 0) return fail(state, "output_udp_send");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Both learn the sender's address, as the library's receive does.
bool raw_recvfrom(int fd, void* buf, size_t size) {
    // The storage is large enough for an IPv4 or a Unix-domain address, so the UDP and the
    // Unix-domain workloads can share this function. The length goes in as the room available and
    // comes back as the address's real size, so it has to be set anew for each call. An empty
    // datagram gives 0, which counts as received.
    sockaddr_storage from;
    socklen_t len = sizeof from;
    return recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0;
}

// Holds all that the raw and the library receive have in common: two peers, the payload and the
// buffer. The variant supplies only receive, called with descriptor, buffer and size, which
// returns whether a datagram was read. The first lambda queues n datagrams, the second takes one
// off.
template <typename Receive>
void udp_recv(benchmark::State& state, Receive receive) {
    test::UdpPeer receiver;
    test::UdpPeer sender;
    const sockaddr_in to = dgram::loopback_address(receiver.port());
    uint8_t payload[64] = {};
    uint8_t buf[2048];
    bench::timed_receives(
        state, 64,
        [&](int n) {
            for (int i = 0; i < n; ++i)
                sendto(sender.fd(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] { return receive(receiver.fd(), buf, sizeof buf); });
}

void udp_recv_raw(benchmark::State& state) { udp_recv(state, raw_recvfrom); }

void udp_recv_lib(benchmark::State& state) {
    udp_recv(state, [](int fd, uint8_t* buf, uint32_t size) {
        uint32_t src_ip = 0;
        return recv_udp_socket_recv(fd, &src_ip, buf, size) >= 0;
    });
}

// Round trips between this thread and an Echo thread. The order of the declarations matters: echo
// is destroyed before echo_socket, so its thread has been joined by the time the descriptor it
// reads goes away.
template <typename RoundTrip>
void udp_pingpong(benchmark::State& state, RoundTrip round_trip) {
    test::UdpPeer echo_socket;
    bench::Echo echo(echo_socket.fd());
    test::UdpPeer client;
    // Copied out of the peers: their constructors, out of line, took their
    // addresses, so the timed loop would reload fd and port on every round
    // trip, where the copies stay in registers.
    const int fd = client.fd();
    const uint16_t port = echo_socket.port();
    uint8_t out[64] = {};
    uint8_t in[2048];
    const uint32_t addr = dgram::loopback();
    bench::round_trips(state, [&] { return round_trip(fd, addr, port, out, in); });
}

void udp_pingpong_raw(benchmark::State& state) {
    // The buffers are taken as references to arrays, so that sizeof gives 64 and 2048; a pointer
    // parameter would give the size of a pointer. When the send fails, && skips the receive, which
    // would otherwise wait for an echo that is not coming.
    udp_pingpong(state, [](int fd, uint32_t addr, uint16_t port, uint8_t(&out)[64], uint8_t(&in)[2048]) {
        return bench::raw_sendto(fd, addr, port, out, sizeof out) >= 0 && raw_recvfrom(fd, in, sizeof in);
    });
}

void udp_pingpong_lib(benchmark::State& state) {
    udp_pingpong(state, [](int fd, uint32_t addr, uint16_t port, uint8_t(&out)[64], uint8_t(&in)[2048]) {
        uint32_t src_ip = 0;
        return output_udp_send(fd, addr, port, out, sizeof out) >= 0 &&
               recv_udp_socket_recv(fd, &src_ip, in, sizeof in) >= 0;
    });
}

// With one_descriptor, every call sends through the same shared socket; without it, each call
// opens its own. The destination port is shared in both cases, so the two differ only in the
// sending descriptor.
template <typename Send>
void udp_send_threads(benchmark::State& state, bool one_descriptor, Send send_one) {
    // In the shared case own holds -1 and the shared descriptor is kept only as a plain int, so
    // the end of this function does not close it for the other threads.
    const dgram::Fd own(one_descriptor ? -1 : socket(AF_INET, SOCK_DGRAM, 0));
    const int fd = one_descriptor ? bench::shared_udp_fd() : own.get();
    const uint32_t addr = dgram::loopback();
    const uint16_t port = bench::shared_sink_port();
    uint8_t data[64] = {};
    for (auto _ : state) send_one(fd, addr, port, data);
}

void udp_send_threads_raw(benchmark::State& state, bool one_descriptor) {
    udp_send_threads(state, one_descriptor, [](int fd, uint32_t addr, uint16_t port, uint8_t(&data)[64]) {
        bench::raw_sendto(fd, addr, port, data, sizeof data);
    });
}

void udp_send_threads_lib(benchmark::State& state, bool one_descriptor) {
    udp_send_threads(state, one_descriptor, [](int fd, uint32_t addr, uint16_t port, uint8_t(&data)[64]) {
        output_udp_send(fd, addr, port, data, sizeof data);
    });
}

// ---- Unix-domain ----

void unix_send_raw(benchmark::State& state, size_t size) {
    // Declared first and so destroyed last, after the sockets bound inside the directory are
    // closed.
    const test::TempDir dir;
    const dgram::Fd receiver = test::bound_unix_socket(dir.file("r"));
    const dgram::Fd fd = bench::raw_unix_sender(dir.file("s"));
    const std::string data(size, 'u');
    const sockaddr_un to = dgram::unix_address(dir.file("r"));
    // A careful user measures the destination path once.
    const socklen_t len = dgram::unix_address_length(dir.file("r"));
    // Unlike UDP, a Unix-domain send to a full queue waits instead of dropping the datagram, so
    // the receiver's descriptor goes along with the send.
    bench::timed_sends(state, receiver.get(), [&] {
        return sendto(fd.get(), data.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), len) >= 0;
    });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void unix_send_lib(benchmark::State& state, size_t size) {
    const test::TempDir dir;
    const dgram::Fd receiver = test::bound_unix_socket(dir.file("r"));
    const dgram::Fd fd(init_unix_socket(dir.file("s").c_str()));
    // init_unix_socket reports failure as a negative descriptor, which is turned into an exception
    // before the timing.
    check(fd.get() >= 0, "init_unix_socket");
    const std::string data(size, 'u');
    sockaddr_un to = dgram::unix_address(dir.file("r"));
    // unix_socket_send is given no address length, where the raw variant passes one measured
    // beforehand; any work to find it therefore falls inside the timed call.
    bench::timed_sends(state, receiver.get(),
                       [&] { return unix_socket_send(fd.get(), &to, data.data(), static_cast<int>(size)) >= 0; });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The receiver, bound at dir's "r", is made by the variant.
template <typename Receive>
void unix_recv(benchmark::State& state, const test::TempDir& dir, const dgram::Fd& receiver, Receive receive) {
    const dgram::Fd sender = test::bound_unix_socket(dir.file("s"));
    const sockaddr_un to = dgram::unix_address(dir.file("r"));
    char payload[64] = {};
    char buf[2048];
    // A Unix-domain receiver queues at most net.unix.max_dgram_qlen (10 by default).
    bench::timed_receives(
        state, 10,
        [&](int n) {
            // n has to stay within the receiver's queue, since a blocking sendto to a full one
            // waits for a receive.
            for (int i = 0; i < n; ++i)
                sendto(sender.get(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] { return receive(receiver.get(), buf, sizeof buf); });
}

void unix_recv_raw(benchmark::State& state) {
    const test::TempDir dir;
    // The receiver is a temporary, which lives until unix_recv has returned, so the reference
    // stays valid throughout the timing.
    unix_recv(state, dir, test::bound_unix_socket(dir.file("r")), raw_recvfrom);
}

void unix_recv_lib(benchmark::State& state) {
    const test::TempDir dir;
    unix_recv(state, dir, dgram::Fd(init_recv_unix_socket(dir.file("r").c_str())),
              [](int fd, char* buf, int size) { return recv_unix_socket_recv(fd, buf, size) >= 0; });
}

// The client has to be bound to a path of its own, because Echo answers to the address that
// recvfrom reports and an unbound sender has none. open_client is a plain function pointer; a
// lambda without captures converts to it.
template <typename RoundTrip>
void unix_pingpong(benchmark::State& state, dgram::Fd (*open_client)(const std::string&), RoundTrip round_trip) {
    const test::TempDir dir;
    const dgram::Fd echo_fd = test::bound_unix_socket(dir.file("r"));
    // Declared after echo_fd, so that the thread is joined before its socket closes.
    const bench::Echo echo(echo_fd.get());
    const dgram::Fd client = open_client(dir.file("s"));
    const int fd = client.get();  // a copy, in a register, as in udp_pingpong
    check(fd >= 0, "unix client");
    sockaddr_un to = dgram::unix_address(dir.file("r"));
    // Only the raw round trip uses this length; the library's lambda leaves the parameter unnamed.
    const socklen_t len = dgram::unix_address_length(dir.file("r"));
    char out[64] = {};
    char in[2048];
    bench::round_trips(state, [&] { return round_trip(fd, &to, len, out, in); });
}

void unix_pingpong_raw(benchmark::State& state) {
    unix_pingpong(state, bench::raw_unix_sender,
                  [](int fd, sockaddr_un* to, socklen_t len, char(&out)[64], char(&in)[2048]) {
                      return sendto(fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(to), len) >= 0 &&
                             raw_recvfrom(fd, in, sizeof in);
                  });
}

void unix_pingpong_lib(benchmark::State& state) {
    unix_pingpong(
        state, [](const std::string& path) { return dgram::Fd(init_unix_socket(path.c_str())); },
        [](int fd, sockaddr_un* to, socklen_t, char(&out)[64], char(&in)[2048]) {
            return unix_socket_send(fd, to, out, sizeof out) >= 0 && recv_unix_socket_recv(fd, in, sizeof in) >= 0;
        });
}

// The initialiser runs at program start, and registering is its side effect; nothing reads the
// value. The functions are matched to the fields of Variant by position, and several share one
// signature, so a swapped pair would still compile and be reported under the wrong workload.
[[maybe_unused]] const bool registered = [] {
    bench::register_variant({"raw", udp_send_raw, udp_recv_raw, udp_pingpong_raw, unix_send_raw, unix_recv_raw,
                             unix_pingpong_raw, udp_send_threads_raw});
    bench::register_variant({"lib", udp_send_lib, udp_recv_lib, udp_pingpong_lib, unix_send_lib, unix_recv_lib,
                             unix_pingpong_lib, udp_send_threads_lib});
    return true;
}();

}  // namespace
