// UDP receiver: init_recv_udp_socket, recv_udp_socket_recv, input_udp_clear.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "my_socket.h"
#include "support/files.h"
#include "support/interrupt.h"
#include "support/net.h"
#include "support/process.h"
#include "support/socket_test.h"

namespace {

using test::Call;
using test::fails_with;
using test::record;

class UdpRecv : public test::SocketTest {
protected:
    // Port 0: the kernel chooses, and getsockname tells which.
    test::Fd receiver{init_recv_udp_socket(0)};
    // Members are initialised in the order they are declared, so this has to stay below
    // `receiver`.
    uint16_t port = test::local_port(receiver.get());
    test::UdpPeer peer;
    uint8_t buf[64] = {};
    // A value no test expects as a sender, so that an address left alone can be told from one
    // written, 0 included.
    uint32_t src_ip = 0xdeadbeef;
    // `size` is what the function is told, not what `buf` has: a smaller one tests truncation, and
    // one above 64 would let it write past the array.
    Call receive(uint32_t size = sizeof(buf)) {
        return record([&] { return recv_udp_socket_recv(receiver.get(), &src_ip, buf, size); });
    }
    // Returns the first n bytes of `buf` whether or not the last receive wrote them; n must lie
    // between 0 and 64.
    std::string received(int n) const {
        return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
};

TEST_F(UdpRecv, ReceivesTheBytesAndTheSendersAddress) {
    peer.send_to(port, std::string("hi\0there", 8));
    const Call call = receive();
    ASSERT_EQ(call.result, 8);
    EXPECT_EQ(received(8), std::string("hi\0there", 8));
    uint8_t ip[4];
    memcpy(ip, &src_ip, 4);
    EXPECT_EQ(ip[0], 127);
    EXPECT_EQ(ip[1], 0);
    EXPECT_EQ(ip[2], 0);
    EXPECT_EQ(ip[3], 1);
    EXPECT_EQ(call.out + call.err, "");
}

TEST_F(UdpRecv, BindsThePortAsPassedOnEveryLocalAddress) {
    const uint16_t wanted = test::unused_udp_port();  // network byte order
    test::Fd fd(init_recv_udp_socket(wanted));
    ASSERT_GE(fd.get(), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // Both sides are in network byte order, so equality shows that the port was not converted a
    // second time.
    EXPECT_EQ(bound.sin_port, wanted);
    EXPECT_EQ(bound.sin_addr.s_addr, 0u);
}

TEST_F(UdpRecv, ZeroLengthDatagramIsReceivedWithItsSender) {
    peer.send_to(port, "");
    EXPECT_EQ(receive().result, 0);
    // A result of 0 could also mean that nothing was taken; the sender's address shows that a
    // datagram was.
    EXPECT_EQ(src_ip, test::loopback());
}

TEST_F(UdpRecv, LongerDatagramIsCutToTheBufferAndItsRestIsLost) {
    peer.send_to(port, "0123456789");
    peer.send_to(port, "next");
    // The filler makes writes beyond the given size visible: after a receive of 4, bytes 4 to 7
    // must still be '#'.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(receive(4).result, 4);
    EXPECT_EQ(received(8), "0123####");
    // The second receive gives "next" and not "456789": what did not fit is gone.
    EXPECT_EQ(receive().result, 4);
    EXPECT_EQ(received(4), "next");
}

TEST_F(UdpRecv, NullBufferFailsSilentlyAndLeavesTheDatagramQueued) {
    peer.send_to(port, "kept");
    // Makes sure the datagram is already queued, so that the failure comes from the null buffer
    // alone and the last check has something to find.
    ASSERT_TRUE(test::readable(receiver.get(), 2000));
    const Call call = record([&] { return recv_udp_socket_recv(receiver.get(), &src_ip, nullptr, 64); });
    EXPECT_TRUE(fails_with(call, EINVAL));
    EXPECT_EQ(call.out + call.err, "");
    EXPECT_EQ(test::receive_datagram(receiver.get(), 200), "kept");
}

TEST_F(UdpRecv, NullSourceAddressStillReceives) {
    peer.send_to(port, "no address wanted");
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), nullptr, buf, sizeof buf), 17);
}

TEST_F(UdpRecv, SecondBindOfABoundPortPrintsTheBindLine) {
    // The fixture's receiver still holds this port, so the bind is refused.
    const Call call = record([&] { return init_recv_udp_socket(port); });
    EXPECT_TRUE(fails_with(call, EADDRINUSE));
    EXPECT_EQ(call.err, "listener: bind: Address already in use\n");
    EXPECT_EQ(call.out, "");
}

