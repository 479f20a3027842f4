// One message in memory against criteria: every tag comparison under its settings, the due-date
// groups at a fixed clock, the roads (rules, in-memory evaluation, mailbox test) and their guards.
#include <stdlib.h>
#include <time.h>

#include "platform/foundation/SystemLog.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/MFMessageCriterion_CV+MessageEvaluation.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/src/messagelist/ListTestSupport.h"
#include "tests/src/rules/RulesTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/TestMain.h"

namespace {

using mail::CriterionRef;
using mail::MessageRef;

// What a test message carries; its runtime class answers the tag interface from it.
struct Tags {
    // The field initializers let a test name just the tags it needs in a designated initializer;
    // `message({})` is a message with no keywords, no due date, zero counts and the id "0".
    std::vector<std::string> keywords{};
    std::optional<std::string> project{};
    std::optional<std::string> note{};
    // A null value means no priority, which the tests tell apart from a priority of 0.
    ns::Value priority{};
    std::optional<ns::Date> due{};
    int64_t tasks{};
    int64_t events{};
    int64_t attachments{};
    bool completion{};
    std::string id{"0"};
    // The message this one answers. It stays null unless a test sets it, as `reply` does with
    // `prior`.
    MessageRef prior{};
};

// Adds the tags to the host's message class, so that the code under test can be handed an ordinary
// `MessageRef` while the test keeps access to what the message reports.
struct TestMessage : mail::MCMessage {
    explicit TestMessage(objc::Class cls) : MCMessage(cls) {}
    Tags tags;
};

// The cast is unchecked, so the message must have been created from `messageClass()`; a plain
// `MCMessage` has no `tags` to read.
Tags& tagsOf(mail::MCMessage* m) { return static_cast<TestMessage*>(m)->tags; }

// Builds the runtime class whose methods answer from the tags at the time of the call. Changing a
// message's tags therefore changes its next answers, which the test on fresh readings depends on.
objc::Class messageClass() {
    using M = mail::MCMessage;
    // The static local makes the registration happen once per process, although every `message()`
    // call comes through here. `instancesAre` ties the class to `TestMessage`, the type `tagsOf`
    // casts to.
    static objc::Class cls =
        objc::ClassBuilder("CVEvaluationTestMessage", mail::MCMessage::cls())
            .instancesAre<TestMessage>()
            .method("corvaneKeywords", [](M* self) { return tagsOf(self).keywords; })
            .method("corvaneProject", [](M* self) { return tagsOf(self).project; })
            .method("corvaneAnnotation", [](M* self) { return tagsOf(self).note; })
            .method("corvanePriority", [](M* self) { return tagsOf(self).priority; })
            .method("corvaneDueDateState", [](M* self) { return tagsOf(self).due.has_value(); })
            .method("corvaneData",
                    [](M* self) {
                        // A new record is built at each call and carries nothing but the due date,
                        // so a change to the tags can't be hidden by a record handed out earlier.
                        auto record = std::make_shared<CorvaneData>();
                        record->setTickleDate(tagsOf(self).due);
                        return record;
                    })
            .method("corvaneDictionary",
                    [](M* self) {
                        const Tags& t = tagsOf(self);
                        ns::Dictionary d;
                        // The empty array marks the presence of the key and says nothing about the
                        // keywords themselves; those come from `corvaneKeywords`. A project or a
                        // task count adds the entry too, even without a keyword.
                        if (!t.keywords.empty() || t.project || t.tasks) d["corvaneKeyWords"] = ns::Value(ns::Array{});
                        // Here too the key's presence is the information; the date is a fixed
                        // placeholder.
                        if (t.completion) d["corvaneICalCompletionDate"] = ns::Value(ns::Date{0});
                        return d;
                    })
            .method("hasCorvaneData",
                    [](M* self) {
                        const Tags& t = tagsOf(self);
                        // Events, attachments, completion and a prior message don't count as data
                        // here. A message with nothing but `.events = 2` would answer NO.
                        return !t.keywords.empty() || t.project || t.note || !t.priority.isNull() || t.due || t.tasks;
                    })
            .method("corvaneTaskCount", [](M* self) { return tagsOf(self).tasks; })
            .method("eventCount", [](M* self) { return tagsOf(self).events; })
            .method("numberOfAttachments", [](M* self) { return tagsOf(self).attachments; })
            .method("messageID", [](M* self) { return tagsOf(self).id; })
            .method("cvBestPriorMessageForContext:", [](M* self, int32_t) { return tagsOf(self).prior; })
            .registerClass();
    return cls;
}

// Creates the object through the runtime class and then fills in its tags. Tests may still alter
// them later through `tagsOf`.
MessageRef message(Tags tags) {
    auto m = objc::createInstance<TestMessage>(messageClass());
    m->tags = std::move(tags);
    return m;
}

// Returns a new criterion at each call, so the tables below never evaluate an object that an
// earlier row or setting has already used.
CriterionRef leaf(const std::string& identifier, int64_t qualifier, const std::string& expression) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier(identifier);
    c->setQualifier(qualifier);
    c->setExpression(expression);
    return c;
}

