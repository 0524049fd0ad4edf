// dgram: see and inject the datagrams of processes that speak UDP over IPv4
// or Unix-domain datagram sockets, through the my_socket library.
//
//   dgram recv udp PORT | unix PATH  [--hex] [--count N] [--timeout SECONDS]
//   dgram send udp HOST:PORT [--connect] [--dev IFACE] | unix PATH [--from PATH]
//                            [--hex] [--file FILE]
//
// Exit status: 0 done, 1 a socket or input failure, 2 bad arguments.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "my_socket.h"

namespace {

const char* const kMainUsage =
    "usage: dgram recv udp PORT | unix PATH [--hex] [--count N] [--timeout SECONDS]\n"
    "       dgram send udp HOST:PORT [--connect] [--dev IFACE] [--hex] [--file FILE]\n"
    "       dgram send unix PATH [--from PATH] [--hex] [--file FILE]\n"
    "       dgram COMMAND --help\n"
    "       dgram --version\n"
    "\n"
    "Receive datagrams and print them, or send datagrams made of standard input,\n"
    "over UDP (IPv4) or Unix-domain datagram sockets.\n";

const char* const kRecvUsage =
    "usage: dgram recv udp PORT [--hex] [--count N] [--timeout SECONDS]\n"
    "       dgram recv unix PATH [--hex] [--count N] [--timeout SECONDS]\n"
    "\n"
    "Bind PORT on every local IPv4 address (0: the kernel picks one), or a socket\n"
    "at PATH (at most 100 characters; removed again at exit), and print each\n"
    "datagram on one line: for UDP the sender's address, then the length, then\n"
    "the bytes, as text with \\\\, \\n, \\t, \\r and \\xNN escapes, or as hex.\n"
    "\n"
    "  --hex           print the bytes as hex\n"
    "  --count N       stop after N datagrams\n"
    "  --timeout S     stop after S seconds (status 1 if --count was not reached)\n"
    "\n"
    "Ctrl-C stops it cleanly.\n";

const char* const kSendUsage =
    "usage: dgram send udp HOST:PORT [--connect] [--dev IFACE] [--hex] [--file FILE]\n"
    "       dgram send unix PATH [--from PATH] [--hex] [--file FILE]\n"
    "\n"
    "Send each line of standard input (without its line end) as one datagram,\n"
    "or the whole of FILE as one. Empty lines are skipped: no empty datagram\n"
    "is sent. HOST is a dotted IPv4 address.\n"
    "\n"
    "  --connect       send on a connected UDP socket\n"
    "  --dev IFACE     tie the connected socket to network interface IFACE\n"
    "  --from PATH     bind the sender at PATH (default: a private temp path);\n"
    "                  removed again at exit\n"
    "  --hex           each line (or FILE) is hex; blanks are ignored\n"
    "  --file FILE     send FILE as one datagram\n";

constexpr size_t kMaxDestPath = sizeof(sockaddr_un::sun_path) - 1;  // what sun_path holds with its zero
// The largest datagram the library's sender is asked to buffer.
constexpr size_t kReceiveBuffer = my_socket::unix_send_buffer_size;
const std::string kPathTooLong = " longer than " + std::to_string(my_socket::max_path_length) + " characters";

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// Without SA_RESTART, so that a blocked poll or read returns at Ctrl-C.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

struct UsageError {
    std::string message;
};

struct Endpoint {
    uint32_t addr = 0;  // network byte order
    uint16_t port = 0;  // network byte order
};

struct Options {
    std::string command;    // recv, send
    std::string transport;  // udp, unix
    std::string target;     // PORT, HOST:PORT or PATH
    Endpoint udp;           // the target, for udp: the port to bind, or where to send
    bool hex = false;
    std::optional<long> count;
    std::optional<double> timeout;
    bool connect = false;
    std::optional<std::string> dev;
    std::optional<std::string> from;
    std::optional<std::string> file;
};

long parse_long(const std::string& text, long min, long max, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < min || value > max)
        throw UsageError{std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ": '" + text + "'"};
    return value;
}

