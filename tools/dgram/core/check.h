// What recv --check makes of load's stamps: for every run, told by its run
// id, what was lost, reordered, duplicated or damaged on the way and how
// long it took; what belonged to no run; and the totals of all. Memory stays
// bounded whatever arrives.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dgram/core/check_figures.h"
#include "dgram/core/datagram.h"
#include "dgram/core/runs.h"

namespace dgram {

class Check {
public:
    static constexpr size_t kSlots = 1024;      // runs followed while in progress
    static constexpr size_t kEndedKept = 4096;  // ended runs that keep their own figures, lingering ones included
    // Runs whose datagrams came while every slot was taken, remembered so
    // that they stay beyond the cap; past this many the oldest is
    // forgotten, and its next datagram may find a slot.
    static constexpr size_t kBeyondKept = 4096;
    static constexpr uint64_t kLinger_ns = 200000000;        // an ended run's window stays this long
    static constexpr uint64_t kSilence_ns = 60000000000ULL;  // a run silent this long is over

    // `intervals`: whether interval() is to be called, so that the latency
    // of an interval is kept apart. `runs_to_end`: --runs N.
    explicit Check(bool intervals = false, std::optional<long> runs_to_end = std::nullopt);
    // Counts one datagram; `with_sender` when d.from is its sender.
    void add(const Datagram& d, bool with_sender = true);
    // Whether the next datagram's sender is wanted: a run's first datagram
    // came without it. A new run's first datagram that comes without it is
    // named by the next that comes with it, the same socket's in practice:
    // the sender then costs a receive nothing once every run is named.
    bool wants_sender() const { return unnamed_ > 0; }
    // Every followed run has ended, or --runs N have: the check may end
    // once no new run comes for a while.
    bool settled() const;

    // The totals so far: the sums of the runs' figures and of what belonged
    // to no run; `dropped` as the receiving socket tells it.
    TotalFigures figures(std::optional<long> dropped) const;
    // Every run followed, folded ones included.
    long run_count() const { return static_cast<long>(runs_.size()) + folded_.runs; }
    // Each run's figures that keeps its own, in order of first arrival.
    std::vector<RunFigures> runs() const;
    // The totals since the last call, and in *runs those of each run that
    // had datagrams since, in order of first arrival.
    IntervalFigures interval(std::optional<long> dropped, std::vector<RunFigures>* runs = nullptr);
    // Any run lost, duplicated or damaged anything, or no run came; and,
    // when `missing_end_fails`, a run's end did not come.
    bool failed(bool missing_end_fails = false) const;

    // How far behind the highest number duplicates and reordering are told
    // apart, at most; beyond it a number counts as reordered.
    static constexpr uint64_t kWindow = FollowedRun::kWindowMax;

private:
    // The one place that reads when a datagram came.
    static uint64_t arrival_ns(const Datagram& d);
    FollowedRun* follow(uint64_t id, bool whole, const Datagram& d, bool with_sender);
    // Where a run is remembered among the recent ones.
    static constexpr int kRecentBits = 10;
    static size_t recent_slot(uint64_t id) {
        return static_cast<size_t>((id * 0x9e3779b97f4a7c15ULL) >> (64 - kRecentBits));
    }
    void sweep(uint64_t now);
    void fold();
    bool remembered_beyond(uint64_t id) const { return beyond_runs_.count(id) != 0; }
    void remember_beyond(uint64_t id);
    std::vector<FollowedRun*> in_order() const;
    // Runs' figures added up, the jitter weighted by their datagrams.
    struct Sums {
        Counts counts;
        long recounted = 0, ends_missing = 0, latency_outside = 0, runs = 0;
        double jitter_weight = 0;
        void add(const RunFigures& f);
        double jitter_us() const;
    };
    RunsShared shared_;
    std::optional<long> runs_to_end_;
    std::unordered_map<uint64_t, std::unique_ptr<FollowedRun>> runs_;
    std::deque<uint64_t> closed_;  // closed runs, oldest first
    // The runs of recent datagrams, found again without the map: many runs
    // taking turns each find theirs here. A slot only ever names a run of
    // runs_, checked by its id.
    std::array<FollowedRun*, size_t{1} << kRecentBits> recent_{};
    long order_ = 0;
    long ended_ = 0;      // runs ended, by their end or by silence
    long unended_ = 0;    // runs followed whose end has not come
    long lingering_ = 0;  // ended runs that still hold their window
    long unnamed_ = 0;    // runs whose sender is not known yet
    long foreign_ = 0, beyond_ = 0;
    std::deque<uint64_t> beyond_order_;  // the runs beyond the cap, oldest first
    std::unordered_set<uint64_t> beyond_runs_;
    Sums folded_;      // the runs folded into the totals
    Sums unreported_;  // what runs folded since the last interval had then
    long foreign_reported_ = 0, beyond_reported_ = 0;
    std::optional<long> dropped_reported_;
    uint64_t swept_ = 0;
};

}  // namespace dgram
