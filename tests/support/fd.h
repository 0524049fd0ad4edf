// Owned descriptors, and the fixture that checks every test leaves the
// process's descriptors as it found them.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace test {

// Owns one descriptor and closes it.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    int release() noexcept;

private:
    int fd_;
};

std::set<int> open_descriptors();

// Taken before the derived fixture's members exist and checked after they
// are gone, so the fixture's own sockets count as well.
class SocketTest : public ::testing::Test {
protected:
    SocketTest() : before_(open_descriptors()) {}
    ~SocketTest() override { EXPECT_EQ(open_descriptors(), before_) << "descriptors differ after the test"; }

private:
    std::set<int> before_;
};

// An unnamed file of this process's own, for output it collects.
Fd anonymous_file();

// All of the file behind fd, read from offset 0 with pread: a writer that
// shares the offset (a child's standard output) keeps appending where it was.
std::string read_all(int fd);

}  // namespace test
