// dgram send: each line of the input as one datagram, as soon as it is read,
// or a whole file as one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <memory>

#include "dgram/commands.h"
#include "dgram/core/fd.h"
#include "dgram/core/format.h"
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

// Reads descriptor in at most `limit` bytes of it; true when it was all.
bool read_up_to(int in, size_t limit, std::string* out, const std::string& name) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure("reading " + name + " failed: " + error_text(errno));
        if (n == 0) return true;
        out->append(chunk, static_cast<size_t>(n));
        if (out->size() > limit) return false;
    }
}

// The hex of a datagram may hold up to three characters a byte with blanks.
size_t input_limit(const Options& o, size_t max) { return o.hex ? 3 * max + 2 : max; }

std::string decoded(const Options& o, std::string data, const std::string& what) {
    if (!o.hex) return data;
    std::optional<std::string> bytes = unhex(data);
    if (!bytes) throw Failure(what + " is not hex");
    return *bytes;
}

void send_file(const Options& o, Sender& sender) {
    const bool standard_input = *o.file == "-";
    const std::string name = standard_input ? "standard input" : *o.file;
    const Fd opened(standard_input ? -1 : open(o.file->c_str(), O_RDONLY | O_CLOEXEC));
    const int in = standard_input ? STDIN_FILENO : opened.get();
    if (in < 0) throw Failure("cannot open " + name + ": " + error_text(errno));
    const size_t limit = input_limit(o, sender.max_datagram());
    struct stat st {};
    // A regular file says its size before a byte of it is read.
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > limit && !o.hex)
        throw sender.too_large(name, static_cast<size_t>(st.st_size));
    std::string data;
    if (!read_up_to(in, limit, &data, name))
        throw Failure(name + " is longer than the largest datagram (" + std::to_string(sender.max_datagram()) +
                      " bytes)");
    const std::string datagram = decoded(o, std::move(data), name);
    if (!datagram.empty()) sender.send(datagram);
}

// Each line leaves as soon as its line end is read. A stop request ends the
// run between lines: a line still being read is never sent in part.
void send_lines(const Options& o, Sender& sender, const Signals& signals) {
    const size_t limit = input_limit(o, sender.max_datagram());
    std::string pending;
    long line_number = 0;
    auto send_line = [&](std::string line) {
        ++line_number;
        if (line.empty()) return;  // no empty datagram is sent
        if (line.size() > limit) throw sender.too_large("line " + std::to_string(line_number), line.size());
        sender.send(decoded(o, std::move(line), "line " + std::to_string(line_number)));
    };
    char chunk[65536];
    for (;;) {
        const int got = signals.wait(STDIN_FILENO, -1);
        if (got == SIGUSR1) continue;
        if (got > 0) return;
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw Failure("reading standard input failed: " + error_text(errno));
        if (n == 0) break;
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (chunk[i] != '\n') continue;
            pending.append(chunk + start, i - start);
            send_line(std::move(pending));
            pending.clear();
            start = i + 1;
        }
        pending.append(chunk + start, static_cast<size_t>(n) - start);
        // Memory stays bounded by one datagram, however long a line runs.
        if (pending.size() > limit)
            throw Failure("line " + std::to_string(line_number + 1) + " is longer than the largest datagram (" +
                          std::to_string(sender.max_datagram()) + " bytes)");
    }
    if (!pending.empty()) send_line(std::move(pending));
}

int send(const Options& o, const Signals& signals) {
    Sender sender(o.sender);
    if (o.file)
        send_file(o, sender);
    else
        send_lines(o, sender, signals);
    return static_cast<int>(Status::ok);
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH", true, &o->sender.to);
    options.flag("-x,--hex", "each line, or the file, is hex; blanks are ignored", &o->hex);
    options.text("-f,--file", "send FILE whole as one datagram (-: all of standard input)", &o->file)
        ->type_name("FILE");
    sender_options(options, &o->sender);
    options.flag("--force", "take over a --from PATH where a socket is receiving", &o->sender.force);
    options.check([o] { check_sender(o->sender); });
    return [o](const Signals& signals) { return send(*o, signals); };
}

}  // namespace

extern const Command send_command{"send", "Send each line of standard input as one datagram", declare};

}  // namespace dgram
