// Standalone Asio's synchronous datagram calls, for the workloads it has.
#include <unistd.h>
#include <asio.hpp>

#include <string>
#include <vector>

#include "peers.h"
#include "workloads.h"

namespace {

using bench::fail;
using Udp = asio::ip::udp;
using Local = asio::local::datagram_protocol;

void udp_send(benchmark::State& state, size_t size, bool connected) {
    bench::UdpSocket sink;  // never read: the kernel drops what does not fit, alike for all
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
    bench::UdpSocket receiver;
    bench::UdpSocket sender;
    const sockaddr_in to = bench::loopback_address(receiver.port());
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
    bench::UdpSocket echo_socket;
    bench::Echo echo(echo_socket.fd());
    bench::UdpSocket client;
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
    bench::UnixPaths paths;
    const int receiver = bench::bound_unix_socket(paths.receiver);
    const std::string data(size, 'u');
    asio::io_context io;
    Local::socket s = unix_sender(io, paths.sender);
    const Local::endpoint dest(paths.receiver);
    asio::error_code ec;
    bench::timed_sends(state, receiver, [&] {
        s.send_to(asio::buffer(data), dest, 0, ec);
        return !ec;
    });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    close(receiver);
}

void unix_recv(benchmark::State& state) {
    bench::UnixPaths paths;
    const int sender = bench::bound_unix_socket(paths.sender);
    const int fd = bench::bound_unix_socket(paths.receiver);
    const sockaddr_un to = paths.receiver_address();
    char payload[64] = {};
    char buf[2048];
    asio::io_context io;
    Local::socket s(io, Local(), dup(fd));
    Local::endpoint from;
    bench::timed_receives(
        state, 10,
        [&](int n) {
            for (int i = 0; i < n; ++i)
                sendto(sender, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        },
        [&] { return receive(s, buf, from); });
    close(fd);
    close(sender);
}

void unix_pingpong(benchmark::State& state) {
    bench::UnixPaths paths;
    bench::UnixPaths client_paths;
    const int echo_fd = bench::bound_unix_socket(paths.receiver);
    {
        bench::Echo echo(echo_fd);
        char out[64] = {};
        char in[2048];
        asio::io_context io;
        Local::socket s = unix_sender(io, client_paths.sender);
        const Local::endpoint dest(paths.receiver);
        Local::endpoint from;
        bench::round_trips(state, [&] { return round_trip(s, dest, out, in, from); });
    }
    close(echo_fd);
}

[[maybe_unused]] const bool registered = [] {
    bench::register_variant({"asio", udp_send, udp_recv, udp_pingpong, unix_send, unix_recv, unix_pingpong});
    return true;
}();

}  // namespace
