// Why sends failed: each cause with its count, so that a person sees at
// once what to mend.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dgram {

// The cause of a send not made: the library sends no empty datagram.
inline constexpr const char* kEmptyDatagram = "empty (the library sends no empty datagram)";

class Failures {
public:
    void add(const std::string& cause);
    // ENOENT (No such file or directory)
    void add_errno(int err);
    long count() const { return count_; }
    // "PREFIX10 ENOENT (No such file or directory), 1 empty (...)", in the
    // order each cause was first seen, on lines that fit kLineWidth
    // columns, each with the prefix; nothing when no send failed.
    std::string lines(const std::string& prefix) const;

private:
    std::vector<std::pair<std::string, long>> causes_;
    long count_ = 0;
};

}  // namespace dgram
