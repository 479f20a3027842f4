#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "src/foundation/settings/CVSettingsFileLock.h"
#include "src/updater/UpdateCheck.h"
#include "src/updater/UpdaterHelper.h"
#include "tests/support/ThreadGuards.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"

namespace fs = std::filesystem;

namespace {

class UpdaterHelperTest : public CVTestEnvironment {
protected:
    void writePreferences(const std::string& folder, const std::string& body) {
        fs::create_directories(home_ + "/Library/" + folder);
        std::ofstream(home_ + "/Library/" + folder + "/quenbry.Corvane.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" << body << "</dict></plist>";
    }
};

TEST_F(UpdaterHelperTest, TheTargetIsTheBundleAroundTheHelperElseTheBundlePathArgument) {
    const std::string bundle = home_ + "/Library/Mail/Bundles/Corvane.mailbundle";
    EXPECT_EQ(UpdaterHelper::targetBundlePath(bundle + "/Contents/Resources/CorvaneUpdater.app/Contents/MacOS"),
              bundle);
    EXPECT_EQ(UpdaterHelper::targetBundlePath(home_ + "/Other.MailBundle/x"), home_ + "/Other.MailBundle");
    EXPECT_FALSE(UpdaterHelper::targetBundlePath(home_ + "/bin/CorvaneUpdater"));
    setArguments({"-bundlePath", bundle});
    EXPECT_EQ(UpdaterHelper::targetBundlePath(home_ + "/bin/CorvaneUpdater"), bundle);

    EXPECT_TRUE(UpdaterHelper::isBackgroundRun({"CorvaneUpdater", "-background"}));
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"CorvaneUpdater"}, {"CorvaneUpdater", "-bundlePath", "-background"}, {"CorvaneUpdater", "background"}})
        EXPECT_FALSE(UpdaterHelper::isBackgroundRun(arguments)) << arguments.size();
}

TEST_F(UpdaterHelperTest, TheFeedIsChosenFromTheInfoAndTheSettings) {
    const ns::Value info(ns::Dictionary{{"UPFeedURL", ns::Value("https://updates.example/release.xml")},
                                        {"UPBetaFeedURL", ns::Value("https://updates.example/beta.xml")}});
    const ns::Value noBeta(ns::Dictionary{{"UPFeedURL", ns::Value("https://updates.example/release.xml")}});
    struct Case {
        const char* name;
        ns::Value info;
        ns::Dictionary preferences;
        std::string feed;
    };
    for (const auto& c : std::vector<Case>{
             {"release", info, {}, "https://updates.example/release.xml"},
             {"beta", info, {{"UPCheckForBetaBuilds", ns::Value(true)}}, "https://updates.example/beta.xml"},
             {"beta without its address",
              noBeta,
              {{"UPCheckForBetaBuilds", ns::Value(true)}},
              "https://updates.example/release.xml"},
             {"alternative over beta",
              info,
              {{"UPCheckForBetaBuilds", ns::Value(true)},
               {"UPAlternativeFeedURL", ns::Value("https://mirror/feed.xml")}},
              "https://mirror/feed.xml"},
             {"empty alternative",
              info,
              {{"UPAlternativeFeedURL", ns::Value("")}},
              "https://updates.example/release.xml"},
         })
        EXPECT_EQ(UpdaterHelper::feedURL(c.info, c.preferences), c.feed) << c.name;
    EXPECT_TRUE(UpdaterHelper::isAcceptableFeedURL("https://mirror/feed.xml"));
    for (const char* url : {"http://mirror/feed.xml", "file:///tmp/feed.xml", "https:feed", ""})
        EXPECT_FALSE(UpdaterHelper::isAcceptableFeedURL(url)) << url;
}

TEST_F(UpdaterHelperTest, SettingsComeFromTheContainerFirstAndAreCachedForTenSeconds) {
    writePreferences("Preferences", "<key>UPEnableAutomaticChecks</key><true/>");
    EXPECT_EQ(UpdaterHelper::preferenceFilePath("quenbry.Corvane"),
              home_ + "/Library/Preferences/quenbry.Corvane.plist");
    writePreferences("Containers/com.apple.mail/Data/Library/Preferences",
                     "<key>UPEnableAutomaticChecks</key><false/>");
    EXPECT_EQ(UpdaterHelper::preferenceFilePath("quenbry.Corvane"),
              home_ + "/Library/Containers/com.apple.mail/Data/Library/Preferences/quenbry.Corvane.plist");

    UpdaterHelper helper;
    EXPECT_FALSE(helper.defaultForKey("UPEnableAutomaticChecks", "quenbry.Corvane").boolValue())
        << "only the container's file is read";
    writePreferences("Containers/com.apple.mail/Data/Library/Preferences", "<key>UPEnableAutomaticChecks</key><true/>");
    ns::Clock::advanceForTesting(5);
    EXPECT_FALSE(helper.defaultForKey("UPEnableAutomaticChecks", "quenbry.Corvane").boolValue()) << "cached";
    ns::Clock::advanceForTesting(6);
    EXPECT_TRUE(helper.defaultForKey("UPEnableAutomaticChecks", "quenbry.Corvane").boolValue()) << "read again";
    EXPECT_TRUE(helper.defaultForKey("missing", "quenbry.Corvane").isNull());
}

