// dgram: parse, then one call per command.
//   dgram recv udp PORT | unix PATH  [options]
//   dgram send udp HOST:PORT | unix PATH  [options]
// Exit status: 0 done, 1 a socket or input failure, 2 bad arguments.
#include <signal.h>

#include <csignal>
#include <cstdio>

#include "dgram.h"
#include "options.h"

namespace {

int run(int argc, char** argv) {
    const dgram::Command command = dgram::parse_command_line(argc, argv);
    if (command.kind == dgram::Command::Kind::done) return 0;
    const dgram::Signals signals;
    if (command.kind == dgram::Command::Kind::recv) return dgram::receive(command.recv, signals);
    return dgram::send(command.send, signals);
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
