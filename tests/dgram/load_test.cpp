// dgram load and recv --check, driven as programs through real sockets.
#include <arpa/inet.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "dgram/core/sender.h"
#include "dgram/core/stamp.h"
#include "support/cases.h"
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
    long received = -1, lost = -1, reordered = -1, duplicated = -1, damaged = -1, foreign = -1;
    bool end_seen = false;
};

// The totals' lines, which follow every run's: "check: received", then
// what the socket did and the latency, and the lines that a figure too
// wide for its line went on to.
Figures figures_of(const std::string& err) {
    const size_t at = err.rfind("\ncheck: received ");
    Figures f;
    if (at == std::string::npos) return f;
    const std::string totals = err.substr(at);
    auto figure = [&](const std::string& name) {
        std::smatch m;
        return std::regex_search(totals, m, std::regex("(: |, )" + name + R"( (\d+))")) ? std::stol(m[2]) : -1L;
    };
    f = {figure("received"),
         figure("lost"),
         figure("reordered"),
         figure("duplicated"),
         figure("damaged"),
         figure("foreign"),
         totals.find("end not seen") == std::string::npos};
    return f;
}

// The impair program between load and check; what it says it did.
struct Impaired {
    long dropped = 0, duplicated = 0, reordered = 0, damaged = 0, tail = 0;
};

Impaired through_impair(uint16_t check_port, long count, long tail) {
    Process impair({IMPAIR_PROGRAM, std::to_string(ntohs(check_port)), std::to_string(count), std::to_string(tail)});
    EXPECT_TRUE(impair.wait_for_err("\n"));
    const std::string said = impair.err_so_far();
    const uint16_t port = htons(static_cast<uint16_t>(std::stoi(said.substr(said.find("port ") + 5))));
    // Paced so that the path's own buffer keeps up; whether it kept to the
    // rate is not the question here.
    const Finished load =
        test::run_program(dgram({"load", udp_to(port), "--rate", "5000", "--count", std::to_string(count)}));
    EXPECT_NE(load.output.err.find("failed 0"), std::string::npos) << load.output.err;
    const Finished path = impair.finish();
    Impaired i;
    EXPECT_EQ(std::sscanf(path.output.out.c_str(), "dropped %ld duplicated %ld reordered %ld damaged %ld tail %ld",
                          &i.dropped, &i.duplicated, &i.reordered, &i.damaged, &i.tail),
              5)
        << path.output.out;
    return i;
}

// A Unix-domain receiver that ends turns its senders away (EPIPE) before
// its socket goes (ECONNREFUSED): both are refused sends, counted with
// their cause, never the end of load's own output.
TEST_F(DgramLoad, AReceiverThatEndsRefusesTheRestWhichIsCountedFailed) {
    const std::string path = dir.file("ends");
    Process recv(dgram({"recv", "unix:" + path}));
    ASSERT_TRUE(recv.wait_for_err("receiving on")) << recv.err_so_far();
    Process load(dgram({"load", "unix:" + path, "--duration", "1"}));
    usleep(300000);
    kill(recv.pid(), SIGTERM);
    const Finished r = recv.finish();
    const Finished l = load.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(l.signal, 0) << l.output.err;
    EXPECT_EQ(l.exit_code, 1) << l.output.err;
    EXPECT_TRUE(std::regex_search(l.output.err, std::regex("\nload: failed sends: [^\n]*(EPIPE|ECONNREFUSED|ENOENT)")))
        << l.output.err;
}

TEST_F(DgramLoad, CheckCountsExactlyWhatAnImperfectPathDid) {
    Process check(dgram({"recv", "udp", "0", "--check", "--idle", "3"}));
    const uint16_t check_port = test::udp_port_of(check);
    ASSERT_NE(check_port, 0);
    const Impaired path = through_impair(check_port, 200, 0);
    ASSERT_GT(path.dropped * path.duplicated * path.reordered * path.damaged, 0);
    const Finished r = check.finish();
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.received, 200 - path.dropped + path.duplicated - path.damaged) << r.output.err;
    // A damaged datagram's number is not trusted: it is lost as well.
    EXPECT_EQ(f.lost, path.dropped + path.damaged);
    EXPECT_EQ(f.reordered, path.reordered);
    EXPECT_EQ(f.duplicated, path.duplicated);
    EXPECT_EQ(f.damaged, path.damaged);
    EXPECT_EQ(f.foreign, 0);
    EXPECT_TRUE(f.end_seen) << "the end of the run came through";
    EXPECT_EQ(r.exit_code, 1) << "losses must fail the check";
}

