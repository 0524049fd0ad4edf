// dgram ping against dgram echo, a crafted echo, socat and a path that
// drops, driven as programs through real sockets.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "dgram/core/round_trips.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

class DgramPing : public test::Dgram {};

const char* const kRttLine = R"(ping: rtt p50 \d+, p90 \d+, p99 \d+, p99\.9 \d+, max \d+ us; jitter \d+\.\d us\n)";

std::string udp_at(uint16_t port) { return "udp:127.0.0.1:" + std::to_string(ntohs(port)); }

// A UDP echo on loopback with a plan on the arrival index i: drops
// i % 10 == 3, returns i % 10 == 6 twice, holds i % 10 == 8 back until
// after the next, and flips the last byte of i % 50 == 1.
class CraftedEcho {
public:
    CraftedEcho() : thread_([this] { serve(); }) {}
    ~CraftedEcho() {
        stop_ = true;
        thread_.join();
    }
    CraftedEcho(const CraftedEcho&) = delete;
    CraftedEcho& operator=(const CraftedEcho&) = delete;
    uint16_t port() const { return peer_.port(); }

private:
    void serve() {
        std::string held;
        for (long i = 0; !stop_;) {
            if (!test::readable(peer_.fd(), 50)) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            std::string d(65536, '\0');
            const ssize_t n = recvfrom(peer_.fd(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            d.resize(static_cast<size_t>(n));
            auto back = [&](const std::string& b) {
                sendto(peer_.fd(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
            };
            const long at = i++;
            if (at % 50 == 1) d.back() = static_cast<char>(d.back() ^ 0x55);
            if (at % 10 == 3) continue;
            if (at % 10 == 8) {
                held = d;
                continue;
            }
            back(d);
            if (at % 10 == 6) back(d);
            if (!held.empty()) back(held);
            held.clear();
        }
    }
    test::UdpPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A round trip on each transport, against dgram echo: every datagram back,
// timed, with the figures on two lines and as JSON.
struct Transport : test::Case {
    bool udp;
};

class DgramPingTransport : public DgramPing, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramPingTransport,
                         ::testing::Values(Transport{{"Udp"}, true}, Transport{{"Unix"}, false}), test::CaseName());

TEST_P(DgramPingTransport, EveryDatagramComesBackTimed) {
    const std::string path = dir.file("echo.sock");
    Process echo(dgram({"echo", GetParam().udp ? "udp:127.0.0.1:0" : "unix:" + path}));
    ASSERT_TRUE(echo.wait_for_err("receiving on")) << echo.err_so_far();
    const std::string at = GetParam().udp ? udp_at(test::udp_port_of(echo)) : "unix:" + path;
    const Finished r = test::run_program(dgram({"ping", at, "-c", "300", "-r", "3000", "-j"}));
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // An echo that a busy machine holds up fills its queue, and ping then
    // waits for its room, saying so: nothing is lost for it.
    EXPECT_TRUE(std::regex_match(
        r.output.err,
        std::regex(std::string(R"(((dgram: [^\n]*\n)+)?)") +
                   R"(ping: sent 300, returned 300, lost 0 \(0\.00 %\), reordered 0, duplicated 0, damaged 0\n)" +
                   kRttLine + R"((ping: waited \d+ times? for a full echo\n)?)")))
        << r.output.err;
    const auto j = nlohmann::json::parse(r.output.out);
    EXPECT_EQ(j["returned"], 300);
    EXPECT_GT(j["rtt_us"]["p999"].get<long>(), 0) << r.output.out;
    EXPECT_LE(j["rtt_us"]["p50"].get<long>(), j["rtt_us"]["p999"].get<long>());
    kill(echo.pid(), SIGTERM);
    const Finished e = echo.finish();
    EXPECT_NE(e.output.err.find("echo: received 301, returned 301, failed 0"), std::string::npos)
        << "the run's end returned too: " << e.output.err;
}

// Each kind of return counted as the crafted echo made it: the damaged
// ones are lost too, since what was sent never came back.
TEST_F(DgramPing, LossReorderingDuplicatesAndDamageAreCountedAsTheEchoMadeThem) {
    const CraftedEcho echo;
    const Finished r =
        test::run_program(dgram({"ping", udp_at(echo.port()), "-c", "200", "-r", "2000", "--linger", "0.5"}));
    EXPECT_EQ(r.exit_code, 1) << r.output.err;
    EXPECT_EQ(r.output.err.substr(0, r.output.err.find('\n') + 1),
              "ping: sent 200, returned 176, lost 24 (12.00 %), reordered 20, duplicated 20, damaged 4\n");
}

// nftables drops every tenth request on its way to the echo, in a
// namespace of the test's own.
TEST_F(DgramPing, LossOnThePathIsCountedAsTheFirewallDropped) {
    if (const std::string why = test::unshare_unavailable("-n"); !why.empty()) GTEST_SKIP() << why;
    const std::string script =
        "ip link set lo up; '" DGRAM_PROGRAM
        "' echo udp:127.0.0.1:0 -w 5 2>\"$0/echo\" & epid=$!; "
        "for i in $(seq 50); do grep -q 'receiving on' \"$0/echo\" 2>/dev/null && break; sleep 0.05; done; "
        "port=$(sed -n 's/.*127.0.0.1:\\([0-9]*\\),.*/\\1/p' \"$0/echo\") && "
        "nft add table inet t && nft add chain inet t in '{ type filter hook input priority 0; }' && "
        "nft add rule inet t in udp dport $port numgen inc mod 10 == 0 drop && '" DGRAM_PROGRAM
        "' ping udp:127.0.0.1:$port -c 100 -r 1000 --linger 0.3; echo \"status $?\"; kill $epid";
    const Finished r = test::run_program({"/bin/sh", "-c", "exec unshare -n sh -c \"$1\" \"$0\"", dir.path(), script});
    EXPECT_EQ(r.output.err.substr(0, r.output.err.find('\n') + 1),
              "ping: sent 100, returned 90, lost 10 (10.00 %), reordered 0, duplicated 0, damaged 0\n")
        << r.output.err;
    EXPECT_EQ(r.output.out, "status 1\n");
}

// Whether an echo answers at 127.0.0.1:port, within 5 s: a probe of the
// test's own comes back.
bool answers(uint16_t port) {
    const test::UdpPeer probe;
    for (int tries = 0; tries < 50; ++tries) {
        probe.send_to(port, "probe");
        if (probe.receive(100)) return true;
    }
    return false;
}

// socat with cat behind it is an echo like any other.
TEST_F(DgramPing, APlainSocatEchoAnswers) {
    const uint16_t port = test::unused_udp_port();
    Process socat(
        {"/usr/bin/socat", "UDP-RECVFROM:" + std::to_string(ntohs(port)) + ",bind=127.0.0.1,fork", "EXEC:cat"});
    ASSERT_TRUE(answers(port)) << "socat did not start: " << socat.err_so_far();
    const Finished r =
        test::run_program(dgram({"ping", udp_at(port), "--closed-loop", "-c", "20", "--timeout-each", "2"}));
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err.substr(0, r.output.err.find('\n') + 1),
              "ping: sent 20, returned 20, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0\n");
    kill(socat.pid(), SIGTERM);
}

// An echo that never answers: each datagram is lost after its time-out,
// and the run ends on time.
TEST_F(DgramPing, AClosedLoopToADeadEchoCountsEachLostAfterItsTimeOut) {
    const test::UdpPeer dead;
    const auto started = std::chrono::steady_clock::now();
    const Finished r = test::run_program(
        dgram({"ping", udp_at(dead.port()), "--closed-loop", "-c", "3", "--timeout-each", "0.2", "--linger", "0.2"}));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err.substr(0, r.output.err.find('\n') + 1),
              "ping: sent 3, returned 0, lost 3 (100.00 %), reordered 0, duplicated 0, damaged 0\n");
    EXPECT_GE(took, 0.6);
    EXPECT_LT(took, 3.0);
}

// A stop ends a ping that has no end of its own, with its figures, and
// SIGUSR1 shows them on the way.
TEST_F(DgramPing, AStopEndsItWithItsFiguresAndSigusr1ShowsThemOnTheWay) {
    Process echo(dgram({"echo", "udp:127.0.0.1:0"}));
    const uint16_t port = test::udp_port_of(echo);
    ASSERT_NE(port, 0) << echo.err_so_far();
    Process ping(dgram({"ping", udp_at(port), "-r", "200"}));
    ASSERT_TRUE(ping.wait_until_waiting(SIGUSR1)) << ping.err_so_far();
    ASSERT_TRUE(test::figures_reach(ping, "ping: rtt p50 ")) << ping.err_so_far();
    kill(ping.pid(), SIGINT);
    const Finished r = ping.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output.err, m,
                                  std::regex(R"((^|\n)ping: sent (\d+), returned (\d+), lost 0 \(0\.00 %\)[^\n]*\n)" +
                                             std::string(kRttLine) + "$")))
        << r.output.err;
    EXPECT_EQ(m[2], m[3]);
    kill(echo.pid(), SIGTERM);
}

