// dgram: read the command line, then run the one command it names.
//   dgram recv udp PORT | unix PATH  [options]
//   dgram send udp HOST:PORT | unix PATH  [options]
//   dgram relay FROM TO  [options]
//   dgram load udp HOST:PORT | unix PATH  [options]
// Exit status: 0 done, 1 a socket or input failure, 2 bad arguments.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>

#include "dgram/commands.h"
#include "dgram/core/fd.h"
#include "dgram/core/output.h"
#include "dgram/core/report.h"
#include "dgram/core/signals.h"

namespace {

// A descriptor 0, 1 or 2 that was closed when the tool started would be
// taken by the first socket it makes, which would then get the data.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);  // takes the lowest: fd
    }
}

int run(int argc, char** argv) {
    const std::optional<dgram::Run> command = dgram::parse_command_line(argc, argv);
    if (!command) return 0;
    const dgram::Fd data = dgram::Output::take_standard_output();
    dgram::Signals signals;
    dgram::Output out(data.get(), signals);
    return (*command)(signals, out);
}

}  // namespace

int main(int argc, char** argv) {
    // The library prints its lines on stdout, which becomes the standard
    // error: line-buffered, each is written whole, never spliced into a
    // line of the tool's own.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    open_closed_standard_descriptors();
    try {
        return run(argc, argv);
    } catch (const dgram::UsageError& e) {
        return dgram::report(e);
    } catch (const dgram::Failure& e) {
        return dgram::report(e);
    } catch (const std::bad_alloc&) {
        return dgram::report(dgram::Failure("out of memory"));
    } catch (const dgram::ClosedPipe&) {
        // Everything is cleaned up by now; end as the default SIGPIPE would.
        std::signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
        return 1;
    }
}
