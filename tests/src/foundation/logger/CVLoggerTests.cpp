/*
 * Follows log lines from the call to the places they end up in: the stamped file, the copy in
 * memory that the console shows, and the system log. Lines are written on a queue, so the tests
 * wait for it before they read a result. The logger is shared by the process and sits in a slot of
 * the application object, where other plug-ins may put theirs. Besides the ordinary path, the
 * tests cover competing threads, a blocked file, exceptions and signals, the branch and bug number
 * of the build, and the older MLog calls.
 */
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "platform/appkit/Application.h"
#include "platform/runtime/Runtime.h"
#include "src/foundation/settings/CVLogger.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"
#include "tests/support/CapturedLog.h"

namespace {

// The sign that the prefix puts before a bug number, spelled as bytes so that it does not depend
// on how this source file is encoded.
const std::string kBeetle = "\xF0\x9F\x90\x9E";

class CVLoggerTest : public CVTestEnvironment {
protected:
    std::string logFile() const { return home_ + "/Library/Mail/PluginLogs/pluginConsole.log"; }
    // A file that cannot be read counts as empty text, so a test then fails in its own comparison.
    std::string fileText() { return ns::readFile(logFile()).value_or(""); }

    // Registers and then takes whatever is in the slot, so the result is null if a logger of
    // another type sits there. The check is not fatal because GoogleTest's fatal ones cannot be
    // used in a function that returns a value; callers therefore assert the result themselves.
    std::shared_ptr<CVLogger> registered() {
        CVLogger::registerAsPluginLogger();
        auto logger = std::dynamic_pointer_cast<CVLogger>(CVpluginLogger());
        EXPECT_TRUE(logger);
        return logger;
    }

    // Puts another plug-in's logger into the application object's slot.
    static void occupySlot(std::shared_ptr<PXPluginLogger> logger) {
        // Parameters of the base type matter here: std::any remembers the exact type it was given,
        // and a pointer to a derived logger stored as such would not be found by a cast to the
        // base pointer. The selector made from the name serves as the key.
        objc::objc_setAssociatedObject(appkit::NSApp(), objc::sel_registerName("mailPluginLogger"), std::any(logger));
    }
};

// A logger another plug-in of the maker brought along.
class ForeignLogger : public PXPluginLogger {
public:
    // Only the version counts in the tests, so the logging methods do nothing. No value stands for
    // a logger that does not report a version.
    explicit ForeignLogger(std::optional<uint64_t> version) : version_(version) {}
    void vlogForPlugin(const char*, const char*, const char*, int64_t, const char*, const char*, int64_t, const char*,
                       va_list) override {}
    void logString(const std::string&) override {}
    std::string consoleLog() override { return ""; }
    void showConsoleWindow() override {}
    std::optional<uint64_t> loggerVersion() const override { return version_; }

private:
    std::optional<uint64_t> version_;
};

TEST_F(CVLoggerTest, LinePrefix) {
    struct Case {
        const char* logKey;
        const char* branch;
        int64_t bug;
        const char* function;
        int64_t line;
        std::string expected;
    };
    // A null key leaves its part out, while an empty key still leaves the underscore, as in
    // "[CV_]". Bug number 0 means none, but a negative one is printed. The line number appears
    // only together with a function, and not when it is 0. A prefix with a call site ends in a
    // line break, any other in a space.
    const Case cases[] = {
        {"logSQLUpdates", nullptr, 0, "CVDBController::write", 120, "[CV_logSQLUpdates] CVDBController::write:120\n"},
        {nullptr, nullptr, 746, nullptr, 0, "[CV " + kBeetle + " #746] "},
        {nullptr, nullptr, -3, nullptr, 0, "[CV " + kBeetle + " #-3] "},
        {"", nullptr, 0, nullptr, 0, "[CV_] "},
        {nullptr, "bugs/1202", 0, nullptr, 7, "[CV:bugs/1202] "},
        {nullptr, nullptr, 0, "f", 0, "[CV] f\n"},
        {"k", "b", 7, "f", 9, "[CV_k:b " + kBeetle + " #7] f:9\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVLogger::prefix("CV", c.logKey, c.branch, c.bug, c.function, c.line), c.expected);
}

TEST_F(CVLoggerTest, FileLinesAreStampedTrimmedAndIndented) {
    auto logger = registered();
    ASSERT_TRUE(logger);
    // Breaks at the start and end are dropped, and a break inside the text continues the entry on
    // a line indented by two tabs.
    logger->logString("\n\nfirst\nsecond\n");
    logger->logForPlugin("CV", "logSQLUpdates", nullptr, 0, __FILE__, "fn", 120, "wrote %d rows", 3);
    logger->waitUntilWritten();

    std::vector<std::string> file = lines(fileText());
    std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: (.*))");
    // The two calls above make two lines each, so they are the last four of the file, whatever the
    // header before them holds.
    std::vector<std::string> tail(file.end() - 4, file.end());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail[0], m, stamped)) << tail[0];
    EXPECT_EQ(m[1], "first");
    EXPECT_EQ(tail[1], "\t\tsecond");
    ASSERT_TRUE(std::regex_match(tail[2], m, stamped)) << tail[2];
    EXPECT_EQ(m[1], "[CV_logSQLUpdates] fn:120");
    EXPECT_EQ(tail[3], "\t\twrote 3 rows");
    // The first line of the file is the header.
    ASSERT_TRUE(std::regex_match(file[0], m, stamped));
    EXPECT_EQ(m[1], "Loaded Mail Version 11.5 (3445.9.1)");
    // The in-memory copy is the file without the call site; the system log gets the text unchanged,
    // and the prefixed line without its call site too.
    std::string shown = fileText();
    // 28 is the length of the text searched for: 19 characters of prefix with its space, 6 for
    // "fn:120", the line break and two tabs. Cutting out the call site joins the message to its
    // prefix, as the copy in memory has it.
    shown.replace(shown.find("[CV_logSQLUpdates] fn:120\n\t\t"), 28, "[CV_logSQLUpdates] ");
    EXPECT_EQ(logger->consoleLog(), shown);
    bool unchanged = false, withoutCallSite = false;
    // Searches all captured lines, since the header and other messages may stand before or between
    // the two looked for.
    for (const std::string& line : ns::SystemLog::capturedLines()) {
        if (line == "pellmar.pluginlog [Pellmar] \n\nfirst\nsecond\n") unchanged = true;
        if (line == "pellmar.pluginlog [Pellmar] [CV_logSQLUpdates] wrote 3 rows") withoutCallSite = true;
    }
    EXPECT_TRUE(unchanged);
    EXPECT_TRUE(withoutCallSite);
}

