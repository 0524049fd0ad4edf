// recv --check's figures, in process, from stamped datagrams crafted to
// arrive lost, out of order, twice, damaged, cut, or not of the run.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dgram/core/check.h"
#include "dgram/core/histogram.h"
#include "dgram/core/stamp.h"
#include "support/cases.h"

namespace {

using dgram::StampKind;

constexpr uint64_t kRun = 0x5eed;

dgram::Datagram arriving(const std::string& data, size_t length, uint64_t arrival_ns) {
    dgram::Datagram d;
    d.length = length;
    d.data = data;
    d.time = {static_cast<time_t>(arrival_ns / 1000000000), static_cast<long>(arrival_ns % 1000000000)};
    return d;
}

// Feeds check one arrival per word: a sequence number, then "!" when a byte
// of it is changed on the way, "/" when it is cut short; E<count> for the
// run's end, R<seq> for a datagram of another run, J for bytes that are no
// stamp, F and M for the run's numbers 2^62 and 2^64-1. Each is sent at
// second seq and arrives latency_us later.
void feed(dgram::Check& check, const std::string& arrivals, uint64_t latency_us = 10) {
    std::istringstream words(arrivals);
    for (std::string word; words >> word;) {
        const char first = word[0];
        const uint64_t seq = first == 'F'   ? uint64_t{1} << 62
                             : first == 'M' ? UINT64_MAX
                             : first == 'J' ? 0
                                            : std::stoull(std::isdigit(first) != 0 ? word : word.substr(1));
        std::string data = dgram::stamp_frame(64);
        const uint64_t sent = (seq % 1000000) * 1000000000;
        dgram::write_stamp(
            data, {first == 'E' ? StampKind::end : StampKind::data, first == 'R' ? kRun + 1 : kRun, seq, sent});
        if (first == 'J') data = std::string(64, 'j');
        if (word.back() == '!') data[50] = static_cast<char>(data[50] ^ 1);
        const size_t length = data.size();
        if (word.back() == '/') data.resize(32);
        check.add(arriving(data, length, sent + latency_us * 1000));
    }
}

struct Path : test::Case {
    std::string arrivals;
    std::string figures;  // the check line up to its latency
    bool failed;
    bool end_seen;
};

class DgramCheck : public ::testing::TestWithParam<Path> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramCheck,
    ::testing::Values(
        Path{{"Nothing"}, "", "received 0, lost 0, reordered 0, duplicated 0, damaged 0, foreign 0", true, false},
        Path{{"InOrder"},
             "0 1 2 3 E4",
             "received 4, lost 0, reordered 0, duplicated 0, damaged 0, foreign 0",
             false,
             true},
        Path{{"LostAtTheTail"},
             "0 1 E4",
             "received 2, lost 2, reordered 0, duplicated 0, damaged 0, foreign 0",
             true,
             true},
        Path{{"LostWithoutAnEnd"},
             "0 1 3",
             "received 3, lost 1, reordered 0, duplicated 0, damaged 0, foreign 0",
             true,
             false},
        Path{{"TwoSwapped"},
             "0 2 1 3 E4",
             "received 4, lost 0, reordered 1, duplicated 0, damaged 0, foreign 0",
             false,
             true},
        Path{{"OneTwice"},
             "0 1 1 2 E3",
             "received 4, lost 0, reordered 0, duplicated 1, damaged 0, foreign 0",
             true,
             true},
        Path{{"OneDamaged"},
             "0 1! 2 E3",
             "received 2, lost 1, reordered 0, duplicated 0, damaged 1, foreign 0",
             true,
             true},
        Path{
            {"OneCut"}, "0 1/ 2 E3", "received 2, lost 1, reordered 0, duplicated 0, damaged 1, foreign 0", true, true},
        Path{{"AnotherRun"},
             "0 R1 1 R0 E2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 2",
             false,
             true},
        Path{{"NoStampFirst"},
             "J 0 1 E2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 1",
             false,
             true},
        Path{{"DamagedBeforeARunIsChosen"},
             "0! 0 1 E2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 1",
             false,
             true},
        Path{{"AfterTheEnd"},
             "0 1 E2 2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 1",
             false,
             true},
        Path{{"AtTheEndBeforeTheEndCame"},
             "0 1 2 3 3 E2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 3",
             false,
             true},
        Path{{"FarAhead"},
             "0 F 1 M E2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 2",
             false,
             true},
        Path{{"FarAheadFirst"},
             "M 0 1 E2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 1",
             false,
             true},
        Path{{"TwiceAfterANumberBeyondTheEnd"},
             "0 1 2 2000000 E3 1",
             "received 4, lost 0, reordered 0, duplicated 1, damaged 0, foreign 1",
             true,
             true},
        Path{{"AnEndOfNoDataAndOthersData"},
             "E0 R1 0",
             "received 0, lost 0, reordered 0, duplicated 0, damaged 0, foreign 2",
             true,
             true},
        Path{{"TheEndThreeTimes"},
             "0 1 E2 E2 E2",
             "received 2, lost 0, reordered 0, duplicated 0, damaged 0, foreign 0",
             false,
             true}),
    test::CaseName());

