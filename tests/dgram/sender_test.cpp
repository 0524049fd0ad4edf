// The tool's sending socket, in process: what it leaves behind, and the
// largest Unix-domain datagram as it finds it: no setting tells it, and a
// send larger than the kernel can build fails with a code that does not say
// why.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "dgram/core/sender.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/net.h"
#include "support/socket_test.h"

namespace {

using test::file_type;
using test::FileType;

class DgramSender : public test::SocketTest {
protected:
    test::TempDir dir;
    test::Fd receiver = test::bound_unix_socket(dir.file("r"));
    dgram::SenderOptions o = [this] {
        dgram::SenderOptions to;
        to.to = dgram::parse_endpoint({"unix", dir.file("r")}, true);
        return to;
    }();
};

TEST_F(DgramSender, PrivatePathGoesWithItsDirectory) {
    std::string path;
    {
        const dgram::Sender sender(o);
        path = sender.local_path();
        EXPECT_EQ(file_type(path), FileType::socket);
    }
    EXPECT_EQ(file_type(path), FileType::none);
    EXPECT_EQ(file_type(path.substr(0, path.rfind('/'))), FileType::none);
}

TEST_F(DgramSender, PrivateDirectoryKeepsWhatOthersPutInIt) {
    std::string path;
    std::string other;
    {
        const dgram::Sender sender(o);
        path = sender.local_path();
        other = path.substr(0, path.rfind('/')) + "/other";
        test::write_file(other, "not the sender's");
    }
    EXPECT_EQ(file_type(path), FileType::none);
    EXPECT_EQ(test::read_file(other), "not the sender's");
    const std::string private_dir = path.substr(0, path.rfind('/'));
    EXPECT_EQ(unlink(other.c_str()) + rmdir(private_dir.c_str()), 0);
}

TEST(DgramLargestUnixDatagram, IsTheLimitWhereTheKernelCanBuildIt) {
    EXPECT_EQ(dgram::largest_unix_datagram(65536), 65536U);
    if (geteuid() != 0) GTEST_SKIP() << "a send buffer past wmem_max needs root";
    // Past what the kernel builds from one block and its pages.
    const size_t largest = dgram::largest_unix_datagram(8 << 20);
    ASSERT_GT(largest, 4U << 20);
    ASSERT_LT(largest, 8U << 20);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    const test::Fd out(pair[0]);
    const test::Fd in(pair[1]);
    const int room = 16 << 20;
    ASSERT_EQ(setsockopt(out.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room), 0);
    const std::string data(largest + 1, 'l');
    EXPECT_EQ(send(out.get(), data.data(), largest, MSG_DONTWAIT), static_cast<ssize_t>(largest));
    EXPECT_EQ(send(out.get(), data.data(), largest + 1, MSG_DONTWAIT), -1);
}

}  // namespace
