/*
 * Builds datagrams stamped with a sequence number and reads the numbers back from received ones.
 */
#include "support/traffic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dgram/core/stamp.h"

namespace test {

std::string stamped(uint32_t seq, size_t size) {
    if (size < dgram::kStampSize) throw std::runtime_error("a stamped datagram needs room for its stamp");
    std::string d = dgram::stamp_frame(size);
    dgram::write_stamp(d, {dgram::StampKind::data, 0, seq, 0});
    return d;
}

std::optional<uint32_t> stamp_of(const std::string& d) {
    const std::optional<dgram::Stamp> stamp = dgram::stamp_of(d);
    // A readable stamp is not enough: a datagram that fails the check yields no number either.
    if (!stamp || !dgram::intact(d)) return std::nullopt;
    return static_cast<uint32_t>(stamp->seq);
}

std::set<uint32_t> stamps_received_once(const std::vector<std::string>& datagrams) {
    std::set<uint32_t> got;
    for (const std::string& d : datagrams) {
        const auto seq = stamp_of(d);
        // EXPECT rather than ASSERT: the failure is recorded, and the remaining datagrams are
        // still counted into the set.
        EXPECT_TRUE(seq) << "a datagram arrived damaged";
        if (seq) {
            EXPECT_TRUE(got.insert(*seq).second) << "datagram " << *seq << " arrived twice";
        }
    }
    return got;
}

}  // namespace test
