// The header tag strip and the tag segment of the 10.8 email view: the strip per email view
// controller, the room the header makes for it, the attachment buttons, the content controller's
// refreshes and the roll-over bar's extra segment.
#include <gtest/gtest.h>

#include "platform/appkit/Event.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MessageColors.h"
#include "platform/mail/ui/EmailView.h"
#include "platform/mail/ui/MultiSelectionPane.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/EmailViewController_CV.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

using appkit::makeRect;

namespace {

// Fixture for the 10.8 tests: a hooked email view controller sits in the shared test window, and
// the tests drive it through prepare(), posted notifications and clicks on its action bar. The
// hooks change shared classes, so SetUp installs them and TearDown takes them out again.
class EmailViewStrip : public viewertest::ViewerTest {
protected:
    std::string release() const override { return "10.8.5"; }
    void SetUp() override {
        mail::resetHostOSVersionForTesting();
        ViewerTest::SetUp();
        mail::registerEmailViewClasses();
        mail::registerMultiSelectionPaneClasses();
        mail::registerMessageColorMethods();
        CVInstallEmailViewHooks();
        // The controller is built only after the hooks are in. The roll-over test depends on this
        // order, since it finds the fourth tracking area on the bar without any further call.
        controller = mail::makeEmailViewController(makeRect(0, 0, 600, 360));
        viewertest::world().window->contentView()->addSubview(controller->emailView);
        viewertest::world().window->setWindowController(viewer.get());
    }
    void TearDown() override {
        // A content controller still held here gets its explicit dealloc while the hooks are
        // installed. A test that deallocates it itself must also reset the member, or the call
        // would run twice.
        if (content) mail::deallocMessageContentController(content);
        content.reset();
        controller.reset();
        // The modifier flags are global, so Option set by one test would otherwise change the
        // clicks and drawing of the next.
        appkit::setCurrentModifierFlagsForTesting(0);
        CVUninstallEmailViewHooks();
        ViewerTest::TearDown();
        mail::resetHostOSVersionForTesting();
    }
    void prepare(const mail::MessageRef& m) {
        objc::send<bool>(controller, "prepareForMessage:viewingState:", m,
                         std::shared_ptr<objc::Object>(m ? mail::MessageViewingState::make(m) : nullptr));
    }
    // Looks the strip up afresh on each call and gives null when the email view has none, so a
    // test that wants to inspect a removed strip must have kept an earlier result.
    std::shared_ptr<HeaderTagViewController> strip() const { return CVEmailViewStripController(controller.get()); }
    // Goes through message dispatch and so gives the hooked height, while hostSeparator() below
    // gives the host's own figure. The tests compare the two to see what the strip adds.
    double separator() const { return objc::send<double>(controller->emailView->headerView, "heightForSeparatorLine"); }
    double hostSeparator() const { return controller->emailView->headerView->hostSeparatorHeight(); }
    void postTagsChanged(const mail::MessageRef& m) {
        ns::NotificationCenter::defaultCenter().post("CorvaneDidChangeForMessages", ns::Value(),
                                                     {{"messages", ns::Value(ns::Array{ns::Value::object(m)})}});
    }

