// A conversation answers the tag questions of a message from its members, colours its row by the
// colour priorities, and the markers it puts on the thread around host calls never outlive them.
#include <stdexcept>

#include "platform/foundation/Color.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMessageThread.h"
#include "src/foundation/CVFoundationServices.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/mail_hooks/MFMessageThread_CV.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace {

using mail::MessageRef;
using Color = std::optional<ns::Color>;
using Projects = std::optional<std::vector<std::string>>;

// kRed has to equal what "255 0 0" parses to, because SetUp stores that text under PriorityUrgent.
// kGreen is what the projectColor stub returns for project A. Change either colour together with
// its source.
const ns::Color kRed = ns::Color::calibratedRGB(1, 0, 0);
const ns::Color kGreen = ns::Color::calibratedRGB(0, 1, 0);
const ns::Color kBlue = ns::Color::calibratedRGB(0, 0, 1);

// Tests fill this by position, as in {"A", {"x"}, ns::Value(0), ns::Date{300}}, so reordering the
// fields would change what they set up. A field left at its default means the setter is not called
// at all.
struct Tags {
    std::optional<std::string> project{};
    std::vector<std::string> keywords{};
    // Null stands for "no priority". A value of 0 is a real priority and is sent to the message.
    ns::Value priority{};
    std::optional<ns::Date> due{};
};

class ConversationTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mail::ConversationsObserver::resetConversations();
        auto& defaults = CVDefaults::sharedDefaults();
        // Messages of priority 5 get their expected red from this entry; no other priority colour
        // is set here.
        defaults.setVolatileDefault(ns::Value(ns::Dictionary{{"PriorityUrgent", ns::Value("255 0 0")}}),
                                    "corvaneColors");
        // Project A alone has a colour. The nullopt for other projects is needed by the test in
        // which a project without a colour still decides the row.
        CVFoundationServicesSlot().update([](CVFoundationServices& services) {
            services.projectColor = [](const std::string& project) -> Color {
                return project == "A" ? Color(kGreen) : std::nullopt;
            };
        });
        // Tests that set no order of their own run with importance ahead of project.
        priorities({"IMPORTANCE", "PROJECT"});
    }
    void TearDown() override {
        mail::ConversationsObserver::resetConversations();
        HooksTest::TearDown();
    }
    // Writes the whole list anew, so a second call within a test replaces the first order instead
    // of adding to it. The position of a key is its rank, and each entry is stored as enabled.
    static void priorities(const std::vector<std::string>& keys) {
        ns::Array entries;
        for (const auto& key : keys)
            entries.push_back(ns::Value(ns::Dictionary{{"Key", ns::Value(key)}, {"Enabled", ns::Value(true)}}));
        CVDefaults::sharedDefaults().setObject(ns::Value(entries), "colorPriorities");
    }
    // Sends a setter just for the tags that are present, so an untagged member has had no tag
    // setter called on it. Colour and flags are written in either case, as none and 0 when
    // omitted.
    static MessageRef member(const Tags& tags, Color color = std::nullopt, uint64_t flags = 0) {
        auto m = hookstest::recordingMessage();
        if (tags.project) objc::send(m, "setCorvaneProject:", tags.project);
        if (!tags.keywords.empty()) objc::send(m, "setCorvaneKeywords:", tags.keywords);
        if (!tags.priority.isNull()) objc::send(m, "setCorvaneImportance:", tags.priority);
        if (tags.due) objc::send(m, "setCorvaneTickleDate:", tags.due);
        mail::setMessageColor(m, color);
        m->setMessageFlags(flags);
        return m;
    }
    // The flags and colour given here belong to the conversation itself. Those of its messages are
    // passed to member(), and several tests depend on the two being told apart.
    static std::shared_ptr<mail::MFMessageThread> thread(mail::MessageList members, uint64_t flags = 0,
                                                         Color own = std::nullopt) {
        return mail::MFMessageThread::make(std::move(members), flags, own);
    }
    // The selector is a string, so the compiler cannot check R against it; R must match the type
    // the method really returns.
    template <class R>
    static R ask(const std::shared_ptr<mail::MFMessageThread>& t, const char* selector) {
        return objc::send<R>(t, selector);
    }
};

