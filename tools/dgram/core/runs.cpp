#include "dgram/core/runs.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace dgram {

namespace {

constexpr uint8_t kSeen = 1;
constexpr uint8_t kReordered = 2;
constexpr uint8_t kOneAgain = 4;  // the count of duplicates, in the upper six bits
constexpr uint64_t kFarAhead = uint64_t{1} << 32;
constexpr uint64_t kHour_ns = uint64_t{3600} * 1000000000;

long clamp_long(uint64_t v) { return static_cast<long>(std::min<uint64_t>(v, LONG_MAX)); }

}  // namespace

bool RunsShared::may_grow(size_t from, size_t to) const {
    const size_t share = std::max(FollowedRun::kWindowStart, kCap / std::max<size_t>(in_progress, 1));
    return to <= share && window_bytes - from + to <= kCap;
}

FollowedRun::FollowedRun(uint64_t id, std::string from, long order, RunsShared* shared)
    : id_(id), from_(std::move(from)), order_(order), shared_(shared), window_(kWindowStart, 0) {
    shared_->window_bytes += window_.size();
    ++shared_->in_progress;
}

FollowedRun::~FollowedRun() {
    if (closed_) return;
    shared_->window_bytes -= window_.size();
    --shared_->in_progress;
}

void FollowedRun::data(uint64_t seq, uint64_t sent_ns, uint64_t arrival_ns) {
    last_arrival_ = arrival_ns;
    active_ = true;
    if (end_ && seq >= *end_) {
        ++foreign_;
        return;
    }
    // Numbers more than 2^32 beyond the highest are no load's, whether or
    // not the window is still there; more than the largest window beyond
    // it, they wait for a second one near them, or for the end, before
    // they may move the window.
    const uint64_t base = highest_.value_or(0);
    const uint64_t ahead = seq > base ? seq - base : 0;
    if (ahead > kFarAhead) {
        ++foreign_;
        return;
    }
    if (closed_) {
        after_close(seq);
        latency(sent_ns, arrival_ns);
        return;
    }
    if (ahead > kWindowMax && !end_) {
        hold(seq, sent_ns, arrival_ns);
        return;
    }
    count(seq, sent_ns, arrival_ns);
}

void FollowedRun::count(uint64_t seq, uint64_t sent_ns, uint64_t arrival_ns) {
    ++received_;
    latency(sent_ns, arrival_ns);
    if (!highest_ || seq > *highest_)
        advance(seq);
    else
        behind(seq);
}

// The latency into the run's and the totals' buckets, and the transit into
// the jitter; or neither when outside 0 us..1 h, counted apart, so that one
// absurd stamp moves no figure.
void FollowedRun::latency(uint64_t sent_ns, uint64_t arrival_ns) {
    const uint64_t transit = arrival_ns - sent_ns;
    if (arrival_ns < sent_ns || transit > kHour_ns) {
        ++outside_;
        return;
    }
    jitter_.add(transit);
    const uint64_t us = transit / 1000;
    if (!closed_) latency_.add(us);
    shared_->latency.add(us);
    if (!shared_->intervals) return;
    if (!closed_) latency_since_.add(us);
    shared_->latency_since.add(us);
}

// The window moves on: what falls out of it is forgotten.
void FollowedRun::advance(uint64_t seq) {
    const uint64_t from = highest_ ? *highest_ + 1 : seq;
    if (seq - from >= window_.size())
        std::fill(window_.begin(), window_.end(), 0);
    else
        for (uint64_t n = from; n < seq; ++n) state(n) = 0;
    state(seq) = kSeen;
    highest_ = seq;
    ++distinct_;
}

void FollowedRun::behind(uint64_t seq) {
    ++reordered_;
    const uint64_t distance = *highest_ - seq;
    if (distance >= window_.size() / 2) grow(distance);
    if (distance >= window_.size()) {
        ++distinct_;  // too far behind to tell: counted once, as reordered
        return;
    }
    uint8_t& s = state(seq);
    if ((s & kSeen) == 0) {
        s = kSeen | kReordered;
        ++distinct_;
        return;
    }
    --reordered_;
    ++duplicated_;
    if (s < 0xfc) s = static_cast<uint8_t>(s + kOneAgain);
}

// Twice what the reordering reaches, as far as the run's share of the cap
// lets it.
void FollowedRun::grow(uint64_t behind) {
    size_t want = window_.size();
    while (want < kWindowMax && want <= 2 * behind) want *= 2;
    asked_ = std::max(asked_, want);
    while (want > window_.size() && !shared_->may_grow(window_.size(), want)) want /= 2;
    if (want <= window_.size()) return;
    std::vector<uint8_t> wider(want, 0);
    const uint64_t kept = std::min<uint64_t>(window_.size() - 1, *highest_);
    for (uint64_t n = *highest_ - kept; n <= *highest_; ++n) wider[n & (want - 1)] = state(n);
    shared_->window_bytes += want - window_.size();
    window_ = std::move(wider);
}

// Up to kHeldMax numbers wait; one that comes within the window of another
// moves the window with it.
void FollowedRun::hold(uint64_t seq, uint64_t sent_ns, uint64_t arrival_ns) {
    for (auto h = held_.begin(); h != held_.end(); ++h) {
        const uint64_t apart = h->seq > seq ? h->seq - seq : seq - h->seq;
        if (apart > kWindowMax) continue;
        const Held first = h->seq <= seq ? *h : Held{seq, sent_ns, arrival_ns};
        const Held second = h->seq <= seq ? Held{seq, sent_ns, arrival_ns} : *h;
        held_.erase(h);
        count(first.seq, first.sent_ns, first.arrival_ns);
        count(second.seq, second.sent_ns, second.arrival_ns);
        return;
    }
    if (held_.size() < kHeldMax)
        held_.push_back({seq, sent_ns, arrival_ns});
    else
        ++foreign_;
}

