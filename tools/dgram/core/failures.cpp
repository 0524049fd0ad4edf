#include "dgram/core/failures.h"

#include <cstring>

#include "dgram/core/lines.h"
#include "dgram/core/report.h"

namespace dgram {

void Failures::add(const std::string& cause) {
    ++count_;
    for (auto& [known, n] : causes_) {
        if (known == cause) {
            ++n;
            return;
        }
    }
    causes_.emplace_back(cause, 1);
}

void Failures::add_errno(int err) {
    const char* name = strerrorname_np(err);
    add(std::string(name != nullptr ? name : "errno " + std::to_string(err)) + " (" + error_text(err) + ")");
}

std::string Failures::lines(const std::string& prefix) const {
    std::vector<Piece> pieces;
    pieces.reserve(causes_.size());
    for (const auto& [cause, n] : causes_) pieces.push_back({std::to_string(n) + " " + cause});
    return fitted_lines(prefix, pieces);
}

}  // namespace dgram
