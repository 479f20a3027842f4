// The helper the plug-in starts, end to end: a file tag another application sets on a message file
// becomes the message's keyword, and the helper ends when the host quits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "corvane/BuildPaths.h"
#include "platform/application/Workspace.h"
#include "platform/filetags/FileTags.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/HomeProcesses.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

bool alive(int pid) {
    const auto stat = ns::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class HelperFileTagTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.running()) << bus_.error();
        mail_ = home_.path() + "/Library/Mail";
        messages_ = emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX"}, 2));
        ASSERT_EQ(messages_.size(), 2u);
        mailhosttest::installBundle(mail_);
        const std::string scripts = home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts";
        fs::create_directories(scripts);
        fs::copy_file(std::string(CORVANE_BINARY_DIR) + "/bin/CorvaneHelperLauncher",
                      scripts + "/CorvaneHelperLauncher");
        fs::create_directories(home_.path() + "/Library/Preferences");
        ASSERT_TRUE(
            ns::writePropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist",
                                      ns::Value(ns::Dictionary{{"recognizeOpenMetaTags", ns::Value(true)},
                                                               {"launchCorvaneHelperAtLogin", ns::Value(false)}})));
        options_ = mailhosttest::hostTaskOptions(home_.path());
        (*options_.env)["CORVANE_FSEVENTS_LATENCY"] = "0.2";  // the streams' gathering time, shortened
    }
    // The helper and the launcher runs the host started may outlive it: ended, and gone before the
    // home is removed.
    void TearDown() override {
        EXPECT_TRUE(cvtest::endProcessesRunningFrom(home_.path())) << "a launcher run or helper outlived the test";
    }
    // Helpers listed as running; with finished, only those whose file watcher is already in place.
    std::vector<int> helperPids(bool finished = false) const {
        std::vector<int> pids;
        for (const auto& app :
             ns::Workspace::runningApplicationsIn(home_.path() + "/Library/Caches/corvane-running-applications"))
            if (app.bundleIdentifier == "quenbry.CorvaneHelper" && alive(app.processIdentifier) &&
                (!finished || app.finishedLaunching))
                pids.push_back(app.processIdentifier);
        return pids;
    }
    ns::Value ctl(const std::vector<std::string>& args) {
        const auto run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", args, options_);
        return ns::parseJSON(run.stdout).value_or(ns::Value());
    }

    // The host and the helper of this test talk on a bus of their own: a helper of an earlier test
    // that is still on its way out hears none of their notices. Made first, it goes last.
    cvtest::PrivateSessionBus bus_;
    cvtest::TestHome home_{"cv-helper-filetags-"};
    std::string mail_;
    std::vector<emlxgen::Message> messages_;
    ns::TaskOptions options_;
};

TEST_F(HelperFileTagTest, AFileTagSetElsewhereBecomesTheMessagesKeywordAndTheHelperEndsWithTheHost) {
    ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options_);
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(mailhosttest::waitForTagRowsOfEveryMessage(home_.path()));
    // The pid comes from the look that found it: a second look may find none (a helper that quit).
    // A change made before its watcher is in place would go unseen, so wait for it to have finished
    // launching.
    std::vector<int> pids;
    ASSERT_TRUE(ns::RunLoop::main().runUntil(
        [&] {
            pids = helperPids(true);
            return !pids.empty();
        },
        60))
        << "the launcher started it and it watches the mail folder";
    const int helper = pids.front();

    // The plug-in writes the message's tags and stamps its file; then another application tags it.
    const emlxgen::Message& message = messages_[0];
    const std::string id = std::to_string(message.libraryID);
    ASSERT_TRUE(
        ctl({"--wait", "30", "set \"Corvane Keywords\" of message " + id + " to [\"Alpha\"]"})["ok"].boolValue());
    const auto stamped = [&] {
        const auto item = filetags::metadataItemForPath(message.path);
        return item && item->attributes.count(filetags::kCorvaneTimeStampName) > 0;
    };
    ASSERT_TRUE(ns::RunLoop::main().runUntil(stamped, 60)) << message.path;
    ASSERT_TRUE(ctl({"--wait", "60", "idle"})["ok"].boolValue()) << "the message file and its attributes are written";
    // The helper's own pass over the plug-in's write may bring the attributes in line and stamp the
    // file again; tags set before that stamp, or within its second, count as older. Its pass is over
    // once the attributes hold the plug-in's keyword and no write is under way (a stamp in the
    // distant future marks one).
    std::optional<ns::Date> stamp;
    const auto settled = [&] {
        const auto item = filetags::metadataItemForPath(message.path);
        if (!item || !item->attributes.count("kMDItemKeywords") ||
            !(item->attributes.at("kMDItemKeywords") == ns::Value(ns::Array{ns::Value("Alpha")})))
            return false;
        stamp = filetags::timeStampFromValue(item->attributes.at(filetags::kCorvaneTimeStampName));
        return stamp && stamp->seconds < 63113904000.0;  // 4001-01-01
    };
    ASSERT_TRUE(ns::RunLoop::main().runUntil(settled, 60)) << message.path;
    // Another application tags the file once, at a time past the stamp's second and past now (the
    // helper may stamp the file again after the look above, at its own now): the tags, then their
    // time, as a reader between the two writes would find nothing newer.
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value(ns::Array{ns::Value("Beta"), ns::Value("Gamma")}),
                                               filetags::kUserTagsName, message.path));
    const double tagTime = std::max(std::floor(stamp->seconds), std::floor(ns::Clock::now().seconds)) + 1;
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value(ns::Date{tagTime}), filetags::kUserTagTimeName, message.path));
    const ns::Value wanted(ns::Array{ns::Value("Beta"), ns::Value("Gamma")});
    const auto keywords = [&] { return ctl({"get \"Corvane Keywords\" of message " + id})["result"]; };
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return keywords() == wanted; }, 60)) << ns::toJSON(keywords());
    // The request file goes once its change is taken, which may be just after the keywords show it.
    EXPECT_TRUE(ns::RunLoop::main().runUntil(
        [&] { return ns::contentsOfDirectory(mail_ + "/Quenbry/OpenMetaUpdates").empty(); }, 60))
        << "the request was taken";

    const auto quitAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(ctl({"--wait", "10", "quit"})["ok"].boolValue());
    host.waitUntilExit();
    ns::RunLoop::main().runUntil([&] { return !alive(helper); }, 30);
    EXPECT_FALSE(alive(helper)) << "the helper ended with the host";
    // Recorded, not asserted: how soon it ended depends on the machine's load.
    RecordProperty("helperEndSeconds",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - quitAt).count()));
}

}  // namespace
