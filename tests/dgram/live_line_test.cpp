// The live line on a terminal: its own rules in a child whose standard
// error is a pseudo-terminal of the test's, then load, recv --check and
// relay run as programs with their standard error on one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dgram/core/live_line.h"
#include "dgram/core/output.h"
#include "dgram/core/signals.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"
#include "support/process.h"
#include "support/terminal.h"

namespace {

using dgram::LiveLine;
using test::dgram;
using test::Finished;
using test::Process;
using test::Transcript;

// Each drawing of the line: back to the line's start, the words, the rest
// of the line cleared. Its erasing is the same with no words.
const std::regex kDrawing(R"(\r([^\r\n\x1b]*)\x1b\[K)");
const std::string kErased = "\r\x1b[K";

// What the terminal shows once the line has gone for good.
std::string without_live_line(const std::string& raw) { return std::regex_replace(raw, kDrawing, ""); }

// The words of each drawing, in order.
std::vector<std::string> drawn(const std::string& raw) {
    std::vector<std::string> words;
    for (std::sregex_iterator it(raw.begin(), raw.end(), kDrawing), end; it != end; ++it)
        if ((*it)[1].length() != 0) words.push_back((*it)[1]);
    return words;
}

// Every drawing is followed by the next drawing or by its erasing, never by
// another writer's bytes, and the line is erased at the end.
bool never_joined(const std::string& raw) {
    for (std::sregex_iterator it(raw.begin(), raw.end(), kDrawing), end; it != end; ++it) {
        const size_t after = static_cast<size_t>(it->position() + it->length());
        if ((*it)[1].length() != 0 && (after == raw.size() || raw[after] != '\r')) return false;
    }
    return true;
}

// The figures stood for by N, so that runs of different lengths compare.
std::string shape(const std::string& text) { return std::regex_replace(text, std::regex(R"(\d+(\.\d+)?)"), "N"); }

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

// What a terminal `columns` wide shows of a line of `words` drawn once and
// ended, drawn in a child whose standard error is that terminal.
std::string drawn_once(unsigned short columns, const std::string& words) {
    Transcript tty = Transcript::terminal(columns);
    const Finished child = with_standard_error_on(tty.writer(), "xterm", [&] {
        dgram::Signals signals;
        const test::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        dgram::Output data(null.get(), signals);
        const auto start = LiveLine::Clock::now();
        LiveLine live(
            true, data, [&](dgram::PerSecond&, LiveLine::Clock::time_point) { return words; }, start);
        live.update(start + LiveLine::kEvery);
        return 0;
    });
    tty.close_writer();
    EXPECT_EQ(child.exit_code, 0);
    return tty.read_to_end();
}

TEST_P(LiveLineWidth, IsOneColumnShortOfTheTerminalAndAtMostAHundred) {
    EXPECT_EQ(drawn_once(GetParam().columns, std::string(150, 'x')),
              "\r" + std::string(GetParam().shown, 'x') + "\x1b[K" + kErased);
}

INSTANTIATE_TEST_SUITE_P(Terminals, LiveLineWidth,
                         testing::Values(Width{{"Narrow"}, 30, 29}, Width{{"Wide"}, 200, 99}, Width{{"Untold"}, 0, 79}),
                         test::CaseName());

struct Cut : test::Case {
    unsigned short columns;
    const char* shown;  // of the words below
};

const char* const kRelayWords = "relay: received 1234567890 datagrams, forwarded 1234567890, failed 0, 7 per s";

class LiveLineCut : public testing::TestWithParam<Cut> {};

// Too long for the terminal, the words lose their last figures whole: a
// number cut short would show as a smaller count.
TEST_P(LiveLineCut, IsBetweenTwoFigures) {
    EXPECT_EQ(drawn_once(GetParam().columns, kRelayWords), "\r" + std::string(GetParam().shown) + "\x1b[K" + kErased);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, LiveLineCut,
    testing::Values(Cut{{"Whole"}, 100, kRelayWords},
                    Cut{{"InTheRate"}, 76, "relay: received 1234567890 datagrams, forwarded 1234567890, failed 0"},
                    Cut{{"InACount"}, 50, "relay: received 1234567890 datagrams"},
                    Cut{{"InTheFirst"}, 30, "relay: received 1234567890"}),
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

// ---- The commands, run as programs ------------------------------------------

class DgramLiveLine : public test::Dgram {};

// The tool run with TERM set, so that the test's own TERM does not decide.
std::vector<std::string> with_term(const std::vector<std::string>& args, const char* term = "xterm") {
    std::vector<std::string> argv = {"/usr/bin/env", std::string("TERM=") + term};
    for (const std::string& a : dgram(args)) argv.push_back(a);
    return argv;
}

std::string udp_to(uint16_t port) { return "udp:127.0.0.1:" + std::to_string(ntohs(port)); }

// The port in "receiving on udp ADDR:PORT", once the command has said it.
uint16_t port_said(Transcript& err) {
    std::smatch m;
    if (!err.read_until(" bytes\n") ||
        !std::regex_search(err.text(), m, std::regex(R"(receiving on udp [\d.]+:(\d+))")))
        return 0;
    return htons(static_cast<uint16_t>(std::stoi(m[1])));
}

// The standard error on `err` (and the standard output too with
// `data_too`), the input and any other output /dev/null.
Process::AllStreams streams_to(const Transcript& err, bool data_too = false) {
    return {err.nothing(), data_too ? err.writer() : err.nothing(), err.writer()};
}

// A run of each command, of `count` datagrams at 1000 a second.
using Scenario = void (*)(Transcript& err, const std::string& count);

std::vector<std::string> load_to(uint16_t port, const std::string& count) {
    return {"load", udp_to(port), "-r", "1000", "-c", count};
}

void load_run(Transcript& err, const std::string& count) {
    const test::UdpPeer to;
    Process load(with_term(load_to(to.port(), count)), streams_to(err));
    err.close_writer();
    err.read_to_end();
    load.finish();
}

void check_run(Transcript& err, const std::string& count) {
    Process check(with_term({"recv", "udp:127.0.0.1:0", "--check"}), streams_to(err));
    err.close_writer();
    const uint16_t port = port_said(err);
    EXPECT_NE(port, 0) << err.text();
    // Whether load kept to its rate on a busy machine is not the question.
    test::run_program(dgram(load_to(port, count)));
    err.read_to_end();
    check.finish();
}

void relay_run(Transcript& err, const std::string& count) {
    const test::UdpPeer to;
    Process relay(with_term({"relay", "udp:127.0.0.1:0", udp_to(to.port()), "--one-way", "-c", count}),
                  streams_to(err));
    err.close_writer();
    const uint16_t port = port_said(err);
    EXPECT_NE(port, 0) << err.text();
    // The relay ends at its count, and then refuses load's end.
    test::run_program(dgram(load_to(port, count)));
    err.read_to_end();
    relay.finish();
}

void ping_run(Transcript& err, const std::string& count) {
    Process echo(dgram({"echo", "udp:127.0.0.1:0"}));
    const uint16_t port = test::udp_port_of(echo);
    EXPECT_NE(port, 0) << echo.err_so_far();
    Process ping(with_term({"ping", udp_to(port), "-r", "1000", "-c", count}), streams_to(err));
    err.close_writer();
    err.read_to_end();
    ping.finish();
    kill(echo.pid(), SIGTERM);
}

void echo_run(Transcript& err, const std::string& count) {
    Process echo(with_term({"echo", "udp:127.0.0.1:0", "-c", count}), streams_to(err));
    err.close_writer();
    const uint16_t port = port_said(err);
    EXPECT_NE(port, 0) << err.text();
    // The echo ends at its count, and leaves the ping's end unanswered.
    test::run_program(dgram({"ping", udp_to(port), "-r", "1000", "-c", count, "--linger", "0.2"}));
    err.read_to_end();
    echo.finish();
}

struct Command : test::Case {
    Scenario run;
    const char* live;  // the line's words, as a pattern
};

class DgramLiveLines : public DgramLiveLine, public testing::WithParamInterface<Command> {};

// On a terminal the line comes after a second and again after two, its
// figures grown; it is gone before the end's figures, which are then what
// a pipe gets of a shorter run, on lines of their own. The pipe gets no
// line and no escape.
TEST_P(DgramLiveLines, IsKeptUpToDateOnATerminalAndNeverReachesAPipe) {
    Transcript piped = Transcript::pipe();
    GetParam().run(piped, "300");
    const std::string& pipe_err = piped.text();
    EXPECT_EQ(pipe_err.find_first_of("\r\x1b"), std::string::npos) << pipe_err;

    Transcript tty = Transcript::terminal();
    GetParam().run(tty, "2300");
    const std::string& raw = tty.text();
    const std::vector<std::string> words = drawn(raw);
    ASSERT_GE(words.size(), 2U) << raw;
    for (const std::string& w : words) EXPECT_TRUE(std::regex_match(w, std::regex(GetParam().live))) << w;
    EXPECT_NE(words.front(), words.back());
    EXPECT_TRUE(never_joined(raw)) << raw;
    EXPECT_NE(raw.find(kErased), std::string::npos) << raw;
    const std::string shown = without_live_line(raw);
    EXPECT_EQ(shown.find_first_of("\r\x1b"), std::string::npos) << shown;
    EXPECT_EQ(shape(shown), shape(pipe_err));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DgramLiveLines,
    testing::Values(
        Command{{"Load"}, load_run, R"(load: sent \d+ datagrams?, failed 0, \d+ per s)"},
        Command{{"Check"}, check_run, R"(check: received \d+ datagrams?, lost 0 \(0\.00 %\), \d+ per s)"},
        Command{{"Relay"}, relay_run, R"(relay: received \d+ datagrams?, forwarded \d+, failed 0, \d+ per s)"},
        Command{{"Ping"}, ping_run, R"(ping: sent \d+ datagrams?, returned \d+, lost 0 \(0\.00 %\), \d+ per s)"},
        Command{{"Echo"}, echo_run, R"(echo: received \d+ datagrams?, returned \d+, failed 0, \d+ per s)"}),
    test::CaseName());

// A burst that a slow receiver stretches over a second and more: the line
// is drawn within it, at the time of its sends, not only once it ends.
TEST_F(DgramLiveLine, IsDrawnWithinALongBurst) {
    const std::string path = dir.file("slow");
    const test::Fd receiver = test::bound_unix_socket(path);
    std::thread reader([&] { test::read_slowly(receiver.get()); });
    // Past the queue by 800: some 1.6 s of sends.
    const long count = test::unix_queue_length() + 800;
    const std::string n = std::to_string(count);
    Transcript tty = Transcript::terminal();
    Process load(with_term({"load", "unix", path, "--rate", "100", "--burst", n, "--count", n}), streams_to(tty));
    tty.close_writer();
    const std::string& raw = tty.read_to_end();
    load.finish();
    reader.join();
    const std::vector<std::string> words = drawn(raw);
    ASSERT_FALSE(words.empty()) << raw;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(words.front(), m, std::regex(R"(load: sent (\d+) datagrams?, failed 0, \d+ per s)")))
        << words.front();
    EXPECT_LT(std::stol(m[1]), count) << "drawn only after the burst: " << raw;
}

struct Plain : test::Case {
    const char* term;
    std::vector<std::string> more;  // after load's arguments
    const char* line;               // among its lines
};

class DgramNoLiveLine : public DgramLiveLine, public testing::WithParamInterface<Plain> {};

// --interval keeps its lines, and a dumb terminal cannot erase one: neither
// gets a live line, or any escape, on a terminal.
TEST_P(DgramNoLiveLine, OnATerminal) {
    const test::UdpPeer to;
    std::vector<std::string> args = load_to(to.port(), "1300");
    args.insert(args.end(), GetParam().more.begin(), GetParam().more.end());
    Transcript tty = Transcript::terminal();
    Process load(with_term(args, GetParam().term), streams_to(tty));
    tty.close_writer();
    const std::string& raw = tty.read_to_end();
    load.finish();
    EXPECT_EQ(raw.find_first_of("\r\x1b"), std::string::npos) << raw;
    EXPECT_NE(raw.find(GetParam().line), std::string::npos) << raw;
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, DgramNoLiveLine,
    testing::Values(Plain{{"Interval"}, "xterm", {"--interval", "0.5"}, "load: 0.50-1.00 s: sent "},
                    Plain{{"DumbTerminal"}, "dumb", {}, "load: sent 1300"}),
    test::CaseName());

// A connected load to a closed port: after each refusal the library prints
// its line in the send. In a network namespace of its own where one can be
// made, so that no receiver of another test is given the port meanwhile.
TEST_F(DgramLiveLine, TheLibrarysLinesComeWholeOnLinesOfTheirOwn) {
    const std::string closed = std::to_string(ntohs(test::unused_udp_port()));
    std::vector<std::string> argv =
        with_term({"load", "udp:127.0.0.1:" + closed, "--connect", "-r", "200", "-d", "2.2"});
    if (test::unshare_unavailable("-n").empty()) {
        std::string command = "ip link set lo up && exec";
        for (const std::string& a : argv) command += " '" + a + "'";
        argv = {"/usr/bin/unshare", "-n", "/bin/sh", "-c", command};
    }
    Transcript tty = Transcript::terminal();
    Process load(argv, streams_to(tty));
    tty.close_writer();
    const std::string& raw = tty.read_to_end();
    EXPECT_EQ(load.finish().exit_code, 1) << raw;
    const std::string library = "udpout_send_connect: loss data Connection refused\n";
    const size_t first_drawn = raw.find("\rload: sent ");
    ASSERT_NE(first_drawn, std::string::npos) << raw;
    EXPECT_NE(raw.find(library, first_drawn), std::string::npos) << raw;
    EXPECT_TRUE(never_joined(raw)) << raw;
    const std::string shown = without_live_line(raw);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(shown, m, std::regex("(" + library + R"(|load: [^\r\n\x1b]*\n)+)"))) << shown;
}

