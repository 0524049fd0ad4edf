#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dgram.h"
#include "my_socket.h"

namespace dgram {

namespace {

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

Endpoint udp_endpoint(const std::string& text, bool with_host) {
    Endpoint e;
    e.transport = Transport::udp;
    std::string port = text;
    if (with_host) {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) throw UsageError("expected HOST:PORT, got '" + text + "'");
        const std::string host = text.substr(0, colon);
        in_addr a{};
        if (inet_pton(AF_INET, host.c_str(), &a) != 1) throw UsageError("not an IPv4 address: '" + host + "'");
        e.addr = a.s_addr;
        port = text.substr(colon + 1);
    }
    e.port = htons(static_cast<uint16_t>(parse_number(port, with_host ? 1 : 0, 65535, "PORT")));
    return e;
}

Endpoint unix_endpoint(const std::string& path, bool bound) {
    // The kernel would give an empty name a random abstract address that
    // nobody can reach.
    if (path.empty()) throw UsageError("PATH is empty");
    const size_t limit = bound ? my_socket::max_path_length : sizeof(sockaddr_un::sun_path) - 1;
    if (path.size() > limit) throw UsageError("PATH longer than " + std::to_string(limit) + " characters");
    Endpoint e;
    e.transport = Transport::unix_domain;
    e.path = path;
    return e;
}

}  // namespace

std::string Endpoint::text() const {
    if (transport == Transport::unix_domain) return path;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(port));
}

long parse_number(const std::string& text, long min, long max, const std::string& what) {
    errno = 0;
    const long value = all_digits(text) ? std::strtol(text.c_str(), nullptr, 10) : -1;
    if (!all_digits(text) || errno != 0 || value < min || value > max)
        throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ": '" + text + "'");
    return value;
}

double parse_seconds(const std::string& text, const std::string& what) {
    const size_t dot = text.find('.');
    const bool plain =
        all_digits(text.substr(0, dot)) && (dot == std::string::npos || all_digits(text.substr(dot + 1)));
    const double value = plain ? std::strtod(text.c_str(), nullptr) : -1;
    if (!plain || value > 1e9) throw UsageError(what + " must be seconds, e.g. 2 or 0.5: '" + text + "'");
    return value;
}

Endpoint parse_endpoint(const std::vector<std::string>& words, bool with_host) {
    std::string transport;
    std::string rest;
    if (words.size() == 1) {
        const size_t colon = words[0].find(':');
        if (colon == std::string::npos)
            throw UsageError("expected udp:" + std::string(with_host ? "HOST:PORT" : "PORT") + " or unix:PATH, got '" +
                             words[0] + "'");
        transport = words[0].substr(0, colon);
        rest = words[0].substr(colon + 1);
    } else if (words.size() == 2) {
        transport = words[0];
        rest = words[1];
    } else {
        throw UsageError(words.empty() ? "a transport (udp or unix) is needed" : "too many words for an endpoint");
    }
    if (transport == "udp") return udp_endpoint(rest, with_host);
    if (transport == "unix") return unix_endpoint(rest, !with_host);
    throw UsageError("unknown transport '" + transport + "' (udp or unix)");
}

bool socket_answers(const std::string& path) {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, path.data(), std::min(path.size(), sizeof un.sun_path - 1));
    // A datagram socket connects only to a socket that is bound there now;
    // a file left behind by a run that ended refuses (ECONNREFUSED).
    const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&un), sizeof un) == 0;
    close(probe);
    return live;
}

void refuse_live_path(const std::string& path, bool force) {
    if (!force && socket_answers(path))
        throw Failure(path + ": a socket is receiving there already (--force takes the path over)");
}

BoundFile::BoundFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        known_ = true;
    }
}

BoundFile::~BoundFile() {
    struct stat st {};
    if (known_ && lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
}

}  // namespace dgram
