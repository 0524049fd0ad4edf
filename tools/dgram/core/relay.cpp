#include "dgram/core/relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "dgram/core/lines.h"
#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "my_socket.h"

namespace dgram {

bool on_every_address(const Endpoint& at) {
    return at.transport == Transport::udp && (!at.one_address || at.addr == htonl(INADDR_ANY));
}

std::string RelayCounts::lines(const std::string& prefix, bool with_replies) const {
    std::vector<Piece> pieces{{"received " + std::to_string(received)},
                              {"forwarded " + std::to_string(forwarded)},
                              {"failed " + std::to_string(failed)}};
    if (dropped) pieces.push_back({"dropped " + std::to_string(*dropped)});
    if (with_replies) {
        pieces.push_back({"replies " + std::to_string(replies), "; "});
        pieces.push_back({"returned " + std::to_string(returned)});
        pieces.push_back({"failed " + std::to_string(failed_replies)});
        if (late != 0) pieces.push_back({"late " + std::to_string(late)});
        if (unbound != 0) pieces.push_back({"to unbound clients " + std::to_string(unbound)});
    }
    return fitted_lines(prefix, pieces);
}

RelayCounts RelayCounts::since(const RelayCounts& before) const {
    RelayCounts d{received - before.received,
                  forwarded - before.forwarded,
                  failed - before.failed,
                  dropped,
                  replies - before.replies,
                  returned - before.returned,
                  failed_replies - before.failed_replies,
                  late - before.late,
                  unbound - before.unbound};
    if (dropped && before.dropped) *d.dropped -= *before.dropped;
    return d;
}

namespace {

// Open to be passed through by every user, so that a server running as
// another one can answer the client sockets in it; read by none.
constexpr mode_t kDirMode = 0711;

// A busy socket gives this many datagrams in a row before the next ready
// one is looked at: fewer waits in a flood, and no socket starves another.
constexpr int kInARow = 64;

// At the end, a client socket that forwarded a request this recently is
// waited for; an older request's reply is taken as not coming.
constexpr PeerClock::duration kUsedLately = std::chrono::seconds(1);

// Linux refuses a datagram larger than the send buffer less 32 bytes, and
// one larger than it can build. Every client socket has the send buffer
// the library asks for, granted as it is here; found once, at the start,
// as a sender finds its own.
size_t largest_to_server() {
    const Fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int asked = my_socket::unix_send_buffer_size;
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (probe.get() < 0 || setsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked) != 0 ||
        getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0)
        throw Failure("cannot open a Unix-domain socket: " + error_text(errno));
    return largest_unix_datagram(sndbuf > 32 ? static_cast<size_t>(sndbuf) - 32 : 0);
}

}  // namespace

bool may_forward(const Datagram& d, Failures* failed) {
    if (d.length == 0) {
        failed->add(kEmptyDatagram);
        return false;
    }
    // What was cut is never sent on: the relay sends only what it received.
    if (d.data.size() != d.length) {
        failed->add("cut (longer than the relay stores)");
        return false;
    }
    return true;
}

Relay::Relay(const SenderOptions& to, int from_fd, Transport from, size_t max_size, Peers::Limits clients)
    : to_(to),
      from_fd_(from_fd),
      from_transport_(from),
      dev_(to.dev.value_or("")),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      clients_(make_clients(clients)),
      requests_(std::max<size_t>(std::min(largest_datagram(from), max_size), 1)),
      replies_(largest_datagram(to.to.transport)) {
    if (to.to.transport == Transport::unix_domain) {
        server_ = unix_address(to.to.path);
        max_to_server_ = largest_to_server();
    }
    epoll_event ready{};
    ready.events = EPOLLIN;
    ready.data.fd = from_fd_;
    if (epoll_.get() < 0 || epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, from_fd_, &ready) != 0)
        throw Failure("cannot watch the relay's sockets: " + error_text(errno));
    if (from_transport_ == Transport::unix_domain) bound_replies();
    if (from_transport_ == Transport::udp) replies_from_asked_ = learn_asked_addresses(from_fd_);
}

// FROM's socket sends as the library's sender does: a client that does
// not read holds its own replies for the library's bound, no longer.
void Relay::bound_replies() const { bound_unix_sends(from_fd_); }

Peers Relay::make_clients(Peers::Limits limits) {
    if (to_.to.transport == Transport::udp) {
        auto open = [this] {
            return output_udp_init_connect(to_.to.addr, to_.to.port, to_.dev ? dev_.data() : nullptr);
        };
        return Peers::udp(open, epoll_.get(), limits);
    }
    dir_ = std::make_unique<TempDir>("dgram-relay");
    if (chmod(dir_->path().c_str(), kDirMode) != 0)
        throw Failure("cannot open " + dir_->path() + " to the server: " + error_text(errno));
    return Peers::named(dir_->file("client"), unix_address(to_.to.path), unix_address_length(to_.to.path), epoll_.get(),
                        limits);
}

