// dgram send, driven as a program through real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "dgram/core/sender.h"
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

// Fixture for the tests that look at what arrives over UDP. GoogleTest builds a new fixture for
// each test, so each one starts with its own socket and an empty queue, and no datagram of one
// test can turn up in the next.
class DgramSend : public test::Dgram {
protected:
    test::UdpPeer receiver;
    // The initializer calls receiver.port(), and members are initialized in the order of their
    // declaration, so this has to stay below receiver. The port comes in network byte order, hence
    // ntohs.
    std::string to = "127.0.0.1:" + std::to_string(ntohs(receiver.port()));
    // Drains the receiver until idle_ms pass with no datagram, so a call takes at least that long,
    // even when nothing came. What it returns is gone from the queue: a test that has already
    // taken a datagram with receiver.receive() sees just the later ones here. Tests that expect
    // nothing mostly pass 100 ms to keep that wait short.
    std::vector<std::string> received(int idle_ms = 300) const {
        std::vector<std::string> got;
        while (auto d = receiver.receive(idle_ms)) got.emplace_back(d->bytes.begin(), d->bytes.end());
        return got;
    }
};

struct Lines : test::Case {
    // TO may be a whole word or part of one, as in "udp:TO".
    std::vector<std::string> args;  // after "send"; TO stands for the receiver
    std::string input;
    // One entry for each datagram, in the order of arrival; its size is also the count that the
    // closing line has to show.
    std::vector<std::string> expected;
};

// What the end of a send says, when it sent n datagrams.
std::string sent(size_t n) { return "send: sent " + std::to_string(n) + "\n"; }

class DgramSendLines : public DgramSend, public ::testing::WithParamInterface<Lines> {};

// In the Hex case "00ff41 42" decodes to the four bytes 00 ff 41 42. The literal is split after
// \xff because a hex escape takes every hex digit that follows, and would swallow the A and B. The
// length 4 is given because the string starts with a NUL, where a plain C string would end. In
// LastLineWithoutLineEnd the end of the input ends the line "b", so it is sent too.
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
    EXPECT_EQ(r.output.out, "");
    // The whole standard error is compared, so an extra warning fails the case as well. For "first
    // line\n\nsecond\n" the count is 2: the empty line in the middle is not counted as sent.
    EXPECT_EQ(r.output.err, sent(GetParam().expected.size()));
    EXPECT_EQ(received(), GetParam().expected);
}

TEST_F(DgramSend, EachLineLeavesAsSoonAsItIsRead) {
    // The pipe stays open until close_input(), so the end of the input cannot be what makes the
    // first line leave.
    Process p(dgram({"send", "udp", to}), Process::Piped{});
    p.write_input("first\n");
    const auto start = std::chrono::steady_clock::now();
    // The receive may take up to 2 s while the check below allows 1.5 s. A line that comes late
    // thus fails on its time, and one that does not come at all fails on the assertion with its
    // message.
    auto first = receiver.receive(2000);
    ASSERT_TRUE(first) << "the first line waited for more input";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(std::string(first->bytes.begin(), first->bytes.end()), "first");
    usleep(300000);  // a pause, as between the lines of a log being followed
    p.write_input("second\n");
    auto second = receiver.receive(2000);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->bytes.begin(), second->bytes.end()), "second");
    // The program reads until its input ends, so finish() has to come after this.
    p.close_input();
    EXPECT_EQ(p.finish().exit_code, 0);
}

TEST_F(DgramSend, SignalBetweenLinesStopsWithoutSendingAPartialLine) {
    Process p(dgram({"send", "udp", to}), Process::Piped{});
    p.write_input("whole\npart of a li");
    // The arrival of "whole" shows that the program is running and has begun to read before the
    // signal goes out. It also takes that datagram off the queue, which is why the list at the end
    // must be empty rather than hold "whole".
    ASSERT_TRUE(receiver.receive(2000));
    // The input is still open here. Closing it first would turn "part of a li" into a last line
    // without a line end, which is sent like any other.
    kill(p.pid(), SIGTERM);
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(received(), std::vector<std::string>{});
}

