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

#include "dgram/core/histogram.h"

namespace dgram {

// The figures of one run, of an interval of it, or of every run together.
struct CheckFigures {
    std::optional<uint64_t> run;  // nothing on the totals
    std::string from;             // the sender of the run's first datagram
    long received = 0, lost = 0, reordered = 0, duplicated = 0, damaged = 0, foreign = 0;
    long recounted = 0;                                     // an interval's datagrams that an end moved to foreign
    std::optional<long> dropped;                            // by the kernel, on UDP; totals only
    uint64_t p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;  // latency, us
    double jitter_us = 0;
    bool whole_run = true;  // false for an interval's figures
    bool end_seen = false;
    std::optional<size_t> window;  // a window held below what the run asks
    // Totals only.
    long runs = 0, ends_missing = 0, beyond_cap = 0, folded = 0, latency_outside = 0;
    double lost_percent() const;
};

// What the runs share: the windows' memory, and the latency of all.
struct RunsShared {
    static constexpr size_t kCap = size_t{32} << 20;  // bytes of every window together
    size_t window_bytes = 0;
    size_t in_progress = 0;
    bool intervals = false;  // whether an interval's latency is kept apart
    Histogram latency, latency_since;
    long outside = 0;  // latencies outside 0 us..1 h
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

    CheckFigures figures() const;
    // The figures since the last call.
    CheckFigures interval();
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
    // reordered, and how many times again (up to 63).
    std::vector<uint8_t> window_;
    size_t asked_ = kWindowStart;    // the window the run's reordering asks for
    size_t granted_ = kWindowStart;  // the window it had when closed
    std::vector<Held> held_;         // far ahead, not yet judged
    long received_ = 0, reordered_ = 0, duplicated_ = 0, damaged_ = 0, foreign_ = 0, recounted_ = 0;
    long distinct_ = 0;  // numbers seen whole, each once
    long outside_ = 0;
    Histogram latency_, latency_since_;
    CheckFigures frozen_;  // the latency's figures when the run was closed
    double jitter_ns_ = 0;
    std::optional<uint64_t> last_transit_ns_;  // arrival - sent, modulo 2^64
    std::optional<uint64_t> ended_at_;
    uint64_t last_arrival_ = 0;
    bool closed_ = false;
    bool active_ = false;
    CheckFigures reported_;  // at the last interval
};

}  // namespace dgram
