#pragma once
// How a test program ends: CTest counts a program whose tests all passed but some skipped as
// skipped (its SKIP_RETURN_CODE), so a test that could not run here does not show as passed. A
// failure still wins over a skip.
//
// Each test program runs on a session bus of its own, so that the distributed notifications of
// programs run side by side never reach each other.
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/PrivateSessionBus.h"

namespace cvtest {

inline constexpr int kSkippedExitCode = 77;

inline int runAllTests() {
    // A death test's child (the program run again) stays on its parent's bus.
    std::optional<PrivateSessionBus> bus;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) bus.emplace();
    const int status = RUN_ALL_TESTS();
    if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkippedExitCode;
    return status;
}

}  // namespace cvtest
