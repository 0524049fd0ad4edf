// An even pace of sends, for the commands that send at a rate: datagram i
// is due at start + i / rate.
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
    // rate 0: no pace, every datagram due at once. `command` starts the line
    // that says a lag was forgiven.
    Pace(double rate, Clock::time_point start, const char* command);
    // When datagram i is due.
    Clock::time_point due(uint64_t i) const;
    // Forgives a lag of over a second: the pace starts again from now.
    void forgive_if_far_behind(uint64_t i);
    bool paced() const { return interval_ns_ > 0; }
    // How many datagrams are due before `end`, from the first.
    uint64_t due_before(Clock::time_point end) const;

private:
    double interval_ns_;
    Clock::time_point start_;
    const char* command_;
    uint64_t base_ = 0;
};

}  // namespace dgram
