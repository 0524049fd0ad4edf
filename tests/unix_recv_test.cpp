// Unix-domain receiver: init_recv_unix_socket and recv_unix_socket_recv.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "my_socket.h"
#include "support.h"

namespace {

using test::capture;
using test::Output;

class UnixRecv : public test::SocketTest {
protected:
    test::TempDir dir;
    std::string path = dir.file("receiver");
    test::Fd receiver{init_recv_unix_socket(path.c_str())};
    sockaddr_un to = test::unix_address(path);
};

TEST_F(UnixRecv, BoundAndUnboundSendersBothReachIt) {
    const std::string sender_path = dir.file("sender");
    test::Fd bound(init_unix_socket(sender_path.c_str()));
    ASSERT_EQ(unix_socket_send(bound.get(), &to, "from bound", 10), 10);
    test::Fd unbound = test::unix_socket();
    ASSERT_TRUE(test::send_unix(unbound.get(), path, std::string("from\0unbound", 12)));
    char buf[64];
    Output out = capture([&] {
        EXPECT_EQ(recv_unix_socket_recv(receiver.get(), buf, sizeof buf), 10);
        EXPECT_EQ(std::string(buf, 10), "from bound");
        EXPECT_EQ(recv_unix_socket_recv(receiver.get(), buf, sizeof buf), 12);
        EXPECT_EQ(std::string(buf, 12), std::string("from\0unbound", 12));
    });
    EXPECT_EQ(out.out + out.err, "");
}

TEST_F(UnixRecv, SetsNoSocketOption) {
    timeval timeout{1, 1};
    socklen_t len = sizeof timeout;
    ASSERT_EQ(getsockopt(receiver.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &len), 0);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(timeout.tv_usec, 0);
    ASSERT_EQ(getsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &len), 0);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(timeout.tv_usec, 0);
}

TEST_F(UnixRecv, ZeroLengthDatagramIsReceivedAsZeroBytes) {
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, ""));
    char buf[8];
    EXPECT_EQ(recv_unix_socket_recv(receiver.get(), buf, sizeof buf), 0);
}

TEST_F(UnixRecv, LongerDatagramIsCutToTheBufferAndItsRestIsLost) {
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "0123456789"));
    ASSERT_TRUE(test::send_unix(client.get(), path, "next"));
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(recv_unix_socket_recv(receiver.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 8), "0123####");
    EXPECT_EQ(recv_unix_socket_recv(receiver.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
}

TEST_F(UnixRecv, NegativeCapacityFailsWithEinvalAndLeavesTheDatagram) {
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "kept"));
    char buf[8];
    EXPECT_EQ(recv_unix_socket_recv(receiver.get(), buf, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(recv_unix_socket_recv(receiver.get(), buf, sizeof buf), 4);
}

TEST_F(UnixRecv, FailedReceiveIsSilent) {
    char buf[8];
    Output out = capture([&] { EXPECT_EQ(recv_unix_socket_recv(-1, buf, sizeof buf), -1); });
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(out.out + out.err, "");
}

TEST_F(UnixRecv, InterruptedReceiveReturnsMinusOneAndIsNotRepeated) {
    char buf[8];
    int n = 0;
    int err = 0;
    Output out = capture([&] {
        test::InterruptAfter signal(50000);
        n = recv_unix_socket_recv(receiver.get(), buf, sizeof buf);
        err = errno;
    });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(out.out + out.err, "");
}

TEST_F(UnixRecv, ClosingLeavesTheSocketFile) {
    close(receiver.release());
    EXPECT_EQ(test::file_type(path), test::FileType::socket);
}

}  // namespace
