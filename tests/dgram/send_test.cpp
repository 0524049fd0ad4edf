// dgram send, driven as a program through real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "my_socket.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::file_type;
using test::FileType;
using test::Finished;
using test::Process;

class DgramSend : public test::Dgram {
protected:
    test::UdpPeer receiver;
    std::string to = "127.0.0.1:" + std::to_string(ntohs(receiver.port()));
    std::vector<std::string> received(int idle_ms = 300) const {
        std::vector<std::string> got;
        while (auto d = receiver.receive(idle_ms)) got.emplace_back(d->bytes.begin(), d->bytes.end());
        return got;
    }
};

struct Lines : test::Case {
    std::vector<std::string> args;  // after "send"; TO stands for the receiver
    std::string input;
    std::vector<std::string> expected;
};

class DgramSendLines : public DgramSend, public ::testing::WithParamInterface<Lines> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramSendLines,
    ::testing::Values(Lines{{"Unconnected"}, {"udp", "TO"}, "first line\n\nsecond\n", {"first line", "second"}},
                      Lines{{"OneWordEndpoint"}, {"udp:TO"}, "one word\n", {"one word"}},
                      Lines{{"Connected"}, {"udp", "TO", "--connect"}, "connected\n", {"connected"}},
                      Lines{{"OnLoopbackDevice"}, {"udp", "TO", "--dev", "lo"}, "on lo\n", {"on lo"}},
                      Lines{{"Hex"},
                            {"udp", "TO", "-x"},
                            "00ff41 42\n",
                            {std::string("\0\xff"
                                         "AB",
                                         4)}},
                      Lines{{"LastLineWithoutLineEnd"}, {"udp", "TO"}, "a\nb", {"a", "b"}}),
    test::CaseName());

TEST_P(DgramSendLines, SendsEachLineAsOneDatagramAndSkipsEmptyOnes) {
    std::vector<std::string> args = {"send"};
    for (std::string a : GetParam().args) {
        if (const size_t at = a.find("TO"); at != std::string::npos) a.replace(at, 2, to);
        args.push_back(a);
    }
    Finished r = test::run_program(dgram(args), GetParam().input);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out + r.output.err, "");
    EXPECT_EQ(received(), GetParam().expected);
}

TEST_F(DgramSend, EachLineLeavesAsSoonAsItIsRead) {
    Process p(dgram({"send", "udp", to}), Process::Piped{});
    p.write_input("first\n");
    const auto start = std::chrono::steady_clock::now();
    auto first = receiver.receive(2000);
    ASSERT_TRUE(first) << "the first line waited for more input";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(std::string(first->bytes.begin(), first->bytes.end()), "first");
    usleep(300000);  // a pause, as between the lines of a log being followed
    p.write_input("second\n");
    auto second = receiver.receive(2000);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->bytes.begin(), second->bytes.end()), "second");
    p.close_input();
    EXPECT_EQ(p.finish().exit_code, 0);
}

TEST_F(DgramSend, SignalBetweenLinesStopsWithoutSendingAPartialLine) {
    Process p(dgram({"send", "udp", to}), Process::Piped{});
    p.write_input("whole\npart of a li");
    ASSERT_TRUE(receiver.receive(2000));
    kill(p.pid(), SIGTERM);
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(received(), std::vector<std::string>{});
}

TEST_F(DgramSend, SendsAFileWholeAsOneDatagram) {
    test::Fd unix_receiver(init_recv_unix_socket(dir.file("r").c_str()));
    const std::string content("line one\nline two\n\0end", 22);
    test::write_file(dir.file("payload"), content);
    Finished r = test::run_program(dgram({"send", "unix", dir.file("r"), "--file", dir.file("payload")}));
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(test::receive_datagram(unix_receiver.get()), content);
}

TEST_F(DgramSend, FileDashSendsAllOfStandardInputAsOne) {
    Finished r = test::run_program(dgram({"send", "udp", to, "-f", "-"}), "one\ntwo\n");
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(received(), std::vector<std::string>{"one\ntwo\n"});
}

