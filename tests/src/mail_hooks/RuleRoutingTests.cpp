// The host's router applying rules with tag actions: the tag actions of each matching rule run
// before the host's own actions, later rules see earlier rules' tags, a stopping rule ends the walk
// for its messages, and the staged tags are written back once routing ends.
#include <algorithm>

#include "platform/foundation/Date.h"
#include <mutex>

#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MessageFlagging.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/mail/MessageRouting.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "src/rules/MFMessageRule_CV.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::HooksTest;
using hookstest::recordingMessage;
using ns::Value;
using Strings = std::vector<std::string>;

// The rule has a single criterion, the text in the subject, and its id doubles as its name. The
// dictionary is taken by value, so it can be extended here without touching the caller's. The id,
// name and criteria set here replace any that the caller passed.
Value subjectRule(const std::string& id, const std::string& text, ns::Dictionary more) {
    more["RuleId"] = Value(id);
    more["RuleName"] = Value(id);
    more["Criteria"] =
        Value(ns::Array{Value(ns::Dictionary{{"Header", Value("Subject")}, {"Expression", Value(text)}})});
    return Value(std::move(more));
}

// The fixture adds the router's replacements to the mail hooks and takes them away in reverse
// order. It also empties the rule list afterwards, since the rules belong to the router and not to
// a test.
class RuleRoutingTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        // Due dates given as an offset are counted from now, so the clock stands still to make the
        // resulting date exact.
        ns::Clock::setNowForTesting(ns::Date::fromUnix(1704283200.0));
        CVInstallMessageRouter();
    }
    void TearDown() override {
        CVUninstallMessageRouter();
        mail::MessageRouterRules::setRules({});
        ns::Clock::setNowForTesting(std::nullopt);
        HooksTest::TearDown();
    }
    static mail::MessageRef message(const std::string& subject) {
        auto m = recordingMessage();
        m->setSubject(subject);
        return m;
    }
    // Routing is a class method of the host's router, so the tests enter where the host does and
    // the installed replacements take part.
    static mail::RoutingOutcome route(const mail::MessageList& messages) {
        return objc::send<mail::RoutingOutcome>(mail::MFMessageRouter::cls(), "routeMessages:", messages);
    }
};

// The first rule adds "Urgent"; the second removes it and then adds "Seen" and "Urgent". The
// result Seen, Urgent shows both orders: without the removal it would be Urgent, Seen, and with
// the removal after the adding only Seen would remain.
TEST_F(RuleRoutingTest, MatchingMessagesTakeTheRulesTagsInOrder) {
    mail::MessageRouterRules::setRules({
        subjectRule("boss", "boss",
                    {{"CorvaneAddKeywords", Value(ns::Array{Value("Urgent")})},
                     {"CorvanePriority", Value(5)},
                     {"CorvaneDueDateOffset", Value(2)},
                     {"MarkFlagged", Value(true)}}),
        // Sees the first rule's keyword: removes it and adds its own.
        subjectRule("later", "boss",
                    {{"CorvaneRemoveKeywords", Value(ns::Array{Value("Urgent")})},
                     {"CorvaneAddKeywords", Value(ns::Array{Value("Seen"), Value("Urgent")})},
                     {"StopEvaluatingRules", Value(true)}}),
        subjectRule("stopped", "boss", {{"CorvaneProject", Value("Never")}}),
        subjectRule("inactive", "other", {{"Active", Value(false)}, {"CorvaneProject", Value("Never")}}),
    });
    auto boss = message("from boss: report");
    auto other = message("other news");
    route({boss, other});

    EXPECT_EQ(objc::send<Strings>(boss, "corvaneKeywords"), (Strings{"Seen", "Urgent"}));
    EXPECT_EQ(objc::send<Value>(boss, "corvanePriority").integerValue(), 5);
    // The offset of 2 is in days: 1704283200 plus 2 times 86400 gives 1704456000, the same time of
    // day two days on.
    EXPECT_EQ(objc::send<std::optional<ns::Date>>(boss, "corvaneDueDate"),
              ns::Date::fromUnix(1704283200.0 + 2 * 86400.0));
    EXPECT_EQ(objc::send<std::optional<std::string>>(boss, "corvaneProject"), std::nullopt) << "stopped before";
    EXPECT_NE(boss->messageFlags() & mail::kEnvelopeFlagFlagged, 0u) << "the host's own action ran too";

    // This message's subject matches just the inactive rule, so it must come out without tags. It
    // also shows that the tags of one message in a batch do not reach another.
    EXPECT_TRUE(objc::send<Strings>(other, "corvaneKeywords").empty());
    EXPECT_EQ(objc::send<std::optional<std::string>>(other, "corvaneProject"), std::nullopt);
}

