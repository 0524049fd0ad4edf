// The dgram tool, run as a program: its path, its argument lists, and the
// fixture its tests share.
#pragma once

#include <string>
#include <vector>

#include "support/fd.h"
#include "support/files.h"
#include "support/process.h"

namespace test {

// DGRAM_PROGRAM followed by args.
std::vector<std::string> dgram(std::vector<std::string> args);

// Runs a shell command line in which $DGRAM names the tool.
Finished run_shell(const std::string& command, const std::string& input = "", int timeout_ms = 10000);

// Waits for a receive to say where it listens; the UDP port it bound
// (network byte order), or 0.
uint16_t udp_port_of(const Process& receiver);

class Dgram : public SocketTest {
protected:
    TempDir dir;
};

}  // namespace test
