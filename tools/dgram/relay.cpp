// dgram relay: every datagram received at one endpoint is sent on to
// another, byte for byte and in order, both through the library; and, but
// with --one-way, what TO sends back goes to the client it answers.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dgram/commands.h"
#include "dgram/core/bound_file.h"
#include "dgram/core/failures.h"
#include "dgram/core/live_line.h"
#include "dgram/core/net.h"
#include "dgram/core/numbers.h"
#include "dgram/core/receiver.h"
#include "dgram/core/relay.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "dgram/options.h"

namespace dgram {

namespace {

struct Options {
    ReceiveOptions from;
    SenderOptions to;
    std::string to_word;   // read with the sender's options, once FROM's and the ending's are
    bool one_way = false;  // one sending socket, no replies; --from implies it
    std::optional<std::string> max_clients_word;
    std::optional<size_t> max_clients;  // client sockets, both ways
};

RelayCounts counts_of(const RelayFigures& f, const Receiver& receiver) {
    return {f.received, f.forwarded, f.failed.count(),         receiver.dropped(),
            f.replies,  f.returned,  f.failed_replies.count(), f.late,
            f.unbound};
}

bool any_reply(const RelayFigures& f) { return f.replies != 0 || f.late != 0; }

// What became of the table of client sockets so far: nothing on one way.
struct Table {
    long closed_early = 0;
    size_t most = 0;
    long freed_early = 0;
    long quarantined = 0;
};

Table table_of(const Relay* relay, const RelayFigures& f) {
    if (relay == nullptr) return {};
    return {relay->closed_early(), relay->most_clients(), relay->freed_early(), f.quarantined};
}

// Each line only when its count is not zero.
void print_table(const Table& t) {
    if (t.closed_early != 0)
        std::fprintf(stderr, "relay: %s closed before %s idle time (the cap of %zu)\n",
                     counted(t.closed_early, "client socket").c_str(), t.closed_early == 1 ? "its" : "their", t.most);
    if (t.freed_early != 0)
        std::fprintf(stderr, "relay: %s freed early, %s in quarantine: a late reply is lost\n",
                     counted(t.freed_early, "closed client socket").c_str(),
                     t.freed_early == 1 ? "its port" : "their ports");
    if (t.quarantined != 0)
        std::fprintf(stderr, "relay: %s not forwarded: every port offered was quarantined\n",
                     counted(t.quarantined, "request").c_str());
}

void print(const RelayFigures& f, const Receiver& receiver, const Table& table) {
    std::fputs(counts_of(f, receiver).lines("relay: ", any_reply(f)).c_str(), stderr);
    std::fputs(f.failed.lines("relay: failed sends: ").c_str(), stderr);
    std::fputs(f.failed_replies.lines("relay: failed replies: ").c_str(), stderr);
    if (f.refusals != 0) std::fprintf(stderr, "relay: %ld refused by the receiver's host (ICMP)\n", f.refusals);
    if (f.waits != 0) std::fprintf(stderr, "relay: waited %s for a full receiver\n", counted(f.waits, "time").c_str());
    print_table(table);
}

// The figures of each interval, and the figures however the run ends.
struct Report {
    const RelayFigures& figures;
    const Receiver& receiver;
    const Relay* relay;  // both ways
    const TakenAtEnd* at_end;
    RelayCounts reported;
    Table reported_table;
    void interval(double from, double to) {
        const RelayCounts total = counts_of(figures, receiver);
        char when[64];
        std::snprintf(when, sizeof when, "%.2f-%.2f s: ", from, to);
        std::fputs(total.since(reported).lines(std::string("relay: ") + when, any_reply(figures)).c_str(), stderr);
        reported = total;
        // The table's losses of the interval, beside its line.
        const Table now = table_of(relay, figures);
        print_table({now.closed_early - reported_table.closed_early, now.most,
                     now.freed_early - reported_table.freed_early, now.quarantined - reported_table.quarantined});
        reported_table = now;
    }
    void print() const { dgram::print(figures, receiver, table_of(relay, figures)); }
    // At the end, what is still owed a reply; a count only: a one-way peer
    // never replies.
    ~Report() {
        print();
        at_end->print("relay", "");
        const long unanswered = relay != nullptr ? relay->unanswered() : 0;
        if (unanswered != 0)
            std::fprintf(stderr, "relay: %s without a reply at the end\n", counted(unanswered, "request").c_str());
    }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
};

// The live line's words: "relay: received N datagrams, forwarded F,
// failed X, R per s".
std::string live_words(const RelayFigures& f, PerSecond& rate, LiveLine::Clock::time_point now) {
    const auto received = static_cast<unsigned long long>(f.received);
    return "relay: received " + counted(received, "datagram") + ", forwarded " + std::to_string(f.forwarded) +
           ", failed " + std::to_string(f.failed.count()) + ", " + rate.since_last(received, now);
}

// The live line of a relay, gone before the end's figures.
LiveLine::Words live_words_of(const RelayFigures& f) {
    return [&f](PerSecond& rate, LiveLine::Clock::time_point now) { return live_words(f, rate, now); };
}

// As load's: a request not sent on, or refused, fails the run, whatever
// ended it. Replies are the clients' own business.
int status_of(const RelayFigures& f) {
    const bool lost = f.failed.count() != 0 || f.refusals != 0 || f.quarantined != 0;
    return static_cast<int>(lost ? Status::failure : Status::ok);
}

// Sends d on; a failure is counted with its cause, and the relay goes on.
// True when the send waited for a full receiver; at the end none waits.
bool forward(Sender& sender, const Datagram& d, RelayFigures* figures, bool at_end) {
    ++figures->received;
    if (!may_forward(d, &figures->failed)) return false;
    if (at_end ? sender.try_send_now(d.data) : sender.try_send(d.data))
        ++figures->forwarded;
    else
        figures->failed.add_errno(errno);
    figures->waits = sender.waits();
    figures->refusals = sender.refusals();
    return sender.waited();
}

int one_way(const Options& o, Signals& signals, Output& out) {
    Receiver receiver(o.from);
    Sender sender(o.to);
    RelayFigures figures;
    TakenAtEnd at_end(receiver);
    Report lines{figures, receiver, nullptr, &at_end, {}, {}};
    LiveLine live(!o.from.interval, out, live_words_of(figures));
    // Its --from path is looked at whenever the relay wakes.
    // Neither the sender nor the time is printed: neither is computed.
    Handlers h;
    h.each = [&](const Datagram& d) {
        at_end.count();
        return forward(sender, d, &figures, at_end.ending()) ? Outcome::waited : Outcome::handled;
    };
    h.stop_input = [&] { return at_end.stop(!o.from.count); };
    h.flush = [&] { sender.check_path(); };
    h.figures = [&] { lines.print(); };
    h.tick = [&](double from, double to) { lines.interval(from, to); };
    h.wants_sender = false;
    h.wants_time = false;
    h.live = &live;
    receiver.run(signals, h);
    return status_of(figures);
}

// Requests count toward --count and the idle time; replies toward neither.
Outcome relayed(Relay& relay, const Datagram& d, RelayFigures* figures) {
    if (!relay.is_request()) {
        relay.forward(d, figures);
        return Outcome::passed_over;
    }
    ++figures->received;
    if (!may_forward(d, &figures->failed)) return Outcome::handled;
    return relay.forward(d, figures) ? Outcome::waited : Outcome::handled;
}

int both_ways(const Options& o, Signals& signals, Output& out) {
    Receiver from(o.from);  // FROM's socket, its line and its path
    Relay relay(o.to, from.socket(), o.from.at.transport, o.from.max_size, {o.max_clients});
    RelayFigures figures;
    TakenAtEnd at_end(from);
    Report lines{figures, from, &relay, &at_end, {}, {}};
    LiveLine live(!o.from.interval, out, live_words_of(figures));
    Receiver receiver(o.from, relay.fd(),
                      [&](Datagram* d, bool wants_time) { return relay.take(d, wants_time, &figures); });
    Handlers h;
    h.each = [&](const Datagram& d) {
        const Outcome outcome = relayed(relay, d, &figures);
        if (outcome != Outcome::passed_over) at_end.count();
        return outcome;
    };
    h.flush = [&] {
        from.check_path();
        relay.look_after();
    };
    h.wait = [&](Signals& s, pollfd* fds, size_t count, long long ms) { return relay.wait(s, fds, count, ms); };
    h.figures = [&] { lines.print(); };
    h.tick = [&](double from_s, double to_s) { lines.interval(from_s, to_s); };
    h.wants_time = false;
    // At the end what is queued at FROM goes on without waiting (not after
    // --count); then no request is forwarded, and the replies in flight
    // follow.
    h.stop_input = [&] {
        if (at_end.stop(!o.from.count)) {
            relay.forward_without_waiting();
            return true;
        }
        relay.stop_requests();
        return false;
    };
    // The relay takes what is ready a batch at a time: FROM's queue is
    // drained once nothing waits there.
    h.drained = [&] {
        if (from.datagram_waits()) return false;
        relay.stop_requests();
        return true;
    };
    h.answered = [&] {
        relay.stop_requests();  // when the time to drain FROM ran out first
        return relay.answered();
    };
    h.live = &live;
    receiver.run(signals, h);
    return status_of(figures);
}

// A relay whose TO is its own FROM would send every datagram to itself, for
// ever.
bool same_endpoint(const Endpoint& from, const Endpoint& to) {
    if (from.transport != to.transport) return false;
    if (from.transport == Transport::unix_domain) return same_path(from.path, to.path);
    if (from.port == 0 || from.port != to.port) return false;
    // On every address, FROM takes what is sent to any address of this host.
    if (on_every_address(from)) return is_local_address(to.addr);
    // What is sent to 0.0.0.0 goes to this host's loopback address.
    return to.addr == from.addr || (to.addr == htonl(INADDR_ANY) && from.addr == loopback());
}

void check_options(Options& o) {
    const bool unix_from = o.from.at.transport == Transport::unix_domain;
    if (o.from.force && !unix_from && !o.to.from) throw UsageError("--force is for unix:PATH or --from PATH");
    o.to.force = o.from.force && o.to.from.has_value();
    o.from.force = o.from.force && unix_from;
    o.from.kernel_time = false;
    if (same_endpoint(o.from.at, o.to.to)) throw UsageError("FROM and TO are the same: " + o.to.to.text());
    if (unix_from && o.to.from && same_path(*o.to.from, o.from.at.path))
        throw UsageError("--from names FROM " + o.from.at.path);
    check_sender(o.to);
    check_receive(o.from);
    // One path of its own for every client's requests: no replies.
    if (o.to.from) o.one_way = true;
    if (o.max_clients_word && o.one_way)
        throw UsageError(std::string("--max-clients is for a relay both ways: ") +
                         (o.to.from ? "--from" : "--one-way") + " keeps no client sockets");
    const bool udp = o.to.to.transport == Transport::udp;
    o.max_clients = max_clients(o.max_clients_word, udp ? Peers::Kind::udp : Peers::Kind::named);
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options
        .words("endpoints", "FROM (udp:[ADDR:]PORT, unix:PATH) and TO (udp:HOST:PORT, unix:PATH)", 2, 2,
               [o](const std::vector<std::string>& words) {
                   o->from.at = parse_endpoint_word(words.at(0), false);
                   o->to_word = words.at(1);
               })
        .type_name("FROM TO");
    ending_options(options, "stop after N datagrams received", "stop after S seconds", &o->from);
    receive_options(options, &o->from);
    // Both ways each client's socket toward TO is connected: --connect
    // changes the one sending socket of --one-way alone, and is still taken
    // both ways, for the scripts that give it.
    sender_options(options, &o->to,
                   {"with --one-way, send on a connected UDP socket (both ways every client's socket is connected)",
                    "send every request from a Unix-domain socket bound at PATH; implies --one-way"});
    options.flag("--force", "take over FROM's path, or --from's, where a socket is receiving", &o->from.force);
    options.flag("--one-way", "one sending socket for every client, and no replies", &o->one_way);
    max_clients_option(options, "client sockets", &o->max_clients_word);
    options.check([o] {
        o->to.to = parse_endpoint_word(o->to_word, true);
        check_options(*o);
    });
    return [o](Signals& signals, Output& out) {
        return o->one_way ? one_way(*o, signals, out) : both_ways(*o, signals, out);
    };
}

}  // namespace

extern const Command relay_command{"relay", "Receive at FROM and send each datagram on to TO", declare};

}  // namespace dgram
