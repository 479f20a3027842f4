// The helper program ends on SIGTERM however early in its start the signal comes, and takes its
// running-applications entry with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "tests/support/TestHome.h"

namespace {

TEST(HelperProgram, ASigtermAtAnyMomentOfItsStartEndsIt) {
    cvtest::TestHome home("cv-helper-signal-");
    unsetenv("XDG_CONFIG_HOME");  // its login items go under the test's home
    unsetenv("XDG_DATA_HOME");
    // Installed, so the helper stays instead of quitting by itself.
    ASSERT_TRUE(ns::createDirectory(home.path() + "/Library/Mail/Bundles/Corvane.mailbundle", true));
    const char* build = std::getenv("CORVANE_BINARY_DIR");
    const std::string helper = std::string(build ? build : ".") + "/bin/CorvaneHelper";
    // -1: as soon as it is listed as running, which it is while it still launches.
    for (int delayMs : {0, 20, 50, 100, -1}) {
        SCOPED_TRACE(delayMs < 0 ? std::string("SIGTERM once listed as running")
                                 : "SIGTERM " + std::to_string(delayMs) + " ms after the start");
        ns::Task task(helper, {});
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
