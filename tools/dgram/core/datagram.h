// One datagram as a receive took it, for the commands that print or check it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "dgram/core/address.h"

namespace dgram {

struct Datagram {
    Address from;           // the sender, as the kernel reported it
    size_t length = 0;      // its real length
    std::string_view data;  // what was stored: all of it, or --max-size bytes
    // When it came: on UDP the kernel's receive time; on Unix domain, and
    // on UDP when the kernel had none for it, CLOCK_REALTIME just after the
    // receive.
    timespec time{};
    bool timed_after_receive = false;  // UDP: the kernel had no time for it
    // UDP, when asked for: the local address it came to, for a reply that
    // leaves from it (network byte order; 0: not known).
    uint32_t asked = 0;
};

}  // namespace dgram
