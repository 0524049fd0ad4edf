#include "dgram/core/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dgram/core/numbers.h"
#include "dgram/core/report.h"
#include "my_socket.h"

namespace dgram {

namespace {

// getaddrinfo's answer, freed with it.
using Addresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The IPv4 address of a dotted address or of a name, the first address its
// resolver gives. A name that does not exist, or has no IPv4 address, is a
// bad argument; a resolver that cannot answer is a failure of the run.
const char* const kIpv4Only = ": dgram speaks IPv4 only, as the library does";

// A form of an IPv4 address that inet_aton(3) reads and inet_pton(3) does
// not: the resolver would take it, where a person may have meant another
// address. Named, with the dotted quad it stands for.
void refuse_inet_aton_form(const std::string& host) {
    in_addr a{};
    if (inet_aton(host.c_str(), &a) == 0) return;
    const char* form = "octal (a part with a leading 0)";
    // inet_aton(3) stops at the first blank and reads no further.
    if (host.find_first_of(" \t\n\v\f\r") != std::string::npos)
        form = "trailing text (a blank and what follows)";
    else if (host.find_first_of("xX") != std::string::npos)
        form = "hexadecimal";
    else if (host.find('.') == std::string::npos)
        form = "one number";
    else if (std::count(host.begin(), host.end(), '.') < 3)
        form = "shortened (fewer than four parts)";
    char quad[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, quad, sizeof quad);
    throw UsageError("HOST '" + host + "' is " + quad + " in the " + form +
                     " form of inet_aton(3), which dgram does not take: write " + quad);
}

// A name without an IPv4 address: one with only IPv6 ones says so.
void refuse_ipv6_only_name(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int err = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const Addresses owned(found, freeaddrinfo);
    if (err == 0) throw UsageError("HOST '" + host + "' has only IPv6 addresses" + kIpv4Only);
}

// An IPv6 address: bracketed, or one that inet_pton(3) reads, with or
// without a zone (fe80::1%lo).
bool ipv6_form(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
    const std::string bare = host.substr(0, host.find('%'));
    in6_addr a6{};
    return inet_pton(AF_INET6, bare.c_str(), &a6) == 1;
}

uint32_t ipv4_address(const std::string& host) {
    if (host.empty()) throw UsageError("HOST is empty");
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
    if (ipv6_form(host)) throw UsageError("HOST '" + host + "' is an IPv6 address" + kIpv4Only);
    // No name has a colon in it.
    if (host.find(':') != std::string::npos) throw UsageError("not an IPv4 address: '" + host + "'");
    refuse_inet_aton_form(host);
    // Digits and dots are meant as an address: the resolver would look
    // 300.1.1.1 up as a name.
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        throw UsageError("not an IPv4 address: '" + host + "'");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int err = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const Addresses owned(found, freeaddrinfo);
    if (err != 0) {
        const std::string why =
            "cannot resolve '" + host + "': " + (err == EAI_SYSTEM ? error_text(errno) : gai_strerror(err));
        if (err == EAI_NONAME || err == EAI_NODATA || err == EAI_ADDRFAMILY) {
            refuse_ipv6_only_name(host);
            throw UsageError(why);
        }
        throw Failure(why);
    }
    sockaddr_in in{};
    memcpy(&in, found->ai_addr, sizeof in);
    return in.sin_addr.s_addr;
}

Endpoint udp_endpoint(const std::string& text, bool with_host) {
    Endpoint e;
    e.transport = Transport::udp;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        if (with_host) throw UsageError("expected HOST:PORT, got '" + text + "'");
        e.port = htons(static_cast<uint16_t>(parse_number(text, 0, 65535, "PORT")));
        return e;
    }
    // The port first: a bad one is refused without a look-up.
    e.port = htons(static_cast<uint16_t>(parse_number(text.substr(colon + 1), with_host ? 1 : 0, 65535, "PORT")));
    e.addr = ipv4_address(text.substr(0, colon));
    e.one_address = !with_host;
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

Endpoint parse_endpoint(const std::vector<std::string>& words, bool with_host) {
    std::string transport;
    std::string rest;
    if (words.size() == 1) {
        const size_t colon = words[0].find(':');
        if (colon == std::string::npos)
            throw UsageError("expected udp:" + std::string(with_host ? "HOST:PORT" : "[ADDR:]PORT") +
                             " or unix:PATH, got '" + words[0] + "'");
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

Endpoint parse_endpoint_word(const std::string& word, bool with_host) {
    if (word.rfind("udp:", 0) != 0 && word.rfind("unix:", 0) != 0)
        throw UsageError("expected udp:... or unix:..., got '" + word + "'");
    return parse_endpoint({word}, with_host);
}

}  // namespace dgram
