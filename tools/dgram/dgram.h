// dgram: see and inject the datagrams of processes that speak UDP over IPv4
// or Unix-domain datagram sockets, through the my_socket library. The pieces
// the commands share.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dgram {

// ---- report.cpp: the one error path ----------------------------------------

// Exit statuses: done, a socket or input failure, bad arguments.
enum class Status { ok = 0, failure = 1, usage = 2 };

// Bad arguments: "dgram: MESSAGE (see 'dgram --help')", status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure at run time: "dgram: MESSAGE", status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The platform's text for an errno value.
std::string error_text(int err);

// The output went to a pipe that was closed: the tool ends as quietly as a
// program the default SIGPIPE would have ended.
struct ClosedPipe {};

// Prints the line for what ended the run and gives the exit status.
int report(const UsageError& e);
int report(const Failure& e);

// ---- endpoint.cpp: udp:PORT, udp:HOST:PORT, unix:PATH ----------------------

enum class Transport { udp, unix_domain };

struct Endpoint {
    Transport transport = Transport::udp;
    uint32_t addr = 0;  // network byte order; 0 for a receive
    uint16_t port = 0;  // network byte order
    std::string path;
    std::string text() const;  // as a person reads it: 127.0.0.1:9000, /tmp/x
};

// A whole number written plainly in decimal: no sign, no blanks.
long parse_number(const std::string& text, long min, long max, const std::string& what);
// Seconds as a plain decimal, e.g. 2 or 0.25.
double parse_seconds(const std::string& text, const std::string& what);

// The endpoint of a command from its one word (udp:PORT, unix:PATH) or two
// words (udp PORT, unix PATH); with_host: HOST:PORT for udp.
Endpoint parse_endpoint(const std::vector<std::string>& words, bool with_host);

// A path where a Unix-domain socket is bound and answers.
bool socket_answers(const std::string& path);

// Fails when a socket is receiving at path, unless forced: the library takes
// a path over on purpose, and a person who typed the command is told first.
void refuse_live_path(const std::string& path, bool force);

// The socket file a run bound, removed when the run ends, but only while it
// is still the file this run made (another run may have taken the path).
class BoundFile {
public:
    explicit BoundFile(std::string path);
    ~BoundFile();
    BoundFile(const BoundFile&) = delete;
    BoundFile& operator=(const BoundFile&) = delete;

private:
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool known_ = false;
};

// ---- signals.cpp: stop requests without lost signals -----------------------

// Blocks SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGUSR1 for the process and
// delivers them through a descriptor, so that a signal that comes between a
// check and a wait is read by the wait.
class Signals {
public:
    Signals();
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    // The next pending signal, or 0.
    int take() const;
    // Waits for fd to be readable, a signal, or timeout_ms (-1: no limit).
    // Returns the signal, 0 when fd is readable, -1 on timeout.
    int wait(int fd, int timeout_ms) const;

private:
    int fd_ = -1;
    sigset_t blocked_{};
};

// ---- format.cpp: text, hex, hexdump, JSON lines ----------------------------

enum class Format { text, hex, hexdump, json };

struct Datagram;

// The output for one datagram, ending with a line end; with_time: the
// receive time first.
std::string format_datagram(Format format, const Datagram& d, bool with_time);
// Text with \\, \n, \t, \r and \xNN escapes: one line whatever the bytes.
std::string escape(std::string_view data);
// Hex digits; blanks between them are ignored. Nothing when not hex.
std::optional<std::string> unhex(std::string_view text);

// ---- the commands -----------------------------------------------------------

struct RecvOptions {
    Endpoint at;
    Format format = Format::text;
    bool timestamp = false;
    bool check = false;  // read load's stamps instead of printing datagrams
    std::optional<long> count;
    std::optional<double> timeout;
    std::optional<double> idle;
    size_t max_size = 64 << 20;
    bool force = false;
};

struct SendOptions {
    Endpoint to;
    bool hex = false;
    std::optional<std::string> file;
    bool connect = false;
    std::optional<std::string> dev;
    std::optional<std::string> from;
    bool force = false;
};

struct LoadOptions {
    SendOptions send;
    double rate = 0;  // datagrams per second; 0: as fast as the sends go
    size_t size = 64;
    std::optional<long> count;
    std::optional<double> duration;
};

struct RelayOptions {
    RecvOptions from;
    SendOptions to;
};

// ---- receiving.cpp: a receiving socket and the loop that ends a receive ----

// One datagram as it was received.
struct Datagram {
    std::string from;       // IP:PORT, a socket path, or - for an unbound sender
    size_t length = 0;      // its real length
    std::string_view data;  // what was stored: all of it, or --max-size bytes
    timespec time{};        // CLOCK_REALTIME just after the receive
};

class Receiving {
public:
    // Sets the socket up through the library and says where it listens.
    explicit Receiving(const RecvOptions& o);
    ~Receiving();
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;
    // Receives until --count, --timeout, --idle or a stop signal. Each
    // datagram goes to `each`; `flush` runs whenever nothing more is
    // waiting; `figures` on SIGUSR1. A timeout short of --count fails.
    void run(const Signals& signals, const std::function<void(const Datagram&)>& each,
             const std::function<void()>& flush, const std::function<void()>& figures);

private:
    bool take_one(Datagram* d);
    const RecvOptions& o_;
    int fd_ = -1;
    std::unique_ptr<BoundFile> bound_;
    std::vector<char> buffer_;
    long received_ = 0;
};

// ---- send.cpp: a sending socket through the library ------------------------

class Sender {
public:
    explicit Sender(const SendOptions& o);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    size_t max_datagram() const { return max_; }
    // One datagram; false, with errno set, when the send failed.
    bool try_send(std::string_view d);
    // One datagram; a failure ends the run.
    void send(std::string_view d);
    Failure too_large(const std::string& what, size_t size) const;

private:
    void open_udp();
    void open_unix();
    struct TempDir;
    const SendOptions& o_;
    std::unique_ptr<TempDir> temp_;  // destroyed after the file in it
    std::unique_ptr<BoundFile> bound_;
    int fd_ = -1;
    sockaddr_un dest_{};
    size_t max_ = 0;
};

// ---- load.cpp: the stamps load sends, and what recv --check makes of them --

// Each of load's datagrams begins with a stamp, in network byte order:
//   0..3    "DGLD"
//   4..11   sequence number, from 0
//   12..19  send time, nanoseconds since 1970 on the real-time clock
//   20..23  FNV-1a of every byte of the datagram but these four
// and goes on with filler bytes up to --size.
constexpr size_t kStampSize = 24;

class Check {
public:
    void add(const Datagram& d);
    // check: received N, lost L, reordered R, duplicated D, damaged X; latency ...
    std::string line() const;
    std::string json() const;
    // Anything lost, duplicated or damaged.
    bool failed() const;

private:
    struct Figures {
        long lost;
        uint32_t p50_us, p99_us, max_us;
    };
    Figures figures() const;
    long lost() const;
    long received_ = 0, reordered_ = 0, duplicated_ = 0, damaged_ = 0;
    std::optional<uint64_t> highest_;
    std::vector<bool> seen_;
    long distinct_ = 0;
    std::vector<uint32_t> latency_us_;
};

int receive(const RecvOptions& o, const Signals& signals);
int send(const SendOptions& o, const Signals& signals);
int relay(const RelayOptions& o, const Signals& signals);
int load(const LoadOptions& o, const Signals& signals);

}  // namespace dgram