TEST_F(ConversationTest, ProjectsKeywordsPriorityAndDueDateAggregateOverMembers) {
    // Worked through: the projects keep member order and repeats, giving A, A, B, and the keywords
    // x and x, y are strung together as x, x, y. The priority is the highest of 0, 3 and 5.
    auto t = thread({member({"A", {"x"}, ns::Value(0), ns::Date{300}}), member({"A", {"x", "y"}, ns::Value(3)}),
                     member({"B", {}, ns::Value(5), ns::Date{200}})});
    EXPECT_EQ(ask<Projects>(t, "corvaneProjectArray"), (std::vector<std::string>{"A", "A", "B"}));
    EXPECT_EQ(ask<std::optional<std::string>>(t, "corvaneProject"), "A,A,B");
    EXPECT_EQ(ask<std::vector<std::string>>(t, "corvaneKeywords"), (std::vector<std::string>{"x", "x", "y"}));
    EXPECT_EQ(ask<ns::Value>(t, "corvanePriority"), ns::Value(int64_t{5}));
    // The second member has no due date and is passed over, which leaves 200 as the earlier of 300
    // and 200.
    EXPECT_EQ(ask<std::optional<ns::Date>>(t, "earliestDueDate"), ns::Date{200});
    EXPECT_TRUE(ask<bool>(t, "hasCorvaneData"));

    auto bare = thread({member({}), member({})});
    // No project at all is nullopt, which callers can tell from an empty list.
    EXPECT_EQ(ask<Projects>(bare, "corvaneProjectArray"), std::nullopt);
    EXPECT_EQ(ask<std::optional<std::string>>(bare, "corvaneProject"), std::nullopt);
    EXPECT_TRUE(ask<ns::Value>(bare, "corvanePriority").isNull()) << "no priority is nil, not 0";
    EXPECT_FALSE(ask<bool>(bare, "hasCorvaneData"));
}

TEST_F(ConversationTest, TheAlternateSubjectSkipsMembersWithFlagBitOne) {
    auto noted = [](const std::string& note, uint64_t flags) {
        auto m = member({}, std::nullopt, flags);
        objc::send(m, "setCorvaneNotes:", std::optional<std::string>(note));
        objc::send(m, "setCorvaneNotesAsSubject:", true);
        return m;
    };
    // Flag value 2 is bit one, so the first note is passed over. The second member has no note,
    // the third supplies "chosen", and the fourth shows that the first usable note wins over a
    // later one.
    auto t = thread({noted("skipped", 2), member({}), noted("chosen", 0), noted("later", 0)});
    EXPECT_EQ(ask<std::optional<std::string>>(t, "corvaneAlternateSubject"), "chosen");
}

TEST_F(ConversationTest, TheRowColourFollowsTheColourPriorities) {
    // Priority 5 (red) and project A (green) both present: the first active entry decides.
    auto members = [] { return mail::MessageList{member({"A", {}, ns::Value(5)}), member({"B"})}; };
    // Every question goes to a new thread with new members, so no answer can come from something
    // kept on an earlier thread object.
    EXPECT_EQ(ask<Color>(thread(members()), "colorBasedOnTagData"), kRed);
    // With PROJECT first, A and B occur once each and A is met first, so its green is used and the
    // red of priority 5 is not reached.
    priorities({"PROJECT", "IMPORTANCE"});
    EXPECT_EQ(ask<Color>(thread(members()), "colorBasedOnTagData"), kGreen);
    // Projects B and A once each: B, the first met, has no colour, and that nil wins.
    EXPECT_EQ(ask<Color>(thread({member({"B"}), member({"A"})}), "colorBasedOnTagData"), std::nullopt);

    priorities({"MESSAGE_COLOR", "IMPORTANCE"});
    // White is passed over and blue is the first colour that counts. MESSAGE_COLOR has then
    // decided, so the third member's priority 5 does not turn the row red.
    auto coloured = thread({member({}, ns::Color::whiteColor()), member({}, kBlue), member({"A", {}, ns::Value(5)})});
    EXPECT_EQ(ask<Color>(coloured, "colorBasedOnTagData"), kBlue) << "white does not count as a member colour";
}

