// The options of the commands, each declared once with its type and range.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dgram/core/endpoint.h"
#include "dgram/core/format.h"
#include "dgram/core/numbers.h"
#include "dgram/core/peers.h"
#include "dgram/core/receiver.h"
#include "dgram/core/sender.h"

// CLI11 is parsed by options.cpp and commands.cpp alone: it is most of the
// compile time of any source that includes it.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace dgram {

// The name that messages use for an option: its long name.
std::string long_name(const std::string& names);

// An option once declared, for what a command still says about it.
class Declared {
public:
    explicit Declared(CLI::Option* option) : option_(option) {}
    // The word that stands for its value in the help, e.g. BYTES.
    Declared type_name(const std::string& name);

private:
    CLI::Option* option_;
};

// A command's options, declared on its CLI11 subcommand. Each value is
// converted by its option's callback with the tool's own strict rules; one
// that breaks them is kept back and refused once the whole line is read, so
// that CLI11's own checks and the help come first, as on any command line.
class OptionSet {
public:
    explicit OptionSet(CLI::App& cmd) : cmd_(cmd), refused_(std::make_shared<std::exception_ptr>()) {}
    CLI::App& app() { return cmd_; }
    // A whole number from min to max, into *target (a number, or an optional).
    template <typename T>
    Declared number(const std::string& names, const std::string& help, long min, long max, T* target) {
        const std::string what = long_name(names);
        return Declared(value(names, help, [=](const std::string& word) {
            *target = static_cast<T>(parse_number(word, min, max, what));
        }));
    }
    // Seconds, e.g. 2 or 0.25.
    Declared seconds(const std::string& names, const std::string& help, std::optional<double>* target);
    // Any text, a file name or an interface name.
    Declared text(const std::string& names, const std::string& help, std::optional<std::string>* target);
    Declared flag(const std::string& names, const std::string& help, bool* target);
    // The words of a positional argument, from `fewest` to `most` of them.
    Declared words(const std::string& name, const std::string& help, int fewest, int most,
                   std::function<void(const std::vector<std::string>&)> convert);
    // The endpoint, in one word or two; with_host: HOST:PORT for udp.
    Declared endpoint(const std::string& help, bool with_host, Endpoint* target);
    // Once the whole line is read: the first value refused, if any; else
    // `rules`, the checks between the options.
    void check(std::function<void()> rules);

private:
    CLI::Option* value(const std::string& names, const std::string& help,
                       std::function<void(const std::string&)> convert);
    CLI::App& cmd_;
    std::shared_ptr<std::exception_ptr> refused_;  // the first, shared with the callbacks
};

// -x, -C and -j, one at most, -v and -t: how received datagrams are printed;
// hex_names: the names of -x, on a command where -x means another thing.
void format_flags(OptionSet& options, Style* target, const std::string& hex_names = "-x,--hex");
// -q, --quiet: no line per datagram, the figures alone; after
// format_flags(), whose flags it excludes, as they shape only those lines.
void quiet_flag(OptionSet& options, bool* target);
// -c, -w and -i: what ends a receive.
void ending_options(OptionSet& options, const std::string& count_help, const std::string& timeout_help,
                    ReceiveOptions* target);
// --rcvbuf and --interval, for the commands that receive.
void receive_options(OptionSet& options, ReceiveOptions* target);
// Checks the rules between a receive's options and its endpoint: --force
// and --rcvbuf each for its transport, and --interval.
void check_receive(const ReceiveOptions& o);
// --interval S: figures every S seconds.
Declared interval_option(OptionSet& options, std::optional<double>* target);
void check_interval(const std::optional<double>& interval);
// What --connect and --from do on a command, for its help.
struct SenderHelp {
    const char* connect = "send on a connected UDP socket";
    const char* from = "bind the Unix-domain sender at PATH (default: a private temp path)";
};
// --connect, --dev and --from: how a command that sends opens its socket.
void sender_options(OptionSet& options, SenderOptions* target, const SenderHelp& help = {});
// The rules between the sender's options and its destination.
void check_sender(const SenderOptions& o);
// --max-clients N, for the commands with a table of clients (`what`: the
// sockets it holds, one a client); its word is
// read by max_clients() once the table's kind is known.
void max_clients_option(OptionSet& options, const std::string& what, std::optional<std::string>* target);
// N from the word, 1 up to what a table of the kind may hold here; nothing
// without the option.
std::optional<size_t> max_clients(const std::optional<std::string>& word, Peers::Kind kind);

}  // namespace dgram
