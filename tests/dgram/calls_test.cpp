// The system calls that each receiving path makes a datagram under a flood,
// and load a datagram at its pace, counted by strace. The tool's queue is filled while it is held (strace
// itself stopped, so that the tool waits at its next call), then drained;
// the calls of a run of one datagram, set-up and end, are taken from those
// of a run of many. In a network namespace of the test's own with
// net.unix.max_dgram_qlen at 512, where a Unix-domain queue holds the flood.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/fd.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

// The datagrams of a flood; fewer than the namespace's Unix-domain queue
// holds.
constexpr long kFlood = 400;
constexpr const char* kQueue = "512";

// What strace -c counted, by system call.
using Counts = std::map<std::string, long>;

// The rows of strace's summary: "% time, seconds, usecs/call, calls,
// [errors,] syscall"; its total is summed here.
Counts read_summary(const std::string& file) {
    Counts counts;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() < 5 || w.back() == "total" || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        counts[w.back()] += std::stol(w[3]);
    }
    return counts;
}

long sum(const Counts& counts) {
    long n = 0;
    for (const auto& [name, calls] : counts) n += calls;
    return n;
}

enum class Kind { udp, unix_domain };

struct Path : test::Case {
    std::string command;  // recv, check, relay, tap, echo or load
    Kind from;
    Kind to;  // relay only
    std::vector<std::string> options;
    // Stated: the calls a datagram, but the looks at the signals' descriptor
    // (a read every 64 datagrams or every millisecond) and, for recv's
    // lines, the output's writes (one per 64 KiB of lines).
    double calls;
};

// The flood's senders and the relay's or the tap's sink, in the namespace.
class HeldRun {
public:
    HeldRun(const test::TempDir& dir, const Path& path) : dir_(dir), path_(path) {}
    // The calls of a run of `datagrams`, and the milliseconds its drain
    // took at most: until the sink had them all, for a relay or a tap,
    // whose end then waits for replies that never come.
    Counts count(long datagrams, long* drain_ms) {
        const std::string summary = dir_.file("calls-" + std::to_string(datagrams));
        std::vector<std::string> argv = test::strace_words({"-f", "-c", "-o", summary});
        for (const std::string& word : dgram(arguments(datagrams))) argv.push_back(word);
        std::thread sink_reader;
        std::optional<std::chrono::steady_clock::time_point> forwarded;
        const int sink = udp_sink_ ? udp_sink_->fd() : sink_.get();
        if (sink >= 0)
            sink_reader = std::thread([&, sink] {
                test::drain(sink, static_cast<size_t>(datagrams), 3000);
                forwarded = std::chrono::steady_clock::now();
            });
        Process tool(argv);
        EXPECT_TRUE(tool.wait_for_err(path_.command == "tap" ? "dgram: tapping" : "dgram: receiving on"))
            << tool.err_so_far();
        const uint16_t port = path_.from == Kind::udp ? test::udp_port_of(tool) : 0;
        kill(tool.pid(), SIGSTOP);
        flood(port, datagrams);
        const auto start = std::chrono::steady_clock::now();
        kill(tool.pid(), SIGCONT);
        const Finished r = tool.finish();
        const auto end = std::chrono::steady_clock::now();
        if (sink_reader.joinable()) sink_reader.join();
        *drain_ms = std::chrono::ceil<std::chrono::milliseconds>(forwarded.value_or(end) - start).count();
        EXPECT_EQ(r.exit_code, 0) << r.output.err;
        return read_summary(summary);
    }
    void make_sink() {
        if (path_.command == "relay" && path_.to == Kind::udp) {
            udp_sink_ = std::make_unique<test::UdpPeer>();
            test::set_receive_buffer(udp_sink_->fd(), 4 << 20);
        } else if (path_.command == "relay") {
            sink_ = test::bound_unix_socket(dir_.file("sink"));
        } else if (path_.command == "tap") {
            sink_ = test::bound_unix_socket(dir_.file("server"));
        }
    }

private:
    std::vector<std::string> arguments(long datagrams) const {
        const std::string n = std::to_string(datagrams);
        const std::string from = path_.from == Kind::udp ? "udp:127.0.0.1:0" : "unix:" + dir_.file("from");
        std::vector<std::string> args;
        if (path_.command == "tap") args = {"tap", dir_.file("server"), "-c", n};
        if (path_.command == "recv" || path_.command == "check") args = {"recv", from, "-c", n};
        if (path_.command == "echo") args = {"echo", from, "-c", n};
        if (path_.command == "check") args.emplace_back("--check");
        if (path_.command == "relay") {
            const std::string to = path_.to == Kind::udp ? "udp:127.0.0.1:" + std::to_string(ntohs(udp_sink_->port()))
                                                         : "unix:" + dir_.file("sink");
            args = {"relay", from, to, "-c", n};
        }
        args.insert(args.end(), path_.options.begin(), path_.options.end());
        return args;
    }
    // Stamps from dgram load for check, else datagrams of 16 bytes from one
    // socket, none of them waiting for room.
    void flood(uint16_t port, long datagrams) const {
        const std::string target = path_.command == "tap" ? dir_.file("server") : dir_.file("from");
        if (path_.command == "check") {
            const std::string to =
                path_.from == Kind::udp ? "udp:127.0.0.1:" + std::to_string(ntohs(port)) : "unix:" + target;
            const Finished load = test::run_program(dgram({"load", to, "-c", std::to_string(datagrams)}));
            EXPECT_EQ(load.exit_code, 0) << load.output.err;
            return;
        }
        const std::string payload(16, 'x');
        if (path_.from == Kind::udp) {
            const test::UdpPeer sender;
            for (long i = 0; i < datagrams; ++i) sender.send_to(port, payload);
            return;
        }
        const test::Fd sender = test::unix_socket();
        const int room = 8 << 20;
        setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
        for (long i = 0; i < datagrams; ++i) ASSERT_TRUE(test::send_unix_now(sender.get(), target, payload)) << i;
    }
    const test::TempDir& dir_;
    const Path& path_;
    std::unique_ptr<test::UdpPeer> udp_sink_;
    test::Fd sink_;
};

