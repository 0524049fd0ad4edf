// Connected UDP sender: output_udp_init_connect, output_udp_send_connect,
// output_udp_clear_connect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "my_socket.h"
#include "support/cases.h"
#include "support/net.h"
#include "support/process.h"
#include "support/socket_test.h"
#include "support/traffic.h"

namespace {

using test::bytes;
using test::Call;
using test::capture;
using test::fails_with;
using test::loopback;
using test::Output;
using test::record;

// The fixed start of the line a failed send prints; the error's text and a newline follow it.
const std::string kLoss = "udpout_send_connect: loss data ";

// Asks the kernel which interface the socket is tied to. An unbound socket reports length 0, so
// strnlen stops at once and the result is empty.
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
    // The explicit length keeps the bytes after the zero: a send that measured the payload as a C
    // string would pass on 4 bytes, not 10.
    auto payload = bytes(std::string("conn\0ected", 10));
    Output out = capture([&] { EXPECT_EQ(output_udp_send_connect(fd.get(), payload.data(), 10), 10); });
    EXPECT_EQ(out.out + out.err, "");
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, payload);
}

struct Device : test::Case {
    const char* dev;
    const char* bound;  // what the socket is then bound to; null: the set-up fails
    // The errno expected of a failed set-up; not looked at when `bound` is set.
    int err;
};

class UdpConnectDevice : public UdpConnect, public ::testing::WithParamInterface<Device> {};

INSTANTIATE_TEST_SUITE_P(Cases, UdpConnectDevice,
                         ::testing::Values(Device{{"Loopback"}, "lo", "lo", 0},
                                           // an all-zero name: the kernel takes it as no device
                                           Device{{"EmptyName"}, "", "", 0},
                                           Device{{"MissingInterface"}, "nosuchif0", nullptr, ENODEV}),
                         test::CaseName());

TEST_P(UdpConnectDevice, DecidesTheSetUpSilently) {
    const Device& c = GetParam();
    // The parameter is a constant string; the copy gives a writable buffer to pass.
    std::string dev = c.dev;
    const Call call = record([&] { return output_udp_init_connect(loopback(), peer.port(), dev.data()); });
    // Takes the descriptor over at once, so that it is closed on every way out of the test, a
    // failed ASSERT included; the fixture would otherwise find one descriptor too many.
    test::Fd owned(call.result >= 0 ? call.result : -1);
    EXPECT_EQ(call.out + call.err, "");
    // MissingInterface ends here: with no socket there is nothing to send on.
    if (c.bound == nullptr) {
        EXPECT_TRUE(fails_with(call, c.err));
        return;
    }
    ASSERT_GE(call.result, 0);
    EXPECT_EQ(bound_device(call.result), c.bound);
    auto payload = bytes("via device");
    EXPECT_EQ(output_udp_send_connect(call.result, payload.data(), 10), 10);
    EXPECT_TRUE(peer.receive());
}

// The address is all ones, so it reads the same in either byte order and needs no htonl.
TEST_F(UdpConnect, RefusedConnectFailsSilently) {
    // Connecting to the broadcast address without SO_BROADCAST is refused
    // (EACCES) before any packet is sent.
    const Call call = record([&] { return output_udp_init_connect(0xffffffffu, peer.port(), nullptr); });
    EXPECT_TRUE(fails_with(call, EACCES));
    EXPECT_EQ(call.out + call.err, "");
}

TEST_F(UdpConnect, InitFailsSilentlyWhenNoDescriptorIsLeft) {
    // Read before the fork, so the child needs only the number.
    const uint16_t port = peer.port();
    test::Finished child = test::in_child([port] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        // The child's verdict travels as its exit code: 0 only when the call returned -1 and errno
        // is EMFILE. A limit of 0 refuses new descriptors but leaves those already open working.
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
        // Reporting a pending error clears it, and that send puts nothing on the wire, so at best
        // every second send fails. Three failures then take about six sends; the bound of 40 keeps
        // the loop finite if the errors stay away.
        for (int i = 0; i < 40 && failures < 3; ++i) {
            if (output_udp_send_connect(fd.get(), payload.data(), 4) == -1) {
                ++failures;
                // Looked at right after the send, before usleep or the end of the capture can
                // change errno.
                if (errno == ECONNREFUSED) ++errors_seen;
            }
            // Gives the port unreachable time to come back before the next send.
            usleep(5000);
        }
    });
    ASSERT_EQ(failures, 3);
    EXPECT_EQ(errors_seen, 3);
    const std::string line = kLoss + "Connection refused\n";
    // Exact equality also shows that the sends that succeeded in between printed nothing.
    EXPECT_EQ(out.out, line + line + line);
    EXPECT_EQ(out.err, "");
}