TEST_F(UdpRecv, RefusedSocketPrintsTheSocketLine) {
    test::Finished child = test::in_child([] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        // The limit of 0 stops only new descriptors; the standard error is already open, so the
        // message still gets out.
        return init_recv_udp_socket(0) == -1 && errno == EMFILE ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.err, "listener: socket: Too many open files\n");
    EXPECT_EQ(child.output.out, "");
}

TEST_F(UdpRecv, FailedReceivePrintsTheRecvfromLineAndLeavesTheAddress) {
    const Call call = record([&] { return recv_udp_socket_recv(-1, &src_ip, buf, sizeof buf); });
    // errno is read after the function has printed its line, so this also shows that printing did
    // not change it.
    EXPECT_TRUE(fails_with(call, EBADF));
    EXPECT_EQ(src_ip, 0xdeadbeefu);
    EXPECT_EQ(call.err, "recvfrom: Bad file descriptor\n");
    EXPECT_EQ(call.out, "");
}

TEST_F(UdpRecv, InterruptedReceiveIsReportedAndNotRepeated) {
    const Call call = record([&] {
        // Nothing is sent to the receiver, so only the signal can end the wait; a receive that
        // started over would go on blocking.
        test::InterruptAfter signal(50000);
        return recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf);
    });
    EXPECT_TRUE(fails_with(call, EINTR));
    EXPECT_EQ(call.err, "recvfrom: Interrupted system call\n");
}

TEST_F(UdpRecv, ClearClosesTheDescriptor) {
    // release() gives up ownership, so that the fixture does not close the number again after
    // input_udp_clear has.
    const int fd = receiver.release();
    input_udp_clear(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(UdpRecv, PrivilegedPortWithoutPrivilegePrintsTheBindLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // Ports below this number need privilege; the one just below is refused.
    const long start = std::stol(test::read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    // The test needs start - 1 to be a real port: 1024 gives 1023, but 1 would give 0, which asks
    // the kernel to choose one.
    if (start < 2) GTEST_SKIP() << "this host lets anybody bind any port";
    const uint16_t privileged = htons(static_cast<uint16_t>(start - 1));
    test::Finished child = test::in_child([privileged] {
        // The group goes first: once the user is no longer root, setgid would be refused. Exit
        // code 2 tells a failed drop from a bind with the wrong outcome.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;  // nobody: no capabilities left
        return init_recv_udp_socket(privileged) == -1 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.err, "listener: bind: Permission denied\n");
    EXPECT_EQ(child.output.out, "");
}

// A socket of another family passed by mistake: the datagram is received as
// usual, and the sender, which has no IPv4 address, shows as 0.
class UdpRecvOtherFamily : public test::SocketTest {
protected:
    // The directory, the path in it and the socket bound to that path each need the one before, so
    // their order matters.
    test::TempDir dir;
    std::string path = dir.file("receiver");
    test::Fd receiver = test::bound_unix_socket(path);
    uint8_t buf[64] = {};
    uint32_t src_ip = 0xdeadbeef;
};

TEST_F(UdpRecvOtherFamily, BoundUnixDomainSenderGivesAddressZero) {
    // Its path is long enough that the kernel reports more than 16 bytes
    // of address, none of them an IPv4 address.
    test::Fd sender = test::bound_unix_socket(dir.file("a-sender-with-a-long-name"));
    ASSERT_TRUE(test::send_unix(sender.get(), path, "local"));
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf), 5);
    EXPECT_EQ(src_ip, 0u);
}

TEST_F(UdpRecvOtherFamily, UnboundUnixDomainSenderGivesAddressZero) {
    // Never bound, so the sender has no path for the kernel to report.
    test::Fd sender = test::unix_socket();
    ASSERT_TRUE(test::send_unix(sender.get(), path, "local"));
    EXPECT_EQ(recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf), 5);
    EXPECT_EQ(src_ip, 0u);
}

TEST_F(UdpRecvOtherFamily, TcpStreamGivesAddressZero) {
    // On a connected stream the kernel reports no sender address at all.
    test::Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in at = test::loopback_address(0);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    // Bound to port 0, the listener got a port from the kernel; this writes it into `at`, which
    // connect uses next.
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    test::Fd client(socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes the connection from the listen queue, so connect returns before accept
    // is called and one thread is enough.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    test::Fd server(accept(listener.get(), nullptr, nullptr));
    ASSERT_EQ(write(client.get(), "tcp", 3), 3);
    EXPECT_EQ(recv_udp_socket_recv(server.get(), &src_ip, buf, sizeof buf), 3);
    // Still 0xdeadbeef here would mean that the address had been left unwritten.
    EXPECT_EQ(src_ip, 0u);
}

}  // namespace
