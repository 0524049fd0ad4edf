// The dgram tool, driven as a program through real sockets.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <string>

#include "my_socket.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"

namespace {

using test::file_type;
using test::FileType;
using test::Finished;

// Runs the dgram program as a child process and checks it against real sockets opened by the
// tests. For sending, a test binds the receiver first, runs the program to its end and then reads
// what arrived. For receiving, it starts the program, waits for the stderr line that reports the
// endpoint, and only then sends or signals. Other tests cover timeouts, failure messages, rejected
// arguments and help. Socket files and payloads live in the fixture's temp directory, and UDP
// receivers bind port 0 so that the system picks a free port.
const std::string kDgram = DGRAM_PROGRAM;

// The vector is taken by value, so putting the program path in front changes only this copy.
std::vector<std::string> dgram(std::vector<std::string> args) {
    args.insert(args.begin(), kDgram);
    return args;
}

class Dgram : public test::SocketTest {
protected:
    // GoogleTest builds a new fixture for each test, so short names such as r or a do not clash
    // between tests.
    test::TempDir dir;
};

// Starts `dgram recv udp 0 ...` and returns it with the port it reported.
uint16_t started_udp_port(const test::Process& p) {
    // Waiting for the newline keeps the port number from being read half written. EXPECT is used
    // because ASSERT needs a function that returns void.
    EXPECT_TRUE(p.wait_for_err("\n"));
    const std::string err = p.err_so_far();
    const std::string key = "udp port ";
    const size_t at = err.find(key);
    // For "udp port 40000" the key has 9 characters, so stoi starts at the 4 and stops after the
    // last digit. The result is in network byte order, as from test::local_port; 0 means that the
    // key was not found.
    return at == std::string::npos ? 0 : htons(static_cast<uint16_t>(std::stoi(err.substr(at + key.size()))));
}

TEST_F(Dgram, SendsEachLineOverUdpAsOneDatagram) {
    test::Fd receiver(init_recv_udp_socket(0));
    const uint16_t port = test::local_port(receiver.get());
    // The port is in network order, while the command line takes it as a decimal number in host
    // order.
    const std::string to = "127.0.0.1:" + std::to_string(ntohs(port));
    // In the hex case the blank is skipped and the input gives the four bytes 00 ff 41 42. The
    // expected literal is split because \xff directly followed by AB would be read as one longer
    // escape, and the length 4 keeps the leading zero byte.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> expected;
    } cases[] = {
        {{"send", "udp", to}, "first line\n\nsecond\n", {"first line", "second"}},
        {{"send", "udp", to, "--connect"}, "connected\n", {"connected"}},
        {{"send", "udp", to, "--dev", "lo"}, "on lo\n", {"on lo"}},
        {{"send", "udp", to, "--hex"},
         "00ff41 42\n",
         {std::string("\0\xff"
                      "AB",
                      4)}},
    };
    // The cases share one receiver, so each must drain its own datagrams before the next one
    // starts.
    for (const Case& c : cases) {
        Finished r = test::run_program(dgram(c.args), c.input);
        EXPECT_EQ(r.exit_code, 0) << r.output.err;
        EXPECT_EQ(r.output.out + r.output.err, "");
        for (const std::string& want : c.expected) {
            // Stops the test here if nothing arrives, since the receive below could otherwise
            // block.
            ASSERT_TRUE(test::readable(receiver.get(), 2000)) << want;
            uint8_t buf[64];
            uint32_t src_ip = 0;
            const int n = recv_udp_socket_recv(receiver.get(), &src_ip, buf, sizeof buf);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), want);
        }
        // An empty UDP datagram would make the socket readable too, so this catches the blank
        // middle line of the first case being sent, as well as duplicates.
        EXPECT_FALSE(test::readable(receiver.get(), 50)) << "an empty line is no datagram";
    }
}

TEST_F(Dgram, SendsAFileAsOneDatagram) {
    // The receiver must be bound before the program runs, because a Unix datagram can't be sent to
    // a path without a socket.
    test::Fd receiver(init_recv_unix_socket(dir.file("r").c_str()));
    // The length is given because the text holds a zero byte: 9 + 9 for the two lines, 1 for the
    // zero and 3 for "end" make 22. The newlines show that --file does not split its input.
    const std::string content("line one\nline two\n\0end", 22);
    test::write_file(dir.file("payload"), content);
    Finished r = test::run_program(dgram({"send", "unix", dir.file("r"), "--file", dir.file("payload")}));
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(test::receive_datagram(receiver.get()), content);
}