// The stamp is the line's time in the default zone to the millisecond, as the date pattern
// "yyyy-MM-dd HH:mm:ss.SSS" writes it.
TEST_F(CVLoggerTest, FileStampsAreTheTimeInTheDefaultZone) {
    auto logger = registered();
    ASSERT_TRUE(logger);
    // Dates count seconds from the start of 2001 and are negative before it. Near a billion,
    // neighbouring doubles lie about 0.0000001 seconds apart, so the fractions .999 and .007 are
    // not stored exactly and show whether the milliseconds are cut or rounded as the date pattern
    // does it. The last value does not fit into 32 bits.
    const ns::Date dates[] = {
        ns::Date{0.0},                            // 2001-01-01 00:00:00.000 UTC
        ns::Date{787013999.999},                  // a last millisecond, in July
        ns::Date{-978307200.0 + 1.0 / 1000 * 7},  // 1970, seven milliseconds in
        ns::Date{6311390400.25},                  // 2201, a quarter second in
    };
    for (const ns::Date& date : dates) {
        // The clock is set before the line is logged, and the queue is emptied before the next
        // round moves the clock, so no line can pick up the date of another.
        ns::Clock::setNowForTesting(date);
        logger->logString("at");
        logger->waitUntilWritten();
        const std::vector<std::string> file = lines(fileText());
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file.back(), ns::formatDate(date, "yyyy-MM-dd HH:mm:ss.SSS") + ": at") << date.seconds;
    }
    ns::Clock::setNowForTesting(std::nullopt);
}