Endpoint parse_host_port(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw UsageError{"expected HOST:PORT, got '" + text + "'"};
    Endpoint e;
    const std::string host = text.substr(0, colon);
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) throw UsageError{"not an IPv4 address: '" + host + "'"};
    e.addr = a.s_addr;
    e.port = htons(static_cast<uint16_t>(parse_long(text.substr(colon + 1), 1, 65535, "PORT")));
    return e;
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) throw UsageError{"a command is needed"};
    o.command = args[0];
    if (o.command != "recv" && o.command != "send") throw UsageError{"unknown command '" + o.command + "'"};
    if (args.size() < 2) throw UsageError{"a transport (udp or unix) is needed"};
    o.transport = args[1];
    if (o.transport != "udp" && o.transport != "unix") throw UsageError{"unknown transport '" + o.transport + "'"};
    if (args.size() < 3)
        throw UsageError{o.transport == "udp" ? (o.command == "recv" ? "PORT is missing" : "HOST:PORT is missing")
                                              : "PATH is missing"};
    o.target = args[2];
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
            return args[++i];
        };
        const bool recv = o.command == "recv";
        const bool udp = o.transport == "udp";
        if (a == "--hex") {
            o.hex = true;
        } else if (a == "--count" && recv) {
            o.count = parse_long(value(), 1, 1000000000, "--count");
        } else if (a == "--timeout" && recv) {
            const std::string t = value();
            char* end = nullptr;
            const double s = std::strtod(t.c_str(), &end);
            if (t.empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 1e9)
                throw UsageError{"--timeout must be a number of seconds above 0: '" + t + "'"};
            o.timeout = s;
        } else if (a == "--connect" && !recv && udp) {
            o.connect = true;
        } else if (a == "--dev" && !recv && udp) {
            o.dev = value();
            o.connect = true;  // only a connected socket can be tied to an interface
        } else if (a == "--from" && !recv && !udp) {
            o.from = value();
            if (o.from->size() > my_socket::max_path_length) throw UsageError{"--from path" + kPathTooLong};
        } else if (a == "--file" && !recv) {
            o.file = value();
        } else {
            throw UsageError{"unknown option '" + a + "' for dgram " + o.command + " " + o.transport};
        }
    }
    // The target is checked here, before any socket is made or input read.
    if (o.transport == "udp" && o.command == "recv")
        o.udp.port = htons(static_cast<uint16_t>(parse_long(o.target, 0, 65535, "PORT")));
    else if (o.transport == "udp")
        o.udp = parse_host_port(o.target);
    else if (o.command == "recv" && o.target.size() > my_socket::max_path_length)
        throw UsageError{"PATH" + kPathTooLong};
    else if (o.target.size() > kMaxDestPath)
        throw UsageError{"PATH longer than 107 characters"};
    return o;
}

std::string escape(const char* data, size_t size, bool hex) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (hex) {
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> unhex(const std::string& text) {
    std::string out;
    int high = -1;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (!std::isxdigit(u)) return std::nullopt;
        const int v = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "dgram: %s\n", message.c_str());
    return 1;
}

std::string error_text(int err) {
    char text[256];
    return strerror_r(err, text, sizeof text);
}

// Waits for the next datagram; false once stopped, timed out or failed.
bool wait_readable(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    for (;;) {
        if (stop_requested) return false;
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000000000));
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

int receive(const Options& o) {
    int fd = -1;
    std::string label;
    if (o.transport == "udp") {
        fd = init_recv_udp_socket(o.udp.port);  // prints its own line on failure
        if (fd < 0) return fail("cannot receive on udp port " + o.target);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        label = "udp port " + std::to_string(ntohs(bound.sin_port));
    } else {
        fd = init_recv_unix_socket(o.target.c_str());
        if (fd < 0) {
            std::fflush(stdout);
            return fail("cannot receive on " + o.target);
        }
        label = o.target;
    }
    std::fprintf(stderr, "dgram: receiving on %s\n", label.c_str());

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (o.timeout)
        deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(*o.timeout));
    std::vector<char> buf(kReceiveBuffer);
    long received = 0;
    int status = 0;
    while (!o.count || received < *o.count) {
        if (!wait_readable(fd, deadline)) break;
        const bool udp = o.transport == "udp";
        uint32_t src_ip = 0;
        const int n = udp ? recv_udp_socket_recv(fd, &src_ip, reinterpret_cast<uint8_t*>(buf.data()),
                                                 static_cast<uint32_t>(buf.size()))
                          : recv_unix_socket_recv(fd, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            status = fail("receive failed: " + error_text(errno));
            break;
        }
        std::string line;
        if (udp) {
            char from[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &src_ip, from, sizeof from);
            line = std::string(from) + " ";
        }
        line += std::to_string(n);
        if (n > 0) line += " " + escape(buf.data(), static_cast<size_t>(n), o.hex);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        ++received;
    }
    if (status == 0 && o.count && received < *o.count && !stop_requested)
        status = fail("timed out after " + std::to_string(received) + " of " + std::to_string(*o.count) + " datagrams");
    close(fd);
    if (o.transport == "unix") unlink(o.target.c_str());  // the socket file this run created
    return status;
}

