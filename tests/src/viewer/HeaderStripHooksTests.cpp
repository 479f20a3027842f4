// The header tag strip in the host's message view: one strip controller per header, refreshes
// only for the shown message, room made in the header's layout, and notices from other threads.
#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MessageColors.h"
#include "platform/mail/ui/MessageViewController.h"
#include "src/viewer/MessageViewController_CV.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"
#include "tests/support/ThreadGuards.h"

using appkit::makeRect;

namespace {

// The fixture owns one message view with the hooks installed. showMessage() hands it a message the
// way the host does, strip() fetches the plug-in's controller from the header, and logged() with
// postTagsChanged() lets a test provoke refreshes and count them.
class HeaderStripHooks : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        mail::registerMessageViewClasses();
        mail::registerMessageColorMethods();
        // The host classes are registered first, since the hooks attach to them, and the view
        // controller is made last so that it lives with the hooks from its start.
        CVInstallHeaderStripHooks();
        messageView = mail::makeMessageViewController(makeRect(0, 0, 600, 300));
        // The view reacts to tag notices from here until viewWillDisappear. Without this call the
        // refresh tests would wait for something the view doesn't hear.
        objc::send(messageView, "viewDidAppear");
    }
    void TearDown() override {
        // Dealloc is sent by hand while the hooks are still installed, so that their part of it
        // runs. Tests that have already sent it reset messageView themselves, and the null check
        // then keeps it from being sent twice.
        if (messageView) objc::send(messageView, "dealloc");
        messageView.reset();
        CVUninstallHeaderStripHooks();
        ViewerTest::TearDown();
    }
    void showMessage(const mail::MessageRef& m) {
        // A null message becomes a null represented object, which is how a test shows "no
        // message".
        objc::send(messageView, "setRepresentedObject:",
                   std::shared_ptr<objc::Object>(m ? mail::MessageViewItem::make(m) : nullptr));
        // Lays the view out at once, so a test can read frames right after this call.
        messageView->view->prepareForDisplay();
    }
    std::shared_ptr<HeaderTagViewController> strip() const {
        return CVHeaderTagViewControllerOf(messageView->headerViewController.get());
    }
    size_t logged(const std::string& text) const {
        size_t n = 0;
        // Counts matching lines, not matches: the comparison adds 1 or 0 for each line.
        for (const auto& line : ns::SystemLog::capturedLines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Observers are told on the calling thread, which the thread test relies on when it calls this
    // from a poster.
    void postTagsChanged(const mail::MessageRef& m) {
        ns::NotificationCenter::defaultCenter().post("CorvaneDidChangeForMessages", ns::Value(),
                                                     {{"messages", ns::Value(ns::Array{ns::Value::object(m)})}});
    }
    std::shared_ptr<mail::MessageViewController> messageView;
};

TEST_F(HeaderStripHooks, OneStripControllerServesTheMessagesShownInTurn) {
    // Switches on the log lines that the count below depends on.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logTagsDidChangeNotification");
    auto first = message(1, {{"corvaneKeyWords", strings({"Work"})}});
    auto second = message(2, {{"corvaneAnnotation", ns::Value("call back")}});
    showMessage(first);
    auto made = strip();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->view()->superview(), messageView->headerViewController->view);
    showMessage(second);
    // The same object serves the second message, and the single log line below confirms that the
    // strip was prepared once for both.
    EXPECT_EQ(strip(), made);
    EXPECT_EQ(logged("PrepHeaderTagViewForMessage:"), 1u);
    EXPECT_FALSE(made->notesView()->isHidden());
    // No message: the strip controller goes, with its views.
    showMessage(nullptr);
    EXPECT_FALSE(strip());
    // The test's own reference keeps the controller alive after the header has let go of it, so
    // its views can still be asked for their superviews.
    EXPECT_FALSE(made->view()->superview());
    EXPECT_FALSE(made->colorView()->superview());
}