TEST_F(Dgram, ReceivesUdpAsTextAndHex) {
    // Each output line is the source address, the payload size and the payload. The 7-byte
    // datagram shows the escapes: tab, newline and backslash get short forms, 00 and ff become
    // \x00 and \xff. An empty datagram gives size 0 with no blank after it and still counts.
    struct Case {
        bool hex;
        std::string expected;
    } cases[] = {
        {false, "127.0.0.1 5 hello\n127.0.0.1 7 a\\tb\\n\\\\\\x00\\xff\n127.0.0.1 0\n"},
        {true, "127.0.0.1 5 68656c6c6f\n127.0.0.1 7 6109620a5c00ff\n127.0.0.1 0\n"},
    };
    for (const Case& c : cases) {
        // The count lets the program end by itself after the third datagram, so finish() needs no
        // signal.
        std::vector<std::string> args = {"recv", "udp", "0", "--count", "3"};
        if (c.hex) args.push_back("--hex");
        test::Process p(dgram(args));
        // Nothing may be sent before the port is reported: UDP does not keep datagrams for a
        // socket that is not bound yet.
        const uint16_t port = started_udp_port(p);
        ASSERT_NE(port, 0) << p.err_so_far();
        test::UdpPeer sender;
        sender.send_to(port, "hello");
        sender.send_to(port, std::string("a\tb\n\\\0\xff", 7));
        sender.send_to(port, "");
        Finished r = p.finish();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output.out, c.expected);
    }
}

TEST_F(Dgram, ReceivesUnixAndRemovesItsSocketFile) {
    const std::string path = dir.file("listen");
    test::Process p(dgram({"recv", "unix", path, "--count", "2"}));
    // The line is the sign that the socket file exists; a send before that would fail.
    ASSERT_TRUE(p.wait_for_err("receiving on " + path + "\n"));
    test::Fd sender(init_unix_socket(dir.file("s").c_str()));
    sockaddr_un to = test::unix_address(path);
    EXPECT_EQ(unix_socket_send(sender.get(), &to, "one", 3), 3);
    EXPECT_EQ(unix_socket_send(sender.get(), &to, "two", 3), 3);
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    // Unlike the UDP output, these lines carry no source address, even though the sender is bound
    // to a path.
    EXPECT_EQ(r.output.out, "3 one\n3 two\n");
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_F(Dgram, TimeoutEndsTheReceive) {
    // With no count it is a normal end; short of a count it is a failure.
    Finished plain = test::run_program(dgram({"recv", "unix", dir.file("a"), "--timeout", "0.2"}));
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.output.out, "");
    Finished counted = test::run_program(dgram({"recv", "udp", "0", "--timeout", "0.2", "--count", "1"}));
    EXPECT_EQ(counted.exit_code, 1);
    // A search, not an equality, because stderr also holds the line that reports the port.
    EXPECT_NE(counted.output.err.find("dgram: timed out after 0 of 1 datagrams\n"), std::string::npos);
}

TEST_F(Dgram, InterruptEndsTheReceiveCleanly) {
    const std::string path = dir.file("ctrl-c");
    test::Process p(dgram({"recv", "unix", path}));
    ASSERT_TRUE(p.wait_for_err("receiving on"));
    // Proves that the file was there before the signal, so its absence at the end means it was
    // removed.
    ASSERT_EQ(file_type(path), FileType::socket);
    kill(p.pid(), SIGINT);
    Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(file_type(path), FileType::none);
}

