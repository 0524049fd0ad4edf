// What recv --check makes of load's stamps: what was lost, reordered,
// duplicated or damaged on the way, what did not belong, and how long it
// took. Memory stays bounded whatever arrives.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/datagram.h"
#include "dgram/core/histogram.h"

namespace dgram {

class Check {
public:
    Check();
    // Counts one datagram. True when it is the first end of the run's.
    bool add(const Datagram& d);

    struct Figures {
        long received = 0, lost = 0, reordered = 0, duplicated = 0, damaged = 0, foreign = 0;
        std::optional<long> dropped;                            // by the kernel, on UDP
        uint64_t p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;  // latency, us
        double jitter_us = 0;
        bool whole_run = true;  // false for an interval's figures
        bool end_seen = false;
    };
    // The figures so far; `dropped` as the receiving socket tells it.
    Figures figures(std::optional<long> dropped) const;
    // The figures since the last call, latency of those datagrams alone.
    Figures interval(std::optional<long> dropped);
    // Anything lost, duplicated or damaged, or no data datagram of a run.
    bool failed() const;

    // check: received N, lost L, ...; latency ...; jitter J us
    static std::string line(const Figures& f);
    static nlohmann::ordered_json json(const Figures& f);

    // How far behind the highest number duplicates and reordering are told
    // apart; beyond it a number counts as reordered.
    static constexpr uint64_t kWindow = uint64_t{1} << 20;

private:
    void data(uint64_t seq, uint64_t latency_us, uint64_t transit_ns);
    void reclassify_from(uint64_t end);
    long lost() const;
    long excess() const;
    std::optional<uint64_t> run_;
    std::optional<uint64_t> end_;  // the run's announced count of data datagrams
    std::optional<uint64_t> highest_;
    // One byte per number within the window behind the highest: seen, came
    // reordered, and how many times again (up to 63).
    std::vector<uint8_t> window_;
    long received_ = 0, reordered_ = 0, duplicated_ = 0, damaged_ = 0, foreign_ = 0;
    long distinct_ = 0;  // numbers seen whole, each once
    Histogram latency_;
    Histogram latency_since_;
    double jitter_ns_ = 0;
    std::optional<int64_t> last_transit_ns_;
    Figures reported_;  // at the last interval
};

}  // namespace dgram
