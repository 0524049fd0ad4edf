#include "dgram/core/pace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dgram {

Pace::Pace(double rate, uint64_t burst, Clock::time_point start, const char* command)
    : interval_ns_(rate > 0 ? 1e9 / rate : 0), burst_(std::max<uint64_t>(burst, 1)), start_(start), command_(command) {}

Pace::Clock::time_point Pace::even_due(uint64_t i) const {
    return start_ + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(i - base_) * interval_ns_));
}

void Pace::forgive_if_far_behind(uint64_t i) {
    if (interval_ns_ <= 0) return;
    // The even pace's lag: a burst that a slow receiver stretches is behind
    // only where its datagrams go after their own time at that pace.
    const auto behind = Clock::now() - even_due(i);
    if (behind <= std::chrono::seconds(1)) return;
    std::fprintf(stderr, "%s: %.3f s behind the pace, which starts again from here\n", command_,
                 std::chrono::duration<double>(behind).count());
    start_ = Clock::now();
    base_ = i;
}

uint64_t Pace::due_before(Clock::time_point end) const {
    const double ns = std::chrono::duration<double, std::nano>(end - start_).count();
    return base_ + static_cast<uint64_t>(std::max(0.0, std::ceil(ns / interval_ns_)));
}

}  // namespace dgram
