// dgram recv: one line (or block) per datagram on the standard output, or,
// with --check, the figures of load's stamps.
#include <cerrno>
#include <cstdio>

#include "dgram.h"

namespace dgram {

namespace {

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

int check(const RecvOptions& o, const Signals& signals) {
    Receiving receiving(o);
    Check check;
    auto figures = [&] { std::fprintf(stderr, "%s\n", check.line().c_str()); };
    receiving.run(
        signals, [&](const Datagram& d) { check.add(d); }, [] {}, figures);
    figures();
    if (o.format == Format::json) {
        write_out(check.json() + "\n");
        flush_out();
    }
    return static_cast<int>(check.failed() ? Status::failure : Status::ok);
}

}  // namespace

int receive(const RecvOptions& o, const Signals& signals) {
    if (o.check) return check(o, signals);
    Receiving receiving(o);
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    Counts counts;
    // The figures go out however the run ends, before its last line.
    struct CountsAtEnd {
        const Counts& counts;
        ~CountsAtEnd() { print_counts(counts); }
    } at_end{counts};
    receiving.run(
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

}  // namespace dgram
