// The live line on a terminal: its own rules in a child whose standard
// error is a pseudo-terminal of the test's.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "dgram/core/live_line.h"
#include "dgram/core/output.h"
#include "dgram/core/signals.h"
#include "support/cases.h"
#include "support/process.h"
#include "support/terminal.h"

namespace {

using dgram::LiveLine;
using test::Finished;
using test::Transcript;

// The line's erasing: back to the line's start, and the rest of it cleared.
const std::string kErased = "\r\x1b[K";

// ---- The line's own rules, in a child ---------------------------------------

// A child with descriptors 1 and 2 on `writer`, as the tool has them,
// TERM set to `term`.
Finished with_standard_error_on(int writer, const char* term, const std::function<int()>& fn) {
    return test::in_child([&] {
        dup2(writer, STDOUT_FILENO);
        dup2(writer, STDERR_FILENO);
        setenv("TERM", term, 1);
        return fn();
    });
}

struct Width : test::Case {
    unsigned short columns;  // as the terminal tells them; 0: none
    size_t shown;            // of the words
};

class LiveLineWidth : public testing::TestWithParam<Width> {};

TEST_P(LiveLineWidth, IsOneColumnShortOfTheTerminalAndAtMostAHundred) {
    Transcript tty = Transcript::terminal(GetParam().columns);
    const Finished child = with_standard_error_on(tty.writer(), "xterm", [] {
        dgram::Signals signals;
        const test::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        dgram::Output data(null.get(), signals);
        const auto start = LiveLine::Clock::now();
        LiveLine live(
            true, data, [](dgram::PerSecond&, LiveLine::Clock::time_point) { return std::string(150, 'x'); }, start);
        live.update(start + LiveLine::kEvery);
        return 0;
    });
    tty.close_writer();
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(tty.read_to_end(), "\r" + std::string(GetParam().shown, 'x') + "\x1b[K" + kErased);
}

INSTANTIATE_TEST_SUITE_P(Terminals, LiveLineWidth,
                         testing::Values(Width{{"Narrow"}, 30, 29}, Width{{"Wide"}, 200, 99}, Width{{"Untold"}, 0, 79}),
                         test::CaseName());

using dgram_seconds = std::chrono::seconds;

// Each other writer erases the line first: the library's printf on
// descriptor 1 and perror on 2, the tool's own line, and the data output on
// the same terminal, whose unfinished line holds the live line back. The
// streams are the process's own again once the line has ended.
TEST(LiveLine, GoesBeforeEveryOtherWriterAndComesBackAfterAWholeLine) {
    Transcript tty = Transcript::terminal();
    const Finished child = with_standard_error_on(tty.writer(), "xterm", [&] {
        dgram::Signals signals;
        dgram::Output data(tty.writer(), signals);
        std::FILE* const out = stdout;
        std::FILE* const err = stderr;
        const auto start = LiveLine::Clock::now();
        LiveLine live(
            true, data,
            [&](dgram::PerSecond&, LiveLine::Clock::time_point now) {
                return "live " + std::to_string(std::chrono::duration_cast<dgram_seconds>(now - start).count());
            },
            start);
        auto at = [&](int s) { live.update(start + dgram_seconds(s)); };
        at(1);
        std::printf("library line\n");
        at(2);
        errno = ECONNREFUSED;
        std::perror("perror");
        at(3);
        data.write("data ");
        data.flush();
        at(4);
        data.write("line\n");
        data.flush();
        std::fprintf(stderr, "tool line\n");
        at(5);
        live.end();
        std::printf("after\n");
        return stdout == out && stderr == err ? 0 : 1;
    });
    tty.close_writer();
    EXPECT_EQ(child.exit_code, 0) << "the streams put back";
    EXPECT_EQ(tty.read_to_end(), "\rlive 1\x1b[K" + kErased + "library line\n\rlive 2\x1b[K" + kErased +
                                     "perror: Connection refused\n\rlive 3\x1b[K" + kErased +
                                     "data line\ntool line\n\rlive 5\x1b[K" + kErased + "after\n");
}

struct Unwanted : test::Case {
    bool terminal;  // the standard error on a terminal, else on a pipe
    bool wanted;    // no --interval
    const char* term;
};

class LiveLineOff : public testing::TestWithParam<Unwanted> {};

TEST_P(LiveLineOff, DrawsNothingAndLeavesTheStreams) {
    Transcript where = GetParam().terminal ? Transcript::terminal() : Transcript::pipe();
    const Finished child = with_standard_error_on(where.writer(), GetParam().term, [&] {
        dgram::Signals signals;
        dgram::Output data(where.writer(), signals);
        std::FILE* const err = stderr;
        const auto start = LiveLine::Clock::now();
        LiveLine live(
            GetParam().wanted, data, [](dgram::PerSecond&, LiveLine::Clock::time_point) { return std::string("live"); },
            start);
        live.update(start + LiveLine::kEvery);
        std::fprintf(stderr, "tool line\n");
        return !live.on() && !live.next() && stderr == err ? 0 : 1;
    });
    where.close_writer();
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(where.read_to_end(), "tool line\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, LiveLineOff,
                         testing::Values(Unwanted{{"Pipe"}, false, true, "xterm"},
                                         Unwanted{{"Interval"}, true, false, "xterm"},
                                         Unwanted{{"DumbTerminal"}, true, true, "dumb"}),
                         test::CaseName());

}  // namespace