// A copy leaves the message where it is, so the walk goes on to the moving rule. The move ends the
// walk for that message, and the third rule never tags it.
TEST_F(RuleRoutingTest, MovesCopiesAndDeletionsAreAnsweredAndAMovedMessageMeetsNoLaterRule) {
    mail::MessageRouterRules::setRules({
        subjectRule("copy", "invoice", {{"CopyToMailbox", Value("Archive")}}),
        subjectRule("move", "invoice",
                    {{"Mailbox", Value("local:///Local/Bills")}, {"CorvaneProject", Value("Bills")}}),
        subjectRule("after", "invoice", {{"CorvaneAddKeywords", Value(ns::Array{Value("Never")})}}),
        subjectRule("delete", "spam", {{"Deletes", Value(true)}}),
    });
    auto invoice = message("invoice 12");
    auto spam = message("spam offer");
    auto outcome = route({invoice, spam});
    // The transfers come in rule order, the copy before the move. The deleted message is listed
    // among the deletions and adds no transfer, so the count stays at two.
    ASSERT_EQ(outcome.transfers.size(), 2u);
    EXPECT_EQ(outcome.transfers[0].message, invoice);
    EXPECT_EQ(outcome.transfers[0].mailbox, "Archive");
    EXPECT_TRUE(outcome.transfers[0].copy);
    EXPECT_EQ(outcome.transfers[1].mailbox, "local:///Local/Bills");
    EXPECT_FALSE(outcome.transfers[1].copy);
    EXPECT_EQ(outcome.deletions, (mail::MessageList{spam}));
    // The moving rule's tag actions ran (the move's destination is noted for the finalising).
    EXPECT_EQ(objc::send<std::optional<std::string>>(invoice, "corvaneProject"), "Bills");
    EXPECT_TRUE(objc::send<Strings>(invoice, "corvaneKeywords").empty()) << "moved away before the later rule";
}

// A rule keeps what it made of its criteria between messages, until its criteria change.
TEST_F(RuleRoutingTest, ARuleIsTestedWithTheCriteriaItHasNow) {
    // The rule is made directly and not through the router, so the same object can be tested
    // before and after its criteria change.
    auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(
        mail::MFMessageRule::cls(), "ruleWithDictionaryRepresentation:", subjectRule("r", "boss", {}).asDictionary());
    const mail::MessageRef boss = message("boss: report"), holiday = message("holiday plans");
    EXPECT_TRUE(objc::send<bool>(rule, "doesMessageSatisfyCriteria:", boss));
    EXPECT_FALSE(objc::send<bool>(rule, "doesMessageSatisfyCriteria:", holiday));
    // The rule has already been tested twice by now and may hold what it prepared from the old
    // criteria. Using that again would keep "boss" matching and "holiday" failing.
    rule->setDictionary(subjectRule("r", "holiday", {}).asDictionary());
    EXPECT_FALSE(objc::send<bool>(rule, "doesMessageSatisfyCriteria:", boss));
    EXPECT_TRUE(objc::send<bool>(rule, "doesMessageSatisfyCriteria:", holiday));
    // A rule without criteria matches nothing. If it matched everything, clearing the criteria
    // would apply its actions to every message.
    objc::send(rule, "setCriteria:", mail::CriterionList{});
    EXPECT_FALSE(objc::send<bool>(rule, "doesMessageSatisfyCriteria:", holiday));
}

