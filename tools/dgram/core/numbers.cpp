#include "dgram/core/numbers.h"

#include <cerrno>
#include <cstdlib>

#include "dgram/core/report.h"

namespace dgram {

namespace {

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

long parse_number(const std::string& text, long min, long max, const std::string& what) {
    errno = 0;
    const long value = all_digits(text) ? std::strtol(text.c_str(), nullptr, 10) : -1;
    if (!all_digits(text) || errno != 0 || value < min || value > max)
        throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ": '" + text + "'");
    return value;
}

double parse_seconds(const std::string& text, const std::string& what) {
    const size_t dot = text.find('.');
    const bool plain =
        all_digits(text.substr(0, dot)) && (dot == std::string::npos || all_digits(text.substr(dot + 1)));
    const double value = plain ? std::strtod(text.c_str(), nullptr) : -1;
    if (!plain || value > 1e9) throw UsageError(what + " must be seconds, e.g. 2 or 0.5: '" + text + "'");
    return value;
}

namespace {

// The noun after `number`, the count's digits.
std::string with_noun(std::string number, bool one_of_it, std::string_view one, std::string_view many) {
    number += ' ';
    if (one_of_it) return number.append(one);
    return many.empty() ? number.append(one).append("s") : number.append(many);
}

}  // namespace

std::string counted(unsigned long long n, std::string_view one, std::string_view many) {
    return with_noun(std::to_string(n), n == 1, one, many);
}

std::string counted(long n, std::string_view one, std::string_view many) {
    return with_noun(std::to_string(n), n == 1, one, many);
}

}  // namespace dgram
