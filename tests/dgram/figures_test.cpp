// The figure lines a person reads, made in this process: the noun of each
// count in the singular or the plural it takes, and every line within 100
// columns whatever the figures are.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dgram/core/check_figures.h"
#include "dgram/core/failures.h"
#include "dgram/core/lines.h"
#include "dgram/core/receiver.h"
#include "dgram/core/relay.h"
#include "dgram/core/runs.h"
#include "dgram/core/senders.h"
#include "support/cases.h"

namespace {

// The widest figures: a count of 10 digits, a latency of an hour (the
// histogram's end), a sender of 21 columns and an interval's ends past a
// day.
constexpr long kCount = 9999999999;
// 3600 s in microseconds. The width test looks for this number and for kCount as literal texts
// ("3600000000", "9999999999"), so a change to either constant needs the same change there, or its
// count of figures falls short.
constexpr uint64_t kHour_us = 3600000000;
// These 22 columns stand before the figures of an interval's lines and so narrow the room for
// them. The text has no ten nines in a row, so the width test does not count it as a figure.
const std::string kWhen = "99990.00-100000.00 s: ";

// The port is taken in host order and stored in network order, as sockaddr_in holds it: 4000 here
// is 4000 again in the expected lines.
dgram::Address sender(const char* ip, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
    return {AF_INET, &in, sizeof in};
}

// Bytes follow n, so one case checks the nouns of datagrams and of bytes together. The last two
// members, nullopt and 0, add nothing to the line: the expected texts end at "0 truncated".
dgram::ReceiveCounts received(long n) { return {n, static_cast<unsigned long long>(n), 0, std::nullopt, 0}; }

std::string sender_lines(long n) {
    dgram::Senders::Figures f;
    f.senders.push_back({sender("127.0.0.1", 4000), {n, static_cast<unsigned long long>(n)}});
    return dgram::Senders::lines("recv: ", f);
}

// The totals with one figure of what the caps and the end did at n.
dgram::TotalFigures totals_with(long dgram::TotalFigures::*figure, long n) {
    // Two runs and a cap of 1024 are the fixed background of the cases: each expected line opens
    // with "runs 2" unless the case sets runs itself, and 1024 shows only beside beyond_cap.
    dgram::TotalFigures f;
    f.runs = 2;
    f.cap = 1024;
    f.*figure = n;
    return f;
}

// The totals' line of what the socket, the caps and the end did.
std::string socket_line(const dgram::TotalFigures& f) {
    // The first line read holds the other totals and is overwritten by the second. If there is no
    // second line after the first one's newline, the result is an empty string, which matches no
    // expected text.
    std::istringstream lines(dgram::lines("check: ", f));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    return line;
}

// The text is made by a function, so that the formatting runs inside the test that checks it and
// not while the cases are being listed.
struct Words : test::Case {
    std::function<std::string()> make;
    std::string text;
};

class DgramFigureWords : public ::testing::TestWithParam<Words> {};

// Each noun is tried at 1 and at 2, where it changes. At 0 the received and sender lines take the
// plural ("0 datagrams"), while a figure of the socket's line is left out altogether, leaving
// "check: runs 2".
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramFigureWords,
    ::testing::Values(
        Words{{"ReceivedNone"},
              [] { return received(0).lines("recv: "); },
              "recv: received 0 datagrams, 0 bytes, 0 truncated\n"},
        Words{{"ReceivedOne"},
              [] { return received(1).lines("recv: "); },
              "recv: received 1 datagram, 1 byte, 0 truncated\n"},
        Words{{"ReceivedTwo"},
              [] { return received(2).lines("recv: "); },
              "recv: received 2 datagrams, 2 bytes, 0 truncated\n"},
        Words{{"SenderNone"}, [] { return sender_lines(0); }, "recv: from 127.0.0.1:4000: 0 datagrams, 0 bytes\n"},
        Words{{"SenderOne"}, [] { return sender_lines(1); }, "recv: from 127.0.0.1:4000: 1 datagram, 1 byte\n"},
        Words{{"SenderTwo"}, [] { return sender_lines(2); }, "recv: from 127.0.0.1:4000: 2 datagrams, 2 bytes\n"},
        Words{{"CapsAndEndNone"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::folded, 0)); },
              "check: runs 2"},
        Words{{"EndNotSeenOne"},
              [] {
                  // The noun here follows the number of runs, not the number of missing ends, so
                  // the singular needs runs at 1 too: "1 of 1 run".
                  dgram::TotalFigures f = totals_with(&dgram::TotalFigures::ends_missing, 1);
                  f.runs = 1;
                  return socket_line(f);
              },
              "check: runs 1; end not seen for 1 of 1 run"},
        Words{{"EndNotSeenTwo"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::ends_missing, 2)); },
              "check: runs 2; end not seen for 2 of 2 runs"},
        Words{{"BeyondTheCapOne"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::beyond_cap, 1)); },
              "check: runs 2; 1 datagram of runs beyond 1024"},
        Words{{"BeyondTheCapTwo"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::beyond_cap, 2)); },
              "check: runs 2; 2 datagrams of runs beyond 1024"},
        Words{{"FoldedOne"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::folded, 1)); },
              "check: runs 2; 1 earlier run folded in"},
        Words{{"FoldedTwo"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::folded, 2)); },
              "check: runs 2; 2 earlier runs folded in"},
        Words{{"LatencyOutsideOne"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::latency_outside, 1)); },
              "check: runs 2; 1 latency outside 0 us..1 h"},
        Words{{"LatencyOutsideTwo"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::latency_outside, 2)); },
              "check: runs 2; 2 latencies outside 0 us..1 h"},
        Words{{"TakenAtTheEndOne"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::taken_at_end, 1)); },
              "check: runs 2; 1 datagram taken from the socket's queue at the end"},
        Words{{"TakenAtTheEndTwo"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::taken_at_end, 2)); },
              "check: runs 2; 2 datagrams taken from the socket's queue at the end"},
        Words{{"ArrivingAtTheEndOne"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::arriving_at_end_bytes, 1)); },
              "check: runs 2; 1 byte still arriving at the end, not taken"},
        Words{{"ArrivingAtTheEndTwo"},
              [] { return socket_line(totals_with(&dgram::TotalFigures::arriving_at_end_bytes, 2)); },
              "check: runs 2; 2 bytes still arriving at the end, not taken"}),
    test::CaseName());

