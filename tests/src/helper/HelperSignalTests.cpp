// The helper program ends on SIGTERM however early in its start the signal comes, and takes its
// running-applications entry with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "tests/support/TestHome.h"

namespace {

const std::string kHelper = std::string(CORVANE_BINARY_DIR) + "/bin/CorvaneHelper";

TEST(HelperProgram, ASigtermAtAnyMomentOfItsStartEndsIt) {
    cvtest::TestHome home("cv-helper-signal-");
    unsetenv("XDG_CONFIG_HOME");  // its login items go under the test's home
    unsetenv("XDG_DATA_HOME");
    // Installed and kept at login, so the helper stays without a host instead of quitting by itself.
    ASSERT_TRUE(ns::createDirectory(home.path() + "/Library/Mail/Bundles/Corvane.mailbundle", true));
    // -1: as soon as it is listed as running, which it is while it still launches.
    for (int delayMs : {0, 20, 50, 100, -1}) {
        SCOPED_TRACE(delayMs < 0 ? std::string("SIGTERM once listed as running")
                                 : "SIGTERM " + std::to_string(delayMs) + " ms after the start");
        ns::Task task(kHelper, {"-CVlaunchCorvaneHelperAtLogin", "YES"});
        ASSERT_TRUE(task.launch());
        const std::string listed = home.path() + "/Library/Caches/corvane-running-applications/" +
                                   "quenbry.CorvaneHelper@" + std::to_string(task.processIdentifier());
        if (delayMs >= 0) {
            ::usleep(static_cast<useconds_t>(delayMs) * 1000);  // the moment of the signal, not a wait for a result
        } else {
            ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return ns::fileExists(listed); }, 60));
        }
        ASSERT_EQ(::kill(task.processIdentifier(), SIGTERM), 0);
        const bool ended = ns::RunLoop::main().runUntil([&] { return !task.isRunning(); }, 60);
        EXPECT_TRUE(ended) << "the helper kept running";
        if (!ended) ::kill(task.processIdentifier(), SIGKILL);
        task.waitUntilExit();
        // Ended by the signal's default action it would have left its entry behind.
        EXPECT_FALSE(ns::fileExists(listed)) << "the helper left its running-applications entry";
    }
}

}  // namespace

namespace {

// The host it was started for quit while the helper came up (a relaunched host told to quit at
// once): the helper ends by itself rather than stay for a host that is gone.
TEST(HelperProgram, StartedAfterItsHostEndedItEndsByItself) {
    cvtest::TestHome home("cv-helper-hostless-");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(ns::createDirectory(home.path() + "/Library/Mail/Bundles/Corvane.mailbundle", true));
    ns::Task task(kHelper, {});
    ASSERT_TRUE(task.launch());
    const bool ended = ns::RunLoop::main().runUntil([&] { return !task.isRunning(); }, 60);
    EXPECT_TRUE(ended) << "the helper stayed without its host";
    if (!ended) ::kill(task.processIdentifier(), SIGKILL);
    task.waitUntilExit();
    EXPECT_EQ(task.terminationStatus(), 0);
    EXPECT_EQ(ns::contentsOfDirectory(home.path() + "/Library/Caches/corvane-running-applications"),
              std::vector<std::string>{})
        << "it left its running-applications entry";
}

}  // namespace
