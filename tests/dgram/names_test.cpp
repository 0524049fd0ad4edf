// dgram's host names: a name for every udp:HOST:PORT, resolved for IPv4,
// and what a name that does not resolve ends with.
#include <arpa/inet.h>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

class DgramNames : public test::Dgram {};

TEST_F(DgramNames, LocalhostIsResolvedForEveryCommandThatSends) {
    test::UdpPeer receiver;
    const std::string to = "localhost:" + std::to_string(ntohs(receiver.port()));
    const Finished sent = test::run_program(dgram({"send", "udp", to}), "by name\n");
    EXPECT_EQ(sent.exit_code, 0) << sent.output.err;
    auto d = receiver.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->bytes.begin(), d->bytes.end()), "by name");

    const Finished loaded = test::run_program(dgram({"load", "udp:" + to, "-c", "1"}));
    EXPECT_EQ(loaded.exit_code, 0) << loaded.output.err;
    // Its datagram, and the three that tell the end of its run.
    EXPECT_EQ(test::drain(receiver.fd(), 4).size(), 4U);

    Process relay(dgram({"relay", "udp:0", "udp:" + to, "-c", "1"}));
    const uint16_t port = test::udp_port_of(relay);
    ASSERT_NE(port, 0) << relay.err_so_far();
    test::UdpPeer client;
    client.send_to(port, "relayed");
    d = receiver.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->bytes.begin(), d->bytes.end()), "relayed");
    EXPECT_EQ(relay.finish().exit_code, 0);
}

TEST_F(DgramNames, LinesShowTheAddressANameResolvedTo) {
    const uint16_t port = test::unused_udp_port();
    const Finished r = test::run_program(
        dgram({"send", "udp", "localhost:" + std::to_string(ntohs(port)), "--connect", "--dev", "nosuchdev0"}),
        "line\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err,
              "dgram: cannot connect to 127.0.0.1:" + std::to_string(ntohs(port)) + " on nosuchdev0: No such device\n");
}

// A resolver that answers from files alone, or asks a name server that
// cannot be reached: in a network namespace with no interface up, where no
// query can leave the machine, and a mount namespace whose own
// nsswitch.conf and resolv.conf say so.
struct Resolver : test::Case {
    const char* nsswitch;
    int exit_code;
    std::string line;
};

class DgramUnresolvable : public DgramNames, public ::testing::WithParamInterface<Resolver> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramUnresolvable,
    ::testing::Values(
        Resolver{{"NameThatDoesNotExist"},
                 "hosts: files\n",
                 2,
                 "dgram: cannot resolve 'nosuch.invalid': Name or service not known (see 'dgram COMMAND --help')\n"},
        Resolver{{"ResolverThatCannotAnswer"},
                 "hosts: dns\n",
                 1,
                 "dgram: cannot resolve 'nosuch.invalid': Temporary failure in name resolution\n"}),
    test::CaseName());

TEST_P(DgramUnresolvable, EndsWithGetaddrinfosText) {
    if (const std::string why = test::unshare_unavailable("-n -m"); !why.empty()) GTEST_SKIP() << why;
    test::write_file(dir.file("nsswitch.conf"), GetParam().nsswitch);
    test::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
    const std::string mounts = "mount --bind " + dir.file("nsswitch.conf") + " /etc/nsswitch.conf && mount --bind " +
                               dir.file("resolv.conf") + " /etc/resolv.conf";
    for (const std::string command : {"send udp nosuch.invalid:9", "relay udp:0 udp:nosuch.invalid:9"}) {
        SCOPED_TRACE(command);
        std::string line = GetParam().line;
        if (const size_t named = line.find("COMMAND"); named != std::string::npos)
            line.replace(named, 7, command.substr(0, command.find(' ')));
        std::string script = mounts;
        script.append(" && exec '" DGRAM_PROGRAM "' ").append(command);
        const Finished r =
            test::run_program({"/bin/sh", "-c", "exec unshare -n -m sh -c \"$0\"", script}, "never sent\n");
        EXPECT_EQ(r.exit_code, GetParam().exit_code);
        EXPECT_EQ(r.output.out, "");
        EXPECT_EQ(r.output.err, line);
    }
}

// A name whose only address is IPv6, from a hosts file of the test's own.
TEST_F(DgramNames, ANameWithOnlyIpv6AddressesIsABadArgumentThatSaysSo) {
    if (const std::string why = test::unshare_unavailable("-n -m"); !why.empty()) GTEST_SKIP() << why;
    test::write_file(dir.file("nsswitch.conf"), "hosts: files\n");
    test::write_file(dir.file("hosts"), "127.0.0.1 localhost\n2001:db8::1 only6.test\n");
    const std::string script = "mount --bind " + dir.file("nsswitch.conf") + " /etc/nsswitch.conf && mount --bind " +
                               dir.file("hosts") + " /etc/hosts && exec '" DGRAM_PROGRAM "' send udp only6.test:9";
    const Finished r = test::run_program({"/bin/sh", "-c", "exec unshare -n -m sh -c \"$0\"", script}, "never sent\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output.err,
              "dgram: HOST 'only6.test' has only IPv6 addresses: dgram speaks IPv4 only, as the library does (see "
              "'dgram send --help')\n");
}

}  // namespace
