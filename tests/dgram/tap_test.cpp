// dgram tap, driven as a program between a Unix-domain server and its
// clients, all real sockets at paths of a temp dir: what each side gets,
// what the tap prints, and the server's path put back at every end.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DgramTap : public test::Dgram {
protected:
    const std::string path = dir.file("server");
    test::Fd server = test::bound_unix_socket(path);
    const ino_t server_inode = inode_of(path);

    // A tap on the server's path, once it says it is in place; run in
    // `cwd` when given.
    std::unique_ptr<Process> start(std::vector<std::string> args = {}, const std::string& cwd = "") {
        args.insert(args.begin(), {"tap", path});
        std::vector<std::string> argv = dgram(args);
        if (!cwd.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd});
        auto tap = std::make_unique<Process>(argv);
        EXPECT_TRUE(tap->wait_for_err("dgram: tapping " + path + ", the server's socket also at "))
            << tap->err_so_far();
        return tap;
    }
    // The hidden name the tap gave the server's socket.
    std::string hidden() const { return dir.file(".server.dgram-tap-"); }
    // What the server gets next, with the proxy it came from.
    test::UnixDatagram to_server() const {
        auto d = test::receive_unix(server.get());
        return d ? *d : test::UnixDatagram{"(nothing)", ""};
    }
    // The server's path is its own socket again, the tap's names are gone,
    // and a client reaches the server there directly.
    void expect_put_back(const std::vector<std::string>& others = {}) const {
        EXPECT_EQ(inode_of(path), server_inode) << "the server's socket is not back at its path";
        std::vector<std::string> expected = others;
        expected.emplace_back("server");
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> entries = dir.entries();
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, expected);
        const test::Fd client = test::unix_socket();
        ASSERT_TRUE(test::send_unix(client.get(), path, "direct"));
        EXPECT_EQ(to_server().bytes, "direct");
    }
};

TEST_F(DgramTap, BothDirectionsOfTwoBoundClientsAndAnUnboundOne) {
    const test::Fd a = test::bound_unix_socket(dir.file("a"));
    const test::Fd b = test::bound_unix_socket(dir.file("b"));
    const test::Fd unbound = test::unix_socket();
    auto tap = start({"-c", "7"});
    // Each client in turn, its replies taken before the next speaks, so
    // that the lines come in one order.
    ASSERT_TRUE(test::send_unix(a.get(), path, std::string("from a\0\xff", 8)));
    const test::UnixDatagram from_a = to_server();
    EXPECT_EQ(from_a.bytes, std::string("from a\0\xff", 8));
    EXPECT_EQ(from_a.from.rfind(hidden(), 0), 0U) << "not from a proxy beside the server: " << from_a.from;
    ASSERT_TRUE(test::send_unix(server.get(), from_a.from, "to a"));
    ASSERT_TRUE(test::send_unix(server.get(), from_a.from, "to a again"));
    for (const char* reply : {"to a", "to a again"}) {
        const auto got = test::receive_unix(a.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, reply);
        EXPECT_EQ(got->from, path) << "the reply does not come from the server's path";
    }
    ASSERT_TRUE(test::send_unix(b.get(), path, "from b"));
    const test::UnixDatagram from_b = to_server();
    EXPECT_EQ(from_b.bytes, "from b");
    EXPECT_NE(from_b.from, from_a.from) << "two clients share a proxy";
    ASSERT_TRUE(test::send_unix(server.get(), from_b.from, std::string("to b\0\x01", 6)));
    const auto got_b = test::receive_unix(b.get());
    ASSERT_TRUE(got_b);
    EXPECT_EQ(got_b->bytes, std::string("to b\0\x01", 6));
    EXPECT_EQ(got_b->from, path);
    ASSERT_TRUE(test::send_unix(unbound.get(), path, "from u"));
    const test::UnixDatagram from_u = to_server();
    EXPECT_EQ(from_u.bytes, "from u");
    EXPECT_EQ(from_u.from.rfind(hidden(), 0), 0U) << from_u.from;
    ASSERT_TRUE(test::send_unix(server.get(), from_u.from, "to u"));
    const pid_t pid = tap->pid();
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out, "> " + dir.file("a") + " 8 from a\\x00\\xff\n< " + path + " 4 to a\n< " + path +
                                " 10 to a again\n> " + dir.file("b") + " 6 from b\n< " + path +
                                " 6 to b\\x00\\x01\n> - 6 from u\n< " + path + " 4 to u\n");
    const std::string first = r.output.err.substr(0, r.output.err.find('\n') + 1);
    EXPECT_EQ(first,
              "dgram: tapping " + path + ", the server's socket also at " + hidden() + std::to_string(pid) + "\n");
    EXPECT_EQ(r.output.err.substr(first.size()),
              "tap: to server 3, to clients 3, failed 1\n"
              "tap: failed sends: 1 to an unbound client (it has no path to send to)\n");
    expect_put_back({"a", "b"});
}

