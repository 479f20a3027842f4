// Tag mailboxes and their addresses: look-ups by persistent identifier (cached per worker thread,
// never on the main thread, dropped at a manager's rebuild), path answers, user info and its
// coalesced file (whose write a quit waits for), the type tests of special mailboxes and
// placeholders, and the tag criteria of a mailbox.
#include <chrono>
#include <future>
#include <thread>

#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/mail/MFCriterion.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mail_hooks/CVCriterionServices.h"
#include "src/mailboxes/CVTagMailboxesStartup.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"
#include "tests/src/tagdata/KeywordTestSupport.h"
#include "tests/src/tagdata/mailboxes/MailboxTestSupport.h"
#include "tests/support/TestMain.h"

namespace {

using keywordtest::kw;
using mail::MailboxRef;

mail::CriterionRef leaf(const std::string& identifier, int64_t qualifier, const std::string& expression) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier(identifier);
    c->setQualifier(qualifier);
    c->setExpression(expression);
    return c;
}

mail::CriterionRef compound(mail::CriterionList members) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionType(mail::kCriterionTypeCompound);
    c->setAllCriteriaMustBeSatisfied(true);
    c->setCriteria(std::move(members));
    return c;
}

MailboxRef smartMailbox(const std::string& uuid, mail::CriterionList criteria) {
    auto box = mail::MFMailbox::make();
    box->setMailboxName(uuid);
    box->setMailboxType(mail::kMailboxTypeSmart);
    box->setUuid(uuid);
    box->setCriteria(std::move(criteria));
    return box;
}

MailboxRef tagMailbox(const std::string& name, int64_t type, std::optional<std::string> address = std::nullopt) {
    auto box = smartMailbox(name, {});
    CVMailboxCalls::setCorvaneMailboxType(box, type);
    if (address) CVMailboxCalls::setCorvaneMailboxUrlString(box, *address);
    return box;
}

template <class F>
auto onWorker(F&& f) {
    decltype(f()) answer{};
    std::thread([&] { answer = f(); }).join();
    return answer;
}

class TagMailboxAddressTest : public mailboxtest::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        // The information file of this test's home.
        CVResetRememberedPathsForTesting();
        CVUninstallMailboxExtension();
        CVInstallMailboxExtension();
        ASSERT_TRUE(km.waitForInitialization());
        set("showKeywordMailboxes", true);
        set("includeFinderTags", false);
    }
    void TearDown() override {
        km.setKeywords({});
        keywordtest::settleVocabulary();
        mail::MailboxesController::shared()->setSmartMailboxes({});
        MailboxTest::TearDown();
    }
    KeywordManager& km = KeywordManager::sharedInstance();
};

