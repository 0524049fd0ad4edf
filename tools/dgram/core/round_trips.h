// What came back of the datagrams a ping sent, and how long each round trip
// took: every send time is kept on the sender, by sequence number, for a
// bounded window, and never read from the datagram that returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/check_figures.h"
#include "dgram/core/histogram.h"

namespace dgram {

// The datagrams a window keeps at most: 8 bytes each, 8 MiB in all.
constexpr size_t kMostKept = size_t{1} << 20;

struct RoundTripCounts {
    long sent = 0, returned = 0, lost = 0, reordered = 0, duplicated = 0, damaged = 0;
    long late = 0;     // returned from outside the window: already counted lost, never timed
    long foreign = 0;  // not this ping's own
    long at_stop = 0;  // still in flight when a stop ended the wait for them: neither lost nor back
    // lost / (returned + lost), in percent: of the datagrams whose fate is
    // known, which at the end is every one sent; 0 when none is.
    double lost_percent() const;
    RoundTripCounts since(const RoundTripCounts& before) const;
};

class RoundTrips {
public:
    // Keeps each datagram for linger_ns after its send, `most` of them at
    // most.
    RoundTrips(size_t most, uint64_t linger_ns);
    // Datagram `seq`, the next in order, sent at `at_ns` (CLOCK_MONOTONIC).
    // The oldest is given up when the window is full.
    void sent(uint64_t seq, uint64_t at_ns);
    enum class Return { timed, duplicate, late, unknown };
    // Datagram `seq` of the run came back at at_ns: timed when it is in the
    // window and first back; a sequence number never sent is counted foreign.
    Return returned(uint64_t seq, uint64_t at_ns);
    void damaged() { ++counts_.damaged; }
    void foreign() { ++counts_.foreign; }
    // Counts as lost the datagrams not back after their linger.
    void expire(uint64_t now_ns);
    // Counts datagram seq lost now, when it has not come back: a closed
    // loop's time-out. A later return of it is late.
    void give_up(uint64_t seq);
    // The end: every datagram not back is lost.
    void give_up_all();
    // The end after a stop: every datagram not back is counted in flight
    // at the stop.
    void stop_all();
    bool all_back() const { return in_flight_ == 0; }
    bool back(uint64_t seq) const;
    const RoundTripCounts& counts() const { return counts_; }
    // The round trips' figures, in all and since the last call of since().
    Latency latency() const { return Latency::of(all_, jitter_.us()); }
    Latency latency_since();

private:
    static constexpr uint64_t kBack = uint64_t{1} << 63;
    static constexpr uint64_t kGivenUp = uint64_t{1} << 62;
    static constexpr uint64_t kTime = kGivenUp - 1;
    uint64_t& slot(uint64_t seq) { return slots_[seq & mask_]; }
    void leave(uint64_t seq);
    std::vector<uint64_t> slots_;  // the send time and state of each kept datagram, grown as they are sent
    size_t most_;
    uint64_t mask_;
    uint64_t linger_ns_;
    uint64_t oldest_ = 0;  // the oldest kept; the next to send is next_
    uint64_t next_ = 0;
    std::optional<uint64_t> highest_back_;
    long in_flight_ = 0;
    RoundTripCounts counts_;
    Histogram all_, since_;
    Jitter jitter_;
};

// The datagrams a window keeps for a pace of `rate` a second (0: none) and
// linger seconds: what is sent in the linger, a power of two, kMostKept at
// most.
size_t window_for(double rate, double linger_s);

// Returns "PREFIXsent N, returned R, lost L (P %), reordered O, duplicated
// D, damaged X", and the late, the foreign and those in flight at a stop
// when there are any, on lines that fit kLineWidth columns.
std::string counts_lines(const std::string& prefix, const RoundTripCounts& c);
// Returns the counts and the round trips' latency ("rtt") as one JSON
// object.
nlohmann::ordered_json round_trips_json(const RoundTripCounts& c, const Latency& l);

}  // namespace dgram