TEST_F(DgramLoad, LossAtTheTailIsCountedFromTheEndOfTheRun) {
    Process check(dgram({"recv", "udp", "0", "--check", "--idle", "3"}));
    const uint16_t check_port = test::udp_port_of(check);
    const auto start = std::chrono::steady_clock::now();
    const Impaired path = through_impair(check_port, 200, 7);
    const Finished r = check.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900))
        << "the end of the run did not end the check";
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.lost, path.dropped + path.damaged + 7) << r.output.err;
    EXPECT_TRUE(f.end_seen);
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(DgramLoad, CleanPathPassesAndJsonCarriesTheFigures) {
    Process check(dgram({"recv", "udp", "0", "--check", "--json", "--idle", "3"}));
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
    EXPECT_EQ(j["foreign"], 0);
    EXPECT_EQ(j["dropped"], 0);
    EXPECT_EQ(j["end_seen"], true);
    EXPECT_GE(j["latency_us"]["max"].get<long>(), j["latency_us"]["p999"].get<long>());
    EXPECT_GE(j["latency_us"]["p999"].get<long>(), j["latency_us"]["p50"].get<long>());
    EXPECT_EQ(figures_of(r.output.err).received, 100);
}

TEST_F(DgramLoad, CheckThatReceivedNothingFails) {
    const Finished r = test::run_program(dgram({"recv", "udp", "0", "--check", "--timeout", "0.2"}));
    EXPECT_EQ(r.exit_code, 1);
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.received, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("\ncheck: dropped 0, runs 0\n"), std::string::npos) << r.output.err;
}

TEST_F(DgramLoad, ASecondRunIsCountedOnItsOwn) {
    Process check(dgram({"recv", "udp", "0", "--check", "--idle", "3"}));
    const uint16_t port = test::udp_port_of(check);
    Process first(dgram({"load", udp_to(port), "--rate", "1000", "--duration", "1"}));
    usleep(300000);
    test::run_program(dgram({"load", udp_to(port), "--rate", "1000", "--count", "50"}));
    first.finish();
    const Finished r = check.finish();
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.foreign, 0) << "the second run is a run of its own: " << r.output.err;
    EXPECT_EQ(f.lost, 0);
    EXPECT_NE(r.output.err.find("\ncheck: dropped 0, runs 2\n"), std::string::npos) << r.output.err;
    EXPECT_NE(r.output.err.find(": received 50, lost 0 (0.00 %), "), std::string::npos) << r.output.err;
    EXPECT_EQ(r.exit_code, 0);
}

// The peak of a process's resident memory, in kB.
long peak_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(DgramLoad, CraftedNumbersAndAFloodOfRandomOnesDoNoHarm) {
    if (MY_SOCKET_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory would be measured";
    Process check(dgram({"recv", "udp", "0", "--check"}));
    const uint16_t port = test::udp_port_of(check);
    test::UdpPeer sender;
    std::string d = dgram::stamp_frame(64);
    auto send = [&](uint64_t seq) {
        dgram::write_stamp(d, {dgram::StampKind::data, 77, seq, 0});
        sender.send_to(port, d);
    };
    send(0);  // chooses the run
    send(uint64_t{1} << 62);
    send(UINT64_MAX);
    std::mt19937_64 random(1);
    for (int i = 0; i < 100000; ++i) {
        send(i % 2 == 0 ? random() : random() % (uint64_t{1} << 32));
        if (i % 1000 == 0) usleep(1000);  // room for the receive buffer
    }
    usleep(500000);
    const long kb = peak_kb(check.pid());
    kill(check.pid(), SIGTERM);
    const Finished r = check.finish();
    EXPECT_EQ(r.signal, 0) << "it did not end by its own hand";
    EXPECT_GT(figures_of(r.output.err).foreign, 1000) << r.output.err;
    EXPECT_GT(kb, 0);
    EXPECT_LT(kb, 64 * 1024) << "resident memory, kB";
}

// The XXH3-64 of a file, as Debian's xxhsum computes it.
std::string xxh3_of(const std::string& path) {
    const Finished r = test::run_program({"/usr/bin/xxhsum", "-H3", path});
    const size_t at = r.output.out.find(" = ");
    return at == std::string::npos ? "" : r.output.out.substr(at + 3, 16);
}

TEST_F(DgramLoad, StampsFollowTheDocumentedLayout) {
    test::UdpPeer receiver;
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    Finished load = test::run_program(dgram({"load", udp_to(receiver.port()), "--count", "2", "--size", "48"}));
    ASSERT_EQ(load.exit_code, 0);
    const auto start = static_cast<uint64_t>(before.tv_sec) * 1000000000U + static_cast<uint64_t>(before.tv_nsec);
    uint64_t run = 0;
    for (uint64_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto d = receiver.receive();
        ASSERT_TRUE(d);
        std::vector<uint8_t> b = d->bytes;
        ASSERT_EQ(b.size(), 48U);
        auto be64 = [&](size_t at) {
            uint64_t v = 0;
            for (size_t k = 0; k < 8; ++k) v = (v << 8) | b[at + k];
            return v;
        };
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "DGLD");
        EXPECT_EQ(b[4], 2) << "version";
        EXPECT_EQ(b[5], i < 2 ? 0 : 1) << "data, then the end three times";
        EXPECT_EQ(b[6] | b[7], 0);
        if (i == 0) run = be64(8);
        EXPECT_EQ(be64(8), run) << "one run";
        EXPECT_EQ(be64(16), i < 2 ? i : 2) << "the sequence number; at the end, how many were tried";
        EXPECT_GE(be64(24), start);
        EXPECT_LT(be64(24) - start, 5000000000U);
        const uint64_t check = be64(32);
        for (size_t k = 32; k < 40; ++k) b[k] = 0;
        const std::string file = dir.file("datagram");
        test::write_file(file, std::string(b.begin(), b.end()));
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(check));
        EXPECT_EQ(xxh3_of(file), hex) << "XXH3-64 of the datagram with its check zero";
    }
    EXPECT_NE(run, 0U);
}

