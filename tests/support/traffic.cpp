#include "support/traffic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace test {

namespace {

uint32_t checksum(const char* data, size_t size) {
    uint32_t sum = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; ++i) sum = (sum ^ static_cast<uint8_t>(data[i])) * 16777619u;
    return sum;
}

}  // namespace

std::string stamped(uint32_t seq, size_t size) {
    if (size < 8) throw std::runtime_error("a stamped datagram needs 8 bytes");
    std::string d(size, '\0');
    memcpy(d.data(), &seq, 4);
    for (size_t i = 8; i < size; ++i) d[i] = static_cast<char>(size_t{seq} * 31 + i);
    const uint32_t sum = checksum(d.data() + 8, size - 8) ^ seq;
    memcpy(&d[4], &sum, 4);
    return d;
}

std::optional<uint32_t> stamp_of(const std::string& d) {
    if (d.size() < 8) return std::nullopt;
    uint32_t seq = 0;
    uint32_t sum = 0;
    memcpy(&seq, d.data(), 4);
    memcpy(&sum, d.data() + 4, 4);
    if ((checksum(d.data() + 8, d.size() - 8) ^ seq) != sum) return std::nullopt;
    return seq;
}

std::set<uint32_t> stamps_received_once(const std::vector<std::string>& datagrams) {
    std::set<uint32_t> got;
    for (const std::string& d : datagrams) {
        const auto seq = stamp_of(d);
        EXPECT_TRUE(seq) << "a datagram arrived damaged";
        if (seq) {
            EXPECT_TRUE(got.insert(*seq).second) << "datagram " << *seq << " arrived twice";
        }
    }
    return got;
}

}  // namespace test
