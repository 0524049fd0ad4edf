// dgram tap, driven as a program between a Unix-domain server and its
// clients, all real sockets at paths of a temp dir: what each side gets,
// what the tap prints, and the server's path put back at every end.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dgram/core/tap.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/fd.h"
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
    // The same with at most `descriptors` open at once, its limit set by a
    // shell before it runs.
    std::unique_ptr<Process> start_with_descriptors(int descriptors) {
        std::vector<std::string> argv = dgram({"tap", path});
        argv.insert(argv.begin(),
                    {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptors) + " && exec \"$@\"", "sh"});
        auto tap = std::make_unique<Process>(argv);
        EXPECT_TRUE(tap->wait_for_err("dgram: tapping " + path)) << tap->err_so_far();
        return tap;
    }
    // The hidden name the tap gave the server's socket.
    std::string hidden() const { return dir.file(".server.dgram-tap-"); }
    // The lock of the taps on the path, kept once made.
    static constexpr const char* kLock = ".server.dgram-tap.lock";
    // What the server gets next, with the proxy it came from.
    test::UnixDatagram to_server() const {
        auto d = test::receive_unix(server.get());
        return d ? *d : test::UnixDatagram{"(nothing)", ""};
    }
    // The server's path is its own socket again, the tap's names are gone
    // but for the lock, and a client reaches the server there directly.
    void expect_put_back(const std::vector<std::string>& others = {}) const { expect_back(server_inode, others); }
    // The same for the server's socket file `inode`.
    void expect_back(ino_t inode, const std::vector<std::string>& others) const {
        EXPECT_EQ(inode_of(path), inode) << "the server's socket is not back at its path";
        std::vector<std::string> expected = others;
        expected.emplace_back("server");
        expected.emplace_back(kLock);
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
    // The column names the client either way; the unbound one by its pid,
    // and a reply to the proxy unbound clients share by no one.
    const std::string a_name = dir.file("a");
    const std::string b_name = dir.file("b");
    EXPECT_EQ(r.output.out, "> " + a_name + " 8 from a\\x00\\xff\n< " + a_name + " 4 to a\n< " + a_name +
                                " 10 to a again\n> " + b_name + " 6 from b\n< " + b_name +
                                " 6 to b\\x00\\x01\n> pid:" + std::to_string(getpid()) + " 6 from u\n< - 4 to u\n");
    const std::string first = r.output.err.substr(0, r.output.err.find('\n') + 1);
    EXPECT_EQ(first,
              "dgram: tapping " + path + ", the server's socket also at " + hidden() + std::to_string(pid) + "\n");
    EXPECT_EQ(r.output.err.substr(first.size()),
              "tap: to server 3, to clients 3, failed 0\n"
              "tap: 1 reply to an unbound client\n");
    expect_put_back({"a", "b"});
}

// The figures alone, on SIGUSR1 and at the end, and both ways forwarded as
// ever, with no line per datagram.
TEST_F(DgramTap, QuietForwardsBothWaysAndPrintsOnlyTheFigures) {
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto tap = start({"-q", "-c", "4"});
    for (const char* request : {"one", "two"}) ASSERT_TRUE(test::send_unix(client.get(), path, request));
    const test::UnixDatagram first = to_server();
    EXPECT_EQ(first.bytes, "one");
    EXPECT_EQ(to_server().bytes, "two");
    EXPECT_TRUE(test::figures_reach(*tap, "tap: to server 2, to clients 0, failed 0\n")) << tap->err_so_far();
    for (const char* reply : {"re:one", "re:two"}) {
        ASSERT_TRUE(test::send_unix(server.get(), first.from, reply));
        const auto got = test::receive_unix(client.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, reply);
    }
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out, "");
    const std::string end = "tap: to server 2, to clients 2, failed 0\n";
    ASSERT_GE(r.output.err.size(), end.size()) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.size() - end.size()), end) << r.output.err;
    expect_put_back({"client"});
}

// The line names the paths as a datagram's line would: it stays one line
// whatever bytes they hold.
TEST(DgramTapStartLine, NamesThePathsAsADatagramsLineWould) {
    const test::TempDir dir;
    const std::string path = dir.file("a\nb\xff");
    const test::Fd server = test::bound_unix_socket(path);
    Process tap(dgram({"tap", path, "-w", "0.1"}));
    const pid_t pid = tap.pid();
    const Finished r = tap.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::string escaped = dir.path() + "/a\\nb\\xff";
    EXPECT_EQ(r.output.err.substr(0, r.output.err.find('\n') + 1),
              "dgram: tapping " + escaped + ", the server's socket also at " + dir.path() + "/.a\\nb\\xff.dgram-tap-" +
                  std::to_string(pid) + "\n");
}

TEST_F(DgramTap, AnAbstractClientGetsItsReplyFromThePath) {
    const std::string name = "dgram-tap-test-" + std::to_string(getpid());
    const test::Fd client = test::bound_abstract_socket(name);
    auto tap = start({"-c", "2", "-j"});
    ASSERT_TRUE(test::send_unix(client.get(), path, "hi"));
    const test::UnixDatagram request = to_server();
    EXPECT_EQ(request.bytes, "hi");
    ASSERT_TRUE(test::send_unix(server.get(), request.from, "ho"));
    const auto reply = test::receive_unix(client.get());
    ASSERT_TRUE(reply) << "the abstract client had no reply";
    EXPECT_EQ(reply->bytes, "ho");
    EXPECT_EQ(reply->from, path) << "the reply does not come from the server's path";
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::string ids = R"("pid":)" + std::to_string(getpid()) + R"(,"uid":)" + std::to_string(geteuid()) +
                            R"(,"gid":)" + std::to_string(getegid());
    EXPECT_EQ(r.output.out,
              R"({"direction":">","from":"@)" + name + R"(","to":")" + path + R"(","kind":"abstract",)" + ids +
                  R"(,"length":2,"hex":"6869","text":"hi","base64":"aGk="})"
                  "\n" +
                  R"({"direction":"<","from":")" + path + R"(","to":"@)" + name + R"(","kind":"abstract",)" + ids +
                  R"(,"length":2,"hex":"686f","text":"ho","base64":"aG8="})"
                  "\n");
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients 1, failed 0\n"), std::string::npos) << r.output.err;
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
    EXPECT_EQ(r.output.out, "> " + shown + " 4 ping\n< " + shown + " 4 pong\n");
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
    EXPECT_EQ(r.output.err.find("not shown"), std::string::npos) << "the reader went; it did not fall behind";
    expect_put_back({"client"});
}

// The output's reader gone while clients' datagrams wait at the tap's
// socket: the end still forwards each of them, its lines dropped.
TEST_F(DgramTap, AClosedOutputStillForwardsWhatIsQueuedAtTheEnd) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    test::Fd out(ends[1]);
    const test::Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Process tap(dgram({"tap", path}), Process::Streams{in.get(), out.get()});
    out = test::Fd();
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
    ASSERT_TRUE(tap.stop());
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(test::send_unix(client.get(), path, "q" + std::to_string(i)));
    kill(tap.pid(), SIGCONT);
    const Finished r = tap.finish();
    EXPECT_EQ(r.signal, SIGPIPE) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 8, to clients 0, failed 0\n"), std::string::npos) << r.output.err;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(to_server().bytes, "q" + std::to_string(i));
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
    const Finished restore = test::run_program(dgram({"tap", "--restore", path}));
    EXPECT_EQ(restore.exit_code, 1);
    EXPECT_EQ(restore.output.err, "dgram: cannot restore " + path + ": a tap is on it already (" + hidden() +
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
    std::vector<std::string> entries = dir.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{kLock, "server"}));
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
    const std::string proxy = dir.file(".recv.dgram-tap-" + std::to_string(tap.pid()) + ".1");
    const Finished tapped = tap.finish();
    EXPECT_EQ(tapped.exit_code, 0) << tapped.output.err;
    ASSERT_TRUE(test::send_unix(client.get(), at, "direct"));
    const Finished r = recv.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "dgram: receiving on " + at + "\nrecv: received 2 datagrams, 12 bytes, 0 truncated\n");
    EXPECT_EQ(r.output.out, proxy + " 6 tapped\n" + dir.file("client") + " 6 direct\n");
}

