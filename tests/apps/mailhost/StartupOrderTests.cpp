// The real bundle in mailhost through start-up: the steps in their order, the helper and update
// launcher argument vectors, the "message" handler, the welcome step and the once-only steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

class StartupOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::Options options;
        options.outputFolder = mail_ + "/V5";
        options.mailboxes = {"INBOX"};
        options.messagesPerMailbox = 2;
        options.seed = 17;
        options.envelopeIndex = true;
        emlxgen::generate(options);
        const std::string bundle = mail_ + "/Bundles/Corvane.mailbundle";
        fs::create_directories(mail_ + "/Bundles");
        fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", bundle, fs::copy_options::recursive);
        // A build made for bug 1359 writes the launch and accounts steps to the log.
        const std::string info = bundle + "/Contents/Info.plist";
        ns::Dictionary dictionary = ns::readPropertyListFile(info)->asDictionary();
        dictionary["QUENBRYBuildBranch"] = ns::Value("bugs/#1359_startup");
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dictionary)));
        // The launcher stand-in records each argument vector on one line.
        const std::string scripts = home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts";
        fs::create_directories(scripts);
        recorder_ = home_.path() + "/launcher-calls.txt";
        std::ofstream launcher(scripts + "/CorvaneHelperLauncher");
        launcher << "#!/bin/sh\necho \"$*\" >> '" << recorder_ << "'\n";
        launcher.close();
        fs::permissions(scripts + "/CorvaneHelperLauncher", fs::perms::owner_all);
    }

    ns::TaskResult runScript(const std::vector<std::string>& arguments, const std::vector<std::string>& lines,
                             std::vector<ns::Value>* replies) {
        const std::string script = home_.path() + "/script.txt";
        std::ofstream out(script);
        for (const auto& line : lines) out << line << "\n";
        out.close();
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["HOME"] = home_.path();
        env.erase("CORVANE_PLUGIN_BUNDLE");
        env.erase("CORVANE_SYSTEM_ROOT");
        ns::TaskOptions options;
        options.env = env;
        std::vector<std::string> argv{"--script", script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ns::TaskResult result = ns::Task::run(kBin + "mailhost", argv, options);
        std::istringstream in(result.stdout);
        for (std::string line; std::getline(in, line);)
            if (auto value = ns::parseJSON(line)) replies->push_back(*value);
        return result;
    }

    std::vector<std::string> launcherCalls() const {
        std::vector<std::string> calls;
        std::ifstream in(recorder_);
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }

    cvtest::TestHome home_{"cv-startup-"};
    std::string mail_;
    std::string recorder_;
};

// Index of the first log line containing the text, or -1.
long indexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

long countOf(const std::vector<std::string>& lines, const std::string& text) {
    long n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

TEST_F(StartupOrderTest, RunsItsStepsInOrderAndTheHostsMomentsOnce) {
    std::vector<ns::Value> replies;
    const auto run =
        runScript({"-CVlogSQLUpdates", "YES", "-CVother", "x"},
                  {"complete deferred account initialization",
                   "post \"MVMailApplicationDidFinishLaunchingNotification\" from background", "log 1000", "quit"},
                  &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 4u) << run.stdout;
    EXPECT_EQ(replies[0]["result"].integerValue(), 2);  // the host's own step ran twice
    std::vector<std::string> log;
    for (const auto& line : replies[2]["result"].asArray()) log.push_back(line.stringValue());

    const std::vector<std::string> order{"Loaded Corvane Bundle",        "loadScriptingTerms absent",
                                         "Mail did finish loading",      "Mail accounts have finished loading",
                                         "installMessageRouter absent",  "performInitialSettingsSync absent",
                                         "showing the first-run welcome"};
    long previous = -1;
    for (const auto& step : order) {
        const long at = indexOf(log, step);
        EXPECT_GT(at, previous) << step << "\n" << run.stderr;
        previous = at;
    }
    EXPECT_EQ(countOf(log, "Mail accounts have finished loading"), 1);
    // Once at launch, once more for the notification posted from another thread (run on the main thread).
    EXPECT_EQ(countOf(log, "Mail did finish loading"), 2);

    // The helper got only the log setting; one silent update check at start-up and, with
    // "checkForUpdates" on by default, the first of the daily ones when the accounts loaded. The
    // launcher runs beside the host, so its records come in any order.
    ns::RunLoop::main().runUntil([this] { return launcherCalls().size() >= 3; }, 30);
    auto calls = launcherCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"relaunch -logSQLUpdates YES", "updater -background", "updater -background"}));

    auto handlers = ns::readPropertyListFile(home_.path() + "/Library/Preferences/com.apple.LaunchServices.plist");
    ASSERT_TRUE(handlers);
    EXPECT_EQ((*handlers)["LSHandlers"]["message"].stringValue(), "com.apple.mail");
    auto settings = ns::readPropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist");
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["seenWelcomeVersion"].integerValue(), 5);
}

