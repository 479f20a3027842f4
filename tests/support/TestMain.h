#pragma once
// How a test program ends: CTest counts a program whose tests all passed but some skipped as
// skipped (its SKIP_RETURN_CODE), so a test that could not run here does not show as passed. A
// failure still wins over a skip.
#include <gtest/gtest.h>

namespace cvtest {

inline constexpr int kSkippedExitCode = 77;

inline int runAllTests() {
    const int status = RUN_ALL_TESTS();
    if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkippedExitCode;
    return status;
}

}  // namespace cvtest
