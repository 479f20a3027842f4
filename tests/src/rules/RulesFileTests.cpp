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
#include "corvane/BuildPaths.h"
#include "platform/application/Application.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MailApp.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "src/tagdata/CVTagDataServices.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

// Builds the smallest rule these tests need. `special`, when given, names one more key set to
// true, such as "IsOneAndOnlyJunkRule"; null leaves it out. "Active" is put in for each rule, so a
// test can tell whether a write took it away again.
ns::Value rule(const std::string& id, bool active, const char* special = nullptr) {
    ns::Dictionary d{
        {"RuleId", ns::Value(id)},
        {"Active", ns::Value(active)},
        {"Criteria",
         ns::Value(ns::Array{ns::Dictionary{{"Header", ns::Value("Subject")}, {"Expression", ns::Value("x")}}})}};
    if (special) d[special] = ns::Value(true);
    return ns::Value(std::move(d));
}

// Keeps the order of the rules, so a comparison with its result checks order as well as
// membership.
std::vector<std::string> idsOf(const ns::Array& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r["RuleId"].stringValue());
    return out;
}

// The router class, the rules list and the mail folder belong to the whole process, not to a test
// object, so TearDown has to undo what SetUp and the tests leave in them.
class RulesFileTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        mail::LibraryDatabase::setMailFolder(CVmailV2Path());
        // Settings sync starts switched off, so reads begin with the support file until a test
        // sets 2. A write still leaves a copy in the sync folder with this value.
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(int64_t{0}), "settingsSyncMethod");
        router_ = mail::MFMessageRouter::cls();
        CVInstallMessageRouter();
        // Taken once per test. The debug-build test later changes what this call returns, and
        // `support_` goes on naming the ordinary folder there.
        support_ = *CVquenbryPathCreateIfNeeded();
        sync_ = *CVquenbrySyncSettingsPathCreateIfNeeded();
    }
    void TearDown() override {
        CVUninstallMessageRouter();
        // A rule left here would break the pulled-file test, which expects an empty list before
        // the main loop turns.
        mail::MessageRouterRules::setRules({});
        mail::LibraryDatabase::setMailFolder("");
        TempHomeTest::TearDown();
    }
    // Sent by selector to the router class, so the method installed in SetUp answers. It returns
    // the rules as read from the files at that moment.
    ns::Array read() { return objc::send<ns::Array>(router_, "_readRulesFromDisk"); }
    // Makes the parent folder first, so a test can write to a path that does not exist yet. A
    // failed ASSERT leaves this helper but not the calling test, which then goes on without the
    // file.
    static void writePlist(const std::string& path, const ns::Value& value) {
        ASSERT_TRUE(ns::createDirectory(ns::deletingLastPathComponent(path), true));
        ASSERT_TRUE(ns::writePropertyListFile(path, value));
    }
    objc::Class router_ = nullptr;
    std::string support_, sync_;
};

// Each step adds or changes a file of higher rank and leaves the lower ones in place, so the ids
// show which file won: the sync copy, then the support file, then the host's rules.
TEST_F(RulesFileTest, ReadingTakesThePluginsFileFirstAndAddsTheHostsJunkRule) {
    // No plug-in file: the host's own rules, with no junk step and no active states.
    writePlist(mail::MessageRouterRules::rulesPath(), ns::Array{rule("host", true)});
    // This file stays for the whole test and is where the junk rule comes from, so "junk" ends
    // each list below.
    writePlist(mail::MessageRouterRules::unsyncedPath(), ns::Array{rule("junk", true, "IsOneAndOnlyJunkRule")});
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"host", "junk"}));

    // An empty "rules" counts as found: only the host's junk rule joins it.
    writePlist(support_ + "/CorvaneInboxRules.plist", ns::Dictionary{{"rules", ns::Value(ns::Array{})}});
    // The host's file still holds "host", yet it is not read: finding the plug-in's file decides,
    // not the number of rules in it.
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"junk"}));

    // The support file's rules, each with its active state from the states file.
    writePlist(support_ + "/CorvaneInboxRules.plist",
               ns::Dictionary{{"rules", ns::Value(ns::Array{rule("a", true), rule("b", true)})}});
    // The file maps rule ids to states. "b" is stored active in the rules file, so its false below
    // can come from here alone; "a" has no entry and keeps its own true.
    writePlist(support_ + "/CorvaneInboxRulesActiveStates.plist", ns::Dictionary{{"b", ns::Value(false)}});
    auto rules = read();
    // An ASSERT, since the lines below index into the list.
    ASSERT_EQ(idsOf(rules), (std::vector<std::string>{"a", "b", "junk"}));
    EXPECT_TRUE(rules[0]["Active"].boolValue());
    EXPECT_FALSE(rules[1]["Active"].boolValue());

    // With settings sync, the sync copy comes first; a bare array without "RuleId" is passed over.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(int64_t{2}), "settingsSyncMethod");
    // The one element has a "Name" but no "RuleId", so the read falls through to the support file
    // and gives "a" and "b" again.
    writePlist(sync_ + "/CorvaneInboxRules.plist", ns::Array{ns::Dictionary{{"Name", ns::Value("x")}}});
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"a", "b", "junk"}));
    // The same bare array form is accepted once its rule has an id, so a rules file may be a plain
    // array or a dictionary with "rules".
    writePlist(sync_ + "/CorvaneInboxRules.plist", ns::Array{rule("synced", true)});
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"synced", "junk"}));
}

