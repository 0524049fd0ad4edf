// dgram recv, driven as a program through real sockets.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "dgram/core/net.h"
#include "dgram/core/stamp.h"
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

// Adds nothing to its base. It gives these tests a suite of their own, and the parameterized
// fixtures below that derive from it get `dir`, the directory the socket paths are made in,
// through it.
class DgramRecv : public test::Dgram {};

// Builds a sender's name as recv prints it. The peer's port is in network byte order, so ntohs
// comes before the digits. The address is a constant, so the name holds only for a peer that sends
// over 127.0.0.1.
std::string udp_sender_name(const test::UdpPeer& peer) { return "127.0.0.1:" + std::to_string(ntohs(peer.port())); }

// One output format: the options that choose it and what it prints for the same three datagrams.
// Each expected string begins with the blank after the sender and ends with the newline, so that
// the test can join it to the sender's name, known only at run time.
struct Shown : test::Case {
    std::vector<std::string> args;
    std::string hello, tricky, empty;  // what follows the sender for each datagram
};

class DgramRecvFormat : public DgramRecv, public ::testing::WithParamInterface<Shown> {};

// The second datagram is the seven bytes a, tab, b, newline, backslash, NUL and 0xff. Text escapes
// the last six but b as \t, \n, \\, \x00 and \xff, hex gives 6109620a5c00ff, and the dump shows
// dots for the unprintable ones and closes with the offset 00000007. The empty datagram has its
// length 0 and nothing after it, in the dump format as well.
INSTANTIATE_TEST_SUITE_P(Formats, DgramRecvFormat,
                         ::testing::Values(Shown{{"Text"}, {}, " 5 hello\n", " 7 a\\tb\\n\\\\\\x00\\xff\n", " 0\n"},
                                           Shown{{"Hex"}, {"--hex"}, " 5 68656c6c6f\n", " 7 6109620a5c00ff\n", " 0\n"},
                                           Shown{{"HexdumpC"},
                                                 {"-C"},
                                                 " 5\n  00000000  68 65 6c 6c 6f                                 "
                                                 "   |hello|\n  00000005\n",
                                                 " 7\n  00000000  61 09 62 0a 5c 00 ff                           "
                                                 "   |a.b.\\..|\n  00000007\n",
                                                 " 0\n"}),
                         test::CaseName());

TEST_P(DgramRecvFormat, ShowsTheSendersAddressAndPortTheLengthAndTheBytes) {
    // Port 0 lets the kernel choose a free port, so that tests can run side by side. The count of
    // 3 makes the receiver end by itself after the third datagram, with no signal or time limit
    // needed.
    std::vector<std::string> args = {"recv", "udp", "0", "--count", "3"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Process p(dgram(args));
    // The port comes from the running receiver, since the kernel chose it. A result of 0 is taken
    // as a failure, and the assertion then shows what the receiver had written to its standard
    // error.
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0) << p.err_so_far();
    test::UdpPeer sender;  // its port, from getsockname, is what the line must show
    sender.send_to(port, "hello");
    // The length 7 has to be given: built from the literal alone, the string would end at the NUL
    // and hold five bytes.
    sender.send_to(port, std::string("a\tb\n\\\0\xff", 7));
    sender.send_to(port, "");
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::string from = udp_sender_name(sender);
    // The whole output is compared, so an extra line, a missing one or a changed order fails as
    // much as a wrong byte does.
    EXPECT_EQ(r.output.out, from + GetParam().hello + from + GetParam().tricky + from + GetParam().empty);
}

struct StartLine : test::Case {
    std::string bound;  // relative, in the temp dir
    std::string named;  // in the line
};

class DgramRecvStartLine : public DgramRecv, public ::testing::WithParamInterface<StartLine> {};

// A leading @ marks an abstract name and a lone - an unbound sender in this output, so paths that
// begin with those characters get "./" before them. The last two cases show bytes that cannot
// stand in a line as they are: a newline becomes \n and the byte 0xff becomes \xff.
INSTANTIATE_TEST_SUITE_P(Cases, DgramRecvStartLine,
                         ::testing::Values(StartLine{{"Plain"}, "r", "r"}, StartLine{{"RelativeAt"}, "@abs", "./@abs"},
                                           StartLine{{"RelativeDash"}, "-r", "./-r"},
                                           StartLine{{"Newline"}, "a\nb", "a\\nb"},
                                           StartLine{{"NotUtf8"}, "\xff", "\\xff"}),
                         test::CaseName());

// The line names the path as a datagram's line would: no name reads as
// another kind, and the line stays one line.
TEST_P(DgramRecvStartLine, NamesThePathAsADatagramsLineWould) {
    // The shell changes to the temporary directory first, so that the bound path is relative. The
    // program, the directory and the name are passed as $0, $1 and $2, not pasted into the script,
    // so a newline or the byte 0xff in the name reaches the tool unchanged. With no count asked
    // for, the 0.1 s limit is a normal end with status 0.
    const Finished r = test::run_program({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" recv unix:\"$2\" -w 0.1",
                                          DGRAM_PROGRAM, dir.path(), GetParam().bound});
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // Takes the standard error up to its first newline. A newline left unescaped in the name would
    // cut the text there and fail the comparison. With no newline at all, npos + 1 wraps to 0,
    // which leaves an empty string and fails too.
    EXPECT_EQ(r.output.err.substr(0, r.output.err.find('\n') + 1), "dgram: receiving on " + GetParam().named + "\n");
    // An empty directory shows that the socket file was removed, under whatever name it had been
    // made.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST_F(DgramRecv, ShowsTheUnixDomainSendersPathOrADashAndRemovesItsFile) {
    const std::string path = dir.file("listen");
    Process p(dgram({"recv", "unix:" + path, "--count", "2"}));
    // The line is awaited before anything is sent, because a datagram sent to a path where no
    // socket is bound yet fails instead of waiting.
    ASSERT_TRUE(p.wait_for_err("receiving on " + path + "\n"));
    const std::string sender_path = dir.file("sender");
    test::Fd bound(init_unix_socket(sender_path.c_str()));
    sockaddr_un to = test::unix_address(path);
    EXPECT_EQ(unix_socket_send(bound.get(), &to, "one", 3), 3);
    // This socket is not bound, so the kernel has no address to report for it and the receiver
    // prints a dash.
    test::Fd unbound = test::unix_socket();
    ASSERT_TRUE(test::send_unix(unbound.get(), path, "two"));
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.out, sender_path + " 3 one\n- 3 two\n");
    // The bytes are the sum of both datagrams, 3 + 3. Over a Unix-domain socket the figures have
    // no "dropped" part, which the UDP lines in other tests do have.
    EXPECT_EQ(r.output.err, "dgram: receiving on " + path + "\nrecv: received 2 datagrams, 6 bytes, 0 truncated\n");
    EXPECT_EQ(file_type(path), FileType::none);
}

// A Unix-domain sender of each legal form of name, as the kernel names it:
// bound at all 108 bytes of sun_path, at a relative path that begins as
// another kind of name does, at an abstract name, or nowhere.
enum class Form { whole, relative, abstract, unbound };

struct Named : test::Case {
    // Selects how sender() makes its socket. For whole and unbound, `bound` is left empty.
    Form form;
    std::string bound;  // relative: the path in the temp dir; abstract: the name, the test's pid after it
    std::string text;   // the text line's FROM; WHOLE and ABSTRACT stand for the names made
    std::string json;   // the JSON line's "from" and "kind"
};

class DgramRecvSender : public DgramRecv, public ::testing::WithParamInterface<Named> {
protected:
    // A path that fills sun_path to its last byte leaves no room for a terminating NUL, so code
    // that took the field for a C string would read past its end.
    std::string whole() const { return test::path_of_length(dir, sizeof(sockaddr_un::sun_path)); }
    // Abstract names do not live in the temporary directory, so the process id is added to keep
    // test processes that run at once from asking for the same name.
    std::string abstract() const { return GetParam().bound + std::to_string(getpid()); }
    // Makes the socket for the case's form. The unbound form leaves the switch and gets a plain
    // socket from the line after it.
    test::Fd sender() const {
        switch (GetParam().form) {
            case Form::whole: return test::bound_unix_socket_whole(whole());
            case Form::relative: return test::bound_unix_socket_in(dir.path(), GetParam().bound);
            case Form::abstract: return test::bound_abstract_socket(abstract());
            case Form::unbound: break;
        }
        return test::unix_socket();
    }
    // Puts the names made at run time in place of the words WHOLE and ABSTRACT. The expected
    // strings need such words because the test parameters are built without a fixture, when there
    // is no directory yet. Only the first occurrence of each word is replaced, and a text with
    // neither comes back unchanged.
    std::string named(std::string text) const {
        // The first pair spells out its type so that the element type of the list can be deduced.
        // The second is then converted to it.
        for (const auto& [word, name] :
             {std::pair<std::string, std::string>{"WHOLE", whole()}, {"ABSTRACT", abstract()}})
            if (const size_t at = text.find(word); at != std::string::npos) text.replace(at, word.size(), name);
        return text;
    }
};

