// recv --check's figures, in process, from stamped datagrams crafted to
// arrive lost, out of order, twice, damaged, cut, or not of the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dgram/core/check.h"
#include "dgram/core/histogram.h"
#include "dgram/core/net.h"
#include "dgram/core/stamp.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/files.h"
#include "support/net.h"

namespace {

using dgram::StampKind;
using test::dgram;
using test::Finished;
using test::Process;

// Feeds stamped datagrams with chosen send and arrival times into a Check and compares its counts,
// latencies, jitter, text and JSON with figures worked out beforehand. In process, feed turns a
// script of words into datagrams and stamped builds one from explicit fields; time there is the
// arrival time of the datagrams, so these tests never sleep. The later tests start recv --check as
// a program, wait for it to listen, send to it from load processes or from sockets of their own,
// and read its report and exit status. This constant is the run that feed's plain words belong to;
// its R words belong to the next number up.
constexpr uint64_t kRun = 0x5eed;

// length is passed apart from data because a cut datagram is longer than the bytes held of it. The
// arrival is split into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000
// ns.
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
// stamp, F and M for the run's numbers 2^62 and 2^64-1. Each arrives a
// millisecond after the one before, sent latency_us before it.
void feed(dgram::Check& check, const std::string& arrivals, int64_t latency_us = 10) {
    std::istringstream words(arrivals);
    for (std::string word; words >> word;) {
        const char first = word[0];
        // stoull stops at the first character that is no digit, so "1!" and "1/" both give 1, and
        // "E4" gives 4 once its letter is dropped. J has no number to read and takes 0, which is
        // overwritten below with the rest of its stamp.
        const uint64_t seq = first == 'F'   ? uint64_t{1} << 62
                             : first == 'M' ? UINT64_MAX
                             : first == 'J' ? 0
                                            : std::stoull(std::isdigit(first) != 0 ? word : word.substr(1));
        std::string data = dgram::stamp_frame(64);
        // Static, so the clock goes on across calls and across tests: a test that feeds one number
        // per call still gets arrivals 1 ms apart. It starts at 2^60 ns, high enough that taking
        // off an hour and a half of latency does not go below zero.
        static uint64_t arrival = uint64_t{1} << 60;
        arrival += 1000000;
        // A negative latency puts the send after the arrival: the cast wraps it, and the unsigned
        // subtraction wraps back, so that -10 us adds 10,000 ns.
        const uint64_t sent = arrival - static_cast<uint64_t>(latency_us * 1000);
        dgram::write_stamp(
            data, {first == 'E' ? StampKind::end : StampKind::data, first == 'R' ? kRun + 1 : kRun, seq, sent});
        // The changes come after the stamp is written, or write_stamp would write over them.
        if (first == 'J') data = std::string(64, 'j');
        // Flipping one bit changes the byte whatever it held.
        if (word.back() == '!') data[50] = static_cast<char>(data[50] ^ 1);
        // Taken before the cut, so a word with "/" arrives as 64 bytes long with only 32 of them
        // at hand.
        const size_t length = data.size();
        if (word.back() == '/') data.resize(32);
        check.add(arriving(data, length, arrival));
    }
}

// A script for feed and what the check must report after it. In the cases below, failed is true
// when datagrams were lost or duplicated, and when nothing arrived at all; reordered or foreign
// datagrams, or a missing end, do not set it by themselves.
struct Path : test::Case {
    std::string arrivals;
    std::string figures;  // the totals' counts line and their socket's line, up to what the end adds
    bool failed;
    std::string after_runs;  // what follows "runs N"
};

// Begins at the semicolon because the test splits the socket's line there.
constexpr const char* kOneEndMissing = "; end not seen for 1 of 1 run";

// n numbers, each more than 2^20 ahead of 0 and of one another.
std::string far_apart(int n) {
    // Every word brings its own leading space, so the result can follow a first "0" directly:
    // far_apart(2) is " 2000000 4000000".
    std::string words;
    for (int i = 1; i <= n; ++i) words += " " + std::to_string(uint64_t{2000000} * static_cast<uint64_t>(i));
    return words;
}

class DgramCheck : public ::testing::TestWithParam<Path> {};

// The percentage is lost over the distinct numbers expected, received - duplicated + lost: in
// HeldAsideThenADuplicate 1 / (2 - 1 + 1) is 50 %. Without an end the highest number seen sets the
// range, so "0 1 3" expects four and lost one. An end also judges what came before it: in
// AtTheEndBeforeTheEndCame, E2 makes 2, 3 and the second 3 foreign. With 65 numbers far apart, 64
// are held and one is foreign, so 200,000,000 - 65 = 199,999,935 are lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramCheck,
    ::testing::Values(
        Path{{"Nothing"},
             "",
             "received 0, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 0\nruns 0",
             true,
             ""},
        Path{{"InOrder"},
             "0 1 2 3 E4",
             "received 4, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 0\nruns 1",
             false,
             ""},
        Path{{"LostAtTheTail"},
             "0 1 E4",
             "received 2, lost 2 (50.00 %), reordered 0, duplicated 0, damaged 0, foreign 0\nruns 1",
             true,
             ""},
        Path{{"LostWithoutAnEnd"},
             "0 1 3",
             "received 3, lost 1 (25.00 %), reordered 0, duplicated 0, damaged 0, foreign 0\nruns 1",
             true,
             kOneEndMissing},
        Path{{"TwoSwapped"},
             "0 2 1 3 E4",
             "received 4, lost 0 (0.00 %), reordered 1, duplicated 0, damaged 0, foreign 0\nruns 1",
             false,
             ""},
        Path{{"OneTwice"},
             "0 1 1 2 E3",
             "received 4, lost 0 (0.00 %), reordered 0, duplicated 1, damaged 0, foreign 0\nruns 1",
             true,
             ""},
        Path{{"OneDamaged"},
             "0 1! 2 E3",
             "received 2, lost 1 (33.33 %), reordered 0, duplicated 0, damaged 1, foreign 0\nruns 1",
             true,
             ""},
        Path{{"OneCut"},
             "0 1/ 2 E3",
             "received 2, lost 1 (33.33 %), reordered 0, duplicated 0, damaged 1, foreign 0\nruns 1",
             true,
             ""},
        Path{{"AnotherRunCountedOnItsOwn"},
             "0 R1 1 R0 E2",
             "received 4, lost 0 (0.00 %), reordered 1, duplicated 0, damaged 0, foreign 0\nruns 2",
             false,
             "; end not seen for 1 of 2 runs"},
        Path{{"NoStampFirst"},
             "J 0 1 E2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 1\nruns 1",
             false,
             ""},
        Path{{"DamagedOfARunNotFollowed"},
             "0! 0 1 E2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 1\nruns 1",
             false,
             ""},
        Path{{"AfterTheEnd"},
             "0 1 E2 2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 1\nruns 1",
             false,
             ""},
        Path{{"AtTheEndBeforeTheEndCame"},
             "0 1 2 3 3 E2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 3\nruns 1",
             false,
             ""},
        Path{{"FarAhead"},
             "0 F 1 M E2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 2\nruns 1",
             false,
             ""},
        Path{{"FarAheadFirst"},
             "M 0 1 E2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 1\nruns 1",
             false,
             ""},
        Path{{"TwiceAfterANumberBeyondTheEnd"},
             "0 1 2 2000000 E3 1",
             "received 4, lost 0 (0.00 %), reordered 0, duplicated 1, damaged 0, foreign 1\nruns 1",
             true,
             ""},
        Path{{"AnEndOfNoDataAndOthersData"},
             "E0 R1 0",
             "received 1, lost 1 (50.00 %), reordered 0, duplicated 0, damaged 0, foreign 1\nruns 2",
             true,
             "; end not seen for 1 of 2 runs"},
        Path{{"TheEndThreeTimes"},
             "0 1 E2 E2 E2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 0\nruns 1",
             false,
             ""},
        // A number past the largest window, then the run's own again: held
        // aside, it moves nothing, and the end makes it foreign.
        Path{{"HeldAsideThenADuplicate"},
             "0 1048581 0 E2",
             "received 2, lost 1 (50.00 %), reordered 0, duplicated 1, damaged 0, foreign 1\nruns 1",
             true,
             ""},
        Path{{"HeldAsideMovesTheWindowWithASecondNearIt"},
             "0 2000000 2000001 1 E2000002",
             "received 4, lost 1999998 (100.00 %), reordered 1, duplicated 0, damaged 0, foreign 0\nruns 1",
             true,
             ""},
        Path{{"HeldAsideJudgedByTheEnd"},
             "0 1 2000000 E2000001",
             "received 3, lost 1999998 (100.00 %), reordered 0, duplicated 0, damaged 0, foreign 0\nruns 1",
             true,
             ""},
        Path{{"HeldAsideWithoutAnEndIsForeign"},
             "0 1 2000000",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 1\nruns 1",
             false,
             kOneEndMissing},
        Path{{"SixtyFourHeldAsideAndOneForeign"},
             "0" + far_apart(65) + " E200000000",
             "received 65, lost 199999935 (100.00 %), reordered 0, duplicated 0, damaged 0, foreign 1\nruns 1",
             true,
             ""},
        Path{{"BeyondTwoToTheThirtyTwoStaysForeign"},
             "0 1 5000000000 5000000001 E2",
             "received 2, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 2\nruns 1",
             false,
             ""}),
    test::CaseName());