TEST_F(RulesFileTest, WritingKeepsActiveStatesAndTheHostsOwnRulesApart) {
    // The junk rule sits in the same list as the others, so the write itself has to part it from
    // them. "b" is inactive to make its state visible in the states file.
    mail::MessageRouterRules::setRules(
        ns::Array{rule("a", true), rule("b", false), rule("junk", true, "IsOneAndOnlyJunkRule")});
    EXPECT_TRUE(objc::send<bool>(router_, "_synchronouslyWriteRulesToDisk"));
    auto file = ns::readPropertyListFile(support_ + "/CorvaneInboxRules.plist");
    ASSERT_TRUE(file);
    EXPECT_EQ(idsOf((*file)["rules"].asArray()), (std::vector<std::string>{"a", "b"}));
    // The state is kept in the states file alone. As the sync copy equals this file, it carries no
    // states either.
    EXPECT_FALSE((*file)["rules"].asArray()[0].asDictionary().count("Active"));
    EXPECT_EQ((*file)["version"].integerValue(), 1);
    // Compares two optionals; `file` is known to hold a value here, so equality also proves that
    // the sync copy was written.
    EXPECT_EQ(ns::readPropertyListFile(sync_ + "/CorvaneInboxRules.plist"), file);
    auto states = ns::readPropertyListFile(support_ + "/CorvaneInboxRulesActiveStates.plist");
    ASSERT_TRUE(states);
    // Three entries for "a", "b" and "junk": the junk rule's state is kept here although the rule
    // is left out of the plug-in's file.
    EXPECT_EQ(states->asDictionary().size(), 3u);
    EXPECT_FALSE((*states)["b"].boolValue());
    // The host wrote its own files too, the junk rule in its unsynchronised one.
    EXPECT_EQ(idsOf(ns::readPropertyListFile(mail::MessageRouterRules::unsyncedPath())->asArray()),
              (std::vector<std::string>{"junk"}));
    // There was no earlier plug-in file, so the first write has nothing to keep.
    EXPECT_FALSE(ns::fileExists(support_ + "/CorvaneInboxRules.plist.backup"));

    // The next write keeps the previous file as the backup.
    mail::MessageRouterRules::setRules(ns::Array{rule("c", true), rule("junk", true, "IsOneAndOnlyJunkRule")});
    EXPECT_TRUE(objc::send<bool>(router_, "_synchronouslyWriteRulesToDisk"));
    auto backup = ns::readPropertyListFile(support_ + "/CorvaneInboxRules.plist.backup");
    ASSERT_TRUE(backup);
    EXPECT_EQ(idsOf((*backup)["rules"].asArray()), (std::vector<std::string>{"a", "b"}));

    // What was written is what the next start reads, active states included.
    auto rules = read();
    // "c" comes from the plug-in's file and "junk" from the host's unsynchronised one, so both
    // halves of the write are needed to get the list back.
    EXPECT_EQ(idsOf(rules), (std::vector<std::string>{"c", "junk"}));
    EXPECT_TRUE(rules[0]["Active"].boolValue());
}