TEST_F(DgramSend, SendsAFileWholeAsOneDatagram) {
    test::Fd unix_receiver(init_recv_unix_socket(dir.file("r").c_str()));
    // The length is given because of the NUL inside: 9 + 9 characters for the two lines, 1 for the
    // NUL and 3 for "end" make 22. Line ends and the NUL must all arrive, in a single datagram.
    const std::string content("line one\nline two\n\0end", 22);
    test::write_file(dir.file("payload"), content);
    Finished r = test::run_program(dgram({"send", "unix", dir.file("r"), "--file", dir.file("payload")}));
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(test::receive_datagram(unix_receiver.get()), content);
}

TEST_F(DgramSend, FileDashSendsAllOfStandardInputAsOne) {
    Finished r = test::run_program(dgram({"send", "udp", to, "-f", "-"}), "one\ntwo\n");
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // One element with both line ends kept: without -f the same input would arrive as two
    // datagrams, "one" and "two".
    EXPECT_EQ(received(), std::vector<std::string>{"one\ntwo\n"});
}

TEST_F(DgramSend, FileLargerThanTheLargestDatagramFailsWithItsSize) {
    struct Case {
        const char* name;
        // 65507 bytes is the most a UDP datagram carries over IPv4: 65535 less 20 for the IP
        // header and 8 for the UDP header. The second size, 2147483648, is one more than a signed
        // 32-bit integer holds, so a size cut to 32 bits would show in the message. The shift is
        // done on an off_t because 2 << 30 overflows an int.
        off_t size;
    } cases[] = {{"one byte over", 65508}, {"2 GiB", off_t{2} << 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rounds use the same path; O_TRUNC empties the file before ftruncate gives it the
        // new size.
        const std::string path = dir.file("big");
        {
            test::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            EXPECT_EQ(ftruncate(fd.get(), c.size), 0);  // sparse: nothing is written
        }
        Finished r = test::run_program(dgram({"send", "udp", to, "--file", path}));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output.err, sent(0) + "dgram: " + path + " is " + std::to_string(c.size) +
                                    " bytes, more than the largest datagram the socket takes (65507 bytes)\n");
        EXPECT_EQ(received(100), std::vector<std::string>{});
    }
}

TEST_F(DgramSend, LineLongerThanTheLargestDatagramFails) {
    Finished r = test::run_program(dgram({"send", "udp", to}), "short\n" + std::string(70000, 'l') + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err, sent(1) + "dgram: line 2 is longer than the largest datagram (65507 bytes)\n");
    EXPECT_EQ(received(), std::vector<std::string>{"short"});
}

TEST_F(DgramSend, ReadErrorOnTheInputFailsWithALine) {
    // The shell can open a directory for reading, so the program starts normally and its first
    // read fails with EISDIR. With exec the program takes the shell's place, and the exit status
    // is its own.
    Finished r = test::run_shell("exec \"$DGRAM\" send udp " + to + " < " + dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err, sent(0) + "dgram: reading standard input failed: Is a directory\n");
}

TEST_F(DgramSend, FromNamingTheDestinationIsRefusedAndTheReceiverKeepsItsPath) {
    const std::string path = dir.file("receiver");
    test::Fd unix_receiver(init_recv_unix_socket(path.c_str()));
    // The second spelling differs as text but leads to the same socket file, so comparing the two
    // strings would not be enough to refuse it.
    for (const std::string& from : {path, dir.path() + "/./receiver"}) {
        SCOPED_TRACE(from);
        Finished r = test::run_program(dgram({"send", "unix", path, "--from", from}), "to myself\n");
        // Status 2 goes with the pointer to --help, and there is no "send: sent" line: the refusal
        // comes before any sending. Failures while running end with 1.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.output.err, "dgram: --from names the destination " + path + " (see 'dgram send --help')\n");
    }
    // A new datagram sent to the path must reach the socket that was bound there at the start,
    // which fails if a refused run removed or replaced the file. As it is the first one received,
    // it also shows that "to myself" was not delivered.
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "still here"));
    EXPECT_EQ(test::receive_datagram(unix_receiver.get()), "still here");
}

