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
    bool force = false;  // take over a path where a socket receives
};

class Receiver {
public:
    // Sets the socket up through the library and says where it listens.
    explicit Receiver(const ReceiveOptions& o);
    // Receives until --count, --timeout, --idle or a stop signal. Each
    // datagram goes to `each`; `flush` runs whenever nothing more is
    // waiting; `figures` on SIGUSR1. A time-out short of --count fails.
    void run(const Signals& signals, const std::function<void(const Datagram&)>& each,
             const std::function<void()>& flush, const std::function<void()>& figures);

private:
    using Clock = std::chrono::steady_clock;
    bool take_one(Datagram* d);
    bool counted() const { return o_.count && received_ >= *o_.count; }
    int wait_ms(Clock::time_point last, bool* idle_first) const;
    bool drain(const Signals& signals, const std::function<void(const Datagram&)>& each,
               const std::function<bool(int)>& stops, Clock::time_point* last);
    [[noreturn]] void fail_short_of_count(bool idle_first) const;
    const ReceiveOptions& o_;
    std::unique_ptr<BoundFile> bound_;  // removed after the socket is closed
    Fd fd_;
    std::vector<char> buffer_;
    long received_ = 0;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace dgram