TEST_F(RulesFileTest, SetUpSetsTheRulesReadFlagAndPostsTheNotice) {
    int notices = 0;
    // The observer writes to a local by reference, so it has to be removed before the test
    // returns.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(kCorvaneRulesDidFinishLoading,
                                                                     [&](const ns::Notification&) { ++notices; });
    objc::send<ns::Array>(router_, "_setupSortRules");
    // The flag is already set when the set-up returns, while the notice waits for the main loop.
    // Code that sees the flag may therefore run before the notice.
    EXPECT_TRUE(CVRulesHaveBeenRead());
    EXPECT_TRUE(objc::send<bool>(router_, "cvRulesHaveBeenRead"));
    EXPECT_EQ(notices, 0) << "posted on the main queue, not inside the set-up";
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(notices, 1);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(RulesFileTest, ADebugBuildReadsAndWritesOnlyItsDebugFolderAndNeverTheHostsRules) {
    writePlist(mail::MessageRouterRules::rulesPath(), ns::Array{rule("host", true)});
    writePlist(mail::MessageRouterRules::unsyncedPath(), ns::Array{rule("junk", true, "IsOneAndOnlyJunkRule")});
    // A bug's build with "-UseDebugConfigs YES": the support folder is that bug's debug folder.
    const std::string bundle = home_ + "/Corvane.mailbundle";
    // The test edits Info.plist below, so it works on a copy in its temporary home and leaves the
    // source tree as it was.
    ASSERT_TRUE(ns::copyItem(CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle", bundle));
    auto info = ns::readPropertyListFile(bundle + "/Contents/Info.plist")->asDictionary();
    // The number in the branch name gives the debug folder its name: "bugs/#1321_rules" leads to
    // "CV_1321".
    info["QUENBRYBuildBranch"] = ns::Value("bugs/#1321_rules");
    writePlist(bundle + "/Contents/Info.plist", ns::Value(info));
    ASSERT_TRUE(ns::createDirectory(home_ + "/Library/Mail/DebugConfigs/Template", true));
    setenv("CORVANE_PLUGIN_BUNDLE", bundle.c_str(), 1);
    ns::ProcessInfo::setArguments({"mailhost", "-UseDebugConfigs", "YES"});
    // The bundle variable and the arguments have to be in place before these resets, because the
    // values are worked out again and remembered at the next question.
    CVResetBuildInfoForTesting();
    CVResetRememberedPathsForTesting();
    const std::string debug = home_ + "/Library/Mail/DebugConfigs/CV_1321";
    // Without this folder in force, the rest of the test would read and write the ordinary support
    // folder, so it stops here.
    ASSERT_EQ(CVquenbryPathCreateIfNeeded(), std::optional<std::string>(debug));

    // No debug rules file: only the host's junk rule, never its other rules.
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"junk"}));
    // A write leaves the host's files alone and fills the debug folder.
    mail::MessageRouterRules::setRules(ns::Array{rule("a", true), rule("junk", true, "IsOneAndOnlyJunkRule")});
    EXPECT_TRUE(objc::send<bool>(router_, "_synchronouslyWriteRulesToDisk"));
    // The router's list held "a" and "junk", but the host's file still says "host". An ordinary
    // build lets the host write its own files in the same call.
    EXPECT_EQ(idsOf(ns::readPropertyListFile(mail::MessageRouterRules::rulesPath())->asArray()),
              (std::vector<std::string>{"host"}));
    EXPECT_EQ(idsOf(read()), (std::vector<std::string>{"a", "junk"}));

    // The environment and arguments are cleared first and the remembered values dropped after, or
    // later tests would still be given the debug folder.
    unsetenv("CORVANE_PLUGIN_BUNDLE");
    ns::ProcessInfo::setArguments({});
    CVResetBuildInfoForTesting();
    CVResetRememberedPathsForTesting();
}

TEST_F(RulesFileTest, AWriteUnderSettingsSyncPushesTheRulesFileAndAFailedWriteSaysSo) {
    std::vector<std::vector<std::string>> pushed;
    auto before = CVTagDataServicesSlot().update([&](CVTagDataServices& services) {
        services.settingSyncPusher = [&](const std::vector<std::string>& files, CVSettingSyncCompletion done) {
            pushed.push_back(files);
            if (done) done(std::nullopt, ns::Dictionary{{"changedFiles", ns::Value(ns::Array{ns::Value("inbox")})}});
        };
    });
    auto& defaults = CVDefaults::sharedDefaults();
    // The line looked for further down is written when the push has finished, so logging is
    // switched on before the first write.
    defaults.setVolatileDefault(ns::Value(true), "logSettingsSync");
    mail::MessageRouterRules::setRules(ns::Array{rule("a", true)});
    // Pushed only with settings sync through a folder, and only when the write asks for it.
    EXPECT_TRUE(objc::send<bool>(router_, "_synchronouslyWriteRulesToDisk"));
    defaults.setVolatileDefault(ns::Value(int64_t{2}), "settingsSyncMethod");
    EXPECT_TRUE(objc::send<bool>(router_, "_synchronouslyWriteRulesToDisk"));
    defaults.setVolatileDefault(ns::Value(home_ + "/SyncFolder"), "syncFolderPath");
    // The sync method and folder are both set now, but the argument asks for no sync.
    EXPECT_TRUE(objc::send<bool>(router_, "cv_synchronouslyWriteRulesToDiskAndSync:", false));
    // Three writes so far, each with something lacking: the sync method, then the folder, then the
    // request.
    EXPECT_TRUE(pushed.empty());
    EXPECT_TRUE(objc::send<bool>(router_, "_synchronouslyWriteRulesToDisk"));
    // The pusher is given the short name "inbox", not a path, and is called once.
    EXPECT_EQ(pushed, (std::vector<std::vector<std::string>>{{"inbox"}}));
    bool logged = false;
    for (const auto& line : ns::SystemLog::capturedLines())
        logged = logged || line.find("PUSHED FINISHED! ChangedFiles:") != std::string::npos;
    EXPECT_TRUE(logged);
    CVTagDataServicesSlot().restore(before);

    // The plug-in's rules file cannot be written (a folder stands in its place): the write says so.
    const std::string file = support_ + "/CorvaneInboxRules.plist";
    ASSERT_TRUE(ns::removeItem(file));
    // Making the child "blocked" creates the folder in the file's place and keeps it from being
    // empty.
    ASSERT_TRUE(ns::createDirectory(file + "/blocked", true));
    EXPECT_FALSE(objc::send<bool>(router_, "_synchronouslyWriteRulesToDisk"));
    defaults.setVolatileDefault(ns::Value(), "syncFolderPath");
    defaults.setVolatileDefault(ns::Value(), "logSettingsSync");
}