TEST_F(DgramSend, FromSpellingAMissingDestinationOtherwiseIsRefused) {
    // Nothing at the destination, so no inode to compare: the spelling is
    // resolved instead. Bound there, the sender would send to itself.
    const std::string path = dir.file("missing");
    Finished r = test::run_program(dgram({"send", "unix", path, "--from", dir.path() + "/./missing"}), "to myself\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output.err, "dgram: --from names the destination " + path + " (see 'dgram send --help')\n");
    // An empty directory shows that the refusal came before a bind, which would have left or at
    // least created a socket file.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST_F(DgramSend, FromWhereASocketIsReceivingIsRefusedUnlessForced) {
    const std::string path = dir.file("receiver");
    test::Fd unix_receiver(init_recv_unix_socket(path.c_str()));
    const std::string from = dir.file("taken");
    test::Fd owner = test::bound_unix_socket(from);
    // Both commands take --from, and both must refuse with the same words.
    for (const char* command : {"send", "load"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "unix", path, "--from", from};
        if (std::string(command) == "load") args.insert(args.end(), {"-c", "1"});
        Finished refused = test::run_program(dgram(args), "x\n");
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.output.err,
                  "dgram: " + from + ": a socket is receiving there already (--force takes the path over)\n");
        // The second run has the same arguments plus this one, so the flag alone accounts for the
        // different result.
        args.emplace_back("--force");
        Finished forced = test::run_program(dgram(args), "x\n");
        EXPECT_EQ(forced.exit_code, 0) << forced.output.err;
        // Binding again gives the next round a live receiver at the path; without it "load" would
        // find nothing there to refuse.
        owner = test::bound_unix_socket(from);  // the forced run took the path, and removed its file
    }
}

struct HexInput : test::Case {
    std::vector<std::string> args;  // after "send udp TO"
    std::string input;
    std::vector<std::string> expected;
};

class DgramSendHex : public DgramSend, public ::testing::WithParamInterface<HexInput> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramSendHex,
    ::testing::Values(HexInput{{"FileWithATrailingLineEnd"}, {"-x", "-f", "-"}, "0102\r\n0304\n", {"\x01\x02\x03\x04"}},
                      // Five characters a byte: longer than three a byte would allow,
                      // though the datagram is the largest UDP carries.
                      HexInput{{"LineOfTheLargestDatagramWithWideBlanks"},
                               {"-x"},
                               [] {
                                   std::string line;
                                   // 65507 times five characters is 327535 for the line, where
                                   // three a byte would come to 196521.
                                   for (int i = 0; i < 65507; ++i) line += "41   ";
                                   return line + "\n";
                               }(),
                               {std::string(65507, 'A')}}),
    test::CaseName());

TEST_P(DgramSendHex, LineEndsAreBlanksAndTheLimitCountsDecodedBytes) {
    std::vector<std::string> args = {"send", "udp", to};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Finished r = test::run_program(dgram(args), GetParam().input);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // "0102\r\n0304\n" must come as one datagram of four bytes: with -f the line ends inside the
    // hex separate digits and do not split the input.
    EXPECT_EQ(received(), GetParam().expected);
}

struct BadInput : test::Case {
    std::vector<std::string> args;  // after "send udp TO"
    std::string input;              // standard input, unless `from` names a file for it
    // A path for the shell to redirect standard input from, or nullptr to feed it `input`. Endless
    // sources such as /dev/zero can be given just this way or through -f, not as a string.
    const char* from;
    int status;
    // Includes the closing "sent" line, which comes before the error and counts the lines that
    // went out ahead of the bad one.
    std::string err;  // the whole standard error
    std::vector<std::string> expected;
};

