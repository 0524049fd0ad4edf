// Descriptors in the tests: the tool's owner of one, the set the process
// holds, and unnamed files that collect output.
#pragma once

#include <set>
#include <string>

#include "dgram/core/fd.h"

namespace test {

using dgram::Fd;

std::set<int> open_descriptors();

// An unnamed file of this process's own, for output it collects.
Fd anonymous_file();

// All of the file behind fd, read from offset 0 with pread: a writer that
// shares the offset (a child's standard output) keeps appending where it was.
std::string read_all(int fd);

}  // namespace test
