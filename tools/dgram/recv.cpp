// dgram recv: one line (or block) per datagram on the standard output, or,
// with --check, the figures of load's stamps.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "dgram/commands.h"
#include "dgram/core/check.h"
#include "dgram/core/format.h"
#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "dgram/options.h"

namespace dgram {

namespace {

struct Options {
    ReceiveOptions receive;
    Format format = Format::text;
    bool timestamp = false;
    bool check = false;  // read load's stamps instead of printing datagrams
};

struct Counts {
    long datagrams = 0;
    unsigned long long bytes = 0;
    long truncated = 0;
};

void print_counts(const Counts& c) {
    std::fprintf(stderr, "recv: received %ld datagrams, %llu bytes, %ld truncated\n", c.datagrams, c.bytes,
                 c.truncated);
}

void write_out(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return;
    if (errno == EPIPE) throw ClosedPipe{};
    throw Failure("writing the output failed: " + error_text(errno));
}

void flush_out() {
    if (std::fflush(stdout) == 0) return;
    if (errno == EPIPE) throw ClosedPipe{};
    throw Failure("writing the output failed: " + error_text(errno));
}

int check(const Options& o, const Signals& signals) {
    Receiver receiver(o.receive);
    Check check;
    auto figures = [&] { std::fprintf(stderr, "%s\n", check.line().c_str()); };
    receiver.run(
        signals, [&](const Datagram& d) { check.add(d); }, [] {}, figures);
    figures();
    if (o.format == Format::json) {
        write_out(check.json() + "\n");
        flush_out();
    }
    return static_cast<int>(check.failed() ? Status::failure : Status::ok);
}

int receive(const Options& o, const Signals& signals) {
    Receiver receiver(o.receive);
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    Counts counts;
    // The figures go out however the run ends, before its last line.
    struct CountsAtEnd {
        const Counts& counts;
        ~CountsAtEnd() { print_counts(counts); }
    } at_end{counts};
    receiver.run(
        signals,
        [&](const Datagram& d) {
            write_out(format_datagram(o.format, d, o.timestamp));
            ++counts.datagrams;
            counts.bytes += d.length;
            if (d.data.size() < d.length) ++counts.truncated;
        },
        flush_out, [&] { print_counts(counts); });
    flush_out();
    return static_cast<int>(Status::ok);
}

void check_options(const Options& o) {
    if (o.receive.force && o.receive.at.transport != Transport::unix_domain)
        throw UsageError("--force is for unix PATH");
    if (o.check && (o.format == Format::hex || o.format == Format::hexdump || o.timestamp))
        throw UsageError("--check prints figures, not datagrams");
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp PORT (0: the kernel picks one), unix PATH, or udp:PORT, unix:PATH", false, &o->receive.at);
    format_flags(options, &o->format);
    options.flag("-t,--timestamp", "start each line with the receive time (RFC 3339, UTC)", &o->timestamp);
    ending_options(options, "stop after N datagrams", "stop after S seconds (status 1 short of --count)", &o->receive);
    options
        .number("--max-size", "store at most BYTES of a datagram (default 64 MiB)", 1, 0x7fffffff, &o->receive.max_size)
        ->type_name("BYTES");
    options.flag("--force", "take over a PATH where a socket is receiving", &o->receive.force);
    options.flag("--check", "read dgram load's stamps; print lost, reordered, duplicated, damaged", &o->check);
    options.check([o] { check_options(*o); });
    return [o](const Signals& signals) { return o->check ? check(*o, signals) : receive(*o, signals); };
}

}  // namespace

extern const Command recv_command{"recv", "Receive datagrams and print each one on a line", declare};

}  // namespace dgram
