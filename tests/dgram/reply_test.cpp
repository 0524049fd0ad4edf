// dgram send --wait: the replies to what it sends, taken on its own socket
// and printed as recv prints them, against a small echo peer of the test's.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::Finished;
using test::Process;

// The peer the test plays: a UDP socket on loopback, or a Unix-domain
// socket at a path of the temp dir. It takes the request and answers its
// sender.
class Peer {
public:
    Peer(bool udp, const std::string& path) : udp_(udp) {
        if (!udp_) unix_ = test::bound_unix_socket(path);
        name_ = udp_ ? "127.0.0.1:" + std::to_string(ntohs(udp_peer_.port())) : path;
    }
    // Where send sends, as its endpoint's words.
    std::vector<std::string> endpoint() const { return {udp_ ? "udp" : "unix", name_}; }
    // Its name in the lines that show a reply.
    const std::string& name() const { return name_; }
    // The next request's bytes; its sender is the one to answer.
    std::string take() {
        if (udp_) {
            auto d = udp_peer_.receive();
            if (!d) return "(nothing)";
            udp_sender_ = d->from;
            return {d->bytes.begin(), d->bytes.end()};
        }
        auto d = test::receive_unix(unix_.get());
        if (!d) return "(nothing)";
        unix_sender_ = d->from;
        return d->bytes;
    }
    const std::string& unix_sender() const { return unix_sender_; }
    void answer(const std::string& reply) const {
        if (!udp_) {
            EXPECT_TRUE(test::send_unix(unix_.get(), unix_sender_, reply));
            return;
        }
        EXPECT_EQ(sendto(udp_peer_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&udp_sender_),
                         sizeof udp_sender_),
                  static_cast<ssize_t>(reply.size()));
    }

private:
    bool udp_;
    test::UdpPeer udp_peer_;
    test::Fd unix_;
    std::string name_;
    sockaddr_in udp_sender_{};
    std::string unix_sender_;
};

class DgramReply : public test::Dgram {
protected:
    // send --wait S with args, its input written and then closed once the
    // peer has had the request and sent its replies.
    Finished exchange(Peer& peer, std::vector<std::string> args, const std::string& input,
                      const std::vector<std::string>& replies, std::string* request = nullptr) {
        std::vector<std::string> words = {"send"};
        for (const std::string& w : peer.endpoint()) words.push_back(w);
        words.insert(words.end(), args.begin(), args.end());
        Process p(dgram(words), Process::Piped{});
        p.write_input(input);
        const std::string got = peer.take();
        if (request != nullptr) *request = got;
        for (const std::string& r : replies) peer.answer(r);
        p.close_input();
        return p.finish();
    }
};

struct Replies : test::Case {
    bool udp;
    std::vector<std::string> args;  // after the endpoint; FROM stands for a path of the temp dir
    std::string input;
    std::string request;  // what the peer takes
    std::vector<std::string> replies;
    std::string shown;  // on the standard output; PEER stands for the peer's name
};

class DgramReplies : public DgramReply, public ::testing::WithParamInterface<Replies> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramReplies,
    ::testing::Values(
        Replies{{"UdpOneReply"}, true, {}, "ping\n", "ping", {"pong"}, "PEER 4 pong\n"},
        Replies{{"UdpTwoReplies"}, true, {}, "ping\n", "ping", {"pong", "again"}, "PEER 4 pong\nPEER 5 again\n"},
        Replies{{"UnixAtItsTempPath"}, false, {}, "ping\n", "ping", {"pong"}, "PEER 4 pong\n"},
        Replies{{"UnixAtItsFromPath"},
                false,
                {"--from", "FROM"},
                "ping\n",
                "ping",
                {"pong", "again"},
                "PEER 4 pong\nPEER 5 again\n"},
        Replies{{"HexInputTextReply"}, true, {"-x"}, "70 69 6e 67\n", "ping", {"pong"}, "PEER 4 pong\n"},
        Replies{{"ReplyHex"}, false, {"--reply-hex"}, "ping\n", "ping", {"\x01\xff"}, "PEER 2 01ff\n"},
        Replies{{"Json"},
                true,
                {"-j"},
                "ping\n",
                "ping",
                {"pong"},
                "{\"from\":\"PEER\",\"addr\":\"127.0.0.1\",\"port\":PORT,\"length\":4,\"hex\":\"706f6e67\",\"text\":"
                "\"pong\","
                "\"base64\":\"cG9uZw==\"}\n"},
        Replies{{"Hexdump"},
                false,
                {"-C"},
                "ping\n",
                "ping",
                {"pong"},
                "PEER 4\n  00000000  70 6f 6e 67                                       |pong|\n  00000004\n"}),
    test::CaseName());

