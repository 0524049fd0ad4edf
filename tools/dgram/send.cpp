// dgram send: each line of the input as one datagram, as soon as it is read,
// or a whole file as one; with --wait, the replies printed as they come.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "dgram/commands.h"
#include "dgram/core/fd.h"
#include "dgram/core/format.h"
#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "dgram/options.h"

namespace dgram {

namespace {

struct Options {
    SenderOptions sender;
    bool hex = false;
    std::optional<std::string> file;
    ReceiveOptions replies;  // with --wait: its idle time, and --count
    Style style;             // of the replies
};

// The bytes of one datagram as they are read: as they are, or decoded from
// hex as they come, blanks and line ends skipped, so that its size is always
// the datagram's and memory stays bounded by one datagram. The input fails
// at the first byte that cannot be part of a datagram, a byte that is not
// hex or a blank, or one past the largest datagram: nothing after it is
// read. `file` names the input read whole as one datagram; without it the
// datagram is a line, and named by its number.
class InputDatagram {
public:
    InputDatagram(bool hex, size_t max, std::optional<std::string> file)
        : hex_(hex), max_(max), file_(std::move(file)) {}
    void add(const char* text, size_t size) {
        if (!hex_) {
            if (bytes_.size() + size > max_) throw too_long();
            bytes_.append(text, size);
            return;
        }
        for (size_t i = 0; i < size; ++i) add_hex(static_cast<unsigned char>(text[i]));
    }
    // Nothing read since the last take(): not even a blank.
    bool empty() const { return bytes_.empty() && high_ < 0 && !blank_; }
    // The datagram; fails when its hex ends within a byte. The next one is
    // the next line.
    std::string take() {
        if (high_ >= 0) throw Failure(what() + " is not hex: an odd number of digits");
        blank_ = false;
        ++line_;
        column_ = 0;
        std::string taken;
        taken.swap(bytes_);
        return taken;
    }

private:
    std::string what() const { return file_ ? *file_ : "line " + std::to_string(line_); }
    Failure too_long() const {
        return Failure(what() + " is longer than the largest datagram (" + std::to_string(max_) + " bytes)");
    }
    void add_hex(unsigned char c) {
        ++column_;
        if (c == '\n') {  // within a file
            ++line_;
            column_ = 0;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank_ = true;
            return;
        }
        if (std::isxdigit(c) == 0) throw not_hex(c);
        const int v = std::isdigit(c) != 0 ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high_ < 0) {
            high_ = v;
            return;
        }
        if (bytes_.size() == max_) throw too_long();
        bytes_ += static_cast<char>(high_ * 16 + v);
        high_ = -1;
    }
    // "line 3 is not hex: byte 0x00 at column 1", or in a file "at line 3,
    // column 1".
    Failure not_hex(unsigned char c) const {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", c);
        const std::string where = file_ ? "line " + std::to_string(line_) + ", column " : "column ";
        return Failure(what() + " is not hex: byte " + byte + " at " + where + std::to_string(column_));
    }
    bool hex_;
    size_t max_;
    std::optional<std::string> file_;
    std::string bytes_;
    int high_ = -1;
    bool blank_ = false;
    long line_ = 1;
    long column_ = 0;  // of the last byte added, from 1
};

// What a send has done, on the standard error at its end and on SIGUSR1:
// "send: sent N", with --wait the replies too.
struct Figures {
    long sent = 0;
    std::optional<long> replies;  // with --wait
    std::optional<long> dropped;  // replies the kernel dropped at the socket, on UDP
    void print() const {
        std::string line = "send: sent " + std::to_string(sent);
        if (replies) line += ", replies " + std::to_string(*replies);
        if (dropped) line += ", dropped " + std::to_string(*dropped);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
};

// The replies' receive buffer, as recv asks for its own: past rmem_max
// where the kernel lets it.
void ask_receive_buffer(int fd, long bytes) {
    if (bytes == 0) return;
    const int n = static_cast<int>(bytes);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &n, sizeof n) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
}

// One run of send: the input read and sent and, with --wait, the replies
// taken on the sender's own socket through the library's receive calls,
// as they come while the input lasts and then until none comes for S
// seconds, printed as recv prints them.
class Send {
public:
    Send(const Options& o, Signals& signals, Output& out) : o_(o), signals_(signals), out_(out), sender_(o.sender) {
        if (!waits()) return;
        figures_.replies = 0;
        replies_.emplace(o.replies, sender_.fd());
        if (o.sender.to.transport == Transport::udp)
            ask_receive_buffer(sender_.fd(), o.replies.rcvbuf.value_or(kReceiveBuffer));
    }
    int run();

private:
    bool waits() const { return o_.replies.idle.has_value(); }
    bool done() const { return signals_.stopped() || (replies_ && replies_->counted()); }
    Handlers reply_handlers();
    void print_figures() {
        if (replies_) figures_.dropped = replies_->dropped();
        figures_.print();
    }
    bool look_at_signals();
    ssize_t read_when_ready(int in, char* buf, size_t size, const std::string& name);
    void send_file();
    void send_lines();
    void send_one(std::string_view d) {
        sender_.send(d);
        ++figures_.sent;
        last_ = std::chrono::steady_clock::now();
        sender_.check_path();  // which looks at the path every kPathLook at most
    }
    // After a send: whether a stop has come, looked at after every send
    // that waited and at least every kStopLook.
    bool stopped_since_sent() {
        if (!sender_.waited() && last_ - looked_ < kStopLook) return signals_.stopped();
        return look_at_signals();
    }
    // The longest that a run of sends goes without a look at the signals:
    // a stop ends the run within it, or within the send in progress.
    static constexpr std::chrono::milliseconds kStopLook{100};
    const Options& o_;
    Signals& signals_;
    Output& out_;
    Sender sender_;
    std::optional<Receiver> replies_;
    Figures figures_;
    // The last datagram sent or received: --wait counts from it.
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point looked_ = last_;  // at the signals, between sends
};

// Takes every signal that has come: SIGUSR1 prints the figures, SIGPIPE is a
// closed output; true once a stop has come.
bool Send::look_at_signals() {
    looked_ = std::chrono::steady_clock::now();
    // Bounded: a signal is taken once, and the real-time ones queue only
    // so many.
    for (int i = 0; i < 1024; ++i) {
        const int got = signals_.take();
        if (got == 0) break;
        if (got == SIGUSR1) print_figures();
        if (got == SIGPIPE) throw ClosedPipe{};
    }
    return signals_.stopped();
}

Handlers Send::reply_handlers() {
    Handlers h;
    h.each = [this](const Datagram& d) {
        out_.write(format_datagram(o_.style, d));
        ++*figures_.replies;
        last_ = std::chrono::steady_clock::now();
        return Outcome::handled;
    };
    h.flush = [this] {
        out_.flush();
        sender_.check_path();
    };
    h.figures = [this] { print_figures(); };
    return h;
}

// A read of `in` once it has something or is at its end; -1 with errno 0
// when a stop signal came first, or the replies that --count asks for. A
// FIFO opened before its writer waits here. The sender's own path is looked
// at every kPathLook meanwhile, and the replies are taken as they come.
ssize_t Send::read_when_ready(int in, char* buf, size_t size, const std::string& name) {
    for (;;) {
        if (done()) {
            errno = 0;
            return -1;
        }
        pollfd ready[2] = {{in, POLLIN, 0}, {replies_ ? sender_.fd() : -1, POLLIN, 0}};
        const int got = signals_.wait(ready, 2, kPathLook.count());
        sender_.check_path();
        if (got == SIGUSR1) print_figures();
        if (got == SIGPIPE) throw ClosedPipe{};
        if (got != 0) continue;  // a time-out, or a signal: a stop ends the next turn
        if (ready[1].revents != 0) {
            replies_->drain(signals_, reply_handlers());
            out_.flush();
            continue;
        }
        const ssize_t n = read(in, buf, size);
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN) throw Failure("reading " + name + " failed: " + error_text(errno));
    }
}