// Once the window is gone: a number below the end is one that was lost,
// late, or else a duplicate.
void FollowedRun::after_close(uint64_t seq) {
    ++received_;
    if (!end_ && highest_ && seq > *highest_) {
        highest_ = seq;
        ++distinct_;
        return;
    }
    if (!end_ || static_cast<uint64_t>(distinct_) < *end_) {
        ++reordered_;
        ++distinct_;
        return;
    }
    ++duplicated_;
}

bool FollowedRun::end(uint64_t count, uint64_t arrival_ns) {
    last_arrival_ = arrival_ns;
    active_ = true;
    if (end_) return false;
    end_ = count;
    ended_at_ = arrival_ns;
    if (!closed_) recount_from(count);
    judge_held();
    return true;
}

// Numbers at or beyond the run's end that came before the end datagram did
// not belong to it: as far as the window remembers them, they move to
// foreign.
void FollowedRun::recount_from(uint64_t end) {
    if (!highest_ || *highest_ < end) return;
    const uint64_t size = window_.size();
    for (uint64_t n = std::max(end, *highest_ >= size ? *highest_ - size + 1 : 0); n <= *highest_; ++n) {
        uint8_t& s = state(n);
        if ((s & kSeen) == 0) continue;
        const long again = s >> 2;
        received_ -= 1 + again;
        duplicated_ -= again;
        reordered_ -= (s & kReordered) != 0 ? 1 : 0;
        distinct_ -= 1;
        recounted_ += 1 + again;
        s = 0;
        if (n == *highest_) break;
    }
    highest_ = end == 0 ? std::nullopt : std::optional<uint64_t>(end - 1);
}

// What waited far ahead belongs to the run when below its end.
void FollowedRun::judge_held() {
    std::vector<Held> held = std::move(held_);
    held_.clear();
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.seq < b.seq; });
    for (const Held& h : held) {
        if (h.seq < *end_)
            count(h.seq, h.sent_ns, h.arrival_ns);
        else
            ++foreign_;
    }
}

void FollowedRun::close() {
    if (closed_) return;
    frozen_ = Latency::of(latency_, 0);
    latency_ = Histogram();
    foreign_ += static_cast<long>(held_.size());
    held_ = {};
    shared_->window_bytes -= window_.size();
    --shared_->in_progress;
    granted_ = window_.size();
    window_ = {};
    closed_ = true;
}

// The numbers up to the run's end that never came whole; without an end,
// up to the highest seen.
long FollowedRun::lost() const {
    const uint64_t expected = end_ ? *end_ : highest_ ? *highest_ + 1 : 0;
    const auto seen = static_cast<uint64_t>(distinct_);
    return expected > seen ? clamp_long(expected - seen) : 0;
}

// More numbers than the run's end allows: the window forgot some when a
// number beyond the end moved it on, so that their second coming looked new.
// Those can only be duplicates.
long FollowedRun::excess() const {
    if (!end_ || static_cast<uint64_t>(distinct_) <= *end_) return 0;
    return clamp_long(static_cast<uint64_t>(distinct_) - *end_);
}

RunFigures FollowedRun::figures() const {
    RunFigures f;
    f.run = id_;
    f.from = from_.empty() ? "?" : from_;  // a run of one datagram taken without its sender
    f.counts.received = received_;
    f.counts.lost = lost();
    f.counts.reordered = std::max(0L, reordered_ - excess());
    f.counts.duplicated = duplicated_ + excess();
    f.counts.damaged = damaged_;
    // What still waits far ahead is foreign unless the end takes it.
    f.counts.foreign = foreign_ + recounted_ + static_cast<long>(held_.size());
    f.recounted = recounted_;
    f.latency = closed_ ? frozen_ : Latency::of(latency_, 0);
    f.latency.jitter_us = jitter_.us();
    f.latency_outside = outside_;
    const size_t granted = closed_ ? granted_ : window_.size();
    if (asked_ > granted) f.window = granted;
    f.end_seen = end_.has_value();
    return f;
}

RunFigures FollowedRun::interval() {
    const RunFigures now = figures();
    const Counts& is = now.counts;
    const Counts& was = reported_.counts;
    RunFigures f = now;
    // Each figure of an interval is what came in it: a late arrival finds
    // what an earlier interval counted lost, an end moves earlier datagrams
    // to foreign, and neither makes a figure negative.
    f.counts.received = (is.received + now.recounted) - (was.received + reported_.recounted);
    f.recounted = now.recounted - reported_.recounted;
    f.counts.lost = std::max(0L, is.lost - was.lost);
    f.counts.reordered = std::max(0L, is.reordered - was.reordered);
    f.counts.duplicated = std::max(0L, is.duplicated - was.duplicated);
    f.counts.damaged = is.damaged - was.damaged;
    f.counts.foreign = std::max(0L, (is.foreign - now.recounted) - (was.foreign - reported_.recounted));
    f.latency_outside = now.latency_outside - reported_.latency_outside;
    f.latency = Latency::of(latency_since_, now.latency.jitter_us);
    f.end_seen = std::nullopt;
    latency_since_ = Histogram();
    reported_ = now;
    active_ = false;
    return f;
}

bool FollowedRun::failed() const { return lost() != 0 || duplicated_ + excess() != 0 || damaged_ != 0; }

}  // namespace dgram