TEST_F(DgramTap, OfFiveTapsStartedAtOnceExactlyOneRunsAndTheServerGetsItsPathBack) {
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        std::vector<std::unique_ptr<Process>> taps;
        taps.reserve(5);
        for (int i = 0; i < 5; ++i) taps.push_back(std::make_unique<Process>(dgram({"tap", path})));
        const Process* running = nullptr;
        for (const auto& tap : taps) {
            ASSERT_TRUE(tap->wait_for_err("\n")) << tap->err_so_far();
            if (tap->err_so_far().rfind("dgram: tapping ", 0) != 0) continue;
            EXPECT_EQ(running, nullptr) << "two taps run, in round " << round;
            running = tap.get();
        }
        ASSERT_NE(running, nullptr) << "no tap runs, in round " << round;
        const std::string refused = "dgram: cannot tap " + path + ": a tap is on it already (" + hidden() +
                                    std::to_string(running->pid()) + ")\n";
        kill(running->pid(), SIGTERM);
        for (const auto& tap : taps) {
            const Finished r = tap->finish();
            EXPECT_EQ(r.exit_code, tap.get() == running ? 0 : 1) << r.output.err;
            if (tap.get() != running) {
                EXPECT_EQ(r.output.err, refused);
            }
        }
        expect_put_back();
    }
}

// What a tap that was killed left: the server's socket at the hidden name,
// still answering there, or dead, its server restarted at the path; or,
// killed between its link and its bind, a second name of the server's
// socket still at the path.
struct Leftover : test::Case {
    bool restarted;
    std::string line;  // what the next tap or restore says of the hidden name, %s for it
    bool before_bind = false;
};

class DgramTapAfterAKill : public DgramTap, public ::testing::WithParamInterface<Leftover> {
protected:
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    ino_t at_path = server_inode;  // the server's socket file once the row is set up

    // The hidden name the killed tap left, with a proxy file beside it.
    std::string kill_a_tap() {
        if (GetParam().before_bind) return link_as_a_dead_tap();
        auto tap = start();
        EXPECT_TRUE(test::send_unix(client.get(), path, "ping"));
        EXPECT_EQ(to_server().bytes, "ping");
        std::string left = hidden() + std::to_string(tap->pid());
        kill(tap->pid(), SIGKILL);
        tap->finish();
        EXPECT_EQ(inode_of(left), server_inode);
        if (GetParam().restarted) {
            // What a server's restart does: its old socket closed, and a new
            // one bound at the path, over the dead tap's file.
            server = test::Fd();
            EXPECT_EQ(unlink(path.c_str()), 0);
            server = test::bound_unix_socket(path);
            at_path = inode_of(path);
        }
        return left;
    }
    // What SIGKILL just after the link leaves, the link made by hand: the
    // kernel gives no hold between the two calls. The pid is a dead one's.
    std::string link_as_a_dead_tap() const {
        Process gone({"/bin/true"});
        std::string left = hidden() + std::to_string(gone.pid());
        EXPECT_EQ(gone.finish().exit_code, 0);
        EXPECT_EQ(link(path.c_str(), left.c_str()), 0);
        return left;
    }
    std::string said(const std::string& left) const {
        std::string line = GetParam().line;
        return line.replace(line.find("%s"), 2, left);
    }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramTapAfterAKill,
    ::testing::Values(
        Leftover{{"ServerLives"}, false, "dgram: the server's socket is back at SERVER from %s\n"},
        Leftover{{"ServerRestarted"}, true, "dgram: removed %s, the hidden name of a server that has gone\n"},
        Leftover{
            {"KilledBetweenTheLinkAndTheBind"}, false, "dgram: the server's socket is back at SERVER from %s\n", true}),
    test::CaseName());

TEST_P(DgramTapAfterAKill, ANewTapPutsWhatItLeftRightAndRuns) {
    const std::string left = kill_a_tap();
    auto tap = start({"-c", "2"});
    ASSERT_TRUE(test::send_unix(client.get(), path, "again"));
    const test::UnixDatagram request = to_server();
    EXPECT_EQ(request.bytes, "again");
    EXPECT_EQ(request.from.rfind(hidden() + std::to_string(tap->pid()) + ".", 0), 0U) << request.from;
    ASSERT_TRUE(test::send_unix(server.get(), request.from, "back"));
    const auto reply = test::receive_unix(client.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, "back");
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::string first = said(left);
    if (const size_t at = first.find("SERVER"); at != std::string::npos) first.replace(at, 6, path);
    EXPECT_EQ(r.output.err.substr(0, first.size()), first) << r.output.err;
    expect_back(at_path, {"client"});
}

TEST_P(DgramTapAfterAKill, RestorePutsWhatItLeftRight) {
    const std::string left = kill_a_tap();
    const Finished r = test::run_program(dgram({"tap", "--restore", path}));
    EXPECT_EQ(r.exit_code, 0);
    std::string line = said(left);
    if (const size_t at = line.find("SERVER"); at != std::string::npos) line.replace(at, 6, path);
    EXPECT_EQ(r.output.err, line);
    expect_back(at_path, {"client"});
}

// How the server's side ends while the tap runs: its path removed (the
// tap's socket there, as the server thinks its own), with its socket closed
// or not, and the tap left to see it or stopped at once.
struct ServerEnd : test::Case {
    bool closes;      // the server's socket closed once the path is removed
    int stop;         // a signal sent to the tap just after; 0: none
    int status;       // the tap's
    std::string end;  // its last line, %s for the path; empty: the figures are its last
};

class DgramTapServerEnd : public DgramTap, public ::testing::WithParamInterface<ServerEnd> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramTapServerEnd,
    ::testing::Values(ServerEnd{{"ItRemovesThePathAsItExits"}, true, 0, 1, "dgram: the server at %s has gone\n"},
                      ServerEnd{{"ItRemovesThePathAsItExitsJustBeforeAStop"}, true, SIGTERM, 0, ""},
                      ServerEnd{{"ThePathIsRemovedWhileItLives"}, false, 0, 1, "dgram: %s was removed\n"}),
    test::CaseName());

TEST_P(DgramTapServerEnd, TheServerGetsItsPathBackOnlyWhileItLives) {
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto tap = start();
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    ASSERT_EQ(to_server().bytes, "ping");  // a proxy file beside the server by now
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (GetParam().closes) server = test::Fd();
    if (GetParam().stop != 0) kill(tap->pid(), GetParam().stop);
    const Finished r = tap->finish(5000);
    EXPECT_EQ(r.exit_code, GetParam().status) << r.output.err;
    std::string end = "tap: to server 1, to clients 0, failed 0\n" + GetParam().end;
    if (const size_t at = end.find("%s"); at != std::string::npos) end.replace(at, 2, path);
    ASSERT_GE(r.output.err.size(), end.size()) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.size() - end.size()), end) << r.output.err;
    if (!GetParam().closes) return expect_put_back({"client"});
    EXPECT_EQ(test::file_type(path), test::FileType::none) << "the dead server's file was put back at its path";
    std::vector<std::string> entries = dir.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{kLock, "client"}));
}

TEST_F(DgramTap, AServerThatExitsLeavingItsPathFailsTheForwardsAndGetsItsFileBack) {
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto tap = start({"-w", "2"});  // two looks at the path at least
    server = test::Fd();
    ASSERT_TRUE(test::send_unix(client.get(), path, "ping"));
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("\ntap: to server 0, to clients 0, failed 1\n"
                                "tap: failed sends: 1 ECONNREFUSED (Connection refused)\n"),
              std::string::npos)
        << r.output.err;
    EXPECT_EQ(inode_of(path), server_inode) << "the server's file is not back as it left it";
    std::vector<std::string> entries = dir.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{kLock, "client", "server"}));
}