// Whatever pace the machine gives: a busy one falls short of 20,000 a
// second, and a receiver kept off the CPU past the library's 100 ms wait
// fails a send, which is counted failed and then, never sent, lost at the
// check. What was sent all arrives.
TEST_F(DgramLoad, UnixDomainLoadLosesNothingOfWhatItSentAtAnyPace) {
    const std::string path = dir.file("check");
    Process check(dgram({"recv", "unix", path, "--check", "--idle", "3"}));
    ASSERT_TRUE(check.wait_for_err("receiving on"));
    Finished load = test::run_program(dgram({"load", "unix:" + path, "--rate", "20000", "--duration", "1"}));
    const std::regex line(
        R"(load: sent (\d+)(?: and \d end datagrams?)?, failed (\d+) in [01]\.\d{3} s \((\d+) per s, asked 20000 per s\)\n)");
    std::smatch m;
    // The receiver's queue may fill now and then: the hint and the count of
    // waits may come too.
    ASSERT_TRUE(std::regex_search(load.output.err, m, line)) << load.output.err;
    const long sent = std::stol(m[1]);
    const long failed = std::stol(m[2]);
    const long rate = std::stol(m[3]);
    EXPECT_GT(sent, 0);
    long not_sent = 0;
    if (std::regex_search(load.output.err, m, std::regex(R"(load: (\d+) not sent: the pace fell behind)")))
        not_sent = std::stol(m[1]);
    // Its status tells whether it sent everything at the rate asked, within
    // 1 %; at a printed 19800 the rate may be a hair either side.
    const bool short_of_asked = failed != 0 || 100 * not_sent > sent + failed + not_sent || rate < 19800;
    if (rate != 19800) {
        EXPECT_EQ(load.exit_code, short_of_asked ? 1 : 0) << load.output.err;
    }
    const Finished r = check.finish();
    EXPECT_EQ(r.exit_code, failed != 0 ? 1 : 0) << r.output.err;
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.received, sent) << r.output.err;
    EXPECT_EQ(f.lost, failed);
    EXPECT_EQ(f.duplicated, 0);
    EXPECT_EQ(f.damaged, 0);
    EXPECT_EQ(r.output.err.find("dropped"), std::string::npos) << "a Unix-domain receiver drops nothing";
}