// Compares the first two lines of the report in two parts, before and after the first semicolon,
// so that a wrong count and a wrong remark on the runs fail separately.
TEST_P(DgramCheck, CountsWhatHappenedOnTheWay) {
    dgram::Check check;
    feed(check, GetParam().arrivals);
    const std::string text = dgram::lines("", check.figures(std::nullopt));
    // The inner find gives the first newline and the outer one the second, so the latency line is
    // left out.
    const std::string two = text.substr(0, text.find('\n', text.find('\n') + 1));
    EXPECT_EQ(two.substr(0, two.find(';')), GetParam().figures) << text;
    // When there is no semicolon find returns npos, from which substr would throw; min turns it
    // into the end of the text, and the remark is then empty.
    EXPECT_EQ(two.substr(std::min(two.find(';'), two.size())), GetParam().after_runs) << text;
    EXPECT_EQ(check.failed(), GetParam().failed);
    for (const dgram::RunFigures& run : check.runs()) {
        // An end can take back datagrams already counted as received, so the counts go down as
        // well as up; none may pass below zero.
        EXPECT_GE(std::min({run.counts.received, run.counts.lost, run.counts.reordered, run.counts.duplicated,
                            run.counts.damaged, run.counts.foreign}),
                  0)
            << dgram::lines("", run);
    }
}

// The highest number is 2,000,000 when the two 1s come, 1,999,999 behind it. Both are counted as
// received and reordered, because the window no longer remembers which numbers that far back have
// been seen.
TEST(DgramCheckWindow, ANumberFarBehindTheHighestCountsAsReordered) {
    dgram::Check check;
    // Each step within the largest window, so that none is held aside.
    feed(check, "0 1000000 2000000 1 1");
    // These tie the script to the window's size: if kWindow changes so that the steps no longer
    // fit in it, or the 1s do, the test stops here instead of checking another case.
    ASSERT_LT(2000000 - 1000000, dgram::Check::kWindow);
    ASSERT_GT(2000000 - 1, dgram::Check::kWindow);
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(f.counts.received, 5);
    EXPECT_EQ(f.counts.reordered, 2) << "out of the window, a second 1 cannot be told from the first";
    EXPECT_EQ(f.counts.duplicated, 0);
}

TEST(DgramCheckLatency, PercentilesAndMaximumOfEveryIntactDatagram) {
    // Below 128 us every microsecond has a bucket of its own.
    dgram::Check check;
    // Number us is sent us microseconds before it arrives, so the latencies are 1 to 100, once
    // each. The 50th smallest is 50, and p99.9 falls on the 100th, as 99.9 rounds up.
    for (int64_t us = 1; us <= 100; ++us) feed(check, std::to_string(us), us);
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(f.latency.p50, 50U);
    EXPECT_EQ(f.latency.p90, 90U);
    EXPECT_EQ(f.latency.p99, 99U);
    EXPECT_EQ(f.latency.p999, 100U);
    EXPECT_EQ(f.latency.max, 100U);
}

TEST(DgramCheckJitter, IsTheMeanChangeOfTheTransitTime) {
    // Transit times of 0 and 200 us in turn: each change is 200 us.
    dgram::Check check;
    // The arrivals stay 1 ms apart whatever the latency, so only the send times swing.
    for (int i = 0; i < 200; ++i) feed(check, std::to_string(i), i % 2 == 0 ? 0 : 200);
    EXPECT_NEAR(check.figures(std::nullopt).latency.jitter_us, 200.0, 2.0);
    dgram::Check steady;
    for (int i = 0; i < 200; ++i) feed(steady, std::to_string(i), 50);
    // The transit time here is 50 us throughout; jitter measures its change, not its size, so
    // exactly zero is right.
    EXPECT_EQ(steady.figures(std::nullopt).latency.jitter_us, 0.0);
}

TEST(DgramCheckInterval, CountsOnlyWhatCameSinceTheLast) {
    // The tests that call interval construct the check with true; the others leave the argument
    // out.
    dgram::Check check(true);
    feed(check, "0 1 2", 10);
    // The argument is the drop count since the start, not that of the span: 7 and then 9 are
    // reported as 7 and then 2.
    const dgram::IntervalFigures first = check.interval(7);
    // Number 4 is missing between 3 and 5, which makes this interval's one lost.
    feed(check, "3 5", 500);
    const dgram::IntervalFigures second = check.interval(9);
    EXPECT_EQ(first.counts.received, 3);
    EXPECT_EQ(*first.dropped, 7);
    EXPECT_EQ(second.counts.received, 2);
    EXPECT_EQ(second.counts.lost, 1);
    EXPECT_EQ(*second.dropped, 2);
    EXPECT_EQ(second.latency.p50, 500U) << "the latency of the interval's datagrams alone";
    EXPECT_EQ(dgram::lines("", second).find("end not seen"), std::string::npos);
    // The late 4 lowers the run's lost from 1 to 0, a change of -1 over this span. The interval
    // shows 0 instead, while the whole-run figures below lose nothing.
    feed(check, "4", 10);
    const dgram::IntervalFigures late = check.interval(9);
    EXPECT_EQ(late.counts.received, 1);
    EXPECT_EQ(late.counts.lost, 0) << "the late one found what the last interval counted lost";
    EXPECT_EQ(check.figures(9).counts.lost, 0);
}

TEST(DgramCheckJson, CarriesTheFiguresOfTheLine) {
    dgram::Check check;
    // The end says five numbers, 0 to 4. Of these 0, 2 and 4 arrived intact, 2 of them twice, so
    // received is 4 and duplicated 1. The damaged 1 counts as lost along with 3, hence 2 of 5, or
    // 40 %. J belongs to no run, so it is foreign in the totals and not in the run's object.
    feed(check, "0 2 2 1! 4 J E5", 25);
    const nlohmann::json j = dgram::json(check.figures(3), check.runs());
    EXPECT_EQ(j, nlohmann::json::parse(R"({"received": 4, "lost": 2, "lost_percent": 40.0, "reordered": 0,
                                          "duplicated": 1, "damaged": 1, "foreign": 1, "dropped": 3,
                                          "taken_at_end": 0, "arriving_at_end_bytes": 0,
                                          "latency_us": {"p50": 25, "p90": 25, "p99": 25, "p999": 25, "max": 25},
                                          "jitter_us": 0.0, "end_seen": true, "run_count": 1, "beyond_cap": 0,
                                          "folded": 0, "latency_outside": 0,
                                          "runs": [{"run": "0000000000005eed", "from": "-", "received": 4,
                                                    "lost": 2, "lost_percent": 40.0, "reordered": 0,
                                                    "duplicated": 1, "damaged": 1, "foreign": 0,
                                                    "latency_us": {"p50": 25, "p90": 25, "p99": 25,
                                                                   "p999": 25, "max": 25},
                                                    "jitter_us": 0.0, "end_seen": true}]})"));
}

