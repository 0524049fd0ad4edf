#include "dgram/core/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dgram/core/live_line.h"
#include "dgram/core/report.h"

namespace dgram {

namespace {

// What waits before a write goes out unasked, and the most a regular file
// takes at a time.
constexpr size_t kBatch = 1 << 16;

// What is written is cut from the buffer's front once this much of it is.
constexpr size_t kCut = 1 << 20;

}  // namespace

Fd Output::take_standard_output() {
    Fd data(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (data.get() < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        throw Failure("cannot set the data output aside: " + error_text(errno));
    return data;
}

Output::Output(int fd, Signals& signals) : fd_(fd), signals_(signals), chunk_(PIPE_BUF) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        chunk_ = kBatch;
        regular_ = true;
    }
    buffer_.reserve(kBatch);
}

void Output::append(std::string_view text) {
    buffer_.append(text);
    ends_.push_back(base_ + buffer_.size());
}

void Output::write(std::string_view text) {
    append(text);
    if (buffer_.size() - head_ >= kBatch) flush();
}

bool Output::offer(std::string_view text) {
    if (buffer_.size() - head_ + text.size() > kLineBuffer) {
        ++dropped_;
        return false;
    }
    append(text);
    if (buffer_.size() - head_ >= kBatch) write_ready();
    return true;
}

// One write of what waits, at most chunk_ bytes: after a poll that said the
// reader has room for it, so that a pipe takes all of it without a wait.
// A reader that has gone is told once; what is written after that is
// dropped, so that the end of the run goes on without it.
Output::Wrote Output::write_chunk() {
    if (closed_) {
        drop_waiting();
        return Wrote::some;
    }
    if (beside_ != nullptr) beside_->erase();
    const ssize_t n = ::write(fd_, buffer_.data() + head_, std::min(chunk_, buffer_.size() - head_));
    if (beside_ != nullptr && n > 0) beside_->wrote({buffer_.data() + head_, static_cast<size_t>(n)});
    if (n < 0) {
        if (errno == EPIPE) {
            closed_ = true;
            throw ClosedPipe{};
        }
        if (errno != EAGAIN && errno != EINTR) {
            write_error_ = errno;
            throw Failure("writing the output failed: " + error_text(errno));
        }
        return Wrote::none_now;
    }
    head_ += static_cast<size_t>(n);
    while (!ends_.empty() && ends_.front() <= base_ + head_) ends_.pop_front();
    if (head_ == buffer_.size() || head_ >= kCut) {
        buffer_.erase(0, head_);
        base_ += head_;
        head_ = 0;
    }
    return Wrote::some;
}

// One write, once the descriptor takes it, `until` comes or a signal does.
// After a stop a run's writes do not wait; its last ones wait up to
// kPauseAfterLimit from the moment the output first saw the stop.
Output::Wrote Output::write_some(std::optional<Clock::time_point> until) {
    int deferred = 0;
    for (;;) {
        if (signals_.stopped()) {
            if (!stop_seen_) stop_seen_ = Clock::now();
            const Clock::time_point last = finishing_ ? *stop_seen_ + kPauseAfterLimit : Clock::now();
            if (!until || last < *until) until = last;
        }
        long long ms = -1;
        if (until)
            ms = std::max(0LL, static_cast<long long>(
                                   std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count()));
        const int got = regular_ ? 0 : signals_.wait(fd_, POLLOUT, ms);
        if (got == SIGUSR1) {
            deferred = got;  // for the command's own loop, once the reader has taken this
            continue;
        }
        if (got > 0 && got != SIGPIPE) continue;  // a stop: the next turn sets the bound
        if (deferred) signals_.put_back(deferred);
        if (got < 0) return signals_.stopped() ? Wrote::stopped : Wrote::none_now;
        if (write_chunk() == Wrote::some) return Wrote::some;
    }
}

bool Output::reader_gone() const {
    if (closed_) return true;
    pollfd ready{fd_, POLLOUT, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLERR) != 0;
}

void Output::drop_waiting() {
    dropped_ += lines_waiting();
    ends_.clear();
    base_ += buffer_.size();
    buffer_.clear();
    head_ = 0;
}

void Output::flush(std::optional<Clock::time_point> until) {
    while (waiting()) {
        const Wrote wrote = write_some(until);
        if (wrote == Wrote::stopped) return;  // left waiting, for the caller to count or not
        if (wrote == Wrote::none_now) return drop_waiting();
    }
}

void Output::finish(std::string_view last) {
    if (!last.empty()) append(last);
    // From the limit, or from now when making the last lines took longer:
    // a large report is made after the limit, and then given its time.
    std::optional<Clock::time_point> until = limit_ ? limit_() : std::nullopt;
    if (until) until = std::max(*until, Clock::now()) + kPauseAfterLimit;
    if (signals_.stopped()) stop_seen_ = Clock::now();
    finishing_ = true;
    flush(until);
    finishing_ = false;
}

void Output::write_ready() {
    while (waiting()) {
        if (!regular_) {
            pollfd ready{fd_, POLLOUT, 0};
            if (poll(&ready, 1, 0) != 1) return;  // POLLERR too: the write tells a closed pipe
        }
        if (write_chunk() != Wrote::some) return;
    }
}

}  // namespace dgram
