// A table of peers: one socket of the tool's own per client, each at a
// hidden name and connected to one server, so that the server answers each
// client at a name of its own and the kernel refuses any other sender there.
// The tap stands between clients and a server with it; a relay both ways
// can too. A client is known by its address as bytes, which the table keeps
// and never reads, so that every legal form of name is one key of its own.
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
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dgram/core/bound_file.h"
#include "dgram/core/fd.h"

namespace dgram {

using PeerClock = std::chrono::steady_clock;

// There are at most `most` peers, the least recently used one closed first
// to make room, also when the process runs out of descriptors; one idle
// for `idle` is closed. A closed peer's file is removed, and its name is
// never given again: a late reply to it finds no one, as it would for a
// client that has gone, never another client.
class Peers {
public:
    struct Peer {
        std::string key;       // the client's address as the caller keys it
        sockaddr_un client{};  // where the client's replies go, as the kernel named it
        socklen_t client_length = 0;
        std::string name;  // the peer's own: PREFIX.N
        PeerClock::time_point used;
        std::unique_ptr<BoundFile> bound;  // removed after the socket is closed
        Fd fd;
    };
    // The peers are named PREFIX.N, N a count in lowercase hex, and
    // registered in epoll_fd for reading, by their descriptor. Each socket
    // is bound at its name by `bind_at` (a new descriptor, or -1 with errno
    // set), by default the library's sender set-up.
    using BindAt = std::function<int(const std::string& name)>;
    Peers(std::string prefix, const sockaddr_un& server, socklen_t server_length, int epoll_fd, size_t most,
          PeerClock::duration idle, BindAt bind_at = nullptr);
    // A table whose sockets `open` makes, each connected to the server, with
    // no name of the table's (UDP: a port of the kernel's): a new descriptor,
    // or -1 with errno set. A port freed at once could go to the next peer,
    // where a late reply to the closed one would reach another client; so a
    // closed peer's socket stays open, watched, for `linger`, at most `most`
    // of them, the oldest freed first, also when the descriptors run out.
    // What arrives at one is a late reply, for the caller to discard.
    struct Lingering {
        PeerClock::duration linger{};
        size_t most = 0;
    };
    Peers(std::function<int()> open, int epoll_fd, size_t most, PeerClock::duration idle, Lingering lingering);
    // fd is a closed peer's socket, kept bound.
    bool lingers(int fd) const { return lingering_fds_.count(fd) != 0; }
    size_t lingering() const { return closed_.size(); }
    // The closed sockets freed before their time: at the cap, or for a
    // descriptor.
    long freed_early() const { return freed_early_; }
    // Asks for a descriptor limit of `needed`, within the hard limit: a
    // table of peers holds more than the usual soft limit.
    static void raise_descriptor_limit(size_t needed);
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
    using Entry = std::list<Peer>::iterator;
    const Peer* use(Entry entry, PeerClock::time_point now);
    const Peer* make(const std::string& key, const sockaddr_un& client, socklen_t client_length,
                     PeerClock::time_point now);
    bool open(Peer* peer);
    bool open_named(Peer* peer);
    bool make_room();
    void close(Entry entry);
    bool open_made(Peer* peer);
    static bool never_served(Peer* peer);
    bool watch(int fd) const;
    bool free_one();
    void free_oldest_closed();
    struct Closed {
        Fd fd;
        PeerClock::time_point at;
    };
    std::function<int()> open_;  // the caller's, in place of a name of the table's
    BindAt bind_at_;
    std::unique_ptr<Peer> spare_;  // the next new client's
    Lingering lingering_;
    std::deque<Closed> closed_;  // the oldest first
    std::unordered_set<int> lingering_fds_;
    long freed_early_ = 0;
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
