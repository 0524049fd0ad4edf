// The data output under a reader that has stalled: a pipe that nobody reads
// while the run lasts. A time limit ends the run on time, and what the
// reader did not take by then is counted; what the pipe took is read once
// the run has ended.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
    const size_t line = r.output.err.find('\n', at) + 1;
    ASSERT_EQ(std::sscanf(r.output.err.c_str() + line, "recv: %ld lines", &unwritten), 1) << r.output.err;
    EXPECT_EQ(r.output.err.substr(line),
              "recv: " + std::to_string(unwritten) + " lines not written by the time limit\n");
    EXPECT_GT(unwritten, 0);
    EXPECT_EQ(unwritten + lines_taken(), received);
}

}  // namespace
