#include "dgram/core/live_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dgram/core/output.h"

namespace dgram {

namespace {

// Back to the line's start, and everything from there to its end cleared.
constexpr std::string_view kErase = "\r\033[K";

// All of it, or as much as the terminal takes: a failed write of the line,
// a courtesy, must not end the run.
size_t write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Whether fd is the terminal that the standard error is.
bool same_terminal(int fd) {
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && fstat(STDERR_FILENO, &b) == 0 && S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) &&
           a.st_rdev == b.st_rdev;
}

// A dumb terminal (TERM=dumb, an editor's shell buffer) cannot clear a line.
bool erasing_terminal() {
    const char* term = std::getenv("TERM");
    return isatty(STDERR_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

// A terminal that takes nothing for now (its output stopped by ^S, a
// reader that stalled) must not stall the run for a courtesy: a relay would
// stop forwarding. The drawing waits for the next.
bool takes_more() {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}

// A job in the background shares the terminal with the shell and with what
// runs in the foreground: a line drawn or erased there would go over
// theirs. A terminal that is not the process's controlling one tells no
// foreground, and is the process's own.
bool in_foreground() {
    const pid_t group = tcgetpgrp(STDERR_FILENO);
    return group < 0 || group == getpgrp();
}

// One column short of the terminal's width, so that the cursor never stands
// past the last column: a line that wrapped would leave its first part
// behind when erased. Asked at each drawing, for a terminal resized meanwhile.
size_t columns() {
    winsize size{};
    size_t width = LiveLine::kUnknownColumns;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) width = size.ws_col;
    return std::min(width, LiveLine::kMostColumns) - 1;
}

// The words cut to `width` between two figures, or else between two words:
// a number cut short would show as a smaller count.
std::string_view fitted(std::string_view words, size_t width) {
    if (words.size() <= width) return words;
    size_t cut = words.rfind(", ", width);
    if (cut == std::string_view::npos) cut = words.rfind(' ', width);
    return words.substr(0, cut == std::string_view::npos ? width : cut);
}

// The write of a stream put in the place of stdout or stderr: the live line
// goes first, and what the stream wrote is noted. Whole or not at all, as a
// stream's write must be.
ssize_t write_beside(void* cookie, const char* data, size_t size) {
    auto* stream = static_cast<LiveLine::Stream*>(cookie);
    stream->line->erase();
    const size_t done = write_all(stream->fd, {data, size});
    stream->line->wrote({data, done});
    if (done == 0 && size != 0) return -1;
    return static_cast<ssize_t>(done);
}

}  // namespace

LiveLine::LiveLine(bool wanted, Output& data, Words words, Clock::time_point start)
    : data_(data), words_(std::move(words)), rate_(start) {
    if (!wanted || !erasing_terminal() || !take_streams()) return;
    if (same_terminal(data.fd())) data.beside(this);
    next_ = start + kEvery;
}

// Streams of the tool's own in the place of stdout and stderr, rather than
// pipes that a thread of the tool reads and copies to the terminal: the
// library prints only through printf, puts and perror, which read the
// stdout and stderr variables at each call (glibc lets a program set them),
// and the tool's own lines go through the same two; neither writes to
// descriptor 1 or 2 in any other way. So every line meets the erasing in
// the thread that writes it, in the order written, with nothing in between
// to drain at an exit, whichever way the run ends. Line-buffered, as the
// tool's stdout always is: each line goes out whole.
bool LiveLine::take_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    static const cookie_io_functions_t io{nullptr, write_beside, nullptr, nullptr};
    out_ = {this, STDOUT_FILENO, fopencookie(&out_, "w", io), stdout};
    err_ = {this, STDERR_FILENO, fopencookie(&err_, "w", io), stderr};
    if (out_.file == nullptr || err_.file == nullptr) {
        if (out_.file != nullptr) std::fclose(out_.file);
        if (err_.file != nullptr) std::fclose(err_.file);
        return false;
    }
    std::setvbuf(out_.file, nullptr, _IOLBF, 0);
    std::setvbuf(err_.file, nullptr, _IOLBF, 0);
    stdout = out_.file;
    stderr = err_.file;
    return true;
}

void LiveLine::end() {
    if (!on()) return;
    next_.reset();
    std::fflush(out_.file);
    std::fflush(err_.file);
    erase();
    stdout = out_.saved;
    stderr = err_.saved;
    std::fclose(out_.file);
    std::fclose(err_.file);
    data_.beside(nullptr);
}

void LiveLine::update(Clock::time_point now) {
    if (!next_ || now < *next_) return;
    next_ = now + kEvery;
    if (!in_foreground()) {
        shown_ = false;  // the shell has moved on from it: not to be erased
        return;
    }
    if (!line_open_ && takes_more()) draw(words_(rate_, now));
}

// From the line's start, the rest of a longer line before it cleared after
// the words.
void LiveLine::draw(const std::string& words) {
    std::string text = "\r";
    text.append(fitted(words, columns())).append("\033[K");
    write_all(STDERR_FILENO, text);
    shown_ = true;
}

void LiveLine::erase() {
    if (!shown_) return;
    shown_ = false;
    if (in_foreground()) write_all(STDERR_FILENO, kErase);
}

void LiveLine::wrote(std::string_view bytes) {
    if (!bytes.empty()) line_open_ = bytes.back() != '\n';
}

std::string PerSecond::since_last(unsigned long long count, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - at_).count();
    const unsigned long long more = count >= count_ ? count - count_ : 0;
    const double rate = seconds > 0 ? static_cast<double>(more) / seconds : 0;
    count_ = count;
    at_ = now;
    char text[48];
    std::snprintf(text, sizeof text, "%.0f per s", rate);
    return text;
}

}  // namespace dgram
