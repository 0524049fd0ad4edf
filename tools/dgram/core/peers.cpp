#include "dgram/core/peers.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "my_socket.h"

namespace dgram {

namespace {

// Open to every user, so that a server running as another one can reply.
constexpr mode_t kPeerMode = 0666;

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Half of the local port range, which the kernel gives connected UDP
// sockets from; its default when the range cannot be read.
size_t half_the_local_ports() {
    long low = 32768;
    long high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (std::fscanf(f, "%ld %ld", &low, &high) != 2) high = low - 1;
        std::fclose(f);
    }
    return high >= low ? static_cast<size_t>(high - low + 1) / 2 : 0;
}

uint16_t local_port(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0 || at.sin_family != AF_INET) return 0;
    return at.sin_port;
}

}  // namespace

size_t Peers::most_allowed(Kind kind) {
    rlimit limit{};
    size_t descriptors = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_max == RLIM_INFINITY ? SIZE_MAX / 4 : static_cast<size_t>(limit.rlim_max);
    const size_t free = descriptors > kOwnDescriptors ? descriptors - kOwnDescriptors : 0;
    if (kind == Kind::named) return std::max<size_t>(free > 1 ? free - 1 : 0, 1);  // and the spare
    const size_t sockets = free > kPortTries ? (free - kPortTries) / 2 : 0;
    return std::max<size_t>(std::min(sockets, half_the_local_ports()), 1);
}

void Peers::raise_descriptor_limit() {
    static bool raised = false;
    if (raised) return;
    raised = true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A new client always has a peer: a cap of at least 1.
Peers::Peers(Kind kind, int epoll_fd, const Limits& limits)
    : kind_(kind),
      epoll_fd_(epoll_fd),
      most_(std::max<size_t>(limits.most.value_or(most_allowed(kind)), 1)),
      idle_(limits.idle) {
    raise_descriptor_limit();
}

Peers Peers::named(std::string prefix, const sockaddr_un& server, socklen_t server_length, int epoll_fd, Limits limits,
                   BindAt bind_at) {
    Peers peers(Kind::named, epoll_fd, limits);
    peers.bind_at_ = std::move(bind_at);
    peers.prefix_ = std::move(prefix);
    peers.server_ = server;
    peers.server_length_ = std::min<socklen_t>(server_length, sizeof server);
    return peers;
}

Peers Peers::udp(std::function<int()> open, int epoll_fd, Limits limits, std::optional<size_t> most_lingering) {
    Peers peers(Kind::udp, epoll_fd, limits);
    peers.open_ = std::move(open);
    peers.most_lingering_ = most_lingering.value_or(peers.most_);
    return peers;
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
    if (order_.size() >= most_) {
        close(order_.begin());
        ++closed_early_;
    }
    Peer peer{key, client, client_length, "", now, nullptr, Fd(), {}};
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

// A socket of the caller's, connected already, at a port outside the
// quarantine, and watched.
bool Peers::open_made(Peer* peer) {
    peer->fd = Fd(open_outside_quarantine());
    return (peer->fd.get() >= 0 && watch(peer->fd.get())) || never_served(peer);
}

// The kernel gives a connected socket a free port, which may be one in
// quarantine: that socket is held, so that the next try gets another, and
// all are closed once one is outside or kPortTries have been made. The
// kernel may have no other to give (EAGAIN): then too every port it
// offered was in quarantine.
int Peers::open_outside_quarantine() {
    std::vector<Fd> held;
    held.reserve(kPortTries);
    while (held.size() < kPortTries) {
        Fd fd(open_());
        if (fd.get() < 0 && (held.empty() || out_of_descriptors(errno))) return -1;
        if (fd.get() >= 0 && !in_quarantine(fd.get())) return fd.release();
        if (fd.get() < 0) break;
        held.push_back(std::move(fd));
    }
    ++refused_for_quarantine_;
    errno = EADDRNOTAVAIL;
    return -1;
}

bool Peers::in_quarantine(int fd) const {
    return !quarantined_ports_.empty() && quarantined_ports_.count(local_port(fd)) != 0;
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
        free_oldest_closed(true);
        return true;
    }
    if (order_.empty()) return false;
    close(order_.begin());
    ++closed_early_;
    return true;
}

// One freed before its time keeps its port from every new peer for the
// rest of that time.
void Peers::free_oldest_closed(bool early) {
    Closed& oldest = closed_.front();
    if (early) {
        ++freed_early_;
        const uint16_t port = local_port(oldest.fd.get());
        if (port != 0 && quarantined_ports_.insert(port).second) quarantine_.push_back({port, oldest.at + kLinger});
    }
    lingering_fds_.erase(oldest.fd.get());
    closed_.pop_front();  // its socket closed, which leaves the epoll set
}

void Peers::close(Entry entry) {
    by_key_.erase(entry->key);
    by_fd_.erase(entry->fd.get());
    if (kind_ == Kind::udp && most_lingering_ > 0) {
        lingering_fds_.insert(entry->fd.get());
        closed_.push_back({std::move(entry->fd), PeerClock::now()});
        if (closed_.size() > most_lingering_) free_oldest_closed(true);
    }
    order_.erase(entry);  // its socket closed, which leaves the epoll set, and its file removed
}

void Peers::expire(PeerClock::time_point now) {
    while (!order_.empty() && now - order_.front().used >= idle_) close(order_.begin());
    while (!closed_.empty() && now - closed_.front().at >= kLinger) free_oldest_closed(false);
    while (!quarantine_.empty() && now >= quarantine_.front().until) {
        quarantined_ports_.erase(quarantine_.front().port);
        quarantine_.pop_front();
    }
}

}  // namespace dgram
