// The data output: what the commands print for a person or a program to
// read, on a descriptor of the tool's own, written only as fast as its
// reader takes it, so that a stop is never held up by a stalled reader.
#pragma once

#include <string>
#include <string_view>

#include "dgram/core/fd.h"
#include "dgram/core/signals.h"

namespace dgram {

class Output {
public:
    // Moves the data output off descriptor 1 onto a descriptor of its own,
    // and points descriptor 1, where the library prints its lines, at the
    // standard error: the library's lines belong beside the tool's own
    // messages, never in the data. Before the library is first called.
    static Fd take_standard_output();
    Output(int fd, Signals& signals);
    // Appends; writes out once 64 KiB wait.
    void write(std::string_view text);
    // Writes out what waits, no more at a time than the descriptor takes
    // without blocking. After a stop, what the reader does not take at once
    // is dropped.
    void flush();

private:
    bool write_some(size_t* done);
    int fd_;
    Signals& signals_;
    size_t chunk_;  // at most this much per write: PIPE_BUF, unless a regular file
    std::string buffer_;
};

}  // namespace dgram
