// A relay both ways, for dgram relay: each client of FROM gets a socket of
// its own toward TO, a peer in a table of them, and what TO sends back to
// that socket is sent on to the client from FROM's socket.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/datagram.h"
#include "dgram/core/endpoint.h"
#include "dgram/core/failures.h"
#include "dgram/core/fd.h"
#include "dgram/core/net.h"
#include "dgram/core/peers.h"
#include "dgram/core/sender.h"
#include "dgram/core/signals.h"

namespace dgram {

struct RelayFigures {
    long received = 0;
    long forwarded = 0;
    Failures failed;
    long replies = 0;   // what TO sent back on live client sockets
    long returned = 0;  // of them, sent on to the client
    Failures failed_replies;
    long late = 0;         // what came on closed client sockets, not in replies
    long unbound = 0;      // replies to unbound Unix-domain clients: nowhere to go
    long waits = 0;        // sends that waited for a full Unix-domain receiver
    long refusals = 0;     // requests that TO's host refused (ICMP), on UDP
    long quarantined = 0;  // requests not forwarded: every port offered was in quarantine
};

// The counts of a relay's line at one moment.
struct RelayCounts {
    long received = 0, forwarded = 0, failed = 0;
    std::optional<long> dropped;  // by the kernel before the relay read them, on UDP
    long replies = 0, returned = 0, failed_replies = 0, late = 0, unbound = 0;
    // "PREFIXreceived N, forwarded F, failed X[, dropped D]" and, once any
    // reply has come in the run, "; replies R, returned T, failed Y[, late
    // L][, to unbound clients U]", on lines that fit kLineWidth columns.
    std::string lines(const std::string& prefix, bool with_replies) const;
    // The counts since `before`; dropped as the socket tells it.
    RelayCounts since(const RelayCounts& before) const;
};

// The ends of a request not sent on, shared by both kinds of relay: what
// was cut is never sent, nor an empty datagram, which the library does not
// send. False, the cause counted, for one of them.
bool may_forward(const Datagram& d, Failures* failed);

// A UDP socket bound on every address (udp:PORT, udp:0.0.0.0:PORT): the
// sender asked one address of them.
bool on_every_address(const Endpoint& at);

class Relay {
public:
    // FROM's socket, from_fd, set up by its receiver and still its own;
    // at most max_size bytes of a request are stored; at most
    // `clients.most` client sockets (nothing: as many as the machine
    // allows).
    Relay(const SenderOptions& to, int from_fd, Transport from, size_t max_size, Peers::Limits clients = {});
    // Readable while a datagram waits at any of the relay's sockets.
    int fd() const { return epoll_.get(); }
    // A receiver's wait, as Signals::wait does it, in one epoll_wait on the
    // relay's sockets and the signals, whose events take() then goes
    // through: a wake costs one wait, not a poll and an epoll_wait. With
    // anything else to watch (fds[1]), or a kept signal, Signals::wait.
    int wait(Signals& signals, pollfd* fds, size_t count, long long timeout_ms);
    // One waiting request or reply, with its sender and, when wanted, its
    // time; a late reply is taken, counted and discarded. False when none
    // waits.
    bool take(Datagram* d, bool wants_time, RelayFigures* figures);
    // The datagram taken last came from a client, for TO.
    bool is_request() const { return last_ == from_fd_; }
    // Sends it on: a request from its client's socket to TO, a reply from
    // FROM's socket to its client. A failure is counted with its cause.
    // True when the send waited for a full receiver.
    bool forward(const Datagram& d, RelayFigures* figures);
    // Closes the client sockets idle too long, and frees the closed ones
    // whose time is up.
    void look_after() { clients_.expire(PeerClock::now()); }
    // Client sockets closed before their idle time, and the cap.
    long closed_early() const { return clients_.closed_early(); }
    size_t most_clients() const { return clients_.most(); }
    // Closed client sockets freed before their time, their ports in
    // quarantine.
    long freed_early() const { return clients_.freed_early(); }
    // The end's drain of FROM's queue: a request to a full Unix-domain TO
    // fails at once, counted as any failure, instead of waiting for room.
    void forward_without_waiting() { without_waiting_ = true; }
    // The end: no request is taken from FROM any more; replies are.
    void stop_requests();
    // After stop_requests(): every client socket that forwarded a request
    // in the second before it has had at least as many replies.
    bool answered() const;
    // The requests forwarded on the live client sockets less the replies
    // that came to them, summed over the sockets where that is positive.
    long unanswered() const;

private:
    void bound_replies() const;
    bool watch_signals(const Signals& signals);
    Peers make_clients(Peers::Limits limits);
    bool take_at(int ready, Datagram* d, bool wants_time, RelayFigures* figures);
    bool take_reply(int fd, Datagram* d, bool wants_time, long* refused);
    std::string client_key(const Datagram& d) const;
    bool to_server(const Datagram& d, RelayFigures* figures);
    bool to_client(const Datagram& d, RelayFigures* figures);
    bool to_unix_client(const Peers::Peer& client, const Datagram& d, RelayFigures* figures) const;
    bool send_to_server(int fd, std::string_view d, bool* waited, long* refused);
    const SenderOptions& to_;
    int from_fd_;
    Transport from_transport_;
    std::string dev_;               // --dev, as the library takes it
    std::unique_ptr<TempDir> dir_;  // Unix-domain TO: the client sockets' private directory, removed after them
    Fd epoll_;
    Peers clients_;
    sockaddr_un server_{};      // a Unix-domain TO
    size_t max_to_server_ = 0;  // on Unix domain
    std::vector<char> requests_;
    std::vector<char> replies_;
    std::array<epoll_event, 64> ready_{};
    size_t next_ = 0;
    size_t count_ = 0;
    int taken_ = 0;                                 // from the socket at next_, in a row
    bool asked_ = false;                            // which sockets are ready, in this drain
    int last_ = -1;                                 // the socket the last datagram came from
    std::optional<PeerClock::time_point> stopped_;  // since when FROM is no longer read
    bool without_waiting_ = false;
    bool replies_from_asked_ = false;  // FROM on every address: each reply from the address its request came to
    int watched_signals_ = -1;         // the signals' descriptor, once in the set
};

}  // namespace dgram