// In text the first characters of a name tell its kind, so the relative paths "-", "@x" and
// "pid:1" are shown with "./" before them, while "x@-" needs nothing. JSON has the "kind" field
// for that and gives the same paths bare. The base64 text "/w==" is the single byte 0xff.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramRecvSender,
    ::testing::Values(
        Named{{"WholeSunPath"}, Form::whole, "", "WHOLE", R"("from":"WHOLE","kind":"path")"},
        Named{{"RelativeDash"}, Form::relative, "-", "./-", R"("from":"-","kind":"path")"},
        Named{{"RelativeAt"}, Form::relative, "@x", "./@x", R"("from":"@x","kind":"path")"},
        Named{{"RelativePid"}, Form::relative, "pid:1", "./pid:1", R"("from":"pid:1","kind":"path")"},
        Named{{"RelativeOther"}, Form::relative, "x@-", "x@-", R"("from":"x@-","kind":"path")"},
        // A JSON string cannot hold the byte: U+FFFD stands for it, and the
        // bytes are beside it.
        Named{{"RelativeNotUtf8"},
              Form::relative,
              "\xff",
              "\\xff",
              "\"from\":\"\xef\xbf\xbd\",\"from_base64\":\"/w==\",\"kind\":\"path\""},
        Named{{"Abstract"}, Form::abstract, "dgram-recv-test-", "@ABSTRACT", R"("from":"@ABSTRACT","kind":"abstract")"},
        Named{{"Unbound"}, Form::unbound, "", "-", R"("from":"-","kind":"unbound")"}),
    test::CaseName());

TEST_P(DgramRecvSender, IsPrintedWholeAndAsItsOwnKind) {
    // One socket sends in both rounds, so the text and the JSON line describe the very same
    // sender.
    const test::Fd from = sender();
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        // Each round listens at a path of its own, and the sender's name stays the same.
        const std::string path = dir.file(json ? "json" : "text");
        std::vector<std::string> args = {"recv", "unix", path, "-c", "1"};
        if (json) args.emplace_back("-j");
        Process p(dgram(args));
        ASSERT_TRUE(p.wait_for_err("receiving on")) << p.err_so_far();
        ASSERT_TRUE(test::send_unix(from.get(), path, "hi"));
        const Finished r = p.finish();
        EXPECT_EQ(r.exit_code, 0) << r.output.err;
        // The JSON line is compared as text, so the order of its fields is tested too. The two
        // bytes of "hi" are 6869 in hex and aGk= in base64.
        EXPECT_EQ(r.output.out, json ? "{" + named(GetParam().json) +
                                           R"(,"length":2,"hex":"6869","text":"hi","base64":"aGk="})"
                                           "\n"
                                     : named(GetParam().text) + " 2 hi\n");
    }
}

TEST_F(DgramRecv, DatagramOverMaxSizeShowsStoredOverTotal) {
    const std::string path = dir.file("r");
    Process p(dgram({"recv", "unix", path, "--max-size", "4", "--count", "1"}));
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    ASSERT_TRUE(test::send_unix(sender.get(), path, "abcdefgh"));
    Finished r = p.finish();
    // Eight bytes were sent and four kept, so the length reads 4/8 and only abcd follows.
    EXPECT_EQ(r.output.out, "- 4/8 abcd\n");
    // The byte figure counts the datagram's full 8 bytes, not the 4 that were stored.
    EXPECT_NE(r.output.err.find("recv: received 1 datagram, 8 bytes, 1 truncated\n"), std::string::npos);
}

TEST_F(DgramRecv, DatagramAboveTheLibrarysSendBufferArrivesWhole) {
    // Larger than the 4 MiB the library's sender asks for: a raw sender
    // with a forced buffer sends it.
    if (geteuid() != 0) GTEST_SKIP() << "a send buffer past wmem_max needs root";
    const std::string path = dir.file("big");
    Process p(dgram({"recv", "unix", path, "--count", "1", "--hex"}));
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    // 16 << 20 is 16 MiB, well above the datagram's size. SO_SNDBUFFORCE may go past wmem_max,
    // which SO_SNDBUF may not, and that is what takes the privilege checked above.
    const int sndbuf = 16 << 20;
    ASSERT_EQ(setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf), 0);
    // Linux's largest: the 4 MiB linear part a datagram may take, plus
    // what its page fragments hold.
    const size_t size = (4 << 20) + 60000;
    ASSERT_TRUE(test::send_unix(sender.get(), path, std::string(size, 'Z')));
    Finished r = p.finish(20000);
    EXPECT_EQ(r.exit_code, 0);
    // The letter Z is the byte 0x5a, so the expected text is "5a" once for each byte. Any byte cut
    // off or changed on the way shows in the comparison.
    std::string hex;
    for (size_t i = 0; i < size; ++i) hex += "5a";
    EXPECT_EQ(r.output.out, "- " + std::to_string(size) + " " + hex + "\n");
}

TEST_F(DgramRecv, JsonLinesCarryEveryField) {
    const std::string path = dir.file("json");
    Process p(dgram({"recv", "unix", path, "--json", "--timestamp", "--max-size", "3", "--count", "2"}));
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    // The quotes in the sender's path have to be escaped in the JSON line. Parsing the line must
    // then give back this same path.
    const std::string sender_path = dir.file("s\"quoted\"");
    test::Fd sender = test::bound_unix_socket(sender_path);
    ASSERT_TRUE(test::send_unix(sender.get(), path, "hi"));
    // The data begins with a NUL, so its length is given: without it the string would be empty. It
    // is one byte longer than --max-size, to make a truncated datagram.
    ASSERT_TRUE(test::send_unix(sender.get(), path, std::string("\0\x01\x02\x03", 4)));
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    std::istringstream lines(r.output.out);
    std::vector<nlohmann::json> got;
    // Each output line is parsed on its own. One that is not valid JSON throws, which fails the
    // test.
    for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["from"], sender_path);
    EXPECT_EQ(got[0]["kind"], "path");
    EXPECT_EQ(got[0]["length"], 2);
    EXPECT_EQ(got[0]["hex"], "6869");
    // "stored" is there only when the datagram was cut: the first one, of 2 bytes, fits into 3 and
    // has no such field.
    EXPECT_FALSE(got[0].contains("stored"));
    EXPECT_EQ(got[1]["length"], 4);
    // For the second, "length" is the 4 bytes sent and "stored" the 3 kept, and the hex text
    // covers just those three.
    EXPECT_EQ(got[1]["stored"], 3);
    EXPECT_EQ(got[1]["hex"], "000102");
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    for (const auto& j : got) EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339)) << j;
}

TEST_F(DgramRecv, TimestampComesFirstInUtcWithMicroseconds) {
    Process p(dgram({"recv", "udp", "0", "-t", "-c", "1"}));
    const uint16_t port = test::udp_port_of(p);
    test::UdpPeer sender;
    // Taken before the datagram is sent, as the reference for the time that the line shows.
    const time_t before = time(nullptr);
    sender.send_to(port, "now");
    Finished r = p.finish();
    // The first group holds the time to whole seconds, without the fraction, since that is the
    // part strptime can read. The sender's port is matched by its form only.
    const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}Z 127\.0\.0\.1:\d+ 3 now\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.output.out, m, line)) << r.output.out;
    // strptime sets only the fields its format names, so the rest must start at zero. timegm then
    // reads them as UTC, where mktime would apply the local time zone and be off by hours on some
    // machines.
    tm utc{};
    strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    // Both times are in whole seconds, so two moments close together can already differ by one. A
    // limit of two leaves room for that and for a slow start.
    EXPECT_LE(std::abs(static_cast<long>(timegm(&utc) - before)), 2L);
}

