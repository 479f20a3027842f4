// The plug-in's smart mailboxes file around the host's own list: the write (backup, both copies,
// the notice, the push), where a read takes the list from, the strip, the filter of mailboxes that
// test tags, the merge order, the host's read through the hook, and the viewing-attribute clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/SmartMailboxes.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/mailboxes/CVProjectSmartMailbox.h"
#include "src/mailboxes/MailboxesController_CV.h"
#include "src/tagdata/CVTagDataServices.h"
#include "platform/application/Application.h"
#include "platform/runtime/Implementation.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/src/messagelist/ListTestSupport.h"

namespace {

namespace SM = MailboxesController_CV;

ns::Value tagCriteria(const char* header = "Corvane KeyWord") {
    return ns::Value(ns::Array{ns::Dictionary{{"Header", ns::Value(header)}, {"Expression", ns::Value("Work")}}});
}
ns::Value plainCriteria() { return ns::Value(ns::Array{ns::Dictionary{{"Header", ns::Value("Subject")}}}); }

ns::Value box(const std::string& id, ns::Value criteria = plainCriteria(), ns::Array children = {}) {
    ns::Dictionary d{{"MailboxID", ns::Value(id)}, {"MailboxName", ns::Value(id)}, {"MailboxCriteria", criteria}};
    if (!children.empty()) d["MailboxChildren"] = ns::Value(std::move(children));
    return ns::Value(std::move(d));
}

std::vector<std::string> ids(const ns::Array& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d["MailboxID"].stringValue());
    return out;
}

class SmartMailboxesFileTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        mail::registerMailboxClasses();
        mail::LibraryDatabase::setMailFolder(CVmailV2Path());
        CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(int64_t{0}), "settingsSyncMethod");
        CVInstallMailboxesControllerExtension();
        SM::resetForTesting();
        support_ = *CVquenbryPathCreateIfNeeded();
        sync_ = *CVquenbrySyncSettingsPathCreateIfNeeded();
        controller_ = mail::MailboxesController::shared();
    }
    void TearDown() override {
        CVUninstallMailboxesControllerExtension();
        controller_->setSmartMailboxes({});
        SM::resetForTesting();
        mail::LibraryDatabase::setMailFolder("");
        TempHomeTest::TearDown();
    }
    static void writePlist(const std::string& path, const ns::Value& value) {
        ASSERT_TRUE(ns::createDirectory(ns::deletingLastPathComponent(path), true));
        ASSERT_TRUE(ns::writePropertyListFile(path, value));
    }
    // The host's list, read from its file through the hook.
    mail::MailboxList hostReads(const ns::Array& hostFile) {
        writePlist(mail::SmartMailboxes::filePath(), ns::Value(hostFile));
        objc::send(controller_, "_readSmartMailboxesFromDisk");
        return controller_->smartMailboxes();
    }
    static std::vector<std::string> namesOf(const mail::MailboxList& list) {
        std::vector<std::string> out;
        for (const auto& b : list) out.push_back(b->uuid());
        return out;
    }
    std::string support_, sync_;
    std::shared_ptr<mail::MailboxesController> controller_;
};

TEST_F(SmartMailboxesFileTest, AWriteKeepsABackupAndOnlyAChangedListIsWrittenAnnouncedAndPushed) {
    std::vector<std::vector<std::string>> pushed;
    auto before = CVTagDataServicesSlot().update([&](CVTagDataServices& services) {
        services.settingSyncPusher = [&](const std::vector<std::string>& files, CVSettingSyncCompletion) {
            pushed.push_back(files);
        };
    });
    int notices = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(kCVSmartMailboxesWereSaved,
                                                                     [&](const ns::Notification&) { ++notices; });
    hostReads({box("seed")});  // the first read of the host's list is done
    auto urgent = mail::SmartMailboxes::makeSmartMailbox("Urgent", nullptr);
    urgent->setUserInfoObject(ns::Value("date"), "SortOrder");
    controller_->setSmartMailboxes({urgent});
    const std::string file = support_ + "/CorvaneSmartMailboxes.plist";

    objc::send(controller_, "_writeSmartMailboxesToDisk");
    auto written = ns::readPropertyListFile(file);
    ASSERT_TRUE(written && written->isArray());
    ASSERT_EQ(ids(written->asArray()), std::vector<std::string>{urgent->uuid()});
    EXPECT_FALSE(written->asArray()[0].asDictionary().count("MailboxUserInfo"));
    EXPECT_EQ(ns::readPropertyListFile(sync_ + "/CorvaneSmartMailboxes.plist"), written);
    EXPECT_TRUE(ns::fileExists(mail::SmartMailboxes::filePath()));  // the host wrote its own first
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(pushed.empty());  // settings sync is not through a folder

    // Unchanged: the backup is renewed, nothing else happens.
    ns::removeItem(file + ".backup");
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(int64_t{2}), "settingsSyncMethod");
    objc::send(controller_, "_writeSmartMailboxesToDisk");
    EXPECT_EQ(ns::readPropertyListFile(file + ".backup"), written);
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(pushed.empty());

    // Changed, with sync method 2: written, announced and pushed.
    controller_->setSmartMailboxes({urgent, mail::SmartMailboxes::makeSmartMailbox("Later", nullptr)});
    objc::send(controller_, "_writeSmartMailboxesToDisk");
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(pushed, (std::vector<std::vector<std::string>>{{"smbs"}}));
    EXPECT_EQ(ns::readPropertyListFile(file + ".backup"), written);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    CVTagDataServicesSlot().restore(before);
}

