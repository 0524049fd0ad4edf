/*
 * Turns what ended a run into one line on standard error and an exit status for the caller to
 * return.
 */
#include "dgram/core/report.h"

#include <cstdio>
#include <cstring>

namespace dgram {

std::string error_text(int err) {
    char text[256];
    // The GNU strerror_r may return a string of its own and leave text unused.
    return strerror_r(err, text, sizeof text);
}

int report(const UsageError& e) {
    const std::string help = e.command.empty() ? "dgram --help" : "dgram " + e.command + " --help";
    std::fprintf(stderr, "dgram: %s (see '%s')\n", e.what(), help.c_str());
    return static_cast<int>(Status::usage);
}

int report(const Failure& e) {
    // What the library printed on the standard output comes first.
    std::fflush(stdout);
    std::fprintf(stderr, "dgram: %s\n", e.what());
    return static_cast<int>(Status::failure);
}

}  // namespace dgram