// With `all` true the members are joined by "and", otherwise by "or". The tests pass 7 as the
// qualifier for a negated compound.
CriterionRef compound(mail::CriterionList members, bool all = true, int64_t qualifier = 0) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier("Compound");
    c->setCriterionType(mail::kCriterionTypeCompound);
    c->setAllCriteriaMustBeSatisfied(all);
    c->setQualifier(qualifier);
    c->setCriteria(std::move(members));
    return c;
}

// Prepares the clock, time zone and settings, and wraps the three entry points so that a test can
// put the same criterion and message through each and compare the answers.
class MessageEvaluationTest : public ::testing::Test {
protected:
    // The test home is a member, so it exists before this runs and outlasts `TearDown`. The
    // remembered paths have to be dropped before the first settings access below.
    void SetUp() override {
        CVResetRememberedPathsForTesting();  // the settings load from the test's home
        // Day boundaries worked out in local time would otherwise move with the zone of the
        // computer running the tests; `tzset` makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        mail::registerMailboxClasses();
        CVInstallCriterionExtensions();
        // Wednesday 11 March 2026, 10:00 UTC.
        now_ = ns::Date::fromUnix(1773223200);
        ns::Clock::setNowForTesting(now_);
        // The settings object is shared between tests and several tests change these values, so
        // they are put back to a known state before each one.
        for (const char* key : {"performCaseInsensitiveComparisons", "InclusiveCriteria",
                                "excludePastEventsFromDueDateQueries", "logRuleEvaluation"})
            set(key, false);
        set("tickleMailboxDivideType", int64_t{1});
        set("tickleMailboxDivideValue", int64_t{3});
    }
    // The fixed clock is process-wide; without this, later tests outside this fixture would still
    // see 11 March 2026.
    void TearDown() override { ns::Clock::setNowForTesting(std::nullopt); }
    static void set(const char* key, ns::Value value) { CVDefaults::sharedDefaults().setVolatileDefault(value, key); }
    // Loading the settings writes their file and this computer's identifier.
    cvtest::TestHome home_{"cv-rules-"};
    // The mailbox test has no out-parameters. `body` decides whether criteria that need the host's
    // evaluation or the message text are really evaluated.
    static bool mailbox(const CriterionRef& c, const MessageRef& m, bool body = false) {
        return objc::send<bool>(c, "evaluateMessageForCorvaneMailbox:evaluateBodyCriterion:", m, body);
    }
    // Evaluates without fetching a body. The two out-parameters need storage for the call, but
    // their values are dropped: these tests compare the answer alone.
    static bool inMemory(const CriterionRef& c, const MessageRef& m) {
        bool needs = false, evaluated = true;
        return objc::send<bool>(c, "_evaluateMessage:fetchBody:needsBody:successfullyEvaluated:", m, false, &needs,
                                &evaluated);
    }
    // The same arguments as `inMemory` under the rule selector, so a difference between the two
    // answers comes from the road taken and not from the input.
    static bool rule(const CriterionRef& c, const MessageRef& m) {
        bool needs = false, evaluated = true;
        return objc::send<bool>(
            c, "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:successfullyEvaluated:", m, false, &needs,
            &evaluated);
    }
    // Offsets count from 10:00 and not from midnight: -23 gives 11:00 on 10 March.
    ns::Date hoursFromNow(double hours) const { return ns::Date{now_.seconds + hours * 3600}; }
    ns::Date now_;
};

