#include "dgram/core/lines.h"

namespace dgram {

std::string fitted_lines(const std::string& prefix, const std::vector<Piece>& pieces) {
    std::string out;
    std::string line;
    for (const Piece& p : pieces) {
        if (!line.empty() && line.size() + p.before.size() + p.text.size() > kLineWidth) {
            out += line + "\n";
            line.clear();
        }
        line += line.empty() ? prefix + p.text : p.before + p.text;
    }
    return line.empty() ? out : out + line + "\n";
}

}  // namespace dgram
