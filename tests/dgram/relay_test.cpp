// dgram relay, driven as a program through real sockets.
#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dgram/core/sender.h"
#include "my_socket.h"
#include "support/cases.h"
#include "support/dgram.h"
#include "support/fd.h"
#include "support/net.h"

namespace {

using test::dgram;
using test::figures_reach;
using test::Finished;
using test::Process;

// A server at TO that answers each request with "re:" and the request, to
// its sender, `delay` after it came, and keeps the senders it saw. UDP on
// loopback at a port of the kernel's, or Unix domain at a path.
class Echo {
public:
    // No reply goes before `hold` requests have come, however long they
    // take: a slow machine makes the relay's client sockets late, not wrong.
    explicit Echo(const std::string& path = "", std::chrono::milliseconds delay = {}, size_t hold = 0)
        : fd_(path.empty() ? test::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) : test::bound_unix_socket(path)),
          path_(path),
          delay_(delay),
          hold_(hold) {
        if (path.empty()) {
            const sockaddr_in at = test::loopback_address(0);
            if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
                throw std::runtime_error("cannot bind the echo server");
            test::set_receive_buffer(fd_.get(), 4 << 20);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~Echo() {
        stop_ = true;
        thread_.join();
    }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;
    // As TO names it.
    std::string endpoint() const {
        return path_.empty() ? "udp:127.0.0.1:" + std::to_string(ntohs(test::local_port(fd_.get()))) : "unix:" + path_;
    }
    // Each sender's address as bytes; a Unix-domain sender's path.
    std::set<std::string> senders() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return senders_;
    }

private:
    struct Request {
        std::chrono::steady_clock::time_point due;
        sockaddr_storage from;
        socklen_t length;
        std::string bytes;
    };
    void take() {
        Request r{std::chrono::steady_clock::now() + delay_, {}, sizeof(sockaddr_storage), std::string(65536, '\0')};
        const ssize_t n = recvfrom(fd_.get(), r.bytes.data(), r.bytes.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&r.from), &r.length);
        if (n < 0) return;
        r.bytes.resize(static_cast<size_t>(n));
        const std::lock_guard<std::mutex> lock(mutex_);
        senders_.insert(sender_of(r));
        waiting_.push_back(std::move(r));
        ++came_;
    }
    std::string sender_of(const Request& r) const {
        if (!path_.empty()) return reinterpret_cast<const sockaddr_un&>(r.from).sun_path;
        return {reinterpret_cast<const char*>(&r.from), r.length};
    }
    // A reply its own send buffer has no room for yet (a Unix-domain
    // receiver slower than it, which holds the buffer's datagrams) is sent
    // at the next turn, not dropped.
    void answer_due() {
        if (came_ < hold_) return;
        while (!waiting_.empty() && waiting_.front().due <= std::chrono::steady_clock::now()) {
            const Request& r = waiting_.front();
            const std::string reply = "re:" + r.bytes;
            if (sendto(fd_.get(), reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&r.from),
                       r.length) < 0 &&
                errno == EAGAIN)
                return;
            waiting_.pop_front();
        }
    }
    void serve() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 5) > 0)
                for (int n = 0; n < 256; ++n) take();
            answer_due();
        }
    }
    test::Fd fd_;
    std::string path_;
    std::chrono::milliseconds delay_;
    size_t hold_;
    size_t came_ = 0;
    mutable std::mutex mutex_;
    std::set<std::string> senders_;
    std::deque<Request> waiting_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client of FROM: a UDP socket on loopback, or a Unix-domain one bound at
// a path of its own; the reply it gets, and where it came from.
class Client {
public:
    Client(bool udp, const std::string& path) : udp_(udp), path_(path) {
        if (!udp) fd_ = test::bound_unix_socket(path);
    }
    void send(const std::string& from_endpoint, uint16_t from_port, const std::string& payload) const {
        if (udp_)
            peer_.send_to(from_port, payload);
        else
            ASSERT_TRUE(test::send_unix(fd_.get(), from_endpoint, payload));
    }
    // The next reply and its sender: ADDR:PORT or a path; nothing within timeout_ms.
    std::optional<std::pair<std::string, std::string>> reply(int timeout_ms = 2000) const {
        if (udp_) {
            auto d = peer_.receive(timeout_ms);
            if (!d) return std::nullopt;
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &d->from.sin_addr, ip, sizeof ip);
            return std::make_pair(std::string(d->bytes.begin(), d->bytes.end()),
                                  std::string(ip) + ":" + std::to_string(ntohs(d->from.sin_port)));
        }
        auto d = test::receive_unix(fd_.get(), timeout_ms);
        if (!d) return std::nullopt;
        return std::make_pair(d->bytes, d->from);
    }

private:
    bool udp_;
    std::string path_;
    test::UdpPeer peer_;
    test::Fd fd_;
};

// FROM's endpoint for the command, and where its replies come from once it
// listens: 127.0.0.1:PORT, or the path.
struct From {
    std::string word;
    std::string address;
    uint16_t port = 0;
};

From listening(const Process& relay, bool udp, const std::string& path) {
    if (!udp) {
        EXPECT_TRUE(relay.wait_for_err("receiving on"));
        return {"unix:" + path, path, 0};
    }
    const uint16_t port = test::udp_port_of(relay);
    return {"", "127.0.0.1:" + std::to_string(ntohs(port)), port};
}

