#pragma once

#include <stdint.h>

namespace caller {

// Binds port, sends three bytes unconnected and two connected to it over
// loopback, receives both; the total received, or -1.
int udp_exchange(uint16_t port, uint32_t loopback, uint32_t* src_ip);

// Binds a receiver and a sender at the two paths, sends six bytes from one to
// the other; the count received, or -1.
int unix_exchange(const char* receiver_path, const char* sender_path);

}  // namespace caller