TEST_F(UpdaterHelperTest, ASettingIsWrittenUnderTheSettingsLockIntoAFreshReadOfTheFile) {
    UpdaterHelper helper;
    const std::string path = home_ + "/Library/Preferences/quenbry.Corvane.plist";
    EXPECT_FALSE(helper.setDefault(ns::Value(true), "UPSendProfileInfo", "quenbry.Corvane"));
    EXPECT_FALSE(fs::exists(path)) << "no file: nothing written";

    writePreferences("Preferences",
                     "<key>checkForUpdates</key><true/><key>UPAlternativeFeedURL</key><string>x</string>");
    EXPECT_FALSE(helper.defaultForKey("UPSendProfileInfo", "quenbry.Corvane").boolValue());
    // The plug-in holds the lock and writes a key of its own meanwhile; the updater's write waits
    // for it and keeps that key.
    cvtest::Gate release;
    std::atomic<bool> holding{false};
    cvtest::JoinedThread plugIn([&] {
        CVSettingsFileLock lock(path);
        holding = true;
        release.wait();
        writePreferences("Preferences",
                         "<key>checkForUpdates</key><true/><key>UPAlternativeFeedURL</key><string>x</string>"
                         "<key>fromThePlugIn</key><integer>7</integer>");
    });
    while (!holding) std::this_thread::yield();
    cvtest::JoinedThread updater(
        [&] { EXPECT_TRUE(helper.setDefault(ns::Value(true), "UPSendProfileInfo", "quenbry.Corvane")); });
    release.open();
    updater.join();
    EXPECT_TRUE(helper.defaultForKey("UPSendProfileInfo", "quenbry.Corvane").boolValue()) << "the cache was dropped";
    const auto written = ns::readPropertyListFile(path);
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["fromThePlugIn"].integerValue(), 7);
    EXPECT_TRUE((*written)["checkForUpdates"].boolValue());

    EXPECT_TRUE(helper.setDefault(ns::Value(), "UPAlternativeFeedURL", "quenbry.Corvane"));
    EXPECT_FALSE(ns::readPropertyListFile(path)->asDictionary().count("UPAlternativeFeedURL")) << "null removes";

    std::ofstream(path) << "not a property list";
    EXPECT_FALSE(helper.setDefault(ns::Value(true), "UPSendProfileInfo", "quenbry.Corvane"));
    EXPECT_EQ(ns::readFile(path), "not a property list") << "an unreadable file is left as it is";
}

// A feed address may carry a user name and password, however written: neither the check's lines
// nor its refusal show them, and its scheme counts in any letter case.
TEST_F(UpdaterHelperTest, AFeedAddressIsLoggedWithoutItsCredentials) {
    // Nothing listens on port 1, so each check ends at the fetch, or before it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Https://alice:Qz@localhost/Wv9Kp@127.0.0.1:1/feed.xml", "update refused: feed: "},
        {"HTTPS://alice:Qz%40localhost%2FWv9Kp@127.0.0.1:1/feed.xml", "update refused: feed: "},
        {"http://alice:Qz@localhost/Wv9Kp@127.0.0.1:1/feed.xml",
         "update refused: the feed is not an https address: http://127.0.0.1:1/feed.xml"},
    };
    const std::string infoPath = bundle_ + "/Contents/Info.plist";
    for (const auto& [feed, refusal] : cases) {
        SCOPED_TRACE(feed);
        auto info = ns::readPropertyListFile(infoPath);
        ASSERT_TRUE(info && info->isDictionary());
        ns::Dictionary changed = info->asDictionary();
        changed["UPFeedURL"] = ns::Value(feed);
        ASSERT_TRUE(ns::writePropertyListFile(infoPath, ns::Value(changed)));
        ns::SystemLog::clearCaptured();
        UpdaterHelper helper;
        const UpdateCheckOutcome outcome = CVRunUpdateCheck(bundle_, false, helper);
        EXPECT_EQ(outcome.kind, UpdateCheckOutcome::Kind::Refused);
        std::string lines;
        for (const auto& line : ns::SystemLog::capturedLines()) lines += line + "\n";
        EXPECT_NE(lines.find(refusal), std::string::npos) << lines;
        EXPECT_NE(lines.find("feed " + feed.substr(0, feed.find("://") + 3) + "127.0.0.1:1/feed.xml"),
                  std::string::npos)
            << lines;
        for (const char* secret : {"alice", "Qz", "Wv9Kp", "localhost"})
            EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in\n" << lines;
    }
}

}  // namespace