// An open rules editor gets to write its actions into the rule while the host checks it. The
// host's verdict stands unless the editor leaves an error in the caller's slot.
TEST_F(RuleRoutingTest, ValidityIsTheHostsVerdictAndNoWhenTheEditorPutAnErrorInTheSlot) {
    auto ruleOf = [](ns::Dictionary d) {
        return objc::send<std::shared_ptr<mail::MFMessageRule>>(mail::MFMessageRule::cls(),
                                                                "ruleWithDictionaryRepresentation:", std::move(d));
    };
    // The caller may pass no error slot at all, so each rule is tried both ways. The slot is fresh
    // for every call, so an old error cannot spoil a later verdict.
    auto valid = [](const std::shared_ptr<mail::MFMessageRule>& rule, bool withSlot) {
        std::optional<ns::Error> error;
        return objc::send<bool>(rule, "isValid:options:", withSlot ? &error : nullptr, int64_t{0});
    };
    auto good =
        ruleOf(subjectRule("good", "x", {{"CorvaneProject", Value("Old")}, {"CorvaneShouldClearDueDate", Value("YES")}})
                   .asDictionary());
    auto empty = ruleOf(ns::Dictionary{{"RuleId", Value("empty")}});
    // Without the editor: the host's verdict, with or without a slot.
    EXPECT_TRUE(valid(good, true));
    EXPECT_TRUE(valid(good, false));
    EXPECT_FALSE(valid(empty, true));
    EXPECT_FALSE(valid(empty, false));

    // Around the editor's save: the editor writes the rows' keys anew; the row-less ones stay.
    static bool failing = false;
    static objc::Class editorClass =
        objc::ClassBuilder("CVTestRulesEditor", "NSObject")
            .method("putCorvaneActionsIntoRule:error:",
                    [](objc::Object*, std::shared_ptr<mail::MFMessageRule> rule, std::optional<ns::Error>* error) {
                        auto info = objc::send<ns::Dictionary>(rule, "_otherInfo");
                        info["CorvanePriority"] = Value(3);
                        objc::send(rule, "_setOtherInfo:", info);
                        if (failing && error) *error = ns::Error{"CorvaneErrors", 1001, "select a keyword"};
                        return false;
                    })
            .registerClass();
    auto& thread = ns::Thread::current().threadDictionary();
    // The editor is found through the current thread's dictionary, so putting it there is what
    // makes the validity check save through it.
    thread[CVRuleActions::kCVRulesEditorThreadKey] = Value::object(objc::class_createInstance(editorClass));
    EXPECT_TRUE(valid(good, true));
    const auto info = objc::send<ns::Dictionary>(good, "_otherInfo");
    // The old project is gone because the editor did not write it again, and the new priority is
    // there. The clear-due-date key has no row in the editor, so it has to survive or each save
    // would lose it.
    EXPECT_EQ(info, (ns::Dictionary{{"CorvanePriority", Value(3)}, {"CorvaneShouldClearDueDate", Value("YES")}}));
    failing = true;
    EXPECT_FALSE(valid(good, true));
    EXPECT_TRUE(valid(good, false)) << "without a slot the host's verdict stands";
    failing = false;
    // The entry belongs to the thread and would outlast this test, so a later validity check would
    // otherwise still find the editor.
    thread.erase(CVRuleActions::kCVRulesEditorThreadKey);
}

// Routing, asking for the rules and performing them each go through the running release's own
// form (another release's form throws) and the plug-in's replacement of it.
TEST_F(RuleRoutingTest, EachReleaseRoutesAsksAndPerformsThroughItsOwnFormsAndThePlugInsReplacements) {
    // The rule carries one tag action and one host action, so each pass can show that both kinds
    // ran.
    mail::MessageRouterRules::setRules(
        {subjectRule("r", "x", {{"CorvaneProject", Value("P")}, {"MarkRead", Value(true)}})});
    for (const char* release : {"10.8.5", "10.9.5", "10.10.5", "10.11.6", "10.13.6"}) {
        SCOPED_TRACE(release);
        // The replacements are removed while the old release is still in force, because each
        // release has its own forms to restore. They go in again once the new release is set.
        CVUninstallMessageRouter();
        reinstallFor(release);
        // The host's version is remembered after its first use. It has to be forgotten here, or
        // the router would be installed for the previous release.
        mail::resetHostOSVersionForTesting();
        CVInstallMessageRouter();
        auto m = message("x");
        hookstest::clearSent();
        route({m});
        EXPECT_EQ(objc::send<std::optional<std::string>>(m, "corvaneProject"), "P");
        EXPECT_NE(m->messageFlags() & mail::kEnvelopeFlagRead, 0u) << "the host's own action after the tags";
        const auto sent = hookstest::sent();
        // The test drains no queue itself, so the one finalize must come from the end of the
        // routing.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "finalize"), 1) << "finalised as the routing ended";
        // The matching rules are added to the caller's array through a pointer. The last argument
        // is null, which this method must accept from callers that do not care whether a body is
        // needed.
        std::vector<std::shared_ptr<mail::MFMessageRule>> wanted;
        objc::send(mail::MFMessageRouter::cls(),
                   "_CV_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:",
                   mail::MessageRef(message("x")), &wanted, false, false, static_cast<bool*>(nullptr));
        EXPECT_EQ(wanted.size(), 1u);
    }
    mail::resetHostOSVersionForTesting();
}

