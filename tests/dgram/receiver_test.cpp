// The receive loop's end rule, in process, on a real Unix-domain socket
// under a flood: what a handler passes over counts toward neither --count
// nor --idle; the time of each datagram; the kernel's drops. Each run is in
// a child, which has signals of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rule : test::Case {
    std::optional<long> count;
    std::optional<double> timeout;
    std::optional<double> idle;
    bool every_other;        // handled every other datagram; else each is passed over
    double least_s, most_s;  // how long the run may take
    std::string shown;       // what the child prints of its end
};

class DgramReceiver : public test::Dgram {};

class DgramReceiverEnd : public test::Dgram, public ::testing::WithParamInterface<Rule> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramReceiverEnd,
    ::testing::Values(
        Rule{{"IdleWhileAllArePassedOver"}, std::nullopt, std::nullopt, 0.5, false, 0.4, 3, "handled 0\n"},
        Rule{{"IdleShortOfCount"},
             1,
             std::nullopt,
             0.3,
             false,
             0.25,
             3,
             "handled 0: no datagram for 300 ms after 0 of 1 datagram\n"},
        Rule{{"TimeoutShortOfCount"},
             2,
             0.3,
             std::nullopt,
             false,
             0.25,
             3,
             "handled 0: timed out after 0 of 2 datagrams\n"},
        Rule{{"CountOfTheHandledOnes"}, 3, 5, 0.5, true, 0, 3, "handled 3\n"}),
    test::CaseName());

TEST_P(DgramReceiverEnd, PassedOverDatagramsCountTowardNeitherCountNorIdle) {
    const Rule& rule = GetParam();
    const std::string path = dir.file("flooded");
    const test::Finished r = test::in_child([&] {
        const test::Fd in = test::bound_unix_socket(path);
        std::atomic<bool> done{false};
        std::atomic<long> sent{0};
        // A datagram every 0.2 ms, far more often than the idle limit; bounded in count.
        std::thread flood([&] {
            const test::Fd out = test::unix_socket();
            for (long i = 0; i < 100000 && !done; ++i) {
                if (test::send_unix_now(out.get(), path, "x")) ++sent;
                usleep(200);
            }
        });
        dgram::ReceiveOptions o;
        o.at.transport = dgram::Transport::unix_domain;
        o.count = rule.count;
        o.timeout = rule.timeout;
        o.idle = rule.idle;
        dgram::Signals signals;
        dgram::Receiver receiver(o, in.get());
        long taken = 0;
        long handled = 0;
        dgram::Handlers h;
        h.each = [&](const dgram::Datagram&) {
            const bool handle = rule.every_other && ++taken % 2 == 0;
            handled += handle ? 1 : 0;
            return handle ? dgram::Outcome::handled : dgram::Outcome::passed_over;
        };
        h.wants_time = false;
        const auto start = Clock::now();
        std::string end;
        try {
            receiver.run(signals, h);
        } catch (const dgram::Failure& f) {
            end = std::string(": ") + f.what();
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        done = true;
        flood.join();
        std::printf("handled %ld%s\n", handled, end.c_str());
        std::fprintf(stderr, "took %.3f s, %ld sent\n", took, sent.load());
        // Many more datagrams than the run's limits allow gaps for, however
        // slowly a busy machine wakes the sender from its pauses.
        const bool flooded = rule.least_s == 0 || sent > 10;
        return took >= rule.least_s && took <= rule.most_s && flooded ? 0 : 1;
    });
    EXPECT_EQ(r.output.out, rule.shown);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
}

// The time a receive gives each datagram, on real sockets: the kernel's on
// UDP (from before the receive: the datagram waited in the queue), the
// clock after the receive where the kernel has none.
struct Timing : test::Case {
    dgram::Transport transport;
    bool untimed;  // SO_TIMESTAMPING turned off after the set-up: no datagram carries the kernel's time
    std::string shown;
};

class DgramReceiverTime : public test::Dgram, public ::testing::WithParamInterface<Timing> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramReceiverTime,
    ::testing::Values(Timing{{"UdpTakesTheKernelsTime"}, dgram::Transport::udp, false, "before the receive\n"},
                      Timing{{"UdpWithoutAKernelTimeTakesTheClockAndSaysSo"},
                             dgram::Transport::udp,
                             true,
                             "after the receive, timed after the receive\n"},
                      Timing{{"UnixDomainTakesTheClockAfterTheReceive"},
                             dgram::Transport::unix_domain,
                             false,
                             "after the receive\n"}),
    test::CaseName());

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

