// Unconnected UDP sender: output_udp_init, output_udp_send, output_udp_clear.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "my_socket.h"
#include "support/cases.h"
#include "support/net.h"
#include "support/process.h"
#include "support/socket_test.h"
#include "support/traffic.h"

namespace {

using test::bytes;
using test::Call;
using test::fails_with;
using test::loopback;
using test::record;

class UdpSend : public test::SocketTest {
protected:
    test::UdpPeer peer;
    test::Fd sender{output_udp_init()};
};

// Payload sizes from one byte to the largest an IPv4 UDP datagram holds.
class UdpSendSize : public UdpSend, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(Sizes, UdpSendSize, ::testing::Values(1, 300, 1472, 65507));

TEST_P(UdpSendSize, DeliversTheBytesExactlyToTheGivenAddressAndPort) {
    const size_t size = GetParam();
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);  // zeros and 0xff included
    // The port comes straight from getsockname, in network byte order; a
    // library that converted it would send elsewhere.
    const Call call = record(
        [&] { return output_udp_send(sender.get(), loopback(), peer.port(), payload.data(), static_cast<int>(size)); });
    EXPECT_EQ(call.result, static_cast<int>(size));
    EXPECT_EQ(call.out + call.err, "");
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, payload);
}

class UdpSendLength : public UdpSend, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(ZeroOrNegative, UdpSendLength, ::testing::Values(0, -1, INT_MIN));

TEST_P(UdpSendLength, SendsNothingAndReturnsZero) {
    uint8_t byte = 'x';
    const Call call = record([&] { return output_udp_send(sender.get(), loopback(), peer.port(), &byte, GetParam()); });
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.out + call.err, "");
    EXPECT_FALSE(peer.receive(100)) << "not even an empty datagram may leave";
}

TEST_F(UdpSend, TwoDestinationsLeaveFromOneLocalPort) {
    test::UdpPeer other;
    auto payload = bytes("one socket");
    ASSERT_EQ(output_udp_send(sender.get(), loopback(), peer.port(), payload.data(), 10), 10);
    ASSERT_EQ(output_udp_send(sender.get(), loopback(), other.port(), payload.data(), 10), 10);
    auto first = peer.receive();
    auto second = other.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->from.sin_port, second->from.sin_port);
    EXPECT_EQ(first->from.sin_addr.s_addr, loopback());
}

struct PlatformError : test::Case {
    uint32_t addr;
    int datalen;
    int err;
};

class UdpSendError : public UdpSend, public ::testing::WithParamInterface<PlatformError> {};

INSTANTIATE_TEST_SUITE_P(Cases, UdpSendError,
                         ::testing::Values(PlatformError{{"BroadcastWithoutPermission"}, 0xffffffffu, 8, EACCES},
                                           // one byte more than an IPv4 UDP datagram holds
                                           PlatformError{{"DatagramTooLarge"}, test::loopback(), 65508, EMSGSIZE}),
                         test::CaseName());

TEST_P(UdpSendError, ReturnsMinusOneSilentlyAndLeavesTheSocketUsable) {
    std::vector<uint8_t> big(65508);
    const PlatformError& c = GetParam();
    const Call call = record([&] { return output_udp_send(sender.get(), c.addr, peer.port(), big.data(), c.datalen); });
    EXPECT_TRUE(fails_with(call, c.err));
    EXPECT_EQ(call.out + call.err, "");
    EXPECT_EQ(output_udp_send(sender.get(), loopback(), peer.port(), big.data(), 8), 8);
    EXPECT_TRUE(peer.receive());
}

TEST_F(UdpSend, BadDescriptorFailsSilently) {
    uint8_t byte = 'x';
    const Call call = record([&] { return output_udp_send(-1, loopback(), peer.port(), &byte, 1); });
    EXPECT_TRUE(fails_with(call, EBADF));
    EXPECT_EQ(call.out + call.err, "");
}

TEST_F(UdpSend, InitFailsSilentlyWhenNoDescriptorIsLeft) {
    test::Finished child = test::in_child([] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        return output_udp_init() == -1 && errno == EMFILE ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.out + child.output.err, "");
}

TEST_F(UdpSend, ClearClosesTheDescriptor) {
    const int fd = sender.release();
    output_udp_clear(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(UdpSend, ConcurrentSendsOnOneDescriptorLeaveAsWholeDatagrams) {
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    test::set_receive_buffer(peer.fd(), 8 << 20);  // holds them all: loopback then loses none
    test::in_threads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            std::string d = test::stamped(static_cast<uint32_t>(t * kEach + i), 200 + static_cast<size_t>(i) * 3);
            EXPECT_EQ(output_udp_send(sender.get(), loopback(), peer.port(), reinterpret_cast<uint8_t*>(d.data()),
                                      static_cast<int>(d.size())),
                      static_cast<int>(d.size()));
        }
    });
    EXPECT_EQ(test::stamps_received_once(test::drain(peer.fd(), size_t{kThreads} * kEach)).size(),
              size_t{kThreads} * kEach);
}

}  // namespace
