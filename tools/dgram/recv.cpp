// dgram recv: one line (or block) per datagram on the data output, or, with
// --check, the figures of load's stamps.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "dgram/commands.h"
#include "dgram/core/check.h"
#include "dgram/core/format.h"
#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "dgram/options.h"

namespace dgram {

namespace {

struct Options {
    ReceiveOptions receive;
    Style style;
    bool check = false;  // read load's stamps instead of printing datagrams
};

struct Counts {
    long datagrams = 0;
    unsigned long long bytes = 0;
    long truncated = 0;
    void print() const {
        std::fprintf(stderr, "recv: received %ld datagrams, %llu bytes, %ld truncated\n", datagrams, bytes, truncated);
    }
};

// Prints what it watches however the run ends, a failure included.
template <typename Figures>
struct PrintedAtEnd {
    const Figures& figures;
    ~PrintedAtEnd() { figures.print(); }
};

struct CheckFigures {
    const Check& check;
    void print() const { std::fprintf(stderr, "%s\n", check.line().c_str()); }
};

int check(const Options& o, Signals& signals, Output& out) {
    Receiver receiver(o.receive);
    Check check;
    const CheckFigures figures{check};
    {
        const PrintedAtEnd<CheckFigures> at_end{figures};
        receiver.run(signals, {[&](const Datagram& d) {
                                   check.add(d);
                                   return false;
                               },
                               [] {}, [&] { figures.print(); }});
    }
    if (o.style.format == Format::json) {
        out.write(check.json() + "\n");
        out.flush();
    }
    return static_cast<int>(check.failed() ? Status::failure : Status::ok);
}

int receive(const Options& o, Signals& signals, Output& out) {
    Receiver receiver(o.receive);
    Counts counts;
    // The figures go out however the run ends, before its last line.
    const PrintedAtEnd<Counts> at_end{counts};
    receiver.run(signals, {[&](const Datagram& d) {
                               out.write(format_datagram(o.style, d));
                               ++counts.datagrams;
                               counts.bytes += d.length;
                               if (d.data.size() < d.length) ++counts.truncated;
                               return false;
                           },
                           [&] { out.flush(); }, [&] { counts.print(); }});
    out.flush();
    return static_cast<int>(Status::ok);
}

void check_options(const Options& o) {
    if (o.receive.force && o.receive.at.transport != Transport::unix_domain)
        throw UsageError("--force is for unix PATH");
    if (o.check && (o.style.format == Format::hex || o.style.format == Format::hexdump || o.style.timestamp))
        throw UsageError("--check prints figures, not datagrams");
    if (o.style.all_lines && o.style.format != Format::hexdump) throw UsageError("--no-squeezing is for --hexdump");
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp PORT (0: the kernel picks one), unix PATH, or udp:PORT, unix:PATH", false, &o->receive.at);
    format_flags(options, &o->style);
    ending_options(options, "stop after N datagrams", "stop after S seconds (status 1 short of --count)", &o->receive);
    options
        .number("--max-size", "store at most BYTES of a datagram (default 64 MiB)", 1, 0x7fffffff, &o->receive.max_size)
        ->type_name("BYTES");
    options.flag("--force", "take over a PATH where a socket is receiving", &o->receive.force);
    options.flag("--check", "read dgram load's stamps; print lost, reordered, duplicated, damaged", &o->check);
    options.check([o] { check_options(*o); });
    return
        [o](Signals& signals, Output& out) { return o->check ? check(*o, signals, out) : receive(*o, signals, out); };
}

}  // namespace

extern const Command recv_command{"recv", "Receive datagrams and print each one on a line", declare};

}  // namespace dgram