void Relay::stop_requests() {
    if (stopped_) return;
    stopped_ = PeerClock::now();
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, from_fd_, nullptr);
}

bool Relay::answered() const {
    const PeerClock::time_point since = stopped_.value_or(PeerClock::now()) - kUsedLately;
    bool all = true;
    clients_.each([&](const Peers::Peer& client) {
        const Peers::Peer::Traffic& t = client.traffic;
        if (t.last_request >= since && t.replies < t.requests) all = false;
    });
    return all;
}

long Relay::unanswered() const {
    long n = 0;
    clients_.each(
        [&](const Peers::Peer& client) { n += std::max(0L, client.traffic.requests - client.traffic.replies); });
    return n;
}

// One wait for readiness per drain: a socket that becomes ready later
// wakes the next one. So a wake for one request costs one call more than a
// relay with one socket, and a flood one per 64 datagrams.
bool Relay::take(Datagram* d, bool wants_time, RelayFigures* figures) {
    while (true) {
        while (next_ < count_) {
            const int ready = ready_.at(next_).data.fd;
            if (taken_ < kInARow && take_at(ready, d, wants_time, figures)) {
                ++taken_;
                last_ = ready;
                return true;
            }
            ++next_;
            taken_ = 0;
        }
        if (asked_) {
            asked_ = false;  // the drain is over
            return false;
        }
        const int n = epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), 0);
        next_ = 0;
        count_ = n > 0 ? static_cast<size_t>(n) : 0;
        asked_ = count_ != 0;
        if (!asked_) return false;
    }
}

// The signals' descriptor joins the set at the first wait; an event of it
// in a batch is passed over by take_at(), which knows only the relay's
// sockets.
bool Relay::watch_signals(const Signals& signals) {
    if (watched_signals_ == signals.fd()) return true;
    epoll_event ready{};
    ready.events = EPOLLIN;
    ready.data.fd = signals.fd();
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals.fd(), &ready) != 0) return false;
    watched_signals_ = signals.fd();
    return true;
}

// The batch it gives is the drain's look at the set, as take()'s own is.
int Relay::wait(Signals& signals, pollfd* fds, size_t count, long long timeout_ms) {
    if (signals.keeps() || next_ < count_ || (count > 1 && fds[1].fd >= 0) || !watch_signals(signals))
        return signals.wait(fds, count, timeout_ms);
    const auto until = PeerClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0LL));
    for (;;) {
        long long left = -1;
        if (timeout_ms >= 0)
            left = std::max(0LL, static_cast<long long>(
                                     std::chrono::ceil<std::chrono::milliseconds>(until - PeerClock::now()).count()));
        const int n = epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()),
                                 static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n < 0 && errno != EINTR) throw Failure("waiting failed: " + error_text(errno));
        if (n == 0 && left >= 0 && left <= INT_MAX) return -1;
        if (n <= 0) continue;
        next_ = 0;
        taken_ = 0;
        count_ = static_cast<size_t>(n);
        asked_ = true;
        const bool signalled = std::any_of(ready_.begin(), ready_.begin() + n,
                                           [&](const epoll_event& e) { return e.data.fd == signals.fd(); });
        if (signalled) {
            if (const int s = signals.take()) return s;
            if (n == 1) continue;
        }
        for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
        fds[0].revents = POLLIN;
        return 0;
    }
}

// The next datagram at the ready socket; false when it has none to give.
bool Relay::take_at(int ready, Datagram* d, bool wants_time, RelayFigures* figures) {
    if (ready == from_fd_ && stopped_) return false;
    if (ready == from_fd_)
        return receive_waiting(from_fd_, from_transport_, &requests_, {true, wants_time, replies_from_asked_}, d);
    if (clients_.lingers(ready)) {
        Datagram late;
        for (int n = 0; n < kInARow && take_reply(ready, &late, false, nullptr); ++n) ++figures->late;
        return false;
    }
    if (!clients_.has(ready)) return false;  // closed since the wait
    return take_reply(ready, d, wants_time, to_.to.transport == Transport::udp ? &figures->refusals : nullptr);
}

