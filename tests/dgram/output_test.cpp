// The data output under a reader that has stalled: a pipe that nobody reads
// while the run lasts. A time limit ends the run on time, and what the
// reader did not take by then is counted; what the pipe took is read once
// the run has ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/dgram.h"
#include "support/fd.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;
using Clock = std::chrono::steady_clock;

class DgramOutputStalled : public test::Dgram {
protected:
    // A run of dgram with its standard output the pipe, once its first line
    // says it has started.
    std::unique_ptr<Process> start(const std::vector<std::string>& args, const std::string& first) {
        const test::Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
        auto run = std::make_unique<Process>(dgram(args), Process::Streams{in.get(), stalled.writer()});
        stalled.give_up_writer();
        EXPECT_TRUE(run->wait_for_err(first)) << run->err_so_far();
        return run;
    }
    long lines_taken() const { return stalled.lines_taken(); }
    test::StalledReader stalled;
};

TEST_F(DgramOutputStalled, RecvEndsAtItsTimeLimitAndCountsTheLinesNotWritten) {
    const std::string path = dir.file("listen");
    auto recv = start({"recv", "unix", path, "-w", "1"}, "dgram: receiving on " + path + "\n");
    const auto started = Clock::now();
    // Far more than the pipe holds, over a third of the run: the reader has
    // stalled long before the end. What the receiver's queue has no room
    // for is not sent.
    const test::Fd sender = test::unix_socket();
    const std::string datagram(16000, 'd');
    for (int i = 0; i < 300; ++i) {
        test::send_unix_now(sender.get(), path, datagram);
        usleep(1000);
    }
    const Finished r = recv->finish();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took, 1.5) << r.output.err;
    long received = -1;
    long unwritten = -1;
    const size_t at = r.output.err.find("recv: received ");
    ASSERT_NE(at, std::string::npos) << r.output.err;
    ASSERT_EQ(std::sscanf(r.output.err.c_str() + at, "recv: received %ld datagrams", &received), 1);
    size_t line = r.output.err.find('\n', at) + 1;
    // What waited at the socket while the reader stalled is taken at the
    // end, not printed.
    long taken = 0;
    if (std::sscanf(r.output.err.c_str() + line, "recv: %ld of them taken", &taken) == 1)
        line = r.output.err.find('\n', line) + 1;
    ASSERT_EQ(std::sscanf(r.output.err.c_str() + line, "recv: %ld line", &unwritten), 1) << r.output.err;
    EXPECT_EQ(r.output.err.substr(line), "recv: " + std::to_string(unwritten) + (unwritten == 1 ? " line" : " lines") +
                                             " not written by the time limit\n");
    EXPECT_GT(unwritten, 0);
    EXPECT_EQ(unwritten + lines_taken() + taken, received);
}

// The figure after "recv: received N datagrams, B bytes, T truncated, D
// dropped" that `name` names, on its end line; -1 when there is none.
long end_figure(const std::string& err, const std::string& name) {
    const size_t at = err.rfind("recv: received ");
    if (at == std::string::npos) return -1;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    const size_t word = line.find(" " + name);
    if (word == std::string::npos) return -1;
    const size_t number = line.rfind(' ', word - 1);
    return std::stol(line.substr(number + 1, word - number - 1));
}

// What a receiver with a stalled reader could not print queued at its
// socket; the end takes it, so that every datagram that reached the socket
// is received or dropped: load's, its three ends included, in all.
TEST_F(DgramOutputStalled, RecvCountsWhatWaitedAtItsUdpSocketWhenItsTimeLimitCame) {
    auto recv = start({"recv", "udp", "127.0.0.1:0", "-w", "2"}, "dgram: receiving on udp ");
    const uint16_t port = test::udp_port_of(*recv);
    ASSERT_NE(port, 0);
    const Finished load = test::run_program(
        dgram({"load", "udp:127.0.0.1:" + std::to_string(ntohs(port)), "--rate", "5000", "--count", "5000"}));
    long sent = 0;
    ASSERT_EQ(std::sscanf(load.output.err.c_str(), "load: sent %ld and 3 end datagrams, failed 0", &sent), 1)
        << load.output.err;
    const Finished r = recv->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    long taken = 0;
    const size_t at = r.output.err.find("\nrecv: ", r.output.err.rfind("recv: received ")) + 1;
    ASSERT_EQ(std::sscanf(r.output.err.c_str() + at, "recv: %ld of them taken from the socket's queue", &taken), 1)
        << r.output.err;
    EXPECT_GT(taken, 1000) << "the socket's queue was full";
    if (r.output.err.find("still arriving") == std::string::npos) {
        EXPECT_EQ(end_figure(r.output.err, "datagrams") + end_figure(r.output.err, "dropped"), sent + 3)
            << r.output.err;
    }
}

// On Unix domain the end turns the senders away: a sender held up by the
// full queue gets EPIPE (or, once the socket is gone, a refusal), and what
// it had sent is each received.
TEST_F(DgramOutputStalled, RecvTurnsItsUnixDomainSendersAwayAndTakesWhatTheySent) {
    const std::string path = dir.file("listen");
    auto recv = start({"recv", "unix", path, "-w", "1"}, "dgram: receiving on " + path + "\n");
    const test::Fd sender = test::unix_socket();
    const timeval wait{0, 50000};
    setsockopt(sender.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const sockaddr_un to = test::unix_address(path);
    const std::string datagram(1000, 'd');
    long sent = 0;
    int err = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
        if (sendto(sender.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(datagram.size())) {
            ++sent;
        } else if (errno != EAGAIN && errno != EINTR) {
            err = errno;
            break;
        }
    }
    EXPECT_TRUE(err == EPIPE || err == ECONNREFUSED || err == ENOENT) << strerror(err);
    const Finished r = recv->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(end_figure(r.output.err, "datagrams"), sent) << r.output.err;
    EXPECT_NE(r.output.err.find(" of them taken from the socket's queue at the end, not printed\n"), std::string::npos)
        << r.output.err;
}

// --idle is silence at the socket: datagrams that came while the stalled
// reader held the receive up, queued unread, are none, and the receive ends
// only once they stop coming. A flood slow enough that the socket's queue
// empties between datagrams, once the pipe is full.
TEST_F(DgramOutputStalled, RecvIsNotIdleWhileDatagramsWaitAtItsSocket) {
    auto recv = start({"recv", "udp", "127.0.0.1:0", "-i", "0.3"}, "dgram: receiving on udp ");
    const uint16_t port = test::udp_port_of(*recv);
    ASSERT_NE(port, 0);
    test::UdpPeer sender;
    const auto started = Clock::now();
    const std::string datagram(100, 'f');
    long sent = 0;
    while (Clock::now() < started + std::chrono::milliseconds(1500)) {
        sender.send_to(port, datagram);
        ++sent;
        usleep(1000);
    }
    const Finished r = recv->finish();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(end_figure(r.output.err, "datagrams"), sent) << "it ended before the flood did: " << r.output.err;
    EXPECT_LT(took, 4.0) << r.output.err;
}

}  // namespace