    std::shared_ptr<mail::EmailViewController> controller;
    std::shared_ptr<mail::MessageContentController> content;
};

TEST_F(EmailViewStrip, HeaderMakesRoomForTheStripAndTheBodyFollows) {
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(true), "logTagsDidChangeNotification");
    prepare(message(1, {{"corvaneKeyWords", strings({"Work"})}}));
    auto s = strip();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->view()->superview(), controller->emailView) << "the strip lives in the email view";
    const double tiled = s->tileForFrame(controller->emailView->headerView->frame());
    ASSERT_GT(tiled, 0);
    // The header grows by the strip's height less 4 points: rows of 24 would move the separator
    // down by 20. With no rows the same sum gives the -4 checked for the coloured message.
    EXPECT_EQ(separator(), hostSeparator() + tiled - 4);
    EXPECT_EQ(controller->emailView->bodyScrollView->frame().origin.y, separator() + 20);
    EXPECT_EQ(controller->emailView->bodyView->frame().origin.y, separator() + 20);
    const appkit::Rect body = controller->emailView->bodyScrollView->frame();
    EXPECT_EQ(controller->emailView->frame().height(), body.maxY()) << "the email view ends with the body";
    // A colour alone: no rows, the separator 4 above the host's.
    auto coloured = message(2);
    objc::send(coloured, "setColor:", std::optional<ns::Color>(ns::Color::calibratedRGB(1, 0, 0)));
    prepare(coloured);
    EXPECT_EQ(strip(), s) << "one strip controller per email view";
    EXPECT_EQ(separator(), hostSeparator() - 4);
    // No message: the strip goes with its views; the separator is the host's, the body still follows it.
    prepare(nullptr);
    // The local s still owns the removed strip, which lets the next line check that its colour
    // view has left the view tree.
    EXPECT_FALSE(strip());
    EXPECT_FALSE(s->colorView()->superview());
    EXPECT_EQ(separator(), hostSeparator());
    EXPECT_EQ(controller->emailView->bodyScrollView->frame().origin.y, hostSeparator() + 20);
    size_t made = 0;
    // Three prepares have run by now, but the second reused the strip and the third had no
    // message, so a single line is expected.
    for (const auto& line : ns::SystemLog::capturedLines())
        made += line.find("PrepHeaderTagViewForMessage:") != std::string::npos;
    EXPECT_EQ(made, 1u);
}

TEST_F(EmailViewStrip, AttachmentButtonsMoveOnlyWhenTheHeaderBoundsChange) {
    auto& attachments = *controller->attachments;
    prepare(message(1));
    const int untagged = attachments.configurations;
    const appkit::Rect hostSave = attachments.saveButton->frame();
    EXPECT_EQ(hostSave.origin.y, 6) << "no tags: the host's layout";
    prepare(message(2, {{"corvaneKeyWords", strings({"Work"})}}));
    const appkit::Rect header = controller->emailView->headerView->bounds();
    // The header's far y edge less 28: bounds of height 100 from origin 0 would put the buttons at
    // 72. The bounds are read after the second prepare, because the tags have just changed them.
    const double top = header.origin.y + header.height() - 28;
    EXPECT_EQ(attachments.configurations, untagged + 1);
    EXPECT_EQ(attachments.saveButton->frame().origin.y, top);
    EXPECT_EQ(attachments.quickLookButton->frame().origin.y, top);
    EXPECT_EQ(attachments.saveButton->frame().origin.x, hostSave.origin.x) << "only y moves";
    // Equal bounds again: neither the host's configuration nor the moves run.
    attachments.saveButton->setFrameOrigin({10, 10});
    attachments.configureButtons();
    EXPECT_EQ(attachments.configurations, untagged + 1);
    EXPECT_EQ(attachments.saveButton->frame().origin, (appkit::Point{10, 10}));
    // The remembered strip is weak: once the strip is gone, the host lays the buttons out.
    prepare(nullptr);
    // This test keeps no strip in a local variable, since an owning pointer would keep the weak
    // reference alive and the check would fail.
    EXPECT_FALSE(objc::send<std::shared_ptr<HeaderTagViewController>>(controller->attachments, "tagViewController"));
    attachments.configureButtons();
    EXPECT_EQ(attachments.saveButton->frame().origin.y, 6);
}

