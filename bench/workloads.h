// The workloads every peer runs, and how a peer's variant of them is
// registered. Names are WORKLOAD/VARIANT, so that bench/compare can run the
// variants interleaved and pair them up.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// One peer's way of doing each workload; null where the peer has no such
// operation (libuv has no blocking receive and no Unix-domain datagrams).
struct Variant {
    const char* name;
    void (*udp_send)(benchmark::State&, size_t size, bool connected) = nullptr;
    void (*udp_recv)(benchmark::State&) = nullptr;
    void (*udp_pingpong)(benchmark::State&) = nullptr;
    void (*unix_send)(benchmark::State&, size_t size) = nullptr;
    void (*unix_recv)(benchmark::State&) = nullptr;
    void (*unix_pingpong)(benchmark::State&) = nullptr;
    // 64-byte sends from several threads: on the descriptor shared_udp_fd()
    // gives, or on one socket each.
    void (*udp_send_threads)(benchmark::State&, bool one_descriptor) = nullptr;
};

// Registers every workload the variant has; called once per peer, while
// the program starts.
void register_variant(const Variant& v);

// The sink and the descriptor the threads workload shares, made before its
// first thread runs and closed after its last.
int shared_udp_fd();
uint16_t shared_sink_port();  // network byte order

inline void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// Receive alone: the queue is refilled untimed, each receive is timed.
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

// Each Unix-domain send is timed; the receiver is drained, untimed, before
// its queue (net.unix.max_dgram_qlen, 10 by default) is full, so no send
// waits.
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

// Ping-pong: send, then wait for the echo; p50 and p99 as counters.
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

}  // namespace bench