TEST_F(DgramLoad, ReceiverThatNeverReadsCostsEachFailedSendTheBoundedWait) {
    const std::string path = dir.file("stalled");
    test::Fd stalled = test::bound_unix_socket(path);  // never read
    const auto start = std::chrono::steady_clock::now();
    Finished load = test::run_program(dgram({"load", "unix", path, "--count", "30"}), "", 20000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(load.exit_code, 1) << "sends failed";
    long sent = 0;
    long failed = 0;
    const std::string& err = load.output.err;
    // The end's datagrams meet the same full queue: none is sent.
    ASSERT_EQ(std::sscanf(err.c_str() + err.find("load: sent "), "load: sent %ld, failed %ld", &sent, &failed), 2)
        << err;
    // The first wait says what sets the queue's length; the end counts them.
    const std::string qlen = test::read_file("/proc/sys/net/unix/max_dgram_qlen");
    EXPECT_EQ(
        test::unfolded(err).rfind("dgram: " + path +
                                      " is full: a Unix-domain receiver queues net.unix.max_dgram_qlen "
                                      "datagrams, " +
                                      qlen.substr(0, qlen.find('\n')) +
                                      " here, fixed when its socket is made; "
                                      "raise it (sysctl -w net.unix.max_dgram_qlen=512) and restart the receiver\n",
                                  0),
        0U)
        << err;
    EXPECT_NE(err.find("\nload: waited " + std::to_string(failed) + (failed == 1 ? " time" : " times") +
                       " for a full receiver\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(sent + failed, 30);
    EXPECT_GT(failed, 0) << "the queue never filled";
    EXPECT_GE(took, 0.08 * static_cast<double>(failed)) << "a failed send did not wait";
    EXPECT_LT(took, 1.0 * static_cast<double>(failed) + 2.0);
    EXPECT_EQ(test::drain(stalled.get(), 100, 100).size(), static_cast<size_t>(sent)) << "not retried";
}

struct FullAt : test::Case {
    bool largest;             // datagrams of the largest size the sender takes, or of 64 bytes
    const char* explanation;  // after "dgram: PATH is full: "; SIZE stands for the datagram's
};

class DgramLoadFull : public test::Dgram, public ::testing::WithParamInterface<FullAt> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramLoadFull,
    ::testing::Values(FullAt{{"TheReceiversQueue"},
                             false,
                             "a Unix-domain receiver queues net.unix.max_dgram_qlen datagrams, \\d+ here, [^\\n]*"},
                      // Two or so fill the send buffer while the queue is short.
                      FullAt{{"TheSendersBuffer"},
                             true,
                             "the sender's datagrams not yet read, \\d+ bytes, fill its send buffer of \\d+ bytes "
                             "\\(the library's, as net.core.wmem_max caps it\\), no room for one more of SIZE "
                             "bytes; the receiver does not keep up"}),
    test::CaseName());

// The first wait names what is full: what to mend differs.
TEST_P(DgramLoadFull, TheFirstWaitNamesWhatIsFull) {
    const std::string path = dir.file("stalled");
    const test::Fd stalled = test::bound_unix_socket(path);  // never read
    dgram::SenderOptions o;
    o.to = dgram::parse_endpoint({"unix", path}, true);
    const std::string size = GetParam().largest ? std::to_string(dgram::Sender(o).max_datagram()) : "64";
    // Past what the buffer holds, or the queue's length and one more: the
    // last waits.
    const long count = GetParam().largest ? 4 : std::stol(test::read_file("/proc/sys/net/unix/max_dgram_qlen")) + 2;
    const Finished load =
        test::run_program(dgram({"load", "unix", path, "--size", size, "--count", std::to_string(count)}));
    std::string explanation = GetParam().explanation;
    if (const size_t at = explanation.find("SIZE"); at != std::string::npos) explanation.replace(at, 4, size);
    EXPECT_TRUE(std::regex_search(test::unfolded(load.output.err),
                                  std::regex("^dgram: " + path + " is full: " + explanation + "\n")))
        << load.output.err;
    std::istringstream lines(load.output.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("dgram: ", 0) != 0 || line.size() <= 100) << line;
}

TEST_F(DgramLoad, PaceNeverRunsAheadAndHoldsOnAverage) {
    // 200 per second: datagram i is due 5 i ms after the first. Read from
    // load's own send stamps, so that the receiving side does not enter.
    test::UdpPeer receiver;
    test::set_receive_buffer(receiver.fd(), 1 << 20);
    Finished load = test::run_program(dgram({"load", udp_to(receiver.port()), "--rate", "200", "--count", "100"}));
    std::vector<uint64_t> sent_ns;
    while (auto d = receiver.receive(200)) {
        if (d->bytes[5] != 0) continue;  // the end of the run
        uint64_t v = 0;
        for (size_t i = 24; i < 32; ++i) v = (v << 8) | d->bytes[i];
        sent_ns.push_back(v);
    }
    ASSERT_EQ(sent_ns.size(), 100U);
    for (size_t i = 1; i < sent_ns.size(); ++i) EXPECT_GE(sent_ns[i] - sent_ns[0], i * 5000000 - 1000000) << i;
    EXPECT_GE(sent_ns.back() - sent_ns.front(), 495000000U - 1000000) << "the run was not paced";
    EXPECT_LT(sent_ns.back() - sent_ns.front(), 700000000U);
    EXPECT_NE(load.output.err.find("asked 200 per s)"), std::string::npos) << load.output.err;
}

// The status load's rule gives the rate its sent line says: 1 when it
// is more than 1 % short of the one asked, as a busy machine may make a
// burst's sends, else 0.
int status_for_rate(const std::string& err, double asked) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(R"(\((\d+) per s, asked )"))) return -1;
    return std::stod(m[1].str()) < 0.99 * asked ? 1 : 0;
}