TEST_F(StartupOrderTest, AMissingLauncherScriptIsLoggedAndStartUpGoesOn) {
    fs::remove(home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts/CorvaneHelperLauncher");
    std::vector<ns::Value> replies;
    const auto run = runScript({}, {"log 1000", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 2u);
    std::vector<std::string> log;
    for (const auto& line : replies[0]["result"].asArray()) log.push_back(line.stringValue());
    EXPECT_GE(indexOf(log, "Couldn't Launch CorvaneHelper"), 0);
    EXPECT_GE(indexOf(log, "Couldn't check for Corvane Updates - Could not find CorvaneUpdaterLauncher"), 0);
    EXPECT_GT(indexOf(log, "Mail accounts have finished loading"), indexOf(log, "Couldn't Launch CorvaneHelper"));
}

}  // namespace

namespace {

// The titles of a described menu's items ("---" for a separator).
std::vector<std::string> itemTitles(const ns::Value& menu) {
    std::vector<std::string> titles;
    for (const auto& item : menu["items"].asArray())
        titles.push_back(item["separator"].boolValue() ? "---" : item["title"].stringValue());
    return titles;
}

ns::Value describedSubmenu(const ns::Value& menu, const std::string& title) {
    for (const auto& item : menu["items"].asArray())
        if (item["title"].stringValue() == title) return item["submenu"];
    return ns::Value();
}

}  // namespace

TEST_F(StartupOrderTest, TheMenusCommandShowsTheCorvaneItemByTheHostsLayout) {
    struct Case {
        std::vector<std::string> arguments;
        const char* after;  // "" = the "Corvane" item is in no menu
    };
    const Case cases[] = {{{}, "Mark"},
                          {{"-MailHostMenuWithout", "147"}, "Apply Rules"},
                          {{"-MailHostMenuWithout", "147,reapplySortingRules:"}, ""}};
    for (const Case& c : cases) {
        std::vector<ns::Value> replies;
        const auto run = runScript(c.arguments,
                                   {"complete deferred account initialization", "menus",
                                    "menu \"Message\" \"Corvane\" \"Clear All Tags\"", "quit"},
                                   &replies);
        ASSERT_EQ(run.exitStatus, 0) << run.stderr;
        ASSERT_EQ(replies.size(), 4u) << run.stdout;
        const ns::Value main = replies[1]["result"];
        const auto message = itemTitles(describedSubmenu(main, "Message"));
        auto at = std::find(message.begin(), message.end(), "Corvane");
        if (*c.after) {
            ASSERT_NE(at, message.end()) << c.after;
            EXPECT_EQ(*(at - 1), c.after);
            EXPECT_TRUE(replies[2]["ok"].boolValue())
                << "chosen through the principal object, which finds no responder";
        } else {
            EXPECT_EQ(at, message.end());
            EXPECT_FALSE(replies[2]["ok"].boolValue());
        }
        // This build's branch is not a release one: the debug menu closes the menu bar.
        EXPECT_EQ(itemTitles(main).back(), "CV Debug");
        EXPECT_EQ(itemTitles(describedSubmenu(main, "Mail"))[1], "Corvane");
    }
}
