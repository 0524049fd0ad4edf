// Latencies in microseconds, counted in fixed log-linear buckets: memory is
// bounded whatever arrives, and any figure read back is within 1 % of the
// value it stands for, from 1 us to over an hour. The buckets of a power of
// two are made when a value first falls in it: a run of similar latencies
// costs a few of them, not all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dgram {

class Histogram {
public:
    Histogram() = default;
    Histogram(const Histogram& other);
    Histogram& operator=(const Histogram& other);
    Histogram(Histogram&&) noexcept = default;
    Histogram& operator=(Histogram&&) noexcept = default;
    ~Histogram() = default;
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
    using Group = std::array<uint64_t, kLinear>;
    // Group 0 holds the linear buckets, group n the n-th power's.
    std::array<std::unique_ptr<Group>, kPowers> groups_{};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

}  // namespace dgram
