// dgram as a process: what its exit status and its streams say when it stops
// at the command line.
#include <regex>

#include "support/cases.h"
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
    EXPECT_EQ(r.output.err, "dgram: PORT must be a whole number from 0 to 65535: '65536' (see 'dgram recv --help')\n");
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
    EXPECT_EQ(r.output.err, "send: sent 0\ndgram: cannot open -h: No such file or directory\n");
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
    EXPECT_EQ(send.output.err, "send: sent 0\n");
    const std::string path = dir.file("listen");
    Process recv({"/bin/sh", "-c", "exec '" DGRAM_PROGRAM "' recv unix " + path + " -c 1 >&-"});
    ASSERT_TRUE(recv.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    ASSERT_TRUE(test::send_unix(sender.get(), path, "to nowhere"));
    const Finished r = recv.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "dgram: receiving on " + path + "\nrecv: received 1 datagram, 10 bytes, 0 truncated\n");
}

// dgram(1)'s EXIT STATUS, a row each: the command, what ended it, the status.
// Each script runs with $DIR a private directory, $LIVE a UDP port that
// takes datagrams, $CLOSED one where nobody listens; `bound PATH` waits for
// a socket file, `said TEXT FILE` for a line in a file.
struct StatusCase : test::Case {
    const char* script;
    int status;
    const char* line;  // on the standard error, exactly once
};

class DgramExitStatus : public test::Dgram, public ::testing::WithParamInterface<StatusCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, DgramExitStatus,
    ::testing::Values(
        StatusCase{{"SendInputSent"}, "printf 'a\\n' | \"$DGRAM\" send udp:127.0.0.1:$LIVE", 0, "send: sent 1\n"},
        StatusCase{{"SendEmptyFile"}, "\"$DGRAM\" send udp:127.0.0.1:$LIVE -f /dev/null", 0, "send: sent 0\n"},
        StatusCase{{"SendRefusedByTheHost"},
                   "printf 'a\\nb\\n' | \"$DGRAM\" send udp:127.0.0.1:$CLOSED",
                   1,
                   "send: 1 refused by the receiver's host (ICMP)\n"},
        StatusCase{{"RecvTimeoutBeforeTheCount"},
                   "\"$DGRAM\" recv udp:0 -c 1 -w 0.1",
                   1,
                   "dgram: timed out after 0 of 1 datagram\n"},
        StatusCase{{"RecvIdle"},
                   "\"$DGRAM\" recv udp:0 -i 0.1",
                   0,
                   "recv: received 0 datagrams, 0 bytes, 0 truncated, 0 dropped\n"},
        StatusCase{{"RecvStoppedThenUsr1"},
                   "\"$DGRAM\" recv unix:$DIR/r & p=$!; bound $DIR/r; kill -INT $p; kill -USR1 $p; wait $p",
                   0,
                   "recv: received 0 datagrams, 0 bytes, 0 truncated\n"},
        StatusCase{{"RelayIdleWithNothingFailed"},
                   "\"$DGRAM\" relay udp:0 unix:$DIR/nobody -i 0.1",
                   0,
                   "relay: received 0, forwarded 0, failed 0, dropped 0\n"},
        StatusCase{{"RelayCountAfterAFailedRequest"},
                   "\"$DGRAM\" relay unix:$DIR/in unix:$DIR/nobody -c 1 & p=$!; bound $DIR/in; "
                   "printf 'a\\n' | \"$DGRAM\" send unix:$DIR/in; wait $p",
                   1,
                   "relay: failed sends: 1 ENOENT (No such file or directory)\n"},
        StatusCase{{"RelayIdleAfterARefusedRequest"},
                   "\"$DGRAM\" relay unix:$DIR/in udp:127.0.0.1:$CLOSED -i 0.5 & p=$!; bound $DIR/in; "
                   "printf 'a\\nb\\n' | \"$DGRAM\" send unix:$DIR/in; wait $p",
                   1,
                   // Each client's socket toward TO is connected, and reads
                   // what comes back: the refusal of the last request too.
                   "relay: 2 refused by the receiver's host (ICMP)\n"},
        StatusCase{{"RelayOneWayIdleAfterARefusedRequest"},
                   "\"$DGRAM\" relay unix:$DIR/in udp:127.0.0.1:$CLOSED --one-way -i 0.5 & p=$!; bound $DIR/in; "
                   "printf 'a\\nb\\n' | \"$DGRAM\" send unix:$DIR/in; wait $p",
                   1,
                   // One sending socket, which reads nothing: the last
                   // request's refusal comes after its last send.
                   "relay: 1 refused by the receiver's host (ICMP)\n"},
        StatusCase{{"LoadFailedSend"},
                   "\"$DGRAM\" load unix:$DIR/nobody -c 3",
                   1,
                   "load: failed sends: 3 ENOENT (No such file or directory)\n"},
        StatusCase{{"LoadStoppedThenUsr1"},
                   "\"$DGRAM\" load udp:127.0.0.1:$LIVE -d 10 --interval 0.05 2>$DIR/err & p=$!; said s: $DIR/err; "
                   "kill -INT $p; kill -USR1 $p; wait $p; s=$?; cat $DIR/err >&2; exit $s",
                   0,
                   "load: sent "},
        StatusCase{{"LoadClosedPipe"},
                   "{ \"$DGRAM\" load udp:127.0.0.1:$LIVE -d 10 --interval 0.05 2>&1; echo $? >$DIR/status; } | "
                   "head -1 >/dev/null; exit $(cat $DIR/status)",
                   128 + SIGPIPE,
                   ""},
        // What was asked for did not reach its reader: a status 0 would say it did.
        StatusCase{{"HelpNotWritten"},
                   "\"$DGRAM\" --help >/dev/full",
                   1,
                   "dgram: writing the help failed: No space left on device\n"},
        StatusCase{{"CommandHelpNotWritten"},
                   "\"$DGRAM\" send -h >/dev/full",
                   1,
                   "dgram: writing the help failed: No space left on device\n"},
        StatusCase{{"VersionNotWritten"},
                   "\"$DGRAM\" -V >/dev/full",
                   1,
                   "dgram: writing the version failed: No space left on device\n"},
        StatusCase{{"BadArguments"},
                   "\"$DGRAM\" recv udp 65536",
                   2,
                   "dgram: PORT must be a whole number from 0 to 65535: '65536' (see 'dgram recv --help')\n"}),
    test::CaseName());

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_P(DgramExitStatus, IsTheTablesRow) {
    test::UdpPeer live;
    const std::string setup =
        "DIR=" + dir.path() + "; LIVE=" + std::to_string(ntohs(live.port())) +
        "; CLOSED=" + std::to_string(ntohs(test::unused_udp_port())) +
        "; bound() { for i in $(seq 500); do [ -S \"$1\" ] && return; sleep 0.01; done; }"
        "; said() { for i in $(seq 500); do grep -q \"$1\" \"$2\" && return; sleep 0.01; done; }; ";
    const Finished r = test::run_shell(setup + GetParam().script);
    EXPECT_EQ(r.exit_code, GetParam().status) << r.output.err;
    if (*GetParam().line != '\0') {
        EXPECT_EQ(occurrences(r.output.err, GetParam().line), 1U) << r.output.err;
    }
}

