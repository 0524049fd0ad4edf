// dgram relay: every datagram received at one endpoint is sent on to
// another, byte for byte and in order, both through the library.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dgram/commands.h"
#include "dgram/core/bound_file.h"
#include "dgram/core/failures.h"
#include "dgram/core/net.h"
#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "dgram/options.h"

namespace dgram {

namespace {

struct Options {
    ReceiveOptions from;
    SenderOptions to;
    std::string to_word;  // read with the sender's options, once FROM's and the ending's are
};

struct Figures {
    long received = 0;
    long forwarded = 0;
    Failures failed;
};

// The counts of a relay's line at one moment.
struct Counts {
    long received = 0, forwarded = 0, failed = 0;
    std::optional<long> dropped;  // by the kernel before the relay read them, on UDP
    std::string text() const {
        return "received " + std::to_string(received) + ", forwarded " + std::to_string(forwarded) + ", failed " +
               std::to_string(failed) + (dropped ? ", dropped " + std::to_string(*dropped) : "");
    }
    Counts since(const Counts& before) const {
        Counts d{received - before.received, forwarded - before.forwarded, failed - before.failed, dropped};
        if (dropped && before.dropped) *d.dropped -= *before.dropped;
        return d;
    }
};

Counts counts_of(const Figures& f, const Receiver& receiver) {
    return {f.received, f.forwarded, f.failed.count(), receiver.dropped()};
}

void print(const Figures& f, const Receiver& receiver, const Sender& sender) {
    std::fprintf(stderr, "relay: %s\n", counts_of(f, receiver).text().c_str());
    if (f.failed.count() != 0) std::fprintf(stderr, "relay: failed sends: %s\n", f.failed.line().c_str());
    if (sender.refusals() != 0)
        std::fprintf(stderr, "relay: %ld refused by the receiver's host (ICMP)\n", sender.refusals());
    if (sender.waits() != 0) std::fprintf(stderr, "relay: waited %ld times for a full receiver\n", sender.waits());
}

// Sends d on; a failure is counted with its cause, and the relay goes on.
// True when the send waited for a full receiver.
bool forward(Sender& sender, const Datagram& d, Figures* figures) {
    ++figures->received;
    if (d.length == 0) {
        figures->failed.add(kEmptyDatagram);
        return false;
    }
    // What was cut is never sent on: the relay sends only what it received.
    if (d.data.size() != d.length) {
        figures->failed.add("cut (longer than the relay stores)");
        return false;
    }
    if (sender.try_send(d.data))
        ++figures->forwarded;
    else
        figures->failed.add_errno(errno);
    return sender.waited();
}

int relay(const Options& o, Signals& signals) {
    Receiver receiver(o.from);
    Sender sender(o.to);
    Figures figures;
    Counts reported;
    auto interval = [&](double from, double to) {
        const Counts total = counts_of(figures, receiver);
        char when[64];
        std::snprintf(when, sizeof when, "%.2f-%.2f s: ", from, to);
        std::fprintf(stderr, "relay: %s%s\n", when, total.since(reported).text().c_str());
        reported = total;
    };
    // The figures go out however the run ends.
    struct AtEnd {
        std::function<void()> print;
        ~AtEnd() { print(); }
    } at_end{[&] { print(figures, receiver, sender); }};
    // Its --from path is looked at whenever the relay wakes.
    // Neither the sender nor the time is printed: neither is computed.
    Handlers h;
    h.each = [&](const Datagram& d) { return forward(sender, d, &figures) ? Outcome::waited : Outcome::handled; };
    h.flush = [&] { sender.check_path(); };
    h.figures = [&] { print(figures, receiver, sender); };
    h.tick = interval;
    h.wants_sender = false;
    h.wants_time = false;
    receiver.run(signals, h);
    // As load's: a request not sent on, or refused, fails the run, whatever
    // ended it.
    const bool failed = figures.failed.count() != 0 || sender.refusals() != 0;
    return static_cast<int>(failed ? Status::failure : Status::ok);
}

// A relay whose TO is its own FROM would send every datagram to itself, for
// ever.
bool same_endpoint(const Endpoint& from, const Endpoint& to) {
    if (from.transport != to.transport) return false;
    if (from.transport == Transport::unix_domain) return same_path(from.path, to.path);
    if (from.port == 0 || from.port != to.port) return false;
    // On every address, FROM takes what is sent to any address of this host.
    if (!from.one_address || from.addr == htonl(INADDR_ANY)) return is_local_address(to.addr);
    // What is sent to 0.0.0.0 goes to this host's loopback address.
    return to.addr == from.addr || (to.addr == htonl(INADDR_ANY) && from.addr == loopback());
}

void check_options(Options& o) {
    const bool unix_from = o.from.at.transport == Transport::unix_domain;
    if (o.from.force && !unix_from && !o.to.from) throw UsageError("--force is for unix:PATH or --from PATH");
    o.to.force = o.from.force && o.to.from.has_value();
    o.from.force = o.from.force && unix_from;
    if (same_endpoint(o.from.at, o.to.to)) throw UsageError("FROM and TO are the same: " + o.to.to.text());
    if (unix_from && o.to.from && same_path(*o.to.from, o.from.at.path))
        throw UsageError("--from names FROM " + o.from.at.path);
    check_sender(o.to);
    check_receive(o.from);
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
    sender_options(options, &o->to);
    options.flag("--force", "take over FROM's path, or --from's, where a socket is receiving", &o->from.force);
    options.check([o] {
        o->to.to = parse_endpoint_word(o->to_word, true);
        check_options(*o);
    });
    return [o](Signals& signals, Output&) { return relay(*o, signals); };
}

}  // namespace

extern const Command relay_command{"relay", "Receive at FROM and send each datagram on to TO", declare};

}  // namespace dgram