TEST_F(TagMailboxAddressTest, LookUpsGoToTheManagersAndWorkerThreadsKeepTheirAnswers) {
    km.setKeywords({kw("Work", 17), kw("Preferred Keywords", 17), kw("a/b c", 17)});
    auto preferred = KeywordMailboxes::shared().smartMailboxForPreferredKeywords();
    auto work = KeywordMailboxes::shared().keywordMailboxes()->at("Work");
    auto user = smartMailbox("U-1", {});
    mail::MailboxesController::shared()->setSmartMailboxes({user});

    struct Case {
        const char* identifier;
        MailboxRef expected;
    };
    const std::vector<Case> cases{
        {"CVKeyword://Preferred Keywords", preferred},
        {"CVKeyword://Work", work},
        {"CVKeyword://a/b c", KeywordMailboxes::shared().keywordMailboxes()->at("a/b c")},
        {"cvkeyword://Work", nullptr},  // not a keyword address: the host knows none
        {"CVTickle://today", TickleDateManager::sharedInstance().tickleMailboxes().at("Today")},
        {"smartmailbox://U-1", user},
        {"CVKeyword://Nobody", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(MFMailbox_CV::cvMailboxWithPersistentIdentifier(c.identifier), c.expected);
        EXPECT_EQ(onWorker([&] { return MFMailbox_CV::cvMailboxWithPersistentIdentifier(c.identifier); }), c.expected);
    }
    // The host's own look-up of the running release comes here too.
    EXPECT_EQ(
        objc::send<MailboxRef>(mail::MFMailbox::cls(), "mailboxWithPersistentID:", std::string("CVKeyword://Work")),
        work);
    EXPECT_EQ(work->URLString(), "CVKeyword://Work");

    // Found answers are kept on a worker thread, never on the main thread; a rebuild drops them.
    EXPECT_FALSE(MFMailbox_CV::threadCacheHolds("CVKeyword://Work"));
    std::thread([&] {
        EXPECT_EQ(MFMailbox_CV::cvMailboxWithPersistentIdentifier("CVKeyword://Work"), work);
        EXPECT_TRUE(MFMailbox_CV::threadCacheHolds("CVKeyword://Work"));
        EXPECT_FALSE(MFMailbox_CV::threadCacheHolds("CVKeyword://Nobody"));
        KeywordMailboxes::shared().setKeywordMailboxes(std::nullopt);
        auto rebuilt = MFMailbox_CV::cvMailboxWithPersistentIdentifier("CVKeyword://Work");
        ASSERT_TRUE(rebuilt);
        EXPECT_NE(rebuilt, work);
    }).join();

    // So does a keyword leaving the sidebar's list and coming back as a new mailbox: the worker's
    // count of "Work" reaches the mailbox shown, not the one taken away.
    std::promise<MailboxRef> before;
    std::promise<void> changed;
    std::promise<MailboxRef> after;
    std::thread worker([&] {
        before.set_value(MFMailbox_CV::cvMailboxWithPersistentIdentifier("CVKeyword://Work"));
        changed.get_future().wait();
        after.set_value(MFMailbox_CV::cvMailboxWithPersistentIdentifier("CVKeyword://Work"));
    });
    const MailboxRef taken = before.get_future().get();
    ASSERT_TRUE(taken);
    km.setKeywords({kw("a/b c", 17)});
    keywordtest::settleVocabulary();
    KeywordMailboxes::shared().updateKeywordSmartMailboxes();
    km.setKeywords({kw("Work", 17), kw("a/b c", 17)});
    keywordtest::settleVocabulary();
    KeywordMailboxes::shared().updateKeywordSmartMailboxes();
    changed.set_value();
    const MailboxRef found = after.get_future().get();
    worker.join();
    const MailboxRef shown = KeywordMailboxes::shared().keywordMailboxes()->at("Work");
    EXPECT_NE(shown, taken);
    EXPECT_EQ(found, shown);
}

TEST_F(TagMailboxAddressTest, PathsAnswerTheAddressExceptWhileALibraryStoreStarts) {
    struct Case {
        int64_t type;
        std::optional<std::string> stored;
        std::string expected;
    };
    const std::vector<Case> cases{
        {1, std::nullopt, "CVKeyword://Box"},
        {2, std::nullopt, "CVKeyword://Box"},
        {3, std::nullopt, "CVProject://Box"},
        {4, std::nullopt, "CVProject://Box"},
        {5, std::nullopt, "CVTickle://Box"},
        {6, std::nullopt, "CVCount://Box"},
        {7, std::nullopt, ""},
        {5, "CVTickle://today", "CVTickle://today"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto box = tagMailbox("Box", c.type, c.stored);
        EXPECT_EQ(box->fullPath(), c.expected);
        box->setMailboxName("Renamed");
        EXPECT_EQ(box->fullPath(), c.expected);  // computed once, then kept
        CVThread::setCorvaneThreadFlag("CVInitLibraryStore", true);
        EXPECT_EQ(box->fullPath(), "");
        EXPECT_EQ(box->URLString(), "smartmailbox://Box");
        CVThread::setCorvaneThreadFlag("CVInitLibraryStore", false);
    }
    // The abbreviated path computes the address afresh each time.
    auto box = tagMailbox("Box", 1);
    EXPECT_EQ(box->tildeAbbreviatedPath(), "CVKeyword://Box");
    box->setMailboxName("Renamed");
    EXPECT_EQ(box->tildeAbbreviatedPath(), "CVKeyword://Renamed");
    auto plain = smartMailbox("Plain", {});
    EXPECT_EQ(plain->fullPath(), "");
    EXPECT_EQ(objc::send<std::string>(tagMailbox("Work", 1), "extendedDisplayName"),
              CVPluginLocalizedString("singularKeyword") + " - Work");
    EXPECT_EQ(objc::send<std::string>(plain, "extendedDisplayName"), "Plain");
}

TEST_F(TagMailboxAddressTest, UserInfoRoutesTheSortOrderAndTenSavesWriteTheFileOnce) {
    auto box = tagMailbox("Work", 1, std::string("CVKeyword://Work"));
    auto& threadDictionary = ns::Thread::current().threadDictionary();
    threadDictionary["quenbry.Corvane.SortColumn"] = ns::Value("corvaneProject");
    box->setUserInfoObject(ns::Value("date-sent"), "SortOrder");
    threadDictionary.erase("quenbry.Corvane.SortColumn");
    // The host's own user info got the tag column; the tag mailbox keeps what was passed.
    auto host = objc::send<ns::Dictionary>(box, "CVuserInfoDictionary");
    EXPECT_EQ(host["SortOrder"].stringValue(), "received-date");
    EXPECT_EQ(host["CorvaneSortOrder"].stringValue(), "corvaneProject");
    EXPECT_EQ(box->userInfoObjectForKey("SortOrder").stringValue(), "date-sent");
    // A nil value changes neither.
    box->setUserInfoObject(ns::Value(), "SortOrder");
    EXPECT_EQ(box->userInfoObjectForKey("SortOrder").stringValue(), "date-sent");
    EXPECT_EQ(objc::send<ns::Dictionary>(box, "CVuserInfoDictionary")["SortOrder"].stringValue(), "received-date");
    box->setUserInfoObject(ns::Value(true), "ShowUnread");
    EXPECT_TRUE(objc::send<bool>(box, "userInfoBoolForKey:", std::string("ShowUnread")));
    // Other keys leave the tag sort alone: the sort and its direction, written one after the other,
    // both remain.
    box->setUserInfoObject(ns::Value(0), "CorvaneSortDirection");
    EXPECT_EQ(objc::send<ns::Dictionary>(box, "CVuserInfoDictionary")["CorvaneSortOrder"].stringValue(),
              "corvaneProject");
    EXPECT_TRUE(objc::send<ns::Dictionary>(smartMailbox("P", {}), "dictionaryRepresentation").count("MailboxUserInfo"));

    const int64_t before = MFMailbox_CV::infoFileWrites();
    for (int i = 0; i < 10; ++i) box->forceSaveUserInfo();
    EXPECT_FALSE(box->userInfoIsDirty());
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(MFMailbox_CV::infoFileWrites(), before + 1);
    auto file = ns::readPropertyListFile(*CVquenbryPathCreateIfNeeded() + "/CorvaneMailboxInfo.plist");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->asDictionary().at("CVKeyword://Work")["SortOrder"].stringValue(), "date-sent");

    // Read again at the next start.
    CVUninstallMailboxExtension();
    CVInstallMailboxExtension();
    EXPECT_EQ(MFMailbox_CV::corvaneUserInfo(box)["ShowUnread"], ns::Value(true));
}

// A quit waits for a write of the information file under way: the write keeps sudden termination
// disabled from before it takes the class lock until the file is written.
TEST_F(TagMailboxAddressTest, AQuitWaitsForAnInformationFileWriteUnderWay) {
    keywordtest::settleVocabulary();  // keyword list writes waiting for their timers hold it too
    ASSERT_EQ(ns::ProcessInfo::suddenTerminationDisableCount(), 0);
    auto box = tagMailbox("Work", 1, std::string("CVKeyword://Work"));
    box->setUserInfoObject(ns::Value("subject"), "SortOrder");
    const int64_t before = MFMailbox_CV::infoFileWrites();

    // The class lock is held on a thread of its own until the test lets it go.
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard guard(MFMailbox_CV::informationLock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    std::thread writer([] {
        objc::send(mail::MFMailbox::cls(), "corvaneMailboxUserInfoShouldBeSaved:",
                   ns::Notification{kCVMailboxUserInfoShouldBeSaved, ns::Value("MFMailbox"), {}});
    });
    bool held = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !held && std::chrono::steady_clock::now() < until; std::this_thread::yield())
        held = ns::ProcessInfo::suddenTerminationDisableCount() == 1;
    // The quit's wait gives up while the write is held, and returns once it has ended.
    const bool gaveUp = held && !ns::ProcessInfo::waitUntilSuddenTerminationEnabled(0.05);
    const int64_t writesWhileHeld = MFMailbox_CV::infoFileWrites();
    release.set_value();
    EXPECT_TRUE(ns::ProcessInfo::waitUntilSuddenTerminationEnabled(30));
    const int64_t writesAfterWait = MFMailbox_CV::infoFileWrites();
    writer.join();
    holder.join();
    EXPECT_TRUE(held) << "the write under way did not hold termination off";
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(writesWhileHeld, before);
    EXPECT_EQ(writesAfterWait, before + 1) << "the wait ended before the file was written";
    auto file = ns::readPropertyListFile(*CVquenbryPathCreateIfNeeded() + "/CorvaneMailboxInfo.plist");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->asDictionary().at("CVKeyword://Work")["SortOrder"].stringValue(), "subject");
}