TEST_F(DgramTap, OnASymbolicLinkItTapsTheTargetAndOneTapExcludesTheOther) {
    const std::string link = dir.file("log");
    ASSERT_EQ(symlink("server", link.c_str()), 0);  // relative, as from the link's directory
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto on_link = std::make_unique<Process>(dgram({"tap", link}));
    const std::string hidden_name = hidden() + std::to_string(on_link->pid());
    ASSERT_TRUE(on_link->wait_for_err("dgram: tapping " + path + " (the target of " + link +
                                      "), the server's socket also at " + hidden_name + "\n"))
        << on_link->err_so_far();
    ASSERT_TRUE(test::send_unix(client.get(), link, "via the link"));
    const test::UnixDatagram request = to_server();
    EXPECT_EQ(request.bytes, "via the link");
    EXPECT_EQ(request.from.rfind(hidden_name + ".", 0), 0U) << request.from;
    const Finished on_target = test::run_program(dgram({"tap", path}));
    EXPECT_EQ(on_target.exit_code, 1);
    EXPECT_EQ(on_target.output.err, "dgram: cannot tap " + path + ": a tap is on it already (" + hidden_name + ")\n");
    // --restore follows the link too.
    kill(on_link->pid(), SIGKILL);
    on_link->finish();
    const Finished restored = test::run_program(dgram({"tap", "--restore", link}));
    EXPECT_EQ(restored.exit_code, 0);
    EXPECT_EQ(restored.output.err, "dgram: the server's socket is back at " + path + " from " + hidden_name + "\n");
    EXPECT_EQ(test::file_type(link), test::FileType::symlink);
    auto tap = start();
    const Finished second = test::run_program(dgram({"tap", link}));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.output.err, "dgram: cannot tap " + link + ": a tap is on it already (" + hidden() +
                                     std::to_string(tap->pid()) + ")\n");
    kill(tap->pid(), SIGTERM);
    EXPECT_EQ(tap->finish().exit_code, 0);
    expect_put_back({"client", "log"});
}

// A server that answers each request `late` after it came, and not before
// every one of `requests` has come (or the time is up), with "re: " and the
// request, at the proxy it came from; on a thread of the test.
class LateServer {
public:
    LateServer(int fd, size_t requests, std::chrono::milliseconds late)
        : thread_([this, fd, requests, late] { serve(fd, requests, late); }) {}
    ~LateServer() { join(); }
    LateServer(const LateServer&) = delete;
    LateServer& operator=(const LateServer&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    size_t replied() const { return replied_; }                 // the replies the proxies took
    std::set<std::string> proxies() const { return proxies_; }  // where the requests came from

private:
    using Clock = std::chrono::steady_clock;
    void serve(int fd, size_t requests, std::chrono::milliseconds late) {
        std::vector<std::pair<Clock::time_point, test::UnixDatagram>> came;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        while (came.size() < requests && Clock::now() < end) {
            if (auto d = test::receive_unix(fd, 100)) came.emplace_back(Clock::now(), *d);
        }
        for (const auto& [when, request] : came) {
            proxies_.insert(request.from);
            std::this_thread::sleep_until(when + late);
            // A closed proxy's name is gone: the reply finds no one.
            if (test::send_unix(fd, request.from, "re: " + request.bytes)) ++replied_;
        }
    }
    size_t replied_ = 0;
    std::set<std::string> proxies_;
    std::thread thread_;
};

// What each client got within a bound: its datagrams, read until `total`
// have come to them all or the time is up.
std::vector<std::vector<std::string>> replies_to(const std::vector<test::Fd>& clients, size_t total, int timeout_ms) {
    std::vector<std::vector<std::string>> got(clients.size());
    std::vector<pollfd> ready;
    ready.reserve(clients.size());
    for (const test::Fd& c : clients) ready.push_back({c.get(), POLLIN, 0});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t n = 0; n < total && std::chrono::steady_clock::now() < end;) {
        if (poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (size_t i = 0; i < ready.size(); ++i) {
            if ((ready[i].revents & POLLIN) == 0) continue;
            while (auto d = test::receive_datagram(clients[i].get(), 0)) {
                got[i].push_back(*d);
                ++n;
            }
        }
    }
    return got;
}

// The tap's figures line, as numbers.
struct TapCounts {
    long to_server = -1;
    long to_clients = -1;
    long failed = -1;
};

TapCounts counts_in(const std::string& err) {
    TapCounts c;
    const size_t at = err.find("tap: to server ");
    if (at != std::string::npos)
        std::sscanf(err.c_str() + at, "tap: to server %ld, to clients %ld, failed %ld", &c.to_server, &c.to_clients,
                    &c.failed);
    return c;
}

TEST_F(DgramTap, ALateServerAndMoreClientsThanProxiesGiveEachClientItsOwnReplyOrNoneAndCountTheClosed) {
    constexpr size_t kClients = 12;  // past the cap of 4, within the server's lateness
    constexpr size_t kCap = 4;
    std::vector<test::Fd> clients;
    clients.reserve(kClients);
    for (size_t i = 0; i < kClients; ++i) clients.push_back(test::bound_unix_socket(dir.file("c" + std::to_string(i))));
    auto tap = start({"--max-clients", std::to_string(kCap)});
    LateServer late(server.get(), kClients, std::chrono::milliseconds(500));
    for (size_t i = 0; i < kClients; ++i) ASSERT_TRUE(test::send_unix(clients[i].get(), path, std::to_string(i)));
    late.join();
    const auto got = replies_to(clients, late.replied(), 3000);
    const std::string closed_line =
        "tap: 8 proxies closed before their idle time (the cap of 4): a late reply is lost\n";
    EXPECT_TRUE(test::figures_reach(*tap, "tap: to server 12, to clients 4, failed 0\n" + closed_line))
        << tap->err_so_far();
    kill(tap->pid(), SIGTERM);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // The closed proxies' names were never given again.
    EXPECT_EQ(late.proxies().size(), kClients);
    // The first clients' proxies were closed at the cap, the least recently
    // used first: their replies found no one. Every other client got its own.
    const size_t closed = kClients - kCap;
    for (size_t i = 0; i < kClients; ++i) {
        const std::vector<std::string> own =
            i < closed ? std::vector<std::string>{} : std::vector<std::string>{"re: " + std::to_string(i)};
        EXPECT_EQ(got[i], own) << "client " << i;
    }
    EXPECT_EQ(late.replied(), kCap);
    const std::string end = "tap: to server 12, to clients 4, failed 0\n" + closed_line;
    EXPECT_NE(r.output.err.find(end), std::string::npos) << r.output.err;
}

TEST_F(DgramTap, WithFortyDescriptorsSixtyClientsOneAfterAnotherEachGetTheirReply) {
    const std::unique_ptr<Process> limited = start_with_descriptors(40);
    Process& tap = *limited;
    std::vector<test::Fd> clients;
    for (int i = 0; i < 60 && !HasFailure(); ++i) {
        clients.push_back(test::bound_unix_socket(dir.file("c" + std::to_string(i))));
        ASSERT_TRUE(test::send_unix(clients.back().get(), path, "ping " + std::to_string(i)));
        const test::UnixDatagram request = to_server();
        ASSERT_EQ(request.bytes, "ping " + std::to_string(i)) << tap.err_so_far();
        ASSERT_TRUE(test::send_unix(server.get(), request.from, "pong " + std::to_string(i)));
        EXPECT_EQ(test::receive_datagram(clients.back().get()), "pong " + std::to_string(i)) << "client " << i;
    }
    kill(tap.pid(), SIGTERM);
    const Finished r = tap.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 60, to clients 60, failed 0\n"), std::string::npos) << r.output.err;
}

// The proxies hold every descriptor the limit allows, so that the tap has
// none left for its look at the server's hidden name: a probe it cannot
// make is no sign that the server has gone.
TEST_F(DgramTap, WithEveryDescriptorAProxysThePathRemovedWhileTheServerLivesIsPutBack) {
    const std::unique_ptr<Process> limited = start_with_descriptors(16);
    Process& tap = *limited;
    std::vector<test::Fd> clients;
    for (int i = 0; i < 20 && !HasFailure(); ++i) {
        clients.push_back(test::bound_unix_socket(dir.file("c" + std::to_string(i))));
        ASSERT_TRUE(test::send_unix(clients.back().get(), path, "ping " + std::to_string(i)));
        ASSERT_EQ(to_server().bytes, "ping " + std::to_string(i)) << tap.err_so_far();
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    const Finished r = tap.finish(5000);
    EXPECT_EQ(r.exit_code, 1) << r.output.err;
    const std::string end = "dgram: " + path + " was removed\n";
    ASSERT_GE(r.output.err.size(), end.size()) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.size() - end.size()), end) << r.output.err;
    EXPECT_EQ(inode_of(path), server_inode) << "the live server lost its path";
}

