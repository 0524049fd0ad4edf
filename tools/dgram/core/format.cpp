#include "dgram/core/format.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

namespace dgram {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char c) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

// The escape of a byte that is not shown as itself; 0 for one that is.
char short_escape(unsigned char c) {
    switch (c) {
        case '\\': return '\\';
        case '\n': return 'n';
        case '\t': return 't';
        case '\r': return 'r';
        default: return c >= 0x20 && c < 0x7f ? 0 : 'x';
    }
}

// Written in place, into room made for the longest escape, so that a
// line costs one resize, not an append a byte.
void append_escaped(std::string& out, std::string_view data) {
    const size_t start = out.size();
    out.resize(start + data.size() * 4);
    char* at = out.data() + start;
    for (const char ch : data) {
        const auto c = static_cast<unsigned char>(ch);
        const char e = short_escape(c);
        if (e == 0) {
            *at++ = ch;
            continue;
        }
        *at++ = '\\';
        *at++ = e;
        if (e != 'x') continue;
        *at++ = kDigits[c >> 4];
        *at++ = kDigits[c & 15];
    }
    out.resize(static_cast<size_t>(at - out.data()));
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
    std::string escaped = escape(from);
    if (escaped.find(' ') == std::string::npos) return escaped;
    std::string out;
    for (const char c : escaped) {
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

// A path as a line names it: a relative one that begins as another kind of
// name does (-, @NAME, pid:) with ./ before it, so that no name reads as
// another kind.
std::string unmistaken_path(std::string_view path) {
    const bool misread = !path.empty() && (path[0] == '-' || path[0] == '@' || path.rfind("pid:", 0) == 0);
    return (misread ? "./" : "") + std::string(path);
}

// The sender in the text line, one field.
std::string sender_field(const Address& from) {
    if (from.family() == AF_UNIX && from.kind() == Address::Kind::path)
        return escape_field(unmistaken_path(from.name()));
    return escape_field(sender_name(from));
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
const std::string kTo = "to";
const std::string kPid = "pid";
const std::string kUid = "uid";
const std::string kGid = "gid";
const std::string kAddr = "addr";
const std::string kPort = "port";
const std::string kText = "text";
const std::string kBase64 = "base64";

// The bytes a UTF-8 sequence led by c takes, 0 for a byte that leads none.
int utf8_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) return 2;
    if (c >= 0xe0 && c <= 0xef) return 3;
    if (c >= 0xf0 && c <= 0xf4) return 4;
    return 0;
}

// An unbound client is named by its pid, where its datagram said it.
bool named_by_pid(const TapLine& line) {
    return !line.no_client && line.client.kind() == Address::Kind::unbound && line.has_credentials;
}

// The tap's column: the client, or - where there is no client to name.
std::string client_field(const TapLine& line) {
    if (line.no_client) return "-";
    if (named_by_pid(line)) return "pid:" + std::to_string(line.pid);
    return sender_field(line.client);
}

// What follows the sender's field in a text line: the length and the data.
std::string text_rest(const Style& style, const Datagram& d, std::string out) {
    out += std::to_string(d.data.size());
    if (d.data.size() < d.length) out.append("/").append(std::to_string(d.length));
    if (style.format == Format::hexdump)
        return out + "\n" + (d.data.empty() ? std::string() : hexdump(d.data, "  ", style.all_lines));
    if (!d.data.empty()) {
        out += ' ';
        if (style.format == Format::hex)
            out += hex(d.data);
        else
            append_escaped(out, d.data);
    }
    out += '\n';
    return out;
}

// Well-formed UTF-8 (RFC 3629): no overlong form, no surrogate, nothing
// past U+10FFFF, so that a JSON string holds the bytes exactly.
bool valid_utf8(std::string_view data) {
    for (size_t i = 0; i < data.size();) {
        const auto c = static_cast<unsigned char>(data[i]);
        const int n = utf8_length(c);
        if (n == 0 || i + static_cast<size_t>(n) > data.size()) return false;
        for (int k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(data[i + static_cast<size_t>(k)]) & 0xc0) != 0x80) return false;
        const auto second = n > 1 ? static_cast<unsigned char>(data[i + 1]) : 0;
        if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) || (c == 0xf0 && second < 0x90) ||
            (c == 0xf4 && second > 0x8f))
            return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

// RFC 4648 base64, padded, as jq's @base64d and base64 -d read it.
std::string base64(std::string_view data) {
    static constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0U);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kBase64Digits[(v >> (18 - 6 * k)) & 0x3f] : '=';
    }
    return out;
}

}  // namespace

void put_name(nlohmann::ordered_json& j, const std::string& key, std::string_view name) {
    j[key] = std::string(name);
    if (!valid_utf8(name)) j[key + "_base64"] = base64(name);
}

namespace {

// The data's fields, after the sender's, alike in every JSON line.
void add_data(const Datagram& d, nlohmann::ordered_json* j) {
    (*j)[kLength] = d.length;
    if (d.data.size() < d.length) (*j)[kStored] = d.data.size();
    (*j)[kHex] = hex(d.data);
    if (valid_utf8(d.data)) (*j)[kText] = d.data;
    (*j)[kBase64] = base64(d.data);
}

std::string tapped_json(const Style& style, const Datagram& d, const TapLine& line) {
    nlohmann::ordered_json j;
    if (style.timestamp) j[kTime] = rfc3339(d.time);
    j[kDirection] = line.to_server ? ">" : "<";
    std::string client = "-";
    if (named_by_pid(line))
        client = "pid:" + std::to_string(line.pid);
    else if (!line.no_client)
        client = sender_name(line.client);
    const std::string server(line.server);
    put_name(j, kFrom, line.to_server ? client : server);
    put_name(j, kTo, line.to_server ? server : client);
    j[kKind] = kind_name(line.client.kind());
    if (line.has_credentials && !line.no_client) {
        j[kPid] = line.pid;
        j[kUid] = line.uid;
        j[kGid] = line.gid;
    }
    add_data(d, &j);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string escape(std::string_view data) {
    std::string out;
    append_escaped(out, data);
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
        put_name(line, kFrom, sender_name(d.from));
        if (d.from.family() == AF_INET) {
            const sockaddr_in in = d.from.inet();
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
            line[kAddr] = ip;
            line[kPort] = ntohs(in.sin_port);
        }
        if (d.from.family() == AF_UNIX) line[kKind] = kind_name(d.from.kind());
        add_data(d, &line);
        // Replaced, not thrown on: a path need not be valid UTF-8, and its
        // bytes are in "from_base64" then.
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    std::string out;
    if (style.timestamp) out += rfc3339(d.time) + " ";
    if (!direction.empty()) out.append(direction).append(" ");
    return text_rest(style, d, out + sender_field(d.from) + " ");
}

std::string format_tapped(const Style& style, const Datagram& d, const TapLine& line) {
    if (style.format == Format::json) return tapped_json(style, d, line);
    std::string out;
    if (style.timestamp) out += rfc3339(d.time) + " ";
    out += line.to_server ? "> " : "< ";
    out += client_field(line);
    out += ' ';
    return text_rest(style, d, std::move(out));
}

std::string path_in_line(std::string_view path) { return escape(unmistaken_path(path)); }

// The sender as a line and as JSON show it, for figures per sender.
std::string sender_in_line(const Address& from) { return sender_field(from); }
std::string sender_in_json(const Address& from) { return sender_name(from); }

}  // namespace dgram
