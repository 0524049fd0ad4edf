// dgram's stop signals, in every state a run can be in: blocked reading a
// FIFO or a silent standard input, blocked writing to a reader that has
// stalled, held up by a full Unix-domain receiver. Each ends the run at
// once, as cleanly as an end of its own: figures printed, socket file gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "dgram/core/signals.h"

#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::file_type;
using test::FileType;
using test::Finished;
using test::Process;
using Clock = std::chrono::steady_clock;

// Generous: the tool ends within 100 ms, 200 ms when a library send was
// already waiting; a busy machine and the sanitizers stretch that.
constexpr auto kPrompt = std::chrono::milliseconds(MY_SOCKET_SANITIZED ? 3000 : 1000);

// Sends `signal` and collects the end, with how long the end took.
Finished stop(Process& p, int signal, Clock::duration* took) {
    const auto start = Clock::now();
    kill(p.pid(), signal);
    Finished r = p.finish(10000);
    *took = Clock::now() - start;
    return r;
}

class DgramStop : public test::Dgram, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, DgramStop,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                           SIGPWR, SIGRTMIN, SIGRTMAX),
                         [](const auto& info) {
                             return info.param == SIGRTMIN   ? std::string("RTMIN")
                                    : info.param == SIGRTMAX ? std::string("RTMAX")
                                                             : std::string(sigabbrev_np(info.param));
                         });

TEST_P(DgramStop, EndsASendReadingAFifoWithoutAWriter) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    test::UdpPeer receiver;
    Process p(dgram({"send", "udp:127.0.0.1:" + std::to_string(ntohs(receiver.port())), "--file", fifo}));
    ASSERT_TRUE(p.wait_until_waiting(GetParam()));  // for a writer
    Clock::duration took{};
    const Finished r = stop(p, GetParam(), &took);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "send: sent 0\n");
    EXPECT_LT(took, kPrompt);
    EXPECT_FALSE(receiver.receive(50));
}

TEST_P(DgramStop, EndsASendReadingASilentStandardInput) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: a writer that never writes nor goes away.
    const test::Fd silent(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    test::UdpPeer receiver;
    Process p(dgram({"send", "udp:127.0.0.1:" + std::to_string(ntohs(receiver.port()))}),
              Process::Streams{silent.get(), silent.get()});
    ASSERT_TRUE(p.wait_until_waiting(GetParam()));
    Clock::duration took{};
    const Finished r = stop(p, GetParam(), &took);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took, kPrompt);
}

TEST_P(DgramStop, EndsAReceiveWritingToAReaderThatStalled) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const test::Fd never_read(ends[0]);
    test::Fd out(ends[1]);
    const std::string path = dir.file("listen");
    const test::Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Process p(dgram({"recv", "unix", path, "-C"}), Process::Streams{in.get(), out.get()});
    out = test::Fd();  // the tool's copy is the pipe's only writer
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    // Until its queue is full: by then the pipe is, and the tool waits on it.
    test::Fd sender = test::unix_socket();
    const sockaddr_un to = test::unix_address(path);
    const std::string datagram(4096, 'd');
    int sent = 0;
    for (int quiet = 0; sent < 10000 && quiet < 50;) {
        if (sendto(sender.get(), datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(datagram.size())) {
            ++sent;
            quiet = 0;
        } else {
            ++quiet;
            usleep(10000);
        }
    }
    ASSERT_LT(sent, 10000) << "the reader never stalled";
    Clock::duration took{};
    const Finished r = stop(p, GetParam(), &took);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took, kPrompt);
    EXPECT_NE(r.output.err.find("\nrecv: received "), std::string::npos) << r.output.err;
    EXPECT_EQ(file_type(path), FileType::none);
}

// A Unix-domain receiver that never reads, its queue full from the start,
// so that every send to it waits out the library's bound and fails.
class FullReceiver {
public:
    explicit FullReceiver(const std::string& path) : fd_(test::bound_unix_socket(path)) {
        const test::Fd filler = test::unix_socket();
        for (int i = 0; i < 10000 && test::send_unix_now(filler.get(), path, "f"); ++i) {
        }
    }

private:
    test::Fd fd_;
};

// A Unix-domain receiver that reads one datagram every 30 ms, on a thread
// of its own, for at most 10 s: a sender to it waits at nearly every send,
// and each wait ends.
class SlowReceiver {
public:
    explicit SlowReceiver(const std::string& path) : fd_(test::bound_unix_socket(path)) {
        reader_ = std::thread([this] {
            char byte = 0;
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!done_ && Clock::now() < until) {
                if (test::readable(fd_.get(), 30)) recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
                usleep(30000);
            }
        });
    }
    ~SlowReceiver() {
        done_ = true;
        reader_.join();
    }
    SlowReceiver(const SlowReceiver&) = delete;
    SlowReceiver& operator=(const SlowReceiver&) = delete;

