// Where a command receives or sends: udp:PORT, udp:ADDR:PORT, udp:HOST:PORT
// or unix:PATH, in one word or two.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dgram {

enum class Transport { udp, unix_domain };

struct Endpoint {
    Transport transport = Transport::udp;
    uint32_t addr = 0;         // network byte order: a send's destination, or a receive's one address
    uint16_t port = 0;         // network byte order
    bool one_address = false;  // a receive on addr alone (udp:ADDR:PORT), not on every address
    std::string path;
    std::string text() const;  // as a person reads it: 127.0.0.1:9000, /tmp/x
};

// The endpoint of a command from its one word (udp:PORT, unix:PATH) or two
// words (udp PORT, unix PATH); with_host: HOST:PORT for udp, as a sender
// names its destination. A receive takes PORT, on every address, or
// ADDR:PORT, on that one. HOST and ADDR are dotted IPv4 addresses or names
// resolved for IPv4. Throws UsageError, and Failure when the resolver
// cannot answer.
Endpoint parse_endpoint(const std::vector<std::string>& words, bool with_host);
// The same from one word only, where a command takes two endpoints in a row.
Endpoint parse_endpoint_word(const std::string& word, bool with_host);

}  // namespace dgram
