// dgram load: stamped datagrams at an even pace, for recv --check to read.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "dgram/commands.h"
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

// The pace is even: datagram i is due at its own time, and a run that falls
// more than a millisecond behind starts counting again from now, so it
// never catches up in a burst.
class Pace {
public:
    explicit Pace(double rate) : interval_ns_(rate > 0 ? 1e9 / rate : 0) {}
    // Waits until the next datagram is due; false when a stop signal came.
    bool wait(const Signals& signals) {
        if (interval_ns_ <= 0) return true;
        const auto due =
            epoch_ + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(paced_++) * interval_ns_));
        const auto now = Clock::now();
        if (now > due + std::chrono::milliseconds(1)) {
            epoch_ = now;
            paced_ = 1;
        } else if (now < due) {
            // A long wait watches for signals; the last of it sleeps to the
            // due time itself (steady_clock is CLOCK_MONOTONIC).
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            if (ms > 2 && signals.wait(-1, static_cast<int>(ms - 1)) > 0) return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
            const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        }
        return true;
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

int load(const Options& o, const Signals& signals) {
    Sender sender(o.sender);
    if (o.size > sender.max_datagram()) throw sender.too_large("--size", o.size);
    const auto start = Clock::now();
    const std::optional<Clock::time_point> end =
        o.duration ? std::optional<Clock::time_point>(
                         start + std::chrono::nanoseconds(static_cast<long long>(*o.duration * 1e9)))
                   : std::nullopt;
    Pace pace(o.rate);
    std::string d(o.size, '\0');
    long sent = 0;
    long failed = 0;
    for (uint64_t seq = 0; !o.count || static_cast<long>(seq) < *o.count; ++seq) {
        if (!pace.wait(signals)) break;
        if (end && Clock::now() >= *end) break;
        if (seq % 64 == 0) {
            if (const int s = signals.take(); s != 0 && s != SIGUSR1) break;
        }
        write_stamp(d, seq, now_ns());
        // A refused send is counted and not made again: a full Unix-domain
        // receiver has already cost the bounded wait.
        if (sender.try_send(d))
            ++sent;
        else
            ++failed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "load: sent %ld, failed %ld in %.3f s (%.0f per s)\n", sent, failed, seconds,
                 seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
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
    options.check([o] { check_options(*o); });
    return [o](const Signals& signals) { return load(*o, signals); };
}

}  // namespace

extern const Command load_command{"load", "Send stamped datagrams at an even pace, for recv --check", declare};

}  // namespace dgram
