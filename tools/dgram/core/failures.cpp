#include "dgram/core/failures.h"

#include <cstring>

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

std::string Failures::line() const {
    std::string out;
    for (const auto& [cause, n] : causes_) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + cause;
    return out;
}

}  // namespace dgram
