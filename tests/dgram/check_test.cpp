// recv --check's figures, in process, from stamped datagrams crafted to
// arrive lost, out of order, twice, damaged or cut.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dgram/core/check.h"
#include "dgram/core/stamp.h"
#include "support/cases.h"

namespace {

// Feeds check one arrival per word of `arrivals`: a sequence number, then
// "!" when a byte of it is changed on the way, "/" when it is cut short.
// Each was sent at second seq and arrives latency_us later.
void feed(dgram::Check& check, const std::string& arrivals, uint64_t latency_us = 10) {
    std::istringstream words(arrivals);
    for (std::string word; words >> word;) {
        const uint64_t seq = std::stoull(word);
        std::string data(64, '\0');
        dgram::write_stamp(data, seq, seq * 1000000000);
        dgram::Datagram d;
        d.length = data.size();
        if (word.back() == '!') data[40] = static_cast<char>(data[40] ^ 1);
        if (word.back() == '/') data.resize(32);
        d.data = data;
        const uint64_t arrival_ns = seq * 1000000000 + latency_us * 1000;
        d.time = {static_cast<time_t>(arrival_ns / 1000000000), static_cast<long>(arrival_ns % 1000000000)};
        check.add(d);
    }
}

struct Path : test::Case {
    std::string arrivals;
    std::string figures;  // the check line up to its latency
    bool failed;
};

class DgramCheck : public ::testing::TestWithParam<Path> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramCheck,
    ::testing::Values(
        Path{{"Nothing"}, "", "received 0, lost 0, reordered 0, duplicated 0, damaged 0", false},
        Path{{"InOrder"}, "0 1 2 3", "received 4, lost 0, reordered 0, duplicated 0, damaged 0", false},
        Path{{"OneLost"}, "0 1 3", "received 3, lost 1, reordered 0, duplicated 0, damaged 0", true},
        Path{{"TwoSwapped"}, "0 2 1 3", "received 4, lost 0, reordered 1, duplicated 0, damaged 0", false},
        Path{{"LateByMany"}, "0 2 3 4 1", "received 5, lost 0, reordered 1, duplicated 0, damaged 0", false},
        Path{{"OneTwice"}, "0 1 1 2", "received 4, lost 0, reordered 0, duplicated 1, damaged 0", true},
        Path{{"OneDamaged"}, "0 1! 2", "received 3, lost 1, reordered 0, duplicated 0, damaged 1", true},
        Path{{"OneCut"}, "0 1/ 2", "received 3, lost 1, reordered 0, duplicated 0, damaged 1", true},
        Path{{"FirstNumbersNeverCame"}, "3 4", "received 2, lost 3, reordered 0, duplicated 0, damaged 0", true}),
    test::CaseName());

TEST_P(DgramCheck, CountsWhatHappenedOnTheWay) {
    dgram::Check check;
    feed(check, GetParam().arrivals);
    EXPECT_EQ(check.line().substr(0, check.line().find(';')), "check: " + GetParam().figures);
    EXPECT_EQ(check.failed(), GetParam().failed);
}

TEST(DgramCheckLatency, PercentilesAreOfEveryIntactDatagram) {
    dgram::Check check;
    for (uint64_t us = 1; us <= 100; ++us) feed(check, std::to_string(us), us);
    EXPECT_EQ(check.line(),
              "check: received 100, lost 1, reordered 0, duplicated 0, damaged 0; latency p50 50 us, p99 99 us, "
              "max 100 us");
}

TEST(DgramCheckJson, CarriesTheFiguresOfTheLine) {
    dgram::Check check;
    feed(check, "0 2 2 1! 4", 25);
    const nlohmann::json j = nlohmann::json::parse(check.json());
    EXPECT_EQ(j, nlohmann::json::parse(R"({"received": 5, "lost": 2, "reordered": 0, "duplicated": 1, "damaged": 1,
                                          "latency_us": {"p50": 25, "p99": 25, "max": 25}})"));
}

}  // namespace