// A stop ends the sends at once and the wait for the returns within 100 ms,
// whatever --linger says, asleep or spinning; what is still out then is
// neither back nor lost, and a second signal changes nothing.
struct StopCase : test::Case {
    std::vector<std::string> args;  // after the silent peer's endpoint
};

class DgramPingStop : public DgramPing, public ::testing::WithParamInterface<StopCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramPingStop,
    ::testing::Values(StopCase{{"Paced"}, {"-r", "1000"}}, StopCase{{"PacedSpinning"}, {"-r", "1000", "--busy-poll"}},
                      StopCase{{"ClosedLoopSpinning"}, {"--closed-loop", "--timeout-each", "10", "--busy-poll"}}),
    test::CaseName());

TEST_P(DgramPingStop, EndsTheWaitForReturnsAtOnceAndCountsWhatIsStillOut) {
    const test::UdpPeer silent;
    std::vector<std::string> args{"ping", udp_at(silent.port()), "--linger", "5"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Process ping(dgram(args));
    ASSERT_TRUE(ping.wait_until_blocking(SIGINT)) << ping.err_so_far();
    ASSERT_TRUE(test::readable(silent.fd(), 5000));
    const auto stopped = std::chrono::steady_clock::now();
    kill(ping.pid(), SIGTERM);
    kill(ping.pid(), SIGINT);
    const Finished r = ping.finish();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(took, 1.5) << "the linger of 5 s was waited";
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.output.err, m,
        std::regex(R"(ping: sent (\d+), returned 0, lost 0 \(0\.00 %\), reordered 0, duplicated 0, damaged 0\n)"
                   R"(ping: (\d+) in flight at the stop\n)" +
                   std::string(R"(ping: rtt p50 0, p90 0, p99 0, p99\.9 0, max 0 us; jitter 0\.0 us\n)"))))
        << r.output.err;
    EXPECT_EQ(m[1], m[2]);
}

