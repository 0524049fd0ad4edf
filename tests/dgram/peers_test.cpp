// The table of peers, in process, on real sockets in a temp dir: one per
// client at a name never given before, open to every user and connected to
// the server; the least recently used one closed at the cap and when the
// descriptors run out, an idle one after its time. Time is passed in, so a
// minute goes by at once.
#include "dgram/core/peers.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "my_socket.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using dgram::PeerClock;
using dgram::Peers;
using std::chrono::seconds;

// A client's address as the caller of the table has it, and its bytes as
// the key.
struct Client {
    sockaddr_un address{};
    socklen_t length = 0;
    std::string key() const { return {reinterpret_cast<const char*>(&address), length}; }
};

Client at(const std::string& path) { return {dgram::unix_address(path), dgram::unix_address_length(path)}; }

Client unbound() {
    Client c;
    c.address.sun_family = AF_UNIX;
    c.length = sizeof c.address.sun_family;
    return c;
}

class DgramPeers : public test::Dgram {
protected:
    // The server's socket at the hidden name, which each peer connects to,
    // and whose name starts the peers' own.
    const std::string hidden = dir.file(".server.dgram-tap-1");
    test::Fd server = test::bound_unix_socket(hidden);
    test::Fd epoll{epoll_create1(EPOLL_CLOEXEC)};
    const PeerClock::time_point t0 = PeerClock::now();

    Peers table(size_t most) const {
        return Peers::named(hidden, dgram::unix_address(hidden), dgram::unix_address_length(hidden), epoll.get(),
                            {most, seconds(60)});
    }
    const Peers::Peer* of(Peers* peers, const Client& client, PeerClock::time_point when) const {
        return peers->of_client(client.key(), client.address, client.length, when);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names = dir.entries();
        std::sort(names.begin(), names.end());
        return names;
    }
    // What the server gets from a peer: who sent it.
    std::string sent_from(const Peers::Peer& peer) const {
        EXPECT_EQ(send(peer.fd.get(), "x", 1, 0), 1) << std::strerror(errno);
        const auto d = test::receive_unix(server.get());
        return d ? d->from : "(nothing)";
    }
};

TEST_F(DgramPeers, OnePerClientEachAtItsOwnHiddenNameWithTheClientsAddress) {
    Peers peers = table(4);
    const Client path = at("/run/a");
    const Client abstract = at(std::string("\0a", 2));
    const Peers::Peer* a = of(&peers, path, t0);
    const Peers::Peer* b = of(&peers, abstract, t0);
    const Peers::Peer* c = of(&peers, unbound(), t0);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr) << std::strerror(errno);
    EXPECT_EQ(of(&peers, path, t0), a);
    EXPECT_EQ(peers.of_fd(b->fd.get(), t0), b);
    EXPECT_EQ(peers.of_fd(server.get(), t0), nullptr);
    EXPECT_TRUE(peers.has(c->fd.get()));
    EXPECT_FALSE(peers.has(server.get()));
    EXPECT_EQ(peers.size(), 3U);
    EXPECT_EQ(sent_from(*a), hidden + ".1");
    EXPECT_EQ(sent_from(*b), hidden + ".2");
    EXPECT_EQ(sent_from(*c), hidden + ".3");
    EXPECT_EQ(files(), (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.1",
                                                 ".server.dgram-tap-1.2", ".server.dgram-tap-1.3"}));
}

