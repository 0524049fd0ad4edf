// dgram relay, driven as a program through real sockets.
#include <arpa/inet.h>

#include <sys/socket.h>

#include "dgram/core/sender.h"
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
    EXPECT_NE(r.output.err.find("relay: received 4, forwarded 4, failed 0, dropped 0\n"), std::string::npos)
        << r.output.err;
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
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.err.find("relay: received 3, forwarded 0, failed 3, dropped 0\n"), std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, IdleEndsItWithItsFigures) {
    Finished r = test::run_program(dgram({"relay", "udp:0", "unix:" + dir.file("x"), "--idle", "0.2"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.err.find("relay: received 0, forwarded 0, failed 0, dropped 0\n"), std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, EmptyDatagramIsCountedAsFailedWithItsCause) {
    const std::string path = dir.file("out");
    test::Fd out = test::bound_unix_socket(path);
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "3"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (const char* p : {"a", "", "b"}) sender.send_to(port, p);
    EXPECT_EQ(test::receive_datagram(out.get()), "a");
    EXPECT_EQ(test::receive_datagram(out.get()), "b");
    const Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.err.find("relay: received 3, forwarded 2, failed 1, dropped 0\n"
                                "relay: failed sends: 1 empty (the library sends no empty datagram)\n"),
              std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, FailuresNameTheirCause) {
    Process relay(dgram({"relay", "udp:0", "unix:" + dir.file("nobody"), "--count", "2"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (int i = 0; i < 2; ++i) sender.send_to(port, "lost");
    const Finished r = relay.finish();
    EXPECT_NE(r.output.err.find("relay: failed sends: 2 ENOENT (No such file or directory)\n"), std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, FromWhereASocketIsReceivingIsRefusedUnlessForced) {
    const std::string path = dir.file("taken");
    test::Fd owner = test::bound_unix_socket(path);
    test::UdpPeer out;
    const std::string to = "udp:127.0.0.1:" + std::to_string(ntohs(out.port()));
    Finished refused = test::run_program(dgram({"relay", "unix:" + path, to, "--idle", "0.1"}));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output.err,
              "dgram: " + path + ": a socket is receiving there already (--force takes the path over)\n");
    Finished forced = test::run_program(dgram({"relay", "unix:" + path, to, "--idle", "0.1", "--force"}));
    EXPECT_EQ(forced.exit_code, 0) << forced.output.err;
}

TEST_F(DgramRelay, LargestUdpDatagramGoesOnWhole) {
    const std::string path = dir.file("out");
    test::Fd out = test::bound_unix_socket(path);
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "1"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    std::string largest(65507, '\0');
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 13);
    sender.send_to(port, largest);
    EXPECT_EQ(test::receive_datagram(out.get()), largest);
    EXPECT_EQ(relay.finish().exit_code, 0);
}

TEST_F(DgramRelay, LargestUnixDomainDatagramGoesOnWhole) {
    // As large as the relay's own sender takes: the limit read at run time.
    const std::string out_path = dir.file("out");
    test::Fd out = test::bound_unix_socket(out_path);
    dgram::SenderOptions o;
    o.to = dgram::parse_endpoint({"unix", out_path}, true);
    const size_t largest = dgram::Sender(o).max_datagram();
    const std::string in_path = dir.file("in");
    Process relay(dgram({"relay", "unix:" + in_path, "unix:" + out_path, "--count", "1"}));
    ASSERT_TRUE(relay.wait_for_err("receiving on"));
    std::string datagram(largest, '\0');
    for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 7 + i / 4096);
    test::Fd sender = test::unix_socket();
    const int sndbuf = static_cast<int>(largest) + 4096;
    if (setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ASSERT_TRUE(test::send_unix(sender.get(), in_path, datagram));
    EXPECT_EQ(test::receive_datagram(out.get(), 5000, largest + 1), datagram);
    const Finished r = relay.finish();
    EXPECT_NE(r.output.err.find("relay: received 1, forwarded 1, failed 0\n"), std::string::npos) << r.output.err;
}

TEST_F(DgramRelay, WaitsOnAFullReceiverAreCountedAndTheFirstSaysWhy) {
    const std::string path = dir.file("stalled");
    test::Fd stalled = test::bound_unix_socket(path);  // never read
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "15"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (int i = 0; i < 15; ++i) sender.send_to(port, "w");
    const Finished r = relay.finish(20000);
    const std::string& err = r.output.err;
    EXPECT_NE(err.find("dgram: " + path + " is full: a Unix-domain receiver queues net.unix.max_dgram_qlen"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("is full"), err.rfind("is full")) << "one hint, at the first wait";
    long failed = 0;
    ASSERT_EQ(std::sscanf(err.c_str() + err.find("relay: received "), "relay: received 15, forwarded %*d, failed %ld",
                          &failed),
              1)
        << err;
    EXPECT_GT(failed, 0);
    EXPECT_NE(err.find("relay: waited " + std::to_string(failed) + " times for a full receiver\n"), std::string::npos)
        << err;
}

}  // namespace
