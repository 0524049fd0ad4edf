// The fixture that checks every test leaves the process's descriptors as it
// found them.
#pragma once

#include <gtest/gtest.h>

#include "support/assertions.h"

#include <set>

#include "support/fd.h"

namespace test {

// Taken before the derived fixture's members exist and checked after they
// are gone, so the fixture's own sockets count as well.
class SocketTest : public ::testing::Test {
protected:
    SocketTest() : before_(open_descriptors()) {}
    ~SocketTest() override { EXPECT_EQ(open_descriptors(), before_) << "descriptors differ after the test"; }

private:
    std::set<int> before_;
};

}  // namespace test
