// UDP receiver: init_recv_udp_socket, recv_udp_socket_recv, input_udp_clear.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "my_socket.h"
#include "support.h"

namespace {

using test::capture;
using test::Output;

class UdpRecv : public test::SocketTest {
protected:
    // Port 0: the kernel chooses, and getsockname tells which.
    test::Fd receiver{init_recv_udp_socket(0)};
    uint16_t port = test::local_port(receiver.get());
    test::UdpPeer peer;
};

TEST_F(UdpRecv, ReceivesTheBytesAndTheSendersAddress) {
    peer.send_to(port, std::string("hi\0there", 8));
    uint8_t buf[64];
    uint32_t src_ip = 0;
    int n = 0;
    Output out = capture([&] { n = recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf); });
    ASSERT_EQ(n, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), std::string("hi\0there", 8));
    uint8_t ip[4];
    memcpy(ip, &src_ip, 4);
    EXPECT_EQ(ip[0], 127);
    EXPECT_EQ(ip[1], 0);
    EXPECT_EQ(ip[2], 0);
    EXPECT_EQ(ip[3], 1);
    EXPECT_EQ(out.out + out.err, "");
}

TEST_F(UdpRecv, BindsThePortAsPassedOnEveryLocalAddress) {
    const uint16_t wanted = test::unused_udp_port();  // network byte order
    test::Fd fd(init_recv_udp_socket(wanted));
    ASSERT_GE(fd.get(), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_port, wanted);
    EXPECT_EQ(bound.sin_addr.s_addr, 0u);
}

TEST_F(UdpRecv, ZeroLengthDatagramIsReceivedWithItsSender) {
    peer.send_to(port, "");
    uint8_t buf[8];
    uint32_t src_ip = 0xdeadbeef;
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf), 0);
    EXPECT_EQ(src_ip, test::loopback());
}

TEST_F(UdpRecv, LongerDatagramIsCutToTheBufferAndItsRestIsLost) {
    peer.send_to(port, "0123456789");
    peer.send_to(port, "next");
    uint8_t buf[8];
    memset(buf, '#', sizeof buf);
    uint32_t src_ip = 0;
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), &src_ip, buf, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "0123####");
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "next");
}

TEST_F(UdpRecv, NullBufferFailsSilentlyAndLeavesTheDatagramQueued) {
    peer.send_to(port, "kept");
    ASSERT_TRUE(test::readable(receiver.get(), 2000));
    uint32_t src_ip = 0;
    int n = 0;
    Output out = capture([&] { n = recv_udp_socket_recv(receiver.get(), &src_ip, nullptr, 64); });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out.out + out.err, "");
    uint8_t buf[8];
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf), 4);
}

TEST_F(UdpRecv, NullSourceAddressStillReceives) {
    peer.send_to(port, "no address wanted");
    uint8_t buf[64];
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), nullptr, buf, sizeof buf), 17);
}

TEST_F(UdpRecv, SecondBindOfABoundPortPrintsTheBindLine) {
    int fd = 0;
    Output out = capture([&] { fd = init_recv_udp_socket(port); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(out.err, "listener: bind: Address already in use\n");
    EXPECT_EQ(out.out, "");
}

TEST_F(UdpRecv, RefusedSocketPrintsTheSocketLine) {
    test::Finished child = test::in_child([] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        return init_recv_udp_socket(0) == -1 && errno == EMFILE ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.err, "listener: socket: Too many open files\n");
    EXPECT_EQ(child.output.out, "");
}

TEST_F(UdpRecv, FailedReceivePrintsTheRecvfromLineAndLeavesTheAddress) {
    uint8_t buf[8];
    uint32_t src_ip = 0xdeadbeef;
    int n = 0;
    Output out = capture([&] { n = recv_udp_socket_recv(-1, &src_ip, buf, sizeof buf); });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(src_ip, 0xdeadbeefu);
    EXPECT_EQ(out.err, "recvfrom: Bad file descriptor\n");
    EXPECT_EQ(out.out, "");
}

TEST_F(UdpRecv, InterruptedReceiveIsReportedAndNotRepeated) {
    uint8_t buf[8];
    uint32_t src_ip = 0;
    int n = 0;
    int err = 0;
    Output out = capture([&] {
        test::InterruptAfter signal(50000);
        n = recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf);
        err = errno;
    });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(out.err, "recvfrom: Interrupted system call\n");
}

TEST_F(UdpRecv, ClearClosesTheDescriptor) {
    const int fd = receiver.release();
    input_udp_clear(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace

namespace {

TEST_F(UdpRecv, PrivilegedPortWithoutPrivilegePrintsTheBindLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // Ports below this number need privilege; the one just below is refused.
    const long start = std::stol(test::read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    if (start < 2) GTEST_SKIP() << "this host lets anybody bind any port";
    const uint16_t privileged = htons(static_cast<uint16_t>(start - 1));
    test::Finished child = test::in_child([privileged] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;  // nobody: no capabilities left
        return init_recv_udp_socket(privileged) == -1 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.err, "listener: bind: Permission denied\n");
    EXPECT_EQ(child.output.out, "");
}

}  // namespace