// The keywords should be an array but are a plain string, so that one action is skipped. The
// project action of the same rule still runs, and so does the whole rule for the second message.
TEST_F(RuleRoutingTest, AWrongValueSkipsOnlyItsActionAndTheBatchGoesOn) {
    mail::MessageRouterRules::setRules({
        subjectRule("bad", "x", {{"CorvaneAddKeywords", Value("Urgent")}, {"CorvaneProject", Value("Kept")}}),
    });
    auto first = message("x one");
    auto second = message("x two");
    route({first, second});
    for (const auto& m : {first, second}) {
        EXPECT_TRUE(objc::send<Strings>(m, "corvaneKeywords").empty());
        EXPECT_EQ(objc::send<std::optional<std::string>>(m, "corvaneProject"), "Kept");
    }
}

// A rule stores the number of a preferred colour and not the colour itself, so it follows the
// user's settings. Number 2 leads to the setting "color2".
TEST_F(RuleRoutingTest, TheRuleColourFollowsTheUsersColourAtItsIndex) {
    CVDefaults::sharedDefaults().setDefault(
        Value(ns::Dictionary{{"color1", Value("1 0 0 1")}, {"color2", Value("0 0.5 0 1")}}), "messageColors");
    const auto colors = preferredCorvaneMessageColors();
    auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(
        mail::MFMessageRule::cls(),
        "ruleWithDictionaryRepresentation:", subjectRule("c", "x", {{"CorvaneMessageColor", Value(2)}}).asDictionary());
    ASSERT_TRUE(rule->color());
    EXPECT_TRUE(CVSameMessageColor(*rule->color(), colors[2]));

    // Setting a colour goes the other way: one found among the preferred colours is stored as its
    // number, here 1.
    objc::send(rule, "setColor:", std::optional<ns::Color>(colors[1]));
    EXPECT_EQ(objc::send<ns::Dictionary>(rule, "_otherInfo").at("CorvaneMessageColor").integerValue(), 1);
    // This colour is not among the preferred ones, so the number has to be removed. If it stayed,
    // the rule would go on showing the preferred colour and not the one just set.
    const ns::Color own = ns::Color::calibratedRGB(0.2, 0.3, 0.4);
    objc::send(rule, "setColor:", std::optional<ns::Color>(own));
    EXPECT_EQ(objc::send<ns::Dictionary>(rule, "_otherInfo").count("CorvaneMessageColor"), 0u);
    ASSERT_TRUE(rule->color());
    EXPECT_TRUE(CVSameMessageColor(*rule->color(), own));
}

// The rule still carries its project key, but with the router's replacements gone nothing acts on
// it. The host's own mark as read is applied as usual.
TEST_F(RuleRoutingTest, WithoutThePlugInTheHostsActionsAloneRun) {
    CVUninstallMessageRouter();
    mail::MessageRouterRules::setRules(
        {subjectRule("r", "x", {{"CorvaneProject", Value("P")}, {"MarkRead", Value(true)}})});
    auto m = message("x");
    route({m});
    EXPECT_EQ(objc::send<std::optional<std::string>>(m, "corvaneProject"), std::nullopt);
    EXPECT_NE(m->messageFlags() & mail::kEnvelopeFlagRead, 0u);
}

