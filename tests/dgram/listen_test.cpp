// Where recv and relay listen on UDP: udp:PORT on every address, through
// the library's set-up, or udp:ADDR:PORT on that address alone, through the
// tool's own socket and bind; the line that says which.
#include <arpa/inet.h>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

class DgramListen : public test::Dgram {};

struct Listening : test::Case {
    std::vector<std::string> args;  // PATH stands for a path in the temp dir
    std::string where;              // ADDR:PORT's address, and what follows the port
};

class DgramListenLine : public DgramListen, public ::testing::WithParamInterface<Listening> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramListenLine,
    ::testing::Values(Listening{{"EveryAddress"}, {"recv", "udp", "0"}, "0.0.0.0:PORT (all interfaces)"},
                      Listening{{"EveryAddressNamedAsAny"}, {"recv", "udp:0.0.0.0:0"}, "0.0.0.0:PORT (all interfaces)"},
                      Listening{{"OneAddress"}, {"recv", "udp:127.0.0.1:0"}, "127.0.0.1:PORT"},
                      Listening{{"OneAddressInTwoWords"}, {"recv", "udp", "127.0.0.1:0"}, "127.0.0.1:PORT"},
                      Listening{{"OneAddressByName"}, {"recv", "udp", "localhost:0"}, "127.0.0.1:PORT"},
                      Listening{{"RelayOnOneAddress"}, {"relay", "udp:127.0.0.1:0", "unix:PATH"}, "127.0.0.1:PORT"}),
    test::CaseName());

TEST_P(DgramListenLine, SaysWhereItListensAndTakesWhatIsSentThere) {
    const std::string path = dir.file("out");
    const test::Fd out = test::bound_unix_socket(path);
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(a == "unix:PATH" ? "unix:" + path : a);
    args.insert(args.end(), {"-c", "1"});
    Process p(dgram(args));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0) << p.err_so_far();
    test::UdpPeer sender;
    sender.send_to(port, "here");
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::string where = GetParam().where;
    where.replace(where.find("PORT"), 4, std::to_string(ntohs(port)));
    const std::string line = r.output.err.substr(0, r.output.err.find('\n') + 1);
    EXPECT_EQ(line.substr(0, line.find(", receive buffer ")), "dgram: receiving on udp " + where) << line;
    if (args[0] == "recv")
        EXPECT_EQ(r.output.out, "127.0.0.1:" + std::to_string(ntohs(sender.port())) + " 4 here\n");
    else
        EXPECT_EQ(test::receive_datagram(out.get()), "here");
}

TEST_F(DgramListen, RefusedBindOnOneAddressNamesItWithoutTheLibrarysLine) {
    const test::UdpPeer taken;  // on 127.0.0.1
    const std::string at = "127.0.0.1:" + std::to_string(ntohs(taken.port()));
    const Finished in_use = test::run_program(dgram({"recv", "udp:" + at}));
    EXPECT_EQ(in_use.exit_code, 1);
    EXPECT_EQ(in_use.output.err, "dgram: cannot receive on udp " + at + ": Address already in use\n");
    // TEST-NET-1: an address of no host here; the bind is refused, nothing is sent.
    const Finished elsewhere = test::run_program(dgram({"relay", "udp:192.0.2.1:9", "unix:" + dir.file("x")}));
    EXPECT_EQ(elsewhere.exit_code, 1);
    EXPECT_EQ(elsewhere.output.err, "dgram: cannot receive on udp 192.0.2.1:9: Cannot assign requested address\n");
}

// In a network namespace of the test's own, whose lo has a second address
// (10.77.2.1): a datagram to the other address is sent first, so that a
// receiver that took it would show it.
struct OtherAddress : test::Case {
    std::string endpoint;
    std::vector<std::string> to;  // in the order sent
    std::vector<std::string> taken;
};

class DgramListenInANamespace : public DgramListen, public ::testing::WithParamInterface<OtherAddress> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramListenInANamespace,
    ::testing::Values(
        OtherAddress{
            {"LoopbackTakesNothingSentToTheOther"}, "udp:127.0.0.1:0", {"10.77.2.1", "127.0.0.1"}, {"to 127.0.0.1"}},
        OtherAddress{
            {"TheOtherTakesNothingSentToLoopback"}, "udp:10.77.2.1:0", {"127.0.0.1", "10.77.2.1"}, {"to 10.77.2.1"}},
        OtherAddress{{"EveryAddressTakesBoth"}, "udp:0", {"10.77.2.1", "127.0.0.1"}, {"to 10.77.2.1", "to 127.0.0.1"}}),
    test::CaseName());

TEST_P(DgramListenInANamespace, TakesOnlyWhatIsSentToItsAddress) {
    if (const std::string why = test::unshare_unavailable("-n"); !why.empty()) GTEST_SKIP() << why;
    const std::string count = std::to_string(GetParam().taken.size());
    // unshare, then sh, then dgram, in one process: its pid names the namespace.
    Process receiver({"/bin/sh", "-c", "exec unshare -n sh -c \"$0\"",
                      std::string("ip link set lo up && ip addr add 10.77.2.1/32 dev lo && exec '") + DGRAM_PROGRAM +
                          "' recv " + GetParam().endpoint + " -c " + count + " -w 5"});
    const uint16_t port = test::udp_port_of(receiver);
    ASSERT_NE(port, 0) << receiver.err_so_far();
    const std::string net = "--net=/proc/" + std::to_string(receiver.pid()) + "/ns/net";
    const std::string send = std::string("exec nsenter \"$0\" '") + DGRAM_PROGRAM + "' send udp \"$1\"";
    for (const std::string& to : GetParam().to) {
        const Finished sent =
            test::run_program({"/bin/sh", "-c", send, net, to + ":" + std::to_string(ntohs(port))}, "to " + to + "\n");
        ASSERT_EQ(sent.exit_code, 0) << sent.output.err;
    }
    const Finished r = receiver.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::vector<std::string> taken;
    for (size_t at = 0; at < r.output.out.size();) {
        const size_t end = r.output.out.find('\n', at);
        const std::string line = r.output.out.substr(at, end - at);
        taken.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));  // after FROM and LENGTH
        at = end + 1;
    }
    EXPECT_EQ(taken, GetParam().taken) << r.output.out;
}

}  // namespace
