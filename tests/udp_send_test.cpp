// Unconnected UDP sender: output_udp_init, output_udp_send, output_udp_clear.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>

#include "my_socket.h"
#include "support.h"

namespace {

using test::bytes;
using test::capture;
using test::loopback;
using test::Output;

class UdpSend : public test::SocketTest {
protected:
    test::UdpPeer peer;
    test::Fd sender{output_udp_init()};
};

TEST_F(UdpSend, DeliversTheBytesExactlyToTheGivenAddressAndPort) {
    for (size_t size : {size_t{1}, size_t{300}, size_t{1472}, size_t{65507}}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);  // zeros and 0xff included
        // The port comes straight from getsockname, in network byte order; a
        // library that converted it would send elsewhere.
        EXPECT_EQ(output_udp_send(sender.get(), loopback(), peer.port(), payload.data(), static_cast<int>(size)),
                  static_cast<int>(size));
        auto got = peer.receive();
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(got->bytes, payload);
    }
}

TEST_F(UdpSend, ZeroOrNegativeLengthSendsNothing) {
    uint8_t byte = 'x';
    for (int datalen : {0, -1, INT_MIN}) {
        Output out = capture([&] { EXPECT_EQ(output_udp_send(sender.get(), loopback(), peer.port(), &byte, datalen), 0); });
        EXPECT_EQ(out.out + out.err, "");
    }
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

TEST_F(UdpSend, PlatformErrorsReturnMinusOneSilentlyAndLeaveTheSocketUsable) {
    std::vector<uint8_t> big(65508);  // one byte more than an IPv4 UDP datagram holds
    struct Case {
        const char* what;
        uint32_t addr;
        int datalen;
        int err;
    } cases[] = {
        {"broadcast without permission", 0xffffffffu, 8, EACCES},
        {"datagram too large", loopback(), static_cast<int>(big.size()), EMSGSIZE},
    };
    for (const Case& c : cases) {
        int result = 0;
        errno = 0;
        Output out = capture([&] { result = output_udp_send(sender.get(), c.addr, peer.port(), big.data(), c.datalen); });
        const int err = errno;
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(out.out + out.err, "") << c.what;
    }
    EXPECT_EQ(output_udp_send(-1, loopback(), peer.port(), big.data(), 8), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(output_udp_send(sender.get(), loopback(), peer.port(), big.data(), 8), 8);
    ASSERT_TRUE(peer.receive());
}

TEST_F(UdpSend, RetriesTheWholeDatagramOnlyOnEintrAndEagain) {
    struct Case {
        int err;
        int failures;
        int result;
        int attempts;
    } cases[] = {
        {EINTR, 3, 5, 4},
        {EAGAIN, 3, 5, 4},
        {EAGAIN, 1000, 5, 1001},  // no limit on attempts
        {ENOBUFS, 1, -1, 1},
        {EPERM, 1, -1, 1},
    };
    auto payload = bytes("whole");
    for (const Case& c : cases) {
        int result = 0;
        int err = 0;
        int attempts = 0;
        {
            test::SendFaults faults(c.failures, c.err);
            result = output_udp_send(sender.get(), loopback(), peer.port(), payload.data(), 5);
            err = errno;
            attempts = faults.attempts();
        }
        EXPECT_EQ(result, c.result) << strerror(c.err);
        EXPECT_EQ(attempts, c.attempts) << strerror(c.err);
        if (c.result == -1) {
            EXPECT_EQ(err, c.err);
            EXPECT_FALSE(peer.receive(50));
        } else {
            auto got = peer.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->bytes, payload);
            EXPECT_FALSE(peer.receive(50)) << "exactly one datagram leaves";
        }
    }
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

}  // namespace

namespace {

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
    EXPECT_EQ(test::stamps_received_once(test::drain(peer.fd(), kThreads * kEach)).size(), size_t{kThreads * kEach});
}

}  // namespace
