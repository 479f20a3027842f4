// Conversations opened from tag mailboxes prefer their matching messages; a row's subject refresh
// marks its thread; the 10.9 header's tag segment shows a cross while Option is held.
#include <gtest/gtest.h>

#include <set>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Window.h"
#include "platform/mail/Conversation.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/mail/ui/MessageSegmentedControl.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/messagelist/ui/CVConversations.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "tests/src/messagelist/ListTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

using mail::MessageList;
using mail::MessageRef;

// A mailbox criterion that holds tag criteria (or not) and matches the library ids it is given,
// counting how it was asked.
struct CriterionProbe {
    bool tagCriterion = true;
    // The criterion methods compare these with a message's libraryID, so a test must fill the set
    // after it has made its messages.
    std::set<uint64_t> matching;
    int evaluations = 0, setEvaluations = 0;
};
// One probe serves each criterion instance, because the class below is registered once with
// captureless methods. It outlives a test, so TearDown puts it back to its defaults.
CriterionProbe& probe() {
    static CriterionProbe p;
    return p;
}

objc::Class probeCriterionClass() {
    static objc::Class cls =
        objc::ClassBuilder("ConversationTestCriterion", mail::MFMessageCriterion::cls())
            .instancesAre<mail::MFMessageCriterion>()
            .method("hasCorvaneCriterion", [](mail::MFMessageCriterion*) { return probe().tagCriterion; })
            .method("evaluateMessageForCorvaneMailbox:evaluateBodyCriterion:",
                    [](mail::MFMessageCriterion*, MessageRef m, bool) {
                        // The count rises for a miss as well as for a match, so it tells how many
                        // messages were asked about, not how many were found.
                        ++probe().evaluations;
                        return probe().matching.count(objc::send<uint64_t>(m, "libraryID")) > 0;
                    })
            .method("messageIndexesForCriterion",
                    [](mail::MFMessageCriterion*) {
                        ++probe().setEvaluations;
                        CVIndexSet set;
                        for (uint64_t id : probe().matching) set.addIndex(id);
                        return set;
                    })
            .registerClass();
    return cls;
}

class ConversationTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the release and the hooks are gone before the home is.
    cvtest::TestHome home_;  // what the hooks write (settings, the library's identity) stays here

    void SetUp() override { use(13); }
    void TearDown() override {
        CVUninstallMessageListHooks();
        release_.reset();
        probe() = {};
        appkit::setCurrentModifierFlagsForTesting(0);
    }
    // The hooks come off before the release changes and go on again after it, so installation runs
    // under the new release. TearDown takes the same two steps down.
    void use(int minor) {
        CVUninstallMessageListHooks();
        release_.reset();
        release_.emplace(minor);
        CVInstallMessageListHooks();
    }
    MessageList messages(size_t n) {
        MessageList out;
        for (size_t i = 0; i < n; ++i) {
            auto m = objc::createInstance<mail::MFLibraryMessage>(mail::MFLibraryMessage::cls());
            // Ids start at 1 and go on rising across calls, so two lists made in one test share no
            // id and an id left in the probe cannot match a later message.
            m->setStoredLibraryID(++lastID_);
            out.push_back(m);
        }
        return out;
    }
    static std::shared_ptr<mail::Conversation> conversationFrom(bool tagMailbox) {
        auto criterion = objc::createInstance<mail::MFMessageCriterion>(probeCriterionClass());
        // The flag belongs to the shared probe, not to this criterion. A second call changes the
        // answer of conversations made earlier too, so finish checking one member before making
        // the next conversation of the other kind.
        probe().tagCriterion = tagMailbox;
        return mail::Conversation::make(7, criterion);
    }
    static MessageList corvaneMessages(const std::shared_ptr<objc::Object>& member) {
        return objc::send<MessageList>(member, "corvaneMessages");
    }

    std::optional<cvtest::Release> release_;
    uint64_t lastID_ = 0;
};

