// dgram echo, driven as a program through real sockets.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

class DgramEcho : public test::Dgram {};

const char* const kOpenLine =
    "dgram: an echo answers anyone who can reach its port: keep it on a test network or behind a firewall\n";

// The datagram comes back byte for byte, from the port it was sent to; the
// largest UDP datagram too.
TEST_F(DgramEcho, UdpDatagramsComeBackByteForByteFromTheSamePort) {
    Process echo(dgram({"echo", "udp:127.0.0.1:0"}));
    const uint16_t port = test::udp_port_of(echo);
    ASSERT_NE(port, 0) << echo.err_so_far();
    const test::UdpPeer client;
    const std::string largest(dgram::kMaxUdpDatagram, 'x');
    for (const std::string& payload : {std::string("hello\0there", 11), largest}) {
        client.send_to(port, payload);
        const auto back = client.receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->bytes.begin(), back->bytes.end()), payload);
        EXPECT_EQ(back->from.sin_port, port);
        EXPECT_EQ(back->from.sin_addr.s_addr, test::loopback());
    }
    kill(echo.pid(), SIGTERM);
    const Finished r = echo.finish();
    EXPECT_EQ(r.exit_code, 0);
    const std::string start = "dgram: receiving on udp 127.0.0.1:" + std::to_string(ntohs(port)) + ", receive buffer ";
    ASSERT_EQ(r.output.err.rfind(start, 0), 0U) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.find('\n') + 1), "echo: received 2, returned 2, failed 0, dropped 0\n");
    EXPECT_EQ(r.output.out, "");
}

struct Asked : test::Case {
    const char* at;
    const char* start;  // the lines after "receiving on"
};

class DgramEchoAsked : public test::Dgram, public ::testing::WithParamInterface<Asked> {};

// A request to 127.0.0.2, whose reply the route to the sender would give
// 127.0.0.1, is answered from 127.0.0.2: on every address, as on the
// address asked. Only off loopback does the echo say who it answers.
TEST_P(DgramEchoAsked, TheReplyLeavesFromTheAddressTheRequestCameTo) {
    Process echo(dgram({"echo", GetParam().at, "-c", "1"}));
    const uint16_t port = test::udp_port_of(echo);
    ASSERT_NE(port, 0) << echo.err_so_far();
    const test::UdpPeer client;
    sockaddr_in to = dgram::inet_address(htonl(0x7f000002), port);
    ASSERT_EQ(sendto(client.fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    const auto back = client.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->from.sin_addr.s_addr, htonl(0x7f000002));
    EXPECT_EQ(back->from.sin_port, port);
    const Finished r = echo.finish();
    EXPECT_EQ(r.exit_code, 0);
    const std::string& err = r.output.err;
    EXPECT_EQ(err.substr(err.find('\n') + 1),
              std::string(GetParam().start) + "echo: received 1, returned 1, failed 0, dropped 0\n");
}

INSTANTIATE_TEST_SUITE_P(Ats, DgramEchoAsked,
                         ::testing::Values(Asked{{"EveryAddress"}, "udp:0", kOpenLine},
                                           Asked{{"AnyAddress"}, "udp:0.0.0.0:0", kOpenLine},
                                           Asked{{"TheAskedAddress"}, "udp:127.0.0.2:0", ""}),
                         test::CaseName());

// A bound sender and an abstract one get theirs back; an unbound one
// cannot be answered, and is counted apart.
TEST_F(DgramEcho, UnixDomainRepliesGoToBoundAndAbstractSendersAndUnboundOnesAreCounted) {
    const std::string path = dir.file("echo.sock");
    Process echo(dgram({"echo", "unix:" + path, "-c", "3"}));
    ASSERT_TRUE(echo.wait_for_err("receiving on")) << echo.err_so_far();
    const test::Fd bound = test::bound_unix_socket(dir.file("client"));
    const test::Fd abstract = test::bound_abstract_socket("dgram-echo-test-" + std::to_string(getpid()));
    const test::Fd unbound = test::unix_socket();
    ASSERT_TRUE(test::send_unix(bound.get(), path, "from a path"));
    ASSERT_TRUE(test::send_unix(abstract.get(), path, "from a name"));
    ASSERT_TRUE(test::send_unix(unbound.get(), path, "from nowhere"));
    EXPECT_EQ(test::receive_datagram(bound.get()), "from a path");
    EXPECT_EQ(test::receive_datagram(abstract.get()), "from a name");
    const Finished r = echo.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.err,
              "dgram: receiving on " + path + "\necho: received 3, returned 2, failed 0, to unbound senders 1\n");
}

// A sender that never reads costs the library's bounded wait once; its
// replies fail at once from then on, and another sender is answered
// meanwhile as if it were alone.
TEST_F(DgramEcho, ASenderThatNeverReadsCostsOneBoundedWaitAndTheOthersAreAnswered) {
    const std::string path = dir.file("echo.sock");
    Process echo(dgram({"echo", "unix:" + path}));
    ASSERT_TRUE(echo.wait_for_err("receiving on")) << echo.err_so_far();
    const test::Fd stuck = test::bound_unix_socket(dir.file("stuck"));
    const test::Fd other = test::bound_unix_socket(dir.file("other"));
    // Past any queue of max_dgram_qlen datagrams: the replies fill it.
    long sent = 0;
    for (int i = 0; i < 1200; ++i) sent += test::send_unix(stuck.get(), path, "stuck") ? 1 : 0;
    ASSERT_EQ(sent, 1200);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::send_unix(other.get(), path, "other"));
    EXPECT_EQ(test::receive_datagram(other.get(), 5000), "other");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "held up by the stuck sender";
    ASSERT_TRUE(test::figures_reach(echo, "echo: received 1201, ")) << echo.err_so_far();
    kill(echo.pid(), SIGTERM);
    const Finished r = echo.finish();
    EXPECT_EQ(r.exit_code, 0);
    std::smatch m;
    const std::string& err = r.output.err;
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\necho: received 1201, returned (\d+), failed (\d+)\n)")))
        << err;
    const long failed = std::stol(m[2]);
    EXPECT_EQ(std::stol(m[1]) + failed, 1201);
    EXPECT_GT(failed, 0) << err;
    EXPECT_NE(
        err.find("\necho: failed sends: " + std::to_string(failed) + " EAGAIN (Resource temporarily unavailable)\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("\necho: waited 1 time for a full sender\n"), std::string::npos) << err;
}

// --idle before --count fails the run, its figures printed first.
TEST_F(DgramEcho, IdleBeforeTheCountFailsWithItsFigures) {
    const Finished r = test::run_program(dgram({"echo", "udp:127.0.0.1:0", "-c", "5", "-i", "0.2"}));
    EXPECT_EQ(r.exit_code, 1);
    const std::string& err = r.output.err;
    EXPECT_EQ(
        err.substr(err.find('\n') + 1),
        "echo: received 0, returned 0, failed 0, dropped 0\ndgram: no datagram for 200 ms after 0 of 5 datagrams\n");
}

}  // namespace