// check -j with its data output on the terminal of its standard error: the
// JSON comes after the line has gone, on a line of its own.
TEST_F(DgramLiveLine, ChecksJsonOnTheSameTerminalIsALineOfItsOwn) {
    Transcript tty = Transcript::terminal();
    Process check(with_term({"recv", "udp:127.0.0.1:0", "--check", "-j"}), streams_to(tty, true));
    tty.close_writer();
    const uint16_t port = port_said(tty);
    ASSERT_NE(port, 0) << tty.text();
    test::run_program(dgram(load_to(port, "1300")));
    const std::string& raw = tty.read_to_end();
    EXPECT_EQ(check.finish().exit_code, 0) << raw;
    EXPECT_FALSE(drawn(raw).empty()) << raw;
    EXPECT_TRUE(never_joined(raw)) << raw;
    const std::string shown = without_live_line(raw);
    const size_t json = shown.find("\n{");
    ASSERT_NE(json, std::string::npos) << shown;
    const std::string line = shown.substr(json + 1);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << shown;
    EXPECT_TRUE(nlohmann::json::parse(line).is_object()) << line;
}

// A terminal that takes nothing for now (its output stopped, as ^S stops
// it) holds back the line, not the relay: a datagram that comes once the
// line was due is forwarded all the same, and the line comes back when
// the terminal does.
TEST_F(DgramLiveLine, AStoppedTerminalDoesNotStopTheRelay) {
    const test::UdpPeer to;
    Transcript tty = Transcript::terminal();
    Process relay(with_term({"relay", "udp:127.0.0.1:0", udp_to(to.port()), "--one-way", "-c", "2"}), streams_to(tty));
    const uint16_t port = port_said(tty);
    ASSERT_NE(port, 0) << tty.text();
    ASSERT_EQ(tcflow(tty.writer(), TCOOFF), 0);
    const test::UdpPeer client;
    client.send_to(port, "before");
    EXPECT_TRUE(to.receive(5000).has_value());
    // Past the line's first drawing, due a second from the start.
    usleep(1500 * 1000);
    client.send_to(port, "after");
    EXPECT_TRUE(to.receive(5000).has_value()) << "the relay waited for the terminal";
    ASSERT_EQ(tcflow(tty.writer(), TCOON), 0);
    tty.close_writer();
    const std::string& raw = tty.read_to_end();
    EXPECT_EQ(relay.finish().exit_code, 0) << raw;
    const std::string shown = without_live_line(raw);
    EXPECT_EQ(shown.substr(shown.find('\n') + 1), "relay: received 2, forwarded 2, failed 0, dropped 0\n");
}