TEST_F(ConversationTest, MembersFromTagMailboxesPreferTheMatchingMessage) {
    // An ordinary mailbox: nothing is remembered and the host's choice stands.
    const MessageList three = messages(3);
    // The second message would match if the criterion were asked. The first message winning below,
    // with no evaluation counted, therefore shows that an ordinary mailbox does not ask.
    probe().matching = {objc::send<uint64_t>(three[1], "libraryID")};
    auto plain = mail::ConversationMember::make(three, three, conversationFrom(false));
    EXPECT_TRUE(corvaneMessages(plain).empty());
    EXPECT_EQ(objc::send<MessageRef>(plain, "_preferredOriginalMessage"), three[0]);
    EXPECT_EQ(probe().evaluations, 0);

    // A project mailbox in which only the second message has the project.
    auto tagged = mail::ConversationMember::make(three, three, conversationFrom(true));
    EXPECT_EQ(corvaneMessages(tagged), MessageList{three[1]});
    EXPECT_EQ(objc::send<MessageRef>(tagged, "_preferredOriginalMessage"), three[1]);

    // 20 primary messages are evaluated one by one; from 21 one set evaluation answers.
    for (size_t count : {20u, 21u}) {
        probe().evaluations = probe().setEvaluations = 0;
        const MessageList many = messages(count);
        // The set is replaced, not extended. Ids 1 to 3 are taken by the first list, so with 20
        // messages the matches are ids 9 and 13, and with 21 they are 29 and 33.
        probe().matching = {objc::send<uint64_t>(many[5], "libraryID"), objc::send<uint64_t>(many[9], "libraryID")};
        auto member = mail::ConversationMember::make(many, many, conversationFrom(true));
        EXPECT_EQ(corvaneMessages(member), (MessageList{many[5], many[9]})) << count;
        // The full 20 are expected although the last match is the tenth message: the search goes
        // on past a hit, since it collects the matches instead of looking for the first.
        EXPECT_EQ(probe().evaluations, count == 20 ? 20 : 0) << count;
        EXPECT_EQ(probe().setEvaluations, count == 20 ? 0 : 1) << count;
    }
}

// A message whose subject tells whether the thread was marked while it was read.
objc::Class flagReportingMessageClass() {
    static objc::Class cls =
        objc::ClassBuilder("ConversationTestMessage", mail::MFLibraryMessage::cls())
            .instancesAre<mail::MFLibraryMessage>()
            .method(
                "subject",
                [](mail::MFLibraryMessage*) {
                    // The flag is read at the moment the subject is asked for, so the string the
                    // proxy stores records whether the refresh had set it.
                    return std::string(CVThread::corvaneThreadFlag(kCVListRowUpdatingSubjectFlag) ? "marked" : "plain");
                })
            .registerClass();
    return cls;
}

TEST_F(ConversationTest, SubjectRefreshMarksOnlyItsOwnCall) {
    auto message = objc::createInstance<mail::MFLibraryMessage>(flagReportingMessageClass());
    auto proxy = mail::MessageListObjectProxy::make(message);
    objc::send(proxy, "_updateSubject");
    EXPECT_EQ(proxy->subject, "marked");
    // Checked after the call: a flag left behind would mark later, unrelated subject reads on this
    // thread.
    EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVListRowUpdatingSubjectFlag));
    EXPECT_EQ(message->subject(), "plain");
    use(9);  // before 10.10 the refresh is the host's alone
    objc::send(proxy, "_updateSubject");
    EXPECT_EQ(proxy->subject, "plain");
}

TEST_F(ConversationTest, TagSegmentShowsACrossWhileOptionIsHeld) {
    use(9);
    auto control = mail::MessageSegmentedControl::make({1, kCVTagSegmentTag}, appkit::makeRect(0, 0, 80, 24));
    auto inkAtCross = [&] {
        auto image = control->imageOfView();
        const appkit::Pixel p = image->pixelAt(58, 12);  // on the cross's strokes in segment 1
        // Darkness of the pixel, summed over three channels: white gives 0 and black 765. The test
        // asks for more than 100, which leaves room for smoothed edges.
        return 255 * 3 - (p.red + p.green + p.blue);
    };
    struct Case {
        const char* what;
        int64_t selected;
        bool option;
        bool cross;
    };
    for (const Case& c : std::vector<Case>{{"Option held", 0, true, true},
                                           {"Option up", 0, false, false},
                                           {"no segment selected", -1, true, false}}) {
        // Selection and modifier flags are both set before the control is drawn, since inkAtCross
        // renders a fresh image at each call. With -1 no segment is selected, and then Option
        // alone brings no cross.
        control->setSelectedSegment(c.selected);
        appkit::setCurrentModifierFlagsForTesting(c.option ? appkit::EventModifierFlagOption : 0);
        EXPECT_EQ(inkAtCross() > 100, c.cross) << c.what;
    }
    // Pressing or releasing a modifier marks the control for display at once.
    objc::send(control, "updateTrackingAreas");
    // Cleared first, so that the event alone can account for the mark checked next.
    control->setNeedsDisplay(false);
    appkit::sendEvent(
        appkit::Event::keyEvent(appkit::EventType::FlagsChanged, 58, "", appkit::EventModifierFlagOption));
    EXPECT_TRUE(control->needsDisplay());
    // The message is sent by hand while the shared pointer still holds the control, so its display
    // flag can be read afterwards.
    objc::send(control, "dealloc");
    control->setNeedsDisplay(false);
    appkit::sendEvent(appkit::Event::keyEvent(appkit::EventType::FlagsChanged, 58, "", 0));
    EXPECT_FALSE(control->needsDisplay()) << "the monitor left with the control";
}

}  // namespace
