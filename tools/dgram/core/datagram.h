// One datagram as a receive took it, for the commands that print or check it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace dgram {

struct Datagram {
    std::string from;       // IP:PORT, a socket path, or - for an unbound sender
    size_t length = 0;      // its real length
    std::string_view data;  // what was stored: all of it, or --max-size bytes
    timespec time{};        // CLOCK_REALTIME just after the receive
};

}  // namespace dgram