TEST_F(DgramTap, LoggerAsAnUnboundClientReachesTheServerThroughIt) {
    if (access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/logger (util-linux)";
    auto tap = start({"-c", "1"});
    const Finished logger =
        test::run_program({"/usr/bin/logger", "--socket-errors=on", "-u", path, "hello through the tap"});
    EXPECT_EQ(logger.exit_code, 0) << logger.output.err;
    const test::UnixDatagram request = to_server();
    EXPECT_NE(request.bytes.find("hello through the tap"), std::string::npos) << request.bytes;
    EXPECT_EQ(request.from.rfind(hidden(), 0), 0U) << "not from a proxy beside the server: " << request.from;
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out.rfind("> pid:", 0), 0U) << r.output.out;
    EXPECT_NE(r.output.out.find("hello through the tap"), std::string::npos) << r.output.out;
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients 0, failed 0\n"), std::string::npos) << r.output.err;
}

// A path of `length` characters, with a live server at it: the tap's
// longest name beside it, a proxy's, is the path and 36 characters more.
struct PathLength : test::Case {
    size_t length;
    bool runs;
};

class DgramTapPathLength : public test::Dgram, public ::testing::WithParamInterface<PathLength> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramTapPathLength,
                         ::testing::Values(PathLength{{"SixtyFourRuns"}, 64, true},
                                           PathLength{{"SixtyFiveIsRefused"}, 65, false}),
                         test::CaseName());

TEST_P(DgramTapPathLength, TheTapsNamesMustFitTheLibrarysHundredCharacters) {
    const std::string path = test::path_of_length(dir, GetParam().length);
    const test::Fd server = test::bound_unix_socket(path);
    const ino_t before = inode_of(path);
    if (GetParam().runs) {
        Process tap(dgram({"tap", path}));
        EXPECT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
        kill(tap.pid(), SIGTERM);
        EXPECT_EQ(tap.finish().exit_code, 0);
        EXPECT_EQ(inode_of(path), before);
        return;
    }
    const Finished r = test::run_program(dgram({"tap", path}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "dgram: cannot tap " + path +
                                ": the tap's names beside it would be longer than 100 characters (up to 101, a "
                                "proxy's with a 7-digit pid and a 16-digit count)\n");
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(dir.entries().size(), 1U);
}

constexpr uid_t kNobody = 65534;

// A directory where every user may make a socket, as /run/app would be for
// its server's user.
class DgramTapUsers : public test::Dgram {
protected:
    void SetUp() override {
        if (const std::string why = test::why_not_as(kNobody); !why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    }
    const std::string path = dir.file("server");
};

TEST_F(DgramTapUsers, AnotherUsersServerKeepsItsOwnerGroupAndModeAndAThirdUserIsServed) {
    const mode_t before = umask(0111);  // the server's socket file: 0666
    Process server(test::dgram_as(kNobody, {"recv", "unix", path, "-c", "2", "-w", "10"}));
    umask(before);
    ASSERT_TRUE(server.wait_for_err("dgram: receiving on " + path + "\n")) << server.err_so_far();
    struct stat own {};
    ASSERT_EQ(lstat(path.c_str(), &own), 0);
    ASSERT_EQ(own.st_mode & 07777, 0666U);
    Process tap(dgram({"tap", path, "-c", "1"}));
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
    const std::string proxy = dir.file(".server.dgram-tap-" + std::to_string(tap.pid()) + ".");
    struct stat tapped {};
    ASSERT_EQ(lstat(path.c_str(), &tapped), 0);
    EXPECT_NE(tapped.st_ino, own.st_ino) << "the tap is not at the path";
    EXPECT_EQ(tapped.st_uid, kNobody);
    EXPECT_EQ(tapped.st_gid, kNobody);
    EXPECT_EQ(tapped.st_mode & 07777, 0666U);
    // A client of a third user, neither root nor the server's.
    const Finished client = test::in_child([this] {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody - 1, kNobody - 1, kNobody - 1) != 0 ||
            setresuid(kNobody - 1, kNobody - 1, kNobody - 1) != 0)
            return 100;
        const test::Fd fd = test::unix_socket();
        return test::send_unix(fd.get(), path, "hello") ? 0 : errno;
    });
    EXPECT_EQ(client.exit_code, 0) << "the client's send failed with errno " << client.exit_code;
    const Finished tapped_run = tap.finish();
    EXPECT_EQ(tapped_run.exit_code, 0) << tapped_run.output.err;
    EXPECT_EQ(inode_of(path), own.st_ino) << "the server's socket is not back at its path";
    const test::Fd direct = test::unix_socket();
    ASSERT_TRUE(test::send_unix(direct.get(), path, "direct"));
    const Finished received = server.finish();
    EXPECT_EQ(received.exit_code, 0) << received.output.err;
    EXPECT_EQ(received.output.out.rfind(proxy, 0), 0U) << received.output.out;
    EXPECT_NE(received.output.out.find(" 5 hello\n- 6 direct\n"), std::string::npos) << received.output.out;
}

TEST_F(DgramTapUsers, ATapThatIsNotRootSaysOnceThatTheServerSeesItsCredentials) {
    Process server(test::dgram_as(kNobody, {"recv", "unix", path, "-c", "1", "-w", "10"}));
    ASSERT_TRUE(server.wait_for_err("dgram: receiving on " + path + "\n")) << server.err_so_far();
    Process tap(test::dgram_as(kNobody, {"tap", path, "-c", "1"}));
    const std::string said = "dgram: not root: the server sees the tap's credentials, not the clients'\n";
    ASSERT_TRUE(tap.wait_for_err(said)) << tap.err_so_far();
    const test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "hello"));
    const pid_t pid = tap.pid();
    const Finished r = tap.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "dgram: tapping " + path + ", the server's socket also at " +
                                dir.file(".server.dgram-tap-" + std::to_string(pid)) + "\n" + said +
                                "tap: to server 1, to clients 0, failed 0\n");
    EXPECT_EQ(r.output.out, "> pid:" + std::to_string(getpid()) + " 5 hello\n");
    EXPECT_EQ(server.finish().exit_code, 0);
}

// A server run as `uid` in a child, its socket at path of mode 0666, that
// answers one request with "re: " and it, at the proxy it came from; the
// child's exit code is 0 once the reply was taken, else the errno.
int serve_one_as(uid_t uid, const std::string& path, int ready) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 100;
    umask(0111);
    const test::Fd fd = test::bound_unix_socket(path);
    if (write(ready, "r", 1) != 1) return 101;
    const auto request = test::receive_unix(fd.get(), 5000);
    if (!request) return 102;
    return test::send_unix(fd.get(), request->from, "re: " + request->bytes) ? 0 : errno;
}

TEST_F(DgramTapUsers, AnotherUsersServerRepliesToTheProxiesAndAThirdUserGetsThem) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const test::Fd ready_in(ready[0]);
    const test::Fd ready_out(ready[1]);
    test::Finished served;
    std::thread server([&] { served = test::in_child([&] { return serve_one_as(kNobody, path, ready_out.get()); }); });
    pollfd up{ready_in.get(), POLLIN, 0};
    const bool started = poll(&up, 1, 5000) == 1;
    Process tap(dgram({"tap", path, "-c", "2"}));
    const bool tapping = started && tap.wait_for_err("dgram: tapping " + path);
    // A client of a third user, bound in the directory: the reply comes from the path.
    const Finished client = test::in_child([this, tapping] {
        if (!tapping || setgroups(0, nullptr) != 0 || setresgid(kNobody - 1, kNobody - 1, kNobody - 1) != 0 ||
            setresuid(kNobody - 1, kNobody - 1, kNobody - 1) != 0)
            return 100;
        const test::Fd fd = test::bound_unix_socket(dir.file("client"));
        if (!test::send_unix(fd.get(), path, "hello")) return errno;
        const auto reply = test::receive_unix(fd.get(), 3000);
        return reply && reply->bytes == "re: hello" && reply->from == path ? 0 : 101;
    });
    if (!tapping) kill(tap.pid(), SIGTERM);
    const Finished tapped = tap.finish();
    server.join();
    ASSERT_TRUE(tapping) << tap.err_so_far();
    EXPECT_EQ(served.exit_code, 0) << "the server's reply to the proxy failed with errno " << served.exit_code;
    EXPECT_EQ(client.exit_code, 0) << "the client's send failed with errno " << client.exit_code
                                   << ", or its reply did not come (101)";
    EXPECT_EQ(tapped.exit_code, 0) << tapped.output.err;
    EXPECT_NE(tapped.output.err.find("tap: to server 1, to clients 1, failed 0\n"), std::string::npos)
        << tapped.output.err;
}

