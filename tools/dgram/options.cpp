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

struct Words {
    std::vector<std::string> endpoint;
    bool hex = false, hexdump = false, json = false, timestamp = false, force = false, connect = false;
    std::string count, timeout, idle, max_size = std::to_string(64 << 20), file, dev, from;
};

RecvOptions recv_options(const Words& w, const CLI::App& cmd) {
    RecvOptions o;
    o.at = parse_endpoint(w.endpoint, false);
    o.format = w.json ? Format::json : w.hexdump ? Format::hexdump : w.hex ? Format::hex : Format::text;
    o.timestamp = w.timestamp;
    if (cmd.count("--count") != 0) o.count = parse_number(w.count, 1, 1000000000, "--count");
    if (cmd.count("--timeout") != 0) o.timeout = parse_seconds(w.timeout, "--timeout");
    if (cmd.count("--idle") != 0) o.idle = parse_seconds(w.idle, "--idle");
    o.max_size = static_cast<size_t>(parse_number(w.max_size, 1, 0x7fffffff, "--max-size"));
    if (w.force && o.at.transport != Transport::unix_domain) throw UsageError("--force is for unix PATH");
    o.force = w.force;
    return o;
}

SendOptions send_options(const Words& w, const CLI::App& cmd) {
    SendOptions o;
    o.to = parse_endpoint(w.endpoint, true);
    o.hex = w.hex;
    if (cmd.count("--file") != 0) o.file = w.file;
    const bool udp = o.to.transport == Transport::udp;
    if (cmd.count("--dev") != 0) {
        if (!udp) throw UsageError("--dev is for udp HOST:PORT");
        o.dev = w.dev;
    }
    o.connect = w.connect || o.dev.has_value();  // a device binding needs the connected socket
    if (o.connect && !udp) throw UsageError("--connect is for udp HOST:PORT");
    if (cmd.count("--from") != 0) {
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

    CLI::App* send_cmd = app.add_subcommand("send", "Send each line of standard input as one datagram");
    send_cmd->add_option("endpoint", w.endpoint, "udp HOST:PORT, unix PATH, or udp:HOST:PORT, unix:PATH")
        ->required()
        ->expected(1, 2)
        ->type_name("ENDPOINT");
    send_cmd->add_flag("-x,--hex", w.hex, "each line, or the file, is hex; blanks are ignored");
    send_cmd->add_option("-f,--file", w.file, "send FILE whole as one datagram (-: all of standard input)")
        ->type_name("FILE");
    send_cmd->add_flag("--connect", w.connect, "send on a connected UDP socket");
    send_cmd->add_option("--dev", w.dev, "tie the connected socket to network interface IFACE")->type_name("IFACE");
    send_cmd->add_option("--from", w.from, "bind the sender at PATH (default: a private temp path)")->type_name("PATH");
    send_cmd->add_flag("--force", w.force, "take over a --from PATH where a socket is receiving");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();  // the selected command's help, named "dgram recv" or "dgram send"
        return {Command::Kind::done, {}, {}};
    } catch (const CLI::CallForVersion&) {
        std::cout << version << "\n";
        return {Command::Kind::done, {}, {}};
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    if (recv_cmd->parsed()) return {Command::Kind::recv, recv_options(w, *recv_cmd), {}};
    return {Command::Kind::send, {}, send_options(w, *send_cmd)};
}

}  // namespace dgram
