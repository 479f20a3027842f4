// The principal object's small services: day roll-over on the injectable clock, the exception
// filter, the debug-menu and welcome decisions, the update-check argument vectors, the seams and
// Launch Services' handler table.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/launchservices/LaunchServices.h"
#include "src/bundle/CVBundleClasses.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVDayRollover.h"
#include "src/bundle/CVExceptionFilter.h"
#include "src/bundle/CVUpdateCheck.h"
#include "tests/support/TestHome.h"

namespace {

// Counts the captured log lines that contain the text; a line counts once, however often the text
// occurs in it. Lines from earlier tests may still be there, so callers compare a count from
// before with one from after.
int countLines(const std::string& text) {
    int count = 0;
    for (const auto& line : ns::SystemLog::capturedLines()) count += line.find(text) != std::string::npos;
    return count;
}

// Counts the day-change notifications while a test moves the clock. The zone is fixed because the
// date of an instant depends on it.
class DayRolloverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns::Thread::markMainThread();
        setenv("TZ", "Europe/Berlin", 1);
        token_ = ns::NotificationCenter::defaultCenter().addObserver(kCVDayDidChangeNotification,
                                                                     [this](const ns::Notification&) { ++posted_; });
    }
    void TearDown() override {
        // The observer captures this fixture and must be gone before it is. The remembered day is
        // dropped too, or the next test's first check would compare with this test's date and
        // could post.
        ns::NotificationCenter::defaultCenter().removeObserver(token_);
        CVResetDayRolloverForTesting();
        ns::Clock::setNowForTesting(std::nullopt);
    }
    void at(int year, int month, int day, int hour, int minute, int second) {
        ns::Clock::setNowForTesting(ns::dateFromComponents({year, month, day, hour, minute, second}));
    }
    int posted_ = 0;
    ns::ObserverToken token_;
};

TEST_F(DayRolloverTest, FirstCheckPostsNothingAndMidnightPostsOnce) {
    at(2026, 3, 14, 23, 59, 30);
    // With no earlier day to compare, this check posts nothing. It also starts the timers, on
    // which the rest of the test relies, as it makes no further direct check.
    CVCheckForDayRollover();
    EXPECT_EQ(posted_, 0);
    // The timer at midnight plus one second fires first; the 60-second check after it finds the same day.
    at(2026, 3, 15, 0, 0, 1);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(posted_, 1);
    // The 60-second check started at 23:59:30 and falls due at 00:00:30. This step takes the clock
    // from 00:00:01 to 00:00:31, so it runs.
    ns::Clock::advanceForTesting(30);
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(posted_, 1);
}

TEST_F(DayRolloverTest, AGapOfWholeMonthsOnTheSameDayOfTheMonthIsANewDay) {
    // Both dates are the 14th, so comparing the day of the month alone would miss the change. Two
    // months later there is still one notification, not one per day passed.
    at(2026, 1, 14, 12, 0, 0);
    CVCheckForDayRollover();
    at(2026, 3, 14, 12, 0, 0);
    CVCheckForDayRollover();
    EXPECT_EQ(posted_, 1);
}

TEST(ExceptionFilter, AnswersByReasonPrefixAndLogsOnlyTheOthers) {
    struct Case {
        const char* reason;
        bool answer;
        bool debugBlock;
    };
    // The second and fourth reasons both begin with "*** -[", yet only the fourth writes the debug
    // block, so the filter has to look further than the asterisks.
    const Case cases[] = {
        {"NSMutableRLEArray objectAtIndex:effectiveRange:: Out of bounds", false, false},
        {"*** -[NSKeyedUnarchiver initForReadingWithData:]: incomprehensible archive (0x1)", false, false},
        {"### GPGMail: something", true, false},
        {"*** -[__NSArrayM objectAtIndex:]: index 3 beyond bounds", false, true},
    };
    for (const Case& c : cases) {
        const int before = countLines("----------- DEBUG ----------");
        EXPECT_EQ(CVExceptionShouldBeLogged(c.reason, "<CorvaneBundle>"), c.answer) << c.reason;
        EXPECT_EQ(countLines("----------- DEBUG ----------") - before, c.debugBlock ? 1 : 0) << c.reason;
    }
}

TEST(DebugMenu, ReleaseBranchesLeaveItOutUnlessOptionIsHeld) {
    struct Case {
        std::optional<std::string> branch;
        uint64_t modifiers;
        bool included;
    };
    // Letter case does not matter, and "release" leaves the menu out at the end of a branch name
    // but not at its start. 0x80000 is the Option key's flag, which brings the menu back on
    // master.
    const Case cases[] = {
        {"master", 0, false},      {"MASTER", 0, false},    {"v5.2-Release", 0, false}, {"master", 0x80000, true},
        {"bugs/#1359_x", 0, true}, {std::nullopt, 0, true}, {"release/5.2", 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVShouldIncludeDebugMenu(c.branch, c.modifiers), c.included) << c.branch.value_or("(none)");
}

// A seen version of 4 still shows the window and 5 no longer does, unless the test setting in the
// first argument forces it.
TEST(Welcome, FirstRunWindowBySeenVersionOrTestSetting) {
    EXPECT_TRUE(CVWelcomeStepShowsFirstRunWindow(false, 0));
    EXPECT_TRUE(CVWelcomeStepShowsFirstRunWindow(false, 4));
    EXPECT_FALSE(CVWelcomeStepShowsFirstRunWindow(false, 5));
    EXPECT_TRUE(CVWelcomeStepShowsFirstRunWindow(true, 5));
}

TEST(UpdateCheck, ArgumentVectors) {
    EXPECT_EQ(CVUpdaterArguments(true), (std::vector<std::string>{"updater", "-background"}));
    EXPECT_EQ(CVUpdaterArguments(false), (std::vector<std::string>{"updater"}));
}

TEST(BundleSeams, AnAbsentSeamIsLoggedOnceAndAPresentOneCalled) {
    const int before = countLines("testSeam absent");
    CVCallBundleService("testSeam", nullptr);
    CVCallBundleService("testSeam", nullptr);
    EXPECT_EQ(countLines("testSeam absent") - before, 1);
    bool called = false;
    CVCallBundleService("testSeam", [&] { called = true; });
    EXPECT_TRUE(called);
}

TEST(LaunchServices, RecordsTheDefaultHandlerUnderTheHome) {
    cvtest::TestHome home("cv-ls-");
    // These variables would take precedence over the home directory and lead the handler table
    // away from the temporary one.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", {"/usr/bin/true"}));
    // Set as "Message" and read as "message", since URL schemes ignore letter case; 0 means
    // success.
    EXPECT_EQ(launchservices::LSSetDefaultHandlerForURLScheme("Message", "com.apple.mail"), 0);
    EXPECT_EQ(launchservices::LSCopyDefaultHandlerForURLScheme("message"),
              std::optional<std::string>("com.apple.mail"));
    EXPECT_NE(launchservices::LSSetDefaultHandlerForURLScheme("", "com.apple.mail"), 0);
}

}  // namespace