class DgramCalls : public test::Dgram, public ::testing::WithParamInterface<Path> {};

using K = Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramCalls,
    ::testing::Values(Path{{"RecvUdp"}, "recv", K::udp, K::udp, {}, 1},
                      Path{{"RecvUdpSenders"}, "recv", K::udp, K::udp, {"--senders"}, 1},
                      Path{{"RecvUnix"}, "recv", K::unix_domain, K::udp, {}, 1},
                      Path{{"CheckUdp"}, "check", K::udp, K::udp, {}, 1},
                      Path{{"CheckUnix"}, "check", K::unix_domain, K::udp, {}, 1},
                      Path{{"RelayUdpToUdp"}, "relay", K::udp, K::udp, {}, 2 + 1.0 / 64},
                      Path{{"RelayUdpToUnix"}, "relay", K::udp, K::unix_domain, {}, 2 + 1.0 / 64},
                      Path{{"RelayUnixToUdp"}, "relay", K::unix_domain, K::udp, {}, 2 + 1.0 / 64},
                      Path{{"RelayUnixToUnix"}, "relay", K::unix_domain, K::unix_domain, {}, 2 + 1.0 / 64},
                      Path{{"OneWayUdpToUdp"}, "relay", K::udp, K::udp, {"--one-way"}, 2},
                      Path{{"OneWayUdpToUnix"}, "relay", K::udp, K::unix_domain, {"--one-way"}, 2},
                      Path{{"OneWayUnixToUdp"}, "relay", K::unix_domain, K::udp, {"--one-way"}, 2},
                      Path{{"OneWayUnixToUnix"}, "relay", K::unix_domain, K::unix_domain, {"--one-way"}, 2},
                      Path{{"Tap"}, "tap", K::unix_domain, K::unix_domain, {}, 2 + 1.0 / 64},
                      Path{{"EchoUdp"}, "echo", K::udp, K::udp, {}, 2}),
    test::CaseName());