TEST_F(TagMailboxAddressTest, SpecialMailboxesAndPlaceholdersReadTheirKindFromTheirAccountURL) {
    struct Case {
        const char* url;
        bool corvane, keyword, project, tickle, count;
    };
    const std::vector<Case> cases{
        {"CVCount://main", true, false, false, false, true},
        {"CVKeyword://Work", true, true, false, false, false},
        {"CVProject://Home", true, false, true, false, false},
        {"CVTickle://today", true, false, false, true, false},
        {"cvkeyword://Work", false, false, false, false, false},
        {"imap://me@host/INBOX", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        for (std::shared_ptr<objc::Object> box :
             {std::shared_ptr<objc::Object>(mail::MFSpecialMailbox::make(c.url)),
              std::shared_ptr<objc::Object>(mail::MailboxPlaceholder::make(c.url))}) {
            SCOPED_TRACE(std::string(c.url) + " " + objc::class_getName(objc::object_getClass(box.get())));
            EXPECT_EQ(objc::send<bool>(box, "isCorvaneMailbox"), c.corvane);
            EXPECT_EQ(objc::send<bool>(box, "isKeywordMailbox"), c.keyword);
            EXPECT_EQ(objc::send<bool>(box, "isProjectMailbox"), c.project);
            EXPECT_EQ(objc::send<bool>(box, "isTickleMailbox"), c.tickle);
            EXPECT_EQ(objc::send<bool>(box, "isCountMailbox"), c.count);
        }
    }
}

// A bare tag leaf at the top counts as much as one inside a compound: both mailboxes depend on tags.
TEST_F(TagMailboxAddressTest, TagCriteriaOfAMailboxAreFoundAtTheTopInsideCompoundsAndThroughReferences) {
    auto keyword = leaf("Corvane KeyWord", 3, "Work");
    auto topLevel = smartMailbox("top", {keyword});
    auto inside = smartMailbox("inside", {compound({leaf("Flag", 7, "MessageIsRead"), keyword})});
    auto viaReference = smartMailbox("via", {compound({leaf("IsInMailbox", 0, "smartmailbox://inside")})});
    auto a = smartMailbox("a", {compound({leaf("IsInMailbox", 0, "smartmailbox://b")})});
    auto b = smartMailbox("b", {compound({leaf("IsInMailbox", 0, "smartmailbox://a")})});
    mail::MailboxesController::shared()->setSmartMailboxes({topLevel, inside, viaReference, a, b});
    EXPECT_TRUE(MFMailbox_CV::hasCorvaneCriteria(topLevel));
    EXPECT_TRUE(MFMailbox_CV::hasCorvaneCriteria(inside));
    EXPECT_TRUE(MFMailbox_CV::hasCorvaneCriteria(viaReference));
    EXPECT_FALSE(MFMailbox_CV::hasCorvaneCriteria(a));
    EXPECT_TRUE(MFMailbox_CV::hasCorvaneCriteria(tagMailbox("Work", 1)));
    EXPECT_FALSE(MFMailbox_CV::hasCorvaneCriteria(mail::MFMailbox::make()));
    auto core = objc::send<std::optional<mail::CriterionList>>(inside, "_coreCorvaneCriteria");
    ASSERT_TRUE(core);
    EXPECT_EQ(*core, mail::CriterionList{keyword});
    EXPECT_EQ(objc::send<std::optional<mail::CriterionList>>(topLevel, "_coreCorvaneCriteria"),
              std::optional(mail::CriterionList{keyword}));
    EXPECT_FALSE(objc::send<std::optional<mail::CriterionList>>(mail::MFMailbox::make(), "_coreCorvaneCriteria"));
    // The same reference seen by the criterion's own tree test.
    EXPECT_TRUE(MFCriterion_CV::containsCorvaneCriteria(leaf("IsInMailbox", 0, "smartmailbox://via")));
    EXPECT_FALSE(MFCriterion_CV::containsCorvaneCriteria(leaf("IsInMailbox", 0, "smartmailbox://a")));
}

TEST_F(TagMailboxAddressTest, TheMailboxesOnShowFollowTheSettings) {
    km.setKeywords({kw("Work", 17)});
    auto count = [](bool keywords, bool omitPreferred) {
        mailboxtest::MailboxTest::set("showKeywordMailboxes", keywords);
        mailboxtest::MailboxTest::set("omitPreferredKeywordsMailbox", omitPreferred);
        mailboxtest::MailboxTest::set("showProjectMailboxes", false);
        return MFMailbox_CV::corvaneMailboxes().size();
    };
    const size_t tickles = TickleDateManager::sharedInstance().tickleMailboxes().size();
    EXPECT_EQ(count(true, false), tickles + 2);
    EXPECT_EQ(count(true, true), tickles + 1);
    EXPECT_EQ(count(false, false), tickles);
}

TEST_F(TagMailboxAddressTest, TheStartUpGivesTheCriterionServicesTheInMemoryMailboxTest) {
    CVInstallTagCriteriaAndMailboxes();
    auto test = CVCriterionServicesSlot().get()->mailboxTest;
    ASSERT_TRUE(test);
    auto message = mail::MCMessage::make();
    message->setSubject("Hello");
    const auto tree = compound({leaf("Subject", 0, "nothing")});
    // Without the body a host leaf is taken to hold; with it the host decides.
    EXPECT_TRUE(test->evaluateMessageForCorvaneMailbox(tree, message, false));
    EXPECT_FALSE(test->evaluateMessageForCorvaneMailbox(tree, message, true));
    EXPECT_FALSE(test->evaluateMessageForCorvaneMailbox(nullptr, message, true));
    CVUninstallTagCriteriaAndMailboxes();
    EXPECT_FALSE(CVCriterionServicesSlot().get()->mailboxTest);
    // As the fixture and the other tests of this program expect them.
    CVInstallCriterionExtensions();
    CVInstallMailboxExtension();
}

}  // namespace