TEST_F(Dgram, FailuresShowTheLibrarysLineAndAMessage) {
    // A bound port: the library's line on stderr, then the tool's.
    test::Fd taken(init_recv_udp_socket(0));
    const std::string port = std::to_string(ntohs(test::local_port(taken.get())));
    Finished bind = test::run_program(dgram({"recv", "udp", port}));
    EXPECT_EQ(bind.exit_code, 1);
    EXPECT_EQ(bind.output.err,
              "listener: bind: Address already in use\ndgram: cannot receive on udp port " + port + "\n");

    Finished nobody = test::run_program(dgram({"send", "unix", dir.file("nobody")}), "lost\n");
    EXPECT_EQ(nobody.exit_code, 1);
    EXPECT_EQ(nobody.output.err, "dgram: send to " + dir.file("nobody") + " failed: No such file or directory\n");

    Finished no_dev = test::run_program(dgram({"send", "udp", "127.0.0.1:9", "--dev", "nosuchif0"}), "x\n");
    EXPECT_EQ(no_dev.exit_code, 1);
    EXPECT_EQ(no_dev.output.err, "dgram: cannot connect to 127.0.0.1:9 on nosuchif0: No such device\n");

    // An ordinary file at the sender's path is enough to make bind fail with "Address already in
    // use".
    test::write_file(dir.file("file"), "");
    Finished bad_from = test::run_program(dgram({"send", "unix", dir.file("r"), "--from", dir.file("file")}), "x\n");
    EXPECT_EQ(bad_from.exit_code, 1);
    // This library line goes to stdout, while the listener's bind error above goes to stderr.
    EXPECT_EQ(bad_from.output.out, "Bind Unix-domain socket error:Address already in use\n");
    EXPECT_EQ(bad_from.output.err, "dgram: cannot bind the sender at " + dir.file("file") + "\n");

    // Nobody there: the ICMP refusal of one datagram fails a later send, which
    // ends the run; enough lines that a late refusal still lands on one.
    const uint16_t refused = test::unused_udp_port();
    std::string many_lines;
    for (int i = 0; i < 50; ++i) many_lines += "line\n";
    // The connected socket matters: Linux does not by default report an ICMP refusal to later
    // sends on an unconnected UDP socket.
    Finished loss = test::run_program(
        dgram({"send", "udp", "127.0.0.1:" + std::to_string(ntohs(refused)), "--connect"}), many_lines);
    EXPECT_EQ(loss.exit_code, 1);
    EXPECT_EQ(loss.output.out, "udpout_send_connect: loss data Connection refused\n");
    EXPECT_EQ(loss.output.err,
              "dgram: send to 127.0.0.1:" + std::to_string(ntohs(refused)) + " failed: Connection refused\n");
}

TEST_F(Dgram, BadArgumentsGiveOneLineAndStatusTwo) {
    const std::string long_path = dir.path() + "/" + std::string(120, 'l');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"recv"},
        {"recv", "tcp", "80"},
        {"recv", "udp"},
        {"recv", "udp", "65536"},
        {"recv", "udp", "-1"},
        {"recv", "udp", "12x"},
        {"recv", "udp", "0", "--count", "0"},
        {"recv", "udp", "0", "--count"},
        {"recv", "udp", "0", "--timeout", "soon"},
        {"recv", "udp", "0", "--connect"},
        {"recv", "unix", long_path},
        {"send", "udp", "localhost:9"},
        {"send", "udp", "127.0.0.1"},
        {"send", "udp", "127.0.0.1:0"},
        {"send", "udp", "300.1.1.1:9"},
        {"send", "unix", long_path},
        {"send", "unix", dir.file("r"), "--from", long_path},
        {"send", "unix", dir.file("r"), "--dev", "lo"},
    };
    for (const auto& args : cases) {
        Finished r = test::run_program(dgram(args), "must not be sent\n");
        // All cases run in one test, so the joined arguments tell which of them failed.
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        EXPECT_EQ(r.exit_code, 2) << joined;
        EXPECT_EQ(r.output.out, "") << joined;
        const std::string& err = r.output.err;
        EXPECT_EQ(err.rfind("dgram: ", 0), 0u) << joined << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << joined << err;
    }
    // The directory is shared by the whole loop, so one look at the end covers every case.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "nothing was created";
}

TEST_F(Dgram, HelpIsPrintedForEachCommand) {
    struct Case {
        std::vector<std::string> args;
        // Only the beginning of stdout is compared, so this may be just part of the first line.
        // The help depends on the command and not on the transport: send unix --help starts with
        // the udp form.
        std::string first_line;
    } cases[] = {
        {{"--help"}, "usage: dgram recv udp PORT"},
        {{"recv", "--help"}, "usage: dgram recv udp PORT [--hex]"},
        {{"send", "unix", "--help"}, "usage: dgram send udp HOST:PORT"},
    };
    for (const Case& c : cases) {
        Finished r = test::run_program(dgram(c.args));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output.out.rfind(c.first_line, 0), 0u) << r.output.out;
        EXPECT_EQ(r.output.err, "");
    }
}

}  // namespace