class UdpConnectLength : public UdpConnect, public ::testing::WithParamInterface<int> {};

// INT_MIN is the extreme case: it has no positive counterpart in an int, and converted to size_t
// it would be an enormous length.
INSTANTIATE_TEST_SUITE_P(ZeroOrNegative, UdpConnectLength, ::testing::Values(0, -1, INT_MIN));

TEST_P(UdpConnectLength, SendsAndPrintsNothingAndReturnsZero) {
    test::Fd fd(output_udp_init_connect(loopback(), peer.port(), nullptr));
    uint8_t byte = 'x';
    const Call call = record([&] { return output_udp_send_connect(fd.get(), &byte, GetParam()); });
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.out + call.err, "");
    // An empty datagram is legal in UDP, so the return value of 0 does not tell whether one was
    // sent; only the peer can show that nothing came.
    EXPECT_FALSE(peer.receive(100));
}

TEST_F(UdpConnect, ClearClosesTheDescriptor) {
    // Held as a plain int, because output_udp_clear_connect is to close it; an owning Fd would
    // close the same number a second time.
    const int fd = output_udp_init_connect(loopback(), peer.port(), nullptr);
    ASSERT_GE(fd, 0);
    output_udp_clear_connect(fd);
    // F_GETFD fails on a number that is no longer open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace

namespace {

// Device binding across real interfaces, in namespaces made for each test.
class UdpConnectNetns : public test::SocketTest {
protected:
    // When namespaces cannot be had the test is skipped here with `net` still empty; googletest
    // then leaves out the test body but still runs TearDown.
    void SetUp() override {
        const std::string why = test::NetnsPair::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        net.emplace();
        // A socket belongs to the namespace it was created in, so the receiver goes on listening
        // in b whichever namespace later uses the descriptor.
        net->in_b([&] { receiver = test::Fd(init_recv_udp_socket(0)); });
        port = test::local_port(receiver.get());
    }
    void TearDown() override {
        // The receiver goes first: an open socket keeps its network namespace alive, so b would
        // outlast `net`.
        receiver = test::Fd();
        net.reset();
    }
    // Set-up in namespace a toward b's receiver, tied to dev.
    test::Fd connect_from_a(const char* dev, uint32_t to) {
        test::Fd fd;
        // A std::string cannot be made from a null pointer, so an empty one stands in, and the
        // call below still passes null on. Null and "" thus stay two different requests.
        std::string name = dev == nullptr ? "" : dev;
        net->in_a([&] { fd = test::Fd(output_udp_init_connect(to, port, dev == nullptr ? nullptr : name.data())); });
        return fd;
    }
    // Waits for readability first, so that a datagram that never comes gives false rather than a
    // blocked receive. The source must be a's address too, so a stray datagram with the same text
    // would not count.
    bool b_receives(const std::string& payload, int timeout_ms) {
        if (!test::readable(receiver.get(), timeout_ms)) return false;
        uint8_t buf[256];
        uint32_t src_ip = 0;
        const int n = recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf);
        // The sign is tested before the cast: -1 as a size_t would ask for a string of enormous
        // length.
        return n >= 0 && std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) == payload &&
               src_ip == net->a_addr();
    }
    // Optional because it can only be built once SetUp knows that namespaces are available.
    std::optional<test::NetnsPair> net;
    test::Fd receiver;
    uint16_t port = 0;
};

// With no device, or the one on the peer's link, the datagram arrives.
class UdpConnectNetnsOnLink : public UdpConnectNetns, public ::testing::WithParamInterface<const char*> {};

// The null parameter needs a name of its own, since building a std::string from it would be
// undefined.
INSTANTIATE_TEST_SUITE_P(Devices, UdpConnectNetnsOnLink, ::testing::Values(nullptr, "veth0"),
                         [](const auto& info) { return std::string(info.param ? info.param : "none"); });

TEST_P(UdpConnectNetnsOnLink, DeviceOnThePeersLinkDelivers) {
    test::Fd fd = connect_from_a(GetParam(), net->b_addr());
    ASSERT_GE(fd.get(), 0);
    auto payload = bytes("across");
    EXPECT_EQ(output_udp_send_connect(fd.get(), payload.data(), 6), 6);
    EXPECT_TRUE(b_receives("across", 2000));
}

