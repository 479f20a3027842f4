#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/foundation/Thread.h"
#include "src/updater/UpdaterSignals.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

// The child of each case is forked from this state and runs the helper's SIGTERM handling.
TEST(UpdaterSignalsTest, SIGTERMIsOnlyLoggedWhileIgnoredAndOtherwiseEndsTheRunWithoutItsFolders) {
    cvtest::TestHome home("cv-sigterm-");
    const std::string download = home.file("CorvaneUpdater-run");
    fs::create_directories(download + "/unpacked/Corvane.mailbundle/Contents");
    EXPECT_EXIT(
        {
            CVUpdaterHandleTermination();
            CVUpdaterRemoveOnTermination(download);
            setIgnoreSIGTERM(true);
            ::kill(::getpid(), SIGTERM);
            while (!cvtest::logged("ignoring SIGTERM 15")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::fprintf(stderr, "went on after the ignored SIGTERM\n");
            setIgnoreSIGTERM(false);
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGTERM), "went on after the ignored SIGTERM");
    EXPECT_FALSE(fs::exists(download)) << "the run's folder went with it";
}

// Without a thread to handle it, SIGTERM is not taken over at all: the helper is told (and logs it)
// rather than count on an ignore or a clean-up nothing would do.
TEST(UpdaterSignalsTest, WithoutAThreadNothingIsInstalledAndTheCallerIsTold) {
    cvtest::TestHome home("cv-sigterm-");
    EXPECT_EXIT(
        {
            ns::Thread::refuseThreadStartsForTesting(true);
            const bool installed = CVUpdaterHandleTermination();
            std::fprintf(stderr, "installed %d, logged %d\n", installed ? 1 : 0,
                         cvtest::logged("no thread to handle SIGTERM") ? 1 : 0);
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGTERM), "installed 0, logged 1");
}

}  // namespace