TEST_F(SmartMailboxesFileTest, TheSyncCopyComesFirstUnlessItCannotBeRead) {
    const std::string syncFile = sync_ + "/CorvaneSmartMailboxes.plist";
    const std::string mainFile = support_ + "/CorvaneSmartMailboxes.plist";
    EXPECT_FALSE(SM::readPluginList());
    writePlist(mainFile, ns::Value(ns::Array{box("main")}));
    EXPECT_EQ(ids(*SM::readPluginList()), std::vector<std::string>{"main"});
    // Both read forms: a bare array, or "mailboxes" then "versionedMailboxes".
    writePlist(syncFile, ns::Dictionary{{"versionedMailboxes", ns::Value(ns::Array{box("v")})},
                                        {"mailboxes", ns::Value(ns::Array{box("m")})}});
    EXPECT_EQ(ids(*SM::readPluginList()), (std::vector<std::string>{"m", "v"}));
    // A readable empty list counts.
    writePlist(syncFile, ns::Value(ns::Array{}));
    EXPECT_TRUE(SM::readPluginList()->empty());
    // An unreadable copy (not a property list, or neither form) is passed over for the support file.
    for (std::string bytes : {"not a plist", "<plist><string>x</string></plist>"}) {
        ASSERT_TRUE(ns::writeFileAtomically(syncFile, bytes));
        auto list = SM::readPluginList();
        ASSERT_TRUE(list) << bytes;
        EXPECT_EQ(ids(*list), std::vector<std::string>{"main"}) << bytes;
    }
}

