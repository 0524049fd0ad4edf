#include "dgram/core/format.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace dgram {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char c) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

std::string hex(std::string_view data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (const char c : data) append_hex(out, static_cast<unsigned char>(c));
    return out;
}

// RFC 3339 in UTC with microseconds: 2026-12-20T10:11:12.123456Z. The date
// and time of day are worked out once a second, not once a datagram.
std::string rfc3339(const timespec& t) {
    static time_t second = -1;
    static char prefix[80];
    if (t.tv_sec != second) {
        tm utc{};
        gmtime_r(&t.tv_sec, &utc);
        std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        second = t.tv_sec;
    }
    char text[112];
    std::snprintf(text, sizeof text, "%s.%06ldZ", prefix, t.tv_nsec / 1000);
    return text;
}

// One line of hexdump -C: offset, sixteen bytes in two groups of eight, the
// printable ones between bars.
std::string hexdump_line(std::string_view data, size_t at, const char* indent) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%08zx  ", at);
    std::string line = indent;
    line += offset;
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
        if (at + i < data.size()) {
            const auto c = static_cast<unsigned char>(data[at + i]);
            append_hex(line, c);
            line += ' ';
            text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        } else {
            line += "   ";
        }
        if (i == 7) line += ' ';
    }
    return line.append(" |").append(text).append("|\n");
}

// The layout of hexdump -C, the last line the total length. A full line the
// same as the one before is folded into one *, unless all_lines.
std::string hexdump(std::string_view data, const char* indent, bool all_lines) {
    std::string out;
    bool folded = false;
    for (size_t at = 0; at < data.size(); at += 16) {
        const bool repeat = at >= 16 && at + 16 <= data.size() && data.substr(at, 16) == data.substr(at - 16, 16);
        if (repeat && !all_lines) {
            if (!folded) out.append(indent).append("*\n");
            folded = true;
            continue;
        }
        folded = false;
        out += hexdump_line(data, at, indent);
    }
    char total[32];
    std::snprintf(total, sizeof total, "%08zx", data.size());
    return out + indent + total + "\n";
}

// A sender in the text line: escaped as data is, and its blanks too, so that
// the line always splits into its fields.
std::string escape_field(std::string_view from) {
    std::string out;
    for (const char c : escape(from)) {
        if (c == ' ')
            out += "\\x20";
        else
            out += c;
    }
    return out;
}

// The sender's name: IP:PORT, a socket path byte for byte, @NAME for an
// abstract one, or - for an unbound sender.
std::string sender_name(const Address& from) {
    if (from.family() == AF_INET) {
        const sockaddr_in in = from.inet();
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
    }
    switch (from.kind()) {
        case Address::Kind::unbound: return "-";
        case Address::Kind::abstract: return "@" + std::string(from.name());
        case Address::Kind::path: break;
    }
    return std::string(from.name());
}

// The sender in the text line, one field: a relative path that begins as
// another kind of name does (-, @NAME, pid:) with ./ before it, so that no
// name reads as another kind.
std::string sender_field(const Address& from) {
    std::string name = sender_name(from);
    const bool misread = from.family() == AF_UNIX && from.kind() == Address::Kind::path &&
                         (name[0] == '-' || name[0] == '@' || name.rfind("pid:", 0) == 0);
    if (misread) name.insert(0, "./");
    return escape_field(name);
}

const char* kind_name(Address::Kind kind) {
    switch (kind) {
        case Address::Kind::unbound: return "unbound";
        case Address::Kind::abstract: return "abstract";
        case Address::Kind::path: break;
    }
    return "path";
}

// The keys of a JSON line, each made once rather than for every line.
const std::string kTime = "time";
const std::string kDirection = "direction";
const std::string kFrom = "from";
const std::string kKind = "kind";
const std::string kLength = "length";
const std::string kStored = "stored";
const std::string kHex = "hex";

}  // namespace

std::string escape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (const char ch : data) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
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
            append_hex(out, c);
        }
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    std::string out;
    int high = -1;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (std::isxdigit(u) == 0) return std::nullopt;
        const int v = std::isdigit(u) != 0 ? u - '0' : std::tolower(u) - 'a' + 10;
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

std::string format_datagram(const Style& style, const Datagram& d, std::string_view direction) {
    if (style.format == Format::json) {
        nlohmann::ordered_json line;
        if (style.timestamp) line[kTime] = rfc3339(d.time);
        if (!direction.empty()) line[kDirection] = direction;
        line[kFrom] = sender_name(d.from);
        if (d.from.family() == AF_UNIX) line[kKind] = kind_name(d.from.kind());
        line[kLength] = d.length;
        if (d.data.size() < d.length) line[kStored] = d.data.size();
        line[kHex] = hex(d.data);
        // Replaced, not thrown on: a path need not be valid UTF-8.
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    std::string out;
    if (style.timestamp) out += rfc3339(d.time) + " ";
    if (!direction.empty()) out.append(direction).append(" ");
    out += sender_field(d.from) + " ";
    out += std::to_string(d.data.size());
    if (d.data.size() < d.length) out += "/" + std::to_string(d.length);
    if (style.format == Format::hexdump)
        return out + "\n" + (d.data.empty() ? std::string() : hexdump(d.data, "  ", style.all_lines));
    if (!d.data.empty()) out += " " + (style.format == Format::hex ? hex(d.data) : escape(d.data));
    return out + "\n";
}

std::string sender_text(const Address& from) { return sender_field(from); }

}  // namespace dgram
