/*
 * Checks the updater's console logger through what it leaves behind: the text of its log file and
 * the captured system log. The fixture resets the logger's global state around each test, because
 * one test publishes a logger for the whole process. Tests that care about the system version
 * point the logger at an emulated system root first and create the logger afterwards. Writing to
 * the file is asynchronous, so a test calls waitUntilWritten before it reads consoleLog.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/updater/UpdaterLogger.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"
#include "tests/support/CapturedLog.h"

namespace {

class UpdaterLoggerTest : public CVTestEnvironment {
protected:
    void SetUp() override {
        CVTestEnvironment::SetUp();
        CVLogger::resetForTesting();
    }
    // The logger is reset while the base environment still stands, and the variable is unset so
    // that an emulated system does not carry over into later tests of the same process.
    void TearDown() override {
        CVLogger::resetForTesting();
        unsetenv("CORVANE_SYSTEM_ROOT");
        CVTestEnvironment::TearDown();
    }
    // An emulated system of that product version.
    void useSystem(const std::string& version) {
        // Each version gets its own root, so 10.13.6 lives in home_/system-10.13.6 and a test can
        // switch systems midway. A failing ASSERT leaves just this helper, not the calling test.
        const std::string root = home_ + "/system-" + version;
        ASSERT_TRUE(ns::createDirectory(root + "/System/Library/CoreServices", true));
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the variable points to it.
        std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>ProductVersion</key>"
               "<string>"
            << version << "</string><key>ProductBuildVersion</key><string>17G65</string></dict></plist>";
        setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
    }
    static std::shared_ptr<UpdaterLogger> makeLogger() {
        return std::make_shared<UpdaterLogger>(ns::Value(
            ns::Dictionary{{"CFBundleShortVersionString", ns::Value("5.0")}, {"CFBundleVersion", ns::Value("101")}}));
    }
    std::string logFile() const { return home_ + "/Library/Mail/PluginLogs/CVUpdaterConsole.log"; }
};

TEST_F(UpdaterLoggerTest, TheFileStartsAfreshWithTheHeaderAndIndentsContinuationLines) {
    useSystem("10.13.6");
    ASSERT_TRUE(ns::createDirectory(home_ + "/Library/Mail/PluginLogs", true));
    // The old line must be gone later, which shows that the logger truncates the file instead of
    // appending.
    std::ofstream(logFile()) << "the previous run\n";
    setArguments({"-bundlePath", "/x/Corvane.mailbundle"});
    auto logger = makeLogger();
    logger->logForPlugin("CV", nullptr, nullptr, 0, nullptr, nullptr, 0, "a\nb");
    logger->waitUntilWritten();
    const std::string log = logger->consoleLog();
    EXPECT_EQ(log.find("the previous run"), std::string::npos);
    // Header and message are both expected with this one stamp, so the test needs a clock that
    // stands still at this value.
    const std::string stamp = ns::formatDate(ns::Date{800000000}, "yyyy-MM-dd HH:mm:ss.SSS", "en_US_POSIX");
    // rfind with position 0 tries a match at the very start alone, so a result of 0 means the log
    // begins with this header.
    EXPECT_EQ(
        log.rfind(stamp + ": Loaded Mail Version 5.0 (101)\n\t\tOS X Version 10.13.6 (17G65)\n\t\tInstalled Bundles:",
                  0),
        0u)
        << log;
    EXPECT_NE(log.find("\n\t\tLaunch Arguments:\n\t\t\tbundlePath = /x/Corvane.mailbundle\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\n" + stamp + ": [CV] a\n\t\tb\n"), std::string::npos) << log;
    EXPECT_EQ(logger->osVersion(), 13u);
    EXPECT_EQ(logger->version(), 1);
}

TEST_F(UpdaterLoggerTest, EveryPrefixFieldAndBothSystemLogRoutes) {
    struct Case {
        const char* logKey;
        const char* branch;
        int64_t bug;
        const char* function;
        int64_t line;
        std::string prefix;
    };
    useSystem("10.13.6");
    auto logger = makeLogger();
    for (const auto& c : std::vector<Case>{{nullptr, nullptr, 0, nullptr, 0, "[CV] "},
                                           {"logUpdates", nullptr, 0, nullptr, 0, "[CV_logUpdates] "},
                                           {nullptr, "main", 0, nullptr, 0, "[CV:main] "},
                                           {nullptr, nullptr, 1202, nullptr, 0, "[CV \xF0\x9F\x90\x9E #1202] "},
                                           {nullptr, nullptr, 0, "check", 0, "[CV] check\n"},
                                           {nullptr, nullptr, 0, "check", 42, "[CV] check:42\n"}}) {
        // The cases share the text "message 7", so captured lines of an earlier case must not
        // satisfy this one.
        ns::SystemLog::clearCaptured();
        logger->logForPlugin("CV", c.logKey, c.branch, c.bug, "file.cpp", c.function, c.line, "message %d", 7);
        EXPECT_TRUE(cvtest::logged("pellmar.pluginlog [Pellmar] " + c.prefix + "message 7")) << c.prefix;
    }

    useSystem("10.11.6");
    auto older = makeLogger();
    ns::SystemLog::clearCaptured();
    older->log("on an older system");
    EXPECT_TRUE(cvtest::logged("[NSLog] on an older system"));
    EXPECT_FALSE(cvtest::logged("pellmar.pluginlog [Pellmar] on an older system"));
}

TEST_F(UpdaterLoggerTest, RegistersOnceOnTheMainThread) {
    std::shared_ptr<UpdaterLogger> fromThread;
    // Joining at once makes it safe to read fromThread without a lock.
    std::thread([&] { fromThread = UpdaterLogger::registerAsPluginLogger(); }).join();
    EXPECT_FALSE(fromThread);
    EXPECT_TRUE(cvtest::logged("Must be called on the main thread"));
    auto logger = UpdaterLogger::registerAsPluginLogger();
    ASSERT_TRUE(logger);
    EXPECT_EQ(CVpluginLogger(), std::static_pointer_cast<PXPluginLogger>(logger));
    EXPECT_FALSE(UpdaterLogger::registerAsPluginLogger()) << "a logger is published already";
    CVLogAlways("through the application object");
    logger->waitUntilWritten();
    EXPECT_NE(logger->consoleLog().find("[CV] "), std::string::npos);
}

}  // namespace