// Each run on its own line, in order of first arrival, and the totals their
// sums: a run's loss does not hide in another's figures.
TEST(DgramCheckRuns, EachRunIsCountedOnItsOwnAndTheTotalsAreTheirSums) {
    dgram::Check check;
    // The run of the R words arrives as 0, 2, 3, 1, 1, 5: six received, the first 1 reordered, the
    // second duplicated, and 4 missing. That is 1 of 6 numbers, 16.67 %; over both runs it is 1 of
    // 9, 11.11 %.
    feed(check, "R0 0 R2 1 R3 2 E3 R1 R1 R5", 10);
    const std::vector<dgram::RunFigures> runs = check.runs();
    ASSERT_EQ(runs.size(), 2U);
    // This run has the higher number but is listed first, since its datagram came first.
    EXPECT_EQ(dgram::lines("check: ", runs[0]),
              "check: run 0000000000005eee: from -; end not seen\n"
              "check: run 0000000000005eee: received 6, lost 1 (16.67 %), reordered 1, duplicated 1, damaged 0\n"
              "check: run 0000000000005eee: latency p50 10, p90 10, p99 10, p99.9 10, max 10 us; jitter 0.0 us\n");
    EXPECT_EQ(dgram::lines("check: ", runs[1]),
              "check: run 0000000000005eed: from -\n"
              "check: run 0000000000005eed: received 3, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0\n"
              "check: run 0000000000005eed: latency p50 10, p90 10, p99 10, p99.9 10, max 10 us; jitter 0.0 us\n");
    EXPECT_EQ(dgram::lines("check: ", check.figures(std::nullopt)),
              "check: received 9, lost 1 (11.11 %), reordered 1, duplicated 1, damaged 0, foreign 0\n"
              "check: runs 2; end not seen for 1 of 2 runs\n"
              "check: latency p50 10, p90 10, p99 10, p99.9 10, max 10 us; jitter 0.0 us\n");
    EXPECT_TRUE(check.failed());
    EXPECT_FALSE(check.settled()) << "a run has not ended";
}

TEST(DgramCheckRuns, TheTotalsJitterIsTheRunsWeightedByTheirDatagrams) {
    dgram::Check check;
    // One run's transit alternates by 160 us, the other's is steady; three
    // times as many of the steady one.
    for (int i = 0; i < 400; ++i) feed(check, std::to_string(i), i % 2 == 0 ? 0 : 160);
    for (int i = 0; i < 1200; ++i) feed(check, "R" + std::to_string(i), 50);
    const std::vector<dgram::RunFigures> runs = check.runs();
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_NEAR(runs[0].latency.jitter_us, 160.0, 2.0);
    // 400 datagrams at 160 us and 1,200 at 0 give 400 * 160 / 1,600 = 40 us. A plain mean of the
    // two runs would give 80.
    EXPECT_NEAR(check.figures(std::nullopt).latency.jitter_us, 40.0, 1.0);
}

// Fills the caller's string with a 64-byte frame and returns it as a datagram arriving at
// arrival_ns. Unlike feed it keeps no clock, so the caller can repeat an arrival time or jump
// ahead by minutes. A second call with the same string overwrites the first frame, so a datagram
// goes to the check before the next is made.
dgram::Datagram stamped(std::string* data, uint64_t run, uint64_t seq, uint64_t sent_ns, uint64_t arrival_ns,
                        StampKind kind = StampKind::data) {
    *data = dgram::stamp_frame(64);
    dgram::write_stamp(*data, {kind, run, seq, sent_ns});
    return arriving(*data, data->size(), arrival_ns);
}

// The sender is asked for only while a run has none: a run whose first
// datagram came without it is named by its next that comes with it.
TEST(DgramCheckRuns, ARunIsNamedByItsFirstDatagramThatCameWithItsSender) {
    dgram::Check check;
    std::string data;
    const sockaddr_in in = dgram::loopback_address(htons(4242));
    dgram::Datagram d = stamped(&data, 3, 0, 0, 1000);
    // The false tells the check that the datagram was taken without asking for its sender, so the
    // run stays unnamed and the check goes on wanting one.
    check.add(d, false);
    EXPECT_TRUE(check.wants_sender());
    d = stamped(&data, 3, 1, 0, 1000);
    d.from = dgram::Address(AF_INET, &in, sizeof in);
    check.add(d, true);
    EXPECT_FALSE(check.wants_sender());
    // A new run without a name raises the want again, though run 3 already has its name.
    d = stamped(&data, 4, 0, 0, 1000);
    check.add(d, false);
    EXPECT_TRUE(check.wants_sender());
    const std::vector<dgram::RunFigures> runs = check.runs();
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].from, "127.0.0.1:4242");
    // A question mark is a sender that was not asked for; a datagram added without the flag and
    // with no address shows as "-" in the tests above.
    EXPECT_EQ(runs[1].from, "?") << "one datagram, taken without its sender";
}

TEST(DgramCheckLatency, OutsideZeroToAnHourIsCountedApart) {
    // A sender's clock 10 s ahead, and one an hour and a half behind.
    dgram::Check check;
    // -10,000,000 us is a clock 10 s ahead, and 5,400,000,000 us on the next line is 1.5 hours.
    // These three and two datagrams make the five outside; they still count as received, which
    // with number 3 makes six.
    feed(check, "0 1 2", -10000000);
    feed(check, "R0 R1", 5400000000);
    feed(check, "3 E4", 40);
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(f.latency_outside, 5);
    EXPECT_EQ(f.latency.max, 40U) << "nothing outside is folded into a bucket";
    EXPECT_EQ(f.counts.received, 6);
    const std::string text = dgram::lines("", f);
    EXPECT_NE(text.find("\nruns 2; end not seen for 1 of 2 runs; 5 latencies outside 0 us..1 h\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nlatency p50 40, p90 40, p99 40, p99.9 40, max 40 us; jitter "), std::string::npos) << text;
}

TEST(DgramCheckJitter, NoSendTimeOverflowsIt) {
    dgram::Check check;
    std::string data;
    // All arrive at 1,000 ns. Send times 0 and 1 give latencies of 1,000 and 999 ns, the only ones
    // in range. For 2^64 - 1 a plain unsigned subtraction would wrap to 1,001 ns and look like a
    // real latency, so the count of three below also shows that the send time is recognised as
    // later than the arrival.
    const uint64_t times[] = {uint64_t{1} << 63, 0, UINT64_MAX, 1, uint64_t{1} << 63};
    uint64_t seq = 0;
    for (const uint64_t sent : times) check.add(stamped(&data, 9, seq++, sent, 1000));
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(f.counts.received, 5);
    EXPECT_EQ(f.latency_outside, 3) << "all but the send times of 0 and 1";
    EXPECT_TRUE(std::isfinite(f.latency.jitter_us));
    // The change from 1,000 to 999 ns is small but not zero.
    EXPECT_GT(f.latency.jitter_us, 0);
}