TEST_F(EmailViewStrip, ContentControllerRefreshesForItsOwnMessage) {
    auto shown = message(1, {{"corvaneKeyWords", strings({"Work"})}});
    auto other = message(2);
    prepare(shown);
    content = mail::makeMessageContentController(shown, controller);
    auto s = strip();
    const int redisplays = controller->redisplays;
    objc::send(other, "setCorvaneDataFromDictionary:", ns::Dictionary{{"corvaneKeyWords", strings({"Other"})}});
    postTagsChanged(other);
    EXPECT_EQ(controller->redisplays, redisplays) << "another message's change";
    objc::send(shown, "setCorvaneDataFromDictionary:", ns::Dictionary{{"corvaneKeyWords", strings({"Late"})}});
    postTagsChanged(shown);
    // The strip fetched before the change shows the new keyword, so it is updated in place. Its
    // view lists the words under "Keywords", not under the message's own key "corvaneKeyWords".
    EXPECT_EQ(s->keywordView()->tagData().at("Keywords"), strings({"Late"}));
    EXPECT_EQ(controller->redisplays, redisplays + 1);
    // A colour flag change of the message refreshes; another flag change only reaches the host.
    auto flagsChanged = [&](const char* flag) {
        ns::NotificationCenter::defaultCenter().post("LibraryMessagesFlagsChangedNotification", ns::Value(),
                                                     {{"messages", ns::Value(ns::Array{ns::Value::object(shown)})},
                                                      {"flags", ns::Value(ns::Dictionary{{flag, ns::Value(true)}})}});
    };
    // The colour is already new when the first notice goes out, yet that notice names only the
    // read flag and causes no redisplay. The flag named in the notice decides, not a comparison of
    // colours.
    objc::send(shown, "setColor:", std::optional<ns::Color>(ns::Color::calibratedRGB(0, 0, 1)));
    flagsChanged("MessageIsRead");
    EXPECT_EQ(controller->redisplays, redisplays + 1);
    flagsChanged("MessageColor");
    EXPECT_EQ(controller->redisplays, redisplays + 2);
    EXPECT_EQ(content->flagChanges, 2);
    // The data detectors' context carries the message.
    auto context = objc::send<ns::Dictionary>(content, "_dataDetectorsContextForMessage:", shown);
    EXPECT_EQ(context.count("CorvaneMessage"), 1u);
    EXPECT_EQ(context.count("DDContextHost"), 1u);
    // After dealloc no notice reaches it.
    mail::deallocMessageContentController(content);
    postTagsChanged(shown);
    EXPECT_EQ(controller->redisplays, redisplays + 2);
    // Leaves nothing for TearDown to deallocate a second time.
    content.reset();
}

TEST_F(EmailViewStrip, RolloverBarGainsTheTagSegment) {
    auto& bar = *controller->actionBar;
    // Segments count from 0, so the host's three are 0 to 2 and the tag segment is 3.
    EXPECT_EQ(CVRolloverTagSegment(), 3) << "the host made 3 tracking areas";
    ASSERT_EQ(bar.trackingAreas().size(), 4u);
    const auto& extra = bar.trackingAreas().back();
    EXPECT_EQ(extra->rect(), makeRect(93, 8, 27, 19));
    EXPECT_EQ(extra->options(), 0x441u);
    EXPECT_EQ(objc::send<long>(&bar, "_segmentForTrackingArea:", extra), 3);
    EXPECT_EQ(objc::send<long>(&bar, "_segmentForTrackingArea:", bar.trackingAreas().front()), 0);
    // A bar of the host's three segments is wider by the segment and moved left by half of it.
    auto fresh = mail::RolloverActionButtonsView::make(nullptr);
    // The width is 84 for the host's three segments, 18 more, and 27 for the tag segment, 129 in
    // all. Half of 27 is 13.5, of which the expected x keeps the whole part, -13.
    EXPECT_EQ(fresh->frame(), makeRect(-13, 0, 3 * 28 + 18 + 27, 35));
    // Drawn: the divider at 91.5 and the image in the segment; Option over it adds the cross.
    bar.hoverSegment(3);
    std::vector<appkit::DrawingRecord> records;
    // The recorder points at a local vector, so it must be taken off before the vector goes.
    // Taking it off straight after the first image also keeps the second drawing out of the
    // records.
    appkit::GraphicsContext::setRecorder(&records);
    auto plain = bar.imageOfView();
    appkit::GraphicsContext::setRecorder(nullptr);
    auto has = [&](const char* kind, appkit::Rect r) {
        return std::any_of(records.begin(), records.end(),
                           [&](const appkit::DrawingRecord& d) { return d.kind == kind && d.rect == r; });
    };
    EXPECT_TRUE(has("fill", makeRect(91.5, 8, 0.5, 19)));
    EXPECT_TRUE(has("image", makeRect(93, 8, 27, 19)));
    appkit::setCurrentModifierFlagsForTesting(appkit::EventModifierFlagOption);
    auto crossed = bar.imageOfView();
    // On the cross's diagonal, 5 points from its centre (104.5, 17.5).
    auto shade = [](const appkit::Image& image) {
        const appkit::Pixel p = image.pixelAt(109, 22);
        return p.red + p.green + p.blue;
    };
    EXPECT_LT(shade(*crossed), shade(*plain)) << "the cross";
}

