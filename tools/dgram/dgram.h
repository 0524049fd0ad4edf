// dgram: see and inject the datagrams of processes that speak UDP over IPv4
// or Unix-domain datagram sockets, through the my_socket library. The pieces
// the commands share.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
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
    int fd() const { return fd_; }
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

struct Received {
    std::string from;       // IP:PORT, a socket path, or - for an unbound sender
    size_t length = 0;      // the datagram's real length
    std::string_view data;  // what was stored: all of it, or --max-size bytes
    std::optional<timespec> time;
};

// The output for one datagram, ending with a line end.
std::string format_datagram(Format format, const Received& d);
// Text with \\, \n, \t, \r and \xNN escapes: one line whatever the bytes.
std::string escape(std::string_view data);
// Hex digits; blanks between them are ignored. Nothing when not hex.
std::optional<std::string> unhex(std::string_view text);

// ---- the commands -----------------------------------------------------------

struct RecvOptions {
    Endpoint at;
    Format format = Format::text;
    bool timestamp = false;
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

int receive(const RecvOptions& o, const Signals& signals);
int send(const SendOptions& o, const Signals& signals);

}  // namespace dgram