// Spinning between its sends, paced or in a closed loop, ping still sends
// for --duration and no longer, answers SIGUSR1 on the way, and takes every
// return.
struct SpinCase : test::Case {
    std::vector<std::string> args;  // after the echo's endpoint
};

class DgramPingSpin : public DgramPing, public ::testing::WithParamInterface<SpinCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramPingSpin,
                         ::testing::Values(SpinCase{{"Paced"}, {"-r", "2000"}},
                                           SpinCase{{"ClosedLoop"}, {"--closed-loop"}}),
                         test::CaseName());

TEST_P(DgramPingSpin, EveryDatagramComesBackAndTheRunEndsOnTime) {
    Process echo(dgram({"echo", "udp:127.0.0.1:0"}));
    const uint16_t port = test::udp_port_of(echo);
    ASSERT_NE(port, 0) << echo.err_so_far();
    std::vector<std::string> args{"ping", udp_at(port), "--busy-poll", "-d", "1.5"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto started = std::chrono::steady_clock::now();
    Process ping(dgram(args));
    ASSERT_TRUE(ping.wait_until_blocking(SIGUSR1)) << ping.err_so_far();
    ASSERT_TRUE(test::figures_reach(ping, "ping: rtt p50 ")) << ping.err_so_far();
    const Finished r = ping.finish();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 5.0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output.err, m,
                                  std::regex(R"((^|\n)ping: sent (\d+), returned (\d+), lost 0 \(0\.00 %\)[^\n]*\n)" +
                                             std::string(kRttLine) + "$")))
        << r.output.err;
    EXPECT_EQ(m[2], m[3]);
    EXPECT_NE(m[2], "0");
    const std::regex rtt("ping: rtt p50 ");
    EXPECT_GE(
        std::distance(std::sregex_iterator(r.output.err.begin(), r.output.err.end(), rtt), std::sregex_iterator()), 2)
        << "SIGUSR1's figures, then the end's: " << r.output.err;
    kill(echo.pid(), SIGTERM);
}

