// Datagrams that carry their sequence number and a check of their own bytes
// (the stamp dgram load sends), so that a receiver tells lost, repeated and
// damaged ones apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace test {

// A datagram of `size` bytes (at least dgram::kStampSize) stamped with seq.
std::string stamped(uint32_t seq, size_t size);
// The sequence number of an intact stamped datagram, or nothing.
std::optional<uint32_t> stamp_of(const std::string& datagram);

// The sequence numbers of stamped datagrams, each expected intact and once
// (a damaged or repeated one fails the test).
std::set<uint32_t> stamps_received_once(const std::vector<std::string>& datagrams);

}  // namespace test
