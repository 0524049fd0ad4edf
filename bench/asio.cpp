// Standalone Asio's synchronous datagram calls, for the workloads it has.
#include <unistd.h>
#include <asio.hpp>

#include <string>
#include <vector>

#include "dgram/core/fd.h"
#include "dgram/core/net.h"
#include "peers.h"
#include "support/files.h"
#include "support/net.h"
#include "workloads.h"

namespace {

using bench::fail;
using Udp = asio::ip::udp;
using Local = asio::local::datagram_protocol;

void udp_send(benchmark::State& state, size_t size, bool connected) {
    test::UdpPeer sink;  // never read: the kernel drops what does not fit, alike for all
    bench::fill_until_dropping(sink, size);
    std::vector<uint8_t> data(size, 0x5a);
    asio::io_context io;
    Udp::socket s(io, Udp::v4());
    const Udp::endpoint to(asio::ip::address_v4::loopback(), ntohs(sink.port()));
    if (connected) s.connect(to);
    asio::error_code ec;
    for (auto _ : state) {
        if (connected)
            s.send(asio::buffer(data), 0, ec);
        else
            s.send_to(asio::buffer(data), to, 0, ec);
        if (ec) return fail(state, "asio send");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// One datagram into buf, on an Asio datagram socket of either protocol.
template <typename Socket, typename Buffer>
bool receive(Socket& s, Buffer& buf, typename Socket::endpoint_type& from) {
    asio::error_code ec;
    s.receive_from(asio::buffer(buf), from, 0, ec);
    return !ec;
}

// One datagram out and its echo back.
template <typename Socket, typename Out, typename In>
bool round_trip(Socket& s, const typename Socket::endpoint_type& to, const Out& out, In& in,
                typename Socket::endpoint_type& from) {
    asio::error_code ec;
    s.send_to(asio::buffer(out), to, 0, ec);
    return !ec && receive(s, in, from);
}

void udp_recv(benchmark::State& state) {
    test::UdpPeer receiver;
    test::UdpPeer sender;
    const sockaddr_in to = dgram::loopback_address(receiver.port());
    uint8_t payload[64] = {};
    uint8_t buf[2048];
    asio::io_context io;
    Udp::socket s(io, Udp::v4(), dup(receiver.fd()));
    Udp::endpoint from;
    bench::timed_receives(
        state, 64,
        [&](int n) {
            for (int i = 0; i < n; ++i)
                sendto(sender.fd(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] { return receive(s, buf, from); });
}

void udp_pingpong(benchmark::State& state) {
    test::UdpPeer echo_socket;
    bench::Echo echo(echo_socket.fd());
    test::UdpPeer client;
    uint8_t out[64] = {};
    uint8_t in[2048];
    asio::io_context io;
    Udp::socket s(io, Udp::v4(), dup(client.fd()));
    const Udp::endpoint to(asio::ip::address_v4::loopback(), ntohs(echo_socket.port()));
    Udp::endpoint from;
    bench::round_trips(state, [&] { return round_trip(s, to, out, in, from); });
}

// A sender bound at path with the library's options.
Local::socket unix_sender(asio::io_context& io, const std::string& path) {
    Local::socket s(io, Local::endpoint(path));
    bench::set_sender_options(s.native_handle());
    return s;
}

void unix_send(benchmark::State& state, size_t size) {
    const test::TempDir dir;
    const dgram::Fd receiver = test::bound_unix_socket(dir.file("r"));
    const std::string data(size, 'u');
    asio::io_context io;
    Local::socket s = unix_sender(io, dir.file("s"));
    const Local::endpoint dest(dir.file("r"));
    asio::error_code ec;
    bench::timed_sends(state, receiver.get(), [&] {
        s.send_to(asio::buffer(data), dest, 0, ec);
        return !ec;
    });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void unix_recv(benchmark::State& state) {
    const test::TempDir dir;
    const dgram::Fd sender = test::bound_unix_socket(dir.file("s"));
    const dgram::Fd fd = test::bound_unix_socket(dir.file("r"));
    const sockaddr_un to = dgram::unix_address(dir.file("r"));
    char payload[64] = {};
    char buf[2048];
    asio::io_context io;
    Local::socket s(io, Local(), dup(fd.get()));
    Local::endpoint from;
    bench::timed_receives(
        state, 10,
        [&](int n) {
            for (int i = 0; i < n; ++i)
                sendto(sender.get(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] { return receive(s, buf, from); });
}

void unix_pingpong(benchmark::State& state) {
    const test::TempDir dir;
    const dgram::Fd echo_fd = test::bound_unix_socket(dir.file("r"));
    const bench::Echo echo(echo_fd.get());
    char out[64] = {};
    char in[2048];
    asio::io_context io;
    Local::socket s = unix_sender(io, dir.file("s"));
    const Local::endpoint dest(dir.file("r"));
    Local::endpoint from;
    bench::round_trips(state, [&] { return round_trip(s, dest, out, in, from); });
}

[[maybe_unused]] const bool registered = [] {
    bench::register_variant({"asio", udp_send, udp_recv, udp_pingpong, unix_send, unix_recv, unix_pingpong});
    return true;
}();

}  // namespace
