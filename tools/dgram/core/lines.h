// Figure lines as a person reads them on a terminal: where a line's figures
// would pass kLineWidth columns they go on more lines, each with the line's
// prefix, so that every line still says whose figures it holds. A figure is
// never cut; one longer than the room left (a long Unix-domain name) makes
// its line longer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dgram {

inline constexpr size_t kLineWidth = 100;

// One figure of a line, and what stands before it when another figure
// precedes it on the same line.
struct Piece {
    std::string text;
    std::string before = ", ";
};

// Returns the pieces after `prefix`, as many on each line as fit kLineWidth
// columns (one at least), each line ending in a newline; nothing when there
// are no pieces.
std::string fitted_lines(const std::string& prefix, const std::vector<Piece>& pieces);

}  // namespace dgram
