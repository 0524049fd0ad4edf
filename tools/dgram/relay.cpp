// dgram relay: every datagram received at one endpoint is sent on to
// another, byte for byte and in order, both through the library.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "dgram/commands.h"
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
    long failed = 0;
    void print() const {
        std::fprintf(stderr, "relay: received %ld, forwarded %ld, failed %ld\n", received, forwarded, failed);
    }
};

int relay(const Options& o, const Signals& signals) {
    Receiver receiver(o.from);
    Sender sender(o.to);
    Figures figures;
    // The figures go out however the run ends.
    struct FiguresAtEnd {
        const Figures& figures;
        ~FiguresAtEnd() { figures.print(); }
    } at_end{figures};
    receiver.run(
        signals,
        [&](const Datagram& d) {
            ++figures.received;
            // A failed send (a full receiver after its wait, a refusal) is
            // counted, and the relay goes on.
            if (d.data.size() == d.length && sender.try_send(d.data))
                ++figures.forwarded;
            else
                ++figures.failed;
        },
        [] {}, [&] { figures.print(); });
    return static_cast<int>(Status::ok);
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
    options.check([o] {
        o->to.to = parse_endpoint_word(o->to_word, true);
        check_sender(o->to);
    });
    return [o](const Signals& signals) { return relay(*o, signals); };
}

}  // namespace

extern const Command relay_command{"relay", "Receive at FROM and send each datagram on to TO", declare};

}  // namespace dgram
