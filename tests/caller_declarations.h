#pragma once

#include <stdint.h>

namespace caller {

// Binds port, sends three bytes unconnected and two connected to it over
// loopback, receives both; the total received, or -1.
int udp_exchange(uint16_t port, uint32_t loopback, uint32_t* src_ip);

}  // namespace caller
