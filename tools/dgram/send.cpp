// dgram send: each line of the input as one datagram, as soon as it is read,
// or a whole file as one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <memory>

#include "dgram/commands.h"
#include "dgram/core/fd.h"
#include "dgram/core/report.h"
#include "dgram/core/sender.h"
#include "dgram/options.h"

namespace dgram {

namespace {

struct Options {
    SenderOptions sender;
    bool hex = false;
    std::optional<std::string> file;
};

// The bytes of one datagram as they are read: as they are, or decoded from
// hex as they come, blanks and line ends skipped, so that its size is always
// the datagram's and memory stays bounded by one datagram.
class Datagram {
public:
    explicit Datagram(bool hex) : hex_(hex) {}
    void add(const char* text, size_t size) {
        if (!hex_) {
            bytes_.append(text, size);
            return;
        }
        for (size_t i = 0; i < size; ++i) add_hex(static_cast<unsigned char>(text[i]));
    }
    size_t size() const { return bytes_.size(); }
    // Nothing read since the last take(): not even a blank.
    bool empty() const { return bytes_.empty() && high_ < 0 && !bad_ && !blank_; }
    // The datagram; fails, naming it as `what`, when it was not whole hex.
    std::string take(const std::string& what) {
        const bool whole = !bad_ && high_ < 0;
        bad_ = blank_ = false;
        high_ = -1;
        if (!whole) throw Failure(what + " is not hex");
        std::string taken;
        taken.swap(bytes_);
        return taken;
    }

private:
    void add_hex(unsigned char c) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank_ = true;
            return;
        }
        if (std::isxdigit(c) == 0) {
            bad_ = true;
            return;
        }
        const int v = std::isdigit(c) != 0 ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high_ < 0) {
            high_ = v;
            return;
        }
        bytes_ += static_cast<char>(high_ * 16 + v);
        high_ = -1;
    }
    bool hex_;
    std::string bytes_;
    int high_ = -1;
    bool bad_ = false;
    bool blank_ = false;
};

// A read of `in` once it has something or is at its end; -1 with errno 0
// when a stop signal came first. A FIFO opened before its writer waits
// here. The sender's own path is looked at once a second meanwhile.
ssize_t read_when_ready(Signals& signals, const Sender& sender, int in, char* buf, size_t size,
                        const std::string& name) {
    for (;;) {
        const int got = signals.wait(in, POLLIN, 1000);
        if (signals.stopped()) {
            errno = 0;
            return -1;
        }
        sender.check_path();
        if (got != 0) continue;  // a time-out, or SIGUSR1: a send has no figures to print
        const ssize_t n = read(in, buf, size);
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN) throw Failure("reading " + name + " failed: " + error_text(errno));
    }
}

void send_file(const Options& o, Sender& sender, Signals& signals) {
    const bool standard_input = *o.file == "-";
    const std::string name = standard_input ? "standard input" : *o.file;
    // Not to wait in open() for a FIFO's writer, deaf to signals: the wait
    // is the poll before the first read. The descriptor is the tool's own.
    const Fd opened(standard_input ? -1 : open(o.file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int in = standard_input ? STDIN_FILENO : opened.get();
    if (in < 0) throw Failure("cannot open " + name + ": " + error_text(errno));
    struct stat st {};
    // A regular file says its size before a byte of it is read.
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > sender.max_datagram() && !o.hex)
        throw sender.too_large(name, static_cast<size_t>(st.st_size));
    Datagram datagram(o.hex);
    char chunk[65536];
    for (ssize_t n; (n = read_when_ready(signals, sender, in, chunk, sizeof chunk, name)) > 0;) {
        datagram.add(chunk, static_cast<size_t>(n));
        if (datagram.size() > sender.max_datagram())
            throw Failure(name + " is longer than the largest datagram (" + std::to_string(sender.max_datagram()) +
                          " bytes)");
    }
    if (signals.stopped()) return;
    const std::string bytes = datagram.take(name);
    if (!bytes.empty()) sender.send(bytes);
}

// Each line leaves as soon as its line end is read. A stop ends the run
// between lines: a line still being read is never sent in part.
void send_lines(const Options& o, Sender& sender, Signals& signals) {
    Datagram line(o.hex);
    long line_number = 1;
    auto send_line = [&] {
        const std::string what = "line " + std::to_string(line_number++);
        const std::string bytes = line.take(what);
        if (bytes.size() > sender.max_datagram()) throw sender.too_large(what, bytes.size());
        if (!bytes.empty()) sender.send(bytes);  // no empty datagram is sent
    };
    char chunk[65536];
    for (ssize_t n; (n = read_when_ready(signals, sender, STDIN_FILENO, chunk, sizeof chunk, "standard input")) > 0;) {
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (chunk[i] != '\n') continue;
            line.add(chunk + start, i - start);
            send_line();
            start = i + 1;
        }
        line.add(chunk + start, static_cast<size_t>(n) - start);
        // Memory stays bounded by one datagram, however long a line runs.
        if (line.size() > sender.max_datagram())
            throw Failure("line " + std::to_string(line_number) + " is longer than the largest datagram (" +
                          std::to_string(sender.max_datagram()) + " bytes)");
    }
    if (!signals.stopped() && !line.empty()) send_line();
}

int send(const Options& o, Signals& signals) {
    Sender sender(o.sender);
    if (o.file)
        send_file(o, sender, signals);
    else
        send_lines(o, sender, signals);
    return static_cast<int>(Status::ok);
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH", true, &o->sender.to);
    options.flag("-x,--hex", "each line, or the file, is hex; blanks and line ends are ignored", &o->hex);
    options.text("-f,--file", "send FILE whole as one datagram (-: all of standard input)", &o->file)
        ->type_name("FILE");
    sender_options(options, &o->sender);
    options.flag("--force", "take over a --from PATH where a socket is receiving", &o->sender.force);
    options.check([o] { check_sender(o->sender); });
    return [o](Signals& signals, Output&) { return send(*o, signals); };
}

}  // namespace

extern const Command send_command{"send", "Send each line of standard input as one datagram", declare};

}  // namespace dgram
