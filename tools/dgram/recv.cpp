// dgram recv: one line (or block) per datagram on the data output, or, with
// --check, the figures of load's stamps.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
    bool check = false;        // read load's stamps instead of printing datagrams
    std::optional<long> runs;  // --check ends once this many runs have ended
};

std::string seconds_between(double from, double to) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f-%.2f s: ", from, to);
    return text;
}

struct Counts {
    long datagrams = 0;
    unsigned long long bytes = 0;
    long truncated = 0;
    std::optional<long> dropped;  // by the kernel, on UDP
    std::string text() const {
        return "received " + std::to_string(datagrams) + " datagrams, " + std::to_string(bytes) + " bytes, " +
               std::to_string(truncated) + " truncated" + (dropped ? ", " + std::to_string(*dropped) + " dropped" : "");
    }
    Counts since(const Counts& before) const {
        Counts d{datagrams - before.datagrams, bytes - before.bytes, truncated - before.truncated, dropped};
        if (dropped && before.dropped) *d.dropped -= *before.dropped;
        return d;
    }
};

// Prints the figures however the run ends, a failure included.
struct PrintedAtEnd {
    std::function<void()> print;
    ~PrintedAtEnd() { print(); }
};

// The lines of the figures: one per run when there are more than one, then
// the totals.
void print_check(const Check& check, const std::string& when, const Check::Figures& total,
                 const std::vector<Check::Figures>& runs) {
    if (check.run_count() > 1)
        for (const Check::Figures& r : runs)
            std::fprintf(stderr, "check: %s%s\n", when.c_str(), Check::line(r).c_str());
    std::fprintf(stderr, "check: %s%s\n", when.c_str(), Check::line(total).c_str());
}

int check(const Options& o, Signals& signals, Output& out) {
    Receiver receiver(o.receive);
    Check check(o.receive.interval.has_value(), o.runs);
    const bool json = o.style.format == Format::json;
    auto print = [&] { print_check(check, "", check.figures(receiver.dropped()), check.runs()); };
    auto interval = [&](double from, double to) {
        std::vector<Check::Figures> runs;
        const Check::Figures f = check.interval(receiver.dropped(), &runs);
        print_check(check, seconds_between(from, to), f, runs);
        if (!json) return;
        nlohmann::ordered_json j = Check::json(f, runs);
        j["interval"] = {from, to};
        out.write(j.dump() + "\n");
        out.flush();
    };
    {
        const PrintedAtEnd at_end{print};
        // Each run's end comes three times, 10 ms apart. Once every run has
        // ended (or --runs have), the check ends soon, unless a new run comes.
        Handlers h;
        // Only the first datagram, and one after a new run's first that
        // came without it, is taken with its sender.
        h.wants_sender = true;
        h.each = [&](const Datagram& d) {
            check.add(d, h.wants_sender);
            h.wants_sender = check.wants_sender();
            if (check.settled())
                receiver.end_within(std::chrono::milliseconds(200));
            else
                receiver.keep_going();
            return Outcome::handled;
        };
        h.figures = print;
        h.tick = interval;
        receiver.run(signals, h);
    }
    if (json) {
        out.write(Check::json(check.figures(receiver.dropped()), check.runs()).dump() + "\n");
        out.flush();
    }
    // Ended by -w or -i, or by silence, a run whose end did not come has an
    // unknown tail; a stop, -c or --runs asked for the end.
    const bool asked = signals.stopped() || receiver.counted() || (o.runs && check.settled());
    return static_cast<int>(check.failed(!asked) ? Status::failure : Status::ok);
}

int receive(const Options& o, Signals& signals, Output& out) {
    Receiver receiver(o.receive);
    Counts counts;
    Counts reported;
    auto now = [&] {
        counts.dropped = receiver.dropped();
        return counts;
    };
    // The figures go out however the run ends, before its last line.
    const PrintedAtEnd at_end{[&] { std::fprintf(stderr, "recv: %s\n", now().text().c_str()); }};
    Handlers h;
    h.each = [&](const Datagram& d) {
        out.write(format_datagram(o.style, d));
        ++counts.datagrams;
        counts.bytes += d.length;
        if (d.data.size() < d.length) ++counts.truncated;
        return Outcome::handled;
    };
    h.flush = [&] { out.flush(); };
    h.figures = [&] { std::fprintf(stderr, "recv: %s\n", now().text().c_str()); };
    h.tick = [&](double from, double to) {
        const Counts total = now();
        std::fprintf(stderr, "recv: %s%s\n", seconds_between(from, to).c_str(), total.since(reported).text().c_str());
        reported = total;
    };
    h.wants_time = o.style.timestamp;
    receiver.run(signals, h);
    out.flush();
    return static_cast<int>(Status::ok);
}

void check_options(const Options& o) {
    if (o.receive.force && o.receive.at.transport != Transport::unix_domain)
        throw UsageError("--force is for unix PATH");
    check_receive(o.receive);
    if (o.check && (o.style.format == Format::hex || o.style.format == Format::hexdump || o.style.timestamp))
        throw UsageError("--check prints figures, not datagrams");
    if (o.runs && !o.check) throw UsageError("--runs is for --check");
    if (o.style.all_lines && o.style.format != Format::hexdump) throw UsageError("--no-squeezing is for --hexdump");
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp [ADDR:]PORT (0: the kernel picks one), unix PATH, or udp:[ADDR:]PORT, unix:PATH", false,
                     &o->receive.at);
    format_flags(options, &o->style);
    ending_options(options, "stop after N datagrams", "stop after S seconds (status 1 short of --count)", &o->receive);
    options
        .number("--max-size", "store at most BYTES of a datagram (default 64 MiB)", 1, 0x7fffffff, &o->receive.max_size)
        .type_name("BYTES");
    options.flag("--force", "take over a PATH where a socket is receiving", &o->receive.force);
    receive_options(options, &o->receive);
    options.flag("--check", "read dgram load's stamps; print lost, reordered, duplicated, damaged", &o->check);
    options.number("--runs", "with --check: end once N runs have ended", 1, 0x7fffffff, &o->runs).type_name("N");
    options.check([o] { check_options(*o); });
    return
        [o](Signals& signals, Output& out) { return o->check ? check(*o, signals, out) : receive(*o, signals, out); };
}

}  // namespace

extern const Command recv_command{"recv", "Receive datagrams and print each one on a line", declare};

}  // namespace dgram