// Above the stated figure by at most what a run's ends can differ by (a
// retry of the set-up's stamping probe, say), spread over the flood.
constexpr double kSlack = 0.03;

TEST_P(DgramCalls, UnderAFloodAreAtMostTheStatedCallsADatagram) {
    if (const std::string why = test::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = test::LoopbackNetns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Path& path = GetParam();
    const test::LoopbackNetns netns;
    ASSERT_TRUE(netns.set("net.unix.max_dgram_qlen", kQueue));
    netns.in([&] {
        HeldRun run(dir, path);
        run.make_sink();
        long ms_one = 0;
        long ms_flood = 0;
        Counts one = run.count(1, &ms_one);
        Counts flood = run.count(kFlood, &ms_flood);
        const double per = 1.0 / (kFlood - 1);
        // The look at the signals: every 64 datagrams, or every millisecond
        // of a drain that strace slows down.
        const long reads = flood["read"] - one["read"];
        EXPECT_LE(reads, kFlood / 64 + ms_flood + 2) << "reads of the signals' descriptor";
        long writes = 0;
        if (path.command == "recv") {
            writes = flood["write"] - one["write"];
            EXPECT_LE(writes, 3) << "the lines go out 64 KiB at a time";
        }
        const double calls = static_cast<double>(sum(flood) - sum(one) - reads - writes) * per;
        std::ostringstream table;
        for (const auto& [name, n] : flood) table << name << " " << n - one[name] << "\n";
        std::printf("%.3f calls a datagram, %.3f reads, %.3f writes, a drain of %ld ms\n", calls,
                    static_cast<double>(reads) * per, static_cast<double>(writes) * per, ms_flood);
        EXPECT_LE(calls, path.calls + kSlack) << "calls a datagram, by system call over the flood:\n" << table.str();
    });
}

// The round trips of a closed loop, dgram ping to dgram echo, one end
// counted by strace. Set-up and end are taken out as above: the calls of a
// loop of one round trip from those of a loop of many.
struct Loop : test::Case {
    bool traces_ping;  // which end strace counts: ping, else the echo
    Kind transport;
    // Stated: the calls a round trip at that end, but the looks at the
    // signals' descriptor.
    double calls;
};

constexpr long kTrips = 200;

class DgramLoopCalls : public test::Dgram, public ::testing::WithParamInterface<Loop> {
protected:
    // The calls of the counted end in a loop of `trips`, and the reads of
    // the signals' descriptor among them.
    Counts count(long trips) const {
        const Loop& loop = GetParam();
        const std::string summary = dir.file("calls-" + std::to_string(trips));
        const std::vector<std::string> strace = test::strace_words({"-f", "-c", "-o", summary});
        auto traced = [&](bool traced_end, std::vector<std::string> args) {
            std::vector<std::string> argv = traced_end ? strace : std::vector<std::string>{};
            for (const std::string& word : dgram(std::move(args))) argv.push_back(word);
            return argv;
        };
        const std::string path = dir.file("echo-" + std::to_string(trips));
        const bool udp = loop.transport == Kind::udp;
        // The end datagram comes back too.
        Process echo(traced(!loop.traces_ping,
                            {"echo", udp ? "udp:127.0.0.1:0" : "unix:" + path, "-c", std::to_string(trips + 1)}));
        EXPECT_TRUE(echo.wait_for_err("dgram: receiving on")) << echo.err_so_far();
        const std::string at = udp ? "udp:127.0.0.1:" + std::to_string(ntohs(test::udp_port_of(echo))) : "unix:" + path;
        Process ping(traced(loop.traces_ping, {"ping", at, "--closed-loop", "-c", std::to_string(trips)}));
        const Finished p = ping.finish();
        EXPECT_EQ(p.exit_code, 0) << p.output.err;
        const Finished e = echo.finish();
        EXPECT_EQ(e.exit_code, 0) << e.output.err;
        return read_summary(summary);
    }
};

INSTANTIATE_TEST_SUITE_P(Cases, DgramLoopCalls,
                         ::testing::Values(Loop{{"EchoUdp"}, false, K::udp, 2},
                                           Loop{{"EchoUnix"}, false, K::unix_domain, 2},
                                           Loop{{"PingUdp"}, true, K::udp, 2},
                                           Loop{{"PingUnix"}, true, K::unix_domain, 2}),
                         test::CaseName());

TEST_P(DgramLoopCalls, EachEndMakesAtMostTheStatedCallsARoundTrip) {
    if (const std::string why = test::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    Counts one = count(1);
    Counts many = count(kTrips);
    const long reads = many["read"] - one["read"];
    // Every 64 round trips, or every millisecond of a loop that strace
    // slows down; never each.
    EXPECT_LE(reads, kTrips / 2) << "reads of the signals' descriptor";
    const double per = 1.0 / (kTrips - 1);
    const double calls = static_cast<double>(sum(many) - sum(one) - reads) * per;
    std::ostringstream table;
    for (const auto& [name, n] : many) table << name << " " << n - one[name] << "\n";
    std::printf("%.3f calls a round trip, %.3f reads\n", calls, static_cast<double>(reads) * per);
    EXPECT_LE(calls, GetParam().calls + kSlack) << "calls a round trip, by system call over the loop:\n" << table.str();
}

// load's calls a datagram at its pace: at the even pace the sleep to each
// datagram's time and the send; in bursts the send, and once a burst the
// sleep, with a wait on the signals before it where bursts are more than
// 2 ms apart; as fast as it goes the send alone (the raw loop's). At 2,000
// a second strace leaves the pace time to sleep; a send it holds up late
// only sleeps less.
struct Paced : test::Case {
    std::vector<std::string> options;
    double calls;  // but the look at the signals every 64 datagrams
};

class DgramLoadCalls : public test::Dgram, public ::testing::WithParamInterface<Paced> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramLoadCalls,
                         ::testing::Values(Paced{{"EvenPace"}, {"-r", "2000"}, 2},
                                           Paced{{"Burst"}, {"-r", "2000", "--burst", "50"}, 1 + 2.0 / 50},
                                           Paced{{"AsFastAsItGoes"}, {"-r", "0"}, 1}),
                         test::CaseName());

// The calls of a run of `datagrams` to the sink.
Counts load_calls(const test::TempDir& dir, const test::UdpPeer& sink, const Paced& paced, long datagrams) {
    const std::string summary = dir.file("calls-" + std::to_string(datagrams));
    std::vector<std::string> argv = test::strace_words({"-f", "-c", "-o", summary});
    std::vector<std::string> args = {"load", "udp:127.0.0.1:" + std::to_string(ntohs(sink.port())), "-c",
                                     std::to_string(datagrams)};
    args.insert(args.end(), paced.options.begin(), paced.options.end());
    for (const std::string& word : dgram(args)) argv.push_back(word);
    const Finished r = test::run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    return read_summary(summary);
}

TEST_P(DgramLoadCalls, AtItsPaceAreAtMostTheStatedCallsADatagram) {
    if (const std::string why = test::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const test::UdpPeer sink;
    test::set_receive_buffer(sink.fd(), 4 << 20);
    Counts one = load_calls(dir, sink, GetParam(), 1);
    Counts flood = load_calls(dir, sink, GetParam(), kFlood + 1);
    const long reads = flood["read"] - one["read"];
    EXPECT_LE(reads, kFlood / 64 + 2) << "reads of the signals' descriptor";
    const double calls = static_cast<double>(sum(flood) - sum(one) - reads) / kFlood;
    std::ostringstream table;
    for (const auto& [name, n] : flood) table << name << " " << n - one[name] << "\n";
    std::printf("%.3f calls a datagram\n", calls);
    EXPECT_LE(calls, GetParam().calls + kSlack) << "calls a datagram, by system call over the run:\n" << table.str();
    EXPECT_EQ(flood["sendto"] - one["sendto"], kFlood) << "one send a datagram:\n" << table.str();
}

}  // namespace
