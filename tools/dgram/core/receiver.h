// A receiving socket set up through the library, and the loop that ends a
// receive: on a count, a time-out, an idle limit or a stop signal.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/bound_file.h"
#include "dgram/core/datagram.h"
#include "dgram/core/endpoint.h"
#include "dgram/core/fd.h"
#include "dgram/core/interval.h"
#include "dgram/core/signals.h"

namespace dgram {

class LiveLine;

constexpr long kReceiveBuffer = 4 << 20;

// While a flood is drained, with no wait between its datagrams, the
// signals and the live line are looked at every kLookEvery datagrams or
// every kLookWithin, whichever comes first: a stop is seen on time under an
// endless flood, at one read of the signals' descriptor a kLookEvery.
constexpr long kLookEvery = 64;
constexpr std::chrono::milliseconds kLookWithin{1};

// Where a round trip's calls count (an echo, ping), the wait for the next
// datagram is the receive itself, tried before any poll: a wait and a
// receive in one call. The signals' descriptor is not in it, so each such
// receive waits kReceiveWait at most, and a stop is seen within 100 ms; a
// wait that must end sooner (a time limit, an interval, the live line) is
// a poll, as ever.
constexpr std::chrono::milliseconds kReceiveWait{50};

// Bounds each receive on fd that waits to kReceiveWait (SO_RCVTIMEO).
void bound_receive_waits(int fd);

// How long the end of a run goes on taking what is queued at its socket,
// from the moment its senders were turned away.
constexpr std::chrono::milliseconds kTakeAtEnd{100};
// How long the end of a run then goes on taking the replies still on their
// way to it, at most: a relay's.
constexpr std::chrono::milliseconds kRepliesAtEnd{1000};

struct ReceiveOptions {
    Endpoint at;
    std::optional<long> count;
    std::optional<double> timeout;  // seconds
    std::optional<double> idle;     // seconds
    size_t max_size = 64 << 20;
    bool force = false;  // take over a path where a socket answers
    // UDP: the receive buffer to ask for, so that a burst is not dropped
    // (0: the kernel's default; nothing: kReceiveBuffer).
    std::optional<long> rcvbuf;
    std::optional<double> interval;  // seconds between the figures of an interval
    // UDP: the kernel's receive time, which turns the host's stamping on; a
    // relay, which prints no time, leaves it off.
    bool kernel_time = true;
};

// What became of a datagram in a handler's hands.
enum class Outcome {
    handled,      // counted toward --count; the idle time starts again
    waited,       // the same, after a send held up by a full receiver: a
                  // signal that came meanwhile is looked at now
    passed_over,  // not one the run is after: neither counted, nor an end
                  // of the idle time
};

// What a run waits on besides its socket, asked before each wait: the
// output while lines wait for its reader, and the longest wait, for a retry
// that is due.
struct Wake {
    int fd = -1;  // none
    short events = 0;
    long long within_ms = -1;  // no bound of its own
};

// What a receive does with what it takes, each set by name. A receive
// computes only what its handlers use: a relay needs neither the sender
// nor the time.
struct Handlers {
    // Each datagram.
    std::function<Outcome(const Datagram&)> each;
    // Whenever nothing more is waiting.
    std::function<void()> flush = [] {};
    // On SIGUSR1: the figures so far.
    std::function<void()> figures = [] {};
    // Every --interval: the figures of the interval from..to, in seconds
    // since the start.
    std::function<void(double from, double to)> tick = [](double, double) {};
    bool wants_sender = true;  // Datagram::from
    bool wants_time = true;    // Datagram::time
    // Before each wait; flush() follows every wait.
    std::function<Wake()> wake = [] { return Wake{}; };
    // The wait itself, as Signals::wait does it, when the owner of a
    // borrowed descriptor waits on it better; none: Signals::wait.
    std::function<int(Signals&, pollfd*, size_t, long long)> wait;
    // The end, whatever ended the run: stop_input turns the socket's
    // senders away (Receiver::shut_reading; a tap puts the server back at
    // its path), or returns false when this end leaves what is queued to
    // the socket (a count that was reached); then what is queued is taken
    // without waiting for more, each datagram to `each` as any other, until
    // `drained` says all of it has gone on (a tap shuts its socket's
    // reading side on the way), or kTakeAtEnd after stop_input. None: the
    // run ends as it is.
    std::function<bool()> stop_input;
    std::function<bool()> drained = [] { return true; };
    // Then, but after a stop signal or a failure other than a time limit
    // short of --count: the replies still on their way, each to `each` as
    // any other, until `answered` says none is due, or kRepliesAtEnd. None:
    // no wait.
    std::function<bool()> answered;
    // The live line, drawn again from the run's loop when due (after a
    // wait, and as often as the signals are looked at in a flood); null:
    // none.
    LiveLine* live = nullptr;
};

// The largest datagram of the transport: of UDP, or the largest that this
// kernel builds for a Unix-domain socket, found by a probe.
size_t largest_datagram(Transport transport);

// What a receive computes besides the bytes.
struct Wanted {
    bool sender = true;  // Datagram::from
    bool time = true;    // Datagram::time
    // Datagram::asked, on a UDP socket with IP_PKTINFO on.
    bool asked = false;
};

// The local address a UDP datagram came to, in a receive's control data
// (IP_PKTINFO): the one its reply leaves from; 0 when it carries none.
uint32_t asked_address_in(msghdr* msg);

// Turns the kernel's receive time on for a UDP socket (SO_TIMESTAMPING),
// and waits for the host's stamping to be on.
void stamp_receives(int fd);

// Takes the datagram waiting at fd into *buffer, as much of it as the
// buffer holds, in one recvmsg of the tool's own that never waits; false
// when none is waiting. The sender comes with its port; the time, when
// wanted, is the kernel's on UDP (SO_TIMESTAMPING, in the same call), else
// the clock's just after the receive; the address it came to, when wanted,
// the kernel's IP_PKTINFO in the same call.
bool receive_waiting(int fd, Transport transport, std::vector<char>* buffer, const Wanted& wanted, Datagram* d);

class Receiver {
public:
    // Sets the socket up through the library and says where it listens.
    explicit Receiver(const ReceiveOptions& o);
    // Receives on fd, set up elsewhere (a sender's own socket), which stays
    // its owner's: nothing is announced, bound or removed here. Its wait
    // ends every kPathLook at least, so that the owner's flush can look after
    // the owner's paths. `take`, when given, takes a waiting datagram in
    // place of a receive on fd, for an fd that stands for several sockets.
    // It is called with whether the time is wanted.
    Receiver(const ReceiveOptions& o, int fd, std::function<bool(Datagram*, bool)> take = nullptr);
    // Receives until --count, --timeout, --idle or a stop signal, each of
    // them seen within a datagram's handling; a datagram passed over counts
    // toward none of them. A time-out short of --count fails; a stop does
    // not. --idle counts from `since` when given (the owner's last
    // datagram, sent or received), else from the start.
    void run(Signals& signals, const Handlers& h,
             std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
    // Ends the run, as cleanly as a count, `after` from now at the latest.
    void end_within(std::chrono::milliseconds after);
    // Takes back an end_within that has not come yet.
    void keep_going() { ending_.reset(); }
    // What the kernel dropped at this socket for want of room: UDP only.
    std::optional<long> dropped() const;
    // Turns the senders of a Unix-domain socket away (they get EPIPE), so
    // that its queue can only shrink, and the end then takes all of it;
    // nothing can stop UDP arrivals.
    void shut_reading();
    // The bytes queued at a UDP socket, as the kernel charges them (each
    // datagram with its overhead): what is still arriving when a run stops
    // taking. Nothing on Unix domain, where the sender is charged.
    std::optional<long> queued_bytes() const;
    // What is waiting now, taken as run takes it and ended by the same
    // rule, for a caller that waits on its socket among others of its own.
    void drain(Signals& signals, const Handlers& h);
    // The socket, for an owner that waits on it among sockets of its own
    // and sends from it (a relay's replies).
    int socket() const { return fd(); }
    // Fails when the path it is bound at was taken over: for such an owner,
    // whose wait is not this receiver's.
    void check_path() const {
        if (bound_) bound_->check();
    }
    // When a time limit ends the run at the latest, as it stands now
    // (--timeout, or --idle from the last datagram); nothing when none
    // does. A wait for the output ends there too: a clean end, which the
    // run decides for itself, does not cut its output.
    std::optional<std::chrono::steady_clock::time_point> time_limit() const;
    // Whether a datagram waits at the socket now (on a socket shut for
    // reading too, which a poll says is always readable).
    bool datagram_waits() const;
    // --count datagrams have been handled.
    bool counted() const { return o_.count && received_ >= *o_.count; }

private:
    using Clock = std::chrono::steady_clock;
    // Why a run is over: the one rule that every turn of it consults.
    enum class End { none, counted, clean, timed_out, idle };
    struct Limit {
        std::optional<Clock::time_point> at;  // nothing: no time limit
        End why = End::none;
    };
    int fd() const { return borrowed_ >= 0 ? borrowed_ : fd_.get(); }
    bool take_one(Datagram* d, const Handlers& h);
    bool take_through_library(Datagram* d, bool wants_time);
    Outcome handle(const Datagram& d, const Handlers& h, Clock::time_point* now);
    void make_buffer();
    size_t largest();
    size_t capacity();
    bool timed() const { return deadline_ || o_.idle || o_.interval || ending_; }
    Limit limit() const;
    std::optional<Clock::time_point> idle_end() const;
    End over(Clock::time_point now) const;
    long long wait_ms(Clock::time_point now, std::optional<Clock::time_point> live) const;
    void tick(const Handlers& h, Clock::time_point now);
    void set_receive_buffer();
    void on_signal(int signal, const Handlers& h) const;
    End loop(Signals& signals, const Handlers& h);
    void take_the_rest(Signals& signals, const Handlers& h);
    void take_replies(Signals& signals, const Handlers& h);
    void end_run(Signals& signals, const Handlers& h, bool failing);
    [[noreturn]] void fail_short_of_count(bool idle) const;
    const ReceiveOptions& o_;
    std::unique_ptr<BoundFile> bound_;  // removed after the socket is closed
    Fd fd_;
    int borrowed_ = -1;         // a socket of another's
    bool shut_ = false;         // for reading, at the end
    bool nonblocking_ = false;  // its own socket, once the library's receive takes from it
    std::function<bool(Datagram*, bool)> take_;
    std::vector<char> buffer_;  // made once, as large as the transport's largest datagram
    size_t largest_ = 0;
    long received_ = 0;
    long received_at_tick_ = 0;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> ending_;  // a clean end, not a time-out
    Clock::time_point last_ = Clock::now();    // the last datagram handled, or the start
    IntervalClock intervals_{std::nullopt, {}};
};

// What a run took from its socket's queue once it stopped taking new
// input, and what was still arriving there then: the figures of the end,
// for a command whose Handlers::stop_input is stop().
// What recv received, for its figure lines.
struct ReceiveCounts {
    long datagrams = 0;
    unsigned long long bytes = 0;
    long truncated = 0;
    std::optional<long> dropped;  // by the kernel, on UDP
    long timed_after = 0;         // with --timestamp: UDP datagrams the kernel had no receive time for
    // "PREFIXreceived N datagrams, B bytes, T truncated[, D dropped][, A
    // timed after the receive]", on lines that fit kLineWidth columns.
    std::string lines(const std::string& prefix) const;
    // The counts since `before`; dropped as the socket tells it.
    ReceiveCounts since(const ReceiveCounts& before) const;
};

class TakenAtEnd {
public:
    explicit TakenAtEnd(Receiver& receiver) : receiver_(receiver) {}
    // The end's first step, when `takes` says that this end takes the rest:
    // the socket is shut for reading. Returns `takes`.
    bool stop(bool takes);
    // Whether the end has begun: what `each` is given now is the queue's.
    bool ending() const { return ending_; }
    // Counts one datagram handled, when the end has begun.
    void count() { taken_ += ending_ ? 1 : 0; }
    long taken() const { return taken_; }
    // The bytes queued at a UDP socket when first asked, once the end has
    // taken what it could; else 0. Every line and JSON says one figure.
    long arriving_bytes() const;
    // The end's lines, each only when its figure is not 0: "COMMAND: N of
    // them taken from the socket's queue at the endTAKEN_MEANS" and the
    // bytes still arriving.
    void print(const char* command, const char* taken_means) const;

private:
    Receiver& receiver_;
    bool ending_ = false;
    long taken_ = 0;
    mutable std::optional<long> arriving_;
};

}  // namespace dgram