TEST_P(DgramReplies, ArePrintedAsRecvPrintsThemWithTheFigures) {
    Peer peer(GetParam().udp, dir.file("server"));
    std::vector<std::string> args = {"--wait", "0.5"};
    for (const std::string& a : GetParam().args) args.push_back(a == "FROM" ? dir.file("client") : a);
    std::string request;
    const Finished r = exchange(peer, args, GetParam().input, GetParam().replies, &request);
    EXPECT_EQ(request, GetParam().request);
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    std::string shown = GetParam().shown;
    for (size_t at; (at = shown.find("PEER")) != std::string::npos;) shown.replace(at, 4, peer.name());
    // A UDP peer's port alone, in a JSON line.
    for (size_t at; (at = shown.find("PORT")) != std::string::npos;)
        shown.replace(at, 4, peer.name().substr(peer.name().rfind(':') + 1));
    EXPECT_EQ(r.output.out, shown);
    EXPECT_EQ(r.output.err, "send: sent 1, replies " + std::to_string(GetParam().replies.size()) +
                                (GetParam().udp ? ", dropped 0\n" : "\n"));
    if (!GetParam().udp) {
        // The sender's own path, where the replies came back to.
        const bool from = !GetParam().args.empty() && GetParam().args[0] == "--from";
        if (from)
            EXPECT_EQ(peer.unix_sender(), dir.file("client"));
        else
            EXPECT_EQ(peer.unix_sender().rfind("/tmp/dgram.", 0), 0U) << peer.unix_sender();
        EXPECT_EQ(test::file_type(peer.unix_sender()), test::FileType::none);
    }
}

// A reply from a Unix-domain sender of a name that once was read past
// sun_path or taken for another kind: printed whole, as its own kind.
enum class Form { whole, relative, abstract };

struct Replier : test::Case {
    Form form;
    std::string bound;  // relative: the path in the temp dir; abstract: the name, the test's pid after it
    std::string text;   // the reply's line; NAME stands for the name made
    std::string json;
};

class DgramReplier : public DgramReply, public ::testing::WithParamInterface<Replier> {
protected:
    std::string name() const {
        if (GetParam().form == Form::whole) return test::path_of_length(dir, sizeof(sockaddr_un::sun_path));
        return GetParam().bound + (GetParam().form == Form::abstract ? std::to_string(getpid()) : "");
    }
    test::Fd replier() const {
        if (GetParam().form == Form::whole) return test::bound_unix_socket_whole(name());
        if (GetParam().form == Form::abstract) return test::bound_abstract_socket(name());
        return test::bound_unix_socket_in(dir.path(), name());
    }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramReplier,
    ::testing::Values(Replier{{"WholeSunPath"}, Form::whole, "", "NAME 4 pong\n", R"({"from":"NAME","kind":"path",)"},
                      Replier{
                          {"RelativeDash"}, Form::relative, "-", "./NAME 4 pong\n", R"({"from":"NAME","kind":"path",)"},
                      Replier{{"Abstract"},
                              Form::abstract,
                              "dgram-reply-test-",
                              "@NAME 4 pong\n",
                              R"({"from":"@NAME","kind":"abstract",)"}),
    test::CaseName());