// From 10.12 a rule with a tag criterion is tested as a one-compound copy; the rule keeps its own
// criteria, and the evaluation flags come back to the caller.
TEST_F(RuleRoutingTest, ATagCriterionRuleIsTestedThroughACompoundCopyFrom1012) {
    // The fixture has installed the router already, so it is taken out and put back once the
    // release is set, for a release that takes the compound path.
    CVUninstallMessageRouter();
    reinstallFor("10.13.6");
    mail::resetHostOSVersionForTesting();
    CVInstallMessageRouter();
    // One criterion is for the host to judge and one for the plug-in. Such a mix shows whether
    // "any" and "all" are respected across the two kinds.
    const Value subject(ns::Dictionary{{"Header", Value("Subject")}, {"Expression", Value("invoice")}});
    const Value keyword(
        ns::Dictionary{{"Header", Value("Corvane KeyWord")}, {"Qualifier", Value(3)}, {"Expression", Value("Work")}});
    struct Case {
        const char* name;
        bool all;
        Strings keywords;
        std::string subject;
        bool satisfied;
    };
    // With "any", the keyword alone is enough and a message with neither fails. With "all", the
    // keyword alone fails and both together succeed. A copy that lost the rule's any/all setting
    // would get the third row wrong.
    const Case cases[] = {
        {"any: keyword only", false, {"Work"}, "news", true},
        {"any: neither", false, {"Home"}, "news", false},
        {"all: keyword only", true, {"Work"}, "news", false},
        {"all: both", true, {"Work"}, "invoice 4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ns::Dictionary form{{"RuleId", Value("k")},
                                  {"Criteria", Value(ns::Array{subject, keyword})},
                                  {"AllCriteriaMustBeSatisfied", Value(c.all)},
                                  {"CorvaneProject", Value("Ruled")}};
        auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(mail::MFMessageRule::cls(),
                                                                     "ruleWithDictionaryRepresentation:", form);
        auto m = message(c.subject);
        objc::send(m, "setCorvaneKeywords:", c.keywords);
        // Both flags start false, so finding `evaluated` true afterwards shows that the result was
        // passed back from the test of the copy.
        bool needsBody = false, evaluated = false;
        EXPECT_EQ(objc::send<bool>(rule, "doesMessageSatisfyCriteria:fetchBody:needsBody:successfullyEvaluated:",
                                   mail::MessageRef(m), false, &needsBody, &evaluated),
                  c.satisfied);
        EXPECT_TRUE(evaluated);
        // The whole dictionary is compared because a compound criterion written into the rule
        // itself would show up in the editor and be saved with the rule.
        EXPECT_EQ(rule->dictionary(), form) << "the rule itself keeps its criteria";

        // The same rule then goes through the router, so the verdict just tested also decides
        // whether the project is set.
        mail::MessageRouterRules::setRules({Value(form)});
        route({m});
        EXPECT_EQ(objc::send<std::optional<std::string>>(m, "corvaneProject"),
                  c.satisfied ? std::optional<std::string>("Ruled") : std::nullopt);
    }

    // The copy serves the criteria the rule has: once they change, the rule is tested with the new.
    auto test = [](const std::shared_ptr<mail::MFMessageRule>& rule, const mail::MessageRef& m) {
        bool needsBody = false, evaluated = false;
        return objc::send<bool>(rule, "doesMessageSatisfyCriteria:fetchBody:needsBody:successfullyEvaluated:", m, false,
                                &needsBody, &evaluated);
    };
    ns::Dictionary form{{"RuleId", Value("k")},
                        {"Criteria", Value(ns::Array{subject, keyword})},
                        {"AllCriteriaMustBeSatisfied", Value(false)}};
    auto rule = objc::send<std::shared_ptr<mail::MFMessageRule>>(mail::MFMessageRule::cls(),
                                                                 "ruleWithDictionaryRepresentation:", form);
    auto m = message("news");
    objc::send(m, "setCorvaneKeywords:", Strings{"Work"});
    EXPECT_TRUE(test(rule, m));
    // The criterion now asks for "Home" while the message still has "Work", and the subject "news"
    // does not match either. A copy kept from the old criteria would still say yes.
    form["Criteria"] = Value(ns::Array{
        subject, Value(ns::Dictionary{
                     {"Header", Value("Corvane KeyWord")}, {"Qualifier", Value(3)}, {"Expression", Value("Home")}})});
    rule->setDictionary(form);
    EXPECT_FALSE(test(rule, m));
    // This time the criteria stay as they are and only the any/all setting changes. The message
    // now has the keyword "Home", so under the old setting it would match. The kept copy must
    // depend on this setting too.
    form["AllCriteriaMustBeSatisfied"] = Value(true);
    rule->setDictionary(form);
    objc::send(m, "setCorvaneKeywords:", Strings{"Home"});
    EXPECT_FALSE(test(rule, m)) << "all of them now, and the subject does not match";
    // With the subject matching as well, both criteria hold. The rule did not change, so this also
    // shows that no verdict is remembered for the message.
    m->setSubject("invoice 5");
    EXPECT_TRUE(test(rule, m));
}

