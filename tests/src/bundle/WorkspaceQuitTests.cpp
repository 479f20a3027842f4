// Asking another application to quit by bundle identifier: only a running one gets the request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

#include "platform/application/Workspace.h"
#include "src/bundle/CVWorkspaceQuit.h"
#include "tests/support/TestHome.h"

namespace {

// One application is registered and three identifiers are asked to quit. The empty one gives -50,
// the unregistered one -600 and the registered one 0, and just the last leaves a request in the
// record.
TEST(WorkspaceQuitTest, OnlyARunningApplicationIsAskedToQuitAndFailuresGiveTheirStatus) {
    cvtest::TestHome home("cv-quit-");
    // The request record is static to Workspace, so it is emptied first for the count of one below
    // to cover this test alone.
    ns::Workspace::resetQuitRequestsForTesting();
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.example.running"));
    struct Case {
        const char* bundleID;
        int32_t status;
    };
    for (const Case& c : std::vector<Case>{{"", -50}, {"com.example.absent", -600}, {"com.example.running", 0}}) {
        SCOPED_TRACE(c.bundleID);
        EXPECT_EQ(NSWorkspaceCorvane::quitApplicationWithBundleID(c.bundleID), c.status);
    }
    const auto quits = ns::Workspace::quitRequests();
    // ASSERT stops the test here if the record is empty, since quits[0] would then read past its
    // end.
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0].bundleIdentifier, "com.example.running");
    // Registration was given no process number; the entry carries that of the test process itself.
    EXPECT_EQ(quits[0].processIdentifier, static_cast<int>(getpid()));

    // An application that has left the registry is no longer found.
    ns::Workspace::unregisterRunningApplication("com.example.running");
    EXPECT_EQ(NSWorkspaceCorvane::quitApplicationWithBundleID("com.example.running"), -600);
    ns::Workspace::resetQuitRequestsForTesting();
}

// A process is listed from its start, and marked once it has finished launching.
TEST(WorkspaceQuitTest, ARegisteredApplicationIsMarkedWhenItFinishesLaunching) {
    cvtest::TestHome home("cv-launching-");
    // Three answers are kept apart: no value when the application isn't listed, false when it is
    // listed but still launching, true once it has finished.
    const auto listed = [] {
        for (const auto& app : ns::Workspace::runningApplications())
            if (app.bundleIdentifier == "com.example.launching") return std::optional<bool>(app.finishedLaunching);
        return std::optional<bool>();
    };
    // Noting the launch of an unlisted application fails and adds no entry, which the next check
    // confirms.
    EXPECT_FALSE(ns::Workspace::noteFinishedLaunching("com.example.launching")) << "not registered";
    EXPECT_EQ(listed(), std::nullopt);
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.example.launching"));
    EXPECT_EQ(listed(), std::optional<bool>(false));
    ASSERT_TRUE(ns::Workspace::noteFinishedLaunching("com.example.launching"));
    EXPECT_EQ(listed(), std::optional<bool>(true));
    ns::Workspace::unregisterRunningApplication("com.example.launching");
    EXPECT_EQ(listed(), std::nullopt);
}

}  // namespace
