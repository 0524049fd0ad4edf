// Tables of cases: each row names itself, in the test's name and in the
// message of a failure, so that a table is a struct and its rows.
#pragma once

#include <gtest/gtest.h>

#include "support/assertions.h"

#include <ostream>
#include <string>

namespace test {

// The base of every row of a table: Row{{"Name"}, ...}.
struct Case {
    const char* name;
};
inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// The last argument of INSTANTIATE_TEST_SUITE_P for a table of such rows.
struct CaseName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

}  // namespace test
