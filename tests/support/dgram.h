// The dgram tool, run as a program or its command line read in this
// process: its path, its argument lists, and the fixture its tests share.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/files.h"
#include "support/process.h"
#include "support/socket_test.h"

namespace test {

// DGRAM_PROGRAM followed by args.
std::vector<std::string> dgram(std::vector<std::string> args);

// DGRAM_PROGRAM's copy followed by args, run as another user: uid, with gid
// uid, no other group and so no privilege, through util-linux's setpriv.
// The copy, made once per test binary, is one that user can reach wherever
// the checkout is (a home of mode 0700, say): the tool and the libraries of
// the build tree that it links, in a directory that mkdtemp(3) makes
// directly under /tmp, of mode 0755, the libraries found there through
// LD_LIBRARY_PATH, which the loader searches before the tool's RUNPATH.
std::vector<std::string> dgram_as(uid_t uid, std::vector<std::string> args);

// Why the tool cannot be run as uid here, for a test to skip with; empty
// once `dgram --version` ran so.
std::string why_not_as(uid_t uid);

// Runs a shell command line in which $DGRAM names the tool.
Finished run_shell(const std::string& command, const std::string& input = "", int timeout_ms = 10000);

// Asks a running command for its figures (SIGUSR1) until its standard
// error holds `text`, within about two seconds: once it has dealt with what
// is on its way.
bool figures_reach(const Process& command, const std::string& text);

// The tool's lines as they read before they were fitted to the terminal's
// width: each line that goes on with the prefix "dgram: " joined to the one
// before it by a blank.
std::string unfolded(const std::string& err);

// Waits for a receive to say where it listens ("receiving on udp
// ADDR:PORT"); the UDP port it bound (network byte order), or 0.
uint16_t udp_port_of(const Process& receiver);

// The words after "dgram" read in this process as the tool reads them: what
// that printed, and the status the tool exits with when it stops there
// (help, the version, bad arguments); -1 when it would go on to run the
// command.
struct Parsed {
    int status = -1;
    Output output;
};
Parsed parse_command_line(const std::vector<std::string>& args);

// The options in the help of `command` ("recv"), by their long names, each
// with its short name (-c) or nothing; --help among them.
std::map<std::string, std::string> help_options(const std::string& command);

class Dgram : public SocketTest {
protected:
    TempDir dir;
};

}  // namespace test
