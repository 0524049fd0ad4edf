// One datagram as a receive took it, for the commands that print or check it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace dgram {

struct Datagram {
    // The sender as the kernel names it: IP:PORT, a socket path byte for
    // byte, @NAME for an abstract one, or - for an unbound sender.
    std::string from;
    size_t length = 0;      // its real length
    std::string_view data;  // what was stored: all of it, or --max-size bytes
    timespec time{};        // CLOCK_REALTIME just after the receive
};

}  // namespace dgram