// A reply, all of it (the buffer holds the largest datagram of TO's
// transport), in one receive of the tool's own that never waits: the
// socket also sends, with the waits of a full receiver, so it cannot be
// made not to wait for the library's. A pending error there is TO's
// refusal of an earlier request (ICMP on UDP, a closed server on Unix
// domain), reported once, here or at the next send: it is taken, and the
// socket is not one with a reply. An ICMP refusal is counted.
bool Relay::take_reply(int fd, Datagram* d, bool wants_time, long* refused) {
    const ssize_t n = recv(fd, replies_.data(), replies_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        if (errno == ECONNREFUSED && refused != nullptr) ++*refused;
        return false;
    }
    if (wants_time) {
        clock_gettime(CLOCK_REALTIME, &d->time);
        d->timed_after_receive = false;
    }
    d->length = static_cast<size_t>(n);
    d->data = std::string_view(replies_.data(), std::min(d->length, replies_.size()));
    return true;
}

bool Relay::forward(const Datagram& d, RelayFigures* figures) {
    return is_request() ? to_server(d, figures) : to_client(d, figures);
}

// A client is its address, byte for byte, and on every address the
// address it asked as well: a client that asks two of them gets a socket
// toward TO for each, so that each reply leaves from its request's.
std::string Relay::client_key(const Datagram& d) const {
    std::string key = d.from.key();
    if (replies_from_asked_) key.append(reinterpret_cast<const char*>(&d.asked), sizeof d.asked);
    return key;
}

bool Relay::to_server(const Datagram& d, RelayFigures* figures) {
    const sockaddr_un client = from_transport_ == Transport::unix_domain ? d.from.unix_address() : sockaddr_un{};
    const socklen_t length = from_transport_ == Transport::unix_domain ? d.from.length() : 0;
    const long refused = clients_.refused_for_quarantine();
    const PeerClock::time_point now = PeerClock::now();
    const Peers::Peer* peer = clients_.of_client(client_key(d), client, length, now);
    if (peer == nullptr && clients_.refused_for_quarantine() != refused) {
        ++figures->quarantined;
        return false;
    }
    if (peer == nullptr) {
        figures->failed.add_errno(errno);
        return false;
    }
    bool waited = false;
    if (send_to_server(peer->fd.get(), d.data, &waited, &figures->refusals)) {
        ++figures->forwarded;
        ++peer->traffic.requests;
        peer->traffic.last_request = now;
        peer->traffic.asked = d.asked;
    } else {
        figures->failed.add_errno(errno);
    }
    if (waited && ++figures->waits == 1) explain_full_receiver(to_.to.path, peer->fd.get(), d.data.size());
    return waited;
}

// On UDP, a send that fails with ECONNREFUSED is an earlier request's
// refusal, reported on this one: it is counted, and this one sent once more.
bool Relay::send_to_server(int fd, std::string_view d, bool* waited, long* refused) {
    *waited = false;
    if (to_.to.transport == Transport::udp) {
        auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(d.data()));
        if (output_udp_send_connect(fd, data, static_cast<int>(d.size())) >= 0) return true;
        if (errno != ECONNREFUSED) return false;
        ++*refused;
        return output_udp_send_connect(fd, data, static_cast<int>(d.size())) >= 0;
    }
    if (d.size() > max_to_server_) {
        errno = EMSGSIZE;
        return false;
    }
    if (without_waiting_)
        return sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&server_),
                      sizeof server_) == static_cast<ssize_t>(d.size());
    return send_unix_datagram(fd, &server_, d, waited);
}

bool Relay::to_client(const Datagram& d, RelayFigures* figures) {
    const Peers::Peer* client = clients_.of_fd(last_, PeerClock::now());
    if (client == nullptr) return false;  // not reached: it came from one
    ++figures->replies;
    ++client->traffic.replies;
    if (!may_forward(d, &figures->failed_replies)) return false;
    if (from_transport_ == Transport::unix_domain) return to_unix_client(*client, d, figures);
    const sockaddr_in to =
        Address::of_key(AF_INET, std::string_view(client->key).substr(0, sizeof(sockaddr_in))).inet();
    if (send_udp_from(from_fd_, to, client->traffic.asked, d.data))
        ++figures->returned;
    else
        figures->failed_replies.add_errno(errno);
    return false;
}

// From FROM's path, to the client's name as the kernel gave it, all 108
// bytes of sun_path included: through the library, or by the tool's own
// sendto to an abstract name, which the library cannot address.
bool Relay::to_unix_client(const Peers::Peer& client, const Datagram& d, RelayFigures* figures) const {
    const Address at(AF_UNIX, &client.client, client.client_length);
    if (at.kind() == Address::Kind::unbound) {
        ++figures->unbound;
        return false;
    }
    sockaddr_un to = client.client;
    bool waited = false;
    const bool sent = at.kind() == Address::Kind::abstract
                          ? send_abstract_datagram(from_fd_, to, client.client_length, d.data, &waited)
                          : send_unix_datagram(from_fd_, &to, d.data, &waited);
    if (sent)
        ++figures->returned;
    else
        figures->failed_replies.add_errno(errno);
    return waited;
}

}  // namespace dgram