// The owner and group of the server's socket file, and why a tap run as
// nobody cannot give its own socket them.
struct Owner : test::Case {
    uid_t uid;
    gid_t gid;
    std::string why;
};

class DgramTapOwner : public DgramTapUsers, public ::testing::WithParamInterface<Owner> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramTapOwner,
    ::testing::Values(Owner{{"AnotherOwner"},
                            0,
                            kNobody,
                            "the server's socket file is owned by uid 0, and a tap run as uid 65534 cannot give its "
                            "own that owner"},
                      Owner{{"AGroupNotTheTaps"},
                            kNobody,
                            0,
                            "the server's socket file has group gid 0, and a tap run as uid 65534 cannot give its "
                            "own that group"}),
    test::CaseName());

TEST_P(DgramTapOwner, IsRefusedBeforeAnythingIsTouched) {
    const test::Fd server = test::bound_unix_socket(path);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), GetParam().uid, GetParam().gid), 0);
    const ino_t before = inode_of(path);
    const Finished r = test::run_program(test::dgram_as(kNobody, {"tap", path}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "dgram: cannot tap " + path + ": " + GetParam().why + "\n");
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"server"});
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

// The credentials a Unix-domain datagram carried to a socket with
// SO_PASSCRED, with its bytes; nothing within timeout_ms.
struct Credited {
    std::string bytes;
    ucred credentials{};
};

std::optional<Credited> receive_credited(int fd, int timeout_ms = 2000) {
    if (!test::readable(fd, timeout_ms)) return std::nullopt;
    std::array<char, 65536> buffer{};
    std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    iovec data{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Credited got{std::string(buffer.data(), static_cast<size_t>(n)), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            std::memcpy(&got.credentials, CMSG_DATA(c), sizeof got.credentials);
    return got;
}

void pass_credentials(int fd) {
    const int on = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
}

// A server's socket at path that every user may send to (mode 0666) and
// that learns each sender's credentials.
test::Fd credited_server_at(const std::string& path) {
    const mode_t before = umask(0111);
    test::Fd fd = test::bound_unix_socket(path);
    umask(before);
    pass_credentials(fd.get());
    return fd;
}

// The length of a Unix-domain datagram queue here: a socket's is fixed when
// it is made.
long queue_length() {
    long qlen = 0;
    if (FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "re")) {
        if (std::fscanf(f, "%ld", &qlen) != 1) qlen = 0;
        std::fclose(f);
    }
    return qlen;
}

TEST_F(DgramTap, AServerThatStopsReadingForTwoSecondsGetsAllThirtyBlockingSends) {
    auto tap = start();
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    std::atomic<int> sent{0};
    std::thread sends([&] {
        for (int i = 0; i < 30; ++i) {
            if (!test::send_unix(client.get(), path, "n" + std::to_string(i))) return;  // blocking, as logger's are
            ++sent;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the server does not read
    // Its queue, the one datagram the tap holds and the tap's own queue at
    // the path, each queue one past its length: the rest of the sends wait.
    if (2 * (queue_length() + 1) + 1 < 30) {
        EXPECT_LT(sent.load(), 30) << "the client's sends did not wait";
    }
    std::vector<std::string> got(30);
    for (std::string& one : got) one = to_server().bytes;
    sends.join();
    EXPECT_EQ(sent.load(), 30);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "n" + std::to_string(i));
    kill(tap->pid(), SIGTERM);  // not -c: its 30th might still wait for room when it came
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 30, to clients 0, failed 0\n"), std::string::npos) << r.output.err;
}

// Held for the server, or still queued at the tap's socket once the end
// has given the server 0.1 s to take them: each counted.
TEST_F(DgramTap, WhatIsHeldForAServerThatNeverReadsIsCountedAtTheEnd) {
    // The kernel takes one past the queue's length before it is full.
    const long room = queue_length() + 1;
    ASSERT_GT(room, 1);
    auto tap = start({"-w", "1"});
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    // The server's queue filled, one held by the tap, two at its path.
    for (long i = 0; i < room + 3; ++i) ASSERT_TRUE(test::send_unix(client.get(), path, "n" + std::to_string(i)));
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::string end = "tap: to server " + std::to_string(room) +
                            ", to clients 0, failed 0\ntap: 1 not forwarded at the end\n"
                            "tap: 2 taken from its queue at the end, not forwarded\n";
    ASSERT_GE(r.output.err.size(), end.size()) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.size() - end.size()), end) << r.output.err;
    EXPECT_EQ(test::drain(server.get(), 100, 100).size(), static_cast<size_t>(room));
}

TEST_F(DgramTap, AClientThatDoesNotReadForTwoSecondsMakesTheServersSendsWaitAndGetsEveryReply) {
    constexpr int kReplies = 2000;  // past what the server's send buffer holds
    auto tap = start();
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    ASSERT_TRUE(test::send_unix(client.get(), path, "hi"));
    const test::UnixDatagram request = to_server();
    ASSERT_EQ(request.bytes, "hi");
    std::atomic<int> sent{0};
    std::thread replies([&] {
        for (int i = 0; i < kReplies; ++i) {
            if (!test::send_unix(server.get(), request.from, "r" + std::to_string(i))) return;
            ++sent;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the client does not read
    EXPECT_LT(sent.load(), kReplies) << "the server's sends did not wait";
    int in_order = 0;
    for (int i = 0; i < kReplies; ++i) {
        const auto got = test::receive_datagram(client.get(), 3000);
        if (!got) break;
        if (*got == "r" + std::to_string(i)) ++in_order;
    }
    replies.join();
    EXPECT_EQ(sent.load(), kReplies);
    EXPECT_EQ(in_order, kReplies);
    kill(tap->pid(), SIGTERM);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients " + std::to_string(kReplies) + ", failed 0\n"),
              std::string::npos)
        << r.output.err;
}

// A tap whose standard output is a pipe that nobody reads while it runs;
// what the pipe took is read once it has ended.
class DgramTapStalled : public DgramTap {
protected:
    std::unique_ptr<Process> start_stalled(const std::vector<std::string>& args) {
        const test::Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::vector<std::string> argv{"tap", path};
        argv.insert(argv.end(), args.begin(), args.end());
        auto tap = std::make_unique<Process>(dgram(argv), Process::Streams{in.get(), stalled.writer()});
        stalled.give_up_writer();
        EXPECT_TRUE(tap->wait_for_err("dgram: tapping " + path)) << tap->err_so_far();
        return tap;
    }
    long lines_taken() const { return stalled.lines_taken(); }
    // The count of "tap: L lines not shown: ..."; -1 without that line.
    static long not_shown(const std::string& err) {
        const size_t at = err.find(" not shown: the output did not keep up\n");
        if (at == std::string::npos) return -1;
        const size_t start = err.rfind("tap: ", at);
        return std::stol(err.substr(start + 5));
    }
    test::StalledReader stalled;
};

TEST_F(DgramTapStalled, UnderThreeThousandRequestsAndRepliesEndsOnTimeAndEveryReplyArrives) {
    using Clock = std::chrono::steady_clock;
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto tap = start_stalled({"-w", "1.5"});
    const auto started = Clock::now();
    std::atomic<bool> done{false};
    std::thread echo([&] {
        while (!done) {
            const auto request = test::receive_unix(server.get(), 100);
            if (request) test::send_unix(server.get(), request->from, "re: " + request->bytes);
        }
    });
    // One at a time, each answered before the next, and none after 1.2 s: a
    // request still on its way when the tap ends could lose its reply with
    // the proxy. A busy machine makes fewer; lines of some 450 bytes fill
    // the pipe all the same.
    const std::string padding(400, '.');
    int answered = 0;
    for (int i = 0; i < 3000 && answered == i && Clock::now() - started < std::chrono::milliseconds(1200); ++i) {
        const std::string request = std::to_string(i) + padding;
        if (!test::send_unix(client.get(), path, request)) break;
        if (test::receive_datagram(client.get(), 2000) == "re: " + request) ++answered;
    }
    const Finished r = tap->finish();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    done = true;
    echo.join();
    EXPECT_GE(answered, 200) << r.output.err;
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took, 2.0) << r.output.err;
    const TapCounts counts = counts_in(r.output.err);
    EXPECT_EQ(counts.to_server, answered) << r.output.err;
    EXPECT_EQ(counts.to_clients, answered) << "a reply did not reach its client: " << r.output.err;
    EXPECT_EQ(counts.failed, 0) << r.output.err;
    EXPECT_EQ(not_shown(r.output.err) + lines_taken(), 2L * answered) << r.output.err;
}

// A stop while the reader has stalled and datagrams keep coming: the tap
// never waits for the reader, and ends at once with the server put back.
class DgramTapStalledStop : public DgramTapStalled, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, DgramTapStalledStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_P(DgramTapStalledStop, EndsAtOnceWithTheServerPutBack) {
    using Clock = std::chrono::steady_clock;
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    auto tap = start_stalled({});
    const std::string line(4000, 'x');  // the pipe is full after 16
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(test::send_unix(client.get(), path, line));
        ASSERT_TRUE(test::receive_unix(server.get(), 2000)) << i;
    }
    const auto stopped = Clock::now();
    kill(tap->pid(), GetParam());
    const Finished r = tap->finish();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took.count(), MY_SOCKET_SANITIZED ? 3000 : 1000);
    EXPECT_NE(r.output.err.find("tap: to server 100, to clients 0, failed 0\n"), std::string::npos) << r.output.err;
    EXPECT_EQ(not_shown(r.output.err) + lines_taken(), 100) << r.output.err;
    expect_put_back({"client"});
}

