// Time per operation of the library's functions against the same system
// calls written by hand (raw) and, where they have the operation, standalone
// Asio and libuv. Names are WORKLOAD/VARIANT, so that bench/compare can run
// the variants interleaved and pair them up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "my_socket.h"
#include "peers.h"

#if MY_SOCKET_BENCH_ASIO
#include <asio.hpp>
#endif
#if MY_SOCKET_BENCH_LIBUV
#include <uv.h>
#endif

namespace {

using bench::check;
using Clock = std::chrono::steady_clock;

enum class Variant { raw, lib, asio, libuv };

const char* name_of(Variant v) {
    switch (v) {
        case Variant::raw: return "raw";
        case Variant::lib: return "lib";
        case Variant::asio: return "asio";
        case Variant::libuv: return "libuv";
    }
    return "?";
}

std::vector<Variant> variants(bool asio, bool libuv) {
    std::vector<Variant> v{Variant::raw, Variant::lib};
#if MY_SOCKET_BENCH_ASIO
    if (asio) v.push_back(Variant::asio);
#endif
#if MY_SOCKET_BENCH_LIBUV
    if (libuv) v.push_back(Variant::libuv);
#endif
    (void)asio;
    (void)libuv;
    return v;
}

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// ---- one send: a function that sends `size` bytes once, made per variant ----

using SendOnce = std::function<bool()>;

#if MY_SOCKET_BENCH_LIBUV
// A libuv UDP handle on its own loop; uv_udp_try_send needs no running loop.
struct UvUdp {
    UvUdp() {
        uv_loop_init(&loop);
        uv_udp_init(&loop, &handle);
    }
    ~UvUdp() {
        uv_close(reinterpret_cast<uv_handle_t*>(&handle), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    uv_loop_t loop{};
    uv_udp_t handle{};
};
#endif

void udp_send(benchmark::State& state, Variant v, size_t size, bool connected) {
    bench::UdpSocket sink;  // never read: the kernel drops what does not fit, alike for all
    const uint32_t addr = htonl(INADDR_LOOPBACK);
    const uint16_t port = sink.port();
    std::vector<uint8_t> data(size, 0x5a);
    bench::fill_until_dropping(sink, data.size());
    uint8_t* bytes = data.data();
    const int len = static_cast<int>(size);
    int fd = -1;
    if (v == Variant::raw) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (connected) {
            const sockaddr_in to = bench::loopback_address(port);
            check(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, "connect");
        }
    } else if (v == Variant::lib) {
        fd = connected ? output_udp_init_connect(addr, port, nullptr) : output_udp_init();
    }
    if (v == Variant::raw && !connected) {
        for (auto _ : state) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = port;
            to.sin_addr.s_addr = addr;
            if (sendto(fd, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return fail(state, "sendto");
        }
    } else if (v == Variant::raw) {
        for (auto _ : state)
            if (send(fd, bytes, size, 0) < 0) return fail(state, "send");
    } else if (v == Variant::lib && !connected) {
        for (auto _ : state)
            if (output_udp_send(fd, addr, port, bytes, len) < 0) return fail(state, "output_udp_send");
    } else if (v == Variant::lib) {
        for (auto _ : state)
            if (output_udp_send_connect(fd, bytes, len) < 0) return fail(state, "output_udp_send_connect");
    }
#if MY_SOCKET_BENCH_ASIO
    if (v == Variant::asio) {
        asio::io_context io;
        asio::ip::udp::socket s(io, asio::ip::udp::v4());
        const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), ntohs(port));
        if (connected) s.connect(to);
        asio::error_code ec;
        for (auto _ : state) {
            if (connected)
                s.send(asio::buffer(bytes, size), 0, ec);
            else
                s.send_to(asio::buffer(bytes, size), to, 0, ec);
            if (ec) return fail(state, "asio send");
        }
    }
#endif
#if MY_SOCKET_BENCH_LIBUV
    if (v == Variant::libuv) {
        UvUdp uv;
        const sockaddr_in to = bench::loopback_address(port);
        if (connected) uv_udp_connect(&uv.handle, reinterpret_cast<const sockaddr*>(&to));
        const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(bytes), static_cast<unsigned>(size));
        for (auto _ : state)
            if (uv_udp_try_send(&uv.handle, &buf, 1, connected ? nullptr : reinterpret_cast<const sockaddr*>(&to)) < 0)
                return fail(state, "uv_udp_try_send");
    }
#endif
    if (fd >= 0) close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ---- receive alone: the queue is refilled untimed, each receive is timed ----

template <typename Fill, typename Receive>
void timed_receives(benchmark::State& state, int batch, Fill fill, Receive receive) {
    int queued = 0;
    for (auto _ : state) {
        if (queued == 0) {
            fill(batch);
            queued = batch;
        }
        const auto start = Clock::now();
        const bool ok = receive();
        const auto end = Clock::now();
        if (!ok) return fail(state, "receive");
        --queued;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

#if MY_SOCKET_BENCH_ASIO
// One datagram into buf, on an Asio datagram socket of either protocol.
template <typename Socket, typename Buffer>
bool asio_receive(Socket& s, Buffer& buf, typename Socket::endpoint_type& from) {
    asio::error_code ec;
    s.receive_from(asio::buffer(buf), from, 0, ec);
    return !ec;
}

// One datagram out and its echo back.
template <typename Socket, typename Out, typename In>
bool asio_round_trip(Socket& s, const typename Socket::endpoint_type& to, const Out& out, In& in,
                     typename Socket::endpoint_type& from) {
    asio::error_code ec;
    s.send_to(asio::buffer(out), to, 0, ec);
    return !ec && asio_receive(s, in, from);
}
#endif

void udp_recv(benchmark::State& state, Variant v) {
    bench::UdpSocket receiver;
    bench::UdpSocket sender;
    const sockaddr_in to = bench::loopback_address(receiver.port());
    uint8_t payload[64] = {};
    auto fill = [&](int n) {
        for (int i = 0; i < n; ++i) sendto(sender.fd(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    uint8_t buf[2048];
    const int fd = receiver.fd();
    if (v == Variant::raw) {
        timed_receives(state, 64, fill, [&] {
            sockaddr_storage from;
            socklen_t len = sizeof from;
            return recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0;
        });
    } else if (v == Variant::lib) {
        timed_receives(state, 64, fill, [&] {
            uint32_t src_ip;
            return recv_udp_socket_recv(fd, &src_ip, buf, sizeof buf) >= 0;
        });
    }
#if MY_SOCKET_BENCH_ASIO
    if (v == Variant::asio) {
        asio::io_context io;
        asio::ip::udp::socket s(io, asio::ip::udp::v4(), dup(fd));
        asio::ip::udp::endpoint from;
        timed_receives(state, 64, fill, [&] { return asio_receive(s, buf, from); });
    }
#endif
}

// ---- ping-pong: send, then wait for the echo; p50 and p99 as counters ----

template <typename RoundTrip>
void round_trips(benchmark::State& state, RoundTrip round_trip) {
    std::vector<double> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!round_trip()) return fail(state, "round trip");
        const auto end = Clock::now();
        if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}


void udp_pingpong(benchmark::State& state, Variant v) {
    bench::UdpSocket echo_socket;
    bench::Echo echo(echo_socket.fd());
    const uint32_t addr = htonl(INADDR_LOOPBACK);
    const uint16_t port = echo_socket.port();
    bench::UdpSocket client;
    const int fd = client.fd();
    uint8_t out[64] = {};
    uint8_t in[2048];
    if (v == Variant::raw) {
        round_trips(state, [&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = port;
            to.sin_addr.s_addr = addr;
            if (sendto(fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return false;
            sockaddr_storage from;
            socklen_t len = sizeof from;
            return recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0;
        });
    } else if (v == Variant::lib) {
        round_trips(state, [&] {
            uint32_t src_ip;
            return output_udp_send(fd, addr, port, out, sizeof out) >= 0 && recv_udp_socket_recv(fd, &src_ip, in, sizeof in) >= 0;
        });
    }
#if MY_SOCKET_BENCH_ASIO
    if (v == Variant::asio) {
        asio::io_context io;
        asio::ip::udp::socket s(io, asio::ip::udp::v4(), dup(fd));
        const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), ntohs(port));
        asio::ip::udp::endpoint from;
        round_trips(state, [&] { return asio_round_trip(s, to, out, in, from); });
    }
#endif
}

// ---- Unix-domain ----

struct UnixSender {
    // raw: the library's options set by hand; lib: init_unix_socket.
    UnixSender(Variant v, const bench::UnixPaths& paths) {
        if (v == Variant::lib) {
            fd = init_unix_socket(paths.sender.c_str());
        } else {
            fd = bench::bound_unix_socket(paths.sender);
            bench::set_sender_options(fd);
        }
        check(fd >= 0, "unix sender");
    }
    ~UnixSender() { close(fd); }
    UnixSender(const UnixSender&) = delete;
    UnixSender& operator=(const UnixSender&) = delete;
    int fd = -1;
};

// Each send is timed; the receiver is drained, untimed, before its queue
// (net.unix.max_dgram_qlen, 10 by default) is full, so no send waits.
template <typename Send>
void timed_sends(benchmark::State& state, int receiver, Send send_one) {
    char buf[65536];
    int queued = 0;
    for (auto _ : state) {
        if (queued == 8) {
            while (queued > 0 && recv(receiver, buf, sizeof buf, MSG_DONTWAIT) >= 0) --queued;
            queued = 0;
        }
        const auto start = Clock::now();
        const bool ok = send_one();
        const auto end = Clock::now();
        if (!ok) return fail(state, "send");
        ++queued;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void unix_send(benchmark::State& state, Variant v, size_t size) {
    bench::UnixPaths paths;
    const int receiver = bench::bound_unix_socket(paths.receiver);
    std::string data(size, 'u');
    sockaddr_un to = paths.receiver_address();
    if (v == Variant::raw || v == Variant::lib) {
        UnixSender sender(v, paths);
        if (v == Variant::raw) {
            // A careful user measures the destination path once.
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + paths.receiver.size());
            timed_sends(state, receiver, [&] {
                return sendto(sender.fd, data.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), len) >= 0;
            });
        } else {
            timed_sends(state, receiver, [&] { return unix_socket_send(sender.fd, &to, data.data(), static_cast<int>(size)) >= 0; });
        }
    }
#if MY_SOCKET_BENCH_ASIO
    if (v == Variant::asio) {
        asio::io_context io;
        asio::local::datagram_protocol::socket s(io, asio::local::datagram_protocol::endpoint(paths.sender));
        bench::set_sender_options(s.native_handle());
        const asio::local::datagram_protocol::endpoint dest(paths.receiver);
        asio::error_code ec;
        timed_sends(state, receiver, [&] {
            s.send_to(asio::buffer(data), dest, 0, ec);
            return !ec;
        });
    }
#endif
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    close(receiver);
}

void unix_recv(benchmark::State& state, Variant v) {
    bench::UnixPaths paths;
    const int sender = bench::bound_unix_socket(paths.sender);
    const sockaddr_un to = paths.receiver_address();
    const int fd = v == Variant::lib ? init_recv_unix_socket(paths.receiver.c_str()) : bench::bound_unix_socket(paths.receiver);
    char payload[64] = {};
    // A Unix-domain receiver queues at most net.unix.max_dgram_qlen (10 by default).
    auto fill = [&](int n) {
        for (int i = 0; i < n; ++i) sendto(sender, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    char buf[2048];
    if (v == Variant::raw) {
        timed_receives(state, 10, fill, [&] {
            sockaddr_storage from;
            socklen_t len = sizeof from;
            return recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0;
        });
    } else if (v == Variant::lib) {
        timed_receives(state, 10, fill, [&] { return recv_unix_socket_recv(fd, buf, sizeof buf) >= 0; });
    }
#if MY_SOCKET_BENCH_ASIO
    if (v == Variant::asio) {
        asio::io_context io;
        asio::local::datagram_protocol::socket s(io, asio::local::datagram_protocol(), dup(fd));
        asio::local::datagram_protocol::endpoint from;
        timed_receives(state, 10, fill, [&] { return asio_receive(s, buf, from); });
    }
#endif
    close(fd);
    close(sender);
}

void unix_pingpong(benchmark::State& state, Variant v) {
    bench::UnixPaths paths;
    bench::UnixPaths client_paths;
    const int echo_fd = bench::bound_unix_socket(paths.receiver);
    {
        bench::Echo echo(echo_fd);
        sockaddr_un to = paths.receiver_address();
        char out[64] = {};
        char in[2048];
        if (v == Variant::raw || v == Variant::lib) {
            UnixSender client(v, client_paths);
            const int fd = client.fd;
            if (v == Variant::raw) {
                const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + paths.receiver.size());
                round_trips(state, [&] {
                    if (sendto(fd, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), len) < 0) return false;
                    sockaddr_storage from;
                    socklen_t from_len = sizeof from;
                    return recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len) >= 0;
                });
            } else {
                round_trips(state, [&] {
                    return unix_socket_send(fd, &to, out, sizeof out) >= 0 && recv_unix_socket_recv(fd, in, sizeof in) >= 0;
                });
            }
        }
#if MY_SOCKET_BENCH_ASIO
        if (v == Variant::asio) {
            asio::io_context io;
            asio::local::datagram_protocol::socket s(io, asio::local::datagram_protocol::endpoint(client_paths.sender));
            bench::set_sender_options(s.native_handle());
            const asio::local::datagram_protocol::endpoint dest(paths.receiver);
            asio::local::datagram_protocol::endpoint from;
            round_trips(state, [&] { return asio_round_trip(s, dest, out, in, from); });
        }
#endif
    }
    close(echo_fd);
}

// ---- threads sending 64 B: on one shared descriptor, or on one each ----

// The sink and the shared descriptor, made by Setup before any thread runs
// and closed by Teardown after the last.
struct Shared {
    std::unique_ptr<bench::UdpSocket> sink;
    int fd = -1;
};
Shared shared;

void make_shared_sockets(const benchmark::State&) {
    shared.sink = std::make_unique<bench::UdpSocket>();
    shared.fd = socket(AF_INET, SOCK_DGRAM, 0);
}

void close_shared_sockets(const benchmark::State&) {
    close(shared.fd);
    shared.sink.reset();
}

void udp_send_threads(benchmark::State& state, Variant v, bool one_descriptor) {
    const int own = one_descriptor ? -1 : socket(AF_INET, SOCK_DGRAM, 0);
    const int fd = one_descriptor ? shared.fd : own;
    const uint32_t addr = htonl(INADDR_LOOPBACK);
    const uint16_t port = shared.sink->port();
    uint8_t data[64] = {};
    if (v == Variant::raw) {
        for (auto _ : state) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = port;
            to.sin_addr.s_addr = addr;
            sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    } else {
        for (auto _ : state) output_udp_send(fd, addr, port, data, sizeof data);
    }
    if (own >= 0) close(own);
}

void register_all() {
    const size_t sizes[] = {64, 1024, 8192, 65507};  // the last: 64 KiB less the IPv4 and UDP headers
    for (size_t size : sizes)
        for (Variant v : variants(true, true))
            benchmark::RegisterBenchmark(("udp_send/" + std::to_string(size) + "/" + name_of(v)).c_str(),
                                         [=](benchmark::State& s) { udp_send(s, v, size, false); });
    for (Variant v : variants(true, true))
        benchmark::RegisterBenchmark((std::string("udp_send_connected/64/") + name_of(v)).c_str(),
                                     [=](benchmark::State& s) { udp_send(s, v, 64, true); });
    for (Variant v : variants(true, false))
        benchmark::RegisterBenchmark((std::string("udp_recv/64/") + name_of(v)).c_str(), [=](benchmark::State& s) { udp_recv(s, v); })
            ->UseManualTime();
    for (Variant v : variants(true, false))
        benchmark::RegisterBenchmark((std::string("udp_pingpong/64/") + name_of(v)).c_str(),
                                     [=](benchmark::State& s) { udp_pingpong(s, v); });
    for (size_t size : {size_t{64}, size_t{8192}})
        for (Variant v : variants(true, false))
            benchmark::RegisterBenchmark(("unix_send/" + std::to_string(size) + "/" + name_of(v)).c_str(),
                                         [=](benchmark::State& s) { unix_send(s, v, size); })
                ->UseManualTime();
    for (Variant v : variants(true, false))
        benchmark::RegisterBenchmark((std::string("unix_recv/64/") + name_of(v)).c_str(), [=](benchmark::State& s) { unix_recv(s, v); })
            ->UseManualTime();
    for (Variant v : variants(true, false))
        benchmark::RegisterBenchmark((std::string("unix_pingpong/64/") + name_of(v)).c_str(),
                                     [=](benchmark::State& s) { unix_pingpong(s, v); });
    for (bool one : {true, false})
        for (Variant v : variants(false, false))
            benchmark::RegisterBenchmark(
                (std::string(one ? "udp_send_threads_shared/64/" : "udp_send_threads_own/64/") + name_of(v)).c_str(),
                [=](benchmark::State& s) { udp_send_threads(s, v, one); })
                ->Setup(make_shared_sockets)
                ->Teardown(close_shared_sockets)
                ->ThreadRange(1, 8)
                ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