// In bursts of 50 at 1,000 a second: 50 datagrams back to back every 50
// ms, none before its burst's time, and the run's span and rate as at the
// even pace. Read from load's own send stamps.
TEST_F(DgramLoad, BurstsSendBackToBackAtEachDueTimeAndKeepThePace) {
    test::UdpPeer receiver;
    test::set_receive_buffer(receiver.fd(), 1 << 20);
    Finished load = test::run_program(
        dgram({"load", udp_to(receiver.port()), "--rate", "1000", "--burst", "50", "--count", "500"}));
    std::vector<uint64_t> sent_ns;
    long ends = 0;
    while (auto d = receiver.receive(200)) {
        uint64_t v = 0;
        for (size_t i = 24; i < 32; ++i) v = (v << 8) | d->bytes[i];
        if (d->bytes[5] == 0) sent_ns.push_back(v);
        ends += d->bytes[5] == 1 ? 1 : 0;
    }
    ASSERT_EQ(sent_ns.size(), 500U);
    EXPECT_EQ(ends, 3) << "the end goes as ever";
    std::vector<uint64_t> spans;  // of each burst, first to last
    for (size_t i = 0; i < sent_ns.size(); i += 50) {
        EXPECT_GE(sent_ns[i] - sent_ns[0] + 1000000, i * 1000000) << "burst " << i / 50 << " ran ahead";
        spans.push_back(sent_ns[i + 49] - sent_ns[i]);
    }
    std::sort(spans.begin(), spans.end());
    EXPECT_LT(spans[spans.size() / 2], 25000000U) << "a burst took half its interval";
    EXPECT_LT(sent_ns.back() - sent_ns.front(), 700000000U);
    EXPECT_TRUE(std::regex_search(load.output.err,
                                  std::regex(R"(^load: sent 500 and 3 end datagrams, failed 0 in 0\.[5-6]\d\d s )")))
        << load.output.err;
    EXPECT_EQ(load.exit_code, status_for_rate(load.output.err, 1000)) << load.output.err;
}

// A duration that is not a whole number of bursts: the last burst is cut
// at the even pace's count, and check counts each one.
TEST_F(DgramLoad, BurstsEndAtTheDurationWithTheEvenPacesCountWhichCheckCountsExactly) {
    Process check(dgram({"recv", "udp", "0", "--check", "--idle", "3"}));
    const uint16_t port = test::udp_port_of(check);
    ASSERT_NE(port, 0);
    const Finished load =
        test::run_program(dgram({"load", udp_to(port), "--rate", "1000", "--burst", "300", "--duration", "0.5"}));
    const Finished r = check.finish();
    EXPECT_EQ(load.exit_code, status_for_rate(load.output.err, 1000)) << load.output.err;
    EXPECT_EQ(load.output.err.rfind("load: sent 500 and 3 end datagrams, failed 0 in ", 0), 0U) << load.output.err;
    const Figures f = figures_of(r.output.err);
    EXPECT_EQ(f.received, 500) << r.output.err;
    EXPECT_EQ(f.lost, 0);
    EXPECT_TRUE(f.end_seen) << r.output.err;
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
}

// A burst of 100,000 has a millisecond at the highest rate, and no machine
// sends it that fast: the run's span is the sends' own, not the even
// pace's, and the rate falls short of the one asked.
TEST_F(DgramLoad, ABurstThatTookLongerThanItsShareOfThePaceIsTimedByItsSends) {
    const test::UdpPeer receiver;  // which drops what does not fit: not a failed send
    const Finished load = test::run_program(
        dgram({"load", udp_to(receiver.port()), "--rate", "100000000", "--burst", "100000", "--count", "100000"}));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        load.output.err, m,
        std::regex(
            R"(^(load: \d+\.\d{3} s behind the pace, which starts again from here\n)*)"
            R"(load: sent 100000 and 3 end datagrams, failed 0 in (\d+\.\d{3}) s \((\d+) per s, asked 100000000 per s\)\n)")))
        << load.output.err;
    // 50 ns a send at the very least. A busy machine may hold the sends up
    // past a second behind the even pace, which is then forgiven and said.
    EXPECT_GE(std::stod(m[2]), 0.005) << load.output.err;
    EXPECT_LE(std::stol(m[3]), 20000000) << load.output.err;
    EXPECT_EQ(load.exit_code, 1) << "short of the rate asked: " << load.output.err;
}

