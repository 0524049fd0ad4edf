// The options of the commands, each declared once with its type and range.
// Values are converted by CLI11's callbacks with the tool's own strict
// rules, so a bad one is refused with the same line as any other bad word.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "dgram/core/endpoint.h"
#include "dgram/core/format.h"
#include "dgram/core/numbers.h"
#include "dgram/core/receiver.h"
#include "dgram/core/sender.h"

namespace dgram {

// A command's -h, --help, acted on as soon as it is read, so that its help
// comes first even when other words of the command are wrong.
void help_flag(CLI::App& cmd);

// The name that messages use for an option: its long name.
std::string long_name(const std::string& names);

// A whole number from min to max, into *target (a number, or an optional).
template <typename T>
CLI::Option* number_option(CLI::App& cmd, const std::string& names, const std::string& help, long min, long max,
                           T* target) {
    const std::string what = long_name(names);
    return cmd.add_option(
        names,
        [=](const CLI::results_t& words) {
            *target = static_cast<T>(parse_number(words.at(0), min, max, what));
            return true;
        },
        help);
}

// Seconds, e.g. 2 or 0.25.
CLI::Option* seconds_option(CLI::App& cmd, const std::string& names, const std::string& help,
                            std::optional<double>* target);
// Any text, a file name or an interface name.
CLI::Option* text_option(CLI::App& cmd, const std::string& names, const std::string& help,
                         std::optional<std::string>* target);
// The endpoint, in one word or two; with_host: HOST:PORT for udp.
CLI::Option* endpoint_argument(CLI::App& cmd, const std::string& help, bool with_host, Endpoint* target);

// -x, -C and -j, one at most: how received datagrams are printed.
void format_flags(CLI::App& cmd, Format* target);
// -c, -w and -i: what ends a receive.
void ending_options(CLI::App& cmd, const std::string& count_help, const std::string& timeout_help,
                    ReceiveOptions* target);
// --connect, --dev and --from: how a command that sends opens its socket.
void sender_options(CLI::App& cmd, SenderOptions* target);
// The rules between the sender's options and its destination.
void check_sender(const SenderOptions& o);

}  // namespace dgram