TEST(DgramCheckInterval, AnEndThatRecountsShowsItAndNoFigureIsNegative) {
    dgram::Check check(true);
    // Seven numbers are received before the end says that the run had only two. Numbers 2 to 6
    // then turn foreign, five in all, after an interval has already reported them as received.
    feed(check, "0 1 2 3 4 5 6");
    const dgram::IntervalFigures first = check.interval(std::nullopt);
    feed(check, "E2");
    const dgram::IntervalFigures second = check.interval(std::nullopt);
    EXPECT_EQ(first.counts.received, 7);
    EXPECT_EQ(second.counts.received, 0);
    EXPECT_EQ(second.recounted, 5);
    EXPECT_EQ(second.counts.foreign, 0) << "the recounted are their own figure";
    const std::string text = dgram::lines("", second);
    EXPECT_EQ(text.substr(0, text.find("\nlatency ")),
              "received 0, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 0, recounted as foreign 5\n"
              "runs 1");
    const dgram::TotalFigures total = check.figures(std::nullopt);
    // The intervals add up to the totals once recounted is moved from one side to the other: 7 + 0
    // - 5 = 2 received, and 0 + 0 + 5 = 5 foreign.
    EXPECT_EQ(first.counts.received + second.counts.received - second.recounted, total.counts.received);
    EXPECT_EQ(first.counts.foreign + second.counts.foreign + second.recounted, total.counts.foreign);
}

TEST(DgramCheckInterval, EachRunThatHadDatagramsInTheSpanHasItsLine) {
    dgram::Check check(true);
    feed(check, "0 1 R0");
    std::vector<dgram::RunFigures> runs;
    check.interval(std::nullopt, &runs);
    EXPECT_EQ(runs.size(), 2U);
    // Emptied so that the size below is that of the second span alone, in which only the R run had
    // datagrams.
    runs.clear();
    feed(check, "R1 R2");
    const dgram::IntervalFigures f = check.interval(std::nullopt, &runs);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].run, kRun + 1);
    EXPECT_EQ(runs[0].counts.received, 2);
    EXPECT_EQ(f.runs, 1);
    EXPECT_EQ(f.counts.received, 2);
}

// Time moves on with the arrivals: an ended run's window goes 200 ms after
// its end, a silent run's slot after 60 s.
TEST(DgramCheckRuns, EndedAndSilentRunsFreeTheirSlotsAndKeepTheirFigures) {
    dgram::Check check;
    std::string data;
    const uint64_t t0 = uint64_t{1} << 60;
    // Fills every slot with a run of one datagram, so that run 5000 finds none and its two
    // datagrams count as beyond the cap.
    for (uint64_t run = 1; run <= dgram::Check::kSlots; ++run) check.add(stamped(&data, run, 0, t0, t0));
    check.add(stamped(&data, 5000, 0, t0, t0 + 1000));
    check.add(stamped(&data, 5000, 1, t0, t0 + 1000));
    EXPECT_EQ(check.figures(std::nullopt).beyond_cap, 2);
    // Run 1 ends; 200 ms on its slot is free, and its late datagrams still count.
    check.add(stamped(&data, 1, 2, t0, t0 + 2000, StampKind::end));
    // A datagram of another run moves the time on; nothing else does. At 300 ms, run 1 is more
    // than 200 ms past its end and its slot can go to run 5001.
    check.add(stamped(&data, 2, 1, t0, t0 + 300000000));
    check.add(stamped(&data, 5001, 0, t0, t0 + 300000000));
    // Run 1 has given up its slot but keeps its figures. Its end announced two numbers and only 0
    // had come, so this late 1 turns its one lost into one reordered.
    check.add(stamped(&data, 1, 1, t0, t0 + 400000000));
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(f.beyond_cap, 2) << "a slot was free for run 5001";
    // 1,024 runs and run 5001; run 5000 was never followed and is not among them.
    EXPECT_EQ(f.runs, 1025);
    const dgram::RunFigures one = check.runs().front();
    EXPECT_EQ(one.counts.received, 2);
    EXPECT_EQ(one.counts.lost, 0);
    EXPECT_EQ(one.counts.reordered, 1);
    EXPECT_EQ(one.counts.duplicated, 0);
    // A minute later every run but 1 is over, its end not seen.
    check.add(stamped(&data, 5002, 0, t0, t0 + 61000000000));
    // This first datagram of run 5002 comes 61 s after the start. The other runs last had one at
    // 400 ms at the latest, so over 60 s of silence has closed them.
    EXPECT_FALSE(check.settled()) << "run 5002 is in progress";
    check.add(stamped(&data, 5002, 1, t0, t0 + 61000000000, StampKind::end));
    EXPECT_TRUE(check.settled());
    // Runs 1 to 1,024, 5001 and 5002 make 1,026. Only 1 and 5002 were seen to end, which leaves
    // 1,024 without one.
    const std::string text = dgram::lines("", check.figures(std::nullopt));
    EXPECT_NE(text.find("; end not seen for 1024 of 1026 runs; 2 datagrams of runs beyond 1024\n"), std::string::npos)
        << text;
    // The argument decides whether runs without a seen end count as a failure. Nothing was lost or
    // duplicated, so the two answers differ on that alone.
    EXPECT_FALSE(check.failed(false));
    EXPECT_TRUE(check.failed(true));
}

// A run closed by a minute of silence has no window, but a number far
// beyond its highest is still no load's: it must not make the run's
// numbers up to it lost.
TEST(DgramCheckRuns, AFarAheadNumberAfterASilentCloseIsForeign) {
    dgram::Check check;
    std::string data;
    const uint64_t t0 = uint64_t{1} << 60;
    check.add(stamped(&data, 7, 0, t0, t0));
    check.add(stamped(&data, 7, 1, t0, t0));
    check.add(stamped(&data, 8, 0, t0, t0 + 61000000000));  // closes run 7
    // Were this number taken as the run's highest, the run would expect about 2^40 numbers. The
    // end that follows still reaches the closed run and settles it at two.
    check.add(stamped(&data, 7, uint64_t{1} << 40, t0, t0 + 61000000000));
    check.add(stamped(&data, 7, 2, t0, t0 + 61000000000, StampKind::end));
    const dgram::RunFigures seven = check.runs().front();
    ASSERT_EQ(seven.run, 7U);
    EXPECT_EQ(seven.counts.received, 2);
    EXPECT_EQ(seven.counts.lost, 0);
    EXPECT_EQ(seven.counts.foreign, 1);
}

TEST(DgramCheckRuns, BeyondFourThousandEndedRunsTheOldestAreFoldedIntoTheTotals) {
    dgram::Check check;
    std::string data;
    const uint64_t t0 = uint64_t{1} << 60;
    const long runs = dgram::Check::kEndedKept + 10;
    for (long run = 0; run < runs; ++run) {
        // Runs start 300 ms apart, longer than an ended run keeps its slot, so the slots never
        // fill and every run here is followed.
        const uint64_t at = t0 + static_cast<uint64_t>(run) * 300000000;
        check.add(stamped(&data, static_cast<uint64_t>(run), 0, at, at));
        // With 0 and 2 received of the three that the end announces, each run loses exactly one,
        // so the totals show at once whether a folded run's loss went missing.
        check.add(stamped(&data, static_cast<uint64_t>(run), 2, at, at));  // 1 lost
        check.add(stamped(&data, static_cast<uint64_t>(run), 3, at, at, StampKind::end));
    }
    // One more run, left without an end, moves the time past the last ended run's 200 ms. With it
    // there are 4,096 + 10 + 1 = 4,107 runs, of which ten are folded and 4,097 keep figures of
    // their own.
    check.add(stamped(&data, 1 << 30, 0, t0, t0 + static_cast<uint64_t>(runs + 1) * 300000000));
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(f.runs, runs + 1);
    EXPECT_EQ(f.folded, 10);
    EXPECT_EQ(f.counts.lost, runs);
    EXPECT_EQ(f.counts.received, 2 * runs + 1);
    EXPECT_EQ(check.runs().size(), static_cast<size_t>(dgram::Check::kEndedKept) + 1);
    EXPECT_NE(dgram::lines("", f).find("; end not seen for 1 of 4107 runs; 10 earlier runs folded in\n"),
              std::string::npos)
        << dgram::lines("", f);
}

