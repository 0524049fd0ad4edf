// Latencies in microseconds, counted in fixed log-linear buckets: memory is
// the same whatever arrives, and any figure read back is within 1 % of the
// value it stands for, from 1 us to over an hour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dgram {

class Histogram {
public:
    void add(uint64_t us);
    // The value that a share p (0 to 1) of the samples do not exceed; 0
    // when there are none.
    uint64_t percentile(double p) const;
    uint64_t max() const { return max_; }
    uint64_t count() const { return count_; }

private:
    // Below 128 every value has a bucket of its own; above, each power of
    // two has 128, so a bucket is at most 1/128 of its values wide.
    static constexpr size_t kLinear = 128;
    static constexpr size_t kPowers = 33;  // up to 2^39 us, past a week
    static size_t bucket(uint64_t us);
    static uint64_t middle(size_t bucket);
    std::array<uint64_t, kLinear * kPowers> counts_{};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

}  // namespace dgram