struct Job : test::Case {
    const char* after;  // after the command, in an interactive bash
    bool drawn;
};

class DgramLiveLineJobs : public DgramLiveLine, public testing::WithParamInterface<Job> {};

// In an interactive bash on a terminal of its own: a job in the background
// shares the terminal with the shell, and draws no line over the shell's;
// in the foreground it does. Its figures come all the same.
TEST_P(DgramLiveLineJobs, DrawOnlyInTheForeground) {
    const test::UdpPeer to;
    std::string command = "TERM=xterm exec";
    for (const std::string& a : dgram(load_to(to.port(), "1300"))) command += " '" + a + "'";
    Transcript tty = Transcript::terminal();
    Process bash({"/usr/bin/setsid", "--ctty", "/bin/bash", "--norc", "--noprofile", "-i", "-c",
                  "(" + command + ")" + GetParam().after},
                 Process::AllStreams{tty.writer(), tty.writer(), tty.writer()});
    tty.close_writer();
    const std::string& raw = tty.read_to_end();
    EXPECT_EQ(bash.finish().exit_code, 0) << raw;
    EXPECT_EQ(drawn(raw).empty(), !GetParam().drawn) << raw;
    EXPECT_NE(raw.find("load: sent 1300 and 3 end datagrams, failed 0 in "), std::string::npos) << raw;
}

INSTANTIATE_TEST_SUITE_P(Jobs, DgramLiveLineJobs,
                         testing::Values(Job{{"Foreground"}, "", true}, Job{{"Background"}, " & wait $!", false}),
                         test::CaseName());

}  // namespace