// 5,000 runs of three datagrams within 0.6 s, each run's end coming with
// the data of the run 600 later: ended runs hold their slots for 200 ms, so
// that many runs find every slot taken. Each of those stays beyond the cap,
// its end too, rather than being followed from its end and shown lossy.
TEST(DgramCheckRuns, RunsThatTurnOverFasterThanTheSlotsFreeAreNotShownLossy) {
    dgram::Check check;
    std::string data;
    const uint64_t t0 = uint64_t{1} << 60;
    constexpr uint64_t kRuns = 5000;
    constexpr uint64_t kLag = 600;
    // A run's end comes 600 * 0.12 = 72 ms after its data, and its slot is held 200 ms more. In
    // those 272 ms about 2,260 runs start, over twice the 1,024 slots.
    constexpr uint64_t kApart_ns = 120000;
    for (uint64_t i = 0; i < kRuns + kLag; ++i) {
        const uint64_t at = t0 + i * kApart_ns;
        // The last 600 turns of the loop send no data, only the ends still due.
        for (uint64_t seq = 0; seq < 3 && i < kRuns; ++seq) check.add(stamped(&data, i, seq, at, at));
        if (i >= kLag) check.add(stamped(&data, i - kLag, 3, at, at, StampKind::end));
    }
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_GT(f.beyond_cap, 0) << "the flood did not fill the slots";
    EXPECT_EQ(f.counts.lost, 0) << dgram::lines("", f);
    EXPECT_EQ(f.ends_missing, 0);
    // A run is four datagrams, three of data and one end. For a followed run they appear as three
    // received and one in runs; for the rest the four are in beyond_cap.
    EXPECT_EQ(f.counts.received + f.beyond_cap + f.runs, static_cast<long>(4 * kRuns))
        << "each datagram is a followed run's, its end, or beyond the cap";
    EXPECT_FALSE(check.failed(true));
}

// Ends that announce 2^64 - 1 numbers: each run's lost stops at LONG_MAX,
// and so do the totals, in whole figures.
TEST(DgramCheckRuns, CraftedEndsOfTwoToTheSixtyFourNumbersKeepEveryFigureWhole) {
    dgram::Check check;
    std::string data;
    for (uint64_t run = 1; run <= 3; ++run) {
        check.add(stamped(&data, run, 0, 1000, 2000));
        // With only number 0 received, this end leaves 2^64 - 2 lost, more than a long can hold.
        // Adding up three runs that each stand at LONG_MAX must not overflow either.
        check.add(stamped(&data, run, UINT64_MAX, 1000, 2000, StampKind::end));
    }
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(f.counts.lost, LONG_MAX);
    EXPECT_EQ(f.counts.received, 3);
    // The first 50 characters hold the two counts and the percentage, and stop at the r of
    // reordered.
    EXPECT_EQ(dgram::lines("", f).substr(0, 50), "received 3, lost 9223372036854775807 (100.00 %), r");
}

// A run whose numbers begin near 2^64 and wrap: the numbers before the wrap
// are far ahead of none, foreign to the run, and the run's foreign and the
// totals' are one figure.
TEST(DgramCheckRuns, ARunThatWrapsHasItsForeignOnItsOwnLineAndInTheTotals) {
    dgram::Check check;
    std::string data;
    // The 50 numbers from here up to 2^64 - 1 come first; the unsigned seq++ then wraps to 0 and
    // the next 50 are 0 to 49. The end at 50 covers only the second half.
    uint64_t seq = UINT64_MAX - 49;
    for (int i = 0; i < 100; ++i) check.add(stamped(&data, 7, seq++, 1000, 2000));
    check.add(stamped(&data, 7, 50, 1000, 2000, StampKind::end));
    const std::vector<dgram::RunFigures> runs = check.runs();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].counts.foreign, 50);
    EXPECT_EQ(runs[0].counts.received, 50);
    EXPECT_EQ(check.figures(std::nullopt).counts.foreign, 50);
    EXPECT_EQ(dgram::json(check.figures(std::nullopt), runs)["runs"][0]["foreign"], 50);
}

// A flood of two runs and bytes of no run, reordered, repeated, damaged, cut,
// far ahead and past their ends: every count of the totals is the sum of the
// runs', and foreign adds only what belonged to no run.
TEST(DgramCheckRuns, EveryTotalIsTheSumOfTheRunsAndWhatBelongedToNone) {
    // A fixed seed makes the same script each time, so a failure can be repeated.
    std::mt19937 random(20270104);
    // Both runs start with an intact datagram. A damaged one of a run not yet followed would count
    // as foreign to no run, and junk alone would no longer explain the difference below.
    std::string arrivals = "0 R0";
    long junk = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto pick = static_cast<unsigned>(random() % 100);
        // Drawing from 400 numbers some 3,000 times makes repeats and steps back frequent.
        const std::string number = std::to_string(random() % 400);
        if (pick < 3) {
            arrivals += " J";
            ++junk;
        } else if (pick < 5) {
            arrivals += pick == 3 ? " M" : " F";
        } else if (pick < 8) {
            arrivals += " " + number + (pick == 5 ? "!" : "/");
        } else if (pick < 9) {
            // Ends go to the plain run only and name random counts, so datagrams received earlier
            // are turned foreign in the midst of the flood. The R run gets plain data alone and
            // never ends.
            arrivals += " E" + number;
        } else {
            arrivals += (pick % 2 == 0 ? " R" : " ") + number;
        }
    }
    dgram::Check check;
    feed(check, arrivals);
    const dgram::TotalFigures total = check.figures(std::nullopt);
    dgram::Counts sum;
    long outside = 0;
    long ends_missing = 0;
    for (const dgram::RunFigures& run : check.runs()) {
        sum += run.counts;
        outside += run.latency_outside;
        ends_missing += *run.end_seen ? 0 : 1;
    }
    EXPECT_EQ(total.runs, 2);
    EXPECT_EQ(total.counts.received, sum.received);
    EXPECT_EQ(total.counts.lost, sum.lost);
    EXPECT_EQ(total.counts.reordered, sum.reordered);
    EXPECT_EQ(total.counts.duplicated, sum.duplicated);
    EXPECT_EQ(total.counts.damaged, sum.damaged);
    // Only the J words belong to no run; the far-ahead numbers and those past the end are in their
    // run's own foreign.
    EXPECT_EQ(total.counts.foreign, sum.foreign + junk);
    EXPECT_EQ(total.latency_outside, outside);
    EXPECT_EQ(total.ends_missing, ends_missing);
    // Without these two a script that happened to produce nothing unusual would pass the sums
    // above trivially.
    EXPECT_GT(sum.foreign, 0);
    EXPECT_GT(sum.duplicated + sum.reordered + sum.damaged, 0);
}

// Half the stamps 10^18 ns before the epoch or 10^12 ns ahead: counted
// outside, and the jitter is the other half's alone.
TEST(DgramCheckJitter, AbsurdStampTimesAreLeftOutOfIt) {
    dgram::Check with_absurd;
    dgram::Check without;
    std::string data;
    const uint64_t t0 = uint64_t{1} << 60;
    for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t at = t0 + i * 1000000;
        // The transit time moves between 20 and 38 us in steps of 3, so that the reference has a
        // jitter to compare.
        const uint64_t sent = at - 20000 - (i % 7) * 3000;
        if (i % 2 == 1) {
            // Odd numbers alternate between the two absurdities: 1, 5, 9 are stamped 10^18 ns
            // before zero, wrapped to unsigned, and 3, 7, 11 are stamped 1,000 s after they
            // arrive.
            const uint64_t absurd = i % 4 == 1 ? 0 - uint64_t{1000000000000000000} : at + 1000000000000;
            with_absurd.add(stamped(&data, 5, i, absurd, at));
            continue;
        }
        with_absurd.add(stamped(&data, 5, i, sent, at));
        // This check sees the even numbers only. It counts the odd ones as lost, which is not
        // compared; its jitter is what the other must show if an absurd stamp neither enters the
        // figure nor becomes the base for the next change.
        without.add(stamped(&data, 5, i, sent, at));
    }
    const dgram::TotalFigures f = with_absurd.figures(std::nullopt);
    EXPECT_EQ(f.latency_outside, 100);
    EXPECT_GT(without.figures(std::nullopt).latency.jitter_us, 1.0);
    EXPECT_DOUBLE_EQ(f.latency.jitter_us, without.figures(std::nullopt).latency.jitter_us);
    EXPECT_DOUBLE_EQ(with_absurd.runs().front().latency.jitter_us, without.runs().front().latency.jitter_us);
}

