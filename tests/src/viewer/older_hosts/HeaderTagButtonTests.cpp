// The header's tag button among the host's action buttons: 10.9's extra segment and header
// visibility, 10.10's button and divider placed with constraints, and what a click (with or
// without Option) does to the shown message and its copies.
#include <gtest/gtest.h>

#include "platform/appkit/Driver.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/VisualEffectView.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/ui/MessageViewController.h"
#include "src/viewer/MessageViewController_CV.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

using appkit::makeRect;

namespace {

// One message view sits in the shared window with the viewer behind it. Tests show a message, send
// real mouse events through the window, and read the outcome from the viewer's tag state, the
// host's list of performed actions or the tags on the messages.
class HeaderTagButtonTest : public viewertest::ViewerTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string release() const override { return GetParam(); }
    void SetUp() override {
        mail::resetHostOSVersionForTesting();
        ViewerTest::SetUp();
        mail::registerMessageViewClasses();
        // The hooks need the host's classes to be registered already, and they must be in place
        // before the controller is made, because the 10.9 tag segment is expected as soon as setup
        // ends.
        CVInstallHeaderStripHooks();
        messageView = mail::makeMessageViewController(makeRect(0, 0, 600, 300));
        messageView->messageViewer = viewer;
        viewertest::world().window->contentView()->addSubview(messageView->view);
        viewertest::world().window->makeKeyAndOrderFront();
        inbox = mailbox("Inbox");
    }
    void TearDown() override {
        messageView->view->removeFromSuperview();
        // The controller is sent dealloc by hand and released while the hooks are still installed.
        // Uninstalling them first would end its life under different methods from those it was set
        // up with.
        objc::send(messageView, "dealloc");
        messageView.reset();
        CVUninstallHeaderStripHooks();
        ViewerTest::TearDown();
        mail::resetHostOSVersionForTesting();
    }
    static mail::MailboxRef mailbox(const char* name) {
        auto box = mail::MFMailbox::make();
        box->setMailboxName(name);
        return box;
    }
    // The messages share one identifier string and differ in their number, so they pass as copies
    // of one message. They all start with the tag "Work", which makes a cleared one easy to tell
    // from an untouched one.
    mail::MessageRef messageIn(uint64_t id, const mail::MailboxRef& box, bool deleted = false) {
        auto m = message(id, {{"corvaneKeyWords", strings({"Work"})}}, "<same@example.org>");
        mail::LibrarySearch::setMailbox(m, box);
        if (deleted) m->setMessageFlags(mail::kMessageFlagDeleted);
        return m;
    }
    void showMessage(const mail::MessageRef& m, mail::MessageList copies = {}) {
        auto item = mail::MessageViewItem::make(m);
        // With no copies given the item's list is emptied, so the shown message stands alone.
        item->messages = std::move(copies);
        objc::send(messageView, "setRepresentedObject:", std::shared_ptr<objc::Object>(item));
        messageView->view->prepareForDisplay();
    }
    // A click in the middle of the rectangle (the view's bounds coordinates), Option held or not.
    void click(appkit::View& view, appkit::Rect rect, bool option = false) {
        // A null target view means window coordinates, which mouse events are given in. A 40 × 20
        // rectangle at the origin is clicked at (20, 10) of its view, then converted.
        const appkit::Point at = view.convertPointToView({rect.midX(), rect.midY()}, nullptr);
        const uint64_t flags = option ? appkit::EventModifierFlagOption : 0;
        auto window = viewertest::world().window;
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, at, flags, window));
        // A click needs both halves, and the release carries the same point and flags as the
        // press, so Option reads as held throughout.
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseUp, at, flags, window));
    }
    bool tagWindowOpen() const { return objc::send<ns::Value>(viewer, "cvTagWindowState")["open"].boolValue(); }
    // The window opens (or closes) at a later turn of the run loop.
    bool tagWindowBecomes(bool open) {
        // The wait ends as soon as the state matches or after 5 seconds. The state is read once
        // more afterwards, so running out of time returns false instead of passing for success.
        ns::RunLoop::main().runUntil([&] { return tagWindowOpen() == open; }, 5.0);
        return tagWindowOpen() == open;
    }
    std::shared_ptr<appkit::View> tagButton() const {
        return objc::send<std::shared_ptr<appkit::View>>(messageView, "corvaneRolloverButton");
    }

    std::shared_ptr<mail::MessageViewController> messageView;
    mail::MailboxRef inbox;
};

class TenNine : public HeaderTagButtonTest {};
class TenTen : public HeaderTagButtonTest {};

