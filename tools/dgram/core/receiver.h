// A receiving socket set up through the library, and the loop that ends a
// receive: on a count, a time-out, an idle limit or a stop signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dgram/core/bound_file.h"
#include "dgram/core/datagram.h"
#include "dgram/core/endpoint.h"
#include "dgram/core/fd.h"
#include "dgram/core/signals.h"

namespace dgram {

struct ReceiveOptions {
    Endpoint at;
    std::optional<long> count;
    std::optional<double> timeout;  // seconds
    std::optional<double> idle;     // seconds
    size_t max_size = 64 << 20;
    bool force = false;  // take over a path where a socket answers
};

// What a receive does with what it takes.
struct Handlers {
    // Each datagram; true when it waited (a send held up by a full
    // receiver), so that a signal that came meanwhile is looked at now.
    std::function<bool(const Datagram&)> each;
    // Whenever nothing more is waiting.
    std::function<void()> flush = [] {};
    // On SIGUSR1: the figures so far.
    std::function<void()> figures = [] {};
};

class Receiver {
public:
    // Sets the socket up through the library and says where it listens.
    explicit Receiver(const ReceiveOptions& o);
    // Receives until --count, --timeout, --idle or a stop signal, each of
    // them seen within a datagram's handling. A time-out short of --count
    // fails; a stop does not.
    void run(Signals& signals, const Handlers& h);

private:
    using Clock = std::chrono::steady_clock;
    bool take_one(Datagram* d);
    bool counted() const { return o_.count && received_ >= *o_.count; }
    bool timed() const { return deadline_ || o_.idle; }
    std::optional<Clock::time_point> until(bool* idle_first) const;
    void on_signal(int signal, const Handlers& h) const;
    void drain(Signals& signals, const Handlers& h);
    [[noreturn]] void fail_short_of_count(bool idle_first) const;
    const ReceiveOptions& o_;
    std::unique_ptr<BoundFile> bound_;  // removed after the socket is closed
    Fd fd_;
    std::vector<char> buffer_;
    long received_ = 0;
    std::optional<Clock::time_point> deadline_;
    Clock::time_point last_;  // the last datagram, or the start
};

}  // namespace dgram
