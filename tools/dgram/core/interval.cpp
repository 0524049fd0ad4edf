#include "dgram/core/interval.h"

namespace dgram {

IntervalClock::IntervalClock(std::optional<double> seconds, Clock::time_point start)
    : seconds_(seconds), start_(start) {
    set_next();
}

// Each end counted from the start, not added to the one before, so that
// the ends never drift.
void IntervalClock::set_next() {
    if (!seconds_) return;
    next_ = start_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(*seconds_ * static_cast<double>(n_)));
}

void IntervalClock::each_ended(Clock::time_point now, const std::function<void(double, double)>& f) {
    for (; due(now); set_next()) {
        const auto n = static_cast<double>(n_++);
        f(*seconds_ * (n - 1), *seconds_ * n);
    }
}

void IntervalClock::last_part(Clock::time_point now, const std::function<void(double, double)>& f) const {
    if (!seconds_) return;
    const double from = *seconds_ * static_cast<double>(n_ - 1);
    const double to = std::chrono::duration<double>(now - start_).count();
    if (to > from) f(from, to);
}

}  // namespace dgram
