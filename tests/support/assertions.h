// GoogleTest's assertions as the static analyzer (clang-tidy's
// clang-analyzer checks) should read them. A failed EXPECT goes on to build
// its message, so the analyzer follows a failure branch for every assertion
// and runs each test body to its node limit, at several seconds a test.
// Marked here as the end of the path for the analyzer alone, as an assert
// would be: the analyzer follows the paths on which the assertions hold,
// and finishes them. The compiled tests are unchanged.
#pragma once

#include <gtest/gtest.h>

namespace test {

#if defined(__clang_analyzer__)
void assertion_failed() __attribute__((analyzer_noreturn));
#else
inline void assertion_failed() {}
#endif

}  // namespace test

#undef GTEST_NONFATAL_FAILURE_
#define GTEST_NONFATAL_FAILURE_(message) \
    ::test::assertion_failed(), GTEST_MESSAGE_(message, ::testing::TestPartResult::kNonFatalFailure)
#undef GTEST_FATAL_FAILURE_
#define GTEST_FATAL_FAILURE_(message) \
    return ::test::assertion_failed(), GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)