TEST_F(ConversationTest, MemberColourAndTheConversationsOwnFlags) {
    // Nothing tagged: the member colour, even when that is none.
    EXPECT_EQ(ask<Color>(thread({member({}, kBlue)}, 0, kGreen), "colorBasedOnTagData"), kBlue);
    EXPECT_EQ(ask<Color>(thread({member({})}, 0, kGreen), "colorBasedOnTagData"), std::nullopt)
        << "not the host's own colour";
    // The first coloured member's colour is its text's: no member colour, whatever follows.
    EXPECT_EQ(ask<Color>(thread({member({}, kBlue, kCVMessageFlagTextColor), member({}, kRed)}), "colorBasedOnTagData"),
              std::nullopt);
    // Here the text-colour flag sits on the conversation, not on a member. It empties the
    // background answer, while the general one still gives the red of priority 5.
    auto own = thread({member({"A", {}, ns::Value(5)})}, kCVMessageFlagTextColor);
    EXPECT_EQ(ask<Color>(own, "backgroundColorBasedOnTagData"), std::nullopt);
    EXPECT_EQ(ask<Color>(own, "colorBasedOnTagData"), kRed);
}

TEST_F(ConversationTest, MembersComeFromTheReleasesOwnMemberList) {
    auto one = member({"A"});
    EXPECT_EQ(ask<mail::MessageList>(thread({one}), "cvOrderedMessages"), mail::MessageList{one});
    // The same one-member conversation is asked again after reinstalling for 10.11.6. Both the
    // member list and a tag answer built from it must stay the same.
    reinstallFor("10.11.6");
    mail::resetHostOSVersionForTesting();
    EXPECT_EQ(ask<mail::MessageList>(thread({one}), "cvOrderedMessages"), mail::MessageList{one});
    EXPECT_EQ(ask<Projects>(thread({one}), "corvaneProjectArray"), std::vector<std::string>{"A"});
}

// A member whose subject the host cannot read.
objc::Class failingMessageClass() {
    // The static makes registration happen once; later calls get the same class back instead of
    // registering the name again.
    static objc::Class cls =
        objc::ClassBuilder("CVTestUnreadableMessage", mail::MCMessage::cls())
            .method("subject", [](mail::MCMessage*) -> std::string { throw std::runtime_error("no subject"); })
            .registerClass();
    return cls;
}

TEST_F(ConversationTest, TheSubjectRefreshUsesTheNoteAndClearsItsFlagOnEveryWayOut) {
    auto noted = member({});
    objc::send(noted, "setCorvaneNotes:", std::optional<std::string>("Call Anna"));
    objc::send(noted, "setCorvaneNotesAsSubject:", true);
    auto t = thread({noted});
    // The refresh is what puts the note into the subject. The flag checked below may be up while
    // it runs but must be down once it returns.
    t->updateSubjectEtc();
    EXPECT_EQ(t->subject(), "Call Anna");
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVListRowUpdatingSubjectFlag));

    auto failing = thread({objc::createInstance<mail::MCMessage>(failingMessageClass())});
    // The exception has to reach the caller, and the flag has to come down during unwinding, not
    // just on the normal return path.
    EXPECT_THROW(failing->updateSubjectEtc(), std::runtime_error);
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVListRowUpdatingSubjectFlag));
}

TEST_F(ConversationTest, LoadingMembersMarksTheThreadOnlyForTheCall) {
    auto observer = mail::ConversationsObserver::make();
    // A missing entry counts as unmarked. Using find matters because the dictionary is held by
    // reference, and indexing it could add the very key being tested.
    auto marked = [] {
        auto& entries = ns::Thread::current().threadDictionary();
        auto it = entries.find(kCVLoadingConversationKey);
        return it != entries.end() && it->second.boolValue();
    };
    std::vector<bool> seen;
    // The loader captures locals of this test by reference, so it must not run after the test body
    // ends. The nested call passes a single id, which keeps it from recursing again.
    mail::ConversationsObserver::setLoader([&](const std::vector<int64_t>& ids) -> mail::MessageList {
        seen.push_back(marked());
        if (ids == std::vector<int64_t>{7}) throw std::runtime_error("library gone");
        if (ids.size() > 1) {
            observer->allMessagesForConversationIDNumber(1);  // the host loads one conversation inside
            seen.push_back(marked());                         // and the outer call is still marked
        }
        return {};
    });
    EXPECT_TRUE(observer->allMessagesForConversations({1, 2}).empty()) << "nil from the host";
    EXPECT_TRUE(observer->allMessagesForConversationIDNumber(3).empty());
    EXPECT_THROW(observer->allMessagesForConversationIDNumber(7), std::runtime_error);
    // In order, the five entries are {1, 2} before its nested load, the nested {1}, {1, 2} after
    // it, {3}, and {7} just before it throws. The third would be false if the inner call removed
    // the marker instead of restoring it.
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true, true}));
    // The last load ended in an exception, so this also covers the marker's removal on that path.
    EXPECT_FALSE(marked());
}

}  // namespace