// 5,000 runs paced 2,000 a second, each ended at once: the ones still
// lingering 200 ms after their end count toward the ended runs that keep
// figures of their own.
TEST(DgramCheckRuns, AtMostFourThousandEndedRunsKeepTheirOwnFiguresLingeringOnesIncluded) {
    dgram::Check check;
    std::string data;
    const uint64_t t0 = uint64_t{1} << 60;
    constexpr uint64_t kRuns = 5000;
    for (uint64_t i = 0; i < kRuns; ++i) {
        // 0.5 ms apart, 200 ms of lingering covers about 400 runs, within the slots, so no run is
        // beyond the cap. Of 5,000 runs 4,096 keep their figures and 904 are folded.
        const uint64_t at = t0 + i * 500000;
        check.add(stamped(&data, i, 0, at, at));
        check.add(stamped(&data, i, 1, at, at, StampKind::end));
    }
    const dgram::TotalFigures f = check.figures(std::nullopt);
    EXPECT_EQ(check.runs().size(), dgram::Check::kEndedKept);
    EXPECT_EQ(f.runs, static_cast<long>(kRuns));
    EXPECT_EQ(f.folded, static_cast<long>(kRuns - dgram::Check::kEndedKept));
    EXPECT_EQ(f.counts.received, static_cast<long>(kRuns));
    EXPECT_EQ(f.counts.lost, 0);
}

TEST(DgramCheckWindow, GrowsWithTheRunsReorderingUpToItsShare) {
    dgram::Check check;
    // Number 1 is 9,999 behind the highest and makes the window grow. The first 5000 is then the
    // second reordered one, and its repeat is recognised.
    feed(check, "0 10000 1 5000 5000");
    dgram::RunFigures f = check.runs().front();
    EXPECT_EQ(f.counts.reordered, 2);
    EXPECT_EQ(f.counts.duplicated, 1) << "the window grew to tell 5000 twice";
    // window is set only when a run holds less than its reordering asks for.
    EXPECT_FALSE(f.window);
    // 1,024 runs share 32 MiB: 32 KiB each, less than a reordering of 2^16 asks.
    dgram::Check crowded;
    std::string data;
    // A run for every slot brings each one's share down to 32 KiB. Run 7 then jumps to 100,000 and
    // gets 40,000 twice, 60,000 behind and out of reach of its 32,768 numbers. Both count as
    // reordered, so lost is 100,001 - 4 = 99,997.
    for (uint64_t run = 0; run < 1024; ++run) crowded.add(stamped(&data, run, 0, 0, 1000));
    for (const uint64_t seq : {uint64_t{100000}, uint64_t{40000}, uint64_t{40000}})
        crowded.add(stamped(&data, 7, seq, 0, 1000));
    // The runs are listed by first arrival and began with run 0, so index 7 is run 7.
    f = crowded.runs()[7];
    ASSERT_TRUE(f.window);
    EXPECT_EQ(*f.window, 32768U);
    EXPECT_EQ(f.counts.duplicated, 0) << "beyond the window held, the second 40000 cannot be told";
    const std::string text = dgram::lines("", f);
    EXPECT_EQ(text.substr(0, text.find("\nrun 0000000000000007: latency")),
              "run 0000000000000007: from -, window 32768; end not seen\n"
              "run 0000000000000007: received 4, lost 99997 (100.00 %), reordered 2, duplicated 0, damaged 0");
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
        // The same rank as a percentile by count: p times the number of values, rounded up, less
        // one for the index. For 0.5 of 100,000 values that is index 49,999.
        const uint64_t exact = values[static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1];
        // The extra 0.5 is for whole microseconds at the low end. Below 50 us the whole tolerance
        // is under 1, so there the value must match exactly.
        EXPECT_NEAR(static_cast<double>(h.percentile(p)), static_cast<double>(exact),
                    0.01 * static_cast<double>(exact) + 0.5)
            << "p" << p;
    }
    // The maximum has no tolerance: it must be the largest value itself, not its bucket's.
    EXPECT_EQ(h.max(), values.back());
}

// recv --check as a program, with load's runs from processes of their own.
class DgramCheckProgram : public test::Dgram {};

// Takes the port in network byte order, as udp_port_of returns it.
std::string udp_to(uint16_t port) { return "udp:127.0.0.1:" + std::to_string(ntohs(port)); }

struct RunLine {
    std::string run;
    long received = 0, lost = 0, duplicated = 0;
};

// The per-run lines of a check's whole-run figures.
std::vector<RunLine> run_lines(const std::string& err) {
    // \1 holds the three lines to one run. The address must be followed directly by a newline, so
    // a run marked as without an end does not match and is missing from the result. The last line
    // stops short of its newline, which the next match needs as its first character.
    const std::regex line(
        R"(\ncheck: run ([0-9a-f]{16}): from 127\.0\.0\.1:\d+\ncheck: run \1: received (\d+), lost (\d+) )"
        R"(\(\d+\.\d\d %\), reordered \d+, duplicated (\d+), damaged \d+\ncheck: run \1: latency [^\n]*)");
    std::vector<RunLine> lines;
    for (auto m = std::sregex_iterator(err.begin(), err.end(), line); m != std::sregex_iterator(); ++m)
        lines.push_back({(*m)[1], std::stol((*m)[2]), std::stol((*m)[3]), std::stol((*m)[4])});
    return lines;
}

// A figure of the totals' counts line, or of the socket's line after it, of
// a check's whole-run figures.
long totals_figure(const std::string& err, const std::string& name) {
    std::smatch line;
    // A run's own count line starts with "check: run", so it cannot be taken for the totals'. -1
    // stands for a figure that is not there, as 0 is a real value.
    if (!std::regex_search(err, line, std::regex("\ncheck: received [^\n]*\ncheck: [^\n]*"))) return -1;
    const std::string text = line.str();
    std::smatch m;
    return std::regex_search(text, m, std::regex("(: |, )" + name + R"( (\d+))")) ? std::stol(m[2]) : -1;
}

TEST_F(DgramCheckProgram, SixteenLoadsIntoOneCheckAreEachCounted) {
    Process check(dgram({"recv", "udp", "0", "--check", "--timeout", "8"}));
    const uint16_t port = test::udp_port_of(check);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<Process>> loads;
    loads.reserve(16);
    for (int i = 0; i < 16; ++i)
        loads.push_back(std::make_unique<Process>(dgram({"load", udp_to(port), "--rate", "4000", "--count", "400"})));
    long tried = 0;
    for (auto& load : loads) {
        const Finished l = load->finish();
        long sent = 0;
        long failed = 0;
        // The second number is read only if the text between matches too, so a result of 2 also
        // confirms that load reports three end datagrams.
        ASSERT_EQ(std::sscanf(l.output.err.c_str(), "load: sent %ld and 3 end datagrams, failed %ld", &sent, &failed),
                  2)
            << l.output.err;
        EXPECT_EQ(sent + failed, 400);
        tried += sent + failed;
    }
    const Finished r = check.finish();
    const std::vector<RunLine> runs = run_lines(r.output.err);
    ASSERT_EQ(runs.size(), 16U) << r.output.err;
    long received = 0;
    long lost = 0;
    long duplicated = 0;
    for (const RunLine& run : runs) {
        // Distinct numbers received and numbers lost must make up the 400 tried, whether or not
        // the kernel dropped some on a busy machine.
        EXPECT_EQ(run.received - run.duplicated + run.lost, 400) << run.run;
        received += run.received;
        lost += run.lost;
        duplicated += run.duplicated;
    }
    EXPECT_EQ(received - duplicated + lost, tried);
    EXPECT_EQ(totals_figure(r.output.err, "received"), received) << r.output.err;
    EXPECT_EQ(totals_figure(r.output.err, "runs"), 16);
    EXPECT_EQ(totals_figure(r.output.err, "foreign"), 0);
    EXPECT_EQ(r.output.err.find("end not seen"), std::string::npos) << "it ended once every run had";
    // Loss is allowed here, but the exit status has to agree with what was reported.
    EXPECT_EQ(r.exit_code, lost == 0 && duplicated == 0 ? 0 : 1) << r.output.err;
}

