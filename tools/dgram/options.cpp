#include "dgram/options.h"

#include <vector>

#include "dgram/core/bound_file.h"
#include "dgram/core/report.h"
#include "my_socket.h"

namespace dgram {

void help_flag(CLI::App& cmd) {
    cmd.set_help_flag();
    cmd.add_flag_callback(
           "-h,--help", [] { throw CLI::CallForHelp(); }, "Print this help message and exit")
        ->trigger_on_parse();
}

std::string long_name(const std::string& names) { return names.substr(names.rfind(',') + 1); }

CLI::Option* seconds_option(CLI::App& cmd, const std::string& names, const std::string& help,
                            std::optional<double>* target) {
    const std::string what = long_name(names);
    return cmd.add_option(
        names,
        [=](const CLI::results_t& words) {
            *target = parse_seconds(words.at(0), what);
            return true;
        },
        help);
}

CLI::Option* text_option(CLI::App& cmd, const std::string& names, const std::string& help,
                         std::optional<std::string>* target) {
    return cmd.add_option(
        names,
        [=](const CLI::results_t& words) {
            *target = words.at(0);
            return true;
        },
        help);
}

CLI::Option* endpoint_argument(CLI::App& cmd, const std::string& help, bool with_host, Endpoint* target) {
    return cmd
        .add_option(
            "endpoint",
            [=](const CLI::results_t& words) {
                *target = parse_endpoint(std::vector<std::string>(words.begin(), words.end()), with_host);
                return true;
            },
            help)
        ->required()
        ->expected(1, 2)
        ->allow_extra_args()
        ->type_name("ENDPOINT");
}

void format_flags(CLI::App& cmd, Format* target) {
    auto as = [target](Format f) { return [target, f] { *target = f; }; };
    CLI::Option* hex = cmd.add_flag_callback("-x,--hex", as(Format::hex), "print the bytes as hex");
    CLI::Option* dump = cmd.add_flag_callback("-C,--hexdump", as(Format::hexdump),
                                              "print the bytes as hexdump -C does, under the line");
    CLI::Option* json =
        cmd.add_flag_callback("-j,--json", as(Format::json), "print JSON Lines: from, length, hex, time, stored");
    hex->excludes(dump)->excludes(json);
    dump->excludes(json);
}

void ending_options(CLI::App& cmd, const std::string& count_help, const std::string& timeout_help,
                    ReceiveOptions* target) {
    number_option(cmd, "-c,--count", count_help, 1, 1000000000, &target->count)->type_name("N");
    seconds_option(cmd, "-w,--timeout", timeout_help, &target->timeout)->type_name("S");
    seconds_option(cmd, "-i,--idle", "stop after S seconds without a datagram", &target->idle)->type_name("S");
}

void sender_options(CLI::App& cmd, SenderOptions* target) {
    cmd.add_flag("--connect", target->connect, "send on a connected UDP socket");
    text_option(cmd, "--dev", "tie the connected socket to network interface IFACE", &target->dev)->type_name("IFACE");
    text_option(cmd, "--from", "bind the Unix-domain sender at PATH (default: a private temp path)", &target->from)
        ->type_name("PATH");
}

void check_sender(const SenderOptions& o) {
    const bool udp = o.to.transport == Transport::udp;
    if (o.dev && !udp) throw UsageError("--dev is for udp HOST:PORT");
    if (o.connect && !udp) throw UsageError("--connect is for udp HOST:PORT");
    if (o.from) {
        if (udp) throw UsageError("--from is for unix PATH");
        if (o.from->empty()) throw UsageError("--from PATH is empty");
        if (o.from->size() > my_socket::max_path_length)
            throw UsageError("--from PATH longer than " + std::to_string(my_socket::max_path_length) + " characters");
        // Binding there would remove the receiver's socket file.
        if (same_file(*o.from, o.to.path)) throw UsageError("--from names the destination " + o.to.path);
    }
    if (o.force && !o.from) throw UsageError("--force is for --from PATH");
}

}  // namespace dgram
