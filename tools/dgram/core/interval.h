// The --interval of a run, for the commands that print figures every S
// seconds: interval n spans (n-1)*S to n*S seconds from the start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace dgram {

// The earlier of two times, where nothing is no time at all: for the
// nearest of a run's wake-ups.
inline std::optional<std::chrono::steady_clock::time_point> earlier(
    std::optional<std::chrono::steady_clock::time_point> a, std::optional<std::chrono::steady_clock::time_point> b) {
    return !a || (b && *b < *a) ? b : a;
}

class IntervalClock {
public:
    using Clock = std::chrono::steady_clock;
    // Seconds, or nothing for a run without --interval.
    IntervalClock(std::optional<double> seconds, Clock::time_point start);
    // When the running interval ends; nothing without --interval.
    std::optional<Clock::time_point> next() const { return next_; }
    bool due(Clock::time_point now) const { return next_ && now >= *next_; }
    // f(from, to), in seconds since the start, for each interval that has
    // ended by now, in order.
    void each_ended(Clock::time_point now, const std::function<void(double from, double to)>& f);
    // f(from, now) for the part of the running interval before now, when
    // there is one: so that the intervals add up to the whole run.
    void last_part(Clock::time_point now, const std::function<void(double from, double to)>& f) const;

private:
    void set_next();
    std::optional<double> seconds_;
    Clock::time_point start_;
    long n_ = 1;  // the running interval
    std::optional<Clock::time_point> next_;
};

}  // namespace dgram