// The datagrams to send: FILE whole, or one per non-empty line of stdin.
std::optional<std::vector<std::string>> datagrams(const Options& o, std::string* error) {
    std::vector<std::string> out;
    if (o.file) {
        std::ifstream in(*o.file, std::ios::binary);
        if (!in) {
            *error = "cannot read " + *o.file + ": " + error_text(errno);
            return std::nullopt;
        }
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        for (std::string line; std::getline(std::cin, line);)
            if (!line.empty()) out.push_back(line);
    }
    if (o.hex) {
        for (size_t i = 0; i < out.size(); ++i) {
            auto bytes = unhex(out[i]);
            if (!bytes) {
                *error = "not hex" + (o.file ? ": " + *o.file : ": datagram " + std::to_string(i + 1));
                return std::nullopt;
            }
            out[i] = *bytes;
        }
    }
    return out;
}

int send_udp(const Options& o, const std::vector<std::string>& payloads) {
    const Endpoint& to = o.udp;
    int fd = -1;
    if (o.connect) {
        std::string dev = o.dev.value_or("");
        fd = output_udp_init_connect(to.addr, to.port, o.dev ? dev.data() : nullptr);
        if (fd < 0)
            return fail("cannot connect to " + o.target + (o.dev ? " on " + *o.dev : "") + ": " + error_text(errno));
    } else {
        fd = output_udp_init();
        if (fd < 0) return fail("cannot create a UDP socket: " + error_text(errno));
    }
    int status = 0;
    for (const std::string& p : payloads) {
        auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(p.data()));
        const int n = static_cast<int>(p.size());
        const int sent =
            o.connect ? output_udp_send_connect(fd, data, n) : output_udp_send(fd, to.addr, to.port, data, n);
        if (sent < 0) {
            const int err = errno;
            std::fflush(stdout);  // the library's own line first
            status = fail("send to " + o.target + " failed: " + error_text(err));
            break;
        }
    }
    if (o.connect)
        output_udp_clear_connect(fd);
    else
        output_udp_clear(fd);
    return status;
}

int send_unix(const Options& o, const std::vector<std::string>& payloads) {
    std::string dir;
    std::string from;
    if (o.from) {
        from = *o.from;
    } else {
        char dir_template[] = "/tmp/dgram.XXXXXX";
        if (mkdtemp(dir_template) == nullptr) return fail("cannot make a temp directory: " + error_text(errno));
        dir = dir_template;
        from = dir + "/sender";
    }
    int status = 0;
    const int fd = init_unix_socket(from.c_str());  // prints its own line on failure
    if (fd < 0) {
        std::fflush(stdout);
        status = fail("cannot bind the sender at " + from);
    } else {
        sockaddr_un dest{};
        dest.sun_family = AF_UNIX;
        std::memcpy(dest.sun_path, o.target.data(), o.target.size());
        for (const std::string& p : payloads) {
            if (unix_socket_send(fd, &dest, p.data(), static_cast<int>(p.size())) < 0) {
                status = fail("send to " + o.target + " failed: " + error_text(errno));
                break;
            }
        }
        close(fd);
        unlink(from.c_str());  // the socket file this run created
    }
    if (!dir.empty()) rmdir(dir.c_str());
    return status;
}

int run(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--version" || first == "-V") {
        // The tool and the library are one project with one version.
        std::printf("dgram %s (my_socket %s)\n", MY_SOCKET_VERSION, MY_SOCKET_VERSION);
        return 0;
    }
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(kMainUsage, stdout);
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            if (first == "recv" || first == "send") {
                std::fputs(first == "recv" ? kRecvUsage : kSendUsage, stdout);
                return 0;
            }
        }
    }
    const Options o = parse(argc, argv);
    catch_stop_signals();
    if (o.command == "recv") return receive(o);
    std::string error;
    const auto payloads = datagrams(o, &error);
    if (!payloads) return fail(error);
    return o.transport == "udp" ? send_udp(o, *payloads) : send_unix(o, *payloads);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dgram: %s (see 'dgram --help')\n", e.message.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dgram: %s\n", e.what());
        return 1;
    }
}
