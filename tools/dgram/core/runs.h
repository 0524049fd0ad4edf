// One load run as recv --check follows it among many: its window of
// numbers, what was lost, reordered, duplicated or damaged in it, its
// latency and jitter. The windows of all runs share one budget, so that
// memory stays bounded however many runs come and however they reorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/check_figures.h"
#include "dgram/core/histogram.h"

namespace dgram {

// What the runs share: the windows' memory, and the latency of all.
struct RunsShared {
    static constexpr size_t kCap = size_t{32} << 20;  // bytes of every window together
    size_t window_bytes = 0;
    size_t in_progress = 0;
    bool intervals = false;  // whether an interval's latency is kept apart
    Histogram latency, latency_since;
    // Whether a window may grow from `from` to `to` bytes: within the cap,
    // and within this run's share of it.
    bool may_grow(size_t from, size_t to) const;
};

class FollowedRun {
public:
    static constexpr size_t kWindowStart = 4096;
    static constexpr size_t kWindowMax = size_t{1} << 20;
    static constexpr size_t kHeldMax = 64;

    FollowedRun(uint64_t id, std::string from, long order, RunsShared* shared);
    FollowedRun(const FollowedRun&) = delete;
    FollowedRun& operator=(const FollowedRun&) = delete;
    ~FollowedRun();

    // A whole data datagram of the run, sent and taken at these times.
    void data(uint64_t seq, uint64_t sent_ns, uint64_t arrival_ns);
    void damaged() { ++damaged_; }
    // The run's end: true when it is the first.
    bool end(uint64_t count, uint64_t arrival_ns);
    // Frees the window and the latency's buckets, keeping the figures; what
    // is still held aside is foreign.
    void close();
    bool closed() const { return closed_; }
    std::optional<uint64_t> ended_at() const { return ended_at_; }
    uint64_t last_arrival() const { return last_arrival_; }
    long order() const { return order_; }
    uint64_t id() const { return id_; }
    bool named() const { return !from_.empty(); }
    void name(std::string from) { from_ = std::move(from); }

    RunFigures figures() const;
    // The figures since the last call.
    RunFigures interval();
    // Whether anything of the run came since the last interval.
    bool active() const { return active_; }
    // Lost, duplicated or damaged.
    bool failed() const;

private:
    struct Held {
        uint64_t seq, sent_ns, arrival_ns;
    };
    void count(uint64_t seq, uint64_t sent_ns, uint64_t arrival_ns);
    void latency(uint64_t sent_ns, uint64_t arrival_ns);
    void advance(uint64_t seq);
    void behind(uint64_t seq);
    void grow(uint64_t behind);
    void hold(uint64_t seq, uint64_t sent_ns, uint64_t arrival_ns);
    void after_close(uint64_t seq);
    void recount_from(uint64_t end);
    void judge_held();
    long lost() const;
    long excess() const;
    uint8_t& state(uint64_t seq) { return window_[seq & (window_.size() - 1)]; }

    uint64_t id_;
    std::string from_;
    long order_;
    RunsShared* shared_;
    std::optional<uint64_t> end_;  // the run's announced count of data datagrams
    std::optional<uint64_t> highest_;
    // One byte per number within the window behind the highest: seen, came
    // reordered, and how many times again (up to 63). The window is a ring
    // of a power of two bytes, number n at n modulo its size: a slot is used
    // again once the highest has moved a whole window past it, and is
    // cleared as the highest passes it. Growing keeps the states of the
    // numbers up to the highest that the old ring held, each at its place
    // in the wider one; what had already fallen out stays forgotten.
    std::vector<uint8_t> window_;
    size_t asked_ = kWindowStart;    // the window the run's reordering asks for
    size_t granted_ = kWindowStart;  // the window it had when closed
    std::vector<Held> held_;         // far ahead, not yet judged
    long received_ = 0, reordered_ = 0, duplicated_ = 0, damaged_ = 0, foreign_ = 0, recounted_ = 0;
    long distinct_ = 0;  // numbers seen whole, each once
    long outside_ = 0;
    Histogram latency_, latency_since_;
    Latency frozen_;  // the latency's figures when the run was closed
    Jitter jitter_;   // of the transit, arrival - sent
    std::optional<uint64_t> ended_at_;
    uint64_t last_arrival_ = 0;
    bool closed_ = false;
    bool active_ = false;
    RunFigures reported_;  // at the last interval
};

}  // namespace dgram
