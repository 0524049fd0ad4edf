// libuv's non-blocking UDP send, for the send workloads: it has no blocking
// receive and no Unix-domain datagrams.
#include <uv.h>

#include <vector>

#include "dgram/core/net.h"
#include "peers.h"
#include "support/net.h"
#include "workloads.h"

namespace {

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
    UvUdp(const UvUdp&) = delete;
    UvUdp& operator=(const UvUdp&) = delete;
    uv_loop_t loop{};
    uv_udp_t handle{};
};

void udp_send(benchmark::State& state, size_t size, bool connected) {
    test::UdpPeer sink;  // never read: the kernel drops what does not fit, alike for all
    bench::fill_until_dropping(sink, size);
    std::vector<char> data(size, 0x5a);
    UvUdp uv;
    const sockaddr_in to = dgram::loopback_address(sink.port());
    if (connected) uv_udp_connect(&uv.handle, reinterpret_cast<const sockaddr*>(&to));
    const uv_buf_t buf = uv_buf_init(data.data(), static_cast<unsigned>(size));
    const sockaddr* dest = connected ? nullptr : reinterpret_cast<const sockaddr*>(&to);
    for (auto _ : state)
        if (uv_udp_try_send(&uv.handle, &buf, 1, dest) < 0) return bench::fail(state, "uv_udp_try_send");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

[[maybe_unused]] const bool registered = [] {
    bench::Variant v{"libuv"};
    v.udp_send = udp_send;
    bench::register_variant(v);
    return true;
}();

}  // namespace
