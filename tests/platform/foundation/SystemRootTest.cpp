/*
 * Checks that the system root comes from the environment when set, even after an earlier call gave
 * the default, and that a trailing slash is not doubled.
 */
#include "corvane/BuildPaths.h"
#include "platform/foundation/SystemRoot.h"

#include <gtest/gtest.h>
#include <cstdlib>

TEST(SystemRoot, EnvironmentOverridesDefaultRoot) {
    unsetenv("CORVANE_SYSTEM_ROOT");
    EXPECT_EQ(ns::systemRoot(), CORVANE_DEFAULT_SYSTEM_ROOT);
    setenv("CORVANE_SYSTEM_ROOT", "/tmp/emulated/", 1);
    EXPECT_EQ(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"),
              "/tmp/emulated/System/Library/CoreServices/SystemVersion.plist");
    unsetenv("CORVANE_SYSTEM_ROOT");
}