class DgramSendBadInput : public DgramSend, public ::testing::WithParamInterface<BadInput> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramSendBadInput,
    ::testing::Values(BadInput{{"NulIsNotHex"},
                               {"-x"},
                               std::string("4142\n\0zz\n", 9),
                               nullptr,
                               1,
                               sent(1) + "dgram: line 2 is not hex: byte 0x00 at column 1\n",
                               {"AB"}},
                      BadInput{{"NotHexMidLine"},
                               {"-x"},
                               "41 4g 42\n",
                               nullptr,
                               1,
                               sent(0) + "dgram: line 1 is not hex: byte 0x67 at column 5\n",
                               {}},
                      BadInput{{"OddNumberOfDigits"},
                               {"-x"},
                               "414\n",
                               nullptr,
                               1,
                               sent(0) + "dgram: line 1 is not hex: an odd number of digits\n",
                               {}},
                      BadInput{{"FileNotHexNamesItsLine"},
                               {"-x", "-f", "-"},
                               "0102\n03zz\n",
                               nullptr,
                               1,
                               sent(0) + "dgram: standard input is not hex: byte 0x7a at line 2, column 3\n",
                               {}},
                      // Endless input: each ends at its first bad byte, or at the byte that
                      // passes the largest datagram, without reading on.
                      BadInput{{"HexLinesOfZeros"},
                               {"-x"},
                               "",
                               "/dev/zero",
                               1,
                               sent(0) + "dgram: line 1 is not hex: byte 0x00 at column 1\n",
                               {}},
                      BadInput{{"HexFileOfZeros"},
                               {"-x", "-f", "/dev/zero"},
                               "",
                               nullptr,
                               1,
                               sent(0) + "dgram: /dev/zero is not hex: byte 0x00 at line 1, column 1\n",
                               {}},
                      BadInput{{"LinesOfZeros"},
                               {},
                               "",
                               "/dev/zero",
                               1,
                               sent(0) + "dgram: line 1 is longer than the largest datagram (65507 bytes)\n",
                               {}},
                      BadInput{{"FileOfZeros"},
                               {"-f", "/dev/zero"},
                               "",
                               nullptr,
                               1,
                               sent(0) + "dgram: /dev/zero is longer than the largest datagram (65507 bytes)\n",
                               {}},
                      // No datagram, which the library does not send: the end says so.
                      BadInput{{"EmptyFile"}, {"-f", "/dev/null"}, "", nullptr, 0, sent(0), {}},
                      BadInput{{"EmptyStandardInputAsAFile"}, {"-f", "-"}, "", nullptr, 0, sent(0), {}}),
    test::CaseName());

TEST_P(DgramSendBadInput, EndsAtTheFirstByteThatIsNoDatagramWithItsLine) {
    std::string command = "exec \"$DGRAM\" send udp " + to;
    // The words go into a shell command unquoted, so the cases keep to words without blanks or
    // characters special to the shell.
    for (const std::string& a : GetParam().args) command += " " + a;
    if (GetParam().from != nullptr) command += std::string(" < ") + GetParam().from;
    // The limit of 5 s is what ends a run that goes on reading /dev/zero. Such a run shows as exit
    // code -1, and the message on the next check then prints 1.
    const Finished r = test::run_shell(command, GetParam().input, 5000);
    EXPECT_EQ(r.exit_code, GetParam().status) << "killed after 5 s: " << (r.exit_code == -1);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, GetParam().err);
    EXPECT_EQ(received(100), GetParam().expected);
}

TEST_F(DgramSend, HexLineDecodingPastTheLargestDatagramIsRefused) {
    std::string line;
    // 65508 pairs of digits, one byte more than fits. The line has 131016 characters, far fewer
    // than the wide line accepted above, so it is the decoded size that decides.
    for (int i = 0; i < 65508; ++i) line += "41";
    Finished r = test::run_program(dgram({"send", "udp", to, "-x"}), line + "\n");
    EXPECT_EQ(r.exit_code, 1);
    // Refused at the byte that passes the largest datagram, before the rest
    // of the line is read: how long the whole line is, nothing tells.
    EXPECT_EQ(r.output.err, sent(0) + "dgram: line 1 is longer than the largest datagram (65507 bytes)\n");
    EXPECT_EQ(received(100), std::vector<std::string>{});
}

