#include "dgram/core/check_figures.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace dgram {

// In doubles: a crafted end announces up to 2^64 numbers, lost near LONG_MAX.
double Counts::lost_percent() const {
    const double base = static_cast<double>(received) - static_cast<double>(duplicated) + static_cast<double>(lost);
    return base <= 0 ? 0 : 100.0 * static_cast<double>(lost) / base;
}

namespace {

// A sum of counts that stops at LONG_MAX, which a crafted run's lost can
// reach alone.
void add_to(long* sum, long n) {
    if (__builtin_add_overflow(*sum, n, sum)) *sum = LONG_MAX;
}

}  // namespace

Counts& Counts::operator+=(const Counts& other) {
    add_to(&received, other.received);
    add_to(&lost, other.lost);
    add_to(&reordered, other.reordered);
    add_to(&duplicated, other.duplicated);
    add_to(&damaged, other.damaged);
    add_to(&foreign, other.foreign);
    return *this;
}

Latency Latency::of(const Histogram& h, double jitter_us) {
    return {h.percentile(0.5), h.percentile(0.9), h.percentile(0.99), h.percentile(0.999), h.max(), jitter_us};
}

namespace {

// "received N, lost L (P %), reordered R, duplicated D, damaged X"
std::string counts_text(const Counts& c) {
    char text[200];
    std::snprintf(text, sizeof text, "received %ld, lost %ld (%.2f %%), reordered %ld, duplicated %ld, damaged %ld",
                  c.received, c.lost, c.lost_percent(), c.reordered, c.duplicated, c.damaged);
    return text;
}

// "; latency p50 A us, ..., max E us; jitter J us"
std::string latency_text(const Latency& l) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "; latency p50 %llu us, p90 %llu us, p99 %llu us, p99.9 %llu us, max %llu us; jitter %.1f us",
                  static_cast<unsigned long long>(l.p50), static_cast<unsigned long long>(l.p90),
                  static_cast<unsigned long long>(l.p99), static_cast<unsigned long long>(l.p999),
                  static_cast<unsigned long long>(l.max), l.jitter_us);
    return text;
}

// What a line of many runs adds to the counts: ", foreign F[, recounted as
// foreign R][, dropped K], runs M".
std::string many_runs_text(long foreign, long recounted, std::optional<long> dropped, long runs) {
    std::string text = ", foreign " + std::to_string(foreign);
    if (recounted > 0) text += ", recounted as foreign " + std::to_string(recounted);
    if (dropped) text += ", dropped " + std::to_string(*dropped);
    return text + ", runs " + std::to_string(runs);
}

std::string run_id_text(uint64_t run) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(run));
    return hex;
}

void put_counts(nlohmann::ordered_json& j, const Counts& c) {
    j["received"] = c.received;
    j["lost"] = c.lost;
    j["lost_percent"] = std::round(c.lost_percent() * 100) / 100;
    j["reordered"] = c.reordered;
    j["duplicated"] = c.duplicated;
    j["damaged"] = c.damaged;
    j["foreign"] = c.foreign;
}

void put_latency(nlohmann::ordered_json& j, const Latency& l) {
    j["latency_us"] = {{"p50", l.p50}, {"p90", l.p90}, {"p99", l.p99}, {"p99.9", l.p999}, {"max", l.max}};
    j["jitter_us"] = std::round(l.jitter_us * 10) / 10;
}

void put_runs(nlohmann::ordered_json& j, const std::vector<RunFigures>& runs) {
    j["runs"] = nlohmann::ordered_json::array();
    for (const RunFigures& r : runs) j["runs"].push_back(json(r));
}

}  // namespace

std::string line(const RunFigures& f) {
    std::string text = "run " + run_id_text(f.run) + " from " + f.from + ": " + counts_text(f.counts);
    if (f.window) text += ", window " + std::to_string(*f.window);
    text += latency_text(f.latency);
    return f.end_seen && !*f.end_seen ? text + "; end not seen" : text;
}

std::string line(const IntervalFigures& f) {
    return counts_text(f.counts) + many_runs_text(f.counts.foreign, f.recounted, f.dropped, f.runs) +
           latency_text(f.latency);
}

std::string line(const TotalFigures& f) {
    std::string text =
        counts_text(f.counts) + many_runs_text(f.counts.foreign, 0, f.dropped, f.runs) + latency_text(f.latency);
    if (f.ends_missing > 0)
        text += "; end not seen for " + std::to_string(f.ends_missing) + " of " + std::to_string(f.runs) + " runs";
    if (f.beyond_cap > 0)
        text += "; " + std::to_string(f.beyond_cap) + " datagrams of runs beyond " + std::to_string(f.cap);
    if (f.folded > 0) text += "; " + std::to_string(f.folded) + " earlier runs folded in";
    if (f.latency_outside > 0) text += "; " + std::to_string(f.latency_outside) + " latencies outside 0 us..1 h";
    if (f.taken_at_end > 0)
        text += "; " + std::to_string(f.taken_at_end) + " datagrams taken from the socket's queue at the end";
    if (f.arriving_at_end_bytes > 0)
        text += "; " + std::to_string(f.arriving_at_end_bytes) + " bytes still arriving at the end, not taken";
    return text;
}

nlohmann::ordered_json json(const RunFigures& f) {
    nlohmann::ordered_json j;
    j["run"] = run_id_text(f.run);
    j["from"] = f.from;
    put_counts(j, f.counts);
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
    return j;
}

nlohmann::ordered_json json(const TotalFigures& f, const std::vector<RunFigures>& runs) {
    nlohmann::ordered_json j;
    put_counts(j, f.counts);
    if (f.dropped) j["dropped"] = *f.dropped;
    j["taken_at_end"] = f.taken_at_end;
    j["arriving_at_end_bytes"] = f.arriving_at_end_bytes;
    put_latency(j, f.latency);
    j["end_seen"] = f.end_seen();
    j["run_count"] = f.runs;
    j["beyond_cap"] = f.beyond_cap;
    j["folded"] = f.folded;
    j["latency_outside"] = f.latency_outside;
    put_runs(j, runs);
    return j;
}

}  // namespace dgram