// Runs one table twice, with letter case respected and then ignored, so each row also records
// whether the setting affects that comparison at all.
TEST_F(MessageEvaluationTest, TextComparisonsFollowTheirSettings) {
    const auto none = message({});
    const auto work = message({.keywords = {"Work"}, .project = "Marketing", .note = "Call Bob"});
    const auto beta = message({.project = "Beta"});
    const auto alphaTeam = message({.project = "Alpha team"});
    struct Case {
        const char* identifier;
        int64_t qualifier;
        const char* expression;
        MessageRef message;
        bool sensitive, insensitive;  // with "performCaseInsensitiveComparisons" off and on
    };
    // "None" stands for the absence of a tag: 3 finds messages without keywords, 4 those with
    // some. An empty expression with 3 matches nothing, even on an untagged message. For projects,
    // 4 is wider than inequality: "Alpha team" is not "Alpha", yet it is refused while "Beta"
    // passes. Comments ignore letter case under both settings, and answer NO to 1 and 4 even where
    // "Call" does begin "Call Bob".
    const std::vector<Case> cases{
        {"Corvane KeyWord", 3, "None", none, true, true},
        {"Corvane KeyWord", 4, "None", work, true, true},
        {"Corvane KeyWord", 4, "None", none, false, false},
        {"Corvane KeyWord", 4, "Urgent", none, true, true},
        {"Corvane KeyWord", 4, "work", work, true, false},
        {"Corvane KeyWord", 3, "work", work, false, true},
        {"Corvane KeyWord", 1, "WO", work, false, true},
        {"Corvane KeyWord", 0, "or", work, true, true},
        {"Corvane KeyWord", 2, "RK", work, false, true},
        {"Corvane KeyWord", 5, "Work", work, false, false},
        {"Corvane KeyWord", 3, "", none, false, false},
        {"Corvane Project", 2, "ing", work, true, true},
        {"Corvane Project", 1, "Mar", work, true, true},
        {"Corvane Project", 3, "None", none, true, true},
        {"Corvane Project", 4, "None", work, true, true},
        {"Corvane Project", 4, "Alpha", none, true, true},
        {"Corvane Project", 4, "Alpha", beta, true, true},
        {"Corvane Project", 4, "Alpha", alphaTeam, false, false},
        {"Corvane Comment", 0, "bob", work, true, true},
        {"Corvane Comment", 4, "bob", work, false, false},
        {"Corvane Comment", 4, "anything", none, false, false},
        {"Corvane Comment", 1, "Call", work, false, false},
        {"CorvaneKeywordProjectOrNotes", 0, "call", work, true, true},
    };
    for (bool insensitive : {false, true}) {
        set("performCaseInsensitiveComparisons", insensitive);
        for (const auto& c : cases)
            EXPECT_EQ(inMemory(leaf(c.identifier, c.qualifier, c.expression), c.message),
                      insensitive ? c.insensitive : c.sensitive)
                << c.identifier << " " << c.qualifier << " \"" << c.expression << "\" case-insensitive " << insensitive;
    }
    // "InclusiveCriteria": not in a project means only messages without one.
    set("InclusiveCriteria", true);
    EXPECT_TRUE(inMemory(leaf("Corvane Project", 4, "Alpha"), none));
    // The same leaf and message gave YES in the table above, so this answer is the one the setting
    // turns round.
    EXPECT_FALSE(inMemory(leaf("Corvane Project", 4, "Alpha"), beta));
}