TEST_F(RulesFileTest, TheRepresentationRemovingCorvaneLeavesOutRulesThatTestOrSetTags) {
    // Without the extensions the router could not tell "Corvane KeyWord" from an ordinary header.
    CVInstallCriterionExtensions();
    ns::Value tagTest = rule("tag-test", true);
    (*tagTest.mutableDictionary())["Criteria"] = ns::Value(ns::Array{ns::Dictionary{
        {"Header", ns::Value("Corvane KeyWord")}, {"Qualifier", ns::Value(3)}, {"Expression", ns::Value("Work")}}});
    // This rule keeps its plain Subject criterion and touches tags through its action key alone,
    // so the two reasons for leaving a rule out are tested apart.
    ns::Value tagAction = rule("tag-action", true);
    (*tagAction.mutableDictionary())["CorvaneAddKeywords"] = ns::Value(ns::Array{ns::Value("Urgent")});
    // "plain2" is inactive, which is no reason to leave it out.
    mail::MessageRouterRules::setRules(ns::Array{rule("plain", true), tagTest, tagAction, rule("plain2", false)});

    const auto kept = objc::send<ns::Dictionary>(router_, "sortRuleDictionaryRepresentationRemovingCorvane:", true);
    EXPECT_EQ(idsOf(kept.at("rules").asArray()), (std::vector<std::string>{"plain", "plain2"}));
    EXPECT_EQ(kept.at("version").integerValue(), 1);
    // Not removing, and the host's own forms: every rule, tag keys included.
    for (const auto& all :
         {objc::send<ns::Dictionary>(router_, "sortRuleDictionaryRepresentationRemovingCorvane:", false),
          objc::send<ns::Dictionary>(router_, "_sortRuleDictionaryRepresentationsIncludingPII:", true),
          objc::send<ns::Dictionary>(router_, "_sortRuleDictionaryRepresentations")})
        EXPECT_EQ(idsOf(all.at("rules").asArray()),
                  (std::vector<std::string>{"plain", "tag-test", "tag-action", "plain2"}));
}

TEST_F(RulesFileTest, APulledRulesFileIsSetUpAgainBeforeTheNoticeIsPosted) {
    // The host's application answers _rulesChanged: by setting its rules up again; where this
    // process's application object is not the host's, it is given the host's answer.
    objc::Object* app = ns::NSApp();
    // The method goes onto the object's class and stays for the rest of the process; the check
    // keeps an existing answer in place.
    if (!objc::respondsToSelector(app, "_rulesChanged:"))
        objc::addMethod(objc::object_getClass(app), "_rulesChanged:", [](objc::Object*, objc::Object*) {
            objc::send<ns::Array>(mail::MFMessageRouter::cls(), "_setupSortRules");
        });
    writePlist(support_ + "/CorvaneInboxRules.plist",
               ns::Dictionary{{"rules", ns::Value(ns::Array{rule("pulled", true)})}});
    // Takes the list as it stands when the notice arrives. A notice posted before the set-up would
    // leave it empty.
    std::vector<std::string> seenAtNotice;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        kCorvaneRulesDidFinishLoading,
        [&](const ns::Notification&) { seenAtNotice = idsOf(mail::MessageRouterRules::rules()); });
    objc::send(router_, "cvSettingsFileWasUpdated");
    EXPECT_TRUE(mail::MessageRouterRules::rules().empty()) << "on the main queue, not at once";
    ns::RunLoop::main().runUntilIdle();
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(seenAtNotice, (std::vector<std::string>{"pulled"}));
}

}  // namespace