TEST_F(DgramSend, UnixDomainDatagramsUpToTheKernelsLargestGoAndLargerAreRefused) {
    const std::string path = dir.file("big");
    test::Fd unix_receiver = test::bound_unix_socket(path);
    // The limit as the tool finds it: the send buffer less 32, or less
    // where the kernel cannot build a datagram that large.
    dgram::SenderOptions o;
    o.to = dgram::parse_endpoint({"unix", path}, true);
    // The limit is asked of the same library class instead of being written down, as it depends on
    // the machine's settings. The Sender is a temporary and is gone before the program runs.
    const size_t max = dgram::Sender(o).max_datagram();
    // Above 65536 the limit cannot be the one of UDP, so the test would notice if that were
    // applied to Unix-domain sockets too.
    ASSERT_GT(max, 65536U);
    const std::string file = dir.file("payload");
    test::write_file(file, std::string(max + 1, 'b'));
    Finished too_large = test::run_program(dgram({"send", "unix", path, "--file", file}));
    EXPECT_EQ(too_large.exit_code, 1);
    EXPECT_EQ(too_large.output.err, sent(0) + "dgram: " + file + " is " + std::to_string(max + 1) +
                                        " bytes, more than the largest datagram the socket takes (" +
                                        std::to_string(max) + " bytes)\n");
    // The same file one byte shorter: the two runs lie on either side of the limit.
    test::write_file(file, std::string(max, 'b'));
    Finished largest = test::run_program(dgram({"send", "unix", path, "--file", file}));
    EXPECT_EQ(largest.exit_code, 0) << largest.output.err;
    // There is room for max + 1 bytes, so a datagram one byte too long would show as such instead
    // of being cut to the expected size. This is the first datagram taken from the socket, so one
    // from the refused run would be found here.
    EXPECT_EQ(test::receive_datagram(unix_receiver.get(), 2000, max + 1), std::string(max, 'b'));
}

TEST_F(DgramSend, BoundSenderRemovesOnlyItsOwnFile) {
    const std::string path = dir.file("receiver");
    test::Fd unix_receiver(init_recv_unix_socket(path.c_str()));
    const std::string from = dir.file("me");
    Finished r = test::run_program(dgram({"send", "unix", path, "--from", from}), "signed\n");
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(file_type(from), FileType::none);
    // The receiver's file is still there while the sender's is gone, so the cleanup is limited to
    // the path the sender bound itself.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"receiver"});
}

// Looked at every 250 ms, and again 250 ms after it was found missing: a
// removed path ends the run within a second.
TEST_F(DgramSend, ARemovedFromPathIsNoticedWithinASecond) {
    // Two looks 250 ms apart need about half a second; the rest is slack for a busy machine,
    // doubled in a sanitized build.
    const auto bound = std::chrono::milliseconds(MY_SOCKET_SANITIZED ? 2000 : 1000);
    const std::string from = dir.file("me");
    // Nothing is sent, so it does not matter that no socket exists at "nobody". The wait of 8 s
    // lies far above the bound: a run that ended because its wait ran out could not pass for one
    // that noticed the removal.
    Process p(dgram({"send", "unix", dir.file("nobody"), "--from", from, "--wait", "8"}));
    // Removing the path before the program has bound it would make unlink fail, or test the start
    // of the program instead of its wait.
    ASSERT_TRUE(p.wait_until_waiting(SIGINT));  // for replies
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(unlink(from.c_str()), 0);
    // Longer than the program's own wait, so a run that misses the removal still ends by itself
    // and fails on its time and its error line.
    const Finished r = p.finish(9000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err, "send: sent 0, replies 0\ndgram: " + from + " was removed\n");
}