// A datagram that comes while the receive that takes it is on its way
// into the kernel carries the kernel's time all the same: it is not one
// timed after the receive. strace holds each recvmsg 200 ms at its entry,
// and the second datagram comes 300 ms after the first, in the receive
// that follows the first's, which the queue was empty for when it began.
TEST_F(DgramRecv, DatagramThatComesAsTheReceiveBeginsHasTheKernelsTime) {
    // The helper returns the reason why strace cannot be used, or an empty string when it can.
    if (const std::string why = test::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // strace runs the tool as its child, so the tool's words are appended to strace's own. The
    // delay is given in microseconds: 200000 are the 200 ms. strace's own output goes to
    // /dev/null, so that the standard error holds the tool's lines.
    std::vector<std::string> argv =
        test::strace_words({"-f", "-o", "/dev/null", "-e", "trace=recvmsg", "-e", "inject=recvmsg:delay_enter=200000"});
    for (const std::string& word : dgram({"recv", "udp", "0", "-t", "-c", "2"})) argv.push_back(word);
    Process p(argv);
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0) << p.err_so_far();
    const test::UdpPeer sender;
    sender.send_to(port, "a");
    // By 300 ms the first receive, held for 200 ms, has returned, and the next one is being held
    // at its entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sender.send_to(port, "b");
    const Finished r = p.finish();
    // Compares everything from the last "recv: " to the end, so a further line after the figures,
    // or one that takes their place, fails the test. If there is no such text, substr throws and
    // the test fails as well.
    EXPECT_EQ(r.output.err.substr(r.output.err.rfind("recv: ")),
              "recv: received 2 datagrams, 2 bytes, 0 truncated, 0 dropped\n")
        << r.output.err;
    EXPECT_EQ(std::count(r.output.out.begin(), r.output.out.end(), '\n'), 2) << r.output.out;
}

// One way for a receive to end without a datagram: the options, the exit status expected and the
// last line on the standard error.
struct Ending : test::Case {
    std::vector<std::string> args;
    int exit_code;
    std::string last_line;
};

class DgramRecvEnding : public DgramRecv, public ::testing::WithParamInterface<Ending> {};

// With no count, a time limit or an idle limit is a normal end: status 0 and the usual figures.
// With a count that was not reached, the same limit is a failure: status 1 and a line that says
// how far it came. The idle limit of 0.2 s is told there as 200 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramRecvEnding,
    ::testing::Values(
        Ending{{"Timeout"}, {"--timeout", "0.2"}, 0, "recv: received 0 datagrams, 0 bytes, 0 truncated, 0 dropped\n"},
        Ending{{"TimeoutShortOfCount"}, {"-w", "0.2", "-c", "1"}, 1, "dgram: timed out after 0 of 1 datagram\n"},
        Ending{{"Idle"}, {"--idle", "0.2"}, 0, "recv: received 0 datagrams, 0 bytes, 0 truncated, 0 dropped\n"},
        Ending{{"IdleShortOfCount"},
               {"-i", "0.2", "--count", "2"},
               1,
               "dgram: no datagram for 200 ms after 0 of 2 datagrams\n"}),
    test::CaseName());

TEST_P(DgramRecvEnding, EndsTheReceive) {
    std::vector<std::string> args = {"recv", "udp", "0"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Finished r = test::run_program(dgram(args));
    EXPECT_EQ(r.exit_code, GetParam().exit_code);
    EXPECT_EQ(r.output.out, "");
    const std::string& err = r.output.err;
    // Compares the tail of the standard error. The min keeps the subtraction from wrapping when
    // the output is shorter than the expected line: the start is then 0 and the whole output is
    // compared and shown.
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), GetParam().last_line.size())), GetParam().last_line) << err;
}

TEST_F(DgramRecv, IdleCountsFromTheLastDatagram) {
    Process p(dgram({"recv", "udp", "0", "--idle", "0.5"}));
    const uint16_t port = test::udp_port_of(p);
    test::UdpPeer sender;
    // The datagrams come about 0.2, 0.4, 0.6 and 0.8 s after the start. An idle limit of 0.5 s
    // counted from the start would end the run before the third, so the figure of 4 datagrams
    // shows that each one starts the limit again.
    for (int i = 0; i < 4; ++i) {
        usleep(200000);
        sender.send_to(port, "tick");
    }
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.err.find("recv: received 4 datagrams, 16 bytes"), std::string::npos) << r.output.err;
}

TEST_F(DgramRecv, SigusrOnePrintsTheFiguresAndGoesOn) {
    Process p(dgram({"recv", "udp", "0", "--count", "2"}));
    const uint16_t port = test::udp_port_of(p);
    test::UdpPeer sender;
    sender.send_to(port, "abc");
    // Gives the receiver time to take the first datagram. A signal that came before it would print
    // figures of 0, and the wait below would fail.
    usleep(200000);
    kill(p.pid(), SIGUSR1);
    ASSERT_TRUE(p.wait_for_err("recv: received 1 datagram, 3 bytes, 0 truncated, 0 dropped\n"));
    sender.send_to(port, "de");
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    // The final figures cover the whole run, 3 + 2 = 5 bytes, so printing them on SIGUSR1 does not
    // set them back to zero.
    EXPECT_NE(r.output.err.find("recv: received 2 datagrams, 5 bytes, 0 truncated, 0 dropped\n"), std::string::npos);
}

class DgramRecvSignal : public DgramRecv, public ::testing::WithParamInterface<int> {};

// sigabbrev_np turns the number into INT, TERM or HUP, so a failing test is named after its
// signal.
INSTANTIATE_TEST_SUITE_P(Signals, DgramRecvSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_P(DgramRecvSignal, EndsCleanlyAndRemovesTheSocketFile) {
    const std::string path = dir.file("signalled");
    Process p(dgram({"recv", "unix", path}));
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    // The file is seen as a socket before the signal, so that its absence at the end means that it
    // was removed and not that it was never there.
    ASSERT_EQ(file_type(path), FileType::socket);
    kill(p.pid(), GetParam());
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.err, "dgram: receiving on " + path + "\nrecv: received 0 datagrams, 0 bytes, 0 truncated\n");
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_F(DgramRecv, ClosedPipeEndsItQuietlyWithItsFileRemoved) {
    const std::string path = dir.file("piped");
    // The tool's own exit status goes to the standard error.
    test::Process p(
        {"/bin/sh", "-c",
         std::string("{ '") + DGRAM_PROGRAM + "' recv unix " + path + "; echo \"status $?\" >&2; } | head -1"});
    // The receiver's standard error is not waited for here. The loop looks for the socket file
    // instead, 500 times 10 ms apart, about 5 s at most.
    for (int i = 0; i < 500 && file_type(path) != FileType::socket; ++i) usleep(10000);
    // One line alone would not show the closed pipe, so datagrams go on, up to 50 of them 20 ms
    // apart, and stop at the first that cannot be sent, as when the receiver has gone.
    test::Fd sender = test::unix_socket();
    // head takes the first line and goes; a later write meets the closed pipe.
    for (int i = 0; i < 50 && test::send_unix(sender.get(), path, "line"); ++i) usleep(20000);
    Finished r = p.finish();
    EXPECT_EQ(r.output.out, "- 4 line\n");
    EXPECT_EQ(r.output.err.find("dgram: writing"), std::string::npos) << r.output.err;
    // The reader went: no time limit held a line back.
    EXPECT_EQ(r.output.err.find("not written by the time limit"), std::string::npos) << r.output.err;
    // A pipeline's own status is that of its last command, head, which is why the script echoes
    // the tool's. A shell reports 128 plus the signal's number for a process that a signal ended,
    // and SIGPIPE is 13: 128 + 13 = 141.
    EXPECT_NE(r.output.err.find("status 141\n"), std::string::npos) << "not ended as by SIGPIPE: " << r.output.err;
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_F(DgramRecv, WriteErrorOnTheOutputFailsWithALine) {
    const std::string path = dir.file("full");
    // Every write to /dev/full fails with ENOSPC. The exec puts the tool in the shell's place, so
    // the process that is waited for is the tool itself.
    Process p({"/bin/sh", "-c", std::string("exec '") + DGRAM_PROGRAM + "' recv unix " + path + " >/dev/full"});
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    ASSERT_TRUE(test::send_unix(sender.get(), path, "lost"));
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 1);
    // The datagram counts as received although its line was lost, so the figures still say 1
    // datagram. The lost line is told apart from them, and the write error makes the status 1.
    EXPECT_EQ(r.output.err, "dgram: receiving on " + path +
                                "\nrecv: received 1 datagram, 4 bytes, 0 truncated\n"
                                "recv: 1 line not written: No space left on device\n"
                                "dgram: writing the output failed: No space left on device\n");
    EXPECT_EQ(file_type(path), FileType::none);
}

// Datagrams queued at the socket when a stop comes: the receiver, stopped
// while they arrive, takes the stop first once it goes on, and the end takes
// the queue, counted and not printed (check counts them in its figures). A
// count that was reached leaves the rest to the socket.
struct QueuedAtTheEnd : test::Case {
    std::vector<std::string> options;
    // Chooses the family of the sender's socket and the address form recv is given: a loopback
    // port when true, a path in the temporary directory when false.
    bool udp;
    // When true, the receiver is paused during the sending and then ended by SIGTERM. When false,
    // it runs on and its count ends it.
    bool stop;
    std::string figures;  // the end's lines after "dgram: receiving on ..."
};

class DgramRecvQueuedAtTheEnd : public test::Dgram, public ::testing::WithParamInterface<QueuedAtTheEnd> {};

// The five frames of 64 bytes make 320 bytes. Under --check the same five give "received 4",
// because the last frame is of the kind that marks the end. With a count nothing is taken from the
// queue: -c 10 ends by the signal with 0 datagrams, and -c 2 stops at 2 x 64 = 128 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DgramRecvQueuedAtTheEnd,
    ::testing::Values(
        QueuedAtTheEnd{{"OnUnixDomain"},
                       {},
                       false,
                       true,
                       "recv: received 5 datagrams, 320 bytes, 0 truncated\n"
                       "recv: 5 of them taken from the socket's queue at the end, not printed\n"},
        QueuedAtTheEnd{{"OnUdp"},
                       {},
                       true,
                       true,
                       "recv: received 5 datagrams, 320 bytes, 0 truncated, 0 dropped\n"
                       "recv: 5 of them taken from the socket's queue at the end, not printed\n"},
        QueuedAtTheEnd{
            {"ByCheck"},
            {"--check"},
            false,
            true,
            "check: received 4, lost 0 (0.00 %), reordered 0, duplicated 0, damaged 0, foreign 0\n"
            "check: runs 1; 4 latencies outside 0 us..1 h; 5 datagrams taken from the socket's queue at the end\n"
            "check: latency p50 0, p90 0, p99 0, p99.9 0, max 0 us; jitter 0.0 us\n"},
        QueuedAtTheEnd{{"NotWithACountWhateverEndsIt"},
                       {"-c", "10"},
                       false,
                       true,
                       "recv: received 0 datagrams, 0 bytes, 0 truncated\n"},
        QueuedAtTheEnd{
            {"NotAfterACount"}, {"-c", "2"}, false, false, "recv: received 2 datagrams, 128 bytes, 0 truncated\n"}),
    test::CaseName());