TEST_P(DgramReceiverTime, IsTheKernelsOnUdpAndTheClocksOtherwise) {
    const Timing& timing = GetParam();
    const bool udp = timing.transport == dgram::Transport::udp;
    const std::string path = dir.file("timed");
    const test::Finished r = test::in_child([&] {
        test::UdpPeer udp_in;
        const test::Fd unix_in = udp ? test::Fd() : test::bound_unix_socket(path);
        const int in = udp ? udp_in.fd() : unix_in.get();
        dgram::ReceiveOptions o;
        o.at.transport = timing.transport;
        o.count = 1;
        dgram::Signals signals;
        dgram::Receiver receiver(o, in);  // its set-up turns the kernel's time on
        const int off = 0;
        if (timing.untimed) setsockopt(in, SOL_SOCKET, SO_TIMESTAMPING, &off, sizeof off);
        if (udp) {
            test::UdpPeer().send_to(udp_in.port(), "when");
        } else {
            const test::Fd out = test::unix_socket();
            test::send_unix(out.get(), path, "when");
        }
        usleep(50000);  // the datagram waits in the queue
        timespec start{};
        clock_gettime(CLOCK_REALTIME, &start);
        dgram::Datagram got;
        dgram::Handlers h;
        h.each = [&](const dgram::Datagram& d) {
            got = d;
            return dgram::Outcome::handled;
        };
        receiver.run(signals, h);
        std::printf("%s%s\n", earlier(got.time, start) ? "before the receive" : "after the receive",
                    got.timed_after_receive ? ", timed after the receive" : "");
        return 0;
    });
    EXPECT_EQ(r.output.out, timing.shown);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
}

// The drops column of /proc/net/udp on the line of the socket's inode; -1
// when it has none.
long proc_drops(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        unsigned long inode = 0;
        long drops = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %*s %*s %ld", &inode, &drops) == 2 &&
            inode == st.st_ino)
            return drops;
    }
    return -1;
}

// The figure is the kernel's, as /proc/net/udp shows it, and is there when
// no descriptor is left to open a file with.
// A queue that never empties while the run lasts, each datagram 20 ms in
// its handler: a stop that comes meanwhile is seen within a few datagrams,
// by the look at the signals every millisecond, not after the 64 that a
// look by count alone would wait for (1.3 s).
TEST_F(DgramReceiver, AStopIsSeenUnderAQueueThatNeverEmpties) {
    const test::Finished r = test::in_child([&] {
        const test::UdpPeer in;
        test::set_receive_buffer(in.fd(), 4 << 20);
        const test::UdpPeer out;
        for (int i = 0; i < 200; ++i) out.send_to(in.port(), "flood");
        dgram::ReceiveOptions o;
        o.kernel_time = false;
        dgram::Signals signals;  // blocked here before the thread below, which inherits it
        dgram::Receiver receiver(o, in.fd());
        std::thread stop([] {
            usleep(100000);
            kill(getpid(), SIGTERM);
        });
        long handled = 0;
        dgram::Handlers h;
        h.each = [&](const dgram::Datagram&) {
            ++handled;
            usleep(20000);
            return dgram::Outcome::handled;
        };
        h.wants_time = false;
        receiver.run(signals, h);
        stop.join();
        std::printf("stopped %s\n", signals.stopped() ? "yes" : "no");
        std::fprintf(stderr, "handled %ld\n", handled);
        return handled < 40 ? 0 : 1;
    });
    EXPECT_EQ(r.output.out, "stopped yes\n");
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
}

TEST_F(DgramReceiver, DroppedIsTheKernelsCountEvenWithoutAFreeDescriptor) {
    const test::Finished r = test::in_child([] {
        test::UdpPeer in;
        const int small = 1;  // the kernel's least: a few datagrams
        setsockopt(in.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        dgram::ReceiveOptions o;
        o.at.transport = dgram::Transport::udp;
        o.kernel_time = false;
        const dgram::Receiver receiver(o, in.fd());
        const test::UdpPeer sender;
        for (int i = 0; i < 100; ++i) sender.send_to(in.port(), std::string(1000, 'd'));
        const long proc = proc_drops(in.fd());
        const std::optional<long> with = receiver.dropped();
        // The lowest free descriptor is the limit: none is left.
        const int lowest_free = fcntl(0, F_DUPFD, 0);
        close(lowest_free);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &limit);
        const std::optional<long> without = receiver.dropped();
        std::printf("more than none %d, as the kernel's file %d, without a descriptor %d\n", with.value_or(0) > 0,
                    with == proc, without == with);
        return 0;
    });
    EXPECT_EQ(r.output.out, "more than none 1, as the kernel's file 1, without a descriptor 1\n") << r.output.err;
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
}

// The end's time runs out in the middle of a step (a busy machine takes the
// core away between the look at the clock and the wait): the wait that
// follows is for no time at all, never for ever. Here each step of the end
// takes 30 ms, and something else is due at once after every wait.
TEST_F(DgramReceiver, TheEndsLastWaitIsBoundedWhenItsTimeRanOutMidStep) {
    const test::Finished r = test::in_child([] {
        const test::UdpPeer in;
        dgram::ReceiveOptions o;
        o.at.transport = dgram::Transport::udp;
        o.timeout = 0.01;
        dgram::Signals signals;
        dgram::Receiver receiver(o, in.fd());
        dgram::Handlers h;
        h.each = [](const dgram::Datagram&) { return dgram::Outcome::handled; };
        h.stop_input = [] { return true; };
        h.drained = [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return false;
        };
        h.wake = [] { return dgram::Wake{-1, 0, 0}; };
        long long least = 0;
        h.wait = [&](dgram::Signals& s, pollfd* fds, size_t count, long long ms) {
            least = std::min(least, ms);
            return s.wait(fds, count, std::max(ms, 0LL));
        };
        receiver.run(signals, h);
        std::printf("least wait %s\n", least < 0 ? "endless" : "bounded");
        return 0;
    });
    EXPECT_EQ(r.output.out, "least wait bounded\n") << r.output.err;
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
}

}  // namespace