// Runs one table with "InclusiveCriteria" off and then on; the two expected columns differ just
// where the message lacks a priority.
TEST_F(MessageEvaluationTest, NumbersAndPresence) {
    const auto none = message({});
    const auto four = message({.priority = ns::Value(int64_t{4}), .tasks = 1, .events = 2, .attachments = 2});
    struct Case {
        const char* identifier;
        int64_t qualifier;
        const char* expression;
        MessageRef message;
        bool exclusive, inclusive;  // with "InclusiveCriteria" off and on
    };
    // A missing priority isn't simply compared as 0. Zero is below 3 and differs from 4, yet both
    // rows expect NO until "InclusiveCriteria" is on. Equality with an expression read as 0 does
    // match it, under both settings.
    const std::vector<Case> cases{
        {"Corvane Priority", 5, "3", none, false, true},
        {"Corvane Priority", 6, "3", four, true, true},
        {"Corvane Priority", 4, "4", none, false, true},
        {"Corvane Priority", 3, "x", none, true, true},  // not a number: 0
        {"Corvane ToDo Count", 6, "0", four, true, true},
        {"Corvane Event Count", 3, "2", four, true, true},
        {"Corvane Event Count", 4, "2", four, false, false},
        {"Has Corvane ToDos", 0, "YES", four, true, true},
        {"Has Corvane ToDos", 0, "NO", none, true, true},
        {"Has Corvane", 0, "", four, true, true},
        {"Has No Corvane", 0, "", none, true, true},
        {"Corvane ToDo Completed", 0, "YES", four, false, false},
        {"Corvane ToDo Completed", 0, "NO", four, true, true},
    };
    for (bool inclusive : {false, true}) {
        set("InclusiveCriteria", inclusive);
        for (const auto& c : cases)
            EXPECT_EQ(inMemory(leaf(c.identifier, c.qualifier, c.expression), c.message),
                      inclusive ? c.inclusive : c.exclusive)
                << c.identifier << " " << c.qualifier << " " << c.expression << " inclusive " << inclusive;
    }
    auto attachments = mail::MFMessageCriterion::make();
    // This criterion is recognised by its type alone; it has no identifier, qualifier or
    // expression. Two attachments satisfy it, none does not.
    attachments->setCriterionType(kCriterionTypeAttachments);
    EXPECT_TRUE(inMemory(attachments, four));
    EXPECT_FALSE(inMemory(attachments, none));
    auto numbers = leaf("MessageNumber", 3, "12,15");
    EXPECT_TRUE(inMemory(numbers, message({.id = "15"})));
    // "151" contains "15", so a plain text search in either direction could confuse them; the ids
    // in the list have to match whole.
    EXPECT_FALSE(inMemory(numbers, message({.id = "151"})));
}