// A flood of replies into a small receive buffer, while the sender is
// held: each is either printed or counted as dropped by the kernel, none
// unaccounted for.
TEST_F(DgramSend, RepliesAndTheKernelsDropsAddUpToTheFlood) {
    test::UdpPeer server;
    const std::string to = "udp:127.0.0.1:" + std::to_string(ntohs(server.port()));
    Process p(dgram({"send", to, "--wait", "1", "--rcvbuf", "65536"}), "ping\n");
    // The request carries the address to flood, and its arrival shows that the program has its
    // socket open before it is stopped.
    const auto request = server.receive();
    ASSERT_TRUE(request);
    constexpr int kFlood = 20000;
    // Held while the flood comes, so that the buffer fills and the kernel drops.
    kill(p.pid(), SIGSTOP);
    // A UDP send over loopback succeeds even if the receiving socket has no room, so each call
    // returns 4 while the drops are counted on the program's side.
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(
            sendto(server.fd(), "pong", 4, 0, reinterpret_cast<const sockaddr*>(&request->from), sizeof request->from),
            4);
    kill(p.pid(), SIGCONT);
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.output.err, m, std::regex(R"(send: sent 1, replies (\d+), dropped (\d+)\n)")))
        << r.output.err;
    EXPECT_EQ(std::stol(m[1]) + std::stol(m[2]), kFlood) << r.output.err;
    // Without a drop the sum above would hold trivially. The kernel charges the buffer for each
    // datagram's overhead on top of its 4 bytes, so 20000 of them are far too many for it.
    EXPECT_GT(std::stol(m[2]), 0) << "a 64 KiB buffer took the whole flood";
    // "pong" has no line end, so each printed reply is exactly one line, and the count in the
    // summary can be checked against the output.
    EXPECT_EQ(static_cast<long>(std::count(r.output.out.begin(), r.output.out.end(), '\n')), std::stol(m[1]));
}

TEST_F(DgramSend, FailuresShowTheLibrarysLineAndAMessage) {
    Finished nobody = test::run_program(dgram({"send", "unix", dir.file("nobody")}), "lost\n");
    EXPECT_EQ(nobody.exit_code, 1);
    EXPECT_EQ(nobody.output.err,
              sent(0) + "dgram: send to " + dir.file("nobody") + " failed: No such file or directory\n");

    // The device is looked at while the socket is set up, before any line is sent, so the error
    // stands without a "sent" line.
    Finished no_dev = test::run_program(dgram({"send", "udp", "127.0.0.1:9", "--dev", "nosuchif0"}), "x\n");
    EXPECT_EQ(no_dev.exit_code, 1);
    EXPECT_EQ(no_dev.output.err, "dgram: cannot connect to 127.0.0.1:9 on nosuchif0: No such device\n");

    // A regular file at the --from path makes bind fail. The library's line comes first, then the
    // program's, which adds what kind of file is in the way.
    test::write_file(dir.file("file"), "");
    Finished bad_from = test::run_program(dgram({"send", "unix", dir.file("r"), "--from", dir.file("file")}), "x\n");
    EXPECT_EQ(bad_from.exit_code, 1);
    EXPECT_EQ(bad_from.output.out, "");
    EXPECT_EQ(bad_from.output.err,
              "Bind Unix-domain socket error:Address already in use\ndgram: cannot bind the sender at " +
                  dir.file("file") + ": it is a regular file, not a socket\n");

    // Nobody there: the ICMP refusal of one datagram fails a later send,
    // which is counted and made once more; enough lines that a late
    // refusal still lands on one. The library's line comes with each.
    const uint16_t refused = test::unused_udp_port();
    std::string many_lines;
    for (int i = 0; i < 50; ++i) many_lines += "line\n";
    Finished loss = test::run_program(
        dgram({"send", "udp", "127.0.0.1:" + std::to_string(ntohs(refused)), "--connect"}), many_lines);
    EXPECT_EQ(loss.exit_code, 1);
    EXPECT_EQ(loss.output.out, "");
    std::smatch m;
    // How many sends are refused depends on timing, so the number is read from the output; the
    // pattern asks for the line to be there and to be the last.
    ASSERT_TRUE(std::regex_search(loss.output.err, m,
                                  std::regex(R"(\nsend: (\d+) refused by the receiver's host \(ICMP\)\n$)")))
        << loss.output.err;
    std::string library_lines;
    for (long i = 0; i < std::stol(m[1]); ++i) library_lines += "udpout_send_connect: loss data Connection refused\n";
    // With 3 refusals this is three library lines, "send: sent 50" and "send: 3 refused ...". The
    // count stays 50 because each refused send is made again. substr(1) drops the line end that
    // the pattern matched in front of "send:", which sent(50) already supplies.
    EXPECT_EQ(loss.output.err, library_lines + sent(50) + m[0].str().substr(1));
}

}  // namespace
