/*
 * Opens a pseudo-terminal or a pipe and gathers what is written to it into one growing string.
 * Both factories hand a reading and a writing descriptor to the same constructor, so the reading
 * code treats them alike. Both read loops go through read_some, which appends to the text and
 * remembers the end, so a later call carries on where an earlier one stopped.
 */
#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, since poll() takes a negative timeout as no limit at all.
int ms_until(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

Transcript::Transcript(Fd reader, Fd writer)
    : reader_(std::move(reader)), writer_(std::move(writer)), null_(open("/dev/null", O_RDWR | O_CLOEXEC)) {}

Transcript Transcript::terminal(unsigned short columns) {
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    Fd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    if (slave.get() < 0 || tcgetattr(slave.get(), &mode) != 0) throw std::runtime_error("cannot open its slave");
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    const winsize size{0, columns, 0, 0};
    if (tcsetattr(slave.get(), TCSANOW, &mode) != 0 || ioctl(master.get(), TIOCSWINSZ, &size) != 0)
        throw std::runtime_error("cannot set the pseudo-terminal up");
    return {std::move(master), std::move(slave)};
}

Transcript Transcript::pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {Fd(ends[0]), Fd(ends[1])};
}

// A terminal's master reads EIO, a pipe 0, once every writer has closed.
bool Transcript::read_some(int timeout_ms) {
    if (ended_) return false;
    pollfd ready{reader_.get(), POLLIN, 0};
    // A timeout or an interrupted poll is not the end: true sends the caller back to its own
    // deadline.
    if (poll(&ready, 1, timeout_ms) <= 0) return true;
    char chunk[4096];
    const ssize_t n = read(reader_.get(), chunk, sizeof chunk);
    if (n > 0) text_.append(chunk, static_cast<size_t>(n));
    // A terminal's EIO counts as the end here; EINTR and EAGAIN only mean that another read may
    // work.
    ended_ = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    return !ended_;
}

bool Transcript::read_until(const std::string& text, int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search covers everything gathered so far, so text read by an earlier call is found at
    // once, without waiting.
    while (text_.find(text) == std::string::npos) {
        const int left = ms_until(until);
        if (left == 0 || !read_some(left)) break;
    }
    return text_.find(text) != std::string::npos;
}

const std::string& Transcript::read_to_end(int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int left = ms_until(until); left != 0 && read_some(left); left = ms_until(until)) {
    }
    return text_;
}

}  // namespace test