// The read/flagged marks of a rule go, mailbox by mailbox in url order, through the store of each
// mailbox's account on the library thread: cleared marks before set ones, one notice per change.
class RuleFlagsTest : public RuleRoutingTest {
protected:
    // The base class sets up the hooks and the router first; then come the host's library, reply
    // and compose classes, which the stores and accounts here depend on.
    void SetUp() override {
        RuleRoutingTest::SetUp();
        mail::LibrarySearch::registerClasses();
        mail::registerReplyLookupMethods();
        mail::registerComposeClasses();
        auto& center = ns::NotificationCenter::defaultCenter();
        // Each notice is turned into one line, such as "MessageIsRead YES a1", so order, flag,
        // state and messages can be compared at once. The observer captures the fixture, so
        // TearDown has to remove it before the fixture goes away.
        observer_ = center.addObserver("LibraryMessagesFlagsChangedNotification", [this](const ns::Notification& n) {
            std::string line;
            for (const auto& [key, state] : n.userInfo.at("flags").asDictionary())
                line = key + (state.boolValue() ? " YES" : " NO");
            for (const auto& m : n.userInfo.at("messages").asArray())
                line += " " + m.asObject<mail::MCMessage>()->subject();
            // The notices arrive on the library thread while the test reads them on its own, so
            // both sides take the lock.
            std::lock_guard guard(lock_);
            notices_.push_back(line);
        });
    }
    void TearDown() override {
        ns::NotificationCenter::defaultCenter().removeObserver(observer_);
        RuleRoutingTest::TearDown();
    }
    // The starting flags are set on the message directly and not through a store, so they cause no
    // notice. A null mailbox leaves the message without one.
    mail::MessageRef messageIn(const std::string& subject, const mail::MailboxRef& mailbox, uint64_t flags) {
        auto m = message(subject);
        m->setMessageFlags(flags);
        if (mailbox) mail::LibrarySearch::setMailbox(m, mailbox);
        return m;
    }
    // The url is what the mailboxes are sorted by, and the store is what carries out the flag
    // changes. A mailbox lacking either would not show the behaviour tested here.
    mail::MailboxRef mailboxOf(const std::string& url) {
        auto box = mail::MFMailbox::make();
        box->setURLString(url);
        mail::setMailboxAccount(box, account_);
        mail::setMailboxStore(box, mail::MFMessageStore::make(mail::MFMessageStore::cls(), box));
        return box;
    }
    // The empty job waits behind all flag changes queued before it, so their notices have arrived
    // once it is done. The list is emptied as it is read, and the next call sees new notices
    // alone.
    Strings drainedNotices() {
        mail::LibraryWorker::perform([] {});  // the library thread runs its work in order
        std::lock_guard guard(lock_);
        return std::exchange(notices_, {});
    }
    mail::AccountRef account_ = mail::makeAccount();
    std::mutex lock_;
    Strings notices_;
    ns::ObserverToken observer_{};
};

TEST_F(RuleFlagsTest, MarksGoThroughEachMailboxsStoreInMailboxOrderClearedBeforeSet) {
    constexpr uint64_t kFlagged = mail::kEnvelopeFlagFlagged, kRead = mail::kEnvelopeFlagRead;
    for (const char* release : {"10.8.5", "10.13.6"}) {
        SCOPED_TRACE(release);
        CVUninstallMessageRouter();
        reinstallFor(release);
        mail::resetHostOSVersionForTesting();
        CVInstallMessageRouter();
        // Zeta is made first and its message is passed first, yet Alpha's notices are expected
        // first. The order must therefore come from the urls and not from the input.
        auto zeta = mailboxOf("local:///Zeta");
        auto alpha = mailboxOf("local:///Alpha");
        auto z = messageIn("z", zeta, kFlagged);
        auto a1 = messageIn("a1", alpha, kFlagged);
        auto a2 = messageIn("a2", alpha, kRead);  // unflagged and read already: no notice names it
        auto loose = messageIn("loose", nullptr, kFlagged);
        CVRuleActions::RuleFacts facts;
        facts.otherInfo = {{"CorvaneProject", Value("P")}};
        // The two numbers are flag bits: here 1 ends as the read mark being set and 16 as the
        // flagged mark being cleared.
        facts.flagsToApply = 1;
        facts.flagsToRemove = 16;
        // The actions are performed directly, without a rule or the router, so the facts above are
        // all that decides what happens.
        CVRuleActions::performCorvaneActionsOnMessages(facts, {z, a1, loose, a2});
        EXPECT_EQ(drainedNotices(), (Strings{"MessageIsFlagged NO a1", "MessageIsRead YES a1", "MessageIsFlagged NO z",
                                             "MessageIsRead YES z"}));
        // Message a2 ends in the same state as the other two although it was not changed.
        for (const auto& m : {z, a1, a2}) EXPECT_EQ(m->messageFlags(), kRead);
        EXPECT_EQ(loose->messageFlags(), kFlagged) << "no mailbox, no store to ask";
        // The tag action does not depend on a mailbox, so the loose message gets the project even
        // though its marks stay as they were.
        for (const auto& m : {z, a1, a2, loose})
            EXPECT_EQ(objc::send<std::optional<std::string>>(m, "corvaneProject"), "P") << "every message staged";
    }
    mail::resetHostOSVersionForTesting();
}