TEST_P(DgramRecvQueuedAtTheEnd, AreTakenAndCounted) {
    const std::string path = dir.file("queued");
    std::vector<std::string> args = {"recv", GetParam().udp ? "udp:127.0.0.1:0" : "unix:" + path};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    Process p(dgram(args));
    ASSERT_TRUE(p.wait_until_waiting(SIGTERM)) << p.err_so_far();
    const uint16_t port = GetParam().udp ? test::udp_port_of(p) : 0;
    // Keeps what was written before the datagrams came. Its length is cut off the final text
    // below, so that only the lines of the end are compared.
    const std::string start = p.err_so_far();
    // The pause has to come before the first send, or the receiver would take and print datagrams
    // as they arrive and the queue would not hold all five.
    if (GetParam().stop) {
        ASSERT_TRUE(p.stop());
    }
    const test::Fd sender(socket(GetParam().udp ? AF_INET : AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = dgram::loopback_address(port);
    std::string data;
    // Sends five frames of 64 bytes numbered 0 to 4. The last is stamped as the end of the run and
    // the others as data.
    for (uint64_t seq = 0; seq < 5; ++seq) {
        data = dgram::stamp_frame(64);
        dgram::write_stamp(data, {seq == 4 ? dgram::StampKind::end : dgram::StampKind::data, 1, seq, 0});
        if (GetParam().udp)
            sendto(sender.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        else
            ASSERT_TRUE(test::send_unix(sender.get(), path, data));
    }
    // SIGTERM stays pending while the process is stopped, so when SIGCONT lets it go on, the
    // signal and the full queue are both waiting for it. In the other order it could print
    // datagrams before it was told to end.
    if (GetParam().stop) {
        kill(p.pid(), SIGTERM);
        kill(p.pid(), SIGCONT);
    }
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err.substr(start.size()), GetParam().figures);
    // Datagrams taken from the queue at the end have no line. In the one case without a stop, the
    // two that the count asks for are printed.
    const long printed = GetParam().stop ? 0 : 2;
    EXPECT_EQ(std::count(r.output.out.begin(), r.output.out.end(), '\n'), printed) << r.output.out;
}

TEST_F(DgramRecv, PathWhereASocketIsReceivingIsRefusedUnlessForced) {
    const std::string path = dir.file("taken");
    test::Fd owner = test::bound_unix_socket(path);
    Finished refused = test::run_program(dgram({"recv", "unix", path, "--timeout", "0.1"}));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output.err,
              "dgram: " + path + ": a socket is receiving there already (--force takes the path over)\n");
    EXPECT_EQ(file_type(path), FileType::socket);
    test::Fd client = test::unix_socket();
    // The datagram still reaches the first owner, which shows that the refused run neither removed
    // nor replaced the file at the path.
    ASSERT_TRUE(test::send_unix(client.get(), path, "still mine"));
    EXPECT_EQ(test::receive_datagram(owner.get()), "still mine");

    // The owner's socket is still open here, so --force is what makes the difference. The run then
    // ends at its time limit, with no count left short, and its status is 0.
    Finished forced = test::run_program(dgram({"recv", "unix", path, "--timeout", "0.1", "--force"}));
    EXPECT_EQ(forced.exit_code, 0) << forced.output.err;
}

TEST_F(DgramRecv, ReceiverWhoseFileIsRemovedEndsAndSaysSo) {
    const std::string path = dir.file("removed");
    Process p(dgram({"recv", "unix", path}));
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    // Removing the file leaves the receiver's socket open but with no path that a sender could
    // reach it by, so waiting on would be of no use.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Missing at two looks a second apart: not another run's set-up.
    const Finished r = p.finish(4000);
    EXPECT_EQ(r.exit_code, 1);
    // The figures come first and the reason for the end last, and the status is 1 although nobody
    // asked for a count.
    EXPECT_EQ(r.output.err, "dgram: receiving on " + path +
                                "\nrecv: received 0 datagrams, 0 bytes, 0 truncated\ndgram: " + path +
                                " was removed\n");
}

TEST_F(DgramRecv, ReceiverWhosePathIsTakenOverEndsAndLeavesTheOthersFile) {
    const std::string path = dir.file("shared");
    Process first(dgram({"recv", "unix", path}));
    ASSERT_TRUE(first.wait_for_err("receiving on"));
    Process second(dgram({"recv", "unix", path, "--force", "--count", "1"}));
    // Once this line is there, the path belongs to the second receiver, and the first has to find
    // that out for itself.
    ASSERT_TRUE(second.wait_for_err("receiving on"));
    // It looks at its path at least once a second.
    const Finished r = first.finish(3000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err, "dgram: receiving on " + path +
                                "\nrecv: received 0 datagrams, 0 bytes, 0 truncated\ndgram: " + path +
                                " was taken over by another process\n");
    // The usual clean-up removes the socket file. A receiver that has lost its path must leave the
    // file alone, since it is now another's, and the datagram sent next has to arrive there.
    ASSERT_EQ(file_type(path), FileType::socket) << "the first removed the second's file";
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "to the second"));
    const Finished kept = second.finish();
    EXPECT_EQ(kept.output.out, "- 13 to the second\n");
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_F(DgramRecv, RefusedBindShowsTheLibrarysLineAndAMessage) {
    // Holds a port the kernel chose for the whole test, so that the tool's bind to the same number
    // fails. The port is read in network byte order and printed in the host's.
    test::Fd taken(init_recv_udp_socket(0));
    const std::string port = std::to_string(ntohs(test::local_port(taken.get())));
    Finished bind = test::run_program(dgram({"recv", "udp", port}));
    EXPECT_EQ(bind.exit_code, 1);
    // The library reports the failed call first and the tool then names the address it could not
    // use. Both lines are expected, in this order.
    EXPECT_EQ(bind.output.err, "listener: bind: Address already in use\ndgram: cannot receive on udp 0.0.0.0:" + port +
                                   ": Address already in use\n");
}

