/*
 * Derives loss, latency and jitter figures from raw counters and histograms, then renders them as
 * text lines and as JSON. Text is gathered as pieces that fitted_lines lays out behind a prefix,
 * while JSON is filled key by key in the order it is printed. A run, an interval and the totals go
 * through the same small helpers, so a change to one of these shows in all three kinds. The
 * rendering functions keep no state; only Jitter carries something from call to call.
 */
#include "dgram/core/check_figures.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "dgram/core/lines.h"
#include "dgram/core/numbers.h"

namespace dgram {

// In doubles: a crafted end announces up to 2^64 numbers, lost near LONG_MAX.
double Counts::lost_percent() const {
    // Each operand is converted before the arithmetic, so the sum cannot overflow a long. With 98
    // received, 3 of them duplicates, and 5 lost, 100 were expected and the result is 5 percent.
    const double base = static_cast<double>(received) - static_cast<double>(duplicated) + static_cast<double>(lost);
    return base <= 0 ? 0 : 100.0 * static_cast<double>(lost) / base;
}

namespace {

// A sum of counts that stops at LONG_MAX, which a crafted run's lost can
// reach alone.
void add_to(long* sum, long n) {
    // The builtin stores the wrapped sum even when it reports overflow, so the assignment has to
    // replace it. Counts are taken to be non-negative: an overflow downwards would end at LONG_MAX
    // too.
    if (__builtin_add_overflow(*sum, n, sum)) *sum = LONG_MAX;
}

}  // namespace

// Each count saturates on its own. A field added to Counts needs its line here, or sums silently
// leave it out. The loss percentage is not summed but worked out again from the summed counts.
Counts& Counts::operator+=(const Counts& other) {
    add_to(&received, other.received);
    add_to(&lost, other.lost);
    add_to(&reordered, other.reordered);
    add_to(&duplicated, other.duplicated);
    add_to(&damaged, other.damaged);
    add_to(&foreign, other.foreign);
    return *this;
}

// The values are matched to Latency's fields by position, so their order must follow the
// declaration.
Latency Latency::of(const Histogram& h, double jitter_us) {
    return {h.percentile(0.5), h.percentile(0.9), h.percentile(0.99), h.percentile(0.999), h.max(), jitter_us};
}

void Jitter::add(uint64_t ns) {
    // The first time has no predecessor: it only sets the starting point and leaves the mean at 0.
    if (last_ns_) {
        const uint64_t change = ns - *last_ns_;
        // A difference above 2^63 is a step backwards that wrapped. From 1000 to 400 the change is
        // 2^64 - 600, and negating it gives 600.
        const uint64_t size = change > (uint64_t{1} << 63) ? 0 - change : change;
        // Moves the mean a sixteenth of the way to the new change: from 0, a change of 1600 ns
        // gives 100, and a following change of 0 gives 93.75.
        mean_ns_ += (static_cast<double>(size) - mean_ns_) / 16;
    }
    last_ns_ = ns;
}

// The unit once, so that a run's latency fits its line.
std::string latency_lines(const std::string& prefix, const std::string& name, const Latency& l) {
    char jitter[64];
    std::snprintf(jitter, sizeof jitter, "jitter %.1f us", l.jitter_us);
    return fitted_lines(prefix, {{name + " p50 " + std::to_string(l.p50)},
                                 {"p90 " + std::to_string(l.p90)},
                                 {"p99 " + std::to_string(l.p99)},
                                 {"p99.9 " + std::to_string(l.p999)},
                                 {"max " + std::to_string(l.max) + " us"},
                                 {jitter, "; "}});
}

namespace {

// "received N", "lost L (P %)", "reordered R", "duplicated D", "damaged X"
std::vector<Piece> counts_pieces(const Counts& c) {
    char lost[64];
    std::snprintf(lost, sizeof lost, "lost %ld (%.2f %%)", c.lost, c.lost_percent());
    return {{"received " + std::to_string(c.received)},
            {lost},
            {"reordered " + std::to_string(c.reordered)},
            {"duplicated " + std::to_string(c.duplicated)},
            {"damaged " + std::to_string(c.damaged)}};
}

// What a line of many runs adds to the counts: "foreign F[, recounted as
// foreign R]".
std::vector<Piece> foreign_pieces(long foreign, long recounted) {
    std::vector<Piece> pieces{{"foreign " + std::to_string(foreign)}};
    // Shown only above zero, while foreign is shown even at 0.
    if (recounted > 0) pieces.push_back({"recounted as foreign " + std::to_string(recounted)});
    return pieces;
}

// What the socket did and how many runs: "[dropped K, ]runs M[, T timed
// after the receive]".
std::vector<Piece> socket_pieces(std::optional<long> dropped, long runs, long timed_after) {
    std::vector<Piece> pieces;
    // An unknown count is left out, whereas a known 0 still prints as "dropped 0".
    if (dropped) pieces.push_back({"dropped " + std::to_string(*dropped)});
    pieces.push_back({"runs " + std::to_string(runs)});
    if (timed_after != 0) pieces.push_back({std::to_string(timed_after) + " timed after the receive"});
    return pieces;
}

void append(std::vector<Piece>* to, const std::vector<Piece>& pieces) {
    to->insert(to->end(), pieces.begin(), pieces.end());
}

std::string run_id_text(uint64_t run) {
    // Sixteen digits and the terminating zero. Ids are padded, so 255 ends in "ff" after fourteen
    // zeros and all ids have equal width.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(run));
    return hex;
}

void put_counts(nlohmann::ordered_json& j, const Counts& c) {
    j["received"] = c.received;
    j["lost"] = c.lost;
    // Rounded to the two decimals that the text line shows, so 1 lost of 3 expected gives 33.33 in
    // both.
    j["lost_percent"] = std::round(c.lost_percent() * 100) / 100;
    j["reordered"] = c.reordered;
    j["duplicated"] = c.duplicated;
    j["damaged"] = c.damaged;
    j["foreign"] = c.foreign;
}

void put_latency(nlohmann::ordered_json& j, const Latency& l) {
    j["latency_us"] = {{"p50", l.p50}, {"p90", l.p90}, {"p99", l.p99}, {"p999", l.p999}, {"max", l.max}};
    j["jitter_us"] = std::round(l.jitter_us * 10) / 10;
}

void put_runs(nlohmann::ordered_json& j, const std::vector<RunFigures>& runs) {
    // Set before the loop so that no runs gives an empty array rather than a missing key.
    j["runs"] = nlohmann::ordered_json::array();
    for (const RunFigures& r : runs) j["runs"].push_back(json(r));
}

// Only when there were any: a Unix-domain socket's datagrams never are.
void put_timed_after(nlohmann::ordered_json& j, long timed_after) {
    if (timed_after != 0) j["timed_after_receive"] = timed_after;
}

}  // namespace

std::string lines(const std::string& prefix, const RunFigures& f) {
    const std::string run = prefix + "run " + run_id_text(f.run) + ": ";
    std::vector<Piece> head{{"from " + f.from}};
    if (f.window) head.push_back({"window " + std::to_string(*f.window)});
    // Prints only when the end is known to be missing; an interval's figures hold no value here
    // and stay silent.
    if (f.end_seen && !*f.end_seen) head.push_back({"end not seen", "; "});
    return fitted_lines(run, head) + fitted_lines(run, counts_pieces(f.counts)) +
           latency_lines(run, "latency", f.latency);
}

// The beyond_cap and latency_outside counts of an interval do not appear in these lines, only in
// its JSON.
std::string lines(const std::string& prefix, const IntervalFigures& f) {
    std::vector<Piece> counts = counts_pieces(f.counts);
    append(&counts, foreign_pieces(f.counts.foreign, f.recounted));
    return fitted_lines(prefix, counts) + fitted_lines(prefix, socket_pieces(f.dropped, f.runs, f.timed_after)) +
           latency_lines(prefix, "latency", f.latency);
}

// What the caps and the end did joins the socket's line, in the order the
// figures always had.
std::string lines(const std::string& prefix, const TotalFigures& f) {
    std::vector<Piece> counts = counts_pieces(f.counts);
    // The totals carry no recounted figure, so 0 keeps that piece out.
    append(&counts, foreign_pieces(f.counts.foreign, 0));
    std::vector<Piece> socket = socket_pieces(f.dropped, f.runs, f.timed_after);
    if (f.ends_missing > 0)
        socket.push_back(
            {"end not seen for " + std::to_string(f.ends_missing) + " of " + counted(f.runs, "run"), "; "});
    if (f.beyond_cap > 0)
        socket.push_back({counted(f.beyond_cap, "datagram") + " of runs beyond " + std::to_string(f.cap), "; "});
    if (f.folded > 0) socket.push_back({counted(f.folded, "earlier run") + " folded in", "; "});
    if (f.latency_outside > 0)
        socket.push_back({counted(f.latency_outside, "latency", "latencies") + " outside 0 us..1 h", "; "});
    if (f.taken_at_end > 0)
        socket.push_back({counted(f.taken_at_end, "datagram") + " taken from the socket's queue at the end", "; "});
    if (f.arriving_at_end_bytes > 0)
        socket.push_back({counted(f.arriving_at_end_bytes, "byte") + " still arriving at the end, not taken", "; "});
    return fitted_lines(prefix, counts) + fitted_lines(prefix, socket) + latency_lines(prefix, "latency", f.latency);
}

nlohmann::ordered_json json(const RunFigures& f) {
    nlohmann::ordered_json j;
    j["run"] = run_id_text(f.run);
    j["from"] = f.from;
    put_counts(j, f.counts);
    // The window and end_seen keys are absent when there is no value, so a reader must test for
    // them.
    if (f.window) j["window"] = *f.window;
    put_latency(j, f.latency);
    if (f.end_seen) j["end_seen"] = *f.end_seen;
    return j;
}

nlohmann::ordered_json json(const IntervalFigures& f, const std::vector<RunFigures>& runs) {
    nlohmann::ordered_json j;
    put_counts(j, f.counts);
    j["recounted_as_foreign"] = f.recounted;
    if (f.dropped) j["dropped"] = *f.dropped;
    put_latency(j, f.latency);
    j["run_count"] = f.runs;
    j["beyond_cap"] = f.beyond_cap;
    j["latency_outside"] = f.latency_outside;
    put_runs(j, runs);
    put_timed_after(j, f.timed_after);
    return j;
}

nlohmann::ordered_json json(const TotalFigures& f, const std::vector<RunFigures>& runs) {
    nlohmann::ordered_json j;
    put_counts(j, f.counts);
    if (f.dropped) j["dropped"] = *f.dropped;
    j["taken_at_end"] = f.taken_at_end;
    j["arriving_at_end_bytes"] = f.arriving_at_end_bytes;
    put_latency(j, f.latency);
    // False also when no run came at all, not only when an end is missing.
    j["end_seen"] = f.end_seen();
    // Can exceed the length of the "runs" array, since folded runs count here but no longer have
    // figures of their own.
    j["run_count"] = f.runs;
    j["beyond_cap"] = f.beyond_cap;
    j["folded"] = f.folded;
    j["latency_outside"] = f.latency_outside;
    put_runs(j, runs);
    put_timed_after(j, f.timed_after);
    return j;
}

}  // namespace dgram