// A Unix-domain queue with room for every datagram of the run (512 in a
// namespace of the test's own; 403 sent) never makes a send wait, however
// busy the machine: none is counted as a wait.
TEST_F(DgramLoad, ASendThatFoundRoomIsNeverCountedAsAWait) {
    if (const std::string why = test::LoopbackNetns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const test::LoopbackNetns netns;
    ASSERT_TRUE(netns.set("net.unix.max_dgram_qlen", "512"));
    netns.in([&] {
        const std::string path = dir.file("roomy");
        const test::Fd receiver = test::bound_unix_socket(path);  // read after the run
        const Finished load = test::run_program(dgram({"load", "unix", path, "--rate", "20000", "--count", "400"}));
        EXPECT_EQ(load.exit_code, status_for_rate(load.output.err, 20000)) << load.output.err;
        EXPECT_EQ(load.output.err.find("waited"), std::string::npos) << load.output.err;
        EXPECT_EQ(load.output.err.find("is full"), std::string::npos) << load.output.err;
        EXPECT_EQ(test::drain(receiver.get(), 500, 100).size(), 403U);
    });
}

TEST_F(DgramLoad, ALagOfMoreThanASecondIsForgivenAndSaid) {
    test::UdpPeer receiver;
    Process load(dgram({"load", udp_to(receiver.port()), "--rate", "100", "--count", "150"}));
    usleep(300000);
    kill(load.pid(), SIGSTOP);
    usleep(1500000);
    kill(load.pid(), SIGCONT);
    const Finished r = load.finish();
    EXPECT_TRUE(std::regex_search(r.output.err,
                                  std::regex(R"(load: 1\.\d{3} s behind the pace, which starts again from here\n)")))
        << r.output.err;
    EXPECT_EQ(r.exit_code, 1) << "the rate over the run fell short of the one asked";
    EXPECT_EQ(test::drain(receiver.fd(), 200, 300).size(), 153U);
}

// One burst, 10 ms of the even pace a datagram, that a receiver slower
// than the sender stretches past a second: every datagram still goes
// before its own time at the even pace, so nothing is behind it and
// nothing forgiven, and the run's span is the even pace's.
TEST_F(DgramLoad, ABurstThatASlowReceiverStretchesIsNotBehindThePace) {
    const std::string path = dir.file("slow");
    const test::Fd receiver = test::bound_unix_socket(path);
    long read = 0;
    std::thread reader([&] { read = test::read_slowly(receiver.get()); });
    // Past the queue by 800: some 1.6 s of sends, 8 s and more at the pace.
    const long count = test::unix_queue_length() + 800;
    const std::string n = std::to_string(count);
    const Finished load = test::run_program(dgram({"load", "unix", path, "--rate", "100", "--burst", n, "--count", n}));
    reader.join();
    // A reader that a busy machine holds up past a send's bounded wait
    // costs that send, counted failed; the pace is the point here.
    char sent[128];
    std::snprintf(sent, sizeof sent,
                  R"(load: sent %ld and 3 end datagrams, failed (\d+) in %.3f s \(100 per s, asked 100 per s\)\n)",
                  count, static_cast<double>(count) / 100);
    std::smatch m;
    EXPECT_EQ(load.output.err.find("behind the pace"), std::string::npos) << load.output.err;
    ASSERT_TRUE(std::regex_search(load.output.err, m, std::regex(sent))) << load.output.err;
    const long failed = std::stol(m[1].str());
    if (failed == 0) {
        EXPECT_EQ(load.exit_code, 0) << load.output.err;
    }
    EXPECT_EQ(read + failed, count + 3);
}

TEST_F(DgramLoad, DurationEndsAPacedRunOnTimeAndTheRateIsOfTheTimeTheSendsTook) {
    test::UdpPeer receiver;
    const auto start = std::chrono::steady_clock::now();
    Finished r = test::run_program(dgram({"load", udp_to(receiver.port()), "--rate", "2", "--duration", "0.6"}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(950)) << "it slept on to the next due time";
    // Sent at 0 and 0.5 s; each has its half second. A send the scheduler
    // holds up a few milliseconds moves the run's span by as much.
    const std::string second = R"((0\.9[5-9]\d|1\.0[0-4]\d) s)";
    EXPECT_TRUE(std::regex_match(r.output.err, std::regex("load: sent 2 and 3 end datagrams, failed 0 in " + second +
                                                          R"( \(2 per s, asked 2 per s\)\n)")))
        << r.output.err;
    Finished ten = test::run_program(dgram({"load", udp_to(receiver.port()), "-c", "10", "-r", "10"}));
    EXPECT_TRUE(std::regex_match(ten.output.err, std::regex("load: sent 10 and 3 end datagrams, failed 0 in " + second +
                                                            R"( \(10 per s, asked 10 per s\)\n)")))
        << ten.output.err;
}

// A sender held up past the end of its duration (stopped here, as a busy
// machine holds it up; for less than a second, which is not forgiven) does
// not catch up after the time: the duration ends the sends, and the line
// says what was due and left.
TEST_F(DgramLoad, DurationEndsTheSendsAtItsTimeHoweverFarBehindAndSaysWhatWasLeft) {
    test::UdpPeer receiver;
    Process p(dgram({"load", udp_to(receiver.port()), "--rate", "1000", "--duration", "0.5"}));
    ASSERT_TRUE(p.wait_until_waiting(SIGINT));  // sending, at its pace
    usleep(100000);
    kill(p.pid(), SIGSTOP);
    usleep(700000);  // past the end, and behind by less than a second
    kill(p.pid(), SIGCONT);
    const Finished r = p.finish(5000);
    EXPECT_EQ(r.exit_code, 1) << "more than 1 % not sent: " << r.output.err;
    std::smatch sent;
    std::smatch left;
    ASSERT_TRUE(std::regex_search(r.output.err, sent,
                                  std::regex(R"(load: sent (\d+)(?: and \d end datagrams?)?, failed 0 in )")))
        << r.output.err;
    ASSERT_TRUE(std::regex_search(
        r.output.err, left, std::regex(R"(\nload: (\d+) not sent: the pace fell behind and the duration ended\n)")))
        << r.output.err;
    EXPECT_EQ(std::stol(sent[1]) + std::stol(left[1]), 500) << "every datagram due in 0.5 s at 1000 a second";
    EXPECT_GT(std::stol(left[1]), 100) << r.output.err;
}

TEST_F(DgramLoad, IntervalPrintsTheFiguresOfEachInterval) {
    Process check(dgram({"recv", "udp", "0", "--check", "--json", "--interval", "0.25", "--idle", "3"}));
    const uint16_t port = test::udp_port_of(check);
    Finished load =
        test::run_program(dgram({"load", udp_to(port), "--rate", "1000", "--duration", "1.1", "--interval", "0.25"}));
    const std::regex tick(
        R"(load: (0\.00-0\.25|0\.25-0\.50|0\.50-0\.75|0\.75-1\.00) s: sent \d+, failed 0 \(\d+ per s\)\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(load.output.err.begin(), load.output.err.end(), tick),
                            std::sregex_iterator()),
              4)
        << load.output.err;
    const Finished r = check.finish();
    EXPECT_TRUE(std::regex_search(r.output.err, std::regex(R"(check: 0\.00-0\.25 s: received \d+, lost )")))
        << r.output.err;
    std::istringstream lines(r.output.out);
    long intervals = 0;
    long received_in_intervals = 0;
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) {
        last = nlohmann::json::parse(line);
        if (!last.contains("interval")) continue;
        ++intervals;
        received_in_intervals += last["received"].get<long>();
    }
    EXPECT_GE(intervals, 4);
    EXPECT_FALSE(last.contains("interval")) << "the run's figures come last";
    long sent = 0;
    ASSERT_EQ(
        std::sscanf(load.output.err.substr(load.output.err.rfind("load: sent ")).c_str(), "load: sent %ld", &sent), 1);
    EXPECT_EQ(last["received"], sent);
    EXPECT_EQ(received_in_intervals, sent) << "the last part of an interval is printed too";
    long sent_in_intervals = 0;
    const std::regex any_tick(R"(load: [\d.]+-[\d.]+ s: sent (\d+),)");
    for (auto m = std::sregex_iterator(load.output.err.begin(), load.output.err.end(), any_tick);
         m != std::sregex_iterator(); ++m)
        sent_in_intervals += std::stol((*m)[1]);
    EXPECT_EQ(sent_in_intervals, sent) << load.output.err;
}

