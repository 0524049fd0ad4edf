// dgram as a process: what its exit status and its streams say when it stops
// at the command line.
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

class DgramMain : public test::Dgram {};

TEST_F(DgramMain, BadArgumentsExitTwoWithTheirLineOnTheStandardError) {
    Finished r = test::run_program(dgram({"recv", "udp", "65536"}), "must not be sent\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "dgram: PORT must be a whole number from 0 to 65535: '65536' (see 'dgram --help')\n");
}

TEST_F(DgramMain, HelpExitsZeroOnTheStandardOutput) {
    Finished r = test::run_program(dgram({"relay", "--help"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.out.find("Receive at FROM and send each datagram on to TO\nUsage: dgram relay [OPTIONS]"), 0U)
        << r.output.out;
    EXPECT_EQ(r.output.err, "");
}

TEST_F(DgramMain, FileDashHIsAFileNameNotTheHelp) {
    Finished r = test::run_program(dgram({"send", "udp", "127.0.0.1:9", "--file", "-h"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "dgram: cannot open -h: No such file or directory\n");
}

TEST_F(DgramMain, VersionNamesTheToolAndTheLibrary) {
    for (const char* flag : {"--version", "-V"}) {
        Finished r = test::run_program(dgram({flag}));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output.out, std::string("dgram ") + MY_SOCKET_VERSION + " (my_socket " + MY_SOCKET_VERSION + ")\n");
    }
}

TEST_F(DgramMain, ClosedStandardDescriptorsAreNotTakenBySockets) {
    // Closed, 0 and 1 would be the first socket and the signal descriptor:
    // send would poll its own signals for input, recv write data into a socket.
    Finished send = test::run_shell("exec \"$DGRAM\" send udp 127.0.0.1:9 <&-", "", 5000);
    EXPECT_EQ(send.exit_code, 0) << send.output.err;
    EXPECT_EQ(send.output.err, "");
    const std::string path = dir.file("listen");
    Process recv({"/bin/sh", "-c", "exec '" DGRAM_PROGRAM "' recv unix " + path + " -c 1 >&-"});
    ASSERT_TRUE(recv.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    ASSERT_TRUE(test::send_unix(sender.get(), path, "to nowhere"));
    const Finished r = recv.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "dgram: receiving on " + path + "\nrecv: received 1 datagrams, 10 bytes, 0 truncated\n");
}

}  // namespace