// The spare is made ahead of the next new client, bound, connected and
// open to all, and is that client's; it counts toward no cap, is made
// only when asked for, and is not watched until a client has it.
TEST_F(DgramPeers, TheSpareIsTheNextNewClientsAndOutsideTheCap) {
    Peers peers = table(1);
    peers.make_spare();
    peers.make_spare();  // one at a time
    const std::string spare = ".server.dgram-tap-1.1";
    EXPECT_EQ(files(), (std::vector<std::string>{".server.dgram-tap-1", spare}));
    struct stat st {};
    ASSERT_EQ(stat(dir.file(spare).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666U);
    // A datagram waits there, which the set shows only once a client has it.
    ASSERT_TRUE(test::send_unix(server.get(), dir.file(spare), "early"));
    epoll_event ready{};
    EXPECT_EQ(epoll_wait(epoll.get(), &ready, 1, 0), 0);
    const Peers::Peer* a = of(&peers, at("/run/a"), t0);
    ASSERT_NE(a, nullptr) << std::strerror(errno);
    EXPECT_EQ(a->name, hidden + ".1");
    ASSERT_EQ(epoll_wait(epoll.get(), &ready, 1, 0), 1);
    EXPECT_EQ(ready.data.fd, a->fd.get());
    EXPECT_EQ(test::receive_datagram(a->fd.get()), "early");
    EXPECT_EQ(sent_from(*a), hidden + ".1");
    peers.make_spare();
    const Peers::Peer* b = of(&peers, at("/run/b"), t0);
    ASSERT_NE(b, nullptr) << std::strerror(errno);
    EXPECT_EQ(b->name, hidden + ".2");
    EXPECT_EQ(peers.size(), 1U) << "the cap of one holds with a spare beside it";
    peers.make_spare();
    EXPECT_EQ(files(),
              (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.2", ".server.dgram-tap-1.3"}));
}

// A client bound at a name of each form the kernel allows, sending to the
// tap's path as it would; the address recvfrom gives there is kept, and a
// reply sent to it from there reaches the client.
struct ClientName : test::Case {
    enum Form { path, abstract, filling_sun_path } form;
};

class DgramPeerClient : public DgramPeers, public ::testing::WithParamInterface<ClientName> {
protected:
    Client bound_at() const {
        switch (GetParam().form) {
            case ClientName::path: return at(dir.file("client"));
            case ClientName::abstract: return at(std::string(1, '\0') + dir.path());
            case ClientName::filling_sun_path: break;
        }
        // 108 bytes and no terminating zero, which the kernel allows.
        Client whole;
        whole.address.sun_family = AF_UNIX;
        const std::string path = test::path_of_length(dir, sizeof whole.address.sun_path);
        std::memcpy(whole.address.sun_path, path.data(), path.size());
        whole.length = sizeof whole.address;
        return whole;
    }
};

TEST_P(DgramPeerClient, TheClientsAddressIsKeptForItsReplies) {
    const test::Fd front = test::bound_unix_socket(dir.file("front"));  // the tap's socket at the path
    const test::Fd client = test::unix_socket();
    const Client name = bound_at();
    ASSERT_EQ(bind(client.get(), reinterpret_cast<const sockaddr*>(&name.address), name.length), 0)
        << std::strerror(errno);
    ASSERT_TRUE(test::send_unix(client.get(), dir.file("front"), "request"));
    Client from;
    from.length = sizeof from.address;
    char byte = 0;
    ASSERT_EQ(recvfrom(front.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from.address), &from.length), 1);
    if (GetParam().form == ClientName::filling_sun_path) {
        EXPECT_GT(from.length, sizeof from.address) << "the kernel no longer counts the zero past the record";
    }
    Peers peers = table(4);
    const Peers::Peer* peer = peers.of_client(from.key(), from.address, from.length, t0);
    ASSERT_NE(peer, nullptr) << std::strerror(errno);
    EXPECT_EQ(peer->client_length, std::min<socklen_t>(from.length, sizeof from.address));
    EXPECT_EQ(sendto(front.get(), "reply", 5, 0, reinterpret_cast<const sockaddr*>(&peer->client), peer->client_length),
              5)
        << std::strerror(errno);
    EXPECT_EQ(test::receive_datagram(client.get()), "reply");
}

INSTANTIATE_TEST_SUITE_P(Peers, DgramPeerClient,
                         ::testing::Values(ClientName{{"Path"}, ClientName::path},
                                           ClientName{{"Abstract"}, ClientName::abstract},
                                           ClientName{{"PathFillingSunPath"}, ClientName::filling_sun_path}),
                         test::CaseName());

TEST_F(DgramPeers, NamesCountInLowercaseHexUpToSixteenDigits) {
    Peers peers = table(32);
    const std::vector<std::string> counts{"1", "2", "3", "4", "5", "6", "7",  "8", "9",
                                          "a", "b", "c", "d", "e", "f", "10", "11"};
    for (size_t i = 0; i < counts.size(); ++i) {
        const Peers::Peer* peer = of(&peers, at(dir.file("client" + std::to_string(i))), t0);
        ASSERT_NE(peer, nullptr) << std::strerror(errno);
        EXPECT_EQ(sent_from(*peer), hidden + "." + counts[i]);
        EXPECT_EQ(peer->name, hidden + "." + counts[i]);
    }
    // The widest a name gets, which a caller checks against the library's limit.
    EXPECT_EQ(Peers::name_of(hidden, UINT64_MAX), hidden + ".ffffffffffffffff");
    EXPECT_EQ(Peers::longest_name(hidden), Peers::name_of(hidden, UINT64_MAX).size());
}

TEST_F(DgramPeers, TheLeastRecentlyUsedOneGoesFirstAtTheCap) {
    Peers peers = table(2);
    ASSERT_NE(of(&peers, at("a"), t0), nullptr);
    const Peers::Peer* b = of(&peers, at("b"), t0 + seconds(1));
    ASSERT_NE(b, nullptr);
    const int b_fd = b->fd.get();
    of(&peers, at("a"), t0 + seconds(2));  // a used again: b is the least recent now
    const Peers::Peer* c = of(&peers, at("c"), t0 + seconds(3));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(peers.size(), 2U);
    EXPECT_EQ(sent_from(*c), hidden + ".3");
    EXPECT_TRUE(c->fd.get() == b_fd || !peers.has(b_fd)) << "b is still there";
    EXPECT_EQ(files(),
              (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.1", ".server.dgram-tap-1.3"}));
}

TEST_F(DgramPeers, OneIdleForItsTimeIsClosedAndItsFileRemoved) {
    Peers peers = table(4);
    const Peers::Peer* a = of(&peers, at("a"), t0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(of(&peers, at("b"), t0 + seconds(30)), nullptr);
    // A reply coming back through a counts as a use: b, made later, is the
    // one idle longer now.
    peers.of_fd(a->fd.get(), t0 + seconds(40));
    peers.expire(t0 + seconds(89));
    EXPECT_EQ(peers.size(), 2U);
    peers.expire(t0 + seconds(90));
    EXPECT_EQ(peers.size(), 1U);
    EXPECT_EQ(files(), (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.1"}));
    peers.expire(t0 + seconds(100));
    EXPECT_EQ(peers.size(), 0U);
    EXPECT_EQ(files(), std::vector<std::string>{".server.dgram-tap-1"});
}

// However a peer is closed, its name is never given again: a late reply to
// it fails, and reaches no other client.
struct Closing : test::Case {
    size_t most;
    bool idle;  // closed as idle, else at the cap when the next client comes
};

class DgramClosedPeer : public DgramPeers, public ::testing::WithParamInterface<Closing> {};

TEST_P(DgramClosedPeer, ItsNameIsNeverGivenAgain) {
    Peers peers = table(GetParam().most);
    const Peers::Peer* a = of(&peers, at("a"), t0);
    ASSERT_NE(a, nullptr);
    const int a_fd = a->fd.get();
    ASSERT_NE(of(&peers, at("b"), t0 + seconds(30)), nullptr);
    if (GetParam().idle) peers.expire(t0 + seconds(60));
    const Peers::Peer* c = of(&peers, at("c"), t0 + seconds(61));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(peers.size(), 2U);
    EXPECT_TRUE(c->fd.get() == a_fd || !peers.has(a_fd)) << "a is still there";
    EXPECT_EQ(sent_from(*c), hidden + ".3");
    EXPECT_FALSE(test::send_unix(server.get(), hidden + ".1", "late reply to a"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(test::readable(c->fd.get(), 0));
    EXPECT_EQ(files(),
              (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.2", ".server.dgram-tap-1.3"}));
}

INSTANTIATE_TEST_SUITE_P(Peers, DgramClosedPeer,
                         ::testing::Values(Closing{{"AtTheCap"}, 2, false}, Closing{{"AsIdle"}, 4, true}),
                         test::CaseName());

// Sets the umask for a test and puts it back.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t saved_;
};

struct Masked : test::Case {
    mode_t umask;
};

class DgramPeerMode : public DgramPeers, public ::testing::WithParamInterface<Masked> {};

TEST_P(DgramPeerMode, EachFileIsOpenToEveryUserWhateverTheUmask) {
    Peers peers = table(4);
    const Umask mask(GetParam().umask);
    const Peers::Peer* a = of(&peers, at("a"), t0);
    ASSERT_NE(a, nullptr) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(lstat(a->name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666U);
}

INSTANTIATE_TEST_SUITE_P(Peers, DgramPeerMode,
                         ::testing::Values(Masked{{"Private"}, 077}, Masked{{"Usual"}, 022}, Masked{{"None"}, 0}),
                         test::CaseName());

TEST_F(DgramPeers, EachTakesTheServersDatagramsAndRefusesEveryOtherSender) {
    Peers peers = table(4);
    const Peers::Peer* a = of(&peers, at("a"), t0);
    ASSERT_NE(a, nullptr);
    const test::Fd stranger = test::bound_unix_socket(dir.file("stranger"));
    EXPECT_FALSE(test::send_unix(stranger.get(), a->name, "forged reply"));
    EXPECT_EQ(errno, EPERM);
    ASSERT_TRUE(test::send_unix(server.get(), a->name, "reply"));
    EXPECT_EQ(test::receive_datagram(a->fd.get()), "reply");
    EXPECT_FALSE(test::readable(a->fd.get(), 0));
}

TEST_F(DgramPeers, NoneIsMadeForAServerThatHasGoneAndNoFileIsLeft) {
    Peers peers = table(4);
    server = test::Fd();  // its file stays, and no socket answers there
    const Peers::Peer* a = nullptr;
    int err = 0;
    const test::Output printed = test::capture([&] {
        a = of(&peers, at("a"), t0);
        err = errno;
    });
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(peers.size(), 0U);
    EXPECT_EQ(files(), std::vector<std::string>{".server.dgram-tap-1"});
}

// Lowers the soft limit of descriptors to the ones open now and fills every
// free number below it, so that the next socket fails with EMFILE; the
// fillers are closed and the limit put back at the end.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(*test::open_descriptors().rbegin()) + 1;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (rlim_t i = 0; i < lowered.rlim_cur; ++i) {
            test::Fd filler(open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (filler.get() < 0) break;
            fillers_.push_back(std::move(filler));
        }
    }
    ~NoDescriptorLeft() {
        fillers_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit saved_{};
    std::vector<test::Fd> fillers_;
};

TEST_F(DgramPeers, OutOfDescriptorsTheLeastRecentlyUsedOneGoesAndTheNewClientIsServed) {
    Peers peers = table(4);
    const Peers::Peer* a = of(&peers, at("a"), t0);
    const Peers::Peer* b = of(&peers, at("b"), t0 + seconds(1));
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const int a_fd = a->fd.get();
    const Peers::Peer* c = nullptr;
    int err = 0;
    const test::Output printed = test::capture([&] {
        const NoDescriptorLeft none;
        c = of(&peers, at("c"), t0 + seconds(2));
        err = errno;
    });
    ASSERT_NE(c, nullptr) << std::strerror(err);
    // The library's line for a refused socket is not among the tool's lines.
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(peers.size(), 2U);
    EXPECT_TRUE(c->fd.get() == a_fd || !peers.has(a_fd)) << "a is still there";
    EXPECT_EQ(sent_from(*c), hidden + ".3");
    EXPECT_EQ(sent_from(*b), hidden + ".2");
    EXPECT_EQ(files(),
              (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.2", ".server.dgram-tap-1.3"}));
}

TEST_F(DgramPeers, OutOfDescriptorsWithNoPeerToCloseFailsWithEmfile) {
    Peers peers = table(4);
    const Peers::Peer* a = nullptr;
    int err = 0;
    const test::Output printed = test::capture([&] {
        const NoDescriptorLeft none;
        a = of(&peers, at("a"), t0);
        err = errno;
    });
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(err, EMFILE);
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(files(), std::vector<std::string>{".server.dgram-tap-1"});
}

struct Machine : test::Case {
    bool udp;
};

class DgramPeersDefaultCap : public test::Dgram, public ::testing::WithParamInterface<Machine> {};

INSTANTIATE_TEST_SUITE_P(Kinds, DgramPeersDefaultCap,
                         ::testing::Values(Machine{{"Named"}, false}, Machine{{"Udp"}, true}), test::CaseName());

// Under a hard limit of 64 descriptors, a table with the default cap serves
// 100 clients in a row without ever running out: every close is at the cap
// (and on UDP every one freed early is past the lingering ones'), none for
// a descriptor.
TEST_P(DgramPeersDefaultCap, FitsBesideTheProcesssOwnDescriptors) {
    const bool udp = GetParam().udp;
    const std::string hidden = dir.file(".server.dgram-tap-1");
    const test::Fd unix_server = udp ? test::Fd() : test::bound_unix_socket(hidden);
    const test::UdpPeer udp_server;
    const test::Finished child = test::in_child([&] {
        const rlimit limit{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
        const test::Fd epoll(epoll_create1(EPOLL_CLOEXEC));
        const uint16_t port = udp_server.port();
        Peers peers = udp ? Peers::udp([port] { return output_udp_init_connect(test::loopback(), port, nullptr); },
                                       epoll.get(), {})
                          : Peers::named(hidden, dgram::unix_address(hidden), dgram::unix_address_length(hidden),
                                         epoll.get(), {});
        const long most = static_cast<long>(peers.most());
        if (most < 4 || most > 64) return 11;
        for (int n = 0; n < 100; ++n) {
            const std::string key = "client" + std::to_string(n);
            if (peers.of_client(key, sockaddr_un{}, 0, PeerClock::now()) == nullptr) return 12;
        }
        if (peers.closed_early() != 100 - most) return 13;
        return !udp || peers.freed_early() == 100 - 2 * most ? 0 : 14;
    });
    EXPECT_EQ(child.exit_code, 0) << child.output.err;
}

}  // namespace