TEST_F(EmailViewStrip, TagSegmentClicksReachTheViewer) {
    auto inbox = mail::MFMailbox::make(), archive = mail::MFMailbox::make();
    mail::LibraryMessages::bindMailbox(1, {mail::MFLibraryMessage::cls(), inbox, nullptr});
    mail::LibraryMessages::bindMailbox(2, {mail::MFLibraryMessage::cls(), archive, nullptr});
    const ns::Dictionary tags{{"corvaneKeyWords", strings({"Work"})}};
    auto add = [&](uint64_t id, int64_t box, uint64_t flags) {
        // One shared message id makes the four records copies of a single mail, so the mailbox and
        // the deleted flag are what set them apart.
        auto m = mail::LibraryMessages::addMessage({id, "<same@x>", "Subject", flags, box, "", ""});
        objc::send(m, "setCorvaneDataFromDictionary:", tags);
        return m;
    };
    auto shown = add(11, 1, 0), sameBox = add(12, 1, 0), deleted = add(13, 1, mail::kMessageFlagDeleted),
         elsewhere = add(14, 2, 0);
    auto pane = mail::MessageViewingPaneController::make(makeRect(0, 0, 600, 400));
    // The copies are keyed by the shown message's address, so the key is good only while shown is
    // alive. All three other copies go in, and leaving two of them out is up to the click.
    pane->hiddenCopies[shown.get()] = {sameBox, deleted, elsewhere};
    prepare(shown);
    content = mail::makeMessageContentController(shown, controller);
    content->parentController = pane;
    auto& bar = *controller->actionBar;
    const appkit::Event up = *appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, {0, 0});
    // A host segment does the host's.
    bar.hoverSegment(2);
    bar.pressed = true;
    bar.mouseUp(up);
    EXPECT_EQ(bar.performed, std::vector<std::string>{"Forward"});
    // The tag segment: the window for the shown message, its same-mailbox live copies as targets.
    bar.hoverSegment(3);
    bar.mouseUp(up);
    // Of the four copies, deleted falls out by its flag and elsewhere by its mailbox, which leaves
    // sameBox after the shown message.
    EXPECT_EQ(objc::send<mail::MessageList>(viewer, "messagesForTagging"), (mail::MessageList{shown, sameBox}));
    auto window = objc::send<std::shared_ptr<CorvaneController>>(viewer, "corvaneController");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isPopupWindowVisible());
    window->closePopupWindow();
    // With Option: every tag of those two goes; the others keep theirs.
    appkit::setCurrentModifierFlagsForTesting(appkit::EventModifierFlagOption);
    bar.mouseUp(up);
    // Work that the click leaves on the main run loop must finish before the tags are read.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(tag(shown, "corvaneKeyWords"), ns::Value());
    EXPECT_EQ(tag(sameBox, "corvaneKeyWords"), ns::Value());
    EXPECT_EQ(tag(deleted, "corvaneKeyWords"), strings({"Work"}));
    EXPECT_EQ(tag(elsewhere, "corvaneKeyWords"), strings({"Work"}));
    EXPECT_EQ(bar.performed.size(), 1u) << "the host's mouse-up ran, with no host segment pressed";
}

}  // namespace