// The wait for an echo in a closed loop is its receive, which sees no
// signal: a stop still ends the run long before --timeout-each.
TEST_F(DgramPing, AStopEndsAClosedLoopWaitingInItsReceive) {
    const test::UdpPeer silent;
    Process ping(dgram({"ping", udp_at(silent.port()), "--closed-loop", "--timeout-each", "10"}));
    ASSERT_TRUE(ping.wait_until_waiting(SIGINT)) << ping.err_so_far();
    ASSERT_TRUE(test::readable(silent.fd(), 5000));
    const auto stopped = std::chrono::steady_clock::now();
    kill(ping.pid(), SIGINT);
    const Finished r = ping.finish();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(took, 2.0) << "the stop waited for the time-out";
    EXPECT_EQ(r.output.err.substr(0, r.output.err.find('\n') + 1),
              "ping: sent 1, returned 0, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0\n")
        << r.output.err;
}

// A closed port refuses what ping sends: what is refused never comes back,
// so a stop does not make the run a success.
TEST_F(DgramPing, AStoppedPingToAClosedPortFails) {
    Process ping(dgram({"ping", udp_at(test::unused_udp_port()), "-r", "1000"}));
    ASSERT_TRUE(ping.wait_until_waiting(SIGINT)) << ping.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(ping.pid(), SIGINT);
    const Finished r = ping.finish();
    EXPECT_EQ(r.exit_code, 1) << r.output.err;
    EXPECT_TRUE(
        std::regex_search(r.output.err, std::regex(R"(\nping: \d+ datagrams? refused by the echo's host \(ICMP\)\n$)")))
        << r.output.err;
}

// ping paced into a Unix-domain echo while the echo is held up: once it
// goes on, ping is behind its pace and sends at once, its returns queuing
// at its own socket while it waits for room at the echo's. Taking them
// meanwhile keeps both queues moving: every datagram comes back, none after
// a wait of the library's bound.
TEST_F(DgramPing, AUnixDomainEchoHeldUpLosesNothingWhenPingCatchesUp) {
    const std::string path = dir.file("echo.sock");
    Process echo(dgram({"echo", "unix:" + path}));
    ASSERT_TRUE(echo.wait_for_err("receiving on")) << echo.err_so_far();
    Process ping(dgram({"ping", "unix:" + path, "-c", "600", "-r", "3000"}));
    ASSERT_TRUE(ping.wait_until_waiting(SIGUSR1)) << ping.err_so_far();
    for (int i = 0; i < 3; ++i) {
        kill(echo.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kill(echo.pid(), SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Finished r = ping.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(
        r.output.err.find("\nping: sent 600, returned 600, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0\n"),
        std::string::npos)
        << r.output.err;
    kill(echo.pid(), SIGTERM);
    const Finished e = echo.finish();
    EXPECT_NE(e.output.err.find("echo: received 601, returned 601, failed 0"), std::string::npos) << e.output.err;
}

// A return from outside the window was already counted lost: late, never
// timed.
TEST(RoundTrips, AReturnFromOutsideTheWindowIsLateNotTimed) {
    dgram::RoundTrips trips(4, 1000);
    for (uint64_t seq = 0; seq < 6; ++seq) trips.sent(seq, 100 + seq);
    EXPECT_EQ(trips.returned(1, 500), dgram::RoundTrips::Return::late);
    EXPECT_EQ(trips.returned(5, 500), dgram::RoundTrips::Return::timed);
    EXPECT_EQ(trips.returned(5, 501), dgram::RoundTrips::Return::duplicate);
    EXPECT_EQ(trips.returned(9, 500), dgram::RoundTrips::Return::unknown);
    trips.expire(1103);  // 2 and 3 have lingered their time
    EXPECT_EQ(trips.returned(3, 1200), dgram::RoundTrips::Return::late);
    trips.give_up_all();
    const dgram::RoundTripCounts& c = trips.counts();
    EXPECT_EQ(c.sent, 6);
    EXPECT_EQ(c.returned, 1);
    EXPECT_EQ(c.lost, 5);
    EXPECT_EQ(c.late, 2);
    EXPECT_EQ(c.duplicated, 1);
    EXPECT_EQ(c.foreign, 1);
}

}  // namespace