TEST_F(DgramRecv, BlankInTheSendersPathIsEscapedSoTheLineKeepsItsFields) {
    const std::string path = dir.file("listen");
    Process p(dgram({"recv", "unix", path, "--count", "1"}));
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    const std::string sender_path = dir.file("a b");
    test::Fd sender = test::bound_unix_socket(sender_path);
    ASSERT_TRUE(test::send_unix(sender.get(), path, "x y"));
    // The fields of a line are divided by blanks, so the one in the path is shown as \x20. The
    // blank in the data stays, because the data is the last field and runs to the end of the line.
    EXPECT_EQ(p.finish().output.out, dir.file("a\\x20b") + " 3 x y\n");
}

TEST_F(DgramRecv, TimeoutEndsItOnTimeUnderAFloodOfLargeDatagrams) {
    Process p(dgram({"recv", "udp", "0", "-C", "--timeout", "1"}));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0);
    // The clock starts when the receiver is known to have its port, so the time measured is the 1
    // s limit plus what it takes to end.
    const auto start = std::chrono::steady_clock::now();
    // The flood is set to last 5 s, past the receiver's limit, so the run cannot end in time just
    // because the datagrams stopped. With -C each one becomes a dump of 60000 / 16 = 3750 lines,
    // which keeps the receiver busy printing.
    Process flood(dgram({"load", "udp:127.0.0.1:" + std::to_string(ntohs(port)), "--size", "60000", "-d", "5"}));
    const Finished r = p.finish(10000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took, std::chrono::milliseconds(MY_SOCKET_SANITIZED ? 4000 : 2000));
    // The dump of one datagram is longer than its 60000 bytes, so an output above that size shows
    // that the flood did arrive while the limit ran.
    EXPECT_GT(r.output.out.size(), 60000U) << "no datagram arrived in the flood";
    kill(flood.pid(), SIGTERM);
}

// 2147484 s are 2147484000 ms, 353 more than an int of 32 bits can hold.
TEST_F(DgramRecv, LimitsTooLongForMillisecondsInAnIntDoNotEndItAtOnce) {
    for (const std::vector<std::string>& limit :
         {std::vector<std::string>{"-w", "2147484"}, std::vector<std::string>{"-i", "2147484", "-c", "5"}}) {
        SCOPED_TRACE(limit[0]);
        std::vector<std::string> args = {"recv", "udp", "0"};
        args.insert(args.end(), limit.begin(), limit.end());
        Process p(dgram(args));
        ASSERT_NE(test::udp_port_of(p), 0);
        // A limit that had wrapped would have run out by now. After this wait SIGTERM ends the
        // run, with status 0 even though the count of 5 was not reached.
        usleep(300000);
        kill(p.pid(), SIGTERM);
        const Finished r = p.finish();
        EXPECT_EQ(r.exit_code, 0) << r.output.err;
        EXPECT_EQ(r.output.err.find("dgram: no datagram"), std::string::npos) << r.output.err;
    }
}

// A server of another socket type listens at the path: the datagram probe
// must see it, or the library would take its path away.
// A datagram socket connected to a peer of its own refuses anyone else's
// connect too.
struct Server : test::Case {
    // The type of the socket that holds the path. SOCK_DGRAM stands for the connected case and is
    // handled apart from the other two in the test.
    int type;
};

class DgramRecvLiveServer : public DgramRecv, public ::testing::WithParamInterface<Server> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramRecvLiveServer,
                         ::testing::Values(Server{{"Stream"}, SOCK_STREAM}, Server{{"Seqpacket"}, SOCK_SEQPACKET},
                                           Server{{"ConnectedDatagram"}, SOCK_DGRAM}),
                         test::CaseName());

TEST_P(DgramRecvLiveServer, PathIsRefusedAndTheServerKeepsIt) {
    const std::string path = dir.file("server");
    test::Fd server(socket(AF_UNIX, GetParam().type, 0));
    const sockaddr_un at = test::unix_address(path);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    const test::Fd peer = test::bound_unix_socket(dir.file("peer"));
    const sockaddr_un peer_at = test::unix_address(dir.file("peer"));
    // A stream or seqpacket server has to listen before it takes connections. The datagram socket
    // is connected to `peer` instead, so the kernel turns away the connect of any other socket.
    if (GetParam().type == SOCK_DGRAM)
        ASSERT_EQ(connect(server.get(), reinterpret_cast<const sockaddr*>(&peer_at), sizeof peer_at), 0);
    else
        ASSERT_EQ(listen(server.get(), 1), 0);
    // The inode number is taken before and after the run. The same number afterwards shows that
    // the file was not replaced.
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    const Finished r = test::run_program(dgram({"recv", "unix", path, "--timeout", "0.1"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.err, "dgram: " + path + ": a socket is receiving there already (--force takes the path over)\n");
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // A new client can still connect to the listening servers by their path. The connected
    // datagram socket would refuse it, so for that one the inode has to do.
    if (GetParam().type != SOCK_DGRAM) {
        test::Fd client(socket(AF_UNIX, GetParam().type, 0));
        EXPECT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0)
            << "the server lost its path";
    }
}

// Ten rounds of the race, each a test of its own, so that they run at once.
class DgramRecvRace : public DgramRecv, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Rounds, DgramRecvRace, ::testing::Range(0, 10));