TEST_F(CVLoggerTest, CallSiteGates) {
    // Has to be in place before the calls below: bug number 746 is taken from this name, so 746
    // passes and 747 does not. The branch gate compares the whole name, which is why "bugs/746"
    // stays silent.
    setBranch("bugs/#746_sorting");
    auto logger = registered();
    ASSERT_TRUE(logger);
    CVDefaults::sharedDefaults().setVolatileDefault("YES", kLogSQLUpdates);
    CVDefaults::sharedDefaults().setVolatileDefault("NO", kLogSearches);

    CVLog(kLogSQLUpdates, "key on %d", 1);
    CVLog(kLogSearches, "key off");
    CVLogBug(746, "bug on");
    CVLogBug(747, "bug off");
    CVLogBranch("bugs/#746_sorting", "branch on");
    CVLogBranch("bugs/746", "branch off");
    CVLogAlways("always");
    logger->waitUntilWritten();

    std::string log = logger->consoleLog();
    // Finding these lines also shows that the queue was written out, without which the absence of
    // the others would prove nothing.
    for (const char* on : {"[CV_logSQLUpdates] key on 1", "bug on", "[CV:bugs/#746_sorting] branch on", "[CV] always"})
        EXPECT_NE(log.find(on), std::string::npos) << on;
    EXPECT_NE(log.find("[CV " + kBeetle + " #746] bug on"), std::string::npos);
    for (const char* off : {"key off", "bug off", "branch off"}) EXPECT_EQ(log.find(off), std::string::npos) << off;
    // The call site is in the file for developers; the console, the log sheet and the system log,
    // which a person reads, name no code.
    EXPECT_NE(fileText().find("CVLoggerTest_CallSiteGates_Test::TestBody:"), std::string::npos) << fileText();
    // GoogleTest builds the class name from fixture and test name, and the call site carries it.
    // Whoever renames this test has to change these strings too, or the two checks for absence
    // would pass without testing anything.
    EXPECT_EQ(log.find("CallSiteGates_Test"), std::string::npos) << log;
    for (const std::string& line : ns::SystemLog::capturedLines())
        EXPECT_EQ(line.find("CallSiteGates_Test"), std::string::npos) << line;
}

// The header is written when the logger starts, so the old file, the installed bundle and the
// arguments are all prepared before the first call to sharedLogger.
TEST_F(CVLoggerTest, NewLoggerStartsTheFileAgainWithAHeader) {
    ASSERT_TRUE(ns::createDirectory(home_ + "/Library/Mail/PluginLogs", true));
    ASSERT_TRUE(ns::writeFileAtomically(logFile(), "previous run\n"));
    ASSERT_TRUE(ns::createDirectory(home_ + "/Library/Mail/Bundles", true));
    // The bundle is installed as a link, so that the header has to show the path it leads to and
    // not the path of the link.
    ASSERT_EQ(symlink(bundle_.c_str(), (home_ + "/Library/Mail/Bundles/Corvane.mailbundle").c_str()), 0);
    setArguments({"-CVlogSQLUpdates", "YES"});

    auto logger = CVLogger::sharedLogger();
    logger->waitUntilWritten();
    std::string text = fileText();
    EXPECT_EQ(text.find("previous run"), std::string::npos);
    EXPECT_NE(text.find("Loaded Mail Version 11.5 (3445.9.1)\n\t\tOS X Version 10.13.6 (17G65)"), std::string::npos);
    EXPECT_NE(text.find("\n\t\tInstalled Bundles:\n\t\t\t" + ns::resolveSymlinks(bundle_) + " (5.0b500)"),
              std::string::npos);
    // The leading dash of the argument is gone and its value stands beside it.
    EXPECT_NE(text.find("\n\t\tLaunch Arguments:\n\t\t\tCVlogSQLUpdates = YES"), std::string::npos);
    // The middle part of 10.13.6.
    EXPECT_EQ(logger->osVersion(), 13u);
}

TEST_F(CVLoggerTest, RegistrationKeepsOneLoggerPerProcess) {
    // First registration (or an empty slot): this plug-in's logger serves.
    auto ours = registered();
    ASSERT_TRUE(ours);
    ours->waitUntilWritten();
    size_t headers = ours->consoleLog().find("Loaded Mail Version");
    ASSERT_NE(headers, std::string::npos);

    // Registering again with the same version changes nothing and starts nothing.
    EXPECT_EQ(CVLogger::registerAsPluginLogger(), nullptr);
    EXPECT_EQ(CVpluginLogger(), ours);

    // A newer logger of another plug-in stays; an older one, or one without a version, is replaced.
    struct Case {
        std::optional<uint64_t> version;
        bool replaced;
    };
    // The expected results hold only while this plug-in's own version is above 1 and not above 3;
    // raising it means adjusting these rows.
    for (const Case& c : {Case{3, false}, Case{1, true}, Case{std::nullopt, true}}) {
        auto foreign = std::make_shared<ForeignLogger>(c.version);
        occupySlot(foreign);
        CVLogger::registerAsPluginLogger();
        // Compares pointers: after a replacement the slot holds the very logger from the start of
        // the test, not a second one.
        EXPECT_EQ(CVpluginLogger() == ours, c.replaced);
    }
    ours->waitUntilWritten();
    std::string text = fileText();
    // First and last position agree, so the header stands in the file once and no replacement has
    // started the file again.
    EXPECT_EQ(text.find("Loaded Mail Version"), text.rfind("Loaded Mail Version"));  // one header
}