TEST_F(DgramTap, RepliesToAnAbstractClientArePrintedAndCountedAsFailed) {
    const test::Fd client = test::unix_socket();
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    const std::string name = "dgram-tap-test-" + std::to_string(getpid());
    memcpy(abstract.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(client.get(), reinterpret_cast<const sockaddr*>(&abstract),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    auto tap = start({"-c", "2", "-j"});
    ASSERT_TRUE(test::send_unix(client.get(), path, "hi"));
    const test::UnixDatagram request = to_server();
    EXPECT_EQ(request.bytes, "hi");
    ASSERT_TRUE(test::send_unix(server.get(), request.from, "ho"));
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out, R"({"direction":">","from":"@)" + name +
                                R"(","kind":"abstract","length":2,"hex":"6869"})"
                                "\n" +
                                R"({"direction":"<","from":")" + path +
                                R"(","kind":"path","length":2,"hex":"686f"})"
                                "\n");
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients 0, failed 1\n"
                                "tap: failed sends: 1 to an abstract name (the library sends to paths alone)\n"),
              std::string::npos)
        << r.output.err;
    EXPECT_FALSE(test::receive_unix(client.get(), 100)) << "a reply reached the abstract client";
    expect_put_back();
}

// A client at a name that once ended the tap or was taken for another
// kind: all 108 bytes of sun_path, or a relative path that begins as an
// unbound or an abstract name does. The tap runs in the temp dir, where a
// relative name is answered.
struct Client : test::Case {
    const char* bound;  // relative to the temp dir; nullptr: the path of all 108 bytes
    const char* shown;  // FROM in the tap's line; nullptr: that path
};

class DgramTapClient : public DgramTap, public ::testing::WithParamInterface<Client> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramTapClient,
                         ::testing::Values(Client{{"WholeSunPath"}, nullptr, nullptr},
                                           Client{{"RelativeDash"}, "-", "./-"}, Client{{"RelativeAt"}, "@x", "./@x"}),
                         test::CaseName());

TEST_P(DgramTapClient, GetsItsReplyAndIsPrintedAsAPath) {
    const std::string whole = test::path_of_length(dir, sizeof(sockaddr_un::sun_path));
    const char* name = GetParam().bound;
    const test::Fd client =
        name == nullptr ? test::bound_unix_socket_whole(whole) : test::bound_unix_socket_in(dir.path(), name);
    auto tap = start({"-c", "2"}, dir.path());
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    const test::UnixDatagram request = to_server();
    ASSERT_EQ(request.bytes, "ping");
    ASSERT_TRUE(test::send_unix(server.get(), request.from, "pong"));
    const auto reply = test::receive_unix(client.get());
    ASSERT_TRUE(reply) << "the client had no reply";
    EXPECT_EQ(reply->bytes, "pong");
    EXPECT_EQ(reply->from, path);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::string shown = GetParam().shown == nullptr ? whole : GetParam().shown;
    EXPECT_EQ(r.output.out, "> " + shown + " 4 ping\n< " + path + " 4 pong\n");
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients 1, failed 0\n"), std::string::npos) << r.output.err;
    expect_put_back({name == nullptr ? whole.substr(dir.path().size() + 1) : name});
}

struct Ending : test::Case {
    std::vector<std::string> args;
    int signal;  // sent once a client has been answered; 0: none
};

class DgramTapEnding : public DgramTap, public ::testing::WithParamInterface<Ending> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramTapEnding,
                         ::testing::Values(Ending{{"Sigterm"}, {}, SIGTERM}, Ending{{"Sigint"}, {}, SIGINT},
                                           Ending{{"Count"}, {"-c", "2"}, 0}, Ending{{"Timeout"}, {"-w", "2"}, 0},
                                           Ending{{"Idle"}, {"-i", "2"}, 0}),
                         test::CaseName());

TEST_P(DgramTapEnding, PutsTheServersSocketBackAtItsPath) {
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto tap = start(GetParam().args);
    ASSERT_NE(inode_of(path), server_inode) << "the tap is not at the path";
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    const test::UnixDatagram request = to_server();
    ASSERT_EQ(request.bytes, "ping");
    ASSERT_TRUE(test::send_unix(server.get(), request.from, "pong"));
    const auto reply = test::receive_unix(client.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, "pong");
    if (GetParam().signal != 0) kill(tap->pid(), GetParam().signal);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients 1, failed 0\n"), std::string::npos) << r.output.err;
    expect_put_back({"client"});
}

TEST_F(DgramTap, AClosedOutputEndsItAsSigpipeWouldWithTheServerPutBack) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);  // nobody reads the tap's lines
    test::Fd out(ends[1]);
    const test::Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Process tap(dgram({"tap", path}), Process::Streams{in.get(), out.get()});
    out = test::Fd();
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    EXPECT_EQ(to_server().bytes, "ping");  // sent on before its line met the closed pipe
    const Finished r = tap.finish();
    EXPECT_EQ(r.signal, SIGPIPE) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients 0, failed 0\n"), std::string::npos) << r.output.err;
    expect_put_back({"client"});
}