TEST_F(SmartMailboxesFileTest, StripFilterAndMerge) {
    // The strip reaches children.
    ns::Value child = box("child");
    (*child.mutableDictionary())["MailboxUserInfo"] = ns::Value(ns::Dictionary{});
    ns::Value local = box("a", plainCriteria(), ns::Array{child});
    (*local.mutableDictionary())["MailboxUnreadCount"] = ns::Value(int64_t{3});
    auto stripped = SM::stripLocalInfo({local});
    EXPECT_EQ(stripped, ns::Array{box("a", plainCriteria(), ns::Array{box("child")})});

    // Two levels: a tag mailbox at the top or in a folder goes; one three deep stays.
    ns::Array deep{
        box("tagTop", tagCriteria()),
        box("folder", ns::Value(ns::Array{}),
            ns::Array{box("tagChild", tagCriteria("Corvane Project")),
                      box("inner", ns::Value(ns::Array{}), ns::Array{box("tagDeep", tagCriteria())})}),
        box("nested",
            ns::Value(ns::Array{ns::Dictionary{{"Header", ns::Value("Compound")}, {"Criteria", tagCriteria()}}}))};
    auto filtered = SM::removingCorvaneMailboxes(deep);
    ASSERT_EQ(ids(filtered), std::vector<std::string>{"folder"});
    auto children = filtered[0]["MailboxChildren"].asArray();
    ASSERT_EQ(ids(children), std::vector<std::string>{"inner"});
    EXPECT_EQ(ids(children[0]["MailboxChildren"].asArray()), std::vector<std::string>{"tagDeep"});
    EXPECT_FALSE(SM::criteriaRepresentationContainsCorvane(ns::Value(ns::Array{})));
    EXPECT_FALSE(SM::criteriaRepresentationContainsCorvane(ns::Value()));
    EXPECT_FALSE(SM::criteriaRepresentationContainsCorvane(tagCriteria("corvane keyword")));

    // The merge: the host's order and dictionaries, the plug-in's own at their place, one per id.
    struct Case {
        std::vector<std::string> corvane, native, merged;
    } cases[] = {
        {{"a", "T", "b"}, {"a", "b"}, {"a", "T", "b"}},
        {{"T", "a", "b"}, {"a", "b"}, {"T", "a", "b"}},
        {{"a", "b"}, {"a", "N", "b"}, {"a", "N", "b"}},
        {{"b", "a"}, {"a", "b"}, {"a", "b"}},
        {{"a", "T", "a"}, {"a"}, {"a", "T"}},
        {{"T", "T"}, {}, {"T"}},
        {{}, {"a", "a", "b"}, {"a", "b"}},
        {{"a", ""}, {"b"}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        ns::Array corvane, native;
        for (const auto& id : c.corvane)
            corvane.push_back(id.empty() ? ns::Value(ns::Dictionary{{"MailboxName", ns::Value("x")}}) : box(id));
        for (const auto& id : c.native) {
            ns::Value n = box(id);
            (*n.mutableDictionary())["FromHost"] = ns::Value(true);
            native.push_back(n);
        }
        auto merged = SM::merging(corvane, native);
        EXPECT_EQ(ids(merged), c.merged);
        for (const auto& m : merged)
            if (std::find(c.native.begin(), c.native.end(), m["MailboxID"].stringValue()) != c.native.end()) {
                EXPECT_TRUE(m["FromHost"].boolValue());
            }
    }
    // Twins with children merge their children the same way.
    auto merged = SM::merging({box("f", ns::Value(ns::Array{}), ns::Array{box("x"), box("T")})},
                              {box("f", ns::Value(ns::Array{}), ns::Array{box("x"), box("y")})});
    EXPECT_EQ(ids(merged[0]["MailboxChildren"].asArray()), (std::vector<std::string>{"x", "T", "y"}));
}

TEST_F(SmartMailboxesFileTest, TheHostsReadTakesThePluginsListAndMergesWhatOnlyTheHostHolds) {
    const std::string mainFile = support_ + "/CorvaneSmartMailboxes.plist";
    // Without a plug-in file the host's list stands, and the forced read is done.
    EXPECT_EQ(namesOf(hostReads({box("a")})), std::vector<std::string>{"a"});
    EXPECT_TRUE(SM::didLoadSmartMailboxes());

    // The host's list is the plug-in's without its tag mailbox: the tag mailbox comes back.
    writePlist(mainFile, ns::Value(ns::Array{box("a"), box("T", tagCriteria())}));
    EXPECT_EQ(namesOf(hostReads({box("a")})), (std::vector<std::string>{"a", "T"}));
    EXPECT_FALSE(ns::fileExists(sync_ + "/MailSmartMailboxes.plist"));

    // The host holds one the plug-in lacks: merged at its place, the host's list kept aside.
    EXPECT_EQ(namesOf(hostReads({box("n"), box("a")})), (std::vector<std::string>{"n", "a", "T"}));
    auto copy = ns::readPropertyListFile(sync_ + "/MailSmartMailboxes.plist");
    ASSERT_TRUE(copy && copy->isArray());
    EXPECT_EQ(ids(copy->asArray()), (std::vector<std::string>{"n", "a"}));

    // The host's default (empty) list, or partitioning off: the host's own, the flag untouched.
    SM::resetForTesting();
    EXPECT_TRUE(hostReads({}).empty());
    EXPECT_FALSE(SM::didLoadSmartMailboxes());
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "disableMailboxPartitioning");
    EXPECT_EQ(namesOf(hostReads({box("a")})), std::vector<std::string>{"a"});
    EXPECT_FALSE(SM::didLoadSmartMailboxes());
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(false), "disableMailboxPartitioning");
}

TEST_F(SmartMailboxesFileTest, TheViewingAttributeCleanUpDeletesOnlyStalePlainFiles) {
    const std::string folder = *CVsmartMailboxViewingAttributesPath();
    auto kept = mail::SmartMailboxes::makeSmartMailbox("Kept", nullptr);
    auto folderBox = mail::SmartMailboxes::makeFolder("Folder");
    auto child = mail::SmartMailboxes::makeSmartMailbox("Child", nullptr);
    objc::send(folderBox, "setChildren:", mail::MailboxList{child});
    const std::string outside = home_ + "/outside";
    ASSERT_TRUE(ns::writeFileAtomically(outside, "keep"));
    for (const std::string& name : {kept->uuid(), child->uuid(), std::string("stale"), std::string(".hidden")})
        ASSERT_TRUE(ns::writeFileAtomically(folder + "/" + name, "x"));
    ASSERT_TRUE(ns::createDirectory(folder + "/subfolder/inner", true));
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);

    SM::cleanupViewingAttributes({kept, folderBox});
    std::vector<std::string> expected{".hidden", child->uuid(), kept->uuid(), "link", "subfolder"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ns::contentsOfDirectory(folder), expected);
    EXPECT_TRUE(ns::fileExists(folder + "/subfolder/inner"));
    EXPECT_TRUE(ns::fileExists(outside));
}