// The message starts with both marks set, and the rule clears both. Each cleared mark makes its
// own notice, read before flagged.
TEST_F(RuleFlagsTest, RoutingClearsTheMarksTheRuleRemovesAndTheStoreIgnoresAnUnknownFlag) {
    mail::MessageRouterRules::setRules(
        {subjectRule("r", "x", {{"MarkUnread", Value("YES")}, {"MarkUnflagged", Value("YES")}})});
    auto m = messageIn("x", mailboxOf("local:///Inbox"), mail::kEnvelopeFlagRead | mail::kEnvelopeFlagFlagged);
    route({m});
    EXPECT_EQ(drainedNotices(), (Strings{"MessageIsRead NO x", "MessageIsFlagged NO x"}));
    EXPECT_EQ(m->messageFlags(), 0u);

    // The store is asked directly for a flag it does not handle. It must leave the message alone
    // and post nothing, since a notice would announce a change that did not happen.
    auto store = objc::send<mail::StoreRef>(objc::send<mail::MailboxRef>(m, "mailbox"), "store");
    ASSERT_TRUE(store);
    objc::send(store, "async_setFlagWithKey:state:forMessages:", std::string("MessageIsJunk"), true,
               mail::MessageList{m});
    EXPECT_TRUE(drainedNotices().empty());
    EXPECT_EQ(m->messageFlags(), 0u);
}

}  // namespace

namespace {

// The tags in the header are taken over only for a cached server message whose record is still
// empty. This has to happen before the rules are tested, or a rule with a tag criterion would
// judge the message as untagged.
TEST_F(RuleRoutingTest, ACachedServerMessageWithAnEmptyRecordTakesItsHeadersTagsBeforeTheRulesTestIt) {
    // The header names the project "Moon". The second row has "Kept" in its record, so the result
    // shows which of the two wins.
    const std::string data = "Subject: Hi\nX-Corvane: {\"corvaneProject\":\"Moon\"}\n\nbody";
    struct Case {
        const char* name;
        const char* hostClass;  // null: a message of the test's own class
        const char* projectBefore;
        const char* projectAfter;
    } cases[] = {
        {"cached, empty record", "IMAPMessageWithCache", nullptr, "Moon"},
        {"cached, record with tags", "IMAPMessageWithCache", "Kept", "Kept"},
        {"not a cached message", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row with a host class gets a bare instance of it and the last row the usual recording
        // message. All three then receive the same data, so only the class and the record differ.
        auto m = c.hostClass ? objc::createInstance<mail::MCMessage>(mail::hostClass(c.hostClass)) : message("Hi");
        ASSERT_TRUE(m);
        m->setMessageData(data);
        if (c.projectBefore) hookstest::recordOf(m)->setProject(Value(c.projectBefore));
        std::vector<std::shared_ptr<mail::MFMessageRule>> wanted;
        // No rule is set up here, and no routing takes place. Asking which rules want the message
        // is enough to bring in the header's tags.
        objc::send(mail::MFMessageRouter::cls(),
                   "_CV_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:", m, &wanted,
                   false, false, static_cast<bool*>(nullptr));
        // A missing project is read as an empty string, which is what the row for the uncached
        // message expects.
        EXPECT_EQ(hookstest::recordOf(m)->project().value_or(""), c.projectAfter);
    }
}

}  // namespace
