// What a person reads of a datagram: text, hex, hexdump -C or JSON Lines.
#pragma once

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
// Text with \\, \n, \t, \r and \xNN escapes: one line whatever the bytes.
std::string escape(std::string_view data);
// Hex digits; blanks and line ends between them are ignored. Nothing when
// not hex.
std::optional<std::string> unhex(std::string_view text);
// A sender as the text line prints it, one field.
std::string sender_text(const Address& from);

}  // namespace dgram