class UdpConnectNetnsOffLink : public UdpConnectNetns, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Devices, UdpConnectNetnsOffLink, ::testing::Values("lo", test::NetnsPair::kOtherDevice),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(UdpConnectNetnsOffLink, DeviceOffThePeersLinkDoesNotReachIt) {
    test::Fd fd = connect_from_a(GetParam(), net->b_addr());
    ASSERT_GE(fd.get(), 0);
    // Shows that the binding took effect; without it, a datagram that fails to arrive would say
    // little about the device.
    EXPECT_EQ(bound_device(fd.get()), GetParam());
    auto payload = bytes("astray");
    // Whether the kernel accepts the datagram is its matter; it must not arrive.
    capture([&] { output_udp_send_connect(fd.get(), payload.data(), 6); });
    // Success here means waiting out the whole time, hence a shorter bound than the 2000 of the
    // delivering test, which returns as soon as the datagram is there.
    EXPECT_FALSE(b_receives("astray", 300));
}

TEST_F(UdpConnectNetns, DestinationWithoutARouteFailsTheSetUpSilently) {
    // Filled in by record() inside a, so errno is saved before in_a returns and cannot be
    // disturbed by what that does afterwards.
    Call call;
    net->in_a([&] {
        // 10.78.9.9: no route in a
        call = record([&] { return output_udp_init_connect(htonl(0x0a4e0909), port, nullptr); });
    });
    // Connecting a UDP socket already looks up the route, so the failure shows in the set-up and
    // not at the first send.
    EXPECT_TRUE(fails_with(call, ENETUNREACH));
    EXPECT_EQ(call.out + call.err, "");
}

// The kernel reads at most 15 characters of the 16-byte field, so these
// names all take the interface with the 15-character name.
class UdpConnectNetnsLongName : public UdpConnectNetns, public ::testing::WithParamInterface<const char*> {};

// The names are 16 and 32 characters long and share their first 15, "abcdefghijklmno". The tests
// are called after the lengths, since googletest does not allow the hyphens of the second in a
// test name.
INSTANTIATE_TEST_SUITE_P(Names, UdpConnectNetnsLongName,
                         ::testing::Values("abcdefghijklmnoX", "abcdefghijklmnoXYZ-and-much-more"),
                         [](const auto& info) { return std::to_string(strlen(info.param)) + "Characters"; });

TEST_P(UdpConnectNetnsLongName, ReachesTheKernelAsSixteenBytes) {
    test::Fd fd = connect_from_a(GetParam(), net->b_addr());
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(bound_device(fd.get()), test::NetnsPair::kOtherDevice);
}

}  // namespace

namespace {

TEST_F(UdpConnect, ConcurrentSendsOnOneDescriptorLeaveAsWholeDatagrams) {
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    // Nothing is read until the threads are through, so the buffer has to hold all 1000 datagrams,
    // some 720 kB of payload; one dropped for lack of room would look like a failed send.
    test::set_receive_buffer(peer.fd(), 8 << 20);
    test::Fd fd(output_udp_init_connect(loopback(), peer.port(), nullptr));
    test::in_threads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            // Each thread numbers its own block: thread 2 at i = 7 sends 507, and together they
            // cover 0 to 999 without overlap. Sizes run from 100 to 1345 bytes, so neighbouring
            // datagrams of a thread differ in length as well.
            std::string d = test::stamped(static_cast<uint32_t>(t * kEach + i), 100 + static_cast<size_t>(i) * 5);
            EXPECT_EQ(
                output_udp_send_connect(fd.get(), reinterpret_cast<uint8_t*>(d.data()), static_cast<int>(d.size())),
                static_cast<int>(d.size()));
        }
    });
    // The set holds each number once, so a size of 1000 means that none was lost; damaged and
    // repeated ones fail inside stamps_received_once.
    EXPECT_EQ(test::stamps_received_once(test::drain(peer.fd(), size_t{kThreads} * kEach)).size(),
              size_t{kThreads} * kEach);
}

}  // namespace

namespace {

TEST_F(UdpConnect, ConcurrentLossLinesStayWholeAndOnePerFailingCall) {
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    Output out = capture([&] {
        test::in_threads(kThreads, [&](int) {
            // One socket per thread: a pending error is reported once per socket, so on a shared
            // one a thread could take the error another thread's datagram drew.
            test::Fd fd(output_udp_init_connect(loopback(), test::unused_udp_port(), nullptr));
            uint8_t byte = 'x';
            for (int i = 0; i < 20; ++i) {
                if (output_udp_send_connect(fd.get(), &byte, 1) == -1) ++failures;
                usleep(2000);
            }
        });
    });
    // Without a single failure the expected text would be empty and the comparison below would
    // pass while proving nothing.
    ASSERT_GT(failures.load(), 0);
    std::string expected;
    // The lines are all alike, so the order of the threads does not matter, while a line torn by
    // another or printed twice breaks the equality.
    for (int i = 0; i < failures.load(); ++i) expected += kLoss + "Connection refused\n";
    EXPECT_EQ(out.out, expected);
}

}  // namespace
