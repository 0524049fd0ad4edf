// What recv --check makes of load's stamps: what was lost, reordered,
// duplicated or damaged on the way, and how long it took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/datagram.h"

namespace dgram {

class Check {
public:
    void add(const Datagram& d);
    // check: received N, lost L, reordered R, duplicated D, damaged X; latency ...
    std::string line() const;
    std::string json() const;
    // Anything lost, duplicated or damaged.
    bool failed() const;

private:
    struct Figures {
        long lost;
        uint32_t p50_us, p99_us, max_us;
    };
    Figures figures() const;
    long lost() const;
    long received_ = 0, reordered_ = 0, duplicated_ = 0, damaged_ = 0;
    std::optional<uint64_t> highest_;
    std::vector<bool> seen_;
    long distinct_ = 0;
    std::vector<uint32_t> latency_us_;
};

}  // namespace dgram
