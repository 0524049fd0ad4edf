// Numbers as a person types them on the command line: plain decimal, no
// sign and no blanks, so that a typo is refused rather than half read.
#pragma once

#include <string>
#include <string_view>

namespace dgram {

// A whole number from min to max; throws UsageError naming `what`.
long parse_number(const std::string& text, long min, long max, const std::string& what);
// Seconds, e.g. 2 or 0.25, up to 1e9; throws UsageError naming `what`.
double parse_seconds(const std::string& text, const std::string& what);
// A count and its noun as a figure reads: "1 datagram", "2 datagrams",
// "0 replies". `many` is the plural where it is not `one` and an s.
std::string counted(unsigned long long n, std::string_view one, std::string_view many = {});
// The same for a count kept signed, as most figures are.
std::string counted(long n, std::string_view one, std::string_view many = {});

}  // namespace dgram