// A reader that takes 4 KiB every 80 ms holds the tap's end no longer than
// a stalled one: its time limit ends it on time.
TEST_F(DgramTap, ATricklingReaderDoesNotHoldItsTimeLimitUp) {
    using Clock = std::chrono::steady_clock;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const test::Fd reader_end(ends[0]);
    test::Fd out(ends[1]);
    const test::Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Process tap(dgram({"tap", path, "-w", "1"}), Process::Streams{in.get(), out.get()});
    out = test::Fd();
    const auto started = Clock::now();
    std::thread slow([&] {
        char chunk[4096];
        for (int i = 0; i < 400 && read(reader_end.get(), chunk, sizeof chunk) > 0; ++i) usleep(80000);
    });
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    const std::string line(4000, 'x');
    for (int i = 0; i < 300 && test::send_unix(client.get(), path, line); ++i) test::receive_unix(server.get(), 1000);
    const Finished r = tap.finish();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    slow.join();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(took, 2.0) << r.output.err;
}

TEST_F(DgramTapStalled, LinesPastFourMiBAreDroppedAndCountedWhileTheServiceGoesOn) {
    constexpr int kDatagrams = 1200;  // of 4,000 bytes: over 4.8 MB of lines
    const std::string big(4000, 'x');
    auto tap = start_stalled({"-c", std::to_string(kDatagrams)});
    const test::Fd client = test::bound_unix_socket(dir.file("client"));
    int arrived = 0;
    std::thread reads([&] {
        while (arrived < kDatagrams && test::receive_datagram(server.get(), 3000) == big) ++arrived;
    });
    for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(test::send_unix(client.get(), path, big));
    reads.join();
    const Finished r = tap->finish();
    EXPECT_EQ(arrived, kDatagrams);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 1200, to clients 0, failed 0\n"), std::string::npos) << r.output.err;
    const long dropped = not_shown(r.output.err);
    // What the 4 MiB buffer could not hold, at the least.
    EXPECT_GT(dropped, kDatagrams - static_cast<long>((4 << 20) / big.size())) << r.output.err;
    EXPECT_EQ(dropped + lines_taken(), kDatagrams) << r.output.err;
}

TEST_F(DgramTap, AKeptAliveUnboundClientIsShownByItsPidAndTheServerSeesItsCredentials) {
    pass_credentials(server.get());
    const test::Fd client = test::unix_socket();
    auto tap = start({"-c", "1", "-j"});
    ASSERT_TRUE(test::send_unix(client.get(), path, "hello"));
    const auto got = receive_credited(server.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "hello");
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(r.output.out, R"({"direction":">","from":"pid:)" + pid + R"(","to":")" + path +
                                R"(","kind":"unbound","pid":)" + pid + R"(,"uid":)" + std::to_string(geteuid()) +
                                R"(,"gid":)" + std::to_string(getegid()) +
                                R"(,"length":5,"hex":"68656c6c6f","text":"hello","base64":"aGVsbG8="})"
                                "\n");
    if (geteuid() != 0) {
        EXPECT_EQ(got->credentials.pid, tap->pid()) << "a tap that is not root sends its own";
        return;
    }
    EXPECT_EQ(got->credentials.pid, getpid()) << "the server does not see the client's pid";
    EXPECT_EQ(got->credentials.uid, geteuid());
}

// A server that attributes what reaches it by credentials, as a syslog
// daemon does: each datagram's bytes and the credentials it carried, read
// on a thread of its own as soon as they come. Its socket has mode 0666.
class CountingServer {
public:
    explicit CountingServer(const std::string& path) : fd_(credited_server_at(path)) {
        reader_ = std::thread([this] {
            while (!stop_)
                if (auto d = receive_credited(fd_.get(), 20)) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    got_.push_back(std::move(*d));
                }
        });
    }
    ~CountingServer() {
        stop_ = true;
        reader_.join();
    }
    CountingServer(const CountingServer&) = delete;
    CountingServer& operator=(const CountingServer&) = delete;
    std::vector<Credited> got() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    size_t count() const { return got().size(); }
    // True once n datagrams have come, within timeout_ms.
    bool wait_for(size_t n, int timeout_ms = 5000) const {
        for (int waited = 0; count() < n; waited += 5) {
            if (waited >= timeout_ms) return false;
            usleep(5000);
        }
        return true;
    }
    // How many datagrams came as each uid.
    std::map<uid_t, size_t> by_uid() const {
        std::map<uid_t, size_t> n;
        for (const Credited& d : got()) ++n[d.credentials.uid];
        return n;
    }

private:
    test::Fd fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Credited> got_;
    std::thread reader_;
};

// In a forked child: the process becomes uid, with gid uid and no other
// group, and so loses every privilege; false when it could not.
bool become(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// The end of a send that no socket took: the path missing for a moment at
// the tap's start (ENOENT), the tap's socket shut at its end (EPIPE) or
// closed (ECONNREFUSED). A client sends again, as logger does.
bool not_taken(int err) { return err == ENOENT || err == EPIPE || err == ECONNREFUSED; }

// Sends "N" for N = 0, 1, ... to path, blocking, each again while no
// socket took it, until `stop` is readable or `most` have gone; a connected
// client connects again first. Writes how many went to `report`; false
// when a send failed otherwise.
bool send_numbered(const std::string& path, bool connected, int stop, int report, long most) {
    const sockaddr_un to = dgram::unix_address(path);
    const socklen_t length = dgram::unix_address_length(path);
    test::Fd fd = test::unix_socket();
    bool ok = !connected || connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) == 0;
    long sent = 0;
    for (; ok && sent < most && !(sent % 64 == 0 && test::readable(stop, 0)); ++sent) {
        const std::string n = std::to_string(sent);
        // At once, so that a datagram meets every moment of the tap's start.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (true) {
            const ssize_t r =
                connected ? send(fd.get(), n.data(), n.size(), 0)
                          : sendto(fd.get(), n.data(), n.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
            if (r >= 0) break;
            if (!not_taken(errno) || std::chrono::steady_clock::now() > give_up) {
                ok = false;
                break;
            }
            sched_yield();
            // A refused connect is the next send's to see.
            if (connected) {
                fd = test::unix_socket();
                static_cast<void>(connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length));
            }
        }
    }
    return write(report, &sent, sizeof sent) == sizeof sent && ok;
}