TEST_F(DgramSend, FileLargerThanTheLargestDatagramFailsWithItsSize) {
    struct Case {
        const char* name;
        off_t size;
    } cases[] = {{"one byte over", 65508}, {"2 GiB", off_t{2} << 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("big");
        {
            test::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            EXPECT_EQ(ftruncate(fd.get(), c.size), 0);  // sparse: nothing is written
        }
        Finished r = test::run_program(dgram({"send", "udp", to, "--file", path}));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output.err, "dgram: " + path + " is " + std::to_string(c.size) +
                                    " bytes, more than the largest datagram the socket takes (65507 bytes)\n");
        EXPECT_EQ(received(100), std::vector<std::string>{});
    }
}

TEST_F(DgramSend, LineLongerThanTheLargestDatagramFails) {
    Finished r = test::run_program(dgram({"send", "udp", to}), "short\n" + std::string(70000, 'l') + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err, "dgram: line 2 is longer than the largest datagram (65507 bytes)\n");
    EXPECT_EQ(received(), std::vector<std::string>{"short"});
}

TEST_F(DgramSend, ReadErrorOnTheInputFailsWithALine) {
    Finished r = test::run_shell("exec \"$DGRAM\" send udp " + to + " < " + dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err, "dgram: reading standard input failed: Is a directory\n");
}

TEST_F(DgramSend, FromNamingTheDestinationIsRefusedAndTheReceiverKeepsItsPath) {
    const std::string path = dir.file("receiver");
    test::Fd unix_receiver(init_recv_unix_socket(path.c_str()));
    for (const std::string& from : {path, dir.path() + "/./receiver"}) {
        SCOPED_TRACE(from);
        Finished r = test::run_program(dgram({"send", "unix", path, "--from", from}), "to myself\n");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.output.err, "dgram: --from names the destination " + path + " (see 'dgram --help')\n");
    }
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "still here"));
    EXPECT_EQ(test::receive_datagram(unix_receiver.get()), "still here");
}

TEST_F(DgramSend, BoundSenderRemovesOnlyItsOwnFile) {
    const std::string path = dir.file("receiver");
    test::Fd unix_receiver(init_recv_unix_socket(path.c_str()));
    const std::string from = dir.file("me");
    Finished r = test::run_program(dgram({"send", "unix", path, "--from", from}), "signed\n");
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(file_type(from), FileType::none);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"receiver"});
}

TEST_F(DgramSend, FailuresShowTheLibrarysLineAndAMessage) {
    Finished nobody = test::run_program(dgram({"send", "unix", dir.file("nobody")}), "lost\n");
    EXPECT_EQ(nobody.exit_code, 1);
    EXPECT_EQ(nobody.output.err, "dgram: send to " + dir.file("nobody") + " failed: No such file or directory\n");

    Finished no_dev = test::run_program(dgram({"send", "udp", "127.0.0.1:9", "--dev", "nosuchif0"}), "x\n");
    EXPECT_EQ(no_dev.exit_code, 1);
    EXPECT_EQ(no_dev.output.err, "dgram: cannot connect to 127.0.0.1:9 on nosuchif0: No such device\n");

    test::write_file(dir.file("file"), "");
    Finished bad_from = test::run_program(dgram({"send", "unix", dir.file("r"), "--from", dir.file("file")}), "x\n");
    EXPECT_EQ(bad_from.exit_code, 1);
    EXPECT_EQ(bad_from.output.out, "Bind Unix-domain socket error:Address already in use\n");
    EXPECT_EQ(bad_from.output.err, "dgram: cannot bind the sender at " + dir.file("file") + "\n");

    // Nobody there: the ICMP refusal of one datagram fails a later send, which
    // ends the run; enough lines that a late refusal still lands on one.
    const uint16_t refused = test::unused_udp_port();
    std::string many_lines;
    for (int i = 0; i < 50; ++i) many_lines += "line\n";
    Finished loss = test::run_program(
        dgram({"send", "udp", "127.0.0.1:" + std::to_string(ntohs(refused)), "--connect"}), many_lines);
    EXPECT_EQ(loss.exit_code, 1);
    EXPECT_EQ(loss.output.out, "udpout_send_connect: loss data Connection refused\n");
    EXPECT_EQ(loss.output.err,
              "dgram: send to 127.0.0.1:" + std::to_string(ntohs(refused)) + " failed: Connection refused\n");
}

}  // namespace