// The relay's last line of figures, the one that starts with "relay: received".
std::string figures_line(const std::string& err) {
    const size_t at = err.rfind("relay: received");
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

struct Path : test::Case {
    bool udp_from;
    bool udp_to;
};

class DgramRelayBothWays : public test::Dgram, public ::testing::WithParamInterface<Path> {};

// Each of three clients gets its own replies, from FROM's address, and TO
// sees each of them at a socket of its own.
TEST_P(DgramRelayBothWays, EachClientGetsItsOwnRepliesFromFrom) {
    const Path& path = GetParam();
    Echo echo(path.udp_to ? "" : dir.file("server"));
    const std::string from_path = dir.file("from");
    Process relay(dgram({"relay", path.udp_from ? "udp:127.0.0.1:0" : "unix:" + from_path, echo.endpoint()}));
    const From from = listening(relay, path.udp_from, from_path);
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(3);
    for (size_t c = 0; c < 3; ++c)
        clients.push_back(std::make_unique<Client>(path.udp_from, dir.file("client" + std::to_string(c))));
    for (int round = 0; round < 2; ++round) {
        for (size_t c = 0; c < 3; ++c)
            clients[c]->send(from_path, from.port, "c" + std::to_string(c) + "." + std::to_string(round));
        for (size_t c = 0; c < 3; ++c) {
            const auto reply = clients[c]->reply();
            ASSERT_TRUE(reply) << "client " << c << " round " << round;
            EXPECT_EQ(reply->first, "re:c" + std::to_string(c) + "." + std::to_string(round));
            EXPECT_EQ(reply->second, from.address);
        }
    }
    EXPECT_EQ(echo.senders().size(), 3U);
    if (!path.udp_to) {
        // In a directory that another user may pass through, open to all.
        for (const std::string& sender : echo.senders()) {
            struct stat st {};
            ASSERT_EQ(stat(sender.c_str(), &st), 0) << sender;
            EXPECT_EQ(st.st_mode & 0777, 0666U) << sender;
            ASSERT_EQ(stat(sender.substr(0, sender.rfind('/')).c_str(), &st), 0) << sender;
            EXPECT_EQ(st.st_mode & 0777, 0711U) << sender;
        }
    }
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(figures_line(r.output.err), std::string("relay: received 6, forwarded 6, failed 0") +
                                              (path.udp_from ? ", dropped 0" : "") +
                                              "; replies 6, returned 6, failed 0")
        << r.output.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, DgramRelayBothWays,
                         ::testing::Values(Path{{"UdpToUdp"}, true, true}, Path{{"UdpToUnix"}, true, false},
                                           Path{{"UnixToUdp"}, false, true}, Path{{"UnixToUnix"}, false, false}),
                         test::CaseName());

struct OneWay : test::Case {
    bool from_path;  // --from PATH, which implies --one-way
};

class DgramRelayOneWay : public test::Dgram, public ::testing::WithParamInterface<OneWay> {};

// One sending socket for every client, and no reply comes back.
TEST_P(DgramRelayOneWay, OneSenderAndNoReply) {
    Echo echo(dir.file("server"));
    std::vector<std::string> args = {"relay", "udp:127.0.0.1:0", echo.endpoint()};
    if (GetParam().from_path)
        args.insert(args.end(), {"--from", dir.file("mine")});
    else
        args.emplace_back("--one-way");
    Process relay(dgram(args));
    const From from = listening(relay, true, "");
    Client first(true, "");
    Client second(true, "");
    first.send("", from.port, "a");
    second.send("", from.port, "b");
    EXPECT_FALSE(first.reply(300));
    EXPECT_FALSE(second.reply(50));
    EXPECT_EQ(echo.senders().size(), 1U);
    if (GetParam().from_path) {
        EXPECT_EQ(*echo.senders().begin(), dir.file("mine"));
    }
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(figures_line(r.output.err), "relay: received 2, forwarded 2, failed 0, dropped 0") << r.output.err;
}

INSTANTIATE_TEST_SUITE_P(Options, DgramRelayOneWay,
                         ::testing::Values(OneWay{{"OneWay"}, false}, OneWay{{"FromPath"}, true}), test::CaseName());

class DgramRelay : public test::Dgram {
protected:
    const std::vector<std::string> payloads = {"first", std::string("\0zero\xff", 6), std::string(60000, 'x'), "last"};
};

TEST_F(DgramRelay, UdpToUnixDomainByteForByteInOrder) {
    const std::string path = dir.file("out");
    test::Fd out = test::bound_unix_socket(path);
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "4"}));
    const uint16_t port = test::udp_port_of(relay);
    ASSERT_NE(port, 0);
    test::UdpPeer sender;
    for (const std::string& p : payloads) sender.send_to(port, p);
    for (const std::string& p : payloads) EXPECT_EQ(test::receive_datagram(out.get()), p);
    Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.err.find("relay: received 4, forwarded 4, failed 0, dropped 0\n"), std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, UnixDomainToUdpByteForByteInOrder) {
    const std::string path = dir.file("in");
    test::UdpPeer out;
    Process relay(
        dgram({"relay", "unix:" + path, "udp:127.0.0.1:" + std::to_string(ntohs(out.port())), "--count", "4"}));
    ASSERT_TRUE(relay.wait_for_err("receiving on"));
    test::Fd sender = test::unix_socket();
    for (const std::string& p : payloads) ASSERT_TRUE(test::send_unix(sender.get(), path, p));
    for (const std::string& p : payloads) {
        auto d = out.receive();
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d->bytes.begin(), d->bytes.end()), p);
    }
    EXPECT_EQ(relay.finish().exit_code, 0);
}

