// The colour panel over a shown message (10.8) and the conversation-open log (10.9 to 10.11).
#include <gtest/gtest.h>

#include "platform/foundation/SystemLog.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/Conversation.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MessageColors.h"
#include "platform/mail/ui/MessageBodyView.h"
#include "platform/mail/ui/MessageViewingPane.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/viewer/CVViewerBodyHooks.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

const ns::Color kRed = ns::Color::calibratedRGB(1, 0, 0);

// Each test installs the hooks for a release it names, sends the viewer objects the messages the
// host would send, and then reads what changed: a message's colour or the captured system log. The
// compose and body classes are registered in SetUp, ahead of any install, and TearDown removes the
// hooks before the base fixture goes away.
class ViewerBodyHooksTest : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        mail::registerComposeClasses();
        mail::registerMessageBodyClasses();
    }
    void TearDown() override {
        CVUninstallBodyHooks();
        ViewerTest::TearDown();
    }
    // The old hooks come off before the version changes and new ones go in after it, because the
    // release decides what is hooked. A test may call this more than once to move between
    // releases.
    void installFor(const std::string& release) {
        CVUninstallBodyHooks();
        system_->setVersions(release, "3445.9.1");
        CVInstallBodyHooks();
    }
    static size_t conversationLines() {
        // Matches up to "<Conversation: ", so a line about some other object, or about null, would
        // not be counted.
        size_t n = 0;
        for (const auto& line : ns::SystemLog::capturedLines())
            if (line.find("ConversationView setting RepresentedObject: <Conversation: ") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(ViewerBodyHooksTest, OnTenEightAColourPickedOverAMessageBecomesItsColour) {
    installFor("10.8.5");
    auto m = message(1);
    auto box = mail::MFMailbox::make();
    box->setMailboxName("Inbox");
    mail::LibrarySearch::setMailbox(m, box);
    auto chain = mail::makeMessageBodyChain(m);
    chain.body->editable = true;
    objc::send(chain.body, "changeColor:", mail::colorPanelWithColor(kRed));
    EXPECT_EQ(chain.body->hostColor, kRed) << "the host's own handling comes first";
    // The message's colour is set on the worker thread, so it may be read only once that thread is
    // idle.
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::messageColor(m), kRed);

    // A body whose e-mail view has no parent controller only gets the host's handling.
    auto other = message(2);
    mail::LibrarySearch::setMailbox(other, box);
    auto loose = mail::makeMessageBodyChain(other, false);
    objc::send(loose.body, "changeColor:", mail::colorPanelWithColor(kRed));
    // Without this wait the check below could pass merely because the work had not run yet.
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_NE(mail::messageColor(other), kRed);
}

TEST_F(ViewerBodyHooksTest, ConversationsOpenedAreLoggedOnlyWhenAsked) {
    installFor("10.10.5");
    auto controller = mail::ConversationViewController::make();
    auto conversation = mail::Conversation::make(42, nullptr);
    auto open = [&](std::shared_ptr<objc::Object> shown) {
        objc::send(controller, "setRepresentedObject:withFocusedMessage:", shown, mail::MessageRef());
    };
    ns::SystemLog::clearCaptured();
    open(conversation);
    EXPECT_EQ(conversationLines(), 0u);
    // The setting is switched on after the hooks went in, so it has to be read at each opening and
    // not once at installation.
    CVDefaults::sharedDefaults().setBool(true, "logConversationOpen");
    open(conversation);
    // Opening null adds no line, so the count of 1 comes from the conversation above, yet the null
    // still has to reach the host.
    open(nullptr);
    EXPECT_EQ(conversationLines(), 1u);
    EXPECT_EQ(objc::send<std::shared_ptr<objc::Object>>(controller, "representedObject"), nullptr)
        << "the host still shows what it is given";
    installFor("10.12.6");
    // The setting is still on, so the unchanged count is due to the release alone.
    open(conversation);
    EXPECT_EQ(conversationLines(), 1u) << "not hooked after 10.11";
}

}  // namespace
