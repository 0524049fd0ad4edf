#include "workloads.h"

#include <sys/socket.h>

#include <memory>
#include <string>

#include "dgram/core/fd.h"
#include "support/net.h"

namespace bench {

namespace {

// The payload sizes of the send workloads; the largest UDP one is 64 KiB
// less the IPv4 and UDP headers.
constexpr size_t kUdpSendSizes[] = {64, 1024, 8192, 65507};
constexpr size_t kUnixSendSizes[] = {64, 8192};

struct Shared {
    std::unique_ptr<test::UdpPeer> sink;
    dgram::Fd fd;
};
Shared shared;

void make_shared_sockets(const benchmark::State&) {
    shared.sink = std::make_unique<test::UdpPeer>();
    shared.fd = dgram::Fd(socket(AF_INET, SOCK_DGRAM, 0));
}

void close_shared_sockets(const benchmark::State&) {
    shared.fd = dgram::Fd();
    shared.sink.reset();
}

template <typename F>
benchmark::internal::Benchmark* add(const std::string& workload, const Variant& v, F fn) {
    return benchmark::RegisterBenchmark((workload + "/" + v.name).c_str(), fn);
}

}  // namespace

int shared_udp_fd() { return shared.fd.get(); }
uint16_t shared_sink_port() { return shared.sink->port(); }

void register_variant(const Variant& v) {
    if (v.udp_send != nullptr) {
        for (size_t size : kUdpSendSizes)
            add("udp_send/" + std::to_string(size), v, [=](benchmark::State& s) { v.udp_send(s, size, false); });
        add("udp_send_connected/64", v, [=](benchmark::State& s) { v.udp_send(s, 64, true); });
    }
    if (v.udp_recv != nullptr) add("udp_recv/64", v, v.udp_recv)->UseManualTime();
    if (v.udp_pingpong != nullptr) add("udp_pingpong/64", v, v.udp_pingpong);
    if (v.unix_send != nullptr) {
        for (size_t size : kUnixSendSizes)
            add("unix_send/" + std::to_string(size), v, [=](benchmark::State& s) {
                v.unix_send(s, size);
            })->UseManualTime();
    }
    if (v.unix_recv != nullptr) add("unix_recv/64", v, v.unix_recv)->UseManualTime();
    if (v.unix_pingpong != nullptr) add("unix_pingpong/64", v, v.unix_pingpong);
    if (v.udp_send_threads != nullptr) {
        for (bool one : {true, false})
            add(one ? "udp_send_threads_shared/64" : "udp_send_threads_own/64", v,
                [=](benchmark::State& s) { v.udp_send_threads(s, one); })
                ->Setup(make_shared_sockets)
                ->Teardown(close_shared_sockets)
                ->ThreadRange(1, 8)
                ->UseRealTime();
    }
}

}  // namespace bench

BENCHMARK_MAIN();