TEST_P(DgramCheck, CountsWhatHappenedOnTheWay) {
    dgram::Check check;
    feed(check, GetParam().arrivals);
    const std::string line = dgram::Check::line(check.figures(std::nullopt));
    EXPECT_EQ(line.substr(0, line.find(';')), GetParam().figures);
    EXPECT_EQ(line.find("; end of run not seen") != std::string::npos, !GetParam().end_seen) << line;
    EXPECT_EQ(check.failed(), GetParam().failed);
}

TEST(DgramCheckWindow, ANumberFarBehindTheHighestCountsAsReordered) {
    dgram::Check check;
    feed(check, "0 " + std::to_string(dgram::Check::kWindow + 5) + " 1 1");
    const dgram::Check::Figures f = check.figures(std::nullopt);
    EXPECT_EQ(f.received, 4);
    EXPECT_EQ(f.reordered, 2) << "out of the window, a second 1 cannot be told from the first";
    EXPECT_EQ(f.duplicated, 0);
}

TEST(DgramCheckLatency, PercentilesAndMaximumOfEveryIntactDatagram) {
    // Below 128 us every microsecond has a bucket of its own.
    dgram::Check check;
    for (uint64_t us = 1; us <= 100; ++us) feed(check, std::to_string(us), us);
    const dgram::Check::Figures f = check.figures(std::nullopt);
    EXPECT_EQ(f.p50, 50U);
    EXPECT_EQ(f.p90, 90U);
    EXPECT_EQ(f.p99, 99U);
    EXPECT_EQ(f.p999, 100U);
    EXPECT_EQ(f.max, 100U);
}

TEST(DgramCheckJitter, IsTheMeanChangeOfTheTransitTime) {
    // Transit times of 0 and 200 us in turn: each change is 200 us.
    dgram::Check check;
    for (int i = 0; i < 200; ++i) feed(check, std::to_string(i), i % 2 == 0 ? 0 : 200);
    EXPECT_NEAR(check.figures(std::nullopt).jitter_us, 200.0, 2.0);
    dgram::Check steady;
    for (int i = 0; i < 200; ++i) feed(steady, std::to_string(i), 50);
    EXPECT_EQ(steady.figures(std::nullopt).jitter_us, 0.0);
}

TEST(DgramCheckInterval, CountsOnlyWhatCameSinceTheLast) {
    dgram::Check check;
    feed(check, "0 1 2", 10);
    const dgram::Check::Figures first = check.interval(7);
    feed(check, "3 5", 500);
    const dgram::Check::Figures second = check.interval(9);
    EXPECT_EQ(first.received, 3);
    EXPECT_EQ(*first.dropped, 7);
    EXPECT_EQ(second.received, 2);
    EXPECT_EQ(second.lost, 1);
    EXPECT_EQ(*second.dropped, 2);
    EXPECT_EQ(second.p50, 500U) << "the latency of the interval's datagrams alone";
    EXPECT_EQ(dgram::Check::line(second).find("end of run"), std::string::npos);
    feed(check, "4", 10);
    const dgram::Check::Figures late = check.interval(9);
    EXPECT_EQ(late.received, 1);
    EXPECT_EQ(late.lost, 0) << "the late one found what the last interval counted lost";
    EXPECT_EQ(check.figures(9).lost, 0);
}

TEST(DgramCheckJson, CarriesTheFiguresOfTheLine) {
    dgram::Check check;
    feed(check, "0 2 2 1! 4 R3 E5", 25);
    const nlohmann::json j = dgram::Check::json(check.figures(3));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"received": 4, "lost": 2, "reordered": 0, "duplicated": 1, "damaged": 1,
                                          "foreign": 1, "dropped": 3,
                                          "latency_us": {"p50": 25, "p90": 25, "p99": 25, "p99.9": 25, "max": 25},
                                          "jitter_us": 0.0, "end_seen": true})"));
}

TEST(DgramHistogram, EveryPercentileIsWithinOnePercentFromAMicrosecondToAnHour) {
    std::mt19937_64 random(7);
    std::vector<uint64_t> values;
    dgram::Histogram h;
    for (int i = 0; i < 100000; ++i) {
        // Spread evenly over the orders of magnitude.
        const auto us =
            static_cast<uint64_t>(std::exp(std::uniform_real_distribution<double>(0, std::log(3.6e9))(random)));
        values.push_back(us);
        h.add(us);
    }
    std::sort(values.begin(), values.end());
    for (const double p : {0.001, 0.1, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const uint64_t exact = values[static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1];
        EXPECT_NEAR(static_cast<double>(h.percentile(p)), static_cast<double>(exact),
                    0.01 * static_cast<double>(exact) + 0.5)
            << "p" << p;
    }
    EXPECT_EQ(h.max(), values.back());
}

}  // namespace
