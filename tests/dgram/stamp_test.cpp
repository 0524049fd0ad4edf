// The stamp of dgram load's datagrams, in process: what a reader gets back,
// and that no changed byte passes for intact.
#include <gtest/gtest.h>

#include <string>

#include "dgram/core/stamp.h"

namespace {

TEST(DgramStamp, ReadsBackTheSequenceNumberAndTheSendTime) {
    std::string d(64, '\0');
    dgram::write_stamp(d, (uint64_t{1} << 40) + 5, 1234567890123456789U);
    const std::optional<dgram::Stamp> stamp = dgram::read_stamp(d);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->seq, (uint64_t{1} << 40) + 5);
    EXPECT_EQ(stamp->sent_ns, 1234567890123456789U);
}

TEST(DgramStamp, AnyChangedBitMakesItDamaged) {
    std::string d(64, '\0');
    dgram::write_stamp(d, 7, 99);
    for (size_t at = 0; at < d.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = d;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            EXPECT_FALSE(dgram::read_stamp(changed)) << "byte " << at << ", bit " << bit;
        }
    }
}

TEST(DgramStamp, ShorterThanTheStampOrLongerThanWrittenIsDamaged) {
    std::string d(dgram::kStampSize, '\0');
    dgram::write_stamp(d, 1, 2);
    ASSERT_TRUE(dgram::read_stamp(d));
    EXPECT_FALSE(dgram::read_stamp(std::string_view(d).substr(0, dgram::kStampSize - 1)));
    EXPECT_FALSE(dgram::read_stamp(d + '\0'));
}

TEST(DgramStamp, FillerDiffersFromOneDatagramToTheNext) {
    // Swapped payloads of the same size would otherwise pass for intact.
    std::string a(64, '\0');
    std::string b(64, '\0');
    dgram::write_stamp(a, 1, 0);
    dgram::write_stamp(b, 2, 0);
    EXPECT_NE(a.substr(dgram::kStampSize), b.substr(dgram::kStampSize));
}

}  // namespace