TEST_F(HeaderStripHooks, LayoutMakesRoomBetweenTheFieldsAndTheDivider) {
    auto tagged = message(1, {{"corvaneKeyWords", strings({"Work"})}, {"corvanePriority", ns::Value(int64_t{4})}});
    showMessage(tagged);
    auto s = strip();
    ASSERT_TRUE(s);
    const auto& header = *messageView->headerViewController;
    const appkit::Rect stripFrame = s->view()->frame();
    // Stops the test if the strip has no real height; the sums below would otherwise hold for a
    // strip that shows nothing.
    ASSERT_GT(stripFrame.height(), 5);
    // The usual space of 5 stays and the strip's height is added: a strip 40 high gives 45. The
    // untagged message further down goes back to plain 5.
    EXPECT_EQ(header.view->bottomSpace->constant(), stripFrame.height() + 5);
    // y grows downwards here. With the divider at 100 and a strip 40 high, the strip starts at 62
    // and ends at 102, 2 points past the divider's top edge.
    EXPECT_EQ(stripFrame.minY(), header.dividerView->frame().minY() - stripFrame.height() + 2);
    EXPECT_GE(stripFrame.minY(), header.textView->frame().maxY()) << "below the header fields";
    EXPECT_EQ(s->colorView()->frame(), makeRect(0, 0, 16, s->lastTiledFrame().height() + s->lastTiledHeight() + 15));
    // A message without tags: no strip in the header, the fields' usual space.
    showMessage(message(2));
    EXPECT_FALSE(s->view()->superview());
    EXPECT_EQ(header.view->bottomSpace->constant(), 5);
    // The colour bar doesn't depend on the tag rows and stays in the header when the strip leaves
    // it.
    EXPECT_EQ(s->colorView()->superview(), header.view);
}

TEST_F(HeaderStripHooks, RefreshesOnlyForTheShownMessage) {
    auto shown = message(1, {{"corvaneKeyWords", strings({"Work"})}});
    auto other = message(2, {{"corvaneKeyWords", strings({"Home"})}});
    showMessage(shown);
    auto s = strip();
    // The other message's data really changes before the notice goes out, so a refresh that
    // ignored which message was meant would show up as different rows.
    objc::send(other, "setCorvaneDataFromDictionary:", ns::Dictionary{{"corvaneKeyWords", strings({"Changed"})}});
    postTagsChanged(other);
    EXPECT_EQ(s->keywordView()->tagData().at("Keywords"), strings({"Work"}));
    // The shown message's colour alone: only the bar changes, the rows are not refilled.
    s->keywordView()->setTagData({{"marker", ns::Value(true)}});
    const appkit::Color red = appkit::Color::calibratedRGB(1, 0, 0);
    objc::send(shown, "setColor:", std::optional<ns::Color>(red));
    // The answer tells whether anything had to be updated: true for the new colour, then false for
    // the same call once that colour is in place.
    EXPECT_TRUE(objc::send<bool>(messageView, "setTagDataForMessage:", shown));
    EXPECT_EQ(s->colorViewColour(), red);
    EXPECT_TRUE(s->keywordView()->tagData().count("marker"));
    EXPECT_FALSE(objc::send<bool>(messageView, "setTagDataForMessage:", shown)) << "nothing changed";
    // A tag change of the shown message refills its rows.
    objc::send(shown, "setCorvaneDataFromDictionary:", ns::Dictionary{{"corvaneKeyWords", strings({"Late"})}});
    postTagsChanged(shown);
    EXPECT_EQ(s->keywordView()->tagData().at("Keywords"), strings({"Late"}));
}