TEST_F(DgramTap, RestorePutsTheServerBackAfterAKill) {
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto tap = start();
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    ASSERT_EQ(to_server().bytes, "ping");  // a proxy file beside the server by now
    const std::string left = hidden() + std::to_string(tap->pid());
    kill(tap->pid(), SIGKILL);
    tap->finish();
    ASSERT_EQ(inode_of(left), server_inode);
    const Finished refused = test::run_program(dgram({"tap", path}));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output.err, "dgram: cannot tap " + path + ": a tap that was killed left the server's socket at " +
                                      left + " (dgram tap --restore " + path + " puts it back)\n");
    const Finished restored = test::run_program(dgram({"tap", "--restore", path}));
    EXPECT_EQ(restored.exit_code, 0);
    EXPECT_EQ(restored.output.err, "dgram: the server's socket is back at " + path + " from " + left + "\n");
    expect_put_back({"client"});
    const Finished again = test::run_program(dgram({"tap", "--restore", path}));
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.output.err, "dgram: nothing to restore at " + path + ": no tap's hidden name is beside it\n");
}

TEST_F(DgramTap, ASecondTapOnThePathIsRefused) {
    auto tap = start();
    const Finished second = test::run_program(dgram({"tap", path}));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.output.err, "dgram: cannot tap " + path + ": a tap is on it already (" + hidden() +
                                     std::to_string(tap->pid()) + ")\n");
    kill(tap->pid(), SIGTERM);
    EXPECT_EQ(tap->finish().exit_code, 0);
    expect_put_back();
}

TEST_F(DgramTap, ANewSocketOfTheServersAtThePathStaysAndEndsTheTap) {
    auto tap = start();
    // What the library's set-up does: the file at the path removed, and a
    // socket bound there.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const test::Fd renewed = test::bound_unix_socket(path);
    const ino_t renewed_inode = inode_of(path);
    const Finished r = tap->finish(5000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.err.find("tap: to server 0, to clients 0, failed 0\ndgram: " + path +
                                " was taken over by another process\n"),
              std::string::npos)
        << r.output.err;
    EXPECT_EQ(inode_of(path), renewed_inode);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"server"});
}

TEST_F(DgramTap, ADgramRecvAtThePathGoesOnReceivingThroughIt) {
    // dgram's own runs watch their path once a second: a tap there is no
    // take-over, for the two seconds it lasts.
    const std::string at = dir.file("recv");
    Process recv(dgram({"recv", "unix", at, "-c", "2", "-w", "20"}));
    ASSERT_TRUE(recv.wait_for_err("dgram: receiving on " + at + "\n")) << recv.err_so_far();
    Process tap(dgram({"tap", at, "-w", "2"}));
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + at)) << tap.err_so_far();
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    ASSERT_TRUE(test::send_unix(client.get(), at, "tapped"));
    const std::string proxy = dir.file(".recv.dgram-tap-" + std::to_string(tap.pid()) + ".0");
    const Finished tapped = tap.finish();
    EXPECT_EQ(tapped.exit_code, 0) << tapped.output.err;
    ASSERT_TRUE(test::send_unix(client.get(), at, "direct"));
    const Finished r = recv.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "dgram: receiving on " + at + "\nrecv: received 2 datagrams, 12 bytes, 0 truncated\n");
    EXPECT_EQ(r.output.out, proxy + " 6 tapped\n" + dir.file("client") + " 6 direct\n");
}

// What is at the path, made by the row's set-up, and why a tap refuses it.
struct Refused : test::Case {
    void (*make)(const std::string& path, test::Fd* keep);
    std::string why;
};

class DgramTapRefused : public test::Dgram, public ::testing::WithParamInterface<Refused> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramTapRefused,
    ::testing::Values(Refused{{"DeadPath"},
                              [](const std::string& path, test::Fd*) { test::bound_unix_socket(path); },
                              "no socket answers there"},
                      Refused{{"RegularFile"},
                              [](const std::string& path, test::Fd*) { test::write_file(path, "not a socket"); },
                              "it is a regular file, not a socket"},
                      Refused{{"StreamSocket"},
                              [](const std::string& path, test::Fd* keep) {
                                  *keep = test::Fd(socket(AF_UNIX, SOCK_STREAM, 0));
                                  const sockaddr_un at = test::unix_address(path);
                                  EXPECT_EQ(bind(keep->get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
                                  EXPECT_EQ(listen(keep->get(), 1), 0);
                              },
                              "it is a stream or seqpacket socket, not a datagram socket"},
                      Refused{{"Nothing"}, [](const std::string&, test::Fd*) {}, "No such file or directory"}),
    test::CaseName());

TEST_P(DgramTapRefused, WithALineSayingWhyAndTouchesNothing) {
    const std::string path = dir.file("server");
    test::Fd keep;
    GetParam().make(path, &keep);
    const ino_t before = inode_of(path);
    const Finished r = test::run_program(dgram({"tap", path}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "dgram: cannot tap " + path + ": " + GetParam().why + "\n");
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(dir.entries().size(), before == 0 ? 0U : 1U);
}

}  // namespace