TEST_F(DgramLoad, FailedSendsNameTheirCause) {
    Finished r = test::run_program(dgram({"load", "unix:" + dir.file("nonexistent"), "-c", "10"}));
    EXPECT_NE(r.output.err.find("load: sent 0, failed 10 in "), std::string::npos) << r.output.err;
    EXPECT_NE(r.output.err.find("\nload: failed sends: 10 ENOENT (No such file or directory)\n"), std::string::npos)
        << r.output.err;
}

// On loopback a datagram to a closed port is refused at once: each send
// meets the refusal of the one before it and is made again, so a receiver
// that starts mid-run gets every datagram from the first it could take.
TEST_F(DgramLoad, AReceiverThatStartsMidRunLosesNothingAndTheRefusalsAreCounted) {
    for (const bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connected" : "unconnected");
        const uint16_t port = test::unused_udp_port();
        std::vector<std::string> args{"load", udp_to(port), "--rate", "1000", "--count", "800"};
        if (connect) args.emplace_back("--connect");
        Process load(dgram(args));
        ASSERT_TRUE(load.wait_until_waiting(SIGINT));  // between two paced sends
        usleep(150000);                                // some refused first
        test::Fd receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        test::set_receive_buffer(receiver.get(), 4 << 20);
        const sockaddr_in at = test::loopback_address(port);
        ASSERT_EQ(bind(receiver.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        const Finished r = load.finish();
        std::vector<uint64_t> seqs;
        for (const std::string& d : test::drain(receiver.get(), 1000, 100)) {
            const auto stamp = dgram::stamp_of(d);
            ASSERT_TRUE(stamp);
            if (stamp->kind == dgram::StampKind::data) seqs.push_back(stamp->seq);
        }
        ASSERT_FALSE(seqs.empty()) << r.output.err;
        for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[0] + i) << "none lost after the first";
        EXPECT_EQ(seqs.back(), 799U);
        EXPECT_GT(seqs[0], 0U) << "the receiver came too early to see a refusal";
        EXPECT_EQ(r.exit_code, 1) << "refusals fail the run: " << r.output.err;
        EXPECT_NE(r.output.err.find("load: sent 800 and 3 end datagrams, failed 0 in "), std::string::npos)
            << r.output.err;
        EXPECT_NE(r.output.err.find("\nload: " + std::to_string(seqs[0]) + " refused by the receiver's host (ICMP)\n"),
                  std::string::npos)
            << "one for each datagram before the receiver: " << r.output.err;
    }
}

// At a closed port every datagram is refused, the end's three too, and the
// last ones' refusals come after the last send: the sent line names the end
// datagrams, so that it and the refusals add up.
TEST_F(DgramLoad, RefusalsAtAClosedPortAreTheSentLinesDataAndEndDatagrams) {
    for (const bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connected" : "unconnected");
        std::vector<std::string> args{"load", udp_to(test::unused_udp_port()), "--count", "200"};
        if (connect) args.emplace_back("--connect");
        const Finished r = test::run_program(dgram(args));
        EXPECT_EQ(r.exit_code, 1) << r.output.err;
        EXPECT_NE(r.output.err.find("load: sent 200 and 3 end datagrams, failed 0 in "), std::string::npos)
            << r.output.err;
        EXPECT_NE(r.output.err.find(")\nload: 203 refused by the receiver's host (ICMP)\n"), std::string::npos)
            << r.output.err;
    }
}

// A tbf qdisc drops what its queue has no room for; with IP_RECVERR the
// send that it dropped fails with ENOBUFS, as the kernel counts it.
TEST_F(DgramLoad, SendsThatAFullQdiscDroppedAreFailedAsTheKernelCountsThem) {
    if (const std::string why = test::unshare_unavailable("-n"); !why.empty()) GTEST_SKIP() << why;
    // A veth pair with a neighbour that no one is: every datagram reaches
    // v0's qdisc, and what passes it is dropped at v1, in the namespace.
    const std::string script =
        "ip link add v0 type veth peer name v1 && ip addr add 10.77.3.1/24 dev v0 && ip link set v1 up && "
        "ip link set v0 up && ip neigh add 10.77.3.2 lladdr 02:00:00:00:00:02 dev v0 && "
        "tc qdisc add dev v0 root tbf rate 1mbit burst 4kb limit 16kb && '" DGRAM_PROGRAM
        "' load udp:10.77.3.2:9 --size 1400 --count 2000; echo \"status $?\"; tc -s qdisc show dev v0";
    const Finished r = test::run_program({"/bin/sh", "-c", "exec unshare -n sh -c \"$0\"", script});
    std::smatch load;
    std::smatch kernel;
    const std::string& err = r.output.err;
    ASSERT_TRUE(
        std::regex_search(err, load, std::regex(R"(load: sent (\d+)(?: and \d end datagrams?)?, failed (\d+) in )")))
        << err;
    ASSERT_TRUE(std::regex_search(r.output.out, kernel, std::regex(R"(\(dropped (\d+),)"))) << r.output.out;
    const long sent = std::stol(load[1]);
    const long failed = std::stol(load[2]);
    const long dropped = std::stol(kernel[1]);
    EXPECT_EQ(sent + failed, 2000);
    EXPECT_GT(failed, 1000) << err;
    // The three end datagrams meet the same qdisc; load does not count them.
    EXPECT_GE(dropped, failed) << r.output.out;
    EXPECT_LE(dropped, failed + 3) << r.output.out;
    EXPECT_NE(err.find("load: failed sends: " + std::to_string(failed) + " ENOBUFS (No buffer space available)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(r.output.out.find("status 1\n"), std::string::npos) << r.output.out;
}

// The run's last datagrams fill the qdisc, so that the end's first send
// fails with ENOBUFS; the next, 10 ms later, finds room, and the check sees
// the end. The check's loss is then exactly load's failed sends.
TEST_F(DgramLoad, TheEndGoesThreeTimesWhateverTheSendsBeforeIt) {
    if (const std::string why = test::unshare_unavailable("-n"); !why.empty()) GTEST_SKIP() << why;
    // On loopback in a namespace of its own: tbf drains a 1400-byte
    // datagram in under 6 ms.
    const std::string script =
        "ip link set lo up && tc qdisc add dev lo root tbf rate 2mbit burst 4kb limit 16kb && { '" DGRAM_PROGRAM
        "' recv udp:127.0.0.1:9000 --check --idle 2 & } && sleep 0.3 && '" DGRAM_PROGRAM
        "' load udp:127.0.0.1:9000 --size 1400 --count 2000; wait";
    const std::regex end_line(
        R"(\nload: the run's end went (\d) of 3 times: (\d) ENOBUFS \(No buffer space available\)\n)");
    std::string err;
    std::smatch end;
    // Bounded: the qdisc could have made room just before the end's first send.
    for (int attempt = 0; attempt < 3 && !std::regex_search(err, end, end_line); ++attempt)
        err = test::run_program({"/bin/sh", "-c", "exec unshare -n sh -c \"$0\"", script}).output.err;
    ASSERT_TRUE(std::regex_search(err, end, end_line)) << err;
    EXPECT_EQ(std::stol(end[1]) + std::stol(end[2]), 3) << err;
    EXPECT_GE(std::stol(end[1]), 1) << err;
    std::smatch load;
    ASSERT_TRUE(
        std::regex_search(err, load, std::regex(R"(load: sent \d+(?: and \d end datagrams?)?, failed (\d+) in )")))
        << err;
    const Figures check = figures_of(err);
    EXPECT_TRUE(check.end_seen) << err;
    EXPECT_EQ(check.lost, std::stol(load[1])) << err;
}

}  // namespace
