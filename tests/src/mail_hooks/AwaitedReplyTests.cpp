// A reply to a message that waits for one closes the loop: the awaited message loses the awaiting
// keyword and its follow-up date, the reply gets the awaited-reply keyword first. The awaiting
// messages come from the library's synchronous search of the follow-up mailbox, answered here by the
// tests' tag-criteria matcher.
#include <thread>

#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibrarySearch.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/mailboxes/CVTagSmartMailbox.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"
#include "src/mail_hooks/MFLibrary_CV+AwaitedReplies.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/src/mail_hooks/TagCriteriaMatcher.h"

namespace {

using mail::MessageRef;
using Keywords = std::vector<std::string>;

// The tests run the class method checkIfAwaitedReplyMessage: on a reply and then read the keywords
// of both messages back. Two things outlive a single test, the map in the thread's dictionary and
// the shared TickleDateManager, so both are cleared before and after each one.
class AwaitedReplyTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mail::registerMessageDataMethods();  // the host has them before any plug-in loads
        set("showTickleMailboxes", true);
        set("showAwaitingMailbox", true);
        set("awaitingKeyword", "@Waiting");  // the bundle's initial settings name other keywords
        set("awaitedReplyKeyword", "@Reply");
        // Comes after the settings above, so nothing the manager kept under earlier keyword names
        // reaches the test.
        TickleDateManager::sharedInstance().resetForTesting();
        // A fresh thread map for each test.
        ns::Thread::current().threadDictionary().erase(kCVMessagesWaitingRepliesKey);
    }
    void TearDown() override {
        // The wait comes first, while this test's settings and manager state are still in place.
        hookstest::waitForSharedTagDatabase();
        ns::Thread::current().threadDictionary().erase(kCVMessagesWaitingRepliesKey);
        TickleDateManager::sharedInstance().resetForTesting();
        HooksTest::TearDown();
    }
    static void set(const char* key, const ns::Value& value) {
        CVDefaults::sharedDefaults().setVolatileDefault(value, key);
    }
    // Every awaited message gets a follow-up date along with its keywords, so that a test can see
    // the date go. It must be added to library_, or the search for awaiting messages cannot find
    // it.
    MessageRef sent(const std::string& id, Keywords tags) {
        auto m = hookstest::recordingMessage("Lunch?");
        m->setMessageIDHeader(id);
        objc::send(m, "setCorvaneKeywords:", tags);
        objc::send(m, "setCorvaneTickleDate:", std::optional<ns::Date>(ns::Date{1000}));
        library_.add(m);
        return m;
    }
    // An empty inReplyTo leaves the whole header line out rather than writing an empty one, so the
    // data then starts with Subject. Without tags the keyword setter is not called at all.
    static MessageRef reply(const std::string& inReplyTo, Keywords tags = {}) {
        auto m = hookstest::recordingMessage("Re: Lunch?");
        m->setMessageData((inReplyTo.empty() ? "" : "In-Reply-To: " + inReplyTo + "\n") + "Subject: Re\n\nok\n");
        if (!tags.empty()) objc::send(m, "setCorvaneKeywords:", tags);
        return m;
    }
    static Keywords keywords(const MessageRef& m) { return objc::send<Keywords>(m, "corvaneKeywords"); }
    static bool check(const MessageRef& m) {
        return objc::send<bool>(mail::MFLibrary::cls(), "checkIfAwaitedReplyMessage:", m);
    }

    // The test framework builds a new fixture for each test, so searches() counts from zero every
    // time.
    hookstest::TagCriteriaMatcher library_;
};

TEST_F(AwaitedReplyTest, TheAwaitedMessageLosesItsMarkAndTheReplyIsMarkedFirst) {
    // The second keyword shows that only the awaiting one is taken off: {"@Waiting", "Finance"}
    // becomes {"Finance"}.
    auto awaited = sent("<s1@example.org>", {"@Waiting", "Finance"});
    auto answer = reply("<s1@example.org>", {"Lunch"});
    EXPECT_TRUE(check(answer));
    EXPECT_EQ(keywords(awaited), Keywords{"Finance"});
    EXPECT_EQ(objc::send<std::optional<ns::Date>>(awaited, "corvaneTickleDate"), std::nullopt);
    EXPECT_EQ(keywords(answer), (Keywords{"@Reply", "Lunch"}));
}