TEST_P(DgramReplier, IsPrintedWholeAndAsItsOwnKind) {
    const std::string server_path = dir.file("server");
    const test::Fd server = test::bound_unix_socket(server_path);
    const test::Fd from = replier();
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = {"send", "unix", server_path, "--wait", "5", "-c", "1"};
        if (json) args.emplace_back("-j");
        Process p(dgram(args), "ping\n");
        const auto request = test::receive_unix(server.get());
        ASSERT_TRUE(request);
        ASSERT_TRUE(test::send_unix(from.get(), request->from, "pong"));
        const Finished r = p.finish();
        EXPECT_EQ(r.exit_code, 0) << r.output.err;
        std::string shown = json ? GetParam().json + R"("length":4,"hex":"706f6e67","text":"pong","base64":"cG9uZw=="})"
                                                     "\n"
                                 : GetParam().text;
        shown.replace(shown.find("NAME"), 4, name());
        EXPECT_EQ(r.output.out, shown);
        EXPECT_EQ(r.output.err, "send: sent 1, replies 1\n");
    }
}

TEST_F(DgramReply, TimestampComesFirst) {
    Peer peer(true, "");
    const Finished r = exchange(peer, {"--wait", "0.5", "-t"}, "ping\n", {"pong"});
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z 127\.0\.0\.1:\d+ 4 pong\n)");
    EXPECT_TRUE(std::regex_match(r.output.out, line)) << r.output.out;
}

TEST_F(DgramReply, CountEndsTheWaitAsSoonAsItIsReached) {
    Peer peer(false, dir.file("server"));
    const auto start = std::chrono::steady_clock::now();
    const Finished r = exchange(peer, {"--wait", "30", "-c", "2"}, "ping\n", {"one", "two"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out, peer.name() + " 3 one\n" + peer.name() + " 3 two\n");
    EXPECT_EQ(r.output.err, "send: sent 1, replies 2\n");
}

TEST_F(DgramReply, FewerRepliesThanCountWhenTheWaitRunsOutFail) {
    Peer peer(true, "");
    const Finished r = exchange(peer, {"--wait", "0.3", "-c", "3"}, "ping\n", {"one", "two"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.out, peer.name() + " 3 one\n" + peer.name() + " 3 two\n");
    EXPECT_EQ(r.output.err,
              "send: sent 1, replies 2, dropped 0\ndgram: no datagram for 300 ms after 2 of 3 datagrams\n");
}

TEST_F(DgramReply, EachReplyRestartsTheWait) {
    Peer peer(true, "");
    Process p(dgram({"send", "udp", peer.name(), "--wait", "1.5"}), "ping\n");
    ASSERT_EQ(peer.take(), "ping");
    // 1.8 s in all, each 0.6 s after the one before.
    for (const char* reply : {"one", "two", "three"}) {
        usleep(600000);
        peer.answer(reply);
    }
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.err, "send: sent 1, replies 3, dropped 0\n");
}

TEST_F(DgramReply, TheWaitCountsFromTheLastDatagramNotFromTheEndOfTheInput) {
    Peer peer(true, "");
    Process p(dgram({"send", "udp", peer.name(), "--wait", "2"}), Process::Piped{});
    p.write_input("ping\n");
    ASSERT_EQ(peer.take(), "ping");
    // The input stays open past the wait: at its end the wait is over.
    usleep(3000000);
    p.close_input();
    // A second later, where a wait counted from the end of the input would
    // still take it.
    usleep(1000000);
    peer.answer("late");
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "send: sent 1, replies 0, dropped 0\n");
}

TEST_F(DgramReply, RepliesAreTakenWhileTheInputIsStillOpen) {
    Peer peer(false, dir.file("server"));
    Process p(dgram({"send", "unix", peer.name(), "--wait", "0.2"}), Process::Piped{});
    p.write_input("first\n");
    ASSERT_EQ(peer.take(), "first");
    peer.answer("to the first");
    usleep(200000);
    kill(p.pid(), SIGUSR1);
    EXPECT_TRUE(p.wait_for_err("send: sent 1, replies 1\n")) << p.err_so_far();
    p.write_input("second\n");
    ASSERT_EQ(peer.take(), "second");
    p.close_input();
    const Finished r = p.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.out, peer.name() + " 12 to the first\n");
    EXPECT_EQ(r.output.err, "send: sent 1, replies 1\nsend: sent 2, replies 1\n");
}

TEST_F(DgramReply, NothingSentWaitsAndSaysSo) {
    Peer peer(true, "");
    const Finished r = test::run_program(dgram({"send", "udp", peer.name(), "--wait", "0.1"}), "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.out, "");
    EXPECT_EQ(r.output.err, "send: sent 0, replies 0\n");
}

}  // namespace
