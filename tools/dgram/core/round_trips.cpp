/*
 * Follows each datagram of a ping from its send to its fate, and turns the counts into text or
 * JSON. sent() takes numbers in order from 0 and stores each send time in a ring of slots;
 * returned() looks it up there and feeds the histograms and the jitter. A slot's two top bits mark
 * a datagram back or given up, so that leave() counts as lost only what has neither.
 */
#include "dgram/core/round_trips.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dgram/core/lines.h"

namespace dgram {

double RoundTripCounts::lost_percent() const {
    const double known = static_cast<double>(returned) + static_cast<double>(lost);
    return known <= 0 ? 0 : 100.0 * static_cast<double>(lost) / known;
}

RoundTripCounts RoundTripCounts::since(const RoundTripCounts& b) const {
    return {sent - b.sent,           returned - b.returned,     lost - b.lost,
            reordered - b.reordered, duplicated - b.duplicated, damaged - b.damaged,
            late - b.late,           foreign - b.foreign,       at_stop - b.at_stop};
}

// Rounds up: 1000 a second with a linger of 2 s wants 2001, so the window is 2048.
size_t window_for(double rate, double linger_s) {
    if (rate <= 0) return kMostKept;
    const double wanted = std::ceil(rate * linger_s) + 1;
    size_t n = 1;
    while (n < kMostKept && static_cast<double>(n) < wanted) n <<= 1;
    return n;
}

// Rounds down, unlike window_for(): a most of 1000 keeps 512, and 0 still keeps 1.
RoundTrips::RoundTrips(size_t most, uint64_t linger_ns) : most_(1), mask_(0), linger_ns_(linger_ns) {
    // A power of two, so that a sequence number masks to its slot.
    while (most_ * 2 <= std::min(most, kMostKept)) most_ *= 2;
    mask_ = most_ - 1;
}

// Datagram seq leaves the window: lost, unless it came back or was given up.
void RoundTrips::leave(uint64_t seq) {
    const uint64_t s = slot(seq);
    if ((s & (kBack | kGivenUp)) == 0) {
        ++counts_.lost;
        --in_flight_;
    }
    ++oldest_;
}

void RoundTrips::sent(uint64_t seq, uint64_t at_ns) {
    if (seq != next_) return;  // not reached: sent in order
    // In a full window seq shares its slot with seq - most_, which must be settled before its time
    // is overwritten.
    if (next_ - oldest_ == most_) leave(oldest_);
    if (slots_.size() < most_) slots_.push_back(0);
    slot(seq) = at_ns & kTime;
    ++next_;
    ++in_flight_;
    ++counts_.sent;
}

bool RoundTrips::back(uint64_t seq) const {
    // The range is tested first: outside it the slot belongs to another number or does not exist
    // yet.
    return seq >= oldest_ && seq < next_ && (slots_[seq & mask_] & kBack) != 0;
}

RoundTrips::Return RoundTrips::returned(uint64_t seq, uint64_t at_ns) {
    if (seq >= next_) {
        ++counts_.foreign;
        return Return::unknown;
    }
    if (seq < oldest_) {
        ++counts_.late;
        return Return::late;
    }
    uint64_t& s = slot(seq);
    if ((s & kGivenUp) != 0) {
        ++counts_.late;
        return Return::late;
    }
    if ((s & kBack) != 0) {
        ++counts_.duplicated;
        return Return::duplicate;
    }
    const uint64_t rtt_ns = at_ns - (s & kTime);
    s |= kBack;
    --in_flight_;
    ++counts_.returned;
    // Returns in the order 0, 2, 1 count one reordered: 1 is below the highest back, 2.
    if (highest_back_ && seq < *highest_back_) ++counts_.reordered;
    highest_back_ = std::max(seq, highest_back_.value_or(0));
    all_.add(rtt_ns / 1000);
    since_.add(rtt_ns / 1000);
    jitter_.add(rtt_ns);
    return Return::timed;
}

// Stops at the first datagram still within its linger, which relies on send times that never fall.
// Those already back stay as long, so that a duplicate is still told from a late one.
void RoundTrips::expire(uint64_t now_ns) {
    while (oldest_ < next_ && (slot(oldest_) & kTime) + linger_ns_ <= now_ns) leave(oldest_);
}

// The slot stays in the window, marked, so that a later return is late and leave() does not count
// the loss twice.
void RoundTrips::give_up(uint64_t seq) {
    if (seq < oldest_ || seq >= next_) return;
    uint64_t& s = slot(seq);
    if ((s & (kBack | kGivenUp)) != 0) return;
    s |= kGivenUp;
    ++counts_.lost;
    --in_flight_;
}

void RoundTrips::give_up_all() {
    while (oldest_ < next_) leave(oldest_);
}

void RoundTrips::stop_all() {
    // What is back or given up has already left in_flight_; emptying the window makes any later
    // return late.
    counts_.at_stop += in_flight_;
    in_flight_ = 0;
    oldest_ = next_;
}

Latency RoundTrips::latency_since() {
    const Latency l = Latency::of(since_, jitter_.us());
    // Only this histogram starts anew; the jitter carries on over the whole run.
    since_ = Histogram();
    return l;
}

std::string counts_lines(const std::string& prefix, const RoundTripCounts& c) {
    char lost[64];
    std::snprintf(lost, sizeof lost, "lost %ld (%.2f %%)", c.lost, c.lost_percent());
    std::vector<Piece> pieces{{"sent " + std::to_string(c.sent)},
                              {"returned " + std::to_string(c.returned)},
                              {lost},
                              {"reordered " + std::to_string(c.reordered)},
                              {"duplicated " + std::to_string(c.duplicated)},
                              {"damaged " + std::to_string(c.damaged)}};
    if (c.late != 0) pieces.push_back({"late " + std::to_string(c.late)});
    if (c.foreign != 0) pieces.push_back({"foreign " + std::to_string(c.foreign)});
    if (c.at_stop != 0) pieces.push_back({std::to_string(c.at_stop) + " in flight at the stop"});
    return fitted_lines(prefix, pieces);
}

nlohmann::ordered_json round_trips_json(const RoundTripCounts& c, const Latency& l) {
    nlohmann::ordered_json j;
    j["sent"] = c.sent;
    j["returned"] = c.returned;
    j["lost"] = c.lost;
    j["lost_percent"] = std::round(c.lost_percent() * 100) / 100;
    j["reordered"] = c.reordered;
    j["duplicated"] = c.duplicated;
    j["damaged"] = c.damaged;
    j["late"] = c.late;
    j["foreign"] = c.foreign;
    j["in_flight_at_stop"] = c.at_stop;
    j["rtt_us"] = {{"p50", l.p50}, {"p90", l.p90}, {"p99", l.p99}, {"p999", l.p999}, {"max", l.max}};
    j["jitter_us"] = std::round(l.jitter_us * 10) / 10;
    return j;
}

}  // namespace dgram
