// The running-applications registry: what it lists, and what it clears away.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "tests/support/TestHome.h"

namespace {

// A process that was killed cannot remove its entry: the listing skips it and removes the entry,
// and leaves alone a live process's entry and one still being written.
TEST(WorkspaceRegistry, EntriesOfEndedProcessesAreSkippedAndRemoved) {
    cvtest::TestHome home("cv-workspace-registry-");
    ns::Task ended("/bin/true", {});
    ASSERT_TRUE(ended.launch());
    ended.waitUntilExit();  // reaped: its pid names no process
    ns::Task running("/bin/sleep", {"600"});
    ASSERT_TRUE(running.launch());
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("org.example.ended", ended.processIdentifier()));
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("org.example.running", running.processIdentifier()));
    const std::string folder = ns::Workspace::registryFolder();
    const std::string endedEntry = folder + "/org.example.ended@" + std::to_string(ended.processIdentifier());
    const std::string writing =
        folder + "/org.example.running@" + std::to_string(running.processIdentifier()) + ".a1B2c3";
    ASSERT_TRUE(ns::writeFileAtomically(writing, "x"));

    const auto listed = ns::Workspace::runningApplications();
    running.terminate();
    running.waitUntilExit();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].bundleIdentifier, "org.example.running");
    EXPECT_EQ(listed[0].processIdentifier, running.processIdentifier());
    EXPECT_FALSE(ns::fileExists(endedEntry)) << "the ended process's entry is removed";
    EXPECT_TRUE(ns::fileExists(writing));
}

}  // namespace
