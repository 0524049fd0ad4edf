// The live line: on a terminal, a run's figures so far, kept up to date in
// place on one line of the standard error at most once a second, for the
// commands that print figures while they run (load, recv --check, relay)
// when no --interval was asked for. A log or a pipe never gets it.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dgram/core/lines.h"

namespace dgram {

class Output;

// "R per s": the rate of a count from one update of the live line to the
// next.
class PerSecond {
public:
    using Clock = std::chrono::steady_clock;
    explicit PerSecond(Clock::time_point start) : at_(start) {}
    // The rate since the last call (or the start), and the count and time
    // kept for the next.
    std::string since_last(unsigned long long count, Clock::time_point now);

private:
    unsigned long long count_ = 0;
    Clock::time_point at_;
};

class LiveLine {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kEvery{1};
    // The widest the line gets, whatever the terminal's width: as wide as
    // any other line of figures.
    static constexpr size_t kMostColumns = kLineWidth;
    // The width taken for a terminal that tells none.
    static constexpr size_t kUnknownColumns = 80;
    // The line's words at `now`: the figures so far, and the rate that
    // `rate` tells of a count.
    using Words = std::function<std::string(PerSecond& rate, Clock::time_point now)>;
    // Turns the line on when `wanted` and the standard error is a terminal
    // that can erase a line (TERM is not dumb): from then on every write to
    // the standard output and error, and the data output's when it goes to
    // the same terminal, erases the line before it. The first is due kEvery
    // from `start`, when the rate starts.
    LiveLine(bool wanted, Output& data, Words words, Clock::time_point start = Clock::now());
    ~LiveLine() { end(); }
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;
    // Erases the line and puts the streams back as they were: before the
    // end's figures, which then go out exactly as without it. Idempotent.
    void end();
    bool on() const { return next_.has_value(); }
    // When the line is next due; nothing when it is off.
    std::optional<Clock::time_point> next() const { return next_; }
    // Draws the line again once it is due, and sets the next time kEvery
    // on; while another writer's line is unfinished, or the terminal takes
    // nothing for now, it waits for the next; in the background it draws
    // none.
    void update(Clock::time_point now);
    // Takes the line off the terminal, for another writer about to write.
    void erase();
    // Notes what another writer wrote to the terminal: a line left
    // unfinished holds the live line back until a later write ends it.
    void wrote(std::string_view bytes);

    // A stream of the tool's own, put in the place of stdout or stderr.
    struct Stream {
        LiveLine* line;
        int fd;
        std::FILE* file;
        std::FILE* saved;
    };

private:
    void draw(const std::string& words);
    bool take_streams();
    Output& data_;
    Words words_;
    PerSecond rate_;
    std::optional<Clock::time_point> next_;
    bool shown_ = false;
    bool line_open_ = false;  // the terminal's cursor stands after an unfinished line of another's
    Stream out_{};
    Stream err_{};
};

}  // namespace dgram