// Root's tap, a server of root's, and clients of any user: a directory
// every user may reach, as /run or /dev/log's is.
class DgramTapCredentials : public test::Dgram {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, for a tap that passes the clients' credentials on";
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(report_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        for (const int fd : {stop_[0], stop_[1], report_[0], report_[1]})
            if (fd >= 0) close(fd);
    }
    // Clients, each in a child of its own, sending numbered datagrams as
    // send_numbered() does, as uid, until stop_clients().
    void start_clients(uid_t uid, const std::vector<bool>& connected, long most = 1000000) {
        for (const bool c : connected)
            clients_.emplace_back([this, uid, c, most] {
                const Finished f = test::in_child(
                    [&] { return become(uid) && send_numbered(path, c, stop_[0], report_[1], most) ? 0 : 1; });
                failed_ += f.exit_code == 0 ? 0 : 1;
            });
    }
    // Stops them; how many datagrams they sent in all.
    long stop_clients() {
        EXPECT_EQ(write(stop_[1], "s", 1), 1);  // left unread: each client sees it
        for (std::thread& t : clients_) t.join();
        long all = 0;
        for (size_t i = 0; i < clients_.size(); ++i) {
            long sent = 0;
            if (read(report_[0], &sent, sizeof sent) == sizeof sent) all += sent;
        }
        EXPECT_EQ(failed_.load(), 0) << "a client's send failed";
        return all;
    }
    const std::string path = dir.file("server");

private:
    int stop_[2] = {-1, -1};
    int report_[2] = {-1, -1};
    std::vector<std::thread> clients_;
    std::atomic<int> failed_{0};
};

// The count in a tap's end line "tap: N TEXT", 0 without one.
long count_of(const std::string& err, const std::string& text) {
    const size_t at = err.find(text);
    if (at == std::string::npos) return 0;
    const size_t start = err.rfind("tap: ", at) + 5;
    return std::stol(err.substr(start, at - start));
}

// The datagrams of the tap's end lines: held, and taken from its queue.
long lost_at_the_end(const std::string& err) {
    return count_of(err, " not forwarded at the end\n") +
           count_of(err, " taken from its queue at the end, not forwarded\n");
}

// Its socket at the path learns credentials before its bind: no datagram
// of the flood reaches it without them, and none goes on as root's.
TEST_F(DgramTapCredentials, StartedUnderAnotherUsersFloodItPassesNoDatagramAsRoots) {
    CountingServer server(path);
    start_clients(kNobody, {false});
    ASSERT_TRUE(server.wait_for(500)) << "the flood did not come";
    Process tap(dgram({"tap", path}));
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
    ASSERT_TRUE(server.wait_for(server.count() + 2000)) << tap.err_so_far();
    kill(tap.pid(), SIGINT);
    const Finished tapped = tap.finish();
    ASSERT_TRUE(server.wait_for(server.count() + 500)) << "the flood did not reach the server again";
    const long sent = stop_clients();
    const long lost = lost_at_the_end(tapped.output.err);
    server.wait_for(static_cast<size_t>(sent - lost), 2000);
    EXPECT_EQ(server.by_uid(), (std::map<uid_t, size_t>{{kNobody, sent - lost}})) << tapped.output.err;
    EXPECT_EQ(tapped.exit_code, 0) << tapped.output.err;
    EXPECT_NE(tapped.output.err.find(", failed 0\n"), std::string::npos) << tapped.output.err;
    EXPECT_EQ(count_of(tapped.output.err, " forwarded without the client's credentials\n"), 0) << tapped.output.err;
}

// Sent, ended and reaped before the tap forwards it, whether the tap is
// held up (stopped here) or holds a datagram for a full server: the pid is
// no one's, and the datagram goes with the tap's pid and the client's own
// uid and gid, never root's.
struct Gone : test::Case {
    bool server_full;  // else the tap is stopped
};

class DgramTapGone : public DgramTapCredentials, public ::testing::WithParamInterface<Gone> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramTapGone,
                         ::testing::Values(Gone{{"WhileTheTapIsStopped"}, false},
                                           Gone{{"WhileTheTapHoldsADatagramForAFullServer"}, true}),
                         test::CaseName());

TEST_P(DgramTapGone, AClientThatHasGoneIsForwardedWithTheTapsPidAndItsOwnUidAndGid) {
    const test::Fd server = credited_server_at(path);
    auto tap = std::make_unique<Process>(dgram({"tap", path}));
    ASSERT_TRUE(tap->wait_for_err("dgram: tapping " + path)) << tap->err_so_far();
    // Ahead of it, when the server is full: the server's queue filled, and
    // one more that the tap holds.
    const long ahead = GetParam().server_full ? queue_length() + 2 : 0;
    const test::Fd root_client = test::unix_socket();
    for (long i = 0; i < ahead; ++i) ASSERT_TRUE(test::send_unix(root_client.get(), path, "n" + std::to_string(i)));
    if (GetParam().server_full) {
        ASSERT_TRUE(test::figures_reach(*tap, "tap: to server " + std::to_string(ahead - 1) + ","))
            << tap->err_so_far();
    } else {
        ASSERT_TRUE(tap->wait_until_waiting(SIGTERM)) << tap->err_so_far();
        ASSERT_EQ(kill(tap->pid(), SIGSTOP), 0);
    }
    const Finished client = test::in_child([this] {
        const test::Fd fd = test::unix_socket();
        return become(kNobody) && test::send_unix(fd.get(), path, "bye") ? 0 : 1;
    });
    EXPECT_EQ(client.exit_code, 0);
    if (!GetParam().server_full) {
        ASSERT_EQ(kill(tap->pid(), SIGCONT), 0);
    }
    std::optional<Credited> got;
    for (long i = 0; i <= ahead; ++i) got = receive_credited(server.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "bye");
    EXPECT_EQ(got->credentials.pid, tap->pid());
    EXPECT_EQ(got->credentials.uid, kNobody);
    EXPECT_EQ(got->credentials.gid, kNobody);
    kill(tap->pid(), SIGTERM);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server " + std::to_string(ahead + 1) +
                                ", to clients 0, failed 0\n"
                                "tap: 1 forwarded with the tap's pid (the client had gone), its uid and gid kept\n"),
              std::string::npos)
        << r.output.err;
}

// What the clients had queued at the tap's socket when it ended goes on to
// the server, a connected client's and an unconnected one's; the connected
// one's next send fails, and once it connects again it reaches the server.
TEST_F(DgramTapCredentials, WhatIsQueuedAtItsSocketWhenItEndsReachesTheServer) {
    CountingServer server(path);
    auto tap = std::make_unique<Process>(dgram({"tap", path}));
    ASSERT_TRUE(tap->wait_for_err("dgram: tapping " + path)) << tap->err_so_far();
    const sockaddr_un at = dgram::unix_address(path);
    const test::Fd connected = test::unix_socket();
    ASSERT_EQ(connect(connected.get(), reinterpret_cast<const sockaddr*>(&at), dgram::unix_address_length(path)), 0);
    const test::Fd unconnected = test::unix_socket();
    ASSERT_TRUE(tap->wait_until_waiting(SIGTERM)) << tap->err_so_far();
    ASSERT_EQ(kill(tap->pid(), SIGSTOP), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send(connected.get(), "c", 1, 0), 1) << std::strerror(errno);
        ASSERT_TRUE(test::send_unix(unconnected.get(), path, "u"));
    }
    // It wakes to the stop: the six were never read before it.
    ASSERT_EQ(kill(tap->pid(), SIGTERM), 0);
    ASSERT_EQ(kill(tap->pid(), SIGCONT), 0);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.find("tap: ")), "tap: to server 6, to clients 0, failed 0\n");
    ASSERT_TRUE(server.wait_for(6)) << server.count();
    EXPECT_EQ(send(connected.get(), "c", 1, 0), -1);
    EXPECT_TRUE(errno == ECONNREFUSED || errno == EPIPE) << std::strerror(errno);
    const test::Fd again = test::unix_socket();
    ASSERT_EQ(connect(again.get(), reinterpret_cast<const sockaddr*>(&at), dgram::unix_address_length(path)), 0);
    ASSERT_EQ(send(again.get(), "d", 1, 0), 1);
    ASSERT_TRUE(server.wait_for(7));
    std::string bytes;
    for (const Credited& d : server.got()) bytes += d.bytes;
    EXPECT_EQ(bytes, "cucucud");
}

