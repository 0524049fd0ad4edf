// dgram recv: one line (or block) per datagram on the data output, or, with
// --check, the figures of load's stamps.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dgram/commands.h"
#include "dgram/core/check.h"
#include "dgram/core/format.h"
#include "dgram/core/live_line.h"
#include "dgram/core/numbers.h"
#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "dgram/core/senders.h"
#include "dgram/options.h"

namespace dgram {

namespace {

struct Options {
    ReceiveOptions receive;
    Style style;
    bool check = false;        // read load's stamps instead of printing datagrams
    std::optional<long> runs;  // --check ends once this many runs have ended
    bool senders = false;      // the figures of each sender as well
    bool quiet = false;        // no line per datagram
};

std::string seconds_between(double from, double to) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f-%.2f s: ", from, to);
    return text;
}

// An interval's ends for a JSON line, to the microsecond: 3 x 0.1 s is
// 0.30000000000000004 in a double, which a reader of the line should not see.
nlohmann::ordered_json interval_json(double from, double to) {
    auto us = [](double s) { return std::round(s * 1e6) / 1e6; };
    return {us(from), us(to)};
}

// Prints the figures however the run ends, a failure included.
struct PrintedAtEnd {
    std::function<void()> print;
    ~PrintedAtEnd() { print(); }
};

// A stalled reader holds a receive up to its time limit, no longer: while
// the receiver lives.
struct OutputLimit {
    OutputLimit(Output& output, const Receiver& receiver) : out(output) {
        out.limit_by([&receiver] { return receiver.time_limit(); });
    }
    ~OutputLimit() { out.limit_by(nullptr); }
    OutputLimit(const OutputLimit&) = delete;
    OutputLimit& operator=(const OutputLimit&) = delete;
    Output& out;
};

// The lines of the figures: each run's when there are more than one, then
// the totals.
template <typename Figures>
void print_check(const Check& check, const std::string& when, const Figures& total,
                 const std::vector<RunFigures>& runs) {
    if (check.run_count() > 1)
        for (const RunFigures& r : runs) std::fputs(lines("check: " + when, r).c_str(), stderr);
    std::fputs(lines("check: " + when, total).c_str(), stderr);
}

// The end's two figures in check's totals, and the datagrams timed after
// the receive.
TotalFigures with_end(TotalFigures f, const TakenAtEnd& at_end, long timed_after) {
    f.taken_at_end = at_end.taken();
    f.arriving_at_end_bytes = at_end.arriving_bytes();
    f.timed_after = timed_after;
    return f;
}

// The datagrams timed after the receive, in all and since the last interval.
struct TimedAfter {
    long total = 0;
    long reported = 0;
    long since() {
        const long n = total - reported;
        reported = total;
        return n;
    }
};

// check's live line: "check: received N datagrams, lost L (P %), R per s",
// of the totals so far.
LiveLine::Words check_live_words(const std::function<TotalFigures()>& totals) {
    return [totals](PerSecond& rate, LiveLine::Clock::time_point now) {
        const TotalFigures f = totals();
        const auto received = static_cast<unsigned long long>(f.counts.received);
        char lost[64];
        std::snprintf(lost, sizeof lost, ", lost %ld (%.2f %%), ", f.counts.lost, f.counts.lost_percent());
        return "check: received " + counted(received, "datagram") + lost + rate.since_last(received, now);
    };
}

int check(const Options& o, Signals& signals, Output& out) {
    Receiver receiver(o.receive);
    const OutputLimit limit(out, receiver);
    Check check(o.receive.interval.has_value(), o.runs);
    TimedAfter timed_after;
    TakenAtEnd at_end_taken(receiver);
    const bool as_json = o.style.format == Format::json;
    auto totals = [&] { return with_end(check.figures(receiver.dropped()), at_end_taken, timed_after.total); };
    auto print = [&] { print_check(check, "", totals(), check.runs()); };
    auto interval = [&](double from, double to) {
        std::vector<RunFigures> runs;
        IntervalFigures f = check.interval(receiver.dropped(), &runs);
        f.timed_after = timed_after.since();
        print_check(check, seconds_between(from, to), f, runs);
        if (!as_json) return;
        nlohmann::ordered_json j = json(f, runs);
        j["interval"] = interval_json(from, to);
        out.write(j.dump() + "\n");
        out.flush();
    };
    {
        const PrintedAtEnd at_end{print};
        // Gone before the end's figures, and before the JSON below.
        LiveLine live(!o.receive.interval, out, check_live_words(totals));
        // Each run's end comes three times, 10 ms apart. Once every run has
        // ended (or --runs have), the check ends soon, unless a new run comes.
        Handlers h;
        // Only the first datagram, and one after a new run's first that
        // came without it, is taken with its sender.
        h.wants_sender = true;
        h.each = [&](const Datagram& d) {
            if (d.timed_after_receive) ++timed_after.total;
            at_end_taken.count();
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
        // -c and --runs take what was asked and leave the rest to the socket,
        // whatever ends the run.
        h.stop_input = [&] { return at_end_taken.stop(!o.receive.count && !o.runs); };
        h.live = &live;
        receiver.run(signals, h);
    }
    if (as_json) {
        out.finish(json(totals(), check.runs()).dump() + "\n");
        // A report cut short is never silent.
        if (out.write_error() == 0 && !out.reader_gone() && (out.dropped() != 0 || out.waiting()))
            std::fputs("check: the report was not written whole: the reader did not take it in time\n", stderr);
    }
    // Ended by -w or -i, or by silence, a run whose end did not come has an
    // unknown tail; a stop, -c or --runs asked for the end.
    const bool asked = signals.stopped() || receiver.counted() || (o.runs && check.settled());
    return static_cast<int>(check.failed(!asked) ? Status::failure : Status::ok);
}

// recv --senders: the figures of each sender on the standard error and,
// with --json, as one line on the data output.
class SenderFigures {
public:
    SenderFigures(const Options& o, Output& out) : on_(o.senders), json_(o.style.format == Format::json), out_(out) {}
    void add(const Datagram& d) {
        if (on_) senders_.add(d);
    }
    // Those of the whole run, on the standard error only: for the end,
    // however it came.
    void print() const {
        if (on_) std::fputs(Senders::lines("recv: ", senders_.figures()).c_str(), stderr);
    }
    // On the data output, with --json: on SIGUSR1.
    void json() {
        if (on_ && json_) write(Senders::json(senders_.figures()));
    }
    // The same line at a clean end, for the output's finish; empty when
    // there is none.
    std::string json_at_end() const {
        return on_ && json_ ? text_of(Senders::json(senders_.figures())) : std::string();
    }
    void tick(double from, double to) {
        if (!on_) return;
        const Senders::Figures f = senders_.interval();
        std::fputs(Senders::lines("recv: " + seconds_between(from, to), f).c_str(), stderr);
        if (!json_) return;
        nlohmann::ordered_json j = Senders::json(f);
        j["interval"] = interval_json(from, to);
        write(j);
    }

private:
    static std::string text_of(const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    void write(const nlohmann::ordered_json& j) {
        out_.write(text_of(j));
        out_.flush();
    }
    bool on_;
    bool json_;
    Output& out_;
    Senders senders_;
};

int receive(const Options& o, Signals& signals, Output& out) {
    Receiver receiver(o.receive);
    const OutputLimit limit(out, receiver);
    ReceiveCounts counts;
    ReceiveCounts reported;
    SenderFigures senders(o, out);
    TakenAtEnd at_end_taken(receiver);
    auto now = [&] {
        counts.dropped = receiver.dropped();
        return counts;
    };
    // The figures go out however the run ends, before its last line. After
    // a stop, what the reader has not taken is dropped, as a stop asks.
    const PrintedAtEnd at_end{[&] {
        std::fputs(now().lines("recv: ").c_str(), stderr);
        at_end_taken.print("recv", ", not printed");
        senders.print();
        const long unwritten = out.dropped() + (signals.stopped() ? 0 : out.lines_waiting());
        if (unwritten == 0 || out.reader_gone()) return;
        if (out.write_error() != 0)
            std::fprintf(stderr, "recv: %s not written: %s\n", counted(unwritten, "line").c_str(),
                         error_text(out.write_error()).c_str());
        else
            std::fprintf(stderr, "recv: %s not written by the time limit\n", counted(unwritten, "line").c_str());
    }};
    Handlers h;
    h.each = [&](const Datagram& d) {
        // The output is ending with the run: what the end takes is counted.
        if (!o.quiet && !at_end_taken.ending()) out.write(format_datagram(o.style, d));
        at_end_taken.count();
        ++counts.datagrams;
        counts.bytes += d.length;
        if (d.data.size() < d.length) ++counts.truncated;
        if (d.timed_after_receive) ++counts.timed_after;
        senders.add(d);
        return Outcome::handled;
    };
    h.flush = [&] { out.flush(); };
    h.figures = [&] {
        std::fputs(now().lines("recv: ").c_str(), stderr);
        senders.print();
        senders.json();
    };
    h.tick = [&](double from, double to) {
        const ReceiveCounts total = now();
        std::fputs(total.since(reported).lines("recv: " + seconds_between(from, to)).c_str(), stderr);
        reported = total;
        senders.tick(from, to);
    };
    h.wants_time = o.style.timestamp;
    h.stop_input = [&] { return at_end_taken.stop(!o.receive.count); };
    receiver.run(signals, h);
    out.finish(senders.json_at_end());
    return static_cast<int>(Status::ok);
}

void check_options(const Options& o) {
    check_receive(o.receive);
    if (o.check && (o.style.format == Format::hex || o.style.format == Format::hexdump || o.style.timestamp || o.quiet))
        throw UsageError("--check prints figures, not datagrams");
    if (o.runs && !o.check) throw UsageError("--runs is for --check");
    if (o.check && o.senders) throw UsageError("--senders is for recv without --check");
    if (o.style.all_lines && o.style.format != Format::hexdump) throw UsageError("--no-squeezing is for --hexdump");
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp [ADDR:]PORT (0: the kernel picks one), unix PATH, or udp:[ADDR:]PORT, unix:PATH", false,
                     &o->receive.at);
    format_flags(options, &o->style);
    quiet_flag(options, &o->quiet);
    ending_options(options, "stop after N datagrams", "stop after S seconds (status 1 short of --count)", &o->receive);
    options
        .number("--max-size", "store at most BYTES of a datagram (default 64 MiB)", 1, 0x7fffffff, &o->receive.max_size)
        .type_name("BYTES");
    options.flag("--force", "take over a PATH where a socket is receiving", &o->receive.force);
    receive_options(options, &o->receive);
    options.flag("--check", "read dgram load's stamps; print lost, reordered, duplicated, damaged", &o->check);
    options.number("--runs", "with --check: end once N runs have ended", 1, 0x7fffffff, &o->runs).type_name("N");
    options.flag("--senders", "print the datagrams and bytes of each sender as well", &o->senders);
    options.check([o] { check_options(*o); });
    return
        [o](Signals& signals, Output& out) { return o->check ? check(*o, signals, out) : receive(*o, signals, out); };
}

}  // namespace

extern const Command recv_command{"recv", "Receive datagrams and print each one on a line", declare};

}  // namespace dgram
