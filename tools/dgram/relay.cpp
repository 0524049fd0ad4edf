// dgram relay: every datagram received at one endpoint is sent on to
// another, byte for byte and in order, both through the library.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>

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
    void print() const {
        std::fprintf(stderr, "relay: received %ld, forwarded %ld, failed %ld\n", received, forwarded, failed.count());
        if (failed.count() != 0) std::fprintf(stderr, "relay: failed sends: %s\n", failed.line().c_str());
    }
};

// Sends d on; a failure is counted with its cause, and the relay goes on.
// True when the send waited for a full receiver.
bool forward(Sender& sender, const Datagram& d, Figures* figures) {
    ++figures->received;
    if (d.length == 0) {
        figures->failed.add("empty (the library sends no empty datagram)");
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
    // The figures go out however the run ends.
    struct FiguresAtEnd {
        const Figures& figures;
        ~FiguresAtEnd() { figures.print(); }
    } at_end{figures};
    // Its --from path is looked at whenever the relay wakes.
    receiver.run(signals, {[&](const Datagram& d) { return forward(sender, d, &figures); },
                           [&] { sender.check_path(); }, [&] { figures.print(); }});
    return static_cast<int>(Status::ok);
}

// A relay whose TO is its own FROM would send every datagram to itself, for
// ever.
bool same_endpoint(const Endpoint& from, const Endpoint& to) {
    if (from.transport != to.transport) return false;
    if (from.transport == Transport::unix_domain) return same_path(from.path, to.path);
    return from.port != 0 && from.port == to.port && is_local_address(to.addr);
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
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options
        .words("endpoints", "FROM (udp:PORT, unix:PATH) and TO (udp:HOST:PORT, unix:PATH)", 2, 2,
               [o](const std::vector<std::string>& words) {
                   o->from.at = parse_endpoint_word(words.at(0), false);
                   o->to_word = words.at(1);
               })
        ->type_name("FROM TO");
    ending_options(options, "stop after N datagrams received", "stop after S seconds", &o->from);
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