TEST_P(DgramFigureWords, TakeTheNounThatFitsTheCount) { EXPECT_EQ(GetParam().make(), GetParam().text); }

dgram::Counts widest_counts() { return {kCount, kCount, kCount, kCount, kCount, kCount}; }

// The last member is a floating-point number, hence 3.6e9 for the same hour.
dgram::Latency widest_latency() { return {kHour_us, kHour_us, kHour_us, kHour_us, kHour_us, 3.6e9}; }

dgram::RunFigures widest_run() {
    dgram::RunFigures f;
    // All 16 hex digits are used and the first is not zero, so the run's name has its full width
    // even if leading zeros were dropped.
    f.run = 0xfedcba9876543210;
    f.from = "255.255.255.255:65535";
    f.counts = widest_counts();
    f.latency = widest_latency();
    f.window = dgram::FollowedRun::kWindowMax;
    f.end_seen = false;
    return f;
}

dgram::IntervalFigures widest_interval() {
    dgram::IntervalFigures f;
    f.counts = widest_counts();
    f.recounted = kCount;
    f.dropped = kCount;
    f.runs = kCount;
    f.latency = widest_latency();
    f.timed_after = kCount;
    return f;
}

dgram::TotalFigures widest_totals() {
    dgram::TotalFigures f;
    f.counts = widest_counts();
    f.dropped = kCount;
    // runs is printed twice once ends are missing, as in "runs 2; end not seen for 2 of 2 runs",
    // so it makes two of the 22 figures that CheckTotals expects.
    f.runs = f.ends_missing = f.folded = f.beyond_cap = f.latency_outside = kCount;
    f.cap = 1024;
    f.latency = widest_latency();
    f.taken_at_end = f.arriving_at_end_bytes = f.timed_after = kCount;
    return f;
}

// One named sender and the line for the others have two counts each, datagrams and bytes, which
// makes the 4 figures expected. any_other has to be set along with other.
std::string widest_senders(const std::string& prefix) {
    dgram::Senders::Figures f;
    f.senders.push_back({sender("255.255.255.255", 65535), {kCount, kCount}});
    f.other = {kCount, kCount};
    f.any_other = true;
    return dgram::Senders::lines(prefix, f);
}

dgram::RelayCounts widest_relay() { return {kCount, kCount, kCount, kCount, kCount, kCount, kCount, kCount, kCount}; }

// Every cause a relay or a load meets, each many times: a count per cause
// is added one by one.
std::string many_failures(const std::string& prefix) {
    dgram::Failures f;
    // After the loop each of the five causes, four errno values and the empty datagram, stands at
    // 12345. That gives the 5 figures that FailedSends expects.
    for (int i = 0; i < 12345; ++i) {
        for (const int err : {ENOENT, ECONNREFUSED, EAGAIN, ENOBUFS}) f.add_errno(err);
        f.add(dgram::kEmptyDatagram);
    }
    return f.lines(prefix);
}