void Send::send_file() {
    const bool standard_input = *o_.file == "-";
    const std::string name = standard_input ? "standard input" : *o_.file;
    // Not to wait in open() for a FIFO's writer, deaf to signals: the wait
    // is the poll before the first read. The descriptor is the tool's own.
    const Fd opened(standard_input ? -1 : open(o_.file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int in = standard_input ? STDIN_FILENO : opened.get();
    if (in < 0) throw Failure("cannot open " + name + ": " + error_text(errno));
    struct stat st {};
    // A regular file says its size before a byte of it is read.
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > sender_.max_datagram() &&
        !o_.hex)
        throw sender_.too_large(name, static_cast<size_t>(st.st_size));
    InputDatagram datagram(o_.hex, sender_.max_datagram(), name);
    char chunk[65536];
    ssize_t n = 0;
    while ((n = read_when_ready(in, chunk, sizeof chunk, name)) > 0) datagram.add(chunk, static_cast<size_t>(n));
    if (n < 0) return;  // stopped before the end
    // An empty file is no datagram, which the library does not send: the
    // figures say that none went.
    const std::string bytes = datagram.take();
    if (!bytes.empty()) send_one(bytes);
}

// Each line leaves as soon as its line end is read. A stop ends the run
// between lines: a line still being read is never sent in part, and the
// rest of what was read is not sent. The signals are looked at between the
// lines of one read too, which a slow receiver can make last minutes.
void Send::send_lines() {
    InputDatagram line(o_.hex, sender_.max_datagram(), std::nullopt);
    // False when a stop came after the line's send.
    auto send_line = [&] {
        const std::string bytes = line.take();
        if (bytes.empty()) return true;  // no empty datagram is sent
        send_one(bytes);
        return !stopped_since_sent();
    };
    char chunk[65536];
    ssize_t n = 0;
    while ((n = read_when_ready(STDIN_FILENO, chunk, sizeof chunk, "standard input")) > 0) {
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (chunk[i] != '\n') continue;
            line.add(chunk + start, i - start);
            if (!send_line()) return;
            start = i + 1;
        }
        line.add(chunk + start, static_cast<size_t>(n) - start);
    }
    if (n == 0 && !line.empty()) send_line();
}

