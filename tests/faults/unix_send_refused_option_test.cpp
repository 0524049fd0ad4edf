// Unix-domain sender whose socket options the kernel refuses, which it does
// not do on demand: the Set line, and the stale file at the path kept.
#include <sys/socket.h>

#include <cerrno>
#include <set>
#include <string>

#include "faults/faults.h"
#include "my_socket.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/socket_test.h"

namespace {

using test::file_type;
using test::FileType;

class UnixSend : public test::SocketTest {
protected:
    test::TempDir dir;
};

TEST_F(UnixSend, RefusedOptionPrintsTheSetLineAndLeavesThePathAlone) {
    const std::string path = dir.file("stale");
    // The returned socket is dropped at once: its file stays with nothing bound to it. Both rounds
    // use this one file.
    test::bound_unix_socket(path);
    for (int option : {SO_SNDTIMEO, SO_SNDBUF}) {
        SCOPED_TRACE(option == SO_SNDTIMEO ? "SO_SNDTIMEO" : "SO_SNDBUF");
        // A filter stays for the life of its process, so each option gets its own child.
        test::Finished child = test::in_child([&] {
            // Exit codes 2 to 5 tell which check failed.
            if (!test::refuse_socket_option(option, ENOPROTOOPT)) return 2;
            const std::set<int> before = test::open_descriptors();
            const int fd = init_unix_socket(path.c_str());
            // Saved before open_descriptors makes calls that may change errno.
            const int err = errno;
            if (fd != -1) return 3;
            // A failed call must close the socket it opened.
            if (test::open_descriptors() != before) return 4;
            return err == ENOPROTOOPT ? 0 : 5;
        });
        EXPECT_EQ(child.exit_code, 0) << option;
        EXPECT_EQ(child.output.out, "Set Unix-domain socket error:Protocol not available\n") << option;
        EXPECT_EQ(child.output.err, "");
        EXPECT_EQ(file_type(path), FileType::socket) << "the stale file was removed";
    }
}

}  // namespace
