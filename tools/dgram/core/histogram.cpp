#include "dgram/core/histogram.h"

#include <algorithm>
#include <cmath>

namespace dgram {

namespace {

int log2_of(uint64_t v) { return 63 - __builtin_clzll(v); }

}  // namespace

size_t Histogram::bucket(uint64_t us) {
    if (us < kLinear) return static_cast<size_t>(us);
    // 7 for 128..255, and so on, the last power taking what is larger still.
    const auto power = static_cast<size_t>(std::min(log2_of(us), static_cast<int>(6 + kPowers - 1)));
    const uint64_t step = uint64_t{1} << (power - 7);
    const uint64_t within = std::min<uint64_t>((us - (uint64_t{1} << power)) / step, kLinear - 1);
    return kLinear * (power - 6) + static_cast<size_t>(within);
}

uint64_t Histogram::middle(size_t bucket) {
    if (bucket < kLinear) return bucket;
    const size_t power = bucket / kLinear + 6;
    const uint64_t step = uint64_t{1} << (power - 7);
    return (uint64_t{1} << power) + (bucket % kLinear) * step + step / 2;
}

Histogram::Histogram(const Histogram& other) : count_(other.count_), max_(other.max_) {
    for (size_t g = 0; g < kPowers; ++g)
        if (other.groups_[g]) groups_[g] = std::make_unique<Group>(*other.groups_[g]);
}

Histogram& Histogram::operator=(const Histogram& other) {
    if (this != &other) *this = Histogram(other);
    return *this;
}

void Histogram::add(uint64_t us) {
    const size_t b = bucket(us);
    std::unique_ptr<Group>& group = groups_[b / kLinear];
    if (!group) group = std::make_unique<Group>();
    ++(*group)[b % kLinear];
    ++count_;
    max_ = std::max(max_, us);
}

uint64_t Histogram::percentile(double p) const {
    if (count_ == 0) return 0;
    const auto rank =
        std::clamp<uint64_t>(static_cast<uint64_t>(std::ceil(p * static_cast<double>(count_))), 1, count_);
    uint64_t seen = 0;
    for (size_t g = 0; g < kPowers; ++g) {
        if (!groups_[g]) continue;
        for (size_t i = 0; i < kLinear; ++i) {
            seen += (*groups_[g])[i];
            if (seen >= rank) return std::min(middle(g * kLinear + i), max_);
        }
    }
    return max_;
}

}  // namespace dgram
