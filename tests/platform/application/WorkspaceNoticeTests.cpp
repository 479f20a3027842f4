/*
 * Follows two real sleep processes through the workspace's notifications, one registered before
 * the observers exist and one after. Observers append to a shared list, and the test turns the
 * main run loop until the list has grown by one before it takes the next step, which keeps the
 * order of the entries fixed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/application/Workspace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "tests/support/TestHome.h"

namespace {

TEST(WorkspaceNoticeTest, LaterRegistrationsAreLaunchesAndEveryFollowedProcessEndIsATermination) {
    ns::Thread::markMainThread();
    cvtest::TestHome home("cv-workspace-notices-");
    ns::Task before("/bin/sleep", {"60"});
    ASSERT_TRUE(before.launch());
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("org.example.before", before.processIdentifier()));

    std::vector<std::string> seen;
    auto& center = ns::Workspace::notificationCenter();
    auto record = [&seen](const char* what) {
        // The label is copied into the observer but the list is held by reference, so the
        // observers must be removed before the list goes away.
        return [&seen, what](const ns::Notification& note) {
            seen.push_back(std::string(what) + " " + note.userInfo.at("NSApplicationBundleIdentifier").asString());
        };
    };
    const auto launched = center.addObserver(ns::kNSWorkspaceDidLaunchApplicationNotification, record("launch"));
    const auto ended = center.addObserver(ns::kNSWorkspaceDidTerminateApplicationNotification, record("end"));

    ns::Task later("/bin/sleep", {"60"});
    ASSERT_TRUE(later.launch());
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("org.example.later", later.processIdentifier()));
    // Notices arrive through the main run loop, so it has to be turned here; 30 seconds is only
    // the upper limit.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return seen.size() == 1; }, 30));
    EXPECT_EQ(seen, std::vector<std::string>{"launch org.example.later"}) << "one running before is not announced";

    // Ends are seen by the process, not the registry: neither process unregisters.
    before.terminate();
    before.waitUntilExit();
    // The first end must be recorded before the second process is stopped, or the two could arrive
    // in either order.
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return seen.size() == 2; }, 30));
    later.terminate();
    later.waitUntilExit();
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return seen.size() == 3; }, 30));
    EXPECT_EQ(seen, (std::vector<std::string>{"launch org.example.later", "end org.example.before",
                                              "end org.example.later"}));
    center.removeObserver(launched);
    center.removeObserver(ended);
    ns::Workspace::stopFollowingApplicationsForTesting();
}

}  // namespace
