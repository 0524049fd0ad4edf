// One datagram as a receive took it, for the commands that print or check it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "dgram/core/address.h"

namespace dgram {

struct Datagram {
    Address from;           // the sender, as the kernel reported it
    size_t length = 0;      // its real length
    std::string_view data;  // what was stored: all of it, or --max-size bytes
    timespec time{};        // CLOCK_REALTIME just after the receive
};

}  // namespace dgram