TEST_F(DgramRelay, FailedSendIsCountedAndTheRelayGoesOn) {
    Process relay(dgram({"relay", "udp:0", "unix:" + dir.file("nobody"), "--count", "3"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (int i = 0; i < 3; ++i) sender.send_to(port, "lost");
    Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.err.find("relay: received 3, forwarded 0, failed 3, dropped 0\n"), std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, IdleEndsItWithItsFigures) {
    Finished r = test::run_program(dgram({"relay", "udp:0", "unix:" + dir.file("x"), "--idle", "0.2"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.err.find("relay: received 0, forwarded 0, failed 0, dropped 0\n"), std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, EmptyDatagramIsCountedAsFailedWithItsCause) {
    const std::string path = dir.file("out");
    test::Fd out = test::bound_unix_socket(path);
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "3"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (const char* p : {"a", "", "b"}) sender.send_to(port, p);
    EXPECT_EQ(test::receive_datagram(out.get()), "a");
    EXPECT_EQ(test::receive_datagram(out.get()), "b");
    const Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.err.find("relay: received 3, forwarded 2, failed 1, dropped 0\n"
                                "relay: failed sends: 1 empty (the library sends no empty datagram)\n"),
              std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, FailuresNameTheirCause) {
    Process relay(dgram({"relay", "udp:0", "unix:" + dir.file("nobody"), "--count", "2"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (int i = 0; i < 2; ++i) sender.send_to(port, "lost");
    const Finished r = relay.finish();
    EXPECT_NE(r.output.err.find("relay: failed sends: 2 ENOENT (No such file or directory)\n"), std::string::npos)
        << r.output.err;
}

TEST_F(DgramRelay, FromWhereASocketIsReceivingIsRefusedUnlessForced) {
    const std::string path = dir.file("taken");
    test::Fd owner = test::bound_unix_socket(path);
    test::UdpPeer out;
    const std::string to = "udp:127.0.0.1:" + std::to_string(ntohs(out.port()));
    Finished refused = test::run_program(dgram({"relay", "unix:" + path, to, "--idle", "0.1"}));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output.err,
              "dgram: " + path + ": a socket is receiving there already (--force takes the path over)\n");
    Finished forced = test::run_program(dgram({"relay", "unix:" + path, to, "--idle", "0.1", "--force"}));
    EXPECT_EQ(forced.exit_code, 0) << forced.output.err;
}

TEST_F(DgramRelay, LargestUdpDatagramGoesOnWhole) {
    const std::string path = dir.file("out");
    test::Fd out = test::bound_unix_socket(path);
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "1"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    std::string largest(65507, '\0');
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 13);
    sender.send_to(port, largest);
    EXPECT_EQ(test::receive_datagram(out.get()), largest);
    EXPECT_EQ(relay.finish().exit_code, 0);
}

TEST_F(DgramRelay, LargestUnixDomainDatagramGoesOnWhole) {
    // As large as the relay's own sender takes: the limit read at run time.
    const std::string out_path = dir.file("out");
    test::Fd out = test::bound_unix_socket(out_path);
    dgram::SenderOptions o;
    o.to = dgram::parse_endpoint({"unix", out_path}, true);
    const size_t largest = dgram::Sender(o).max_datagram();
    const std::string in_path = dir.file("in");
    Process relay(dgram({"relay", "unix:" + in_path, "unix:" + out_path, "--count", "1"}));
    ASSERT_TRUE(relay.wait_for_err("receiving on"));
    std::string datagram(largest, '\0');
    for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 7 + i / 4096);
    test::Fd sender = test::unix_socket();
    const int sndbuf = static_cast<int>(largest) + 4096;
    if (setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ASSERT_TRUE(test::send_unix(sender.get(), in_path, datagram));
    EXPECT_EQ(test::receive_datagram(out.get(), 5000, largest + 1), datagram);
    const Finished r = relay.finish();
    EXPECT_NE(r.output.err.find("relay: received 1, forwarded 1, failed 0\n"), std::string::npos) << r.output.err;
}

TEST_F(DgramRelay, WaitsOnAFullReceiverAreCountedAndTheFirstSaysWhy) {
    const std::string path = dir.file("stalled");
    test::Fd stalled = test::bound_unix_socket(path);  // never read
    Process relay(dgram({"relay", "udp:0", "unix:" + path, "--count", "15"}));
    const uint16_t port = test::udp_port_of(relay);
    test::UdpPeer sender;
    for (int i = 0; i < 15; ++i) sender.send_to(port, "w");
    const Finished r = relay.finish(20000);
    const std::string& err = r.output.err;
    EXPECT_NE(test::unfolded(err).find(path + " is full: a Unix-domain receiver queues net.unix.max_dgram_qlen"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("is full"), err.rfind("is full")) << "one hint, at the first wait";
    long failed = 0;
    ASSERT_EQ(std::sscanf(err.c_str() + err.find("relay: received "), "relay: received 15, forwarded %*d, failed %ld",
                          &failed),
              1)
        << err;
    EXPECT_GT(failed, 0);
    EXPECT_NE(err.find("relay: waited " + std::to_string(failed) + (failed == 1 ? " time" : " times") +
                       " for a full receiver\n"),
              std::string::npos)
        << err;
}

// A receiver that never reads, and a flood at FROM: each forward waits for
// room and fails, so that the requests queue at FROM. The end takes that
// queue without waiting, each a failed forward, so that what reached FROM
// is received or dropped: load's, its three ends included, in all.
struct QueueAtTheEnd : test::Case {
    std::vector<std::string> options;
};

class DgramRelayQueueAtTheEnd : public test::Dgram, public ::testing::WithParamInterface<QueueAtTheEnd> {};

INSTANTIATE_TEST_SUITE_P(Cases, DgramRelayQueueAtTheEnd,
                         ::testing::Values(QueueAtTheEnd{{"OneWay"}, {"--one-way"}}, QueueAtTheEnd{{"BothWays"}, {}}),
                         test::CaseName());

TEST_P(DgramRelayQueueAtTheEnd, IsTakenAndCountedWhenItsTimeLimitComes) {
    const std::string path = dir.file("stalled");
    const test::Fd stalled = test::bound_unix_socket(path);  // never read
    std::vector<std::string> args = {"relay", "udp:127.0.0.1:0", "unix:" + path, "-w", "2"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    Process relay(dgram(args));
    const uint16_t port = test::udp_port_of(relay);
    ASSERT_NE(port, 0);
    const Finished load = test::run_program(
        dgram({"load", "udp:127.0.0.1:" + std::to_string(ntohs(port)), "--rate", "5000", "--count", "5000"}));
    long sent = 0;
    ASSERT_EQ(std::sscanf(load.output.err.c_str(), "load: sent %ld and 3 end datagrams, failed 0", &sent), 1)
        << load.output.err;
    const Finished r = relay.finish(20000);
    long received = 0;
    long forwarded = 0;
    long failed = 0;
    long dropped = 0;
    ASSERT_EQ(
        std::sscanf(figures_line(r.output.err).c_str(), "relay: received %ld, forwarded %ld, failed %ld, dropped %ld",
                    &received, &forwarded, &failed, &dropped),
        4)
        << r.output.err;
    EXPECT_EQ(forwarded + failed, received);
    const size_t line = r.output.err.find(" of them taken from the socket's queue at the end\n");
    ASSERT_NE(line, std::string::npos) << r.output.err;
    long taken = 0;
    std::sscanf(r.output.err.c_str() + r.output.err.rfind("\nrelay: ", line) + 1, "relay: %ld of them", &taken);
    EXPECT_GT(taken, 1000) << r.output.err;
    if (r.output.err.find("still arriving") == std::string::npos) {
        EXPECT_EQ(received + dropped, sent + 3) << r.output.err;
    }
}

// A DNS server on loopback, at a port the kernel gave, with one host record;
// ended by its id.
class Dnsmasq {
public:
    static constexpr const char* kProgram = "/usr/sbin/dnsmasq";  // Debian's dnsmasq-base
    static constexpr const char* kName = "relay.test";
    static constexpr const char* kAddress = "10.1.2.3";
    Dnsmasq()
        : port_(ntohs(test::unused_udp_port())),
          process_({kProgram, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port_),
                    "--host-record=" + std::string(kName) + "," + kAddress, "--pid-file=", "--log-facility=-",
                    "--user=" + user()}) {}
    ~Dnsmasq() { kill(process_.pid(), SIGTERM); }
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;
    bool started() const { return process_.wait_for_err("started"); }
    int port() const { return port_; }

private:
    // It runs as the user it was started by: it changes to nobody only when told.
    static std::string user() { return getpwuid(geteuid()) != nullptr ? getpwuid(geteuid())->pw_name : "root"; }
    int port_;
    Process process_;
};

constexpr const char* kDig = "/usr/bin/dig";  // Debian's bind9-dnsutils

// dig's answer for the record, asked at port on a loopback address.
std::string dig(int port, const std::string& server = "127.0.0.1", int seconds = 2) {
    const Finished r = test::run_program({kDig, "@" + server, "-p", std::to_string(port), Dnsmasq::kName, "A", "+short",
                                          "+time=" + std::to_string(seconds), "+tries=1"});
    return r.output.out;
}

struct DnsPath : test::Case {
    bool through_unix;  // udp→unix→udp, with two relays
    bool by_count;      // two digs, the relay ended by -c 2, not by a signal
};

class DgramRelayDns : public test::Dgram, public ::testing::WithParamInterface<DnsPath> {};

TEST_P(DgramRelayDns, DigGetsItsAnswerThroughTheRelay) {
    if (access(Dnsmasq::kProgram, X_OK) != 0 || access(kDig, X_OK) != 0)
        GTEST_SKIP() << "needs dnsmasq (dnsmasq-base) and dig (bind9-dnsutils)";
    Dnsmasq dns;
    ASSERT_TRUE(dns.started());
    ASSERT_EQ(dig(dns.port()), std::string(Dnsmasq::kAddress) + "\n") << "dnsmasq answers directly";
    const std::string server = "udp:127.0.0.1:" + std::to_string(dns.port());
    std::unique_ptr<Process> inner;
    std::string to = server;
    if (GetParam().through_unix) {
        const std::string path = dir.file("dns.sock");
        inner = std::make_unique<Process>(dgram({"relay", "unix:" + path, server}));
        ASSERT_TRUE(inner->wait_for_err("receiving on"));
        to = "unix:" + path;
    }
    std::vector<std::string> args = {"relay", "udp:127.0.0.1:0", to};
    if (GetParam().by_count) args.insert(args.end(), {"-c", "2"});
    Process relay(dgram(args));
    const uint16_t port = test::udp_port_of(relay);
    ASSERT_NE(port, 0);
    const int digs = GetParam().by_count ? 2 : 1;
    for (int i = 0; i < digs; ++i) EXPECT_EQ(dig(ntohs(port)), std::string(Dnsmasq::kAddress) + "\n") << "dig " << i;
    if (!GetParam().by_count) kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    const std::string n = std::to_string(digs);
    EXPECT_EQ(figures_line(r.output.err), "relay: received " + n + ", forwarded " + n +
                                              ", failed 0, dropped 0; replies " + n + ", returned " + n + ", failed 0")
        << r.output.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, DgramRelayDns,
                         ::testing::Values(DnsPath{{"UdpToUdp"}, false, false},
                                           DnsPath{{"UdpToUnixToUdp"}, true, false},
                                           DnsPath{{"UdpToUdpEndedByCount"}, false, true}),
                         test::CaseName());

struct Asked : test::Case {
    const char* from;
};

class DgramRelayDnsAsked : public test::Dgram, public ::testing::WithParamInterface<Asked> {};

// dig asks 127.0.0.2 and takes only a reply from it, which the route to
// dig would give 127.0.0.1: on every address, as on the address asked, the
// reply leaves from the address its request came to.
TEST_P(DgramRelayDnsAsked, DigIsAnsweredFromTheAddressItAsked) {
    if (access(Dnsmasq::kProgram, X_OK) != 0 || access(kDig, X_OK) != 0)
        GTEST_SKIP() << "needs dnsmasq (dnsmasq-base) and dig (bind9-dnsutils)";
    Dnsmasq dns;
    ASSERT_TRUE(dns.started());
    Process relay(dgram({"relay", GetParam().from, "udp:127.0.0.1:" + std::to_string(dns.port())}));
    const uint16_t port = test::udp_port_of(relay);
    ASSERT_NE(port, 0);
    EXPECT_EQ(dig(ntohs(port), "127.0.0.2", 1), std::string(Dnsmasq::kAddress) + "\n");
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(r.output.err.find("replies leave"), std::string::npos) << r.output.err;
    EXPECT_EQ(figures_line(r.output.err),
              "relay: received 1, forwarded 1, failed 0, dropped 0; replies 1, returned 1, failed 0")
        << r.output.err;
}

INSTANTIATE_TEST_SUITE_P(Froms, DgramRelayDnsAsked,
                         ::testing::Values(Asked{{"EveryAddress"}, "udp:0"}, Asked{{"AnyAddress"}, "udp:0.0.0.0:0"},
                                           Asked{{"TheAskedAddress"}, "udp:127.0.0.2:0"}),
                         test::CaseName());

// One client socket that asks two of the host's addresses before either
// answer has come gets each answer from the address of its own request:
// the relay keeps a socket toward TO for each address a client asked.
TEST_F(DgramRelay, AClientThatAsksTwoAddressesGetsEachReplyFromTheOneItAsked) {
    Echo echo("", {}, 2);
    Process relay(dgram({"relay", "udp:0", echo.endpoint()}));
    const uint16_t port = test::udp_port_of(relay);
    ASSERT_NE(port, 0) << relay.err_so_far();
    const test::UdpPeer client;
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        sockaddr_in to = test::loopback_address(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        const std::string request = std::string("to ") + address;
        ASSERT_EQ(
            sendto(client.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(request.size()));
    }
    std::set<std::string> replies;
    for (int i = 0; i < 2; ++i) {
        const auto d = client.receive();
        ASSERT_TRUE(d) << "reply " << i;
        char from[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &d->from.sin_addr, from, sizeof from);
        EXPECT_EQ(d->from.sin_port, port);
        replies.insert(std::string(d->bytes.begin(), d->bytes.end()) + " from " + from);
    }
    EXPECT_EQ(replies, (std::set<std::string>{"re:to 127.0.0.1 from 127.0.0.1", "re:to 127.0.0.2 from 127.0.0.2"}));
    EXPECT_EQ(echo.senders().size(), 2U);
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(figures_line(r.output.err),
              "relay: received 2, forwarded 2, failed 0, dropped 0; replies 2, returned 2, failed 0")
        << r.output.err;
}

// What each client got within a bound: its datagrams, read until `total`
// have come to them all or the time is up.
std::vector<std::vector<std::string>> replies_to(const std::vector<int>& clients, size_t total, int timeout_ms) {
    std::vector<std::vector<std::string>> got(clients.size());
    std::vector<pollfd> ready;
    ready.reserve(clients.size());
    for (const int c : clients) ready.push_back({c, POLLIN, 0});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t n = 0; n < total && std::chrono::steady_clock::now() < end;) {
        if (poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (size_t i = 0; i < ready.size(); ++i) {
            if ((ready[i].revents & POLLIN) == 0) continue;
            while (auto d = test::receive_datagram(clients[i], 0)) {
                got[i].push_back(*d);
                ++n;
            }
        }
    }
    return got;
}

struct Transport : test::Case {
    bool udp;  // FROM and TO alike
};

class DgramRelayManyClients : public test::Dgram, public ::testing::WithParamInterface<Transport> {};

// More clients than client sockets, all come before the server answers
// any: the least recently used sockets are closed for the last clients,
// counted, and their replies reach no one, never another client. A closed
// UDP socket keeps its port, so that no new client gets it, and counts
// what comes late; past the cap of lingering ones, the oldest is freed and
// its port kept in quarantine.
TEST_P(DgramRelayManyClients, ALateServerGivesEachClientItsOwnReplyOrNoneAndTheClosedAreCounted) {
    constexpr size_t kClients = 12;  // past the cap of 4
    constexpr size_t kCap = 4;
    constexpr size_t kClosed = kClients - kCap;
    const bool udp = GetParam().udp;
    Echo echo(udp ? "" : dir.file("server"), std::chrono::milliseconds(500), kClients);
    const std::string from_path = dir.file("from");
    Process relay(dgram({"relay", udp ? "udp:127.0.0.1:0" : "unix:" + from_path, echo.endpoint(), "--max-clients",
                         std::to_string(kCap)}));
    const From from = listening(relay, udp, from_path);
    std::vector<test::UdpPeer> udp_clients(udp ? kClients : 0);
    std::vector<test::Fd> unix_clients;
    std::vector<int> fds;
    for (size_t i = 0; i < kClients; ++i) {
        if (!udp) unix_clients.push_back(test::bound_unix_socket(dir.file("c" + std::to_string(i))));
        fds.push_back(udp ? udp_clients[i].fd() : unix_clients.back().get());
    }
    for (size_t i = 0; i < kClients; ++i) {
        if (udp)
            udp_clients[i].send_to(from.port, std::to_string(i));
        else
            ASSERT_TRUE(test::send_unix(fds[i], from_path, std::to_string(i)));
    }
    const auto got = replies_to(fds, kCap, 5000);
    for (size_t i = 0; i < kClients; ++i) {
        const std::vector<std::string> own =
            i < kClosed ? std::vector<std::string>{} : std::vector<std::string>{"re:" + std::to_string(i)};
        EXPECT_EQ(got[i], own) << "client " << i;
    }
    // No sender's address was given twice.
    EXPECT_EQ(echo.senders().size(), kClients);
    // Of the eight closed, the four closed last still linger on UDP, and
    // take their replies late; the four before them were freed.
    const std::string replies = "; replies 4, returned 4, failed 0" + std::string(udp ? ", late 4" : "");
    const std::string table = "relay: 8 client sockets closed before their idle time (the cap of 4)\n" +
                              std::string(udp ? "relay: 4 closed client sockets freed early, their ports in "
                                                "quarantine: a late reply is lost\n"
                                              : "");
    // On a busy machine the server may be slow to read, and the relay's
    // wait for its room says so in a line between the two.
    EXPECT_TRUE(figures_reach(relay, replies + "\n")) << relay.err_so_far();
    EXPECT_TRUE(figures_reach(relay, table)) << relay.err_so_far();
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_EQ(figures_line(r.output.err),
              "relay: received 12, forwarded 12, failed 0" + std::string(udp ? ", dropped 0" : "") + replies)
        << r.output.err;
    std::string end = r.output.err.substr(r.output.err.rfind("relay: received"));
    end = end.substr(end.find('\n') + 1);
    // The wait for a slow server's room, as above, when a busy machine made one.
    const std::string waited = "relay: waited 1 time for a full receiver\n";
    if (end.rfind(waited, 0) == 0) end = end.substr(waited.size());
    EXPECT_EQ(end, table) << r.output.err;
}

INSTANTIATE_TEST_SUITE_P(Transports, DgramRelayManyClients,
                         ::testing::Values(Transport{{"Udp"}, true}, Transport{{"Unix"}, false}), test::CaseName());

// A client whose queue stays full costs each reply to it 100 ms and a
// failure; the relay goes on for the others.
TEST_F(DgramRelay, AClientThatNeverReadsHasItsRepliesFailedAndTheOthersGetTheirs) {
    long qlen = 10;
    if (std::FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "re")) {
        if (std::fscanf(f, "%ld", &qlen) != 1) qlen = 10;
        std::fclose(f);
    }
    if (qlen > 100) GTEST_SKIP() << "net.unix.max_dgram_qlen is " << qlen << ": too long a queue to fill in time";
    Echo echo;
    const std::string from_path = dir.file("from");
    Process relay(dgram({"relay", "unix:" + from_path, echo.endpoint()}));
    ASSERT_TRUE(relay.wait_for_err("receiving on"));
    // A queue takes one datagram more than its length.
    const long requests = qlen + 3;
    test::Fd stalled = test::bound_unix_socket(dir.file("stalled"));
    for (long i = 0; i < requests; ++i) ASSERT_TRUE(test::send_unix(stalled.get(), from_path, "s"));
    const Client reader(false, dir.file("reader"));
    reader.send(from_path, 0, "r");
    const auto reply = reader.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "re:r");
    const std::string total = std::to_string(requests + 1);
    const std::string replies = "; replies " + total + ", returned " + std::to_string(qlen + 2) + ", failed 2";
    EXPECT_TRUE(figures_reach(relay, replies + "\n")) << relay.err_so_far();
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    EXPECT_NE(r.output.err.find("relay: received " + total + ", forwarded " + total + ", failed 0" + replies +
                                "\nrelay: failed replies: 2 EAGAIN (Resource temporarily unavailable)\n"),
              std::string::npos)
        << r.output.err;
}

struct UnixClient : test::Case {
    enum class Kind { path, whole, abstract, unbound } kind;
};

class DgramRelayUnixClients : public test::Dgram, public ::testing::WithParamInterface<UnixClient> {};

// Every kind of Unix-domain name gets its replies at it, all 108 bytes of
// a name that fills sun_path; an unbound client has nowhere to get them.
TEST_P(DgramRelayUnixClients, EachNameGetsItsReplyAndAnUnboundClientNone) {
    using Kind = UnixClient::Kind;
    const Kind kind = GetParam().kind;
    Echo echo;
    const std::string from_path = dir.file("from");
    Process relay(dgram({"relay", "unix:" + from_path, echo.endpoint()}));
    ASSERT_TRUE(relay.wait_for_err("receiving on"));
    test::Fd client;
    switch (kind) {
        case Kind::path: client = test::bound_unix_socket(dir.file("client")); break;
        case Kind::whole: client = test::bound_unix_socket_whole(test::path_of_length(dir, 108)); break;
        case Kind::abstract:
            client = test::bound_abstract_socket("dgram-relay-test-" + std::to_string(getpid()));
            break;
        case Kind::unbound: client = test::unix_socket(); break;
    }
    ASSERT_TRUE(test::send_unix(client.get(), from_path, "hello"));
    const auto reply = test::receive_unix(client.get(), kind == Kind::unbound ? 300 : 2000);
    if (kind == Kind::unbound) {
        EXPECT_FALSE(reply);
    } else {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes, "re:hello");
        EXPECT_EQ(reply->from, from_path);
    }
    const std::string replies = kind == Kind::unbound ? "; replies 1, returned 0, failed 0, to unbound clients 1"
                                                      : "; replies 1, returned 1, failed 0";
    EXPECT_TRUE(figures_reach(relay, replies + "\n")) << relay.err_so_far();
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(figures_line(r.output.err), "relay: received 1, forwarded 1, failed 0" + replies) << r.output.err;
}

INSTANTIATE_TEST_SUITE_P(Names, DgramRelayUnixClients,
                         ::testing::Values(UnixClient{{"Path"}, UnixClient::Kind::path},
                                           UnixClient{{"WholeSunPath"}, UnixClient::Kind::whole},
                                           UnixClient{{"Abstract"}, UnixClient::Kind::abstract},
                                           UnixClient{{"Unbound"}, UnixClient::Kind::unbound}),
                         test::CaseName());

// A reply larger than FROM's transport takes fails with its cause: UDP
// takes 65,507 bytes, and the server answers the largest request with more.
TEST_F(DgramRelay, AReplyTooLargeForTheClientsTransportIsCountedFailed) {
    Echo echo(dir.file("server"));
    Process relay(dgram({"relay", "udp:127.0.0.1:0", echo.endpoint()}));
    const From from = listening(relay, true, "");
    const Client client(true, "");
    client.send("", from.port, std::string(dgram::kMaxUdpDatagram, 'q'));
    client.send("", from.port, "small");
    const auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "re:small");
    const std::string replies = "; replies 2, returned 1, failed 1";
    EXPECT_TRUE(figures_reach(relay, replies + "\n")) << relay.err_so_far();
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_NE(r.output.err.find("relay: received 2, forwarded 2, failed 0, dropped 0" + replies +
                                "\nrelay: failed replies: 1 EMSGSIZE (Message too long)\n"),
              std::string::npos)
        << r.output.err;
}

struct Ending : test::Case {
    std::vector<std::string> args;   // what ends the relay; none: SIGTERM once the request went on
    std::chrono::milliseconds late;  // the server's reply after the request
    bool replied;                    // the client got it
    int status;                      // the relay's
    std::string failure;             // its line, after the figures
};

class DgramRelayEnd : public test::Dgram, public ::testing::WithParamInterface<Ending> {};

using std::chrono::milliseconds;

INSTANTIATE_TEST_SUITE_P(
    Cases, DgramRelayEnd,
    ::testing::Values(Ending{{"ByCountTheLateReplyFollows"}, {"-c", "1"}, milliseconds(300), true, 0, ""},
                      Ending{{"ByTimeoutTheLateReplyFollows"}, {"-w", "0.3"}, milliseconds(400), true, 0, ""},
                      Ending{{"ByIdleTheLateReplyFollows"}, {"-i", "0.2"}, milliseconds(400), true, 0, ""},
                      Ending{{"ByATimeoutShortOfTheCountTheLateReplyFollows"},
                             {"-c", "2", "-w", "0.3"},
                             milliseconds(400),
                             true,
                             1,
                             "dgram: timed out after 1 of 2 datagrams\n"},
                      Ending{{"ByCountAReplyPastASecondIsCounted"}, {"-c", "1"}, milliseconds(1600), false, 0, ""},
                      Ending{{"ByAStopSignalNothingIsWaitedFor"}, {}, milliseconds(300), false, 0, ""}),
    test::CaseName());

// -c, -w and -i end the forwarding on time and the replies in flight
// follow, for up to a second, after a time limit short of the count too;
// a stop signal ends it at once. What is left owed is counted, and fails
// nothing.
TEST_P(DgramRelayEnd, TheRepliesInFlightFollowOrAreCounted) {
    const Ending& ending = GetParam();
    Echo echo("", ending.late);
    std::vector<std::string> args = {"relay", "udp:127.0.0.1:0", echo.endpoint()};
    args.insert(args.end(), ending.args.begin(), ending.args.end());
    Process relay(dgram(args));
    const From from = listening(relay, true, "");
    const Client client(true, "");
    const auto sent = std::chrono::steady_clock::now();
    client.send("", from.port, "q");
    if (ending.args.empty()) {
        ASSERT_TRUE(figures_reach(relay, "relay: received 1, forwarded 1, failed 0, dropped 0\n"))
            << relay.err_so_far();
        kill(relay.pid(), SIGTERM);
    }
    const Finished r = relay.finish();
    // Once the one client socket has its reply, the wait is over: well
    // before the second it may last.
    if (ending.replied) {
        EXPECT_LT(std::chrono::steady_clock::now() - sent, ending.late + std::chrono::milliseconds(500));
    }
    EXPECT_EQ(r.exit_code, ending.status) << r.output.err;
    const auto reply = client.reply(ending.replied ? 2000 : 0);
    ASSERT_EQ(reply.has_value(), ending.replied);
    if (reply) {
        EXPECT_EQ(reply->first, "re:q");
    }
    const std::string end = r.output.err.substr(r.output.err.rfind("relay: received"));
    const std::string figures =
        ending.replied ? "relay: received 1, forwarded 1, failed 0, dropped 0; replies 1, returned 1, failed 0\n"
                       : "relay: received 1, forwarded 1, failed 0, dropped 0\n"
                         "relay: 1 request without a reply at the end\n";
    EXPECT_EQ(end, figures + ending.failure);
}

// In a namespace of the test's own whose local port range is narrowed to
// five ports, once every socket of the test and the relay's FROM are
// bound elsewhere, with a cap of two: each client past the cap closes a
// socket, which lingers, and past two lingering ones the oldest is freed
// and its port kept in quarantine. The fifth client's socket may be
// offered the first freed port, and gets the one port left; for the sixth
// the kernel has only freed ports to offer, and its request is not
// forwarded. The server's late replies to the freed ports reach no one.
TEST_F(DgramRelay, NoNewClientSocketKeepsAQuarantinedPortAndNoClientGetsAnothersReply) {
    if (const std::string why = test::LoopbackNetns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const test::LoopbackNetns netns;
    netns.in([&] {
        constexpr size_t kClients = 6;
        Echo echo("", std::chrono::milliseconds(500), kClients - 1);
        Process relay(dgram({"relay", "udp:127.0.0.1:0", echo.endpoint(), "--max-clients", "2"}));
        const From from = listening(relay, true, "");
        std::vector<test::UdpPeer> clients(kClients);
        // Below the usual range, where none of the sockets above is.
        ASSERT_TRUE(netns.set("net.ipv4.ip_local_port_range", "20000 20004"));
        std::vector<int> fds;
        for (size_t i = 0; i < kClients; ++i) {
            clients[i].send_to(from.port, std::to_string(i));
            fds.push_back(clients[i].fd());
        }
        const auto got = replies_to(fds, 1, 5000);
        for (size_t i = 0; i < kClients; ++i) {
            const std::vector<std::string> own = i == 4 ? std::vector<std::string>{"re:4"} : std::vector<std::string>{};
            EXPECT_EQ(got[i], own) << "client " << i;
        }
        const std::string replies = "; replies 1, returned 1, failed 0, late 2\n";
        const std::string table =
            "relay: 4 client sockets closed before their idle time (the cap of 2)\n"
            "relay: 2 closed client sockets freed early, their ports in quarantine: a late reply is lost\n"
            "relay: 1 request not forwarded: every port offered was quarantined\n";
        EXPECT_TRUE(figures_reach(relay, replies + table)) << relay.err_so_far();
        kill(relay.pid(), SIGTERM);
        const Finished r = relay.finish();
        EXPECT_EQ(r.exit_code, 1) << "a request not forwarded fails the run: " << r.output.err;
        const std::string end = r.output.err.substr(r.output.err.rfind("relay: received"));
        EXPECT_EQ(end, "relay: received 6, forwarded 5, failed 0, dropped 0" + replies + table);
        // Five client sockets, each at a port of its own.
        EXPECT_EQ(echo.senders().size(), kClients - 1);
    });
}

// With 40 descriptors, the cap is what fits beside the relay's own: every
// client gets its reply, the ones past the cap close the least recently
// used socket, the closed ones past it are freed early, and each is counted.
TEST_F(DgramRelay, WithFortyDescriptorsTheCapIsWhatFitsAndEveryClientGetsItsReply) {
    Echo echo;
    std::vector<std::string> argv = dgram({"relay", "udp:127.0.0.1:0", echo.endpoint()});
    argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -n 40 && exec \"$@\"", "sh"});
    Process relay(argv);
    const From from = listening(relay, true, "");
    constexpr long kClients = 60;
    for (long i = 0; i < kClients; ++i) {
        const Client client(true, "");
        client.send("", from.port, std::to_string(i));
        const auto reply = client.reply();
        ASSERT_TRUE(reply) << "client " << i << ": " << relay.err_so_far();
        EXPECT_EQ(reply->first, "re:" + std::to_string(i));
    }
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(figures_line(r.output.err),
              "relay: received 60, forwarded 60, failed 0, dropped 0; replies 60, returned 60, failed 0")
        << r.output.err;
    long closed = 0;
    size_t cap = 0;
    long freed = 0;
    const size_t at = r.output.err.find('\n', r.output.err.rfind("relay: received")) + 1;
    ASSERT_EQ(std::sscanf(r.output.err.c_str() + at,
                          "relay: %ld client sockets closed before their idle time (the cap of %zu)\n"
                          "relay: %ld closed client sockets freed early, their ports in quarantine: a late reply "
                          "is lost\n",
                          &closed, &cap, &freed),
              3)
        << r.output.err;
    // Each socket lingers once closed: two descriptors a client, within 40.
    EXPECT_GE(cap, 1U);
    EXPECT_LT(cap, 20U);
    EXPECT_EQ(closed, kClients - static_cast<long>(cap));
    EXPECT_EQ(freed, kClients - 2 * static_cast<long>(cap));
}

// Each interval's line is followed by the client sockets it closed early,
// when it closed any: two clients, one socket.
TEST_F(DgramRelay, EachIntervalCountsTheClientSocketsItClosedEarly) {
    Echo echo;
    Process relay(dgram({"relay", "udp:127.0.0.1:0", echo.endpoint(), "--interval", "0.2", "--max-clients", "1"}));
    const From from = listening(relay, true, "");
    for (int i = 0; i < 2; ++i) {
        const Client client(true, "");
        client.send("", from.port, "ping");
        ASSERT_TRUE(client.reply()) << relay.err_so_far();
    }
    const std::string closed = "relay: 1 client socket closed before its idle time (the cap of 1)\n";
    EXPECT_TRUE(relay.wait_for_err(closed)) << relay.err_so_far();
    kill(relay.pid(), SIGTERM);
    const Finished r = relay.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output.err;
    // Once after the line of its interval, once after the end's.
    const std::string& err = r.output.err;
    std::vector<std::string> before;
    std::string previous;
    for (size_t at = 0, next = 0; at < err.size(); at = next + 1) {
        next = err.find('\n', at);
        if (next == std::string::npos) break;
        const std::string line = err.substr(at, next + 1 - at);
        if (line == closed) before.push_back(previous);
        previous = line;
    }
    EXPECT_EQ(before.size(), 2U) << err;
    if (before.size() == 2) {
        EXPECT_NE(before[0].find(" s: received "), std::string::npos) << err;
        EXPECT_EQ(before[1], "relay: received 2, forwarded 2, failed 0, dropped 0; replies 2, returned 2, failed 0\n")
            << err;
    }
}

// Once a reply has come, every interval's line has the replies' part, an
// interval with none too.
TEST_F(DgramRelay, EachIntervalCountsItsRepliesOnceAnyHasCome) {
    Echo echo;
    Process relay(dgram({"relay", "udp:127.0.0.1:0", echo.endpoint(), "--interval", "0.2"}));
    const From from = listening(relay, true, "");
    ASSERT_TRUE(relay.wait_for_err(" s: received 0, forwarded 0, failed 0, dropped 0\n")) << relay.err_so_far();
    const Client client(true, "");
    client.send("", from.port, "ping");
    ASSERT_TRUE(client.reply());
    EXPECT_TRUE(
        relay.wait_for_err(" s: received 1, forwarded 1, failed 0, dropped 0; replies 1, returned 1, failed 0\n"))
        << relay.err_so_far();
    EXPECT_TRUE(
        relay.wait_for_err(" s: received 0, forwarded 0, failed 0, dropped 0; replies 0, returned 0, failed 0\n"))
        << relay.err_so_far();
    kill(relay.pid(), SIGTERM);
    EXPECT_EQ(relay.finish().exit_code, 0);
}

}  // namespace