TEST_P(DgramRecvRace, OfTwoReceiversStartedTogetherOnOnePathOneKeepsIt) {
    // Both may pass the check before either binds; then the one whose
    // socket file the other replaced must notice, and end.
    const std::string path = dir.file("raced");
    Process a(dgram({"recv", "unix", path, "--count", "1", "--timeout", "5"}));
    Process b(dgram({"recv", "unix", path, "--count", "1", "--timeout", "5"}));
    // The wait of 1.5 s is longer than the second between two looks a receiver takes at its path,
    // so a loser that had passed the first check has had time to see the change. Both limits of 5
    // s are still running.
    usleep(1500000);
    test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "one"));
    const Finished ra = a.finish();
    const Finished rb = b.finish();
    // One took the datagram; the other was refused or taken over.
    EXPECT_EQ((ra.exit_code == 0) + (rb.exit_code == 0), 1) << ra.output.err << rb.output.err;
    // Joining both outputs makes the test independent of who won. One line in all means that the
    // datagram was printed once and that the loser printed none.
    EXPECT_EQ(ra.output.out + rb.output.out, "- 3 one\n");
    // Exactly one status should be 0, and the other run's messages are looked at. Losing at the
    // check and losing the path later give different texts, and either is accepted.
    const std::string& loser = ra.exit_code == 0 ? rb.output.err : ra.output.err;
    const bool refused = loser.find("a socket is receiving there already") != std::string::npos;
    const bool taken = loser.find(path + " was taken over by another process\n") != std::string::npos;
    EXPECT_TRUE(refused || taken) << loser;
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_F(DgramRecv, RegularFileAtThePathKeepsTheDataOutputData) {
    const std::string path = dir.file("plain");
    test::write_file(path, "not a socket");
    const std::string out = dir.file("out.jsonl");
    // The shell redirects the standard output to a file, and the tool's messages stay on the
    // standard error. The output file must then be empty, even with -j.
    const Finished r = test::run_shell("exec \"$DGRAM\" recv unix " + path + " -j > " + out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(test::read_file(out), "");
    // The library's bind fails because something exists at the path. The tool's own line adds what
    // it is.
    EXPECT_EQ(r.output.err, "Bind Unix-domain socket error:Address already in use\ndgram: cannot receive on " + path +
                                ": it is a regular file, not a socket\n");
    // The file's contents are unchanged, so the tool did not clear a path that held something
    // other than a socket.
    EXPECT_EQ(test::read_file(path), "not a socket");
}

class DgramRecvOutOfMemory : public DgramRecv, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Modes, DgramRecvOutOfMemory, ::testing::Values("recv", "check"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(DgramRecvOutOfMemory, IsAFailureWithItsFiguresAndItsFileRemoved) {
    if (MY_SOCKET_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
    if (geteuid() != 0) GTEST_SKIP() << "a send buffer past wmem_max needs root";
    const bool check = std::string(GetParam()) == "check";
    const std::string path = dir.file("small");
    // Room for the tool, not for a datagram of 4 MiB and its text.
    Process p({"/bin/sh", "-c",
               std::string("ulimit -v ") + (check ? "9000" : "12000") + " && exec '" DGRAM_PROGRAM "' recv unix " +
                   path + (check ? " --check" : "")});
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    const int sndbuf = 16 << 20;
    // The datagram of 4 << 20 = 4194304 bytes has to fit the sender's buffer whole, so the buffer
    // is raised to 16 MiB first.
    ASSERT_EQ(setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf), 0);
    ASSERT_TRUE(test::send_unix(sender.get(), path, std::string(4 << 20, 'm')));
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 1);
    // Where the memory ran out, receiving or printing, the line tells.
    const std::string figures = check ? "\ncheck: received 0, " : "\nrecv: received ";
    // rfind with the position 0 can match only at the start, so this asks that the output begins
    // with these two lines.
    EXPECT_EQ(r.output.err.rfind("dgram: receiving on " + path + figures, 0), 0U) << r.output.err;
    EXPECT_NE(r.output.err.find("\ndgram: out of memory"), std::string::npos) << r.output.err;
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_F(DgramRecv, DatagramsTheKernelDroppedForWantOfRoomAreCounted) {
    // A small buffer, and the receiver stopped: most of a burst cannot wait.
    Process p(dgram({"recv", "udp", "0", "--rcvbuf", "4096"}));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0);
    // The receiver is stopped before the burst and goes on after it, so the queue has to hold what
    // it can of the 500 datagrams by itself.
    kill(p.pid(), SIGSTOP);
    test::UdpPeer sender;
    for (int i = 0; i < 500; ++i) sender.send_to(port, "burst");
    kill(p.pid(), SIGCONT);
    usleep(300000);
    kill(p.pid(), SIGTERM);
    const Finished r = p.finish();
    long received = 0;
    long dropped = 0;
    const size_t at = r.output.err.find("recv: received ");
    ASSERT_NE(at, std::string::npos) << r.output.err;
    // %*d reads the byte figure without storing it, so a full match gives 2. A different wording
    // or a truncated figure other than 0 stops the match early, and the assertion shows the text.
    ASSERT_EQ(std::sscanf(r.output.err.c_str() + at,
                          "recv: received %ld datagrams, %*d bytes, 0 truncated, %ld dropped", &received, &dropped),
              2)
        << r.output.err;
    // Some datagrams must have been dropped for the test to mean anything, and received and
    // dropped together must account for all 500.
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(received + dropped, 500) << "loopback loses nothing but what the socket had no room for";
}

TEST_F(DgramRecv, ReceivingLineTellsTheReceiveBufferTheKernelGranted) {
    for (const char* asked : {"0", "65536"}) {
        SCOPED_TRACE(asked);
        Process p(dgram({"recv", "udp", "0", "--rcvbuf", asked, "--timeout", "0.1"}));
        const Finished r = p.finish();
        // The expected size is read from a socket of the test's own and not computed, because
        // Linux doubles the value asked for and caps it by a system limit. For "0" nothing is set,
        // so the figure is the system's default.
        test::Fd probe(socket(AF_INET, SOCK_DGRAM, 0));
        int expected = 0;
        socklen_t len = sizeof expected;
        if (std::string(asked) != "0") test::set_receive_buffer(probe.get(), 65536);
        getsockopt(probe.get(), SOL_SOCKET, SO_RCVBUF, &expected, &len);
        EXPECT_TRUE(std::regex_search(
            r.output.err,
            std::regex("dgram: receiving on udp 0\\.0\\.0\\.0:\\d+ \\(all interfaces\\), receive buffer " +
                       std::to_string(expected) + " bytes\n")))
            << r.output.err;
    }
}

TEST_F(DgramRecv, IntervalPrintsTheFiguresOfEachInterval) {
    Process p(dgram({"recv", "udp", "0", "--interval", "0.2", "--timeout", "0.7"}));
    const uint16_t port = test::udp_port_of(p);
    test::UdpPeer sender;
    sender.send_to(port, "one");
    // The first datagram falls in the interval from 0 to 0.2 s. After another 250 ms the second
    // one falls in the interval from 0.2 to 0.4 s.
    usleep(250000);
    sender.send_to(port, "two!");
    const Finished r = p.finish();
    EXPECT_TRUE(std::regex_search(
        r.output.err, std::regex(R"(recv: 0\.00-0\.20 s: received 1 datagram, 3 bytes, 0 truncated, 0 dropped\n)")))
        << r.output.err;
    EXPECT_TRUE(std::regex_search(
        r.output.err, std::regex(R"(recv: 0\.20-0\.40 s: received 1 datagram, 4 bytes, 0 truncated, 0 dropped\n)")))
        << r.output.err;
    // An interval in which nothing came is printed too, with zeros. The line at the end still
    // gives the sum of the run, 3 + 4 = 7 bytes.
    EXPECT_NE(r.output.err.find("recv: 0.40-0.60 s: received 0 datagrams, 0 bytes"), std::string::npos) << r.output.err;
    EXPECT_NE(r.output.err.find("recv: received 2 datagrams, 7 bytes, 0 truncated, 0 dropped\n"), std::string::npos);
}

// Microseconds since the epoch of recv -t's time, 2026-12-21T14:16:55.273041Z.
long long microseconds_of(const std::string& rfc3339) {
    // The fields strptime does not set have to be zero for timegm.
    tm utc{};
    // strptime returns the first character it did not read, here the dot before the fraction, or
    // null when the text does not have this form. Both a null and another character give -1.
    const char* rest = strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    if (rest == nullptr || *rest != '.') return -1;
    // Six characters must follow the dot, as recv prints them. For 16:55.273041Z the seconds are
    // multiplied by 1000000 and 273041 is added.
    return static_cast<long long>(timegm(&utc)) * 1000000 + std::stoll(std::string(rest + 1, 6));
}

// The receiver stopped while the datagrams wait in its queue: the time read
// after the receive would be that much late. tcpdump's nanosecond kernel
// times of the same datagrams are the reference, in a namespace of the
// test's own so that nothing else is on its loopback.
TEST_F(DgramRecv, UdpTimeIsTheKernelsAsACaptureOfTheSameDatagramsTellsIt) {
    if (const std::string why = test::unshare_unavailable("-n"); !why.empty()) GTEST_SKIP() << why;
    if (std::system("tcpdump --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tcpdump";
    // Datagram k holds k bytes, so that its length tells it in the capture.
    const std::string script = R"(D="$1"
wait_for() { i=0; until grep -q "$1" "$2"; do i=$((i+1)); [ $i -gt 250 ] && exit 4; sleep 0.02; done; }
ip link set lo up || exit 3
tcpdump -i lo -n -tt --time-stamp-precision=nano --immediate-mode -B 4096 -l udp port 9000 >"$D/capture" 2>"$D/tcpdump.err" &
T=$!
wait_for listening "$D/tcpdump.err"
"$DGRAM" recv udp:127.0.0.1:9000 -t -c 20 -w 8 >"$D/recv" 2>"$D/recv.err" &
R=$!
wait_for "receiving on" "$D/recv.err"
kill -STOP $R
for k in $(seq 1 20); do printf "%${k}s\n" "" | tr " " x; done | "$DGRAM" send udp 127.0.0.1:9000 || exit 5
sleep 0.3
kill -CONT $R
wait $R || exit 6
sleep 0.1
kill -INT $T
wait $T)";
    // The script stands in single quotes, so it must not contain one itself. The capture listens
    // before the receiver starts, and the receiver is stopped before anything is sent. 0.3 s after
    // the sending it goes on, and tcpdump is ended last. Each step that can fail has an exit
    // status of its own, 3 to 6, which tells where a run broke off.
    const Finished r = test::run_shell("export DGRAM; exec unshare -n sh -c '" + script + "' sh " + dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output.err << test::read_file(dir.file("recv.err"))
                              << test::read_file(dir.file("tcpdump.err"));
    // 1766326615.273041123 IP 127.0.0.1.40910 > 127.0.0.1.9000: UDP, length 2
    std::map<int, long long> captured;  // microseconds, by length
    std::istringstream capture(test::read_file(dir.file("capture")));
    // stoll stops at the dot and gives the seconds. The next six digits are the microseconds, and
    // the last three of the nanoseconds are dropped: 1766326615.273041123 becomes
    // 1766326615273041. The length is the number after the last blank, and lines without one are
    // passed over.
    for (std::string line; std::getline(capture, line);)
        if (line.find(", length ") != std::string::npos)
            captured[std::stoi(line.substr(line.rfind(' ') + 1))] =
                std::stoll(line) * 1000000 + std::stoll(line.substr(line.find('.') + 1, 6));
    std::istringstream received(test::read_file(dir.file("recv")));
    int n = 0;
    int compared = 0;
    // 2026-12-21T14:16:55.273041Z 127.0.0.1:40910 2 xx
    for (std::string line; std::getline(received, line);) {
        ++n;
        std::istringstream fields(line);
        std::string time;
        std::string from;
        int length = 0;
        fields >> time >> from >> length;
        // The datagrams were sent with 1 to 20 bytes in this order, so line n must show the length
        // n. A lost, doubled or misplaced datagram breaks that.
        EXPECT_EQ(length, n) << line;
        const auto there = captured.find(length);
        if (there == captured.end()) continue;  // tcpdump missed it
        ++compared;
        // Microseconds apart on an idle path, and 300 ms short of the time
        // the receive ended its stop.
        EXPECT_GE(microseconds_of(time) - there->second, -1000) << line;
        // The bounds are 1 ms early and 50 ms late. A time read after the receive would be about
        // 300 ms late and fall outside.
        EXPECT_LE(microseconds_of(time) - there->second, 50000) << line;
    }
    EXPECT_EQ(n, 20);
    // A datagram the capture missed is passed over, so at least 15 comparisons are asked for.
    // Otherwise a capture with no usable lines would let the test pass with nothing compared.
    EXPECT_GE(compared, 15) << test::read_file(dir.file("tcpdump.err"));
}

// The same stop under --check: the latency is the kernel's, from the
// stamp to the datagram's arrival, not to the end of the receiver's stop.
TEST_F(DgramRecv, CheckLatencyEndsWhenTheKernelTookTheDatagram) {
    // The idle limit of 3 s ends the check by itself and is far longer than the 0.3 s for which it
    // is held stopped after the load.
    Process check(dgram({"recv", "udp:127.0.0.1:0", "--check", "--json", "--idle", "3"}));
    const uint16_t port = test::udp_port_of(check);
    ASSERT_NE(port, 0) << check.err_so_far();
    ASSERT_EQ(kill(check.pid(), SIGSTOP), 0);
    // The load runs to its end while the receiver is stopped, so its datagrams wait in the queue
    // until SIGCONT.
    const Finished load =
        test::run_program(dgram({"load", "udp:127.0.0.1:" + std::to_string(ntohs(port)), "--count", "50"}));
    usleep(300000);
    ASSERT_EQ(kill(check.pid(), SIGCONT), 0);
    EXPECT_EQ(load.exit_code, 0) << load.output.err;
    const Finished r = check.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const auto j = nlohmann::json::parse(r.output.out);
    EXPECT_EQ(j["received"], 50);
    // 100000 us are 100 ms, well under the 300 ms or more that the queued datagrams waited. A
    // latency that ran to the receive would go past it.
    EXPECT_LT(j["latency_us"]["max"].get<long>(), 100000) << r.output.out;
    EXPECT_FALSE(j.contains("timed_after_receive")) << r.output.out;
}

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    // Searching with rfind from position 0 finds the prefix only at the very start of a line, so
    // the same words further along do not count.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

TEST_F(DgramRecv, SendersAreListedByDatagramsWithTheirCountsAndBytes) {
    // The count is the sum 1 + 2 + ... + 20 = 210, so the run ends with the last datagram.
    Process p(dgram({"recv", "udp", "0", "--senders", "--count", "210"}));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0) << p.err_so_far();
    // Sender k takes part in rounds 1 to k. The first round goes through them from 1 to 20, so the
    // order of first sight is the reverse of the order by datagrams, and the list cannot be right
    // by accident.
    std::vector<test::UdpPeer> senders(20);
    // Each first seen in turn; sender k sends k datagrams of k bytes.
    for (size_t round = 1; round <= 20; ++round)
        for (size_t k = round; k <= 20; ++k) senders[k - 1].send_to(port, std::string(k, 'x'));
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::vector<std::string> expected;
    // The list goes from 20 datagrams down to 1. Sender k has k datagrams of k bytes, so k * k
    // bytes, which add up to 2870. Sender 1 is the one that needs the singular words.
    for (size_t k = 20; k >= 1; --k)
        expected.push_back("recv: from " + udp_sender_name(senders[k - 1]) + ": " + std::to_string(k) +
                           (k == 1 ? " datagram, " : " datagrams, ") + std::to_string(k * k) +
                           (k == 1 ? " byte" : " bytes"));
    EXPECT_EQ(lines_starting(r.output.err, "recv: from "), expected) << r.output.err;
    EXPECT_NE(r.output.err.find("recv: received 210 datagrams, 2870 bytes, 0 truncated, 0 dropped\nrecv: from "),
              std::string::npos)
        << r.output.err;
}

// Ties go to the most bytes, then to the first seen; every unbound sender
// is the one sender -.
TEST_F(DgramRecv, SendersOfEqualCountsGoByBytesThenByFirstSeen) {
    const std::string path = dir.file("listen");
    Process p(dgram({"recv", "unix:" + path, "--senders", "--count", "8"}));
    ASSERT_TRUE(p.wait_for_err("receiving on " + path + "\n"));
    const std::vector<std::string> names = {dir.file("a"), dir.file("b"), dir.file("c"), dir.file("d")};
    std::vector<test::Fd> bound;
    bound.reserve(names.size());
    for (const std::string& name : names) bound.push_back(test::bound_unix_socket(name));
    const test::Fd unbound_one = test::unix_socket();
    const test::Fd unbound_two = test::unix_socket();
    // Sends from four bound sockets and two unbound ones in a fixed order. The list holds plain
    // descriptors, so the Fd objects above must stay alive until the loop is done.
    const std::vector<std::pair<int, std::string>> sent = {
        {bound[0].get(), "1"}, {bound[1].get(), "333"}, {unbound_one.get(), "55555"}, {bound[2].get(), "1"},
        {bound[3].get(), "1"}, {bound[0].get(), "1"},   {bound[1].get(), "333"},      {unbound_two.get(), "55555"}};
    for (const auto& [fd, bytes] : sent) ASSERT_TRUE(test::send_unix(fd, path, bytes));
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // Three senders have two datagrams each and are ordered by 10, 6 and 2 bytes. The two unbound
    // sockets are summed as -, 5 + 5 bytes. The last two names tie in datagrams and bytes, so the
    // third, which sent first, stands before the fourth.
    EXPECT_EQ(
        lines_starting(r.output.err, "recv: from "),
        (std::vector<std::string>{
            "recv: from -: 2 datagrams, 10 bytes", "recv: from " + names[1] + ": 2 datagrams, 6 bytes",
            "recv: from " + names[0] + ": 2 datagrams, 2 bytes", "recv: from " + names[2] + ": 1 datagram, 1 byte",
            "recv: from " + names[3] + ": 1 datagram, 1 byte"}))
        << r.output.err;
}

// The figures alone, on SIGUSR1 and at the end, each sender's too: the run
// that shows who floods a port, with no line per datagram.
TEST_F(DgramRecv, QuietPrintsEveryFigureAndNoDatagram) {
    Process p(dgram({"recv", "udp", "0", "-q", "--senders", "--count", "8"}));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0) << p.err_so_far();
    const test::UdpPeer a;
    const test::UdpPeer b;
    for (int i = 0; i < 2; ++i) {
        a.send_to(port, "aa");
        b.send_to(port, "bbb");
    }
    // Both have two datagrams at this point, so b comes first with 6 bytes against 4.
    EXPECT_TRUE(test::figures_reach(p, "recv: received 4 datagrams, 10 bytes, 0 truncated, 0 dropped\nrecv: from " +
                                           udp_sender_name(b) + ": 2 datagrams, 6 bytes\nrecv: from " +
                                           udp_sender_name(a) + ": 2 datagrams, 4 bytes\n"))
        << p.err_so_far();
    // Four more datagrams bring a to 6 and the run to its count of 8. The order in the final list
    // is therefore the reverse of the one seen before.
    for (int i = 0; i < 4; ++i) a.send_to(port, "aa");
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out, "");
    const std::string end = "recv: received 8 datagrams, 18 bytes, 0 truncated, 0 dropped\nrecv: from " +
                            udp_sender_name(a) + ": 6 datagrams, 12 bytes\nrecv: from " + udp_sender_name(b) +
                            ": 2 datagrams, 6 bytes\n";
    // The size is checked first because the subtraction below would wrap if the output were
    // shorter than the expected end.
    ASSERT_GE(r.output.err.size(), end.size()) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.size() - end.size()), end) << r.output.err;
}