// Every thread writes its own letter 200 times, so a line mixed from two threads shows at once.
TEST_F(CVLoggerTest, LinesFromManyThreadsStayWhole) {
    auto logger = registered();
    ASSERT_TRUE(logger);
    const int kThreads = 8, kLines = 50;
    std::vector<std::shared_ptr<ns::Thread>> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(ns::Thread::detach("logger-" + std::to_string(t), [t, logger] {
            // The temporary string lives until the call returns, so the text has to be formatted
            // within the call and not later on the queue.
            for (int i = 0; i < kLines; ++i)
                logger->log("thread %d line %d %s", t, i, std::string(200, 'a' + t).c_str());
        }));
    // All threads have to be done before the wait, or lines could still join the queue after it.
    for (auto& t : threads) t->join();
    logger->waitUntilWritten();

    // One letter and 199 repeats of the same make 200. The thread number is a single digit here,
    // which limits kThreads to 10.
    std::regex whole(R"(.*: thread (\d) line (\d+) ([a-z])\3{199})");
    std::set<std::string> seen;
    std::vector<int> lastLine(kThreads, -1);
    for (const std::string& line : lines(fileText())) {
        // Header lines come from the logger itself and do not fit the pattern.
        if (line.find(": thread ") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(m[3].str()[0], 'a' + t);
        EXPECT_GT(i, lastLine[t]);  // each thread's lines in call order
        lastLine[t] = i;
        seen.insert(line);
    }
    // Lines differ in thread and number, so 8 * 50 = 400 distinct ones mean that none was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(CVLoggerTest, AFileThatCannotBeOpenedIsReportedNotReplaced) {
    auto logger = registered();
    ASSERT_TRUE(logger);
    // The header must be written first; otherwise the queue might still be creating the file while
    // it is being replaced.
    logger->waitUntilWritten();
    // Something that is not a writable file now stands where the log was.
    ASSERT_TRUE(ns::removeItem(logFile()));
    ASSERT_TRUE(ns::createDirectory(logFile(), false));
    logger->logString("still kept in memory");
    logger->waitUntilWritten();
    bool dir = false;
    // The folder is still there, so the logger has not cleared it away to make room for its file,
    // and the next check shows that the copy in memory carries on without one.
    EXPECT_TRUE(ns::fileExists(logFile(), &dir) && dir);
    EXPECT_NE(logger->consoleLog().find("still kept in memory"), std::string::npos);
    const bool reported = cvtest::logged("Could not open the plug-in log " + logFile());
    EXPECT_TRUE(reported);

    // A log file that is merely gone is started again.
    ASSERT_TRUE(ns::removeItem(logFile()));
    // The logger needs no restart for this: the next line alone brings the file back.
    logger->logString("after removal");
    logger->waitUntilWritten();
    EXPECT_NE(fileText().find(": after removal\n"), std::string::npos);
}

TEST_F(CVLoggerTest, ExceptionHandlerLogsDescriptionAndCallStack) {
    auto logger = registered();
    ASSERT_TRUE(logger);
    // The file is read straight afterwards without waiting, because the handler has to have
    // written everything by the time it returns; a process about to end gets no later chance.
    CVLogger::exceptionHandler(std::make_exception_ptr(std::runtime_error("disk on fire")));
    std::string text = fileText();
    size_t at = text.find(": std::runtime_error: disk on fire\n\t\tCallStack:\n\t\t");
    ASSERT_NE(at, std::string::npos) << text;
    // The text from the match on splits into the description at 0, the CallStack heading at 1 and
    // the stack itself from 2.
    std::vector<std::string> after = lines(text.substr(at));
    ASSERT_GT(after.size(), 3u);
    EXPECT_EQ(after[2].rfind("\t\t", 0), 0u);
}

TEST_F(CVLoggerTest, UncaughtFailuresAreLoggedBeforeTheProcessEnds) {
    // In this style GoogleTest starts the test program anew for each death test instead of
    // carrying on in a fork, which would hold locks but not the other threads of this process. The
    // expected texts are compared with the child's standard error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("CORVANE_SYSLOG_STDERR", "1", 1);
            CVLogger::registerAsPluginLogger();
            // Nothing catches an exception that leaves a thread's function.
            std::thread([] { throw std::logic_error("nobody caught me"); }).join();
        },
        "std::logic_error: nobody caught me\nCallStack:");
    // Fatal signals: the prepared line and call stack, then the signal's own default end.
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        // The expected text is a regular expression, hence the escaped parentheses around the
        // signal's description.
        const std::string expected =
            "Fatal signal " + std::to_string(signalNumber) + " \\(" + strsignal(signalNumber) + "\\)\n\t\tCallStack:";
        // Demands an end by the signal itself and not by an exit code: the handler has to report
        // and then let the signal take its default course.
        EXPECT_EXIT(
            {
                CVLogger::registerAsPluginLogger();
                std::raise(signalNumber);
            },
            testing::KilledBySignal(signalNumber), expected);
    }
}