// A project's smart mailbox goes into the "Projects" folder (made first in the list when missing),
// once per title; the host writes its list only when something was added, and reads it back whole.
TEST_F(SmartMailboxesFileTest, AProjectMailboxGoesOnceIntoTheProjectsFolder) {
    hostReads({box("seed")});
    const std::string hostFile = mail::SmartMailboxes::filePath();
    ASSERT_TRUE(CVAddProjectSmartMailbox("Apollo"));
    auto list = controller_->smartMailboxes();
    ASSERT_EQ(list.size(), 2u);
    auto folder = list.front();
    EXPECT_TRUE(objc::send<bool>(folder, "isSmartMailboxFolder"));
    EXPECT_EQ(folder->mailboxName(), "Projects");
    auto children = objc::send<mail::MailboxList>(folder, "children");
    ASSERT_EQ(children.size(), 1u);
    auto apollo = children.front();
    EXPECT_EQ(apollo->mailboxName(), "Apollo");
    EXPECT_EQ(apollo->mailboxType(), mail::kMailboxTypeSmart);
    EXPECT_TRUE(apollo->allCriteriaMustBeSatisfied());
    std::vector<std::string> identifiers;
    for (const auto& c : apollo->criteria()) identifiers.push_back(c->criterionIdentifier());
    EXPECT_EQ(identifiers, (std::vector<std::string>{"NotInJunkMailbox", "NotInTrashMailbox", "NotInASpecialMailbox",
                                                     identifiers.back()}));
    EXPECT_EQ(apollo->criteria()[2]->specialMailboxTypeCode(), 3);
    auto user = apollo->criteria()[3];
    EXPECT_EQ(user->criterionType(), mail::kCriterionTypeCompound);
    ASSERT_EQ(user->criteria().size(), 1u);
    EXPECT_EQ(user->criteria()[0]->criterionIdentifier(), "Corvane Project");
    EXPECT_EQ(user->criteria()[0]->qualifier(), 3);
    EXPECT_EQ(user->criteria()[0]->expression(), "Apollo");
    ASSERT_TRUE(ns::fileExists(hostFile));

    // The same title again adds nothing and writes nothing; another joins the same folder.
    ASSERT_TRUE(ns::removeItem(hostFile));
    ASSERT_TRUE(CVAddProjectSmartMailbox("Apollo"));
    EXPECT_FALSE(ns::fileExists(hostFile));
    EXPECT_EQ(objc::send<mail::MailboxList>(folder, "children").size(), 1u);
    ASSERT_TRUE(CVAddProjectSmartMailbox("Borealis"));
    EXPECT_EQ(controller_->smartMailboxes().size(), 2u);

    // Read back from the host's file: still one folder holding both.
    objc::send(controller_, "_readSmartMailboxesFromDisk");
    bool found = false;
    for (const auto& b : controller_->smartMailboxes()) {
        if (!objc::send<bool>(b, "isSmartMailboxFolder")) continue;
        found = true;
        std::vector<std::string> names;
        for (const auto& c : objc::send<mail::MailboxList>(b, "children")) names.push_back(c->mailboxName());
        EXPECT_EQ(names, (std::vector<std::string>{"Apollo", "Borealis"}));
    }
    EXPECT_TRUE(found);
}

// A file a pull changed: up to 10.9 the application object is told (and reads it itself); from
// 10.10 the controller reads it and the plug-in announces the load.
TEST_F(SmartMailboxesFileTest, APulledFileIsReadAsTheHostReleaseExpects) {
    static int told = 0;
    static bool withObject = false;
    auto heard = [](objc::Object*, std::shared_ptr<objc::Object> object) {
        ++told;
        withObject = object != nullptr;
    };
    const objc::Class app = objc::object_getClass(ns::NSApp());
    const objc::SEL changed = objc::sel_registerName("_smartMailboxesChanged:");
    const objc::IMP previous = objc::class_replaceMethod(app, changed, objc::imp(heard), objc::typeEncodingOf(heard));
    int loaded = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(kCVSmartMailboxesWereLoaded,
                                                                     [&](const ns::Notification&) { ++loaded; });
    for (int minor : {9, 10}) {
        told = 0;
        loaded = 0;
        cvtest::Release release(minor);
        objc::send(objc::objc_getClass("MailboxesController"), "cvSettingsFileWasUpdated");
        EXPECT_EQ(told, minor < 10 ? 1 : 0) << minor;
        EXPECT_FALSE(withObject) << minor;
        EXPECT_EQ(loaded, minor < 10 ? 0 : 1) << minor;
    }
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    if (previous) objc::class_replaceMethod(app, changed, previous, objc::typeEncodingOf(heard));
}

}  // namespace
