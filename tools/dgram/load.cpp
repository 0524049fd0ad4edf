// dgram load: stamped datagrams at an even pace, or in bursts that keep
// it on average, for recv --check to read.
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "dgram/commands.h"
#include "dgram/core/failures.h"
#include "dgram/core/interval.h"
#include "dgram/core/lines.h"
#include "dgram/core/live_line.h"
#include "dgram/core/numbers.h"
#include "dgram/core/pace.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "dgram/core/stamp.h"
#include "dgram/options.h"

namespace dgram {

namespace {

using Clock = std::chrono::steady_clock;

// How many times the run's end goes, so that one lost datagram does not
// lose it.
constexpr int kEndSends = 3;

constexpr long kMostRate = 100000000;
// The longest burst: a millisecond's worth at the highest --rate, as
// iperf3's pacing timer sends; a longer one only floods a receiver.
constexpr long kMostBurst = kMostRate / 1000;

struct Options {
    SenderOptions sender;
    double rate = 0;            // datagrams per second; 0: as fast as the sends go
    std::optional<long> burst;  // datagrams back to back at each due time, the rate kept on average
    size_t size = 64;
    std::optional<long> count;
    std::optional<double> duration;
    std::optional<double> interval;
};

struct Figures {
    double rate = 0;        // asked for
    double interval_s = 0;  // between two datagrams at that rate
    long sent = 0;
    Failures failed;
    // The first send's start; the last send's end, or, paced, the start of
    // the last burst (the last send, at the even pace), of in_last_burst.
    Clock::time_point first{}, last{};
    long in_last_burst = 0;
    Clock::time_point last_started{};  // the last send's start
    // From the first send to the last burst, and the last burst's own share
    // of the time, an interval a datagram: ten datagrams at ten a second
    // take 1 s, in bursts of five as one by one. A burst whose sends took
    // longer than its share takes their time, and one interval more for
    // the last one's share, as a datagram of the even pace does.
    double seconds() const {
        if (sent + failed.count() == 0) return 0;
        auto from_first = [&](Clock::time_point t) { return std::chrono::duration<double>(t - first).count(); };
        return std::max(from_first(last) + static_cast<double>(in_last_burst) * interval_s,
                        from_first(last_started) + interval_s);
    }
    double achieved() const { return seconds() > 0 ? static_cast<double>(sent) / seconds() : 0; }
    long waits = 0;            // for a full receiver
    int end_sent = 0;          // of the run's end, sent kEndSends times
    Failures end_failed;       // of those sends, by cause
    long refused = 0;          // earlier datagrams, by the receiver's host (ICMP)
    long not_sent = 0;         // due before --duration ended, which the pace fell too far behind to send
    bool closed_pipe = false;  // SIGPIPE: the run ends as a stop does, then as SIGPIPE ends it
    // "sent N[ and E end datagrams], failed F in S s (R per s[, asked A per
    // s])": the end's datagrams are said, for the refusals count them too.
    std::string sent_lines() const {
        char in[64];
        char pace[128];
        std::snprintf(in, sizeof in, " in %.3f s", seconds());
        const int n = std::snprintf(pace, sizeof pace, "(%.0f per s", achieved());
        if (rate > 0) std::snprintf(pace + n, sizeof pace - static_cast<size_t>(n), ", asked %.0f per s", rate);
        const std::string ends = end_sent > 0 ? " and " + counted(static_cast<long>(end_sent), "end datagram") : "";
        return fitted_lines("load: ", {{"sent " + std::to_string(sent) + ends},
                                       {"failed " + std::to_string(failed.count()) + in},
                                       {std::string(pace) + ")", " "}});
    }
    void print() const {
        std::fputs(sent_lines().c_str(), stderr);
        std::fputs(failed.lines("load: failed sends: ").c_str(), stderr);
        if (refused != 0) std::fprintf(stderr, "load: %ld refused by the receiver's host (ICMP)\n", refused);
        if (not_sent != 0)
            std::fprintf(stderr, "load: %ld not sent: the pace fell behind and the duration ended\n", not_sent);
        if (waits != 0) std::fprintf(stderr, "load: waited %s for a full receiver\n", counted(waits, "time").c_str());
        std::fputs(end_failed
                       .lines("load: the run's end went " + std::to_string(end_sent) + " of " +
                              std::to_string(kEndSends) + " times: ")
                       .c_str(),
                   stderr);
    }
    // The live line's words: "load: sent N datagrams, failed X, R per s".
    std::string live(const std::string& rate) const {
        return "load: sent " + counted(static_cast<unsigned long long>(sent), "datagram") + ", failed " +
               std::to_string(failed.count()) + ", " + rate;
    }
    // A failed send, a refusal, a rate more than 1 % short of the one asked
    // for, or more than 1 % of the datagrams due not sent. The end's sends
    // are not among them: the check judges whether the end came.
    bool short_of_asked() const {
        const long due = sent + failed.count() + not_sent;
        return failed.count() != 0 || refused != 0 || (rate > 0 && achieved() < 0.99 * rate) ||
               static_cast<double>(not_sent) > 0.01 * static_cast<double>(due);
    }
};

// The figures while the run lasts: those of every --interval, "load:
// 2.00-3.00 s: sent N, failed X (R per s)", or else the live line.
class Ticks {
public:
    Ticks(const std::optional<double>& interval, Clock::time_point start, LiveLine& live)
        : clock_(interval, start), live_(live) {}
    // The nearer of the running interval's end and the live line's next
    // drawing.
    std::optional<Clock::time_point> next() const { return earlier(clock_.next(), live_.next()); }
    // The live line, when due at `now`: a time that the caller read anyway.
    void draw_due(Clock::time_point now) { live_.update(now); }
    // Called after every send: the clock is read only with --interval.
    void print_due(const Figures& f) {
        if (!clock_.next()) return;
        const auto now = Clock::now();
        if (clock_.due(now)) clock_.each_ended(now, [&](double from, double to) { print(f, from, to); });
    }
    // The part of an interval before the end, when anything was sent in it.
    void print_last(const Figures& f) {
        if (f.sent == sent_ && f.failed.count() == failed_) return;
        clock_.last_part(Clock::now(), [&](double from, double to) { print(f, from, to); });
    }

private:
    void print(const Figures& f, double from, double to) {
        const long failed = f.failed.count();
        std::fprintf(stderr, "load: %.2f-%.2f s: sent %ld, failed %ld (%.0f per s)\n", from, to, f.sent - sent_,
                     failed - failed_, static_cast<double>(f.sent - sent_) / (to - from));
        sent_ = f.sent;
        failed_ = failed;
    }
    IntervalClock clock_;
    LiveLine& live_;
    long sent_ = 0, failed_ = 0;
};

// What a signal taken means: false when the run is to end, by a stop or a
// closed pipe; SIGUSR1 prints the figures.
bool go_on(int signal, const Signals& signals, Figures& figures) {
    if (signal == SIGUSR1) figures.print();
    if (signal == SIGPIPE) figures.closed_pipe = true;
    return !signals.stopped() && !figures.closed_pipe;
}

// Waits until `until`, watching for signals: false when a stop came. The
// last two milliseconds are slept to the time itself (steady_clock is
// CLOCK_MONOTONIC); ticks and SIGUSR1 print on the way.
bool wait_until(Clock::time_point until, Signals& signals, Ticks& ticks, Figures& figures, const Sender& sender) {
    for (auto now = Clock::now(); until - now > std::chrono::milliseconds(2); now = Clock::now()) {
        auto wake = std::min<Clock::time_point>(until - std::chrono::milliseconds(1), now + kPathLook);
        if (const auto tick = ticks.next(); tick && *tick < wake) wake = *tick;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        if (!go_on(signals.wait(-1, 0, std::max<long long>(ms, 0)), signals, figures)) return false;
        ticks.print_due(figures);
        ticks.draw_due(Clock::now());
        sender.check_path();  // a slow pace looks at its --from path as often as a fast one
    }
    // A sender behind its pace sends at once: even a sleep to a time that has
    // passed arms a timer, which costs tens of microseconds on a virtual machine.
    if (until <= Clock::now()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return true;
}

uint64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// The end of the run, kEndSends times, 10 ms apart: the number of data
// datagrams it tried to send, so that a check counts the loss at its tail.
// Each is made whatever became of the one before, and a failed one is
// counted with its cause: a qdisc full from the run's last datagrams must
// not cost the check its end. After a stop they go at once and without a
// wait, so that the stop ends the run within the library's send in
// progress; a full receiver then misses them, and the check says the end
// was not seen.
void send_end(Sender& sender, Signals& signals, Ticks& ticks, Figures& figures, const Stamp& end, size_t size) {
    std::string d = stamp_frame(size);
    for (int i = 0; i < kEndSends; ++i) {
        bool at_once = signals.stopped() || figures.closed_pipe;
        if (i > 0 && !at_once)
            at_once = !wait_until(Clock::now() + std::chrono::milliseconds(10), signals, ticks, figures, sender);
        write_stamp(d, {StampKind::end, end.run, end.seq, now_ns()});
        if (at_once ? sender.try_send_now(d) : sender.try_send(d))
            ++figures.end_sent;
        else
            figures.end_failed.add_errno(errno);
    }
}

// One data datagram, counted, the first of a burst or not; false when a
// stop came.
bool send_one(Sender& sender, std::string& d, const Stamp& stamp, bool opens_burst, Signals& signals,
              Figures* figures) {
    // Signals every so often, and after every send that waited.
    if ((stamp.seq % 64 == 0 || sender.waited()) && !go_on(signals.take(), signals, *figures)) return false;
    const auto started = Clock::now();
    if (stamp.seq == 0) figures->first = started;
    write_stamp(d, stamp);
    // A refused send is counted and not made again: a full Unix-domain
    // receiver has already cost the bounded wait.
    // EPIPE is a Unix-domain receiver that shut for reading at its end: a
    // refused send, as when it has gone.
    if (sender.try_send(d))
        ++figures->sent;
    else
        figures->failed.add_errno(errno);
    figures->waits = sender.waits();
    figures->refused = sender.refusals();
    figures->last_started = started;
    if (figures->rate <= 0) {
        figures->last = Clock::now();
    } else if (opens_burst) {
        figures->last = started;
        figures->in_last_burst = 0;
    }
    ++figures->in_last_burst;
    return !figures->closed_pipe;
}

int load(const Options& o, Signals& signals, Output& out) {
    // A wait ends when it is due, not up to the default 50 us later: at
    // 100,000 a second that is five datagrams' time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Sender sender(o.sender);
    if (o.size > sender.max_datagram()) throw sender.too_large("--size", o.size);
    const auto start = Clock::now();
    std::optional<Clock::time_point> end;
    if (o.duration)
        end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.duration));
    Figures figures;
    figures.rate = o.rate;
    figures.interval_s = o.rate > 0 ? 1 / o.rate : 0;
    Pace pace(o.rate, static_cast<uint64_t>(o.burst.value_or(1)), start, "load");
    auto sent = [&] { return static_cast<unsigned long long>(figures.sent); };
    LiveLine live(
        !o.interval, out,
        [&](PerSecond& rate, Clock::time_point now) { return figures.live(rate.since_last(sent(), now)); }, start);
    Ticks ticks(o.interval, start, live);
    const uint64_t run = new_run();
    std::string d = stamp_frame(o.size);
    uint64_t seq = 0;
    for (; !o.count || static_cast<long>(seq) < *o.count; ++seq) {
        // The duration ends the sends at its time, however far behind the
        // pace they are: what was due and left is said.
        if (end && pace.paced() && Clock::now() >= *end) {
            figures.not_sent = static_cast<long>(pace.due_before(*end) - seq);
            break;
        }
        pace.forgive_if_far_behind(seq);
        if (end && (pace.paced() ? pace.even_due(seq) : Clock::now()) >= *end) break;
        if (pace.paced() && !wait_until(pace.due(seq), signals, ticks, figures, sender)) break;
        if (!send_one(sender, d, {StampKind::data, run, seq, now_ns()}, pace.opens_burst(seq), signals, &figures))
            break;
        ticks.print_due(figures);
        ticks.draw_due(figures.last_started);  // the send's own time, within a burst too
        sender.check_path();                   // which looks at the path every kPathLook at most
    }
    send_end(sender, signals, ticks, figures, {StampKind::end, run, seq, 0}, o.size);
    // The refusals of the last datagrams, the end's among them, come after
    // the last send: on loopback at once.
    sender.count_queued_refusals();
    figures.refused = sender.refusals();
    ticks.print_last(figures);
    live.end();
    figures.print();
    if (figures.closed_pipe) throw ClosedPipe{};
    return static_cast<int>(figures.short_of_asked() ? Status::failure : Status::ok);
}

void check_options(const Options& o) {
    check_sender(o.sender);
    if (o.count && o.duration) throw UsageError("--count and --duration are one or the other");
    if (!o.count && !o.duration) throw UsageError("load needs --count N or --duration S");
    check_interval(o.interval);
    if (o.burst && o.rate <= 0) throw UsageError("--burst is for a paced run: give --rate N above 0");
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH", true, &o->sender.to);
    options.number("-r,--rate", "datagrams per second (0, the default: as fast as possible)", 0, kMostRate, &o->rate)
        .type_name("N");
    options
        .number("--burst", "send N datagrams back to back at each due time, the rate kept (default 1)", 1, kMostBurst,
                &o->burst)
        .type_name("N");
    options
        .number("-s,--size", "bytes per datagram, at least 40 (default 64)", static_cast<long>(kStampSize), 0x7fffffff,
                &o->size)
        .type_name("B");
    options.number("-c,--count", "send N datagrams", 1, 1000000000000, &o->count).type_name("N");
    options.seconds("-d,--duration", "send for S seconds", &o->duration).type_name("S");
    interval_option(options, &o->interval);
    sender_options(options, &o->sender);
    options.flag("--force", "take over a --from PATH where a socket is receiving", &o->sender.force);
    options.check([o] { check_options(*o); });
    return [o](Signals& signals, Output& out) { return load(*o, signals, out); };
}

}  // namespace

extern const Command load_command{"load", "Send stamped datagrams at an even pace, for recv --check", declare};

}  // namespace dgram
