#pragma once
// How a test program ends: CTest counts a program whose tests all passed but some skipped as
// skipped (its SKIP_RETURN_CODE), so a test that could not run here does not show as passed. A
// failure still wins over a skip.
//
// Each test program runs on a session bus of its own, so that the distributed notifications of
// programs run side by side never reach each other; a bus that cannot be started fails the program.
//
// Each test program also runs in a home of its own: HOME is a fresh empty folder for the whole run
// (and the XDG folders follow it), so that nothing a test writes reaches the caller's home or
// another program's. Tests that write into HOME make a home of their own (TestHome.h, the
// fixtures' homes); the program's home must stay empty, and the program fails, naming what
// appeared there, when it does not.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ScopedHome.h"

namespace cvtest {

inline constexpr int kSkippedExitCode = 77;

// What lies under a folder, one path (relative to it) a line; "" when it is empty.
inline std::string contentsListing(const std::string& folder) {
    std::string listing;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        listing += "  " + std::filesystem::relative(it->path(), folder, ec).string() + "\n";
    return listing;
}

// A fresh folder as HOME for the program's run; path() is "" when none could be made.
class ProgramHome : public ScopedHome {
public:
    // Threads still at work while the program exits (a gathering, a queued write) may still write
    // into HOME: they never reach the caller's home.
    ProgramHome() : ScopedHome(makeFolder()) { keepHomeSetAtEnd(); }

private:
    static std::string makeFolder() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cv-program-home-XXXXXX";
        return mkdtemp(pattern.data()) ? pattern : std::string();
    }
};

inline int runAllTests() {
    // A death test's child (the program run again) stays on its parent's bus and in its home.
    std::optional<PrivateSessionBus> bus;
    std::optional<ProgramHome> home;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        bus.emplace();
        if (!bus->running()) {
            std::fprintf(stderr, "no private session bus for this test program: %s\n", bus->error().c_str());
            return 1;
        }
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            unsetenv(name);
        home.emplace();
        if (home->path().empty()) {
            std::fprintf(stderr, "no home of its own for this test program: %s\n", std::strerror(errno));
            return 1;
        }
    }
    int status = RUN_ALL_TESTS();
    if (home) {
        const std::string written = contentsListing(home->path());
        if (!written.empty()) {
            std::fprintf(stderr,
                         "\nTests of this program wrote into HOME (%s) outside a home of their own:\n%s"
                         "Give the fixture a home of its own (tests/support/TestHome.h).\n",
                         home->path().c_str(), written.c_str());
            status = 1;
        }
    }
    if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkippedExitCode;
    return status;
}

}  // namespace cvtest
