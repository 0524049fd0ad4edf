#include "dgram/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "dgram/core/bound_file.h"
#include "dgram/core/report.h"
#include "my_socket.h"

namespace dgram {

std::string long_name(const std::string& names) { return names.substr(names.rfind(',') + 1); }

namespace {

// Runs convert; the first error it throws is kept in *refused, not thrown:
// a bad value, or a resolver that could not answer for a name.
void keep_first(const std::shared_ptr<std::exception_ptr>& refused, const std::function<void()>& convert) {
    try {
        convert();
    } catch (const UsageError&) {
        if (!*refused) *refused = std::current_exception();
    } catch (const Failure&) {
        if (!*refused) *refused = std::current_exception();
    }
}

}  // namespace

Declared Declared::type_name(const std::string& name) {
    option_->type_name(name);
    return *this;
}

CLI::Option* OptionSet::value(const std::string& names, const std::string& help,
                              std::function<void(const std::string&)> convert) {
    return cmd_.add_option(
        names,
        [refused = refused_, convert = std::move(convert)](const CLI::results_t& words) {
            keep_first(refused, [&] { convert(words.at(0)); });
            return true;
        },
        help);
}

Declared OptionSet::seconds(const std::string& names, const std::string& help, std::optional<double>* target) {
    const std::string what = long_name(names);
    return Declared(value(names, help, [=](const std::string& word) { *target = parse_seconds(word, what); }));
}

Declared OptionSet::text(const std::string& names, const std::string& help, std::optional<std::string>* target) {
    return Declared(value(names, help, [=](const std::string& word) { *target = word; }));
}

Declared OptionSet::flag(const std::string& names, const std::string& help, bool* target) {
    return Declared(cmd_.add_flag(names, *target, help));
}

Declared OptionSet::words(const std::string& name, const std::string& help, int fewest, int most,
                          std::function<void(const std::vector<std::string>&)> convert) {
    CLI::Option* option = cmd_.add_option(
        name,
        [refused = refused_, convert = std::move(convert)](const CLI::results_t& words) {
            keep_first(refused, [&] { convert(std::vector<std::string>(words.begin(), words.end())); });
            return true;
        },
        help);
    return Declared(option->required()->expected(fewest, most)->allow_extra_args());
}

Declared OptionSet::endpoint(const std::string& help, bool with_host, Endpoint* target) {
    return words("endpoint", help, 1, 2,
                 [=](const std::vector<std::string>& w) { *target = parse_endpoint(w, with_host); })
        .type_name("ENDPOINT");
}

void OptionSet::check(std::function<void()> rules) {
    cmd_.callback([refused = refused_, rules = std::move(rules)] {
        if (*refused) std::rethrow_exception(*refused);
        rules();
    });
}

void format_flags(OptionSet& options, Style* target, const std::string& hex_names) {
    CLI::App& cmd = options.app();
    auto as = [target](Format f) { return [target, f] { target->format = f; }; };
    CLI::Option* hex = cmd.add_flag_callback(hex_names, as(Format::hex), "print the bytes as hex");
    CLI::Option* dump = cmd.add_flag_callback("-C,--hexdump", as(Format::hexdump),
                                              "print the bytes as hexdump -C does, under the line");
    CLI::Option* json =
        cmd.add_flag_callback("-j,--json", as(Format::json), "print JSON Lines: from, length, hex, time, stored");
    hex->excludes(dump)->excludes(json);
    dump->excludes(json);
    options.flag("-v,--no-squeezing", "with -C, print repeated lines too, as hexdump -C -v does", &target->all_lines);
    options.flag("-t,--timestamp", "start each line with the receive time (RFC 3339, UTC)", &target->timestamp);
}

void quiet_flag(OptionSet& options, bool* target) {
    CLI::App& cmd = options.app();
    CLI::Option* quiet = cmd.add_flag("-q,--quiet", *target, "print no line per datagram, only the figures");
    for (const char* shaping : {"--hex", "--hexdump", "--json", "--no-squeezing", "--timestamp"})
        quiet->excludes(cmd.get_option(shaping));
}

void ending_options(OptionSet& options, const std::string& count_help, const std::string& timeout_help,
                    ReceiveOptions* target) {
    options.number("-c,--count", count_help, 1, 1000000000, &target->count).type_name("N");
    options.seconds("-w,--timeout", timeout_help, &target->timeout).type_name("S");
    options.seconds("-i,--idle", "stop after S seconds without a datagram", &target->idle).type_name("S");
}

Declared interval_option(OptionSet& options, std::optional<double>* target) {
    return options.seconds("--interval", "print the figures of every S seconds as well", target).type_name("S");
}

void check_interval(const std::optional<double>& interval) {
    if (interval && *interval <= 0) throw UsageError("--interval must be more than 0 seconds");
}

void receive_options(OptionSet& options, ReceiveOptions* target) {
    options
        .number("--rcvbuf", "udp: ask for a receive buffer of BYTES (default 4 MiB; 0: the kernel's)", 0, 0x7fffffff,
                &target->rcvbuf)
        .type_name("BYTES");
    interval_option(options, &target->interval);
}

void check_receive(const ReceiveOptions& o) {
    if (o.force && o.at.transport != Transport::unix_domain) throw UsageError("--force is for unix PATH");
    if (o.rcvbuf && o.at.transport != Transport::udp) throw UsageError("--rcvbuf is for udp PORT");
    check_interval(o.interval);
}

void sender_options(OptionSet& options, SenderOptions* target, const SenderHelp& help) {
    options.flag("--connect", help.connect, &target->connect);
    options.text("--dev", "tie the connected socket to network interface IFACE", &target->dev).type_name("IFACE");
    options.text("--from", help.from, &target->from).type_name("PATH");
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
        if (same_path(*o.from, o.to.path)) throw UsageError("--from names the destination " + o.to.path);
    }
    if (o.force && !o.from) throw UsageError("--force is for --from PATH");
}

void max_clients_option(OptionSet& options, const std::string& what, std::optional<std::string>* target) {
    options.text("--max-clients", "at most N " + what + " at once (default: as many as the machine allows)", target)
        .type_name("N");
}

// Its upper bound is the machine's, known once the line is read.
std::optional<size_t> max_clients(const std::optional<std::string>& word, Peers::Kind kind) {
    if (!word) return std::nullopt;
    const size_t most = std::min<size_t>(Peers::most_allowed(kind), 1000000000);
    return static_cast<size_t>(parse_number(*word, 1, static_cast<long>(most), "--max-clients"));
}

}  // namespace dgram
