// The plug-in's rules file beside the host's: where the rules are read from, what a write leaves in
// the support folder (file, backup, settings-sync copy, active states, the host's junk and calendar
// rules apart), and the rules-read flag with its notice.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageRouterRules.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

ns::Value rule(const std::string& id, bool active, const char* special = nullptr) {
    ns::Dictionary d{
        {"RuleId", ns::Value(id)},
        {"Active", ns::Value(active)},
        {"Criteria",
         ns::Value(ns::Array{ns::Dictionary{{"Header", ns::Value("Subject")}, {"Expression", ns::Value("x")}}})}};
    if (special) d[special] = ns::Value(true);
    return ns::Value(std::move(d));
}

std::vector<std::string> idsOf(const ns::Array& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r["RuleId"].stringValue());
    return out;
}

class RulesFileTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        mail::LibraryDatabase::setMailFolder(CVmailV2Path());
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(int64_t{0}), "settingsSyncMethod");
        router_ = mail::MFMessageRouter::cls();
        CVInstallMessageRouter();
        support_ = *CVquenbryPathCreateIfNeeded();
        sync_ = *CVquenbrySyncSettingsPathCreateIfNeeded();
    }
    void TearDown() override {
        CVUninstallMessageRouter();
        mail::MessageRouterRules::setRules({});
        mail::LibraryDatabase::setMailFolder("");
        TempHomeTest::TearDown();
    }
    ns::Array read() { return objc::send<ns::Array>(router_, "_readRulesFromDisk"); }
    static void writePlist(const std::string& path, const ns::Value& value) {
        ASSERT_TRUE(ns::createDirectory(ns::deletingLastPathComponent(path), true));
        ASSERT_TRUE(ns::writePropertyListFile(path, value));
    }
    objc::Class router_ = nullptr;
    std::string support_, sync_;
};

TEST_F(RulesFileTest, ReadingTakesThePluginsFileFirstAndAddsTheHostsJunkRule) {
    // No plug-in file: the host's own rules, with no junk step and no active states.
    writePlist(mail::MessageRouterRules::rulesPath(), ns::Array{rule("host", true)});
    writePlist(mail::MessageRouterRules::unsyncedPath(), ns::Array{rule("junk", true, "IsOneAndOnlyJunkRule")});
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"host", "junk"}));

    // An empty "rules" counts as found: only the host's junk rule joins it.
    writePlist(support_ + "/CorvaneInboxRules.plist", ns::Dictionary{{"rules", ns::Value(ns::Array{})}});
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"junk"}));

    // The support file's rules, each with its active state from the states file.
    writePlist(support_ + "/CorvaneInboxRules.plist",
               ns::Dictionary{{"rules", ns::Value(ns::Array{rule("a", true), rule("b", true)})}});
    writePlist(support_ + "/CorvaneInboxRulesActiveStates.plist", ns::Dictionary{{"b", ns::Value(false)}});
    auto rules = read();
    ASSERT_EQ(idsOf(rules), (std::vector<std::string>{"a", "b", "junk"}));
    EXPECT_TRUE(rules[0]["Active"].boolValue());
    EXPECT_FALSE(rules[1]["Active"].boolValue());

    // With settings sync, the sync copy comes first; a bare array without "RuleId" is passed over.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(int64_t{2}), "settingsSyncMethod");
    writePlist(sync_ + "/CorvaneInboxRules.plist", ns::Array{ns::Dictionary{{"Name", ns::Value("x")}}});
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"a", "b", "junk"}));
    writePlist(sync_ + "/CorvaneInboxRules.plist", ns::Array{rule("synced", true)});
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"synced", "junk"}));
}

TEST_F(RulesFileTest, WritingKeepsActiveStatesAndTheHostsOwnRulesApart) {
    mail::MessageRouterRules::setRules(
        ns::Array{rule("a", true), rule("b", false), rule("junk", true, "IsOneAndOnlyJunkRule")});
    objc::send(router_, "_synchronouslyWriteRulesToDisk");
    auto file = ns::readPropertyListFile(support_ + "/CorvaneInboxRules.plist");
    ASSERT_TRUE(file);
    EXPECT_EQ(idsOf((*file)["rules"].asArray()), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE((*file)["rules"].asArray()[0].asDictionary().count("Active"));
    EXPECT_EQ((*file)["version"].integerValue(), 1);
    EXPECT_EQ(ns::readPropertyListFile(sync_ + "/CorvaneInboxRules.plist"), file);
    auto states = ns::readPropertyListFile(support_ + "/CorvaneInboxRulesActiveStates.plist");
    ASSERT_TRUE(states);
    EXPECT_EQ(states->asDictionary().size(), 3u);
    EXPECT_FALSE((*states)["b"].boolValue());
    // The host wrote its own files too, the junk rule in its unsynchronised one.
    EXPECT_EQ(idsOf(ns::readPropertyListFile(mail::MessageRouterRules::unsyncedPath())->asArray()),
              (std::vector<std::string>{"junk"}));
    EXPECT_FALSE(ns::fileExists(support_ + "/CorvaneInboxRules.plist.backup"));

    // The next write keeps the previous file as the backup.
    mail::MessageRouterRules::setRules(ns::Array{rule("c", true), rule("junk", true, "IsOneAndOnlyJunkRule")});
    objc::send(router_, "_synchronouslyWriteRulesToDisk");
    auto backup = ns::readPropertyListFile(support_ + "/CorvaneInboxRules.plist.backup");
    ASSERT_TRUE(backup);
    EXPECT_EQ(idsOf((*backup)["rules"].asArray()), (std::vector<std::string>{"a", "b"}));

    // What was written is what the next start reads, active states included.
    auto rules = read();
    EXPECT_EQ(idsOf(rules), (std::vector<std::string>{"c", "junk"}));
    EXPECT_TRUE(rules[0]["Active"].boolValue());
}

TEST_F(RulesFileTest, SetUpSetsTheRulesReadFlagAndPostsTheNotice) {
    int notices = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(kCorvaneRulesDidFinishLoading,
                                                                     [&](const ns::Notification&) { ++notices; });
    objc::send<ns::Array>(router_, "_setupSortRules");
    EXPECT_TRUE(CVRulesHaveBeenRead());
    EXPECT_TRUE(objc::send<bool>(router_, "cvRulesHaveBeenRead"));
    EXPECT_EQ(notices, 0) << "posted on the main queue, not inside the set-up";
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(notices, 1);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
