// What a person reads of a datagram: text, hex, hexdump -C or JSON Lines.
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dgram/core/datagram.h"

namespace dgram {

enum class Format { text, hex, hexdump, json };

struct Style {
    Format format = Format::text;
    bool timestamp = false;  // the receive time first
    bool all_lines = false;  // hexdump: no * for repeated lines, as hexdump -C -v
};

// The output for one datagram, ending with a line end. A direction, when
// given, follows the time: a tap's > (to the server) or < (to a client).
std::string format_datagram(const Style& style, const Datagram& d, std::string_view direction = {});
// A tap's line names the conversation's client, whichever way the datagram
// went: its sender on a > line, its receiver on a < line.
struct TapLine {
    bool to_server = true;  // > from the client, or < to it
    Address client;         // as the kernel named it
    // Its pid, uid and gid, as its datagram (its last one, on a < line)
    // carried them.
    bool has_credentials = false;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // A reply to the proxy that unbound clients share has no client to name.
    bool no_client = false;
    std::string_view server;  // the server's path
};
// The output for one datagram a tap forwarded: as format_datagram's, the
// column the client's, an unbound one's pid:N; JSON with "from" and "to",
// and "kind", "pid", "uid" and "gid" of the client.
std::string format_tapped(const Style& style, const Datagram& d, const TapLine& line);

// Text with \\, \n, \t, \r and \xNN escapes: one line whatever the bytes.
std::string escape(std::string_view data);
// Hex digits; blanks and line ends between them are ignored. Nothing when
// not hex.
std::optional<std::string> unhex(std::string_view text);
// A path that a line of the tool's names, as where it receives: escaped as
// data is, with ./ before a relative path that begins as another kind of
// name does (-, @NAME, pid:).
std::string path_in_line(std::string_view path);
// A name under `key` of a JSON object. A JSON string holds only valid
// UTF-8, so a name that is not (a path may be anything but a zero byte)
// keeps its bytes under key_base64 as well, beside the string, whose bad
// bytes become U+FFFD when it is written.
void put_name(nlohmann::ordered_json& j, const std::string& key, std::string_view name);
// The sender as a datagram's line shows it, and as its JSON's "from" does.
std::string sender_in_line(const Address& from);
std::string sender_in_json(const Address& from);

}  // namespace dgram
