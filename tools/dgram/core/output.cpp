#include "dgram/core/output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dgram/core/report.h"

namespace dgram {

namespace {

constexpr size_t kBuffered = 1 << 16;

}  // namespace

Fd Output::take_standard_output() {
    Fd data(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (data.get() < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        throw Failure("cannot set the data output aside: " + error_text(errno));
    return data;
}

Output::Output(int fd, Signals& signals) : fd_(fd), signals_(signals), chunk_(PIPE_BUF) {
    struct stat st {};
    // A regular file never makes a writer wait for its reader.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) chunk_ = kBuffered;
    buffer_.reserve(kBuffered);
}

void Output::write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kBuffered) flush();
}

// One write, once the descriptor takes it or a signal comes; false when a
// stop came and the rest is to be dropped.
bool Output::write_some(size_t* done) {
    int deferred = 0;
    for (;;) {
        const int got = signals_.wait(fd_, POLLOUT, signals_.stopped() ? 0 : -1);
        if (got == SIGUSR1) {
            deferred = got;  // for the command's own loop, once the reader has taken this
            continue;
        }
        if (got > 0 && got != SIGPIPE) continue;  // a stop: the next turn writes what it can at once
        if (deferred) signals_.put_back(deferred);
        if (got < 0) return false;  // stopped, and the reader takes nothing more now
        const ssize_t n = ::write(fd_, buffer_.data() + *done, std::min(chunk_, buffer_.size() - *done));
        if (n >= 0) {
            *done += static_cast<size_t>(n);
            return true;
        }
        if (errno == EPIPE) throw ClosedPipe{};
        if (errno != EAGAIN && errno != EINTR) throw Failure("writing the output failed: " + error_text(errno));
    }
}

void Output::flush() {
    size_t done = 0;
    while (done < buffer_.size() && write_some(&done)) {
    }
    buffer_.clear();
}

}  // namespace dgram
