// dgram: read the command line, then run the one command it names.
//   dgram recv udp PORT | unix PATH  [options]
//   dgram send udp HOST:PORT | unix PATH  [options]
//   dgram relay FROM TO  [options]
//   dgram load udp HOST:PORT | unix PATH  [options]
// Exit status: 0 done, 1 a socket or input failure, 2 bad arguments.
#include <signal.h>

#include <csignal>
#include <optional>

#include "dgram/commands.h"
#include "dgram/core/report.h"
#include "dgram/core/signals.h"

namespace {

int run(int argc, char** argv) {
    const std::optional<dgram::Run> command = dgram::parse_command_line(argc, argv);
    if (!command) return 0;
    const dgram::Signals signals;
    return (*command)(signals);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const dgram::UsageError& e) {
        return dgram::report(e);
    } catch (const dgram::Failure& e) {
        return dgram::report(e);
    } catch (const dgram::ClosedPipe&) {
        // Everything is cleaned up by now; end as the default SIGPIPE would.
        std::signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
        return 1;
    }
}
