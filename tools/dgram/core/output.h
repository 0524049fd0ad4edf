// The data output: what the commands print for a person or a program to
// read, on a descriptor of the tool's own, written only as fast as its
// reader takes it, so that a stop is never held up by a stalled reader.
// Lines wait for the reader in a buffer of 4 MiB; the descriptor, shared
// with whoever else holds the standard output, is never made non-blocking:
// a write follows a poll that says the reader has room for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dgram/core/fd.h"
#include "dgram/core/signals.h"

namespace dgram {

class LiveLine;

class Output {
public:
    using Clock = std::chrono::steady_clock;
    // What waits for the reader at most.
    static constexpr size_t kLineBuffer = 4 << 20;
    static constexpr std::chrono::milliseconds kPauseAfterLimit{100};
    // Moves the data output off descriptor 1 onto a descriptor of its own,
    // and points descriptor 1, where the library prints its lines, at the
    // standard error: the library's lines belong beside the tool's own
    // messages, never in the data. Before the library is first called.
    static Fd take_standard_output();
    Output(int fd, Signals& signals);
    // The time by which a wait for the reader ends, asked at each wait: the
    // run's limit, so that -w and -i end a run on time whatever its output
    // does. Nothing: a wait lasts until the reader takes all, or a stop.
    void limit_by(std::function<std::optional<Clock::time_point>()> limit) { limit_ = std::move(limit); }
    // Appends one line (or the lines of one datagram); writes out once
    // 64 KiB wait, waiting for the reader as flush() does.
    void write(std::string_view text);
    // Writes out what waits, waiting for the reader until the limit; what
    // it has not taken by then is dropped and counted. After a stop, what
    // the reader does not take at once is left waiting, not counted.
    void flush() { flush(limit_ ? limit_() : std::nullopt); }
    void flush(std::optional<Clock::time_point> until);
    // Appends `last`, the run's last lines, and writes out what waits at
    // the end of a run: a reader that keeps up gets every byte, whatever
    // the size. Past a time limit it is waited for kPauseAfterLimit more
    // (from the limit, or from now when the last lines were made later),
    // after a stop kPauseAfterLimit from now, in all; without either, for
    // as long as it takes.
    void finish(std::string_view last = {});
    // Appends one line without ever waiting: false, the line dropped and
    // counted, when it does not fit beside what waits already.
    bool offer(std::string_view text);
    // Writes what the reader takes now, without waiting.
    void write_ready();
    int fd() const { return fd_; }
    // The live line on the terminal that the output writes to as well:
    // erased before each write, and told what each wrote. Null: none.
    void beside(LiveLine* line) { beside_ = line; }
    bool waiting() const { return head_ < buffer_.size(); }
    // Lines dropped: past the buffer, or not taken by the limit.
    long dropped() const { return dropped_; }
    // Lines not yet written whole.
    long lines_waiting() const { return static_cast<long>(ends_.size()); }
    // Whether the output is a pipe whose reader has gone: what waits is
    // then not held back by any time limit.
    bool reader_gone() const;
    // The errno of a write that failed (the output is full, say); 0 when
    // none has.
    int write_error() const { return write_error_; }

private:
    enum class Wrote { some, none_now, stopped };
    Wrote write_some(std::optional<Clock::time_point> until);
    Wrote write_chunk();
    void append(std::string_view text);
    void drop_waiting();
    int fd_;
    Signals& signals_;
    size_t chunk_;          // at most this much per write: PIPE_BUF, unless a regular file
    bool regular_ = false;  // a regular file never makes a writer wait
    std::function<std::optional<Clock::time_point>()> limit_;
    std::string buffer_;
    size_t head_ = 0;            // written up to here
    uint64_t base_ = 0;          // the bytes ever appended before buffer_[0]
    std::deque<uint64_t> ends_;  // where each line not yet written whole ends, counted as base_ is
    long dropped_ = 0;
    int write_error_ = 0;
    bool closed_ = false;                         // the reader has gone
    bool finishing_ = false;                      // in finish()
    std::optional<Clock::time_point> stop_seen_;  // when a write first found a stop
    LiveLine* beside_ = nullptr;
};

}  // namespace dgram