// Segments count from zero, so the host's four are 0 to 3 and the tag segment is 4. It must be
// told from the host's segments both when the control is rebuilt and when a click is handled.
TEST_P(TenNine, TheControlGetsOneTagSegmentThatOpensTheWindow) {
    auto control = std::dynamic_pointer_cast<appkit::SegmentedControl>(messageView->actionButtons);
    ASSERT_TRUE(control);
    ASSERT_EQ(control->segmentCount(), 5) << "the host's four and the tag segment";
    EXPECT_EQ(control->widthForSegment(4), 28);
    EXPECT_EQ(control->tagForSegment(4), 666);
    EXPECT_TRUE(control->isEnabledForSegment(4));
    // The host rebuilds its segments for each message: still one tag segment.
    auto shown = messageIn(1, inbox);
    showMessage(shown);
    objc::send(messageView, "_updateActionButtons");
    messageView->view->prepareForDisplay();  // the control takes its new width
    ASSERT_EQ(control->segmentCount(), 5);
    EXPECT_EQ(control->tagForSegment(4), 666);

    // A host segment is clicked first, to show that its action still gets through and does not
    // open the tag window.
    click(*control, control->rectForSegment(2));
    EXPECT_EQ(messageView->performedActions, std::vector<std::string>{"replyAll"});
    EXPECT_FALSE(tagWindowOpen());
    click(*control, control->rectForSegment(4));
    // The count stays at the one action from before: the click on the tag segment is handled
    // without reaching the host's action.
    EXPECT_EQ(messageView->performedActions.size(), 1u) << "the tag segment is not the host's";
    EXPECT_EQ(objc::send<mail::MessageList>(viewer, "messagesForTagging"), mail::MessageList{shown});
    EXPECT_TRUE(tagWindowBecomes(true));
    // The same action opens and closes the window. It is sent only after the window is known to be
    // open, since opening takes a later turn of the run loop.
    objc::send(viewer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));  // closes it again
}

