// Unix-domain receiver: init_recv_unix_socket and recv_unix_socket_recv.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "my_socket.h"
#include "support/cases.h"
#include "support/files.h"
#include "support/interrupt.h"
#include "support/net.h"
#include "support/process.h"
#include "support/socket_test.h"

namespace {

using test::Call;
using test::capture;
using test::fails_with;
using test::Output;
using test::record;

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

struct BadBuffer : test::Case {
    bool null;
    int buf_len;
};

class UnixRecvBadBuffer : public UnixRecv, public ::testing::WithParamInterface<BadBuffer> {};

INSTANTIATE_TEST_SUITE_P(Cases, UnixRecvBadBuffer,
                         ::testing::Values(BadBuffer{{"NegativeCapacity"}, false, -1},
                                           BadBuffer{{"NullBuffer"}, true, 8}),
                         test::CaseName());

TEST_P(UnixRecvBadBuffer, FailsWithEinvalSilentlyAndLeavesTheDatagram) {
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "kept"));
    ASSERT_TRUE(test::readable(receiver.get(), 2000));
    char buf[8];
    const Call call = record(
        [&] { return recv_unix_socket_recv(receiver.get(), GetParam().null ? nullptr : buf, GetParam().buf_len); });
    EXPECT_TRUE(fails_with(call, EINVAL));
    EXPECT_EQ(call.out + call.err, "");
    EXPECT_EQ(test::receive_datagram(receiver.get(), 200), "kept");
}

TEST_F(UnixRecv, FailedReceiveIsSilent) {
    char buf[8];
    const Call call = record([&] { return recv_unix_socket_recv(-1, buf, sizeof buf); });
    EXPECT_TRUE(fails_with(call, EBADF));
    EXPECT_EQ(call.out + call.err, "");
}

TEST_F(UnixRecv, InterruptedReceiveReturnsMinusOneAndIsNotRepeated) {
    char buf[8];
    const Call call = record([&] {
        test::InterruptAfter signal(50000);
        return recv_unix_socket_recv(receiver.get(), buf, sizeof buf);
    });
    EXPECT_TRUE(fails_with(call, EINTR));
    EXPECT_EQ(call.out + call.err, "");
}

TEST_F(UnixRecv, ClosingLeavesTheSocketFile) {
    close(receiver.release());
    EXPECT_EQ(test::file_type(path), test::FileType::socket);
}

}  // namespace
