// dgram: parse, then one call per command.
//   dgram recv udp PORT | unix PATH  [options]
//   dgram send udp HOST:PORT | unix PATH  [options]
//   dgram relay FROM TO  [options]
//   dgram load udp HOST:PORT | unix PATH  [options]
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
    switch (command.kind) {
        case dgram::Command::Kind::recv: return dgram::receive(command.recv, signals);
        case dgram::Command::Kind::send: return dgram::send(command.send, signals);
        case dgram::Command::Kind::relay: return dgram::relay(command.relay, signals);
        case dgram::Command::Kind::load: return dgram::load(command.load, signals);
        case dgram::Command::Kind::done: break;
    }
    return 0;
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