TEST_F(CVLoggerTest, BuildBranchAndBugNumber) {
    struct Case {
        std::optional<std::string> branch;
        std::optional<std::string> text;
        int64_t number;
    };
    // The number's text runs up to the first underscore, so "rm/#7_a_b" gives 7. Case does not
    // matter, and RM goes without the number sign too. Text and number may part ways: "12x" is
    // kept whole but counts as 12, and "abc" counts as 0. "bugs/1202", with neither sign nor
    // underscore, has no bug number.
    const Case cases[] = {
        {"bugs/#1202_list-sort", "1202", 1202},
        {"BUGS/#1202_x", "1202", 1202},
        {"RM/1315_fix", "1315", 1315},
        {"rm/#7_a_b", "7", 7},
        {"BUGS/#abc_x", "abc", 0},
        {"BUGS/#12x_y", "12x", 12},
        {"bugs/1202", std::nullopt, 0},
        {"feature/1347", std::nullopt, 0},
        {"master", std::nullopt, 0},
        {std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch.value_or("(no branch)"));
        // A row without a branch writes an empty value, so that the name from the row before does
        // not stay in place.
        setInfoValue("QUENBRYBuildBranch", c.branch ? ns::Value(*c.branch) : ns::Value());
        EXPECT_EQ(CVgitBranch(), c.branch);
        EXPECT_EQ(CVgitBugNumString(), c.text);
        EXPECT_EQ(CVgitBugNum(), c.number);
        // Holds for 0 as well: a build without a bug number matches bug 0.
        EXPECT_TRUE(CVisGitBugNum(c.number));
        EXPECT_EQ(CVisGitBranch("bugs/1202"), c.branch == std::optional<std::string>("bugs/1202"));
    }
    setInfoValue("QUENBRYBuildSHA", "abc1234");
    EXPECT_EQ(CVDefaults::buildCommit(), std::optional<std::string>("abc1234"));
}

TEST_F(CVLoggerTest, OlderLogger) {
    // Its lines reach the plug-in log as always-on lines: what follows the "[CV] " prefix.
    auto systemLines = [] {
        std::vector<std::string> out;
        for (const std::string& line : ns::SystemLog::capturedLines()) {
            // Takes only lines that carry both the plain prefix and the word " line " of the older
            // format; 5 is the length of "[CV] ".
            size_t prefix = line.find("[CV] ");
            if (line.find(" line ") != std::string::npos && prefix != std::string::npos)
                out.push_back(line.substr(prefix + 5));
        }
        // Cleared after reading, so that each call returns what was logged since the one before.
        ns::SystemLog::clearCaptured();
        return out;
    };
    MLog::resetForTesting();
    // The three values are a text, a number and a boolean, and the calls below show that "YES" and
    // 1 both count as on.
    writePreferences("quenbry.Corvane.plist", {{"logA", "YES"}, {"logB", 1}, {"logC", false}});
    // Several keys are separated by a bar, and one that is on is enough. The line names the last
    // key that is on: logB here, but logA in the next call, where logC is off.
    MLog::logForKey("logA|logB", __FILE__, "fn", 12, "hello %s", "there");
    MLog::logForKey("logA|logC", __FILE__, "fn", 13, "first only");
    MLog::logForKey("logC", __FILE__, "fn", 14, "none");
    EXPECT_EQ(systemLines(),
              (std::vector<std::string>{"(logB)fn line 12\n     hello there", "(logA)fn line 13\n     first only"}));

    setLogLevel(0);
    MLog::logWithOptions(0, __FILE__, "fn", 1, "always");
    MLog::logWithOptions(4, __FILE__, "fn", 2, "level off");
    // Levels are bits: 4 | 1 contains 4, so the call with option 4 passes now, while at level 0
    // only option 0 did.
    setLogLevel(4 | 1);
    MLog::logWithOptions(4, __FILE__, "fn", 3, "level on");
    // The main switch outranks the level and silences even option 0.
    MLog::setLogOn(false);
    MLog::logWithOptions(0, __FILE__, "fn", 4, "switched off");
    MLog::setLogOn(true);
    EXPECT_EQ(systemLines(), (std::vector<std::string>{"fn line 1\n     always", "fn line 3\n     level on"}));
    setLogLevel(0);
}

}  // namespace
