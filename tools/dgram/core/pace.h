// An even pace of sends, for the commands that send at a rate: datagram i
// is due at start + i / rate, or, in bursts of N, at the time of its
// burst's first datagram: one wake for N sends, the same count by any time
// at the end of each burst.
#pragma once

#include <chrono>
#include <cstdint>

namespace dgram {

// A sender that is late sends at once until it has caught up, so the rate
// over the run is the one asked whatever the scheduler does; only a lag of
// more than a second (the process was stopped, the machine slept) is
// forgiven, and said.
class Pace {
public:
    using Clock = std::chrono::steady_clock;
    // rate 0: no pace, every datagram due at once; a burst of 1: the even
    // pace. `command` starts the line that says a lag was forgiven.
    Pace(double rate, uint64_t burst, Clock::time_point start, const char* command);
    // When datagram i is due.
    Clock::time_point due(uint64_t i) const { return even_due(i - (i - base_) % burst_); }
    // Its time at the even pace, by which the duration ends the sends: a
    // burst never sends ahead past it.
    Clock::time_point even_due(uint64_t i) const;
    bool opens_burst(uint64_t i) const { return (i - base_) % burst_ == 0; }
    // Forgives a lag of over a second: the pace starts again from now.
    void forgive_if_far_behind(uint64_t i);
    bool paced() const { return interval_ns_ > 0; }
    // How many datagrams are due before `end`, from the first.
    uint64_t due_before(Clock::time_point end) const;

private:
    double interval_ns_;
    uint64_t burst_;
    Clock::time_point start_;
    const char* command_;
    uint64_t base_ = 0;
};

}  // namespace dgram
