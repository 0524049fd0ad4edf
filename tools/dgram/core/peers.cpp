#include "dgram/core/peers.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "my_socket.h"

namespace dgram {

namespace {

// Open to every user, so that a server running as another one can reply.
constexpr mode_t kPeerMode = 0666;

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

Peers::Peers(std::string prefix, const sockaddr_un& server, socklen_t server_length, int epoll_fd, size_t most,
             PeerClock::duration idle, BindAt bind_at)
    : bind_at_(std::move(bind_at)),
      prefix_(std::move(prefix)),
      server_(server),
      server_length_(std::min<socklen_t>(server_length, sizeof server)),
      epoll_fd_(epoll_fd),
      most_(std::max<size_t>(most, 1)),  // a new client always has one
      idle_(idle) {}

Peers::Peers(std::function<int()> open, int epoll_fd, size_t most, PeerClock::duration idle, Lingering lingering)
    : open_(std::move(open)),
      lingering_(lingering),
      server_length_(0),
      epoll_fd_(epoll_fd),
      most_(std::max<size_t>(most, 1)),
      idle_(idle) {}

void Peers::raise_descriptor_limit(size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::string Peers::name_of(const std::string& prefix, uint64_t count) {
    char digits[kWidestCount + 1];
    std::snprintf(digits, sizeof digits, "%" PRIx64, count);
    return prefix + "." + digits;
}

const Peers::Peer* Peers::of_client(const std::string& key, const sockaddr_un& client, socklen_t client_length,
                                    PeerClock::time_point now) {
    const auto found = by_key_.find(key);
    // The kernel reports one byte past the record for a path that fills
    // sun_path, the zero it would have added: the record holds it all.
    if (found == by_key_.end()) return make(key, client, std::min<socklen_t>(client_length, sizeof client), now);
    return use(found->second, now);
}

const Peers::Peer* Peers::of_fd(int fd, PeerClock::time_point now) {
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) return nullptr;
    return use(found->second, now);
}

const Peers::Peer* Peers::use(Entry entry, PeerClock::time_point now) {
    entry->used = now;
    order_.splice(order_.end(), order_, entry);
    return &*entry;
}

const Peers::Peer* Peers::make(const std::string& key, const sockaddr_un& client, socklen_t client_length,
                               PeerClock::time_point now) {
    if (order_.size() >= most_) close(order_.begin());
    Peer peer{key, client, client_length, "", now, nullptr, Fd()};
    // Each try closes a peer before the next, so there are at most as many
    // tries as peers, and one more.
    while (!open(&peer)) {
        if (!out_of_descriptors(errno) || !free_one()) return nullptr;
    }
    const Entry entry = order_.insert(order_.end(), std::move(peer));
    by_key_[entry->key] = entry;
    by_fd_[entry->fd.get()] = entry;
    return &*entry;
}

// The library prints a line on the standard output when it cannot get a
// socket, which would land among the tool's own lines: a descriptor is
// made free first, the least recently used peers closed for it.
bool Peers::make_room() {
    while (true) {
        const Fd spare(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (spare.get() >= 0) return true;
        if (!out_of_descriptors(errno) || !free_one()) return false;
    }
}

// A socket at a name never given before, connected to the server and
// watched (the spare, when one was made); false, with errno set and its
// file removed, when a step fails.
bool Peers::open(Peer* peer) {
    if (open_) return open_made(peer);
    if (spare_) {
        peer->name = std::move(spare_->name);
        peer->bound = std::move(spare_->bound);
        peer->fd = std::move(spare_->fd);
        spare_.reset();
    } else if (!make_room() || !open_named(peer)) {
        return false;
    }
    return watch(peer->fd.get()) || never_served(peer);
}

// Bound at the next name, connected to the server and open to all.
bool Peers::open_named(Peer* peer) {
    peer->name = name_of(prefix_, ++count_);
    peer->fd = Fd(bind_at_ ? bind_at_(peer->name) : init_unix_socket(peer->name.c_str()));
    if (peer->fd.get() < 0) return false;
    peer->bound = std::make_unique<BoundFile>(peer->name, peer->fd.get());
    // Connected before its file is opened to all, so that by then the
    // kernel refuses every other sender. By path: the bind made the file
    // as narrow as the umask says, and a socket's descriptor has no hold on
    // its file's mode.
    return (connect(peer->fd.get(), reinterpret_cast<const sockaddr*>(&server_), server_length_) == 0 &&
            chmod(peer->name.c_str(), kPeerMode) == 0) ||
           never_served(peer);
}

// Its socket closed and its file removed, errno as the failed step left it:
// false, for the caller to return.
bool Peers::never_served(Peer* peer) {
    const int err = errno;
    peer->fd = Fd();
    peer->bound.reset();
    errno = err;
    return false;
}

void Peers::make_spare() {
    if (open_ || spare_) return;
    auto spare = std::make_unique<Peer>();
    if (open_named(spare.get())) spare_ = std::move(spare);
}

// A socket of the caller's, connected already, and watched.
bool Peers::open_made(Peer* peer) {
    peer->fd = Fd(open_());
    return (peer->fd.get() >= 0 && watch(peer->fd.get())) || never_served(peer);
}

bool Peers::watch(int fd) const {
    epoll_event ready{};
    ready.events = EPOLLIN;
    ready.data.fd = fd;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ready) == 0;
}

// A descriptor given back, for a new peer: the oldest closed socket first,
// else the least recently used peer, whose socket then lingers, to be
// freed at the next call. False when there is nothing to free.
bool Peers::free_one() {
    if (!closed_.empty()) {
        free_oldest_closed();
        ++freed_early_;
        return true;
    }
    if (order_.empty()) return false;
    close(order_.begin());
    return true;
}

void Peers::free_oldest_closed() {
    lingering_fds_.erase(closed_.front().fd.get());
    closed_.pop_front();  // its socket closed, which leaves the epoll set
}

void Peers::close(Entry entry) {
    by_key_.erase(entry->key);
    by_fd_.erase(entry->fd.get());
    if (open_ && lingering_.linger > PeerClock::duration::zero() && lingering_.most > 0) {
        lingering_fds_.insert(entry->fd.get());
        closed_.push_back({std::move(entry->fd), PeerClock::now()});
        if (closed_.size() > lingering_.most) {
            free_oldest_closed();
            ++freed_early_;
        }
    }
    order_.erase(entry);  // its socket closed, which leaves the epoll set, and its file removed
}

void Peers::expire(PeerClock::time_point now) {
    while (!order_.empty() && now - order_.front().used >= idle_) close(order_.begin());
    while (!closed_.empty() && now - closed_.front().at >= lingering_.linger) free_oldest_closed();
}

}  // namespace dgram
