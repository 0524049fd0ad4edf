// A table of peers: one socket of the tool's own per client, connected to
// one server, so that the server answers each client at a socket of its
// own and the kernel refuses any other sender there: on Unix domain at a
// hidden name, on UDP at a port of the kernel's. The tap stands between
// clients and a server with it; a relay both ways does too. A client is
// known by its address as bytes, which the table keeps and never reads, so
// that every legal form of name is one key of its own. The table owns the
// limits of its kind: the cap, the idle time and the descriptors.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dgram/core/bound_file.h"
#include "dgram/core/fd.h"

namespace dgram {

using PeerClock = std::chrono::steady_clock;

// There are at most `most` peers, the least recently used one closed first
// to make room, also when the process runs out of descriptors; one idle
// for `idle` is closed. Two kinds, each with its maker: a table of named
// Unix-domain sockets connected to one server, and a table of connected
// UDP sockets whose closed ones linger bound.
class Peers {
public:
    // A peer's idle time, for every table.
    static constexpr PeerClock::duration kIdle = std::chrono::seconds(60);
    // A closed UDP socket stays bound this long, so that its port goes to
    // no other client while a late reply may still come.
    static constexpr PeerClock::duration kLinger = std::chrono::seconds(60);
    // The sockets a UDP table makes for one new client, at most: the
    // kernel may offer a quarantined port, which is held and another asked.
    static constexpr size_t kPortTries = 8;
    // The descriptors the tool keeps besides a table, with room to spare:
    // the standard streams, the signals, the receiving socket and its
    // epoll set, a tap's lock and its look at the server's name, and the
    // probe for a free descriptor before each new peer; about ten at most.
    static constexpr size_t kOwnDescriptors = 16;
    enum class Kind { named, udp };
    // The largest cap a table of the kind may have here: every descriptor
    // of the hard limit (see raise_descriptor_limit) beside the tool's own,
    // each peer one, a UDP one two (its socket lingers once closed) less
    // the kPortTries held while a new one is made; and a UDP table at most
    // half of net.ipv4.ip_local_port_range, which its live, lingering and
    // quarantined sockets share. At least 1.
    static size_t most_allowed(Kind kind);
    // Raises the soft limit of descriptors to the hard one, once: a table
    // holds a descriptor per peer, far past the usual soft limit of 1,024,
    // and the cap is as large as the machine allows.
    static void raise_descriptor_limit();
    struct Limits {
        std::optional<size_t> most;  // nothing: most_allowed()
        PeerClock::duration idle = kIdle;
    };
    struct Peer {
        std::string key;       // the client's address as the caller keys it
        sockaddr_un client{};  // where the client's replies go, as the kernel named it
        socklen_t client_length = 0;
        std::string name;  // the peer's own: PREFIX.N
        PeerClock::time_point used;
        std::unique_ptr<BoundFile> bound;  // removed after the socket is closed
        Fd fd;
        // The caller's counts of what went through the peer, kept with it:
        // the table hands its peers out as const, and these are not the
        // table's.
        struct Traffic {
            long requests = 0;
            long replies = 0;
            PeerClock::time_point last_request{};
            uint32_t asked = 0;  // UDP: the local address its requests came to, for its replies
        };
        mutable Traffic traffic;
    };
    // Each socket of a named table is bound at its name by `bind_at` (a new
    // descriptor, or -1 with errno set), by default the library's sender
    // set-up.
    using BindAt = std::function<int(const std::string& name)>;
    // Named peers: a closed peer's file is removed, and its name is never
    // given again, so that a late reply to it finds no one, as it would for
    // a client that has gone, never another client. The peers are named
    // PREFIX.N, N a count in lowercase hex, connected to the server, and
    // registered in epoll_fd for reading, by their descriptor.
    static Peers named(std::string prefix, const sockaddr_un& server, socklen_t server_length, int epoll_fd,
                       Limits limits, BindAt bind_at = nullptr);
    // UDP peers, whose sockets `open` makes, each connected to the server:
    // a new descriptor, or -1 with errno set. A port freed at once could go
    // to the next peer, where a late reply to the closed one would reach
    // another client; so a closed peer's socket stays open, watched, for
    // kLinger, at most `most_lingering` of them (nothing: as many as the
    // cap), the oldest freed first, also when the descriptors run out. What
    // arrives at one is a late reply, for the caller to discard. A socket
    // freed before its time leaves its port in quarantine for the rest of
    // it: no new peer keeps a port in quarantine.
    static Peers udp(std::function<int()> open, int epoll_fd, Limits limits,
                     std::optional<size_t> most_lingering = std::nullopt);
    size_t most() const { return most_; }
    // fd is a closed peer's socket, kept bound.
    bool lingers(int fd) const { return lingering_fds_.count(fd) != 0; }
    size_t lingering() const { return closed_.size(); }
    // The peers closed before their idle time: at the cap, or for a
    // descriptor.
    long closed_early() const { return closed_early_; }
    // The closed sockets freed before their time: past the lingering cap,
    // or for a descriptor. Their ports are in quarantine.
    long freed_early() const { return freed_early_; }
    // The new clients refused a peer because every port the kernel offered
    // was in quarantine (errno EADDRNOTAVAIL).
    long refused_for_quarantine() const { return refused_for_quarantine_; }
    // The name of the count-th peer, and the longest name a table with this
    // prefix makes: the length a caller checks against the library's limit.
    static std::string name_of(const std::string& prefix, uint64_t count);
    static constexpr size_t kWidestCount = 16;  // hex digits of a 64-bit count
    static size_t longest_name(const std::string& prefix) { return prefix.size() + 1 + kWidestCount; }
    // The client's peer, used now, made when it has none yet; nullptr, with
    // errno set, when none can be made. client and client_length are as
    // recvfrom gave them, kept for the replies; a length past the record
    // (a path filling sun_path) is kept as the record's.
    const Peer* of_client(const std::string& key, const sockaddr_un& client, socklen_t client_length,
                          PeerClock::time_point now);
    // The peer whose socket fd is, used now; nullptr when fd is no peer's.
    const Peer* of_fd(int fd, PeerClock::time_point now);
    bool has(int fd) const { return by_fd_.count(fd) != 0; }
    size_t size() const { return order_.size(); }
    // Calls fn with each live peer, the least recently used first.
    void each(const std::function<void(const Peer&)>& fn) const {
        for (const Peer& peer : order_) fn(peer);
    }
    // Closes the peers idle for `idle` or longer.
    void expire(PeerClock::time_point now);
    // Makes the socket of the next new client ahead of it, when there is
    // none: bound at its name, connected and open to all, so that the
    // client's first datagram waits for no set-up; watched only once a
    // client has it, and counted toward neither the cap nor the idle
    // close. None is made when the descriptors have run out, and none for
    // a table of the caller's sockets. A bind_at that prints nothing is
    // wanted here: no peer is closed to make room for it.
    void make_spare();

private:
    Peers(Kind kind, int epoll_fd, const Limits& limits);
    using Entry = std::list<Peer>::iterator;
    const Peer* use(Entry entry, PeerClock::time_point now);
    const Peer* make(const std::string& key, const sockaddr_un& client, socklen_t client_length,
                     PeerClock::time_point now);
    bool open(Peer* peer);
    bool open_named(Peer* peer);
    bool make_room();
    void close(Entry entry);
    bool open_made(Peer* peer);
    int open_outside_quarantine();
    bool in_quarantine(int fd) const;
    static bool never_served(Peer* peer);
    bool watch(int fd) const;
    bool free_one();
    void free_oldest_closed(bool early);
    struct Closed {
        Fd fd;
        PeerClock::time_point at;
    };
    struct Quarantined {
        uint16_t port;  // network byte order
        PeerClock::time_point until;
    };
    Kind kind_;
    std::function<int()> open_;  // a UDP table's
    BindAt bind_at_;
    std::unique_ptr<Peer> spare_;  // the next new client's
    size_t most_lingering_ = 0;
    std::deque<Closed> closed_;  // the oldest first
    std::unordered_set<int> lingering_fds_;
    std::deque<Quarantined> quarantine_;  // the oldest first
    std::unordered_set<uint16_t> quarantined_ports_;
    long closed_early_ = 0;
    long freed_early_ = 0;
    long refused_for_quarantine_ = 0;
    std::string prefix_;
    sockaddr_un server_{};
    socklen_t server_length_ = 0;
    int epoll_fd_;
    size_t most_;
    PeerClock::duration idle_;
    std::list<Peer> order_;  // least recently used first
    std::unordered_map<std::string, Entry> by_key_;
    std::unordered_map<int, Entry> by_fd_;
    uint64_t count_ = 0;  // of the peers made: the last one's name
};

}  // namespace dgram
