// Staged rule-action details: made once per rule run, finalised once when the thread's turn ends,
// refreshed when the message's own tags changed in between.
#include "platform/foundation/Date.h"
#include "src/rules/RuleActionDetails.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using hookstest::HooksTest;
using hookstest::recordingMessage;
using hookstest::recordOf;
using Strings = std::vector<std::string>;

// With `create` false this only looks, and gives null when nothing is staged. With true it stages
// details that must later be finalised.
RuleActionDetailsRef details(const mail::MessageRef& message, bool create) {
    return objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", create);
}

// The log also holds save requests, so the finalize entries are counted by their text.
int finalizes() {
    auto sent = hookstest::sent();
    return static_cast<int>(std::count(sent.begin(), sent.end(), "finalize"));
}

// Neither a question without creating nor setting null details may queue a finalize. Draining the
// queues would bring one to light.
TEST_F(HooksTest, AskingWithoutCreatingFindsNothingAndQueuesNothing) {
    auto message = recordingMessage();
    EXPECT_EQ(details(message, false), nullptr);
    objc::send(message, "setRuleActionDetails:", RuleActionDetailsRef());
    cvtest::drainThreadQueues();
    EXPECT_EQ(finalizes(), 0);
}

// Staged details begin as a copy of the message's tags and collect changes from both actions. The
// message itself still reads "Inbox" until the queues are drained, when one finalize writes
// everything back.
TEST_F(HooksTest, TwoActionsShareOneStagingAndOneFinalizeWritesItBack) {
    auto message = recordingMessage();
    objc::send(message, "setCorvaneKeywords:", Strings{"Inbox"});
    auto first = details(message, true);
    first->tagData()->addKeywords({"Rule1"});
    first->saveTags(true, false);
    auto second = details(message, true);
    EXPECT_EQ(second, first);
    second->tagData()->setProject(ns::Value("Ruled"));
    EXPECT_EQ(objc::send<Strings>(message, "corvaneKeywords"), Strings{"Inbox"}) << "staged, not yet written";

    cvtest::drainThreadQueues();
    EXPECT_EQ(finalizes(), 1);
    EXPECT_EQ(objc::send<Strings>(message, "corvaneKeywords"), (Strings{"Inbox", "Rule1"}));
    EXPECT_EQ(objc::send<std::optional<std::string>>(message, "corvaneProject"), "Ruled");
    EXPECT_EQ(details(message, false), first) << "a base message keeps its details";
}

// The clock is fixed so that the edit is clearly later than the staging, by 100 seconds. The
// finalize also changes the message's tags, but this must not count as a user's edit, or the kept
// details would be refreshed for nothing.
TEST_F(HooksTest, AUserEditBetweenRuleRunsIsTakenIntoTheKeptDetails) {
    auto message = recordingMessage();
    ns::Clock::setNowForTesting(ns::Date::fromUnix(1700000000));
    auto staged = details(message, true);
    staged->tagData()->setKeywords(std::optional<Strings>({"Ruled"}));
    cvtest::drainThreadQueues();
    EXPECT_EQ(details(message, true)->tagData()->keywords(), Strings{"Ruled"})
        << "the write-back alone refreshes nothing";

    ns::Clock::setNowForTesting(ns::Date::fromUnix(1700000100));
    objc::send(message, "setCorvaneKeywords:", Strings{"User"});
    EXPECT_EQ(details(message, true)->tagData()->keywords(), Strings{"User"});
    // The clock is shared by all tests, so the real time is restored.
    ns::Clock::setNowForTesting(std::nullopt);
}

}  // namespace
