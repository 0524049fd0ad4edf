// What a person reads of a datagram: text, hex, hexdump -C or JSON Lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dgram/core/datagram.h"

namespace dgram {

enum class Format { text, hex, hexdump, json };

// The output for one datagram, ending with a line end; with_time: the
// receive time first.
std::string format_datagram(Format format, const Datagram& d, bool with_time);
// Text with \\, \n, \t, \r and \xNN escapes: one line whatever the bytes.
std::string escape(std::string_view data);
// Hex digits; blanks between them are ignored. Nothing when not hex.
std::optional<std::string> unhex(std::string_view text);

}  // namespace dgram
