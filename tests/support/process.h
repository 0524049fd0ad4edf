// What code prints and what it leaves in errno, and programs and children
// run to their end.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/assertions.h"
#include "support/fd.h"

namespace test {

struct Output {
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs fn with the standard output and error redirected into files.
Output capture(const std::function<void()>& fn);

// One call of a library function and what it left behind.
struct Call {
    int result = 0;
    int error = 0;    // errno as the call left it, read before anything else runs
    std::string out;  // what it printed on the standard output
    std::string err;  // and on the standard error
};
void PrintTo(const Call& call, std::ostream* os);

// Runs fn under capture(), errno cleared before it and read right after it.
Call record(const std::function<int()>& fn);

// The call returned -1 with errno `error`; else what it did instead.
::testing::AssertionResult fails_with(const Call& call, int error);

// A process run to its end: its exit code (-1 when it did not exit
// normally) and what it printed.
struct Finished {
    int exit_code = -1;
    Output output;
    int signal = 0;  // the signal that ended it, if one did
};

// Runs fn in a forked child, where rlimits, credentials and filters can be
// changed without touching the test process; fn's result is the exit code.
Finished in_child(const std::function<int()>& fn);

// Runs fn(0) .. fn(threads - 1) at once, each on its own thread.
void in_threads(int threads, const std::function<void(int)>& fn);

// A program started with its arguments and standard input (a file holding
// `input`), its output going to files. Killed if it outlives the bound.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const std::string& input = "");
    // Standard input a pipe instead, written to while the program runs.
    struct Piped {};
    Process(const std::vector<std::string>& argv, Piped);
    // Standard input and output on descriptors of the test's (a FIFO, a
    // pipe nobody reads); the standard error still goes to a file.
    struct Streams {
        int in;
        int out;
    };
    Process(const std::vector<std::string>& argv, Streams streams);
    // The standard error too on a descriptor of the test's (a terminal's,
    // say): err_so_far() and finish() then have none of it.
    struct AllStreams {
        int in;
        int out;
        int err;
    };
    Process(const std::vector<std::string>& argv, AllStreams streams);
    void write_input(const std::string& text) const;
    void close_input() { in_ = Fd(); }
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return pid_; }
    // What it has written to its standard error so far.
    std::string err_so_far() const;
    // Waits until its standard error holds `text`; false after timeout_ms.
    bool wait_for_err(const std::string& text, int timeout_ms = 5000) const;
    // Waits until it blocks `signal` (dgram reads its signals through a
    // signalfd, so it takes them from then on) and sleeps in a system call:
    // in its wait by then, with no guess at how long a start takes. False
    // after timeout_ms.
    bool wait_until_waiting(int signal, int timeout_ms = 5000) const;
    // Waits until it blocks `signal`, asleep or not: for a command that
    // spins, which never sleeps. False after timeout_ms.
    bool wait_until_blocking(int signal, int timeout_ms = 5000) const;
    // Stops it (SIGSTOP) and waits until it has stopped, so that nothing
    // sent from now is taken before it goes on; false after timeout_ms.
    bool stop(int timeout_ms = 5000) const;
    // Waits for it to end (killing it after timeout_ms) and collects its output.
    Finished finish(int timeout_ms = 10000);

private:
    void start(const std::vector<std::string>& argv, int in, int out, int err);
    pid_t pid_ = -1;
    Fd out_;
    Fd err_;
    Fd in_;  // the pipe's write end, when piped
};

// Runs a program to its end.
Finished run_program(const std::vector<std::string>& argv, const std::string& input = "", int timeout_ms = 10000);

// strace, at its Debian path.
constexpr const char* kStrace = "/usr/bin/strace";

// Why strace cannot follow a program here, for a test to skip with; empty
// when it can.
std::string strace_unavailable();

// The words that run a program under strace with these options. A
// sanitized build's leak check cannot run under ptrace; the rest of its
// checks can.
std::vector<std::string> strace_words(const std::vector<std::string>& options);

}  // namespace test