// Only top and bottom count. A header at y = 221 with height 80 ends at 301, one point past the
// 300 high view, and is not fully visible. One from x = -50 to 750 sticks out on both sides of the
// 600 wide view and still counts as visible.
TEST_P(TenNine, OnlyTheHeadersVerticalExtentDecidesVisibility) {
    auto& header = *messageView->headerViewController->view;
    struct Case {
        const char* what;
        appkit::Rect frame;  // in the flipped 600 × 300 message view
        bool visible;
    };
    for (const Case& c : std::vector<Case>{{"inside", makeRect(0, 0, 600, 80), true},
                                           {"1 pt beyond the top", makeRect(0, -1, 600, 80), false},
                                           {"1 pt beyond the bottom", makeRect(0, 221, 600, 80), false},
                                           {"wider, vertically inside", makeRect(-50, 10, 800, 80), true},
                                           {"narrow, off-centre", makeRect(0, 10, 100, 80), true}}) {
        header.setFrame(c.frame);
        EXPECT_EQ(objc::send<bool>(messageView, "isHeaderViewFullyVisible"), c.visible) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(HeaderTagButton, TenNine, ::testing::Values("10.9.5"));

size_t countOf(const appkit::View& row, const char* className) {
    size_t n = 0;
    for (const auto& sub : row.subviews())
        n += objc::class_getName(objc::object_getClass(sub.get())) == std::string(className);
    return n;
}

TEST_P(TenTen, OneButtonAndDividerEndTheRowAndShowingMoreAddsNoConstraints) {
    auto& row = *messageView->actionButtons;
    // The host's views are counted before the first message is shown, so the checks below look for
    // one more of each and do not depend on how many the host makes.
    const size_t hostButtons = countOf(row, "_RolloverButton"), hostDividers = countOf(row, "NSVisualEffectView");
    showMessage(messageIn(1, inbox));
    EXPECT_EQ(countOf(row, "_RolloverButton"), hostButtons + 1);
    EXPECT_EQ(countOf(row, "NSVisualEffectView"), hostDividers + 1);
    auto button = tagButton();
    auto divider = objc::send<std::shared_ptr<appkit::View>>(messageView, "corvaneDividerView");
    ASSERT_TRUE(button && divider);
    // The attachments button keeps to the right edge only at 750 now.
    auto attachments = messageView->attachmentsButton;
    // The pins are counted as well as checked, because a loop that found no matching constraint
    // would otherwise pass without testing the priority.
    size_t pins = 0;
    for (const auto& c : row.constraints())
        if (c->firstItem().get() == &row && c->secondItem() == attachments &&
            c->secondAttribute() == appkit::LayoutAttribute::Trailing) {
            ++pins;
            // Required constraints have priority 1000. At 750 the host's pin can give way to the
            // ones that put the divider and the tag button between the attachments button and the
            // edge.
            EXPECT_EQ(c->priority(), 750);
        }
    EXPECT_EQ(pins, 1u);
    // Laid out: divider right after the attachments button, the button flush with the right edge.
    appkit::LayoutEngine::layout(row);
    EXPECT_EQ(divider->frame().minX(), attachments->frame().maxX());
    // The button starts one point before the divider ends, so the two overlap by a point. The
    // divider is also two points taller than the row.
    EXPECT_EQ(button->frame().minX(), divider->frame().maxX() - 1);
    EXPECT_EQ(button->frame().maxX(), row.bounds().maxX());
    EXPECT_EQ(divider->frame().height(), row.bounds().height() + 2);

    // Nine more messages follow, so even a single constraint left behind for each would show up as
    // nine too many.
    const size_t afterOne = row.constraints().size();
    for (uint64_t id = 2; id <= 10; ++id) showMessage(messageIn(id, inbox));
    EXPECT_EQ(row.constraints().size(), afterOne);
    EXPECT_EQ(countOf(row, "_RolloverButton"), hostButtons + 1);
    EXPECT_EQ(countOf(row, "NSVisualEffectView"), hostDividers + 1);
}

// Of the four copies only the shown one and the one in the same mailbox may change; the one in
// another mailbox and the deleted one must keep their tags. The same choice has to hold for
// clearing with Option and for tagging with a plain click.
TEST_P(TenTen, ClicksTagOrClearTheShownMessagesCopiesInItsOwnMailboxOnly) {
    auto shown = messageIn(1, inbox);
    auto sameBox = messageIn(2, inbox);
    auto elsewhere = messageIn(3, mailbox("Archive"));
    auto deleted = messageIn(4, inbox, true);
    showMessage(shown, {shown, sameBox, elsewhere, deleted});
    auto button = tagButton();
    ASSERT_TRUE(button);
    appkit::LayoutEngine::layout(*messageView->actionButtons);

    click(*button, button->bounds(), true);
    // The tag window opens in a later turn of the run loop, so pending work is run to the end
    // before checking that it stayed closed.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(tagWindowOpen());
    for (const auto& [m, cleared] : std::vector<std::pair<mail::MessageRef, bool>>{
             {shown, true}, {sameBox, true}, {elsewhere, false}, {deleted, false}})
        EXPECT_EQ(tag(m, "corvaneKeyWords").isNull(), cleared) << m->subject();
    // One step undoes it.
    ASSERT_TRUE(viewertest::world().undo->canUndo());
    viewertest::world().undo->undo();
    EXPECT_EQ(tag(shown, "corvaneKeyWords"), strings({"Work"}));
    EXPECT_EQ(tag(sameBox, "corvaneKeyWords"), strings({"Work"}));
    // Nothing is left to undo after one step, so both messages were cleared as a single group and
    // not one by one.
    EXPECT_FALSE(viewertest::world().undo->canUndo());

    // A plain click: the window for the shown message, its edits for the same copies.
    click(*button, button->bounds());
    // The shown message comes first, followed by its copy; the order is part of the comparison.
    EXPECT_EQ(objc::send<mail::MessageList>(viewer, "messagesForTagging"), (mail::MessageList{shown, sameBox}));
    EXPECT_TRUE(tagWindowBecomes(true));
}

TEST_P(TenTen, WithoutAVisualEffectViewToCopyTheRowStaysAsTheHostMadeIt) {
    auto& row = *messageView->actionButtons;
    // The loop goes over a copy of the list, because taking a view out of the row changes the
    // row's own list while it is being walked.
    for (const auto& sub : std::vector<std::shared_ptr<appkit::View>>(row.subviews()))
        if (std::dynamic_pointer_cast<appkit::VisualEffectView>(sub) && sub != messageView->attachmentsDivider)
            sub->removeFromSuperview();
    // The host's attachments divider is the first one left: take it out of the search too.
    messageView->attachmentsDivider->removeFromSuperview();
    // Both lists are copied after the removals and hold pointers, so afterwards the row must have
    // the very same objects in the same order. An added view or a constraint swapped for an equal
    // one would fail.
    const auto before = row.constraints();
    const auto subviews = row.subviews();
    showMessage(messageIn(1, inbox));
    EXPECT_EQ(row.constraints(), before);
    EXPECT_EQ(row.subviews(), subviews);
}

INSTANTIATE_TEST_SUITE_P(HeaderTagButton, TenTen, ::testing::Values("10.10.5", "10.13.6"));

}  // namespace
