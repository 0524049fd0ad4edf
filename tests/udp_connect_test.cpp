// Connected UDP sender: output_udp_init_connect, output_udp_send_connect,
// output_udp_clear_connect.
#include <fcntl.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "my_socket.h"
#include "support.h"

namespace {

using test::bytes;
using test::capture;
using test::loopback;
using test::Output;

const std::string kLoss = "udpout_send_connect: loss data ";

std::string bound_device(int fd) {
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
    return std::string(name, strnlen(name, len));
}

class UdpConnect : public test::SocketTest {
protected:
    test::UdpPeer peer;
};

TEST_F(UdpConnect, SendsToTheConnectedDestination) {
    test::Fd fd(output_udp_init_connect(loopback(), peer.port(), nullptr));
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(bound_device(fd.get()), "") << "with no dev, nothing but the connect is set";
    auto payload = bytes(std::string("conn\0ected", 10));
    Output out = capture([&] { EXPECT_EQ(output_udp_send_connect(fd.get(), payload.data(), 10), 10); });
    EXPECT_EQ(out.out + out.err, "");
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, payload);
}

TEST_F(UdpConnect, DeviceBindingDecidesTheSetUp) {
    struct Case {
        const char* dev;
        bool ok;
        const char* bound;
        int err;
    } cases[] = {
        {"lo", true, "lo", 0},
        {"", true, "", 0},  // an all-zero name: the kernel takes it as no device
        {"nosuchif0", false, nullptr, ENODEV},
    };
    for (const Case& c : cases) {
        std::string dev = c.dev;
        int fd = -2;
        int err = 0;
        Output out = capture([&] {
            fd = output_udp_init_connect(loopback(), peer.port(), dev.data());
            err = errno;
        });
        test::Fd owned(fd >= 0 ? fd : -1);
        EXPECT_EQ(out.out + out.err, "") << c.dev;
        if (!c.ok) {
            EXPECT_EQ(fd, -1) << c.dev;
            EXPECT_EQ(err, c.err) << c.dev;
            continue;
        }
        ASSERT_GE(fd, 0) << c.dev;
        EXPECT_EQ(bound_device(fd), c.bound);
        auto payload = bytes("via device");
        EXPECT_EQ(output_udp_send_connect(fd, payload.data(), 10), 10);
        ASSERT_TRUE(peer.receive()) << c.dev;
    }
}

TEST_F(UdpConnect, RefusedConnectFailsSilently) {
    // Connecting to the broadcast address without SO_BROADCAST is refused
    // (EACCES) before any packet is sent.
    int fd = 0;
    Output out = capture([&] { fd = output_udp_init_connect(0xffffffffu, peer.port(), nullptr); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(out.out + out.err, "");
}

TEST_F(UdpConnect, InitFailsSilentlyWhenNoDescriptorIsLeft) {
    const uint16_t port = peer.port();
    test::Child child = test::in_child([port] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        return output_udp_init_connect(loopback(), port, nullptr) == -1 && errno == EMFILE ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.out + child.output.err, "");
}

TEST_F(UdpConnect, RefusedDestinationPrintsTheLossLineOncePerFailingCall) {
    // Nobody listens at the port: each datagram draws an ICMP port
    // unreachable, which the kernel reports on the next send.
    test::Fd fd(output_udp_init_connect(loopback(), test::unused_udp_port(), nullptr));
    ASSERT_GE(fd.get(), 0);
    auto payload = bytes("lost");
    int failures = 0;
    int errors_seen = 0;
    Output out = capture([&] {
        for (int i = 0; i < 40 && failures < 3; ++i) {
            if (output_udp_send_connect(fd.get(), payload.data(), 4) == -1) {
                ++failures;
                if (errno == ECONNREFUSED) ++errors_seen;
            }
            usleep(5000);
        }
    });
    ASSERT_EQ(failures, 3);
    EXPECT_EQ(errors_seen, 3);
    const std::string line = kLoss + "Connection refused\n";
    EXPECT_EQ(out.out, line + line + line);
    EXPECT_EQ(out.err, "");
}

TEST_F(UdpConnect, ZeroOrNegativeLengthSendsAndPrintsNothing) {
    test::Fd fd(output_udp_init_connect(loopback(), peer.port(), nullptr));
    uint8_t byte = 'x';
    for (int datalen : {0, -1, INT_MIN}) {
        Output out = capture([&] { EXPECT_EQ(output_udp_send_connect(fd.get(), &byte, datalen), 0); });
        EXPECT_EQ(out.out + out.err, "");
    }
    EXPECT_FALSE(peer.receive(100));
}

TEST_F(UdpConnect, RetriesOnlyOnEintrAndEagainAndReportsOtherErrorsOnce) {
    struct Case {
        int err;
        int failures;
        int result;
        int attempts;
        std::string line;
    } cases[] = {
        {EINTR, 3, 4, 4, ""},
        {EAGAIN, 3, 4, 4, ""},
        {ENOBUFS, 1, -1, 1, kLoss + "No buffer space available\n"},
        {EMSGSIZE, 1, -1, 1, kLoss + "Message too long\n"},
    };
    test::Fd fd(output_udp_init_connect(loopback(), peer.port(), nullptr));
    auto payload = bytes("data");
    for (const Case& c : cases) {
        int result = 0;
        int attempts = 0;
        Output out = capture([&] {
            test::SendFaults faults(c.failures, c.err);
            result = output_udp_send_connect(fd.get(), payload.data(), 4);
            attempts = faults.attempts();
        });
        EXPECT_EQ(result, c.result) << strerror(c.err);
        EXPECT_EQ(attempts, c.attempts) << strerror(c.err);
        EXPECT_EQ(out.out, c.line);
        EXPECT_EQ(out.err, "");
        if (c.result == -1) {
            EXPECT_FALSE(peer.receive(50));
        } else {
            ASSERT_TRUE(peer.receive());
            EXPECT_FALSE(peer.receive(50)) << "exactly one datagram leaves";
        }
    }
}

TEST_F(UdpConnect, ClearClosesTheDescriptor) {
    const int fd = output_udp_init_connect(loopback(), peer.port(), nullptr);
    ASSERT_GE(fd, 0);
    output_udp_clear_connect(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