TEST_F(DgramCheckProgram, OverlappingRunsAreEachCounted) {
    Process check(dgram({"recv", "udp", "0", "--check", "--timeout", "8"}));
    const uint16_t port = test::udp_port_of(check);
    std::vector<std::unique_ptr<Process>> loads;
    for (int i = 0; i < 3; ++i) {
        // A run lasts 0.6 s and the next begins 0.3 s after it, so when the first ends the second
        // is under way, and the check must not finish on the first end.
        if (i > 0) usleep(300000);
        loads.push_back(
            std::make_unique<Process>(dgram({"load", udp_to(port), "--rate", "1000", "--duration", "0.6"})));
    }
    long sent = 0;
    for (auto& load : loads) {
        long n = 0;
        EXPECT_EQ(std::sscanf(load->finish().output.err.c_str(), "load: sent %ld", &n), 1);
        sent += n;
    }
    const Finished r = check.finish();
    EXPECT_EQ(run_lines(r.output.err).size(), 3U) << r.output.err;
    EXPECT_EQ(totals_figure(r.output.err, "received"), sent) << r.output.err;
    EXPECT_EQ(totals_figure(r.output.err, "foreign"), 0);
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DgramCheckProgram, RunsWaitsForThatManyRunsOneAfterAnother) {
    Process check(dgram({"recv", "udp", "0", "--check", "--runs", "3", "--timeout", "8"}));
    const uint16_t port = test::udp_port_of(check);
    for (int i = 0; i < 3; ++i) {
        // Past the 200 ms after which check would end by itself.
        if (i > 0) usleep(400000);
        // run_program returns once load has ended, so the runs do not overlap and the pause above
        // is a true gap between them.
        EXPECT_EQ(test::run_program(dgram({"load", udp_to(port), "--count", "100", "--rate", "0"})).exit_code, 0);
    }
    const Finished r = check.finish();
    EXPECT_EQ(totals_figure(r.output.err, "runs"), 3) << r.output.err;
    EXPECT_EQ(totals_figure(r.output.err, "received"), 300);
    EXPECT_EQ(r.exit_code, 0);
    // Without --runs the check ends after the first.
    Process once(dgram({"recv", "udp", "0", "--check", "--timeout", "8"}));
    // The same command but for --runs: the one run's 100 datagrams are enough to end it with
    // status 0.
    const uint16_t once_port = test::udp_port_of(once);
    test::run_program(dgram({"load", udp_to(once_port), "--count", "100", "--rate", "0"}));
    const Finished first = once.finish();
    EXPECT_EQ(totals_figure(first.output.err, "runs"), 1) << first.output.err;
    EXPECT_EQ(first.exit_code, 0);
}

// The last datagrams of a run and all three of its ends lost: its tail is
// unknown, which fails a check ended by -i or -w, and not one stopped.
struct TailLost : test::Case {
    std::vector<std::string> ending;  // recv's options
    bool stop;                        // a SIGTERM ends it
    int status;
};

class DgramCheckTailLost : public test::Dgram, public ::testing::WithParamInterface<TailLost> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramCheckTailLost,
                         ::testing::Values(TailLost{{"Idle"}, {"--idle", "0.3"}, false, 1},
                                           TailLost{{"Timeout"}, {"--timeout", "0.8"}, false, 1},
                                           TailLost{{"Stopped"}, {}, true, 0}),
                         test::CaseName());

TEST_P(DgramCheckTailLost, FailsUnlessTheEndWasAskedFor) {
    std::vector<std::string> args = {"recv", "udp", "0", "--check"};
    args.insert(args.end(), GetParam().ending.begin(), GetParam().ending.end());
    Process check(dgram(args));
    const uint16_t port = test::udp_port_of(check);
    test::UdpPeer sender;
    std::string d = dgram::stamp_frame(64);
    // Numbers 0 to 99 without a gap and no end after them: nothing shows as lost, and the missing
    // end is the only thing that can fail the check.
    for (uint64_t seq = 0; seq < 100; ++seq) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        dgram::write_stamp(d, {StampKind::data, 0xfeed, seq, dgram::nanoseconds(now)});
        sender.send_to(port, d);
    }
    if (GetParam().stop) {
        ASSERT_TRUE(check.wait_until_waiting(SIGTERM));
        // The report must hold all 100 datagrams, so the signal waits 100 ms after the last was
        // sent.
        usleep(100000);
        kill(check.pid(), SIGTERM);
    }
    const Finished r = check.finish();
    EXPECT_NE(r.output.err.find("check: received 100, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, "
                                "foreign 0\ncheck: dropped 0, runs 1; end not seen for 1 of 1 run\ncheck: latency "),
              std::string::npos)
        << r.output.err;
    EXPECT_EQ(r.exit_code, GetParam().status);
}

// Loss that nftables injects, in a network namespace of the test's own: 1 %
// of the data datagrams (byte 5 of the payload, the kind, is 0), none of
// the ends. The runs' lost add up to what nft counted.
TEST_F(DgramCheckProgram, LossThatNftablesInjectsIsEachRunsLoss) {
    if (const std::string why = test::unshare_unavailable("-n"); !why.empty()) GTEST_SKIP() << why;
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nftables is not installed";
    // The rule reads 8 bits at bit 104 of the transport header: 104 / 8 = 13, less the 8 bytes of
    // the UDP header, is byte 5 of the payload. Loopback is down in a new namespace and has to be
    // brought up. The loads start once the check says it is receiving. "|| true" is needed because
    // the check exits with 1 on loss, which set -e would take as a failure of the script. The only
    // output is the packet counter that sed picks out.
    const std::string script = R"(set -e
ip link set lo up
nft add table inet loss
nft add chain inet loss out '{ type filter hook output priority 0; }'
nft add rule inet loss out udp dport 9 '@th,104,8' 0 numgen random mod 100 0 counter drop
')" DGRAM_PROGRAM R"(' recv udp 127.0.0.1:9 --check --json --timeout 8 >check.json 2>check.err &
check=$!
while ! grep -q receiving check.err; do sleep 0.01; done
for i in 1 2 3 4; do ')" DGRAM_PROGRAM R"(' load udp:127.0.0.1:9 --rate 10000 --count 2000 2>/dev/null & done
wait $check || true
nft list chain inet loss out | sed -n 's/.*counter packets \([0-9]*\) .*/\1/p'
)";
    const Finished in_ns = test::run_program(
        {"/usr/bin/unshare", "-n", "/bin/sh", "-c", "cd '" + dir.path() + "' && " + script}, "", 15000);
    ASSERT_EQ(in_ns.exit_code, 0) << in_ns.output.err;
    const long dropped_by_nft = std::stol(in_ns.output.out);
    const nlohmann::json j = nlohmann::json::parse(test::read_file(dir.file("check.json")));
    ASSERT_EQ(j["runs"].size(), 4U) << j.dump();
    long lost = 0;
    for (const auto& run : j["runs"]) {
        // Holds run by run, so a loss charged to the wrong run fails even when the sum is right.
        EXPECT_EQ(run["received"].get<long>() - run["duplicated"].get<long>() + run["lost"].get<long>(), 2000);
        EXPECT_TRUE(run["end_seen"].get<bool>());
        lost += run["lost"].get<long>();
    }
    // 8,000 data datagrams at 1 % lose about 80, so zero would mean that the rule never matched.
    EXPECT_GT(dropped_by_nft, 0);
    EXPECT_EQ(lost, dropped_by_nft + j["dropped"].get<long>()) << "the kernel's own drops at the socket aside";
    EXPECT_EQ(j["lost"], lost);
}

