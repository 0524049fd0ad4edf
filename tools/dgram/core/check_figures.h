// What recv --check reports, as three kinds of figures: a run's, an
// interval's and the totals'. Each has its line and its JSON; the pieces they
// share (the counts, the latency and jitter) are written once, so that a new
// figure is too.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/histogram.h"

namespace dgram {

// What became of the datagrams on the way.
struct Counts {
    long received = 0, lost = 0, reordered = 0, duplicated = 0, damaged = 0, foreign = 0;
    // lost / (received - duplicated + lost), in percent; 0 when nothing was
    // expected.
    double lost_percent() const;
    Counts& operator+=(const Counts& other);
};

// The latency's percentiles and maximum, in microseconds, and the jitter.
struct Latency {
    uint64_t p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
    double jitter_us = 0;
    static Latency of(const Histogram& h, double jitter_us);
};

// RFC 3550's interarrival jitter over a series of times (transits, round
// trips): the mean change from one to the next, in steps of 1/16. The
// times are taken modulo 2^64 and each change as the nearer way round, so
// that no time can overflow it.
class Jitter {
public:
    // Takes the next time, in nanoseconds.
    void add(uint64_t ns);
    double us() const { return mean_ns_ / 1000; }

private:
    std::optional<uint64_t> last_ns_;
    double mean_ns_ = 0;
};

// Returns the latency's line, "PREFIXNAME p50 A, p90 B, p99 C, p99.9 D, max
// E us; jitter J us", the unit once, on lines that fit kLineWidth columns:
// check's latency, ping's rtt.
std::string latency_lines(const std::string& prefix, const std::string& name, const Latency& l);

// One run's figures: of the whole run, or of what came of it in an interval.
struct RunFigures {
    uint64_t run = 0;
    std::string from;  // the sender of the run's first datagram
    Counts counts;
    long recounted = 0;  // datagrams that the run's end moved to foreign
    Latency latency;
    long latency_outside = 0;
    std::optional<size_t> window;  // a window held below what the run asks
    std::optional<bool> end_seen;  // nothing for an interval: the end is judged on the whole run
};

// An interval's totals: what came of every run in it.
struct IntervalFigures {
    Counts counts;
    long recounted = 0;
    std::optional<long> dropped;  // by the kernel, on UDP
    long runs = 0;                // that had datagrams in the interval
    long beyond_cap = 0;
    Latency latency;
    long latency_outside = 0;
    long timed_after = 0;  // UDP datagrams the kernel had no receive time for
};

// The totals of every run, and of what belonged to none.
struct TotalFigures {
    Counts counts;
    std::optional<long> dropped;  // by the kernel, on UDP
    long runs = 0, ends_missing = 0, folded = 0;
    long beyond_cap = 0;  // datagrams of runs beyond the cap of runs followed at once
    size_t cap = 0;
    Latency latency;
    long latency_outside = 0;
    // At the end of a run that stopped taking: the datagrams taken from the
    // socket's queue (counted above as any other), and the bytes queued at
    // a UDP socket then, not taken.
    long taken_at_end = 0, arriving_at_end_bytes = 0;
    long timed_after = 0;  // UDP datagrams the kernel had no receive time for
    bool end_seen() const { return runs > 0 && ends_missing == 0; }
};

// Returns the figures as check prints them, on lines that each begin with
// `prefix` ("check: " and an interval's time) and fit kLineWidth columns: a
// run's sender, its counts and its latency, each run's line with its id;
// an interval's or the totals' counts, what the socket, the caps and the
// end did, and the latency.
std::string lines(const std::string& prefix, const RunFigures& f);
std::string lines(const std::string& prefix, const IntervalFigures& f);
std::string lines(const std::string& prefix, const TotalFigures& f);

// Returns the figures as one JSON object; the totals' and an interval's
// with the runs' objects in "runs".
nlohmann::ordered_json json(const RunFigures& f);
nlohmann::ordered_json json(const IntervalFigures& f, const std::vector<RunFigures>& runs);
nlohmann::ordered_json json(const TotalFigures& f, const std::vector<RunFigures>& runs);

}  // namespace dgram