private:
    test::Fd fd_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

struct SlowPeer : test::Case {
    const char* command;
    int signal;
    const char* figures;  // the pattern of the figures line
    int status = 0;       // a relay's requests that a full receiver failed fail it
};

class DgramStopAtASlowReceiver : public test::Dgram, public ::testing::WithParamInterface<SlowPeer> {};

// A relay's figures at a stop: what it took from FROM's queue at the end is
// said too.
constexpr const char* kRelayFigures =
    R"(relay: received \d+, forwarded \d+, failed \d+, dropped \d+\n(relay: [^\n]*\n)*)";

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramStopAtASlowReceiver,
    ::testing::Values(SlowPeer{{"SendTerm"}, "send", SIGTERM, R"(send: sent \d+\n)"},
                      SlowPeer{{"SendInt"}, "send", SIGINT, R"(send: sent \d+\n)"},
                      SlowPeer{{"SendHup"}, "send", SIGHUP, R"(send: sent \d+\n)"},
                      SlowPeer{{"LoadTerm"},
                               "load",
                               SIGTERM,
                               R"(load: sent \d+(?: and \d end datagrams?)?, failed 0 in [^\n]*\n(load: [^\n]*\n)*)"},
                      SlowPeer{{"LoadInt"},
                               "load",
                               SIGINT,
                               R"(load: sent \d+(?: and \d end datagrams?)?, failed 0 in [^\n]*\n(load: [^\n]*\n)*)"},
                      SlowPeer{{"LoadHup"},
                               "load",
                               SIGHUP,
                               R"(load: sent \d+(?: and \d end datagrams?)?, failed 0 in [^\n]*\n(load: [^\n]*\n)*)"},
                      SlowPeer{{"RelayTerm"}, "relay", SIGTERM, kRelayFigures, 1},
                      SlowPeer{{"RelayInt"}, "relay", SIGINT, kRelayFigures, 1},
                      SlowPeer{{"RelayHup"}, "relay", SIGHUP, kRelayFigures, 1}),
    test::CaseName());

// Every send waits for the receiver's next read, and every wait ends: a
// long input (send) or a long run (load) is never between two reads of its
// input or two of its pace, a relay never between two of its requests, and
// a stop still ends it at once.
TEST_P(DgramStopAtASlowReceiver, EndsWithinTheSendInProgress) {
    const std::string path = dir.file("slow");
    const SlowReceiver slow(path);
    const std::string command = GetParam().command;
    std::vector<std::string> args = {command, "unix:" + path};
    std::string input;
    if (command == "load") {
        args.insert(args.end(), {"--count", "1000000"});
    } else if (command == "relay") {
        args = {"relay", "udp:127.0.0.1:0", "unix:" + path};
    } else {
        for (int i = 0; i < 100000; ++i) input += "hello\n";  // nearly an hour of sends to this receiver
    }
    Process p(dgram(args), input);
    std::string start;
    if (command == "relay") {
        const uint16_t port = test::udp_port_of(p);
        ASSERT_NE(port, 0);
        start = p.err_so_far();
        const test::UdpPeer client;
        for (int i = 0; i < 2000; ++i) client.send_to(port, "hello");  // past what the receiver's queue holds
    }
    ASSERT_TRUE(p.wait_for_err("is full"));  // a send has waited
    usleep(100000);
    Clock::duration took{};
    const Finished r = stop(p, GetParam().signal, &took);
    EXPECT_EQ(r.exit_code, GetParam().status) << r.output.err;
    EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(std::regex_match(test::unfolded(r.output.err.substr(start.size())),
                                 std::regex("dgram: " + path + " is full: [^\n]*\n" + GetParam().figures)))
        << r.output.err;
}

// A stop that comes after the run's last look, as the tool ends, is taken
// with the rest: it is not let through to its default, which would end the
// tool by the signal after its figures and with its status.
TEST(SignalsAtTheEnd, APendingSignalIsTakenNotLetThrough) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGRTMIN}) {
        SCOPED_TRACE(sigabbrev_np(signal) != nullptr ? sigabbrev_np(signal) : "RTMIN");
        const Finished r = test::in_child([signal] {
            {
                const dgram::Signals signals;
                kill(getpid(), signal);
            }
            return 7;
        });
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 7);
    }
}