// A report of over a megabyte on the data output reaches a reader through a
// real pipe whole: `cat`, which keeps up, after a run that its idle limit
// (a time limit, however long the sending took) or a stop ended; one
// started half a second after the last datagram, once the run has ended by
// itself. The sender's long name makes each run's object long.
struct PipedReport : test::Case {
    std::string end;  // recv's ending option, if any
    bool late_reader;
    bool one_run_unended;
    bool stopped;  // by SIGTERM once all is sent
    int status;
};

class DgramCheckPipedReport : public test::Dgram, public ::testing::WithParamInterface<PipedReport> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramCheckPipedReport,
                         ::testing::Values(PipedReport{{"ByItsIdleLimitToCat"}, "-i0.5", false, true, false, 1},
                                           PipedReport{{"ByAStopToCat"}, "-w20", false, true, true, 0},
                                           PipedReport{{"ByItselfToALateReader"}, "-w20", true, false, false, 0}),
                         test::CaseName());

TEST_P(DgramCheckPipedReport, ReachesTheReaderWhole) {
    const std::string path = dir.file("check");
    int pipe_ends[2];
    // Close-on-exec keeps stray copies of the pipe out of the child processes; with a copy of the
    // writing end left open, cat would wait for an end of file that never comes.
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    test::Fd reader_end(pipe_ends[0]);
    test::Fd writer_end(pipe_ends[1]);
    const test::Fd nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
    const test::Fd report(open(dir.file("report.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Process check(dgram({"recv", "unix:" + path, "--check", "--json", GetParam().end}),
                  Process::Streams{nothing.get(), writer_end.get()});
    writer_end = test::Fd();  // the reader sees the end when check's goes
    std::unique_ptr<Process> cat;
    auto start_cat = [&] {
        cat = std::make_unique<Process>(std::vector<std::string>{"/bin/cat"},
                                        Process::Streams{reader_end.get(), report.get()});
        // The test lets go of its own copy, so that cat is the pipe's only reader.
        reader_end = test::Fd();
    };
    if (!GetParam().late_reader) start_cat();
    ASSERT_TRUE(check.wait_for_err("dgram: receiving on")) << check.err_so_far();
    const test::Fd sender = test::bound_unix_socket(dir.file(std::string(80, 's')));
    // More than the 4,096 ended runs that keep figures of their own, so the report is at its
    // longest and some runs are folded.
    constexpr uint64_t kRuns = 4500;
    std::string data;
    auto send = [&](uint64_t run, StampKind kind, uint64_t seq) {
        data = dgram::stamp_frame(64);
        dgram::write_stamp(data, {kind, run, seq, 0});
        return test::send_unix(sender.get(), path, data);
    };
    // Without its end this run keeps the check from finishing by itself, so that the idle limit or
    // the stop does it.
    if (GetParam().one_run_unended) {
        ASSERT_TRUE(send(kRuns + 1, StampKind::data, 0));
    }
    // 20 runs every 5 ms are 4,000 a second, of which 200 ms hold about 800 slots.
    for (uint64_t run = 1; run <= kRuns; ++run) {
        ASSERT_TRUE(send(run, StampKind::data, 0) && send(run, StampKind::end, 1)) << run;
        // An ended run holds its slot for 200 ms: 4,000 a second stay within
        // the 1,024, in bursts that cost few sleeps.
        if (run % 20 == 0) usleep(5000);
    }
    if (GetParam().stopped) {
        // The stop comes only when everything sent has been counted, so that the report's figures
        // are known. The one more is the unended run, which the stopped case includes.
        ASSERT_TRUE(test::figures_reach(check, "check: received " + std::to_string(kRuns + 1) + ","));
        kill(check.pid(), SIGTERM);
    }
    if (GetParam().late_reader) {
        // Until cat starts nobody reads the pipe, so the check must hold on to a report that the
        // pipe cannot take in one go.
        usleep(500000);
        start_cat();
    }
    const Finished r = check.finish(15000);
    EXPECT_EQ(r.exit_code, GetParam().status) << r.output.err.substr(r.output.err.rfind("\ncheck: received"));
    EXPECT_EQ(cat->finish().exit_code, 0);
    const std::string text = test::read_file(dir.file("report.json"));
    // Many times the 64 KiB that a Linux pipe holds by default, so the report cannot have gone out
    // in a single write.
    EXPECT_GT(text.size(), size_t{1} << 20);
    nlohmann::json j;
    // A report cut short is no valid JSON, so parsing it is the test of its being whole.
    ASSERT_NO_THROW(j = nlohmann::json::parse(text)) << text.size() << " bytes: " << text.substr(text.size() - 80);
    const uint64_t runs = kRuns + (GetParam().one_run_unended ? 1 : 0);
    // Folded runs have no object of their own; they and the listed ones together must be every run
    // sent.
    EXPECT_EQ(j["runs"].size() + j["folded"].get<size_t>(), runs);
    EXPECT_EQ(j["received"].get<uint64_t>(), runs);
}

// A reader that takes 4 KiB every 80 ms: a stop is not held up by it beyond
// the output's last pause, and the report it could not take whole is said.
TEST_F(DgramCheckProgram, AStopIsNotHeldByASlowReaderAndACutReportIsSaid) {
    const std::string path = dir.file("check");
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const test::Fd reader_end(pipe_ends[0]);
    test::Fd writer_end(pipe_ends[1]);
    const test::Fd nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
    Process check(dgram({"recv", "unix:" + path, "--check", "--json"}),
                  Process::Streams{nothing.get(), writer_end.get()});
    writer_end = test::Fd();
    // 4 KiB every 80 ms is about 50 KiB a second, so the report of a thousand runs would take
    // seconds. The read returns 0 once the check has gone and the pipe is empty, which ends the
    // thread before its 400 turns.
    std::thread slow([&] {
        char chunk[4096];
        for (int i = 0; i < 400 && read(reader_end.get(), chunk, sizeof chunk) > 0; ++i) usleep(80000);
    });
    ASSERT_TRUE(check.wait_for_err("dgram: receiving on")) << check.err_so_far();
    const test::Fd sender = test::unix_socket();
    std::string data;
    // With the unended run these are 1,001 runs, within the 1,024 slots, so no pacing is needed.
    for (uint64_t run = 1; run <= 1000; ++run) {
        for (const StampKind kind : {StampKind::data, StampKind::end}) {
            data = dgram::stamp_frame(64);
            dgram::write_stamp(data, {kind, run, kind == StampKind::data ? 0U : 1U, 0});
            ASSERT_TRUE(test::send_unix(sender.get(), path, data));
        }
    }
    data = dgram::stamp_frame(64);
    dgram::write_stamp(data, {StampKind::data, 5000, 0, 0});  // a run that keeps it from ending by itself
    ASSERT_TRUE(test::send_unix(sender.get(), path, data));
    ASSERT_TRUE(test::figures_reach(check, "check: received 1001,"));
    const auto stopped = std::chrono::steady_clock::now();
    kill(check.pid(), SIGTERM);
    const Finished r = check.finish();
    // Measured before the join, because the reader still has to empty the pipe at its own pace.
    const auto took = std::chrono::steady_clock::now() - stopped;
    slow.join();
    // The cut report is told on the error output and does not change the exit status.
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took, std::chrono::milliseconds(MY_SOCKET_SANITIZED ? 3000 : 1000));
    EXPECT_NE(r.output.err.find("\ncheck: the report was not written whole: the reader did not take it in time\n"),
              std::string::npos)
        << r.output.err.substr(r.output.err.rfind("check: received"));
}

}  // namespace
