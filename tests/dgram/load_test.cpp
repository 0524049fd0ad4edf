// dgram load and recv --check, driven as programs through real sockets.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

class DgramLoad : public test::Dgram {};

std::string udp_to(uint16_t port) { return "udp:127.0.0.1:" + std::to_string(ntohs(port)); }

// The figures of a check line.
struct Figures {
    long received = -1;
    long lost = -1;
    long reordered = -1;
    long duplicated = -1;
    long damaged = -1;
};

Figures figures_of(const std::string& err) {
    const std::regex line(
        R"(check: received (\d+), lost (\d+), reordered (\d+), duplicated (\d+), damaged (\d+); latency p50 \d+ us, p99 \d+ us, max \d+ us\n)");
    std::smatch m;
    Figures f;
    if (!std::regex_search(err, m, line)) return f;
    f = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5])};
    return f;
}

TEST_F(DgramLoad, CheckCountsExactlyWhatAnImperfectPathDid) {
    Process check(dgram({"recv", "udp", "0", "--check", "--idle", "1"}));
    const uint16_t check_port = test::udp_port_of(check);
    ASSERT_NE(check_port, 0);
    Process impair({IMPAIR_PROGRAM, std::to_string(ntohs(check_port)), "200"});
    ASSERT_TRUE(impair.wait_for_err("\n"));
    const std::string said = impair.err_so_far();
    const uint16_t impair_port = htons(static_cast<uint16_t>(std::stoi(said.substr(said.find("port ") + 5))));
    Finished load = test::run_program(dgram({"load", udp_to(impair_port), "--rate", "5000", "--count", "200"}));
    ASSERT_EQ(load.exit_code, 0) << load.output.err;
    const Finished path = impair.finish();
    long dropped = 0;
    long duplicated = 0;
    long reordered = 0;
    long damaged = 0;
    ASSERT_EQ(std::sscanf(path.output.out.c_str(), "dropped %ld duplicated %ld reordered %ld damaged %ld", &dropped,
                          &duplicated, &reordered, &damaged),
              4)
        << path.output.out;
    ASSERT_GT(dropped * duplicated * reordered * damaged, 0);
    const Finished r = check.finish();
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.received, 200 - dropped + duplicated) << r.output.err;
    // A damaged datagram's number is not trusted: it is lost as well.
    EXPECT_EQ(f.lost, dropped + damaged);
    EXPECT_EQ(f.reordered, reordered);
    EXPECT_EQ(f.duplicated, duplicated);
    EXPECT_EQ(f.damaged, damaged);
    EXPECT_EQ(r.exit_code, 1) << "losses must fail the check";
}

TEST_F(DgramLoad, CleanPathPassesAndJsonCarriesTheFigures) {
    Process check(dgram({"recv", "udp", "0", "--check", "--json", "--idle", "0.5"}));
    const uint16_t port = test::udp_port_of(check);
    Finished load = test::run_program(dgram({"load", udp_to(port), "--count", "100", "--size", "100"}));
    EXPECT_EQ(load.exit_code, 0);
    const Finished r = check.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const auto j = nlohmann::json::parse(r.output.out);
    EXPECT_EQ(j["received"], 100);
    EXPECT_EQ(j["lost"], 0);
    EXPECT_EQ(j["reordered"], 0);
    EXPECT_EQ(j["duplicated"], 0);
    EXPECT_EQ(j["damaged"], 0);
    EXPECT_GE(j["latency_us"]["max"].get<long>(), j["latency_us"]["p50"].get<long>());
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.received, 100);
}

TEST_F(DgramLoad, StampsFollowTheDocumentedLayout) {
    test::UdpPeer receiver;
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    Finished load = test::run_program(dgram({"load", udp_to(receiver.port()), "--count", "2", "--size", "40"}));
    ASSERT_EQ(load.exit_code, 0);
    for (uint64_t seq = 0; seq < 2; ++seq) {
        auto d = receiver.receive();
        ASSERT_TRUE(d);
        const std::vector<uint8_t>& b = d->bytes;
        ASSERT_EQ(b.size(), 40U);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "DGLD");
        auto be64 = [&](size_t at) {
            uint64_t v = 0;
            for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
            return v;
        };
        EXPECT_EQ(be64(4), seq);
        const uint64_t sent = be64(12);
        const auto start = static_cast<uint64_t>(before.tv_sec) * 1000000000U + static_cast<uint64_t>(before.tv_nsec);
        EXPECT_GE(sent, start);
        EXPECT_LT(sent - start, 5000000000U);
        uint32_t sum = 2166136261U;
        for (size_t i = 0; i < b.size(); ++i)
            if (i < 20 || i >= 24) sum = (sum ^ b[i]) * 16777619U;
        EXPECT_EQ((uint32_t{b[20]} << 24) | (uint32_t{b[21]} << 16) | (uint32_t{b[22]} << 8) | b[23], sum);
    }
}

