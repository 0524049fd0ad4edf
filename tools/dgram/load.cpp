// dgram load: stamped datagrams at an even pace; and recv --check, which
// reads them back.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "dgram.h"

namespace dgram {

namespace {

constexpr char kMagic[4] = {'D', 'G', 'L', 'D'};
constexpr size_t kCheckAt = 20;

void put64(char* at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) at[i] = static_cast<char>(v & 0xff);
}

uint64_t get64(const char* at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}

// FNV-1a of the datagram, its check field left out.
uint32_t check_of(std::string_view d) {
    uint32_t sum = 2166136261U;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i >= kCheckAt && i < kStampSize) continue;
        sum = (sum ^ static_cast<unsigned char>(d[i])) * 16777619U;
    }
    return sum;
}

uint64_t nanoseconds(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000U + static_cast<uint64_t>(t.tv_nsec);
}

// Writes the stamp of datagram seq into d, filler included.
void stamp(std::string& d, uint64_t seq) {
    memcpy(d.data(), kMagic, sizeof kMagic);
    put64(d.data() + 4, seq);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    put64(d.data() + 12, nanoseconds(now));
    for (size_t i = kStampSize; i < d.size(); ++i) d[i] = static_cast<char>(seq * 31 + i);
    const uint32_t sum = check_of(d);
    for (int i = 0; i < 4; ++i) d[kCheckAt + static_cast<size_t>(i)] = static_cast<char>(sum >> (24 - 8 * i));
}

}  // namespace

void Check::add(const Datagram& d) {
    ++received_;
    const std::string_view data = d.data;
    uint32_t sum = 0;
    for (size_t i = 0; i < 4 && kCheckAt + i < data.size(); ++i)
        sum = (sum << 8) | static_cast<unsigned char>(data[kCheckAt + i]);
    // A damaged datagram's number cannot be trusted: it counts as damaged
    // here, and its number, never seen whole, as lost.
    if (data.size() < kStampSize || data.size() != d.length || memcmp(data.data(), kMagic, 4) != 0 ||
        check_of(data) != sum) {
        ++damaged_;
        return;
    }
    const uint64_t seq = get64(data.data() + 4);
    const uint64_t sent = get64(data.data() + 12);
    const uint64_t now = nanoseconds(d.time);
    latency_us_.push_back(static_cast<uint32_t>(now > sent ? std::min<uint64_t>((now - sent) / 1000, UINT32_MAX) : 0));
    if (seq >= seen_.size()) seen_.resize(std::max<uint64_t>(seq + 1, seen_.size() * 2));
    if (seen_[seq]) {
        ++duplicated_;
        return;
    }
    seen_[seq] = true;
    ++distinct_;
    if (highest_ && seq < *highest_) ++reordered_;  // it came after a higher number
    if (!highest_ || seq > *highest_) highest_ = seq;
}

// The numbers up to the highest seen that never came.
long Check::lost() const { return highest_ ? static_cast<long>(*highest_ + 1) - distinct_ : 0; }

Check::Figures Check::figures() const {
    std::vector<uint32_t> sorted = latency_us_;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double p) {
        if (sorted.empty()) return uint32_t{0};
        const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
        return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
    };
    return {lost(), at(0.5), at(0.99), at(1.0)};
}

bool Check::failed() const { return lost() != 0 || duplicated_ != 0 || damaged_ != 0; }

std::string Check::line() const {
    const Figures f = figures();
    char text[256];
    std::snprintf(text, sizeof text,
                  "check: received %ld, lost %ld, reordered %ld, duplicated %ld, damaged %ld; latency p50 %u us, "
                  "p99 %u us, max %u us",
                  received_, f.lost, reordered_, duplicated_, damaged_, f.p50_us, f.p99_us, f.max_us);
    return text;
}

std::string Check::json() const {
    const Figures f = figures();
    nlohmann::ordered_json j;
    j["received"] = received_;
    j["lost"] = f.lost;
    j["reordered"] = reordered_;
    j["duplicated"] = duplicated_;
    j["damaged"] = damaged_;
    j["latency_us"] = {{"p50", f.p50_us}, {"p99", f.p99_us}, {"max", f.max_us}};
    return j.dump();
}

int load(const LoadOptions& o, const Signals& signals) {
    Sender sender(o.send);
    if (o.size > sender.max_datagram()) throw sender.too_large("--size", o.size);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const std::optional<Clock::time_point> end =
        o.duration ? std::optional<Clock::time_point>(
                         start + std::chrono::nanoseconds(static_cast<long long>(*o.duration * 1e9)))
                   : std::nullopt;
    // The pace is even: datagram i is due at its own time, and a run that
    // falls more than a millisecond behind starts counting again from now,
    // so it never catches up in a burst.
    const double interval_ns = o.rate > 0 ? 1e9 / o.rate : 0;
    auto epoch = start;
    uint64_t paced = 0;
    std::string d(o.size, '\0');
    long sent = 0;
    long failed = 0;
    for (uint64_t seq = 0; !o.count || static_cast<long>(seq) < *o.count; ++seq, ++paced) {
        if (o.rate > 0) {
            const auto due =
                epoch + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(paced) * interval_ns));
            auto now = Clock::now();
            if (now > due + std::chrono::milliseconds(1)) {
                epoch = now;
                paced = 0;
            } else if (now < due) {
                // A long wait watches for signals; the last of it sleeps to
                // the due time itself (steady_clock is CLOCK_MONOTONIC).
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
                if (ms > 2 && signals.wait(-1, static_cast<int>(ms - 1)) > 0) break;
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
                const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
                }
            }
        }
        if (end && Clock::now() >= *end) break;
        if (seq % 64 == 0) {
            if (const int s = signals.take(); s != 0 && s != SIGUSR1) break;
        }
        stamp(d, seq);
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

}  // namespace dgram
