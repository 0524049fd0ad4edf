// dgram load: stamped datagrams at an even pace, for recv --check to read.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "dgram/commands.h"
#include "dgram/core/failures.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "dgram/core/stamp.h"
#include "dgram/options.h"

namespace dgram {

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    SenderOptions sender;
    double rate = 0;  // datagrams per second; 0: as fast as the sends go
    size_t size = 64;
    std::optional<long> count;
    std::optional<double> duration;
};

struct Figures {
    double interval_s = 0;  // between two datagrams at the asked rate
    long sent = 0;
    Failures failed;
    Clock::time_point first{}, last{};  // the first send's start, the last send's end
    // From the first send to the last, and one interval more for the last
    // one's own share of the time: ten datagrams at ten a second take 1 s.
    double seconds() const {
        if (sent + failed.count() == 0) return 0;
        return std::chrono::duration<double>(last - first).count() + interval_s;
    }
    void print() const {
        const double s = seconds();
        std::fprintf(stderr, "load: sent %ld, failed %ld in %.3f s (%.0f per s)\n", sent, failed.count(), s,
                     s > 0 ? static_cast<double>(sent) / s : 0.0);
        if (failed.count() != 0) std::fprintf(stderr, "load: failed sends: %s\n", failed.line().c_str());
    }
};

enum class Turn { send, stop, end };

// The pace is even: datagram i is due at its own time, and a run that falls
// more than a millisecond behind starts counting again from now, so it
// never catches up in a burst. The wait watches for signals; the last of it
// sleeps to the due time itself (steady_clock is CLOCK_MONOTONIC).
class Pace {
public:
    explicit Pace(double rate) : interval_ns_(rate > 0 ? 1e9 / rate : 0) {}
    Turn next(Signals& signals, const std::optional<Clock::time_point>& end, const Figures& figures) {
        if (interval_ns_ <= 0) return end && Clock::now() >= *end ? Turn::end : Turn::send;
        auto due =
            epoch_ + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(paced_++) * interval_ns_));
        if (Clock::now() > due + std::chrono::milliseconds(1)) {
            epoch_ = due = Clock::now();
            paced_ = 1;
        }
        if (end && due >= *end) return Turn::end;
        for (auto now = Clock::now(); due - now > std::chrono::milliseconds(2); now = Clock::now()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            if (signals.wait(-1, 0, ms - 1) == SIGUSR1) figures.print();
            if (signals.stopped()) return Turn::stop;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
        const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        return Turn::send;
    }

private:
    double interval_ns_;
    Clock::time_point epoch_ = Clock::now();
    uint64_t paced_ = 0;
};

uint64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

int load(const Options& o, Signals& signals) {
    Sender sender(o.sender);
    if (o.size > sender.max_datagram()) throw sender.too_large("--size", o.size);
    const auto start = Clock::now();
    std::optional<Clock::time_point> end;
    if (o.duration)
        end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.duration));
    Figures figures;
    figures.interval_s = o.rate > 0 ? 1 / o.rate : 0;
    Pace pace(o.rate);
    auto looked = start;  // at the sender's own path, once a second
    std::string d(o.size, '\0');
    for (uint64_t seq = 0; !o.count || static_cast<long>(seq) < *o.count; ++seq) {
        if (pace.next(signals, end, figures) != Turn::send) break;
        // Signals every so often, and after every send that waited.
        if (seq % 64 == 0 || sender.waited()) {
            if (signals.take() == SIGUSR1) figures.print();
            if (signals.stopped()) break;
        }
        const auto started = Clock::now();
        if (seq == 0) figures.first = started;
        if (started - looked >= std::chrono::seconds(1)) {
            sender.check_path();
            looked = started;
        }
        write_stamp(d, seq, now_ns());
        // A refused send is counted and not made again: a full Unix-domain
        // receiver has already cost the bounded wait.
        if (sender.try_send(d))
            ++figures.sent;
        else
            figures.failed.add_errno(errno);
        figures.last = o.rate > 0 ? started : Clock::now();
    }
    figures.print();
    return static_cast<int>(Status::ok);
}

void check_options(const Options& o) {
    check_sender(o.sender);
    if (o.count && o.duration) throw UsageError("--count and --duration are one or the other");
    if (!o.count && !o.duration) throw UsageError("load needs --count N or --duration S");
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH", true, &o->sender.to);
    options.number("-r,--rate", "datagrams per second (0, the default: as fast as possible)", 0, 100000000, &o->rate)
        ->type_name("N");
    options
        .number("-s,--size", "bytes per datagram, at least 24 (default 64)", static_cast<long>(kStampSize), 0x7fffffff,
                &o->size)
        ->type_name("B");
    options.number("-c,--count", "send N datagrams", 1, 1000000000000, &o->count)->type_name("N");
    options.seconds("-d,--duration", "send for S seconds", &o->duration)->type_name("S");
    sender_options(options, &o->sender);
    options.flag("--force", "take over a --from PATH where a socket is receiving", &o->sender.force);
    options.check([o] { check_options(*o); });
    return [o](Signals& signals, Output&) { return load(*o, signals); };
}

}  // namespace

extern const Command load_command{"load", "Send stamped datagrams at an even pace, for recv --check", declare};

}  // namespace dgram