class DgramStopWaiting : public test::Dgram {};

TEST_F(DgramStopWaiting, EndsALoadHeldUpByAFullReceiver) {
    const std::string path = dir.file("full");
    const FullReceiver full(path);
    Process p(dgram({"load", "unix:" + path, "--count", "1000"}));
    ASSERT_TRUE(p.wait_until_waiting(SIGTERM));  // in a send that waits
    Clock::duration took{};
    const Finished r = stop(p, SIGTERM, &took);
    EXPECT_EQ(r.exit_code, 1) << "its figures say that sends failed: " << r.output.err;
    EXPECT_LT(took, kPrompt);
    EXPECT_NE(r.output.err.find("\nload: sent 0, failed "), std::string::npos) << r.output.err;
}

TEST_F(DgramStopWaiting, EndsARelayHeldUpByAFullReceiver) {
    const std::string path = dir.file("full");
    const FullReceiver full(path);
    Process p(dgram({"relay", "udp:0", "unix:" + path}));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0);
    test::UdpPeer sender;
    for (int i = 0; i < 200; ++i) sender.send_to(port, "waits");
    ASSERT_TRUE(p.wait_until_waiting(SIGTERM));  // in a send that waits
    Clock::duration took{};
    const Finished r = stop(p, SIGTERM, &took);
    EXPECT_EQ(r.exit_code, 1) << "its figures say that sends failed: " << r.output.err;
    EXPECT_LT(took, kPrompt);
    EXPECT_NE(r.output.err.find("relay: received "), std::string::npos) << r.output.err;
    EXPECT_NE(r.output.err.find("relay: failed sends: "), std::string::npos) << r.output.err;
}

TEST_F(DgramStopWaiting, SigusrOneDuringAPacedLoadPrintsTheFiguresAndGoesOn) {
    test::UdpPeer receiver;
    Process p(dgram({"load", "udp:127.0.0.1:" + std::to_string(ntohs(receiver.port())), "-r", "20", "-c", "20"}));
    ASSERT_TRUE(p.wait_until_waiting(SIGUSR1));  // for its next datagram's time
    kill(p.pid(), SIGUSR1);
    ASSERT_TRUE(p.wait_for_err("load: sent "));
    const Finished r = p.finish(5000);
    EXPECT_NE(r.output.err.find("load: sent 20 and 3 end datagrams, failed 0 in "), std::string::npos) << r.output.err;
    // 20 data datagrams and the end of the run, three times.
    EXPECT_EQ(test::drain(receiver.fd(), 100, 200).size(), 23U) << "the figures ended the run";
}

// The system call a process sleeps in: the first field of its
// /proc/PID/syscall.
std::string syscall_of(pid_t pid) {
    const std::string line = test::read_file("/proc/" + std::to_string(pid) + "/syscall");
    return line.substr(0, line.find(' '));
}

// After a stop, load sends its end datagrams without a wait: a stop ends it
// within the library's send in progress and a little more. Asleep in its
// pace, it ends at once, where the end's own wait at the full receiver took
// the library's 100 ms more.
TEST_F(DgramStopWaiting, ALoadAtAFullReceiverSendsItsEndWithoutWaiting) {
    using std::chrono::milliseconds;
    const milliseconds in_a_send(MY_SOCKET_SANITIZED ? 600 : 150);
    const milliseconds asleep(MY_SOCKET_SANITIZED ? 400 : 90);
    const std::string path = dir.file("full");
    const FullReceiver full(path);
    for (const char* rate : {"0", "2"}) {
        SCOPED_TRACE(std::string("rate ") + rate);
        Process p(dgram({"load", "unix:" + path, "--rate", rate, "--count", "100"}));
        ASSERT_TRUE(p.wait_for_err("is full"));  // its first send waits
        const bool paced = std::string(rate) != "0";
        // The poll of its pace (poll or ppoll); sendto's wait otherwise.
        for (int i = 0; i < 500; ++i) {
            const std::string call = syscall_of(p.pid());
            if (paced ? (call == "7" || call == "271") : call == "44") break;
            usleep(2000);
        }
        Clock::duration took{};
        const Finished r = stop(p, SIGTERM, &took);
        EXPECT_EQ(r.exit_code, 1) << r.output.err;
        EXPECT_LT(took, paced ? asleep : in_a_send) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
        EXPECT_NE(r.output.err.find("\nload: sent 0, failed "), std::string::npos) << r.output.err;
    }
}

}  // namespace