TEST_F(HeaderStripHooks, NoticesFromOtherThreadsRefreshOnTheMainThreadOncePerTurn) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logTagsDidChangeNotification");
    auto shown = message(1, {{"corvaneKeyWords", strings({"Work"})}});
    showMessage(shown);
    // Showing the message may leave work queued. It is run and its log lines dropped, so the
    // counts below belong to the five posted notices alone.
    ns::RunLoop::main().runUntilIdle();
    ns::SystemLog::clearCaptured();
    {
        // The inner block ends the poster before the next check. All five notices are then out
        // while the main run loop has not turned yet, so any refresh seen at that point came from
        // the posting thread.
        cvtest::JoinedThread poster([&] {
            for (int i = 0; i < 5; ++i) postTagsChanged(shown);
        });
    }
    EXPECT_EQ(logged("representedObject message Changed"), 0u) << "not on the posting thread";
    ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return logged("representedObject message Changed") > 0; }, 10.0));
    // The wait above stops at the first refresh. Another idle run gives a second one the chance to
    // appear, which would make the count 2.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(logged("representedObject message Changed"), 1u) << "five notices, one refresh";
}

TEST_F(HeaderStripHooks, AGoneMessageViewHearsNoLateNotice) {
    auto shown = message(1, {{"corvaneKeyWords", strings({"Work"})}});
    showMessage(shown);
    auto s = strip();
    // From here the view no longer listens, so the new keyword stays in the message's data and the
    // strip keeps "Work".
    objc::send(messageView, "viewWillDisappear");
    objc::send(shown, "setCorvaneDataFromDictionary:", ns::Dictionary{{"corvaneKeyWords", strings({"Late"})}});
    postTagsChanged(shown);
    EXPECT_EQ(s->keywordView()->tagData().at("Keywords"), strings({"Work"}));
    // Being deallocated: the represented object reaches only the host.
    objc::send(messageView, "viewDidAppear");
    // The message starts the tear-down, but the shared pointer still holds the object, so it can
    // be sent a notice and another message. The strip must stay the same object with its old rows
    // through both.
    objc::send(messageView, "dealloc");
    postTagsChanged(shown);
    showMessage(message(2, {{"corvaneKeyWords", strings({"Other"})}}));
    EXPECT_EQ(strip(), s);
    EXPECT_EQ(s->keywordView()->tagData().at("Keywords"), strings({"Work"}));
    // Reset here so that TearDown doesn't send a second dealloc.
    messageView.reset();
}

TEST_F(HeaderStripHooks, OnTenNineDetailsHiddenMakeRoomForTheSenderImage) {
    // The order matters: the old hooks go, the version changes, the remembered host version is
    // dropped, and only then are hooks installed, so that they are set up for 10.9.
    CVUninstallHeaderStripHooks();
    system_->setVersions("10.9.5", "3445.9.1");
    mail::resetHostOSVersionForTesting();
    CVInstallHeaderStripHooks();
    messageView = mail::makeMessageViewController(makeRect(0, 0, 600, 300));
    auto& header = *messageView->headerViewController;
    header.detailsHidden = true;
    header.senderImageView->setHidden(false);
    showMessage(message(1, {{"corvaneKeyWords", strings({"Work"})}}));
    ASSERT_TRUE(strip());
    // The message view is 600 wide and the strip is tiled to 550, so 50 points stay free while the
    // details are hidden and the sender image is showing.
    EXPECT_EQ(strip()->lastTiledFrame().width(), 550);
    // The subject shows the message id with "showMessageIDsInSubject".
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "showMessageIDsInSubject");
    // Asks the header for one string directly; the second message below then checks that the same
    // text reaches the header through an ordinary display.
    auto subject = objc::send<appkit::AttributedString>(messageView->headerViewController,
                                                        "_displayStringForHeaderKey:", std::string("subject"));
    EXPECT_EQ(subject.string(), "[1] Subject 1");
    showMessage(message(2));
    EXPECT_NE(header.textView->string().find("Subject: [2] Subject 2"), std::string::npos) << header.textView->string();
    objc::send(messageView, "dealloc");
    messageView.reset();
    // The hooks go while the 10.9 version still applies, and the usual version is restored for
    // later tests. TearDown uninstalls once more, so uninstalling has to bear being called twice.
    CVUninstallHeaderStripHooks();
    system_->setVersions("10.13.6", "3445.9.1");
    mail::resetHostOSVersionForTesting();
}

}  // namespace
