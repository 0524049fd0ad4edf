// The one error path: what can end a run, the line it prints and the exit
// status it gives.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace dgram {

// Exit statuses: done, a socket or input failure, bad arguments.
enum class Status { ok = 0, failure = 1, usage = 2 };

// Bad arguments: "dgram: MESSAGE (see 'dgram COMMAND --help')", status 2;
// "see 'dgram --help'" while no command is named.
struct UsageError : std::runtime_error {
    explicit UsageError(const std::string& message, std::string command_named = {})
        : std::runtime_error(message), command(std::move(command_named)) {}
    std::string command;  // the command whose arguments were refused, if any
};

// A failure at run time: "dgram: MESSAGE", status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The output went to a pipe that was closed: the tool ends as quietly as a
// program the default SIGPIPE would have ended.
struct ClosedPipe {};

// The platform's text for an errno value.
std::string error_text(int err);

// Prints the line for what ended the run and gives the exit status.
int report(const UsageError& e);
int report(const Failure& e);

}  // namespace dgram