// The two expectations catch different mistakes: prefix a continuation line that lacks its
// beginning, figures a number dropped or cut in two at a line break.
struct Width : test::Case {
    std::function<std::string()> make;
    std::string prefix;  // of every line
    size_t figures;      // the widest figures in all, none lost
};

class DgramFigureWidth : public ::testing::TestWithParam<Width> {};

// A prefix can be longer than what make passes in: for a run the formatter adds "run
// fedcba9876543210: " itself. In an interval that comes to 7 + 22 + 22 = 51 columns before the
// first figure, the tightest case here.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramFigureWidth,
    ::testing::Values(
        Width{{"CheckTotals"}, [] { return dgram::lines("check: ", widest_totals()); }, "check: ", 22},
        Width{{"CheckInterval"},
              [] { return dgram::lines("check: " + kWhen, widest_interval()); },
              "check: " + kWhen,
              16},
        Width{{"CheckRun"}, [] { return dgram::lines("check: ", widest_run()); }, "check: run fedcba9876543210: ", 11},
        Width{{"CheckRunInAnInterval"},
              [] {
                  dgram::RunFigures f = widest_run();
                  // An empty end_seen is a third state beside true and false. The case expects 11
                  // figures just as CheckRun does, so this state must not cost a number.
                  f.end_seen = std::nullopt;
                  return dgram::lines("check: " + kWhen, f);
              },
              "check: " + kWhen + "run fedcba9876543210: ",
              11},
        Width{{"Received"},
              [] {
                  // The fourth count is optional. Given a value here, unlike in received(), it is
                  // printed and makes up the 5 figures.
                  return dgram::ReceiveCounts{kCount, kCount, kCount, kCount, kCount}.lines("recv: ");
              },
              "recv: ",
              5},
        Width{{"ReceivedInAnInterval"},
              [] {
                  return dgram::ReceiveCounts{kCount, kCount, kCount, kCount, kCount}.lines("recv: " + kWhen);
              },
              "recv: " + kWhen,
              5},
        Width{{"SendersInAnInterval"}, [] { return widest_senders("recv: " + kWhen); }, "recv: " + kWhen, 4},
        Width{{"RelayWithReplies"}, [] { return widest_relay().lines("relay: ", true); }, "relay: ", 9},
        Width{
            {"RelayInAnInterval"}, [] { return widest_relay().lines("relay: " + kWhen, true); }, "relay: " + kWhen, 9},
        Width{{"FailedSends"}, [] { return many_failures("relay: failed sends: "); }, "relay: failed sends: ", 5}),
    test::CaseName());

TEST_P(DgramFigureWidth, EveryLineFitsAHundredColumnsWithItsPrefix) {
    const std::string text = GetParam().make();
    std::istringstream lines(text);
    size_t figures = 0;
    for (std::string line; std::getline(lines, line);) {
        // getline has removed the newline, so the size is the line's columns, prefix included.
        EXPECT_LE(line.size(), dgram::kLineWidth) << line;
        EXPECT_EQ(line.rfind(GetParam().prefix, 0), 0U) << line;
        // The search goes on one character after each match, so overlapping matches count: eleven
        // nines would count as two figures. The constants have exactly ten digits and give one
        // each. The blank in "12345 " is the one between a cause's count and its name.
        for (const char* widest : {"9999999999", "3600000000", "12345 "})
            for (size_t at = line.find(widest); at != std::string::npos; at = line.find(widest, at + 1)) ++figures;
    }
    // This also fails a case whose text is empty, for which the loop above checks nothing.
    EXPECT_EQ(figures, GetParam().figures) << text;
}

// A figure wider than the room left goes on a line of its own, whole.
TEST(DgramFittedLines, BreakOnlyBetweenFiguresAndKeepAFigureTooWideWhole) {
    const std::string wide(120, 'w');
    // 120 columns exceed the limit even without the prefix, so the wide figure cannot share a
    // line. The "; " of b is dropped, because b begins a line and a separator is written only
    // between two figures on the same line.
    EXPECT_EQ(dgram::fitted_lines("p: ", {{"a"}, {wide}, {"b", "; "}}), "p: a\np: " + wide + "\np: b\n");
    EXPECT_EQ(dgram::fitted_lines("p: ", {{"a"}, {"b", "; "}}), "p: a; b\n");
    // No figures give no line at all, not a line with the prefix alone.
    EXPECT_EQ(dgram::fitted_lines("p: ", {}), "");
}

}  // namespace