// Ended with SIGINT under four senders, two connected and two not, each
// sending again what no socket took: every datagram reaches the server,
// once, or is in the tap's figures.
TEST_F(DgramTapCredentials, EndedUnderFourSendersEveryDatagramReachesTheServerOrAFigure) {
    CountingServer server(path);
    Process tap(dgram({"tap", path}));
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
    start_clients(kNobody, {true, true, false, false});
    ASSERT_TRUE(server.wait_for(4000)) << tap.err_so_far();
    kill(tap.pid(), SIGINT);
    const Finished tapped = tap.finish();
    ASSERT_TRUE(server.wait_for(server.count() + 1000)) << "the senders did not reach the server again";
    const long sent = stop_clients();
    const long lost = lost_at_the_end(tapped.output.err);
    EXPECT_TRUE(server.wait_for(static_cast<size_t>(sent - lost), 2000));
    EXPECT_EQ(server.count(), static_cast<size_t>(sent - lost)) << tapped.output.err;
    std::set<std::string> distinct;
    for (const Credited& d : server.got()) distinct.insert(std::to_string(d.credentials.pid) + ":" + d.bytes);
    EXPECT_EQ(distinct.size(), server.count()) << "a datagram came twice";
    EXPECT_EQ(tapped.exit_code, 0) << tapped.output.err;
    EXPECT_NE(tapped.output.err.find(", failed 0\n"), std::string::npos) << tapped.output.err;
}

// logger(1) connects its socket to the path, so through the tap it is
// connected to the tap's; when the tap ends, its next send fails and it
// connects again, to the server: every line arrives, once, in order.
TEST_F(DgramTapCredentials, LoggerConnectedToTheTapReachesTheServerAfterItsEnd) {
    if (access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "needs logger (bsdutils)";
    CountingServer server(path);
    auto tap = std::make_unique<Process>(dgram({"tap", path}));
    ASSERT_TRUE(tap->wait_for_err("dgram: tapping " + path)) << tap->err_so_far();
    Process logger({"/usr/bin/logger", "-u", path, "-t", "t"}, Process::Piped{});
    for (int i = 1; i <= 5; ++i) logger.write_input("line " + std::to_string(i) + "\n");
    ASSERT_TRUE(server.wait_for(5)) << tap->err_so_far();
    kill(tap->pid(), SIGINT);
    const Finished tapped = tap->finish();
    EXPECT_EQ(tapped.exit_code, 0) << tapped.output.err;
    for (int i = 6; i <= 10; ++i) logger.write_input("line " + std::to_string(i) + "\n");
    logger.close_input();
    const Finished logged = logger.finish();
    EXPECT_EQ(logged.exit_code, 0) << logged.output.err;
    ASSERT_TRUE(server.wait_for(10, 2000)) << server.count();
    const std::vector<Credited> got = server.got();
    ASSERT_EQ(got.size(), 10U);
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string line = "line " + std::to_string(i + 1);
        EXPECT_EQ(got[i].bytes.substr(got[i].bytes.size() - line.size()), line) << got[i].bytes;
    }
}

// A sender the tap cannot name (pid 0: the tap in a pid namespace of its
// own, the client outside it) still goes as its own uid and gid, never as
// the tap's, root's.
TEST_F(DgramTapCredentials, AClientTheTapCannotNameStillGoesAsItsOwnUser) {
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare (util-linux)";
    const test::Fd server = credited_server_at(path);
    std::vector<std::string> argv = dgram({"tap", path, "-c", "1"});
    argv.insert(argv.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
    Process tap(argv);
    ASSERT_TRUE(tap.wait_for_err("dgram: tapping " + path)) << tap.err_so_far();
    const Finished client = test::in_child([this] {
        const test::Fd fd = test::unix_socket();
        return become(kNobody) && test::send_unix(fd.get(), path, "hi") ? 0 : 1;
    });
    EXPECT_EQ(client.exit_code, 0);
    const std::optional<Credited> got = receive_credited(server.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "hi");
    EXPECT_EQ(got->credentials.uid, kNobody) << "went as root's";
    EXPECT_EQ(got->credentials.gid, kNobody);
    const Finished r = tap.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("tap: to server 1, to clients 0, failed 0\n"
                                "tap: 1 forwarded without the client's credentials\n"),
              std::string::npos)
        << r.output.err;
}

// A connected client blocked on the tap's full queue when it ends: what it
// had queued goes on before the socket is shut, so that its datagrams
// reach the server in the order it sent them, those it sends after
// connecting again to the server included.
TEST_F(DgramTapCredentials, AClientBlockedOnTheTapsFullQueueKeepsItsOrderAcrossTheEnd) {
    CountingServer server(path);
    auto tap = std::make_unique<Process>(dgram({"tap", path}));
    ASSERT_TRUE(tap->wait_until_waiting(SIGTERM)) << tap->err_so_far();
    ASSERT_EQ(kill(tap->pid(), SIGSTOP), 0);
    // Far more than the queue holds: the client waits for room, stopped tap.
    const long count = 4 * (queue_length() + 1);
    start_clients(0, {true}, count);
    usleep(100000);
    ASSERT_EQ(kill(tap->pid(), SIGTERM), 0);
    ASSERT_EQ(kill(tap->pid(), SIGCONT), 0);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(stop_clients(), count);
    ASSERT_TRUE(server.wait_for(static_cast<size_t>(count))) << r.output.err;
    const std::vector<Credited> got = server.got();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, std::to_string(i)) << r.output.err;
}

// The path removed just before the end, with datagrams queued: the look
// that tells the server still answers takes its moment, and the queue
// still has the end's whole time to go on.
TEST_F(DgramTap, WhatIsQueuedGoesOnWhenThePathWasRemovedJustBeforeTheEnd) {
    auto tap = start();
    const test::Fd client = test::unix_socket();
    ASSERT_TRUE(test::send_unix(client.get(), path, "first"));  // it has just looked at the path
    ASSERT_EQ(to_server().bytes, "first");
    ASSERT_EQ(kill(tap->pid(), SIGSTOP), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::send_unix(client.get(), path, "q" + std::to_string(i)));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(kill(tap->pid(), SIGTERM), 0);
    ASSERT_EQ(kill(tap->pid(), SIGCONT), 0);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err.substr(r.output.err.find("tap: ")), "tap: to server 4, to clients 0, failed 0\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(to_server().bytes, "q" + std::to_string(i));
    EXPECT_EQ(inode_of(path), server_inode);
}

// -c N ends the run after N; what the clients had queued by then goes on
// to the server too, and is printed, as every datagram forwarded is.
TEST_F(DgramTap, CountEndsTheRunAndWhatWasQueuedStillGoesOnAndIsShown) {
    auto tap = start({"-c", "2"});
    ASSERT_TRUE(tap->wait_until_waiting(SIGTERM)) << tap->err_so_far();
    ASSERT_EQ(kill(tap->pid(), SIGSTOP), 0);
    const test::Fd client = test::unix_socket();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(test::send_unix(client.get(), path, "m" + std::to_string(i)));
    ASSERT_EQ(kill(tap->pid(), SIGCONT), 0);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(std::count(r.output.out.begin(), r.output.out.end(), '\n'), 6) << r.output.out;
    EXPECT_NE(r.output.err.find("tap: to server 6, to clients 0, failed 0\n"), std::string::npos) << r.output.err;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(to_server().bytes, "m" + std::to_string(i));
}

// The CPU time process pid has used so far, user and system, in ms.
long cpu_ms_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream after_name(fields.substr(fields.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && after_name >> field; ++i)
        if (i >= 14) ticks += std::stol(field);  // utime, stime
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// A client that never reads its replies, and a server whose replies to it
// wait for room while its own queue fills with the client's requests: the
// tap holds a reply and a request at once, and waits for either side's
// room without spinning.
TEST_F(DgramTap, HoldingAReplyAndARequestAtOnceItWaitsWithoutSpinning) {
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        const timeval wait{0, 200000};  // each reply waits for room, boundedly
        setsockopt(server.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        while (!stop)
            if (auto d = test::receive_unix(server.get(), 50)) test::send_unix(server.get(), d->from, d->bytes);
    });
    auto tap = start();
    // Its requests keep coming, each waiting 10 ms at most for room.
    std::thread requests([&] {
        const test::Fd client = test::bound_unix_socket(dir.file("client"));  // never reads
        const timeval wait{0, 10000};
        setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        while (!stop) test::send_unix(client.get(), path, "x");
    });
    usleep(300000);
    const long before = cpu_ms_of(tap->pid());
    usleep(1000000);
    const long used = cpu_ms_of(tap->pid()) - before;
    stop = true;
    requests.join();
    echo.join();
    kill(tap->pid(), SIGTERM);
    const Finished r = tap->finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_LT(used, 200) << "ms of CPU in 1 s of waiting";
}

}  // namespace