TEST_F(AwaitedReplyTest, TheReplysKeywordsKeepOneReplyMarkAndLoseTheAwaitingOne) {
    struct Case {
        // A reply mark that is already there keeps its place and is not doubled, so "@Reply" stays
        // second in the first case. In the second case "@Waiting" goes and the new mark is put in
        // front.
        Keywords before, after;
    } cases[] = {
        {{"Lunch", "@Reply"}, {"Lunch", "@Reply"}},
        {{"@Waiting", "Lunch"}, {"@Reply", "Lunch"}},
    };
    for (const auto& c : cases) {
        // Each round needs an awaited message of its own, since a hit takes the awaiting keyword
        // off the one before.
        sent("<s2@example.org>", {"@Waiting"});
        auto answer = reply("<s2@example.org>", c.before);
        EXPECT_TRUE(check(answer));
        EXPECT_EQ(keywords(answer), c.after);
    }
}

TEST_F(AwaitedReplyTest, ChangedKeywordSettingsAndTheStagedRuleCopyAreHonoured) {
    set("awaitingKeyword", "waiting-for");
    set("awaitedReplyKeyword", "answered");
    // SetUp reset the manager while the names were still "@Waiting" and "@Reply", so it has to be
    // reset again after the change.
    TickleDateManager::sharedInstance().resetForTesting();
    auto awaited = sent("<s3@example.org>", {"waiting-for"});
    auto answer = reply("<s3@example.org>");
    auto details = objc::send<RuleActionDetailsRef>(answer, "ruleActionDetailsCreateIfNeeded:", true);
    // The reply itself has no keywords, so its newer tags come down to the mark alone. That is why
    // neither "waiting-for" nor "Rule" is left in the staged copy at the end.
    details->tagData()->setKeywords(std::optional(Keywords{"waiting-for", "Rule"}));
    EXPECT_TRUE(check(answer));
    EXPECT_EQ(keywords(awaited), Keywords{});
    // The staged copy first takes over the reply's newer tags, then gets the mark once more.
    EXPECT_EQ(details->tagData()->keywords(), Keywords{"answered"});
}

TEST_F(AwaitedReplyTest, MissesChangeNothing) {
    auto awaited = sent("<s4@example.org>", {"@Waiting"});
    EXPECT_FALSE(check(reply(""))) << "no In-Reply-To";
    EXPECT_EQ(library_.searches(), 0) << "and no library search for it";
    EXPECT_FALSE(check(reply("<other@example.org>")));
    set("showAwaitingMailbox", false);
    // This reply names the awaited message and would be a hit, so the switched-off mailbox setting
    // alone makes it miss.
    auto answer = reply("<s4@example.org>", {"Lunch"});
    EXPECT_FALSE(check(answer));
    EXPECT_EQ(keywords(awaited), Keywords{"@Waiting"});
    EXPECT_EQ(keywords(answer), Keywords{"Lunch"});
}

TEST_F(AwaitedReplyTest, AThreadsMapIsBuiltAgainOnlyAfterATagChangeNotice) {
    EXPECT_FALSE(check(reply("<late@example.org>")));
    EXPECT_FALSE(check(reply("<late@example.org>")));
    EXPECT_EQ(library_.searches(), 1) << "the thread's map serves the second check";

    // Added after the map was built, so the notice below is needed before a check can be expected
    // to find it.
    auto awaited = sent("<late@example.org>", {"@Waiting"});
    ns::NotificationCenter::defaultCenter().post(kCorvaneDidChangeForMessages);
    EXPECT_TRUE(check(reply("<late@example.org>"))) << "the old thread sees the newly awaited message";
    EXPECT_EQ(keywords(awaited), Keywords{});

    // Another thread builds its own map.
    sent("<other-thread@example.org>", {"@Waiting"});
    bool found = false;
    // The join ends the other thread before found is read, which makes the capture by reference
    // sound.
    std::thread([&] { found = check(reply("<other-thread@example.org>")); }).join();
    EXPECT_TRUE(found);
}

}  // namespace