TEST_F(MessageEvaluationTest, DueDatesAtAFixedClock) {
    // Midnight at the start of 11 March, ten hours before the fixed clock. The groups are tested
    // against this boundary, the day counts against the clock.
    const ns::Date today0 = ns::startOfDay(now_);
    auto dueAt = [&](ns::Date d) { return message({.due = d}); };
    const auto todayStart = dueAt(today0);
    const auto tomorrowStart = dueAt(ns::Date{today0.seconds + 86400});
    // 01:00 on Saturday 14 March, and below it 01:00 on Sunday 15 March. With the divide value 3
    // the line between "Upcoming" and "Future" runs between these two.
    const auto thirdDay = dueAt(ns::Date{today0.seconds + 3 * 86400 + 3600});
    const auto fourthDay = dueAt(ns::Date{today0.seconds + 4 * 86400 + 3600});
    const auto yesterday = dueAt(ns::Date{today0.seconds - 3600});
    struct Case {
        const char* expression;
        MessageRef message;
        bool expected;
    };
    // Divide type 1, value 3: "Upcoming" runs from tomorrow to the end of the third day after today.
    const std::vector<Case> cases{
        {"Today", todayStart, true},
        {"Today", tomorrowStart, false},
        {"Upcoming", tomorrowStart, true},
        {"Upcoming", thirdDay, true},
        {"Upcoming", fourthDay, false},
        {"Future", fourthDay, true},
        {"PastDue", yesterday, true},
        {"PastDue", todayStart, false},
        {"None", message({}), true},
        {"Anything", yesterday, true},
        {"Anything", message({}), false},
        {"7", dueAt(hoursFromNow(-23)), true},
        {"7", dueAt(hoursFromNow(-25)), false},
        {"7", dueAt(hoursFromNow(24 * 6)), true},
        {"7", dueAt(hoursFromNow(24 * 8)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inMemory(leaf("Corvane Due Date", 3, c.expression), c.message), c.expected) << c.expression;
    // `thirdDay` lies 63 hours after the clock, beyond the 48 hours of two days, so 6 (later than)
    // holds and 5 (earlier than) does not.
    EXPECT_TRUE(inMemory(leaf("Corvane Due Date", 6, "2"), thirdDay));
    EXPECT_FALSE(inMemory(leaf("Corvane Due Date", 5, "2"), thirdDay));
    // A day count far beyond a hundred years neither overflows nor matches everything; a run of
    // nines past the 64-bit range counts as the longest count, not as none.
    const struct {
        int64_t qualifier;
        const char* days;
        bool expected;
    } far[] = {
        {6, "9223372036854775807", false}, {6, "99999999999999999999", false}, {6, "-99999999999999999999", true},
        {5, "9223372036854775807", true},  {5, "99999999999999999999", true},  {5, "-99999999999999999999", false},
        {3, "9223372036854775807", true},  {3, "99999999999999999999", true},
    };
    for (const auto& c : far)
        EXPECT_EQ(inMemory(leaf("Corvane Due Date", c.qualifier, c.days), thirdDay), c.expected)
            << c.qualifier << " " << c.days;
    // Weekday division: Sunday (1); today is a Wednesday, so "Upcoming" ends after Sunday.
    set("tickleMailboxDivideType", int64_t{0});
    set("tickleMailboxDivideValue", int64_t{1});
    // The message due on Sunday 15 March was "Future" under the three-day division; now its day is
    // the last one of "Upcoming". Monday at 00:00 is the first instant after it.
    EXPECT_TRUE(inMemory(leaf("Corvane Due Date", 3, "Upcoming"), fourthDay));
    EXPECT_TRUE(inMemory(leaf("Corvane Due Date", 3, "Future"), dueAt(ns::Date{today0.seconds + 5 * 86400})));
}

// Puts the same leaves through different entry points, because a type that one road decides may be
// refused by another, and then checks empty, negated and self-referring trees.
TEST_F(MessageEvaluationTest, RoadsDecideTheirTypesAndGuardTheirTrees) {
    const auto prior = message({.keywords = {"Alpha"}});
    const auto reply = message({.keywords = {"Beta"}, .tasks = 1, .prior = prior});
    // Originating keyword: the answered message's keywords, not the message's own.
    EXPECT_TRUE(rule(leaf("Originating KeyWord", 3, "Alpha"), reply));
    EXPECT_FALSE(rule(leaf("Originating KeyWord", 3, "Beta"), reply));
    // `prior` has the keyword itself but answers no message, so there is nothing to compare and
    // the leaf fails.
    EXPECT_FALSE(rule(leaf("Originating KeyWord", 3, "Alpha"), prior));
    // To-do presence is never satisfied in a rule, but is in memory and in the mailbox test.
    EXPECT_FALSE(rule(leaf("Has Corvane ToDos", 0, "YES"), reply));
    EXPECT_TRUE(inMemory(leaf("Has Corvane ToDos", 0, "YES"), reply));
    EXPECT_TRUE(mailbox(leaf("Has Corvane ToDos", 0, "YES"), reply));
    // The message has one task, so the count is above 0. The mailbox test still answers NO for
    // this type, while it does decide to-do presence just above.
    EXPECT_FALSE(mailbox(leaf("Corvane ToDo Count", 6, "0"), reply));

    // Rule compounds: all of three stops at the first failing member; an empty compound fails.
    auto beta = leaf("Corvane KeyWord", 3, "Beta");
    EXPECT_TRUE(rule(compound({beta, leaf("Has Corvane", 0, "")}), reply));
    // The last member matches, so a loop that kept the latest member's answer would wrongly give
    // YES.
    EXPECT_FALSE(rule(compound({beta, leaf("Corvane KeyWord", 3, "Gamma"), beta}), reply));
    // With "or", a failing first member must not end the evaluation; the second one decides.
    EXPECT_TRUE(rule(compound({leaf("Corvane KeyWord", 3, "Gamma"), beta}, false), reply));
    // An "and" over no members would naturally come out true, so the empty case needs its own
    // guard; otherwise a rule without conditions would match each message.
    EXPECT_FALSE(rule(compound({}), reply));
    EXPECT_FALSE(rule(compound({}, false), reply));
    // Host leaves in a rule: the host's own evaluation.
    auto subject = leaf("Subject", 0, "hello");
    // The capital letter matters: the case setting is off here, and the match still succeeds
    // because the host compares the subject by its own terms.
    reply->setSubject("Hello there");
    EXPECT_TRUE(rule(compound({beta, subject}), reply));

    // Mailbox test: a negated compound negates; with the body off a host leaf answers YES.
    EXPECT_FALSE(mailbox(compound({beta}, true, 7), reply));
    // The subject doesn't contain "nothing". YES here means the leaf was let through undecided;
    // the next line turns evaluation on and gets the real answer.
    EXPECT_TRUE(mailbox(compound({leaf("Subject", 0, "nothing")}), reply));
    EXPECT_FALSE(mailbox(compound({leaf("Subject", 0, "nothing")}), reply, true));
    EXPECT_FALSE(mailbox(compound({}), reply));

    // A smart mailbox whose criterion names itself: NO for that branch, logged once.
    auto loop = mail::MFMailbox::make();
    // The first member leads back to the mailbox itself, the second is true for `reply`. Joined by
    // "or", the mailbox still matches once the circular branch has answered NO, which shows that
    // the guard ends that branch and not the whole evaluation.
    loop->setCriteria({leaf("IsInMailbox", 3, "loop"), beta});
    loop->setAllCriteriaMustBeSatisfied(false);
    rulestest::putMailbox("loop", loop);
    // Drops earlier lines, so that the count below covers the next two evaluations alone: one
    // circular message from each makes 2.
    ns::SystemLog::clearCaptured();
    EXPECT_TRUE(mailbox(leaf("IsInMailbox", 3, "loop"), reply));
    // Qualifier 7 inverts the finished answer of the mailbox, so the YES above becomes NO.
    EXPECT_FALSE(mailbox(leaf("IsInMailbox", 7, "loop"), reply));
    auto lines = ns::SystemLog::capturedLines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Circular criteria expansion") != std::string::npos; }),
        2);
}

// A compound test reads each tag and setting once; nothing it read may outlive the test, and the
// prior message of an originating leaf is never answered from the readings of the message itself.
TEST_F(MessageEvaluationTest, CompoundTestsReadTagsAndSettingsAfresh) {
    const auto prior = message({.keywords = {"Alpha"}});
    const auto reply = message({.keywords = {"Beta"}, .prior = prior});
    // One leaf reads the message and the other its prior message, for the same kind of tag. If the
    // second were answered from the first one's reading, it would see "Beta" and fail.
    auto both = compound({leaf("Corvane KeyWord", 3, "Beta"), leaf("Originating KeyWord", 3, "Alpha")});
    // The keyword sits one compound deeper and in lower case, so its answer depends on the case
    // setting reaching the inner level.
    auto nested = compound({compound({leaf("Corvane KeyWord", 3, "beta")}), leaf("Has Corvane", 0, "")});
    EXPECT_TRUE(rule(both, reply));
    EXPECT_TRUE(mailbox(compound({leaf("Corvane KeyWord", 3, "Beta")}), reply));
    EXPECT_FALSE(rule(nested, reply));
    set("performCaseInsensitiveComparisons", true);
    // The same criterion object as two lines earlier; nothing but the setting has changed, so a
    // remembered setting or answer would still give NO.
    EXPECT_TRUE(rule(nested, reply));
    EXPECT_TRUE(mailbox(nested, reply));

    // Changes the tags in place on the same message objects, so readings kept by object identity
    // from the calls above would now be out of date.
    tagsOf(reply.get()).keywords = {"Gamma"};
    tagsOf(prior.get()).keywords = {"Delta"};
    EXPECT_FALSE(rule(both, reply));
    EXPECT_FALSE(rule(nested, reply));
    EXPECT_FALSE(mailbox(compound({leaf("Corvane KeyWord", 3, "Beta")}), reply));
    // The positive counterpart: "gamma" matches "Gamma" because letter case is still ignored, and
    // "Delta" is read afresh from the prior message.
    EXPECT_TRUE(rule(compound({leaf("Corvane KeyWord", 3, "gamma"), leaf("Originating KeyWord", 3, "Delta")}), reply));
}

// Before 10.10 a body-text criterion of the mailbox test searches the text the host indexes the
// message by, when its tags do not match: the expression as a pattern starting a word (or after
// "_"), in any letter case; only with body evaluation on and the contents at hand.
TEST_F(MessageEvaluationTest, BeforeTenTenBodyTextIsSearchedInTheIndexingText) {
    // `SetUp` has already installed the extensions for the current release. They are taken out
    // first, so that the installation below happens under the simulated release 9.
    CVUninstallCriterionExtensions();
    auto release = std::make_unique<cvtest::Release>(9);
    CVInstallCriterionExtensions();
    mail::registerMessageDataMethods();
    const auto held = message({.keywords = {"Invoice"}});
    // The headers end at the blank line; the text after it supplies an underscore, letters beyond
    // ASCII and a parenthesis for the patterns below.
    held->setMessageData("Subject: s\nContent-Type: text/plain\n\nThe quarterly_report f\u00fcr \u00dcbersee (v2)\n");
    const auto elsewhere = message({});  // neither data nor a message file: not searched
    // The identifier alone isn't enough for this helper: the type is set as well, marking the
    // criterion as one on body text.
    auto body = [](const std::string& expression) {
        auto c = leaf("Body", 0, expression);
        c->setCriterionType(mail::kCriterionTypeBody);
        return c;
    };
    struct Case {
        const char* expression;
        bool found;
    };
    // "(v2" does occur in the text, so a literal search would find it; as a pattern its
    // parenthesis is never closed, and the answer is NO. "re.ort" is the reverse: absent as
    // written, but as a pattern it matches "report".
    for (const Case& c : std::initializer_list<Case>{{"quarterly", true},
                                                     {"QUARTERLY", true},
                                                     {"report", true},        // after "_"
                                                     {"uarterly", false},     // inside a word
                                                     {"\u00fcbersee", true},  // case folded beyond ASCII
                                                     {"re.ort", true},        // a pattern, not escaped
                                                     {"(v2", false},          // does not compile
                                                     {"absent", false}}) {
        // Adds the expression to failure messages, since the three checks below would otherwise
        // not say which row they belong to.
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(mailbox(body(c.expression), held, true), c.found);
        EXPECT_FALSE(mailbox(body(c.expression), held, false));
        EXPECT_FALSE(mailbox(body(c.expression), elsewhere, true));
    }
    // The tags decide first, with or without the body.
    EXPECT_TRUE(mailbox(body("Invoice"), held, false));
    // Undoes the preparation in order: the extensions come out while release 9 is still in force,
    // then the release is restored, and the installation that follows sees the real one again.
    CVUninstallCriterionExtensions();
    release.reset();
    CVInstallCriterionExtensions();
}

}  // namespace
