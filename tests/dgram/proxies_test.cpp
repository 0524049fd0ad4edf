// The tap's proxies, in process, on real sockets in a temp dir: one per
// client, the least recently used one closed at the limit, an idle one
// closed after its time. Time is passed in, so a minute goes by at once.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>

#include "dgram/core/tap.h"
#include "support/dgram.h"
#include "support/net.h"

namespace {

using dgram::Proxies;
using dgram::TapClock;

class DgramProxies : public test::Dgram {
protected:
    // The server's socket at the hidden name, which each proxy connects to.
    const std::string hidden = dir.file(".server.dgram-tap-1");
    test::Fd server = test::bound_unix_socket(hidden);
    test::Fd epoll{epoll_create1(EPOLL_CLOEXEC)};
    const TapClock::time_point t0 = TapClock::now();

    std::vector<std::string> files() const {
        std::vector<std::string> names = dir.entries();
        std::sort(names.begin(), names.end());
        return names;
    }
    // What the server gets from a proxy: who sent it.
    std::string sent_from(const Proxies::Proxy& proxy) const {
        EXPECT_TRUE(test::send_unix(proxy.fd.get(), hidden, "x"));
        const auto d = test::receive_unix(server.get());
        return d ? d->from : "(nothing)";
    }
};

TEST_F(DgramProxies, OnePerClientEachAtItsOwnHiddenName) {
    Proxies proxies(hidden, epoll.get(), 4, std::chrono::seconds(60));
    Proxies::Proxy* a = proxies.of_client("/run/a", t0);
    ASSERT_NE(a, nullptr);
    Proxies::Proxy* b = proxies.of_client("-", t0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(proxies.of_client("/run/a", t0), a);
    EXPECT_EQ(proxies.of_fd(b->fd.get(), t0), b);
    EXPECT_EQ(proxies.of_fd(server.get(), t0), nullptr);
    EXPECT_EQ(sent_from(*a), hidden + ".0");
    EXPECT_EQ(sent_from(*b), hidden + ".1");
    EXPECT_EQ(files(),
              (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.0", ".server.dgram-tap-1.1"}));
}

TEST_F(DgramProxies, AtTheLimitTheLeastRecentlyUsedOneGoesFirst) {
    Proxies proxies(hidden, epoll.get(), 2, std::chrono::seconds(60));
    ASSERT_NE(proxies.of_client("a", t0), nullptr);
    ASSERT_NE(proxies.of_client("b", t0 + std::chrono::seconds(1)), nullptr);
    proxies.of_client("a", t0 + std::chrono::seconds(2));  // a used again: b is the least recent now
    Proxies::Proxy* c = proxies.of_client("c", t0 + std::chrono::seconds(3));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(proxies.size(), 2U);
    EXPECT_EQ(sent_from(*c), hidden + ".1") << "c did not take b's name: b is not the one that went";
    EXPECT_EQ(files(),
              (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.0", ".server.dgram-tap-1.1"}));
}

TEST_F(DgramProxies, OneIdleForItsTimeIsClosedAndItsFileRemoved) {
    Proxies proxies(hidden, epoll.get(), 4, std::chrono::seconds(60));
    ASSERT_NE(proxies.of_client("a", t0), nullptr);
    ASSERT_NE(proxies.of_client("b", t0 + std::chrono::seconds(30)), nullptr);
    proxies.expire(t0 + std::chrono::seconds(59));
    EXPECT_EQ(proxies.size(), 2U);
    proxies.expire(t0 + std::chrono::seconds(60));
    EXPECT_EQ(proxies.size(), 1U);
    EXPECT_EQ(files(), (std::vector<std::string>{".server.dgram-tap-1", ".server.dgram-tap-1.1"}));
    proxies.expire(t0 + std::chrono::seconds(90));
    EXPECT_EQ(proxies.size(), 0U);
    EXPECT_EQ(files(), std::vector<std::string>{".server.dgram-tap-1"});
}

TEST_F(DgramProxies, EachIsConnectedToTheServerAndTakesNothingFromAnyoneElse) {
    Proxies proxies(hidden, epoll.get(), 4, std::chrono::seconds(60));
    const Proxies::Proxy* a = proxies.of_client("a", t0);
    ASSERT_NE(a, nullptr);
    const test::Fd stranger = test::unix_socket();
    EXPECT_FALSE(test::send_unix(stranger.get(), hidden + ".0", "forged reply"));
    ASSERT_TRUE(test::send_unix(server.get(), hidden + ".0", "reply"));
    EXPECT_EQ(test::receive_datagram(a->fd.get()), "reply");
}

}  // namespace
