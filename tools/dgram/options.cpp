// The command line: one table of commands and options (CLI11), from which
// the help is generated, then the checks of what the words mean.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "dgram.h"
#include "my_socket.h"
#include "options.h"

namespace dgram {

namespace {

// The same file, whichever way it is spelled.
bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa {};
    struct stat sb {};
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the command has the option and it was given.
bool given(const CLI::App& cmd, const std::string& name) {
    const CLI::Option* option = cmd.get_option_no_throw(name);
    return option != nullptr && option->count() != 0;
}

struct Words {
    std::vector<std::string> endpoint;
    bool hex = false, hexdump = false, json = false, timestamp = false, force = false, connect = false;
    bool check = false;
    std::string count, timeout, idle, max_size = std::to_string(64 << 20), file, dev, from;
    std::string rate = "0", size = "64", duration;
};

// The words of one endpoint: "udp:..." alone, or two words.
std::vector<std::string> one_endpoint(const std::string& word) {
    if (word.rfind("udp:", 0) == 0 || word.rfind("unix:", 0) == 0) return {word};
    throw UsageError("expected udp:... or unix:..., got '" + word + "'");
}

RecvOptions recv_options(const Words& w, const CLI::App& cmd) {
    RecvOptions o;
    o.at = parse_endpoint(w.endpoint, false);
    o.format = w.json ? Format::json : w.hexdump ? Format::hexdump : w.hex ? Format::hex : Format::text;
    o.timestamp = w.timestamp;
    if (given(cmd, "--count")) o.count = parse_number(w.count, 1, 1000000000, "--count");
    if (given(cmd, "--timeout")) o.timeout = parse_seconds(w.timeout, "--timeout");
    if (given(cmd, "--idle")) o.idle = parse_seconds(w.idle, "--idle");
    o.max_size = static_cast<size_t>(parse_number(w.max_size, 1, 0x7fffffff, "--max-size"));
    if (w.force && o.at.transport != Transport::unix_domain) throw UsageError("--force is for unix PATH");
    o.force = w.force;
    o.check = w.check;
    if (o.check && (w.hex || w.hexdump || w.timestamp)) throw UsageError("--check prints figures, not datagrams");
    return o;
}

SendOptions send_options(const Words& w, const CLI::App& cmd, const std::vector<std::string>& endpoint) {
    SendOptions o;
    o.to = parse_endpoint(endpoint, true);
    o.hex = w.hex;
    if (given(cmd, "--file")) o.file = w.file;
    const bool udp = o.to.transport == Transport::udp;
    if (given(cmd, "--dev")) {
        if (!udp) throw UsageError("--dev is for udp HOST:PORT");
        o.dev = w.dev;
    }
    o.connect = w.connect || o.dev.has_value();  // a device binding needs the connected socket
    if (o.connect && !udp) throw UsageError("--connect is for udp HOST:PORT");
    if (given(cmd, "--from")) {
        if (udp) throw UsageError("--from is for unix PATH");
        if (w.from.empty()) throw UsageError("--from PATH is empty");
        if (w.from.size() > my_socket::max_path_length)
            throw UsageError("--from PATH longer than " + std::to_string(my_socket::max_path_length) + " characters");
        // Binding there would remove the receiver's socket file.
        if (same_file(w.from, o.to.path)) throw UsageError("--from names the destination " + o.to.path);
        o.from = w.from;
    }
    if (w.force && !o.from) throw UsageError("--force is for --from PATH");
    o.force = w.force;
    return o;
}

LoadOptions load_options(const Words& w, const CLI::App& cmd) {
    LoadOptions o;
    o.send = send_options(w, cmd, w.endpoint);
    o.rate = static_cast<double>(parse_number(w.rate, 0, 100000000, "--rate"));
    o.size = static_cast<size_t>(parse_number(w.size, static_cast<long>(kStampSize), 0x7fffffff, "--size"));
    if (given(cmd, "--count")) o.count = parse_number(w.count, 1, 1000000000000, "--count");
    if (given(cmd, "--duration")) o.duration = parse_seconds(w.duration, "--duration");
    if (o.count && o.duration) throw UsageError("--count and --duration are one or the other");
    if (!o.count && !o.duration) throw UsageError("load needs --count N or --duration S");
    return o;
}

RelayOptions relay_options(const Words& w, const CLI::App& cmd) {
    if (w.endpoint.size() != 2) throw UsageError("relay needs FROM and TO");
    RelayOptions o;
    Words from = w;
    from.endpoint = one_endpoint(w.endpoint[0]);
    from.force = false;
    o.from = recv_options(from, cmd);
    o.to = send_options(w, cmd, one_endpoint(w.endpoint[1]));
    return o;
}

// The options of every command that sends: send, relay and load.
void add_sender_options(CLI::App* cmd, Words& w) {
    cmd->add_flag("--connect", w.connect, "send on a connected UDP socket");
    cmd->add_option("--dev", w.dev, "tie the connected socket to network interface IFACE")->type_name("IFACE");
    cmd->add_option("--from", w.from, "bind the Unix-domain sender at PATH (default: a private temp path)")
        ->type_name("PATH");
}

}  // namespace

Command parse_command_line(int argc, char** argv) {
    const std::string version = std::string("dgram ") + MY_SOCKET_VERSION + " (my_socket " + MY_SOCKET_VERSION + ")";
    CLI::App app(
        "Receive datagrams and print them, or send datagrams made of standard input, over UDP (IPv4) or "
        "Unix-domain datagram sockets, through the my_socket library.",
        "dgram");
    app.set_version_flag("-V,--version", version);
    app.require_subcommand(1);
    Words w;
    const char* endpoint_help = "udp PORT (0: the kernel picks one), unix PATH, or udp:PORT, unix:PATH";

    CLI::App* recv_cmd = app.add_subcommand("recv", "Receive datagrams and print each one on a line");
    recv_cmd->add_option("endpoint", w.endpoint, endpoint_help)->required()->expected(1, 2)->type_name("ENDPOINT");
    CLI::Option* hex = recv_cmd->add_flag("-x,--hex", w.hex, "print the bytes as hex");
    CLI::Option* dump =
        recv_cmd->add_flag("-C,--hexdump", w.hexdump, "print the bytes as hexdump -C does, under the line");
    CLI::Option* json = recv_cmd->add_flag("-j,--json", w.json, "print JSON Lines: from, length, hex, time, stored");
    hex->excludes(dump)->excludes(json);
    dump->excludes(json);
    recv_cmd->add_flag("-t,--timestamp", w.timestamp, "start each line with the receive time (RFC 3339, UTC)");
    recv_cmd->add_option("-c,--count", w.count, "stop after N datagrams")->type_name("N");
    recv_cmd->add_option("-w,--timeout", w.timeout, "stop after S seconds (status 1 short of --count)")->type_name("S");
    recv_cmd->add_option("-i,--idle", w.idle, "stop after S seconds without a datagram")->type_name("S");
    recv_cmd->add_option("--max-size", w.max_size, "store at most BYTES of a datagram (default 64 MiB)")
        ->type_name("BYTES");
    recv_cmd->add_flag("--force", w.force, "take over a PATH where a socket is receiving");
    recv_cmd->add_flag("--check", w.check, "read dgram load's stamps; print lost, reordered, duplicated, damaged");

    CLI::App* send_cmd = app.add_subcommand("send", "Send each line of standard input as one datagram");
    send_cmd->add_option("endpoint", w.endpoint, "udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH")
        ->required()
        ->expected(1, 2)
        ->type_name("ENDPOINT");
    send_cmd->add_flag("-x,--hex", w.hex, "each line, or the file, is hex; blanks are ignored");
    send_cmd->add_option("-f,--file", w.file, "send FILE whole as one datagram (-: all of standard input)")
        ->type_name("FILE");
    add_sender_options(send_cmd, w);
    send_cmd->add_flag("--force", w.force, "take over a --from PATH where a socket is receiving");

    CLI::App* relay_cmd = app.add_subcommand("relay", "Receive at FROM and send each datagram on to TO");
    relay_cmd->add_option("endpoints", w.endpoint, "FROM (udp:PORT, unix:PATH) and TO (udp:HOST:PORT, unix:PATH)")
        ->required()
        ->expected(2)
        ->type_name("FROM TO");
    relay_cmd->add_option("-c,--count", w.count, "stop after N datagrams received")->type_name("N");
    relay_cmd->add_option("-w,--timeout", w.timeout, "stop after S seconds")->type_name("S");
    relay_cmd->add_option("-i,--idle", w.idle, "stop after S seconds without a datagram")->type_name("S");
    add_sender_options(relay_cmd, w);

    CLI::App* load_cmd = app.add_subcommand("load", "Send stamped datagrams at an even pace, for recv --check");
    load_cmd->add_option("endpoint", w.endpoint, "udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH")
        ->required()
        ->expected(1, 2)
        ->type_name("ENDPOINT");
    load_cmd->add_option("-r,--rate", w.rate, "datagrams per second (0, the default: as fast as possible)")
        ->type_name("N");
    load_cmd->add_option("-s,--size", w.size, "bytes per datagram, at least 24 (default 64)")->type_name("B");
    load_cmd->add_option("-c,--count", w.count, "send N datagrams")->type_name("N");
    load_cmd->add_option("-d,--duration", w.duration, "send for S seconds")->type_name("S");
    add_sender_options(load_cmd, w);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();  // the selected command's help, named "dgram recv" or "dgram send"
        return {};
    } catch (const CLI::CallForVersion&) {
        std::cout << version << "\n";
        return {};
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    Command c{Command::Kind::done, {}, {}, {}, {}};
    if (recv_cmd->parsed()) {
        c.kind = Command::Kind::recv;
        c.recv = recv_options(w, *recv_cmd);
    } else if (send_cmd->parsed()) {
        c.kind = Command::Kind::send;
        c.send = send_options(w, *send_cmd, w.endpoint);
    } else if (relay_cmd->parsed()) {
        c.kind = Command::Kind::relay;
        c.relay = relay_options(w, *relay_cmd);
    } else {
        c.kind = Command::Kind::load;
        c.load = load_options(w, *load_cmd);
    }
    return c;
}

}  // namespace dgram
