// The tool's sending socket, in process: what it leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dgram/core/sender.h"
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

}  // namespace
