// The stamp of dgram load's datagrams, in process: what a reader gets back,
// and that no changed byte passes for intact.
#include <gtest/gtest.h>

#include <string>

#include "dgram/core/stamp.h"
#include "support/assertions.h"

namespace {

using dgram::Stamp;
using dgram::StampKind;

TEST(DgramStamp, ReadsBackEveryField) {
    std::string d = dgram::stamp_frame(64);
    dgram::write_stamp(d, {StampKind::end, 0x0123456789abcdefU, (uint64_t{1} << 40) + 5, 1234567890123456789U});
    const std::optional<Stamp> stamp = dgram::stamp_of(d);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->kind, StampKind::end);
    EXPECT_EQ(stamp->run, 0x0123456789abcdefU);
    EXPECT_EQ(stamp->seq, (uint64_t{1} << 40) + 5);
    EXPECT_EQ(stamp->sent_ns, 1234567890123456789U);
    EXPECT_TRUE(dgram::intact(d));
}

TEST(DgramStamp, AnyChangedBitMakesItDamaged) {
    std::string d = dgram::stamp_frame(64);
    dgram::write_stamp(d, {StampKind::data, 42, 7, 99});
    for (size_t at = 0; at < d.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = d;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            EXPECT_FALSE(dgram::intact(changed)) << "byte " << at << ", bit " << bit;
        }
    }
}

TEST(DgramStamp, ShorterThanTheStampOrLongerThanWrittenIsNotWhole) {
    std::string d = dgram::stamp_frame(dgram::kStampSize);
    dgram::write_stamp(d, {StampKind::data, 1, 2, 3});
    ASSERT_TRUE(dgram::intact(d));
    const std::string_view shorter = std::string_view(d).substr(0, dgram::kStampSize - 1);
    EXPECT_FALSE(dgram::stamp_of(shorter));
    EXPECT_FALSE(dgram::intact(shorter));
    EXPECT_EQ(dgram::run_of(shorter), 1U) << "a cut datagram still tells its run";
    EXPECT_FALSE(dgram::intact(d + '\0'));
}

TEST(DgramStamp, EachRunChoosesItsOwnNumber) { EXPECT_NE(dgram::new_run(), dgram::new_run()); }

}  // namespace