TEST_F(DgramLoad, UnixDomainLoadAtTwentyThousandPerSecondLosesNothing) {
    const std::string path = dir.file("check");
    Process check(dgram({"recv", "unix", path, "--check", "--idle", "1"}));
    ASSERT_TRUE(check.wait_for_err("receiving on"));
    Finished load = test::run_program(dgram({"load", "unix:" + path, "--rate", "20000", "--duration", "1"}));
    EXPECT_EQ(load.exit_code, 0);
    const std::regex line(R"(load: sent (\d+), failed 0 in [01]\.\d{3} s \(\d+ per s\)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(load.output.err, m, line)) << load.output.err;
    const long sent = std::stol(m[1]);
    EXPECT_GT(sent, 0);
    const Finished r = check.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.received, sent);
    EXPECT_EQ(f.lost, 0);
    EXPECT_EQ(f.duplicated, 0);
    EXPECT_EQ(f.damaged, 0);
}

TEST_F(DgramLoad, ReceiverThatNeverReadsCostsEachFailedSendTheBoundedWait) {
    const std::string path = dir.file("stalled");
    test::Fd stalled = test::bound_unix_socket(path);  // never read
    const auto start = std::chrono::steady_clock::now();
    Finished load = test::run_program(dgram({"load", "unix", path, "--count", "30"}), "", 20000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(load.exit_code, 0);
    long sent = 0;
    long failed = 0;
    ASSERT_EQ(std::sscanf(load.output.err.c_str(), "load: sent %ld, failed %ld", &sent, &failed), 2) << load.output.err;
    EXPECT_EQ(sent + failed, 30);
    EXPECT_GT(failed, 0) << "the queue never filled";
    EXPECT_GE(took, 0.08 * static_cast<double>(failed)) << "a failed send did not wait";
    EXPECT_LT(took, 1.0 * static_cast<double>(failed) + 2.0);
    EXPECT_EQ(test::drain(stalled.get(), 100, 100).size(), static_cast<size_t>(sent)) << "not retried";
}

TEST_F(DgramLoad, PaceIsEvenWithNoBurstOverAMillisecondsWorth) {
    // 200 per second: one datagram every 5 ms. Read from load's own send
    // stamps, so that the receiving side's scheduling does not enter.
    test::UdpPeer receiver;
    test::set_receive_buffer(receiver.fd(), 1 << 20);
    Finished load = test::run_program(dgram({"load", udp_to(receiver.port()), "--rate", "200", "--count", "100"}));
    ASSERT_EQ(load.exit_code, 0);
    std::vector<uint64_t> sent_ns;
    while (auto d = receiver.receive(200)) {
        uint64_t v = 0;
        for (size_t i = 12; i < 20; ++i) v = (v << 8) | d->bytes[i];
        sent_ns.push_back(v);
    }
    ASSERT_EQ(sent_ns.size(), 100U);
    // A send that fell behind catches up by at most a millisecond's worth,
    // here a single datagram: never three within one millisecond.
    for (size_t i = 2; i < sent_ns.size(); ++i) EXPECT_GE(sent_ns[i] - sent_ns[i - 2], 1000000U) << i;
    EXPECT_GE(sent_ns.back() - sent_ns.front(), 400000000U) << "the run was not paced";
}

TEST_F(DgramLoad, DurationEndsAPacedRunOnTimeAndTheRateIsOfTheTimeTheSendsTook) {
    test::UdpPeer receiver;
    const auto start = std::chrono::steady_clock::now();
    Finished r = test::run_program(dgram({"load", udp_to(receiver.port()), "--rate", "2", "--duration", "0.6"}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_LT(took, std::chrono::milliseconds(950)) << "it slept on to the next due time";
    // Sent at 0 and 0.5 s; each has its half second. A send the scheduler
    // holds up a few milliseconds moves the run's span by as much.
    const std::string second = R"((0\.9[5-9]\d|1\.0[0-4]\d) s)";
    EXPECT_TRUE(std::regex_match(r.output.err, std::regex("load: sent 2, failed 0 in " + second + R"( \(2 per s\)\n)")))
        << r.output.err;

    Finished ten = test::run_program(dgram({"load", udp_to(receiver.port()), "-c", "10", "-r", "10"}));
    EXPECT_TRUE(
        std::regex_match(ten.output.err, std::regex("load: sent 10, failed 0 in " + second + R"( \(10 per s\)\n)")))
        << ten.output.err;
}

TEST_F(DgramLoad, FailedSendsNameTheirCause) {
    Finished r = test::run_program(dgram({"load", "unix:" + dir.file("nonexistent"), "-c", "10"}));
    EXPECT_NE(r.output.err.find("load: sent 0, failed 10 in "), std::string::npos) << r.output.err;
    EXPECT_NE(r.output.err.find("\nload: failed sends: 10 ENOENT (No such file or directory)\n"), std::string::npos)
        << r.output.err;
}

}  // namespace