int Send::run() {
    // The figures go out however the run ends.
    struct FiguresAtEnd {
        Send& send;
        ~FiguresAtEnd() {
            send.print_figures();
            if (const long r = send.sender_.refusals())
                std::fprintf(stderr, "send: %ld refused by the receiver's host (ICMP)\n", r);
        }
    } at_end{*this};
    if (o_.file)
        send_file();
    else
        send_lines();
    if (replies_ && !done()) replies_->run(signals_, reply_handlers(), last_);
    out_.flush();
    return static_cast<int>(sender_.refusals() != 0 ? Status::failure : Status::ok);
}

void check_options(Options& o) {
    check_sender(o.sender);
    o.replies.at.transport = o.sender.to.transport;
    if (o.style.all_lines && o.style.format != Format::hexdump) throw UsageError("--no-squeezing is for --hexdump");
    if (o.replies.rcvbuf && o.sender.to.transport != Transport::udp) throw UsageError("--rcvbuf is for udp HOST:PORT");
    if (o.replies.idle) return;
    if (o.replies.rcvbuf) throw UsageError("--rcvbuf is for --wait");
    if (o.replies.count) throw UsageError("--count is for --wait");
    if (o.style.format != Format::text || o.style.timestamp)
        throw UsageError("--reply-hex, --hexdump, --json and --timestamp are for --wait");
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH", true, &o->sender.to);
    options.flag("-x,--hex", "each line, or the file, is hex; blanks and line ends are ignored", &o->hex);
    options.text("-f,--file", "send FILE whole as one datagram (-: all of standard input)", &o->file).type_name("FILE");
    sender_options(options, &o->sender);
    options.flag("--force", "take over a --from PATH where a socket is receiving", &o->sender.force);
    options.seconds("--wait", "then print the replies, until none comes for S seconds", &o->replies.idle)
        .type_name("S");
    options
        .number("-c,--count", "with --wait, stop after N replies (status 1 short of N)", 1, 1000000000,
                &o->replies.count)
        .type_name("N");
    options
        .number("--rcvbuf",
                "udp, with --wait: ask for a receive buffer of BYTES for the replies (default 4 MiB; 0: the "
                "kernel's)",
                0, 0x7fffffff, &o->replies.rcvbuf)
        .type_name("BYTES");
    format_flags(options, &o->style, "--reply-hex");
    options.check([o] { check_options(*o); });
    return [o](Signals& signals, Output& out) { return Send(*o, signals, out).run(); };
}

}  // namespace

extern const Command send_command{"send", "Send each line of standard input as one datagram", declare};

}  // namespace dgram