TEST_F(DgramRecv, SenderThatGoesQuietIsListedWithNoneInTheInterval) {
    Process p(dgram({"recv", "udp", "0", "--senders", "--json", "--interval", "0.3"}));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0) << p.err_so_far();
    const test::UdpPeer quiet;
    const test::UdpPeer loud;
    quiet.send_to(port, "q");
    loud.send_to(port, "ll");
    // The "s: " before "from" is the end of an interval's times, so this matches a line of an
    // interval and not one of the whole run.
    ASSERT_TRUE(p.wait_for_err("s: from " + udp_sender_name(quiet) + ": 1 datagram, 1 byte\n"));
    // Sent once the first interval with the quiet sender has been printed, so it falls in a later
    // one, where the quiet sender has nothing.
    loud.send_to(port, "ll");
    // The interval the second datagram came in, whichever that is on a busy machine.
    ASSERT_TRUE(p.wait_for_err("s: from " + udp_sender_name(quiet) + ": 0 datagrams, 0 bytes\n"));
    // SIGUSR1: the whole run's figures so far, and the run goes on.
    const std::string whole_run = "\nrecv: from " + udp_sender_name(loud) + ": 2 datagrams, 4 bytes\nrecv: from " +
                                  udp_sender_name(quiet) + ": 1 datagram, 1 byte\n";
    kill(p.pid(), SIGUSR1);
    ASSERT_TRUE(p.wait_for_err(whole_run));
    kill(p.pid(), SIGINT);
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // \1 repeats the times that the first line matched, so both lines must belong to the same
    // interval.
    const std::regex quiet_interval("recv: (\\d+\\.\\d\\d-\\d+\\.\\d\\d s: )from " + udp_sender_name(loud) +
                                    ": 1 datagram, 2 bytes\nrecv: \\1from " + udp_sender_name(quiet) +
                                    ": 0 datagrams, 0 bytes\n");
    EXPECT_TRUE(std::regex_search(r.output.err, quiet_interval)) << r.output.err;
    EXPECT_TRUE(std::regex_search(
        r.output.err, std::regex("recv: from " + udp_sender_name(loud) + ": 2 datagrams, 4 bytes\nrecv: from " +
                                 udp_sender_name(quiet) + ": 1 datagram, 1 byte\n$")))
        << r.output.err;
    // The same figures in JSON: one line per interval, and one at the end.
    std::vector<nlohmann::json> figures;
    std::istringstream lines(r.output.out);
    for (std::string line; std::getline(lines, line);)
        if (auto j = nlohmann::json::parse(line); j.contains("senders")) figures.push_back(j);
    // Four at least: two for the intervals waited for, one for SIGUSR1 and one for the end. The
    // last two have no "interval" field, and there must be exactly two such lines.
    ASSERT_GE(figures.size(), 4u) << r.output.out;
    EXPECT_EQ(
        std::count_if(figures.begin(), figures.end(), [](const nlohmann::json& j) { return !j.contains("interval"); }),
        2)
        << r.output.out;
    EXPECT_NE(r.output.err.find(whole_run), r.output.err.rfind(whole_run)) << r.output.err;  // SIGUSR1's and the end's
    const nlohmann::json expected_end = {{"senders",
                                          {{{"from", udp_sender_name(loud)}, {"datagrams", 2}, {"bytes", 4}},
                                           {{"from", udp_sender_name(quiet)}, {"datagrams", 1}, {"bytes", 1}}}},
                                         {"other", {{"datagrams", 0}, {"bytes", 0}}}};
    EXPECT_EQ(figures.back(), expected_end);
    // Looks for the interval in which the loud sender had one datagram and the quiet one none. The
    // quiet sender stays in the list with zeros instead of being left out.
    const auto quiet_one = std::find_if(figures.begin(), figures.end(), [&](const nlohmann::json& j) {
        return j.contains("interval") && j["senders"].size() == 2 && j["senders"][0]["datagrams"] == 1 &&
               j["senders"][1]["datagrams"] == 0;
    });
    ASSERT_NE(quiet_one, figures.end()) << r.output.out;
    EXPECT_EQ((*quiet_one)["senders"][1]["from"], udp_sender_name(quiet));
    // The interval is given as two values, its start and its end.
    EXPECT_EQ((*quiet_one)["interval"].size(), 2u);
}

