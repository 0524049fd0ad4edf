// Descriptors in the tests: the tool's owner of one, the set the process
// holds, and unnamed files that collect output.
#pragma once

#include <sys/resource.h>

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

// A pipe that nobody reads while a run lasts, for a tool's standard output:
// the run gets the writing end, and the test reads what the pipe took once
// the run has ended.
class StalledReader {
public:
    StalledReader();
    // The writing end, for the child; give_up_writer() once it has its own.
    int writer() const { return writer_.get(); }
    void give_up_writer() { writer_ = Fd(); }
    // The whole lines the pipe took.
    long lines_taken() const;

private:
    Fd reader_;
    Fd writer_;
};

// Raises the soft limit of descriptors to `needed` for a test, when it is
// lower and the hard limit allows, and puts it back.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t needed);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool enough() const { return enough_; }

private:
    rlimit saved_{};
    bool enough_ = false;
};

}  // namespace test