// The library prints on its stdout, which is the tool's standard error: a
// flood of its lines, with the tool's own among them, each whole. In a
// network namespace of its own where one can be made: a receiver of
// another test, bound at port 0 meanwhile, can be given the closed port.
TEST_F(DgramMain, LibraryLinesAndTheToolsAreWholeOnARedirectedStandardError) {
    const std::string closed = std::to_string(ntohs(test::unused_udp_port()));
    const std::string load = "\"$DGRAM\" load udp:127.0.0.1:" + closed + " --connect -c 3000 --interval 0.002 2>" +
                             dir.file("err") + "; echo $?";
    const bool alone = test::unshare_unavailable("-n").empty();
    const Finished r =
        test::run_shell(alone ? "export DGRAM; exec unshare -n sh -c 'ip link set lo up && " + load + "'" : load);
    EXPECT_EQ(r.output.out, "1\n") << r.output.err;
    const std::string err = test::read_file(dir.file("err"));
    const std::regex tool(R"(load: .*)");
    long library = 0;
    long refused = -1;
    std::smatch m;
    for (size_t at = 0; at < err.size();) {
        const size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "an unended line at " << at;
        const std::string line = err.substr(at, end - at);
        at = end + 1;
        if (line == "udpout_send_connect: loss data Connection refused") {
            ++library;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, tool)) << "a spliced line: " << line;
        if (std::regex_match(line, m, std::regex(R"(load: (\d+) refused by the receiver's host \(ICMP\))")))
            refused = std::stol(m[1]);
    }
    EXPECT_GT(library, 2999);
    EXPECT_EQ(library + 1, refused)
        << "a library line for each send that met a refusal: the last datagram's came after every send";
}

// recv's JSON lines as jq reads them: the bytes again from "base64" (jq
// 1.6 cannot decode "hex"), "text" only for valid UTF-8, the sender's
// "addr" and "port" (a number) beside "from".
TEST_F(DgramMain, JsonLinesGiveJqTheBytesTheTextAndTheSender) {
    Process recv(dgram({"recv", "udp", "0", "-j", "-c", "3"}));
    const uint16_t port = test::udp_port_of(recv);
    ASSERT_NE(port, 0);
    test::UdpPeer sender;
    const std::string binary("\x00\xff\x80\n", 4);
    for (const std::string& d : {std::string("hello"), binary, std::string("\xc3\xbc\x6e\xc3\xaf")}) {
        sender.send_to(port, d);
    }
    const Finished r = recv.finish();
    ASSERT_EQ(r.exit_code, 0) << r.output.err;
    const std::string lines = dir.file("lines.json");
    test::write_file(lines, r.output.out);
    auto jq = [&](const std::string& filter, const std::string& then = "") {
        return test::run_shell("jq -r '" + filter + "' " + lines + then).output.out;
    };
    EXPECT_EQ(jq("select(.length == 4) | .base64", " | base64 -d"), binary);
    EXPECT_EQ(jq(".text // \"-\""), "hello\n-\n\xc3\xbc\x6e\xc3\xaf\n") << "no text where the bytes are not UTF-8";
    EXPECT_EQ(jq(".base64 | @base64d", " | head -1"), "hello\n");
    EXPECT_EQ(jq(R"(.port | type)"), "number\nnumber\nnumber\n");
    const std::string peer = std::to_string(ntohs(sender.port()));
    EXPECT_EQ(jq(R"(select(.addr + ":" + (.port | tostring) == .from) | .addr)"), "127.0.0.1\n127.0.0.1\n127.0.0.1\n");
    // dgram(1)'s example: how many from each sender.
    EXPECT_EQ(
        test::run_shell("jq -s -c 'group_by(.from) | map({from: .[0].from, datagrams: length})' " + lines).output.out,
        R"([{"from":"127.0.0.1:)" + peer + R"(","datagrams":3}])" + "\n");
}

}  // namespace