struct IntervalJson : test::Case {
    std::vector<std::string> args;
};

class DgramRecvIntervalJson : public DgramRecv, public ::testing::WithParamInterface<IntervalJson> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramRecvIntervalJson,
                         ::testing::Values(IntervalJson{{"Senders"}, {"--senders"}},
                                           IntervalJson{{"Check"}, {"--check"}}),
                         test::CaseName());

// Interval ends of 0.1 s: 3 x 0.1 is 0.30000000000000004 in a double, and
// the line gives the interval as the text line does, not as that.
TEST_P(DgramRecvIntervalJson, GivesTheEndsOfEachIntervalToTheMicrosecond) {
    // The limit of 0.75 s has room for seven whole intervals of 0.1 s, which is the least number
    // of lines asked for below.
    std::vector<std::string> args = {"recv", "udp", "0", "--json", "--interval", "0.1", "-w", "0.75"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Finished r = test::run_program(dgram(args));
    const std::regex interval("\"interval\":\\[([^\\]]*)\\]");
    // Two numbers with a comma between them and at most six decimals each. 0.30000000000000004 has
    // seventeen and does not match.
    const std::regex plain("\\d+(\\.\\d{1,6})?,\\d+(\\.\\d{1,6})?");
    int intervals = 0;
    // The captured text between the brackets is matched as a whole, so anything more than the two
    // numbers fails.
    for (auto i = std::sregex_iterator(r.output.out.begin(), r.output.out.end(), interval); i != std::sregex_iterator();
         ++i, ++intervals)
        EXPECT_TRUE(std::regex_match((*i)[1].str(), plain)) << (*i)[0];
    EXPECT_GE(intervals, 7) << r.output.out << r.output.err;
}

// Each sender at an address of its own on 127.0.0.0/8. The first 1,024 are
// kept, a later datagram from the first one included; the rest are summed.
TEST_F(DgramRecv, SendersPastTheFirst1024AreSummedOnOneLine) {
    constexpr int kSenders = 1030;
    // The count is one datagram for each sender and two more: a second from the first sender and a
    // second from the last address.
    Process p(dgram({"recv", "udp", "0", "--senders", "--count", std::to_string(kSenders + 2)}));
    const uint16_t port = test::udp_port_of(p);
    ASSERT_NE(port, 0) << p.err_so_far();
    auto at = [](int k) { return std::string("127.1.") + std::to_string(k / 256) + "." + std::to_string(k % 256); };
    // Binds to that address with port 0, so the kernel chooses the port. A second call for the
    // same number may get another port and so be another sender.
    auto socket_at = [&](int k) {
        test::Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in self = test::loopback_address(0);
        inet_pton(AF_INET, at(k).c_str(), &self.sin_addr);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
        return fd;
    };
    auto send = [&](const test::Fd& fd, const std::string& bytes) {
        const sockaddr_in to = test::loopback_address(port);
        EXPECT_EQ(sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    };
    // This socket is kept open, so that its second datagram comes from the same address and port.
    // The sockets made in the loop are closed as soon as they have sent, which does not take back
    // a datagram already delivered to the receiver's queue.
    const test::Fd first = socket_at(0);
    send(first, "ab");
    // Numbers 0 to 1023 send two bytes and the six from 1024 to 1029 send three, so the bytes of
    // the summed line tell which senders went into it.
    for (int k = 1; k < kSenders; ++k) send(socket_at(k), k < 1024 ? "ab" : "abc");
    send(first, "ab");
    send(socket_at(kSenders - 1), "abc");  // another of the rest
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::vector<std::string> listed = lines_starting(r.output.err, "recv: from ");
    // One line for each of the 1024 senders kept, and one for the rest.
    ASSERT_EQ(listed.size(), 1025u) << r.output.err.substr(0, 2000);
    // "recv: from " has 11 characters, so the search for a colon starts after the one in "recv:"
    // and finds the one before the port. The first sender leads the list because it alone has two
    // datagrams.
    EXPECT_EQ(listed.front().substr(0, listed.front().find(':', 11)), "recv: from " + at(0));
    EXPECT_NE(listed.front().find(": 2 datagrams, 4 bytes"), std::string::npos) << listed.front();
    // Six senders past the limit with one datagram each, and one more from the last address: 7
    // datagrams of 3 bytes are 21 bytes.
    EXPECT_EQ(listed.back(), "recv: from other senders: 7 datagrams, 21 bytes");
    // The first line and the summed one at the end are left out. The lines between them are the
    // senders with a single datagram of two bytes.
    for (size_t i = 1; i + 1 < listed.size(); ++i)
        ASSERT_NE(listed[i].find(": 1 datagram, 2 bytes"), std::string::npos) << listed[i];
}

}  // namespace
