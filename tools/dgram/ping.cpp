// dgram ping: load's stamped datagrams to an echo, at an even pace or one
// at a time, each round trip timed on this host's monotonic clock.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dgram/commands.h"
#include "dgram/core/failures.h"
#include "dgram/core/interval.h"
#include "dgram/core/live_line.h"
#include "dgram/core/net.h"
#include "dgram/core/numbers.h"
#include "dgram/core/pace.h"
#include "dgram/core/receiver.h"
#include "dgram/core/report.h"
#include "dgram/core/round_trips.h"
#include "dgram/core/sender.h"
#include "dgram/core/stamp.h"
#include "dgram/options.h"
#include "my_socket.h"

namespace dgram {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDefaultRate = 1000;
constexpr double kDefaultLinger = 1;
constexpr double kDefaultTimeoutEach = 1;
// After a stop the returns still due are waited for this long at most: as
// every command, ping ends within 100 ms of a stop.
constexpr std::chrono::milliseconds kAfterStop{100};
// Echoes taken in a row before the clock and the signals are looked at.
constexpr int kTakenInARow = 64;

struct Options {
    SenderOptions sender;
    std::optional<long> rate;
    size_t size = 64;
    std::optional<long> count;
    std::optional<double> duration;
    std::optional<double> interval;
    std::optional<double> linger;
    std::optional<double> timeout_each;
    bool closed_loop = false;
    bool busy_poll = false;
    bool json = false;
};

uint64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return nanoseconds(now);
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// What a datagram that came back is.
enum class Echo { data, end, damaged, foreign };

class Ping {
public:
    Ping(const Options& o, Signals& signals, Output& out);
    int run();

private:
    enum class Woke { due, done, stop };
    void send_all(Clock::time_point start);
    bool send_one(uint64_t seq);
    bool send_frame();
    bool wait_for_room();
    bool closed_loop_wait(uint64_t seq, Clock::time_point sent);
    void send_end();
    void linger();
    Woke wait_until(Clock::time_point until, const std::function<bool()>& done);
    bool on_signal();
    bool spin(Clock::time_point now);
    void take_waiting(const std::function<bool()>& done);
    bool take_one_now();
    bool take_one(int flags);
    bool receive_waiting_for(Clock::duration wake);
    void take_echo(ssize_t got, uint64_t at);
    Echo classify(size_t length) const;
    // No datagram, the end included, is still out.
    bool nothing_due() const { return trips_.all_back() && !end_due_; }
    void tick(Clock::time_point now);
    void print_interval(double from, double to);
    std::string live_words(PerSecond& rate, Clock::time_point now) const;
    void print() const;
    nlohmann::ordered_json totals_json() const;
    void offer(const nlohmann::ordered_json& j);
    const Options& o_;
    Signals& signals_;
    Output& out_;
    Sender sender_;
    RoundTrips trips_;
    IntervalClock ticks_{std::nullopt, {}};
    std::optional<Clock::time_point> end_;  // --duration's
    uint64_t run_ = new_run();
    std::string frame_;
    std::vector<char> buffer_;
    Failures failed_;
    RoundTripCounts reported_;  // at the last interval
    LiveLine live_;
    std::optional<Clock::time_point> stopped_;  // when a stop signal, or a closed pipe, ended the sends
    bool closed_pipe_ = false;
    bool lingering_ = false;
    bool end_due_ = false;                     // the end was sent and has not come back
    long waits_ = 0;                           // sends that waited for room at a full Unix-domain echo
    long received_waiting_ = 0;                // echoes the receive that waits took
    long spun_ = 0;                            // receives that never waited, with --busy-poll
    Clock::time_point looked_ = Clock::now();  // at the signals, by either
};

Ping::Ping(const Options& o, Signals& signals, Output& out)
    : o_(o),
      signals_(signals),
      out_(out),
      sender_(o.sender),
      trips_(o.closed_loop ? kMostKept : window_for(static_cast<double>(*o.rate), *o.linger),
             static_cast<uint64_t>(*o.linger * 1e9)),
      frame_(stamp_frame(o.size)),
      buffer_(o.size + 1),
      live_(!o.interval, out, [this](PerSecond& rate, Clock::time_point now) { return live_words(rate, now); }) {
    if (o.size > sender_.max_datagram()) throw sender_.too_large("--size", o.size);
    bound_receive_waits(sender_.fd());
    // Connected to the echo, ping's socket is writable only while the echo's
    // queue has room, which a wait for it can then poll. Not there yet: its
    // sends fail as they would anyway.
    if (o.sender.to.transport == Transport::unix_domain) {
        const sockaddr_un echo = unix_address(o.sender.to.path);
        (void)connect(sender_.fd(), reinterpret_cast<const sockaddr*>(&echo), unix_address_length(o.sender.to.path));
    }
}

int Ping::run() {
    // A wait ends when it is due, not up to the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const auto start = Clock::now();
    if (o_.duration) end_ = start + seconds(*o_.duration);
    ticks_ = IntervalClock(o_.interval, start);
    send_all(start);
    send_end();
    linger();
    if (stopped_)
        trips_.stop_all();
    else
        trips_.give_up_all();
    if (trips_.counts().since(reported_).sent != 0 || trips_.counts().since(reported_).returned != 0)
        ticks_.last_part(Clock::now(), [&](double from, double to) { print_interval(from, to); });
    live_.end();
    print();
    if (o_.json) out_.finish(totals_json().dump() + "\n");
    if (closed_pipe_) throw ClosedPipe{};
    const RoundTripCounts& c = trips_.counts();
    // A refused datagram never comes back: it is lost, whatever ended the run.
    const bool lost = c.lost != 0 || c.damaged != 0 || failed_.count() != 0 || sender_.refusals() != 0;
    return static_cast<int>(lost ? Status::failure : Status::ok);
}

// Until --count, --duration or a stop: paced, or each after the last came
// back.
void Ping::send_all(Clock::time_point start) {
    Pace pace(o_.closed_loop ? 0 : static_cast<double>(*o_.rate), 1, start, "ping");
    static const std::function<bool()> never = [] { return false; };
    for (uint64_t i = 0; !o_.count || static_cast<long>(i) < *o_.count; ++i) {
        if (end_ && Clock::now() >= *end_) return;
        if (pace.paced()) {
            pace.forgive_if_far_behind(i);
            const auto due = pace.due(i);
            if (end_ && due >= *end_) return;
            if (wait_until(due, never) == Woke::stop) return;
        }
        const auto seq = static_cast<uint64_t>(trips_.counts().sent);
        const auto sent = Clock::now();
        const bool went = send_one(seq);
        if (o_.closed_loop && !closed_loop_wait(went ? seq : UINT64_MAX, sent)) return;
        if (stopped_) return;
    }
}

bool Ping::send_one(uint64_t seq) {
    write_stamp(frame_, {StampKind::data, run_, seq, clock_ns(CLOCK_REALTIME)});
    // Read right before the send, as the return's is right after its receive.
    const uint64_t at = clock_ns(CLOCK_MONOTONIC);
    if (send_frame()) {
        trips_.sent(seq, at);
        trips_.expire(at);
        return true;
    }
    failed_.add_errno(errno);
    return false;
}

// The datagram in flight, until it comes back or --timeout-each, which
// counts it lost; a send that failed waits the time-out too, so that a
// dead echo is not hammered. False when a stop came.
bool Ping::closed_loop_wait(uint64_t seq, Clock::time_point sent) {
    const auto give_up_at = sent + seconds(*o_.timeout_each);
    const auto until = end_ ? std::min(give_up_at, *end_) : give_up_at;
    const Woke woke = wait_until(until, [&] { return trips_.back(seq); });
    if (woke == Woke::stop) return false;
    if (woke == Woke::due && Clock::now() >= give_up_at) trips_.give_up(seq);
    return true;
}

// The run's end, once: an echo returns it, and a check on the way sees
// the run whole. Its return is waited for as any other's, so that a
// Unix-domain echo finds ping's path still there to answer. After a stop it goes without a wait.
void Ping::send_end() {
    write_stamp(frame_, {StampKind::end, run_, static_cast<uint64_t>(trips_.counts().sent), clock_ns(CLOCK_REALTIME)});
    if (stopped_ ? sender_.try_send_now(frame_) : send_frame())
        end_due_ = true;
    else
        failed_.add_errno(errno);
}

// The frame, to UDP through the library. To a Unix-domain echo whose queue
// is full it waits, as the library's send does, but taking its own returns
// meanwhile: a send that read nothing while it waited would let them fill
// its own queue, and the echo, whose replies then wait for ping in turn,
// would fill its own: both would wait out their bound. False, with errno
// set, when it failed.
bool Ping::send_frame() {
    if (o_.sender.to.transport != Transport::unix_domain) return sender_.try_send(frame_);
    if (sender_.try_send_now(frame_)) return true;
    if (errno != EAGAIN) return false;
    if (++waits_ == 1) explain_full_receiver(o_.sender.to.path, sender_.fd(), frame_.size());
    return wait_for_room();
}

// One wait, on the echo's room (POLLOUT) and ping's own returns (POLLIN),
// bounded in all by the library's own bound of a send's wait. A stop is
// seen once it is over, as after the library's wait.
bool Ping::wait_for_room() {
    const auto until = Clock::now() + std::chrono::microseconds(my_socket::unix_send_timeout_us);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        const timespec within{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd room{sender_.fd(), POLLOUT | POLLIN, 0};
        const int ready = ppoll(&room, 1, &within, nullptr);
        if (ready < 0 && errno != EINTR) throw Failure("wait failed: " + error_text(errno));
        if (ready <= 0) continue;
        if ((room.revents & POLLIN) != 0) take_waiting([] { return false; });
        if ((room.revents & POLLOUT) == 0) continue;
        if (sender_.try_send_now(frame_)) return true;
        if (errno != EAGAIN) return false;
    }
    errno = EAGAIN;
    return false;
}

// The returns still due, for --linger at most, and kAfterStop after a
// stop: a stop that comes now changes nothing.
void Ping::linger() {
    lingering_ = true;
    if (closed_pipe_) return;
    auto until = Clock::now() + seconds(*o_.linger);
    if (stopped_) until = std::min(until, *stopped_ + kAfterStop);
    wait_until(until, [&] { return nothing_due(); });
}

// Waits until `until`, taking the echoes that come meanwhile, and the
// signals; `done` ends the wait early.
Ping::Woke Ping::wait_until(Clock::time_point until, const std::function<bool()>& done) {
    for (;;) {
        if (done()) return Woke::done;
        const auto now = Clock::now();
        tick(now);
        sender_.check_path();
        if (now >= until) return Woke::due;
        if (o_.busy_poll) {
            if (!spin(now)) return Woke::stop;
            continue;
        }
        auto wake = std::min(until, now + kPathLook);
        if (const auto next = earlier(ticks_.next(), live_.next()); next && *next < wake) wake = *next;
        if (receive_waiting_for(wake - now)) {
            if (++received_waiting_ % kTakenInARow != 0 && Clock::now() - looked_ < kLookWithin) continue;
            looked_ = Clock::now();
            if (!on_signal()) return Woke::stop;
            continue;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()).count();
        const timespec within{static_cast<time_t>(std::max(0L, ns) / 1000000000),
                              static_cast<long>(std::max(0L, ns) % 1000000000)};
        pollfd fds[2] = {{sender_.fd(), POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
        const int ready = signals_.keeps() ? 0 : ppoll(fds, 2, &within, nullptr);
        if (ready < 0 && errno != EINTR) throw Failure("wait failed: " + error_text(errno));
        if (signals_.keeps() || (ready > 0 && fds[1].revents != 0)) {
            if (!on_signal()) return Woke::stop;
        }
        if (ready > 0 && fds[0].revents != 0) take_waiting(done);
    }
}

// False when the sends are to end: a stop, or a closed pipe.
bool Ping::on_signal() {
    const int signal = signals_.take();
    if (signal == SIGUSR1) {
        print();
        if (o_.json) offer(totals_json());
    }
    if (signal == SIGPIPE) closed_pipe_ = true;
    if (lingering_) return !closed_pipe_;
    if (!stopped_ && (signals_.stopped() || closed_pipe_)) stopped_ = Clock::now();
    return !stopped_;
}

// With --busy-poll, in place of a wait: one receive that never waits, and
// a look at the signals every kTakenInARow receives or every kLookWithin,
// as a drain looks. The round trip then costs no wake-up, and the spinning
// costs a core. False when the sends are to end.
bool Ping::spin(Clock::time_point now) {
    (void)take_one_now();
    if (!signals_.keeps() && ++spun_ % kTakenInARow != 0 && now - looked_ < kLookWithin) return true;
    looked_ = now;
    return on_signal();
}

// An echo taken by a receive that waits for it, where the wait may last
// kReceiveWait: in the loop that waits for one echo at a time, a receive
// and a send make its round trip. False when none came, or none may wait.
bool Ping::receive_waiting_for(Clock::duration wake) {
    if (signals_.keeps() || wake < kReceiveWait) return false;
    return take_one(0);
}

// What waits at the socket, each timed as soon as it is taken, until none
// waits or `done`. Once none is in flight no echo is due, and the wait
// goes back to its poll rather than try a receive that would find nothing:
// at a pace, that is one call less a round trip.
void Ping::take_waiting(const std::function<bool()>& done) {
    for (int n = 0; n < kTakenInARow; ++n) {
        if (!take_one_now()) return;
        if (done() || nothing_due()) return;
    }
}

// One echo, if one waits at the socket, timed as soon as it is taken.
// False when none waited.
bool Ping::take_one_now() { return take_one(MSG_DONTWAIT); }

// One echo by a receive with `flags`, timed as soon as it is taken. False
// when none came.
bool Ping::take_one(int flags) {
    const ssize_t got = recv(sender_.fd(), buffer_.data(), buffer_.size(), flags | MSG_TRUNC);
    const uint64_t at = clock_ns(CLOCK_MONOTONIC);
    if (got < 0) {
        if (errno == ECONNREFUSED) drain_refusals(sender_.fd());
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return false;
        throw Failure("receive failed: " + error_text(errno));
    }
    take_echo(got, at);
    return true;
}

// One echo of `got` bytes in the buffer, taken at `at`, counted as it is.
void Ping::take_echo(ssize_t got, uint64_t at) {
    const Echo echo = classify(static_cast<size_t>(got));
    if (echo == Echo::data) trips_.returned(stamp_of({buffer_.data(), o_.size})->seq, at);
    if (echo == Echo::damaged) trips_.damaged();
    if (echo == Echo::foreign) trips_.foreign();
    if (echo == Echo::end) end_due_ = false;
}

// Ours when whole, of this run and of the size sent; damaged when of this
// run but not what was sent; else another's.
Echo Ping::classify(size_t length) const {
    const std::string_view d(buffer_.data(), std::min(length, buffer_.size()));
    const std::optional<uint64_t> of_run = run_of(d);
    if (!of_run || *of_run != run_) return Echo::foreign;
    if (length != o_.size || !intact(d)) return Echo::damaged;
    return stamp_of(d)->kind == StampKind::end ? Echo::end : Echo::data;
}

void Ping::tick(Clock::time_point now) {
    if (ticks_.due(now)) ticks_.each_ended(now, [&](double from, double to) { print_interval(from, to); });
    live_.update(now);
}

// "ping: sent N datagrams, returned R, lost L (P %), T per s", the round
// trips a second since the line was last drawn.
std::string Ping::live_words(PerSecond& rate, Clock::time_point now) const {
    const RoundTripCounts& c = trips_.counts();
    char lost[64];
    std::snprintf(lost, sizeof lost, "lost %ld (%.2f %%)", c.lost, c.lost_percent());
    return "ping: sent " + counted(c.sent, "datagram") + ", returned " + std::to_string(c.returned) + ", " + lost +
           ", " + rate.since_last(static_cast<unsigned long long>(c.returned), now);
}

void Ping::print_interval(double from, double to) {
    const RoundTripCounts c = trips_.counts().since(reported_);
    reported_ = trips_.counts();
    const Latency l = trips_.latency_since();
    char when[64];
    std::snprintf(when, sizeof when, "%.2f-%.2f s: ", from, to);
    const std::string prefix = std::string("ping: ") + when;
    std::fputs((counts_lines(prefix, c) + latency_lines(prefix, "rtt", l)).c_str(), stderr);
    if (!o_.json) return;
    nlohmann::ordered_json j = round_trips_json(c, l);
    j["interval"] = {std::round(from * 1e6) / 1e6, std::round(to * 1e6) / 1e6};
    offer(j);
}

void Ping::print() const {
    std::fputs((counts_lines("ping: ", trips_.counts()) + latency_lines("ping: ", "rtt", trips_.latency())).c_str(),
               stderr);
    std::fputs(failed_.lines("ping: failed sends: ").c_str(), stderr);
    if (const long refused = sender_.refusals(); refused != 0)
        std::fprintf(stderr, "ping: %s refused by the echo's host (ICMP)\n", counted(refused, "datagram").c_str());
    if (waits_ != 0) std::fprintf(stderr, "ping: waited %s for a full echo\n", counted(waits_, "time").c_str());
}

nlohmann::ordered_json Ping::totals_json() const {
    nlohmann::ordered_json j = round_trips_json(trips_.counts(), trips_.latency());
    j["failed"] = failed_.count();
    j["refused"] = sender_.refusals();
    return j;
}

// A line for the reader, never waited for: a ping that waited for its
// output would lose its pace.
void Ping::offer(const nlohmann::ordered_json& j) {
    out_.offer(j.dump() + "\n");
    out_.write_ready();
}

void check_options(Options& o) {
    check_sender(o.sender);
    if (o.count && o.duration) throw UsageError("--count and --duration are one or the other");
    if (o.closed_loop && o.rate) throw UsageError("--rate and --closed-loop are one or the other");
    if (!o.closed_loop && o.timeout_each) throw UsageError("--timeout-each is for --closed-loop");
    check_interval(o.interval);
    if (o.linger && *o.linger <= 0) throw UsageError("--linger must be more than 0 seconds");
    if (o.timeout_each && *o.timeout_each <= 0) throw UsageError("--timeout-each must be more than 0 seconds");
    if (!o.rate) o.rate = kDefaultRate;
    if (!o.linger) o.linger = kDefaultLinger;
    if (!o.timeout_each) o.timeout_each = kDefaultTimeoutEach;
}

Run declare(CLI::App& cmd) {
    auto o = std::make_shared<Options>();
    OptionSet options(cmd);
    options.endpoint("udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH: an echo", true, &o->sender.to);
    options.number("-r,--rate", "datagrams per second (default 1000)", 1, 100000000, &o->rate).type_name("N");
    options
        .number("-s,--size", "bytes per datagram, at least 40 (default 64)", static_cast<long>(kStampSize), 0x7fffffff,
                &o->size)
        .type_name("B");
    options.number("-c,--count", "send N datagrams", 1, 1000000000000, &o->count).type_name("N");
    options.seconds("-d,--duration", "send for S seconds", &o->duration).type_name("S");
    options.flag("--closed-loop", "one datagram in flight: the next as soon as it returns", &o->closed_loop);
    options.flag("--busy-poll", "spin on a core between sends, as sockperf's under-load mode does", &o->busy_poll);
    options
        .seconds("--timeout-each", "with --closed-loop: count one lost after S seconds (default 1)", &o->timeout_each)
        .type_name("S");
    options.seconds("--linger", "after the last send, wait S seconds for the returns (default 1)", &o->linger)
        .type_name("S");
    interval_option(options, &o->interval);
    options.flag("-j,--json", "print the figures as JSON Lines as well", &o->json);
    sender_options(options, &o->sender);
    options.flag("--force", "take over a --from PATH where a socket is receiving", &o->sender.force);
    options.check([o] { check_options(*o); });
    return [o](Signals& signals, Output& out) { return Ping(*o, signals, out).run(); };
}

}  // namespace

extern const Command ping_command{"ping", "Time round trips of stamped datagrams to an echo", declare};

}  // namespace dgram
