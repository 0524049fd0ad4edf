// dgram relay, driven as a program through real sockets.
#include <arpa/inet.h>

#include "my_socket.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

class DgramRelay : public test::Dgram {
protected:
    const std::vector<std::string> payloads = {"first", std::string("\0zero\xff", 6), std::string(60000, 'x'), "last"};
};

TEST_F(DgramRelay, UdpToUnixDomainByteForByteInOrder) {
    const std::string path = dir.file("out");
    test::Fd out = test::bound_unix_socket(path);
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "4"}));
    const uint16_t port = test::udp_port_of(relay);
    ASSERT_NE(port, 0);
    test::UdpPeer sender;
    for (const std::string& p : payloads) sender.send_to(port, p);
    for (const std::string& p : payloads) EXPECT_EQ(test::receive_datagram(out.get()), p);
    Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.err.find("relay: received 4, forwarded 4, failed 0\n"), std::string::npos) << r.output.err;
}

TEST_F(DgramRelay, UnixDomainToUdpByteForByteInOrder) {
    const std::string path = dir.file("in");
    test::UdpPeer out;
    Process relay(
        dgram({"relay", "unix:" + path, "udp:127.0.0.1:" + std::to_string(ntohs(out.port())), "--count", "4"}));
    ASSERT_TRUE(relay.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    for (const std::string& p : payloads) ASSERT_TRUE(test::send_unix(sender.get(), path, p));
    for (const std::string& p : payloads) {
        auto d = out.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d->bytes.begin(), d->bytes.end()), p);
    }
    EXPECT_EQ(relay.finish().exit_code, 0);
}

TEST_F(DgramRelay, FailedSendIsCountedAndTheRelayGoesOn) {
    Process relay(dgram({"relay", "udp:0", "unix:" + dir.file("nobody"), "--count", "3"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (int i = 0; i < 3; ++i) sender.send_to(port, "lost");
    Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.err.find("relay: received 3, forwarded 0, failed 3\n"), std::string::npos) << r.output.err;
}

TEST_F(DgramRelay, IdleEndsItWithItsFigures) {
    Finished r = test::run_program(dgram({"relay", "udp:0", "unix:" + dir.file("x"), "--idle", "0.2"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.err.find("relay: received 0, forwarded 0, failed 0\n"), std::string::npos) << r.output.err;
}

}  // namespace
