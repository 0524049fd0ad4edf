#pragma once

#include "dgram.h"

namespace dgram {

// What the command line asks for: a command with its options, or nothing
// more to do (help and version were printed).
struct Command {
    enum class Kind { done, recv, send, relay, load } kind = Kind::done;
    RecvOptions recv;
    SendOptions send;
    RelayOptions relay;
    LoadOptions load;
};

// Throws UsageError for words that do not make a command.
Command parse_command_line(int argc, char** argv);

}  // namespace dgram
