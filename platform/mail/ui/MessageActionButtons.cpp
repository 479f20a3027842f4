/*
 * Builds, places and refreshes the action buttons of a message header in one of two shapes, picked
 * by the host's minor version: a segmented control on 9, a row of rollover buttons on 10 and
 * later, nothing below that. Both shapes live in the controller's actionButtons field, and a
 * dynamic cast tells them apart when the width is worked out. setUpActionButtons has to run first;
 * until actionButtons is filled, placing and refreshing leave the header as it is. Most steps
 * travel as message sends to the controller, so its class must already carry the methods that
 * addActionButtonMethods registers.
 */
#include "platform/mail/ui/MessageActionButtons.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/VisualEffectView.h"
#include "platform/appkit/VisualFormat.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MessageSegmentedControl.h"
#include "platform/mail/ui/MessageViewController.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using C = MessageViewController;

constexpr double kSegmentWidth = 30;
constexpr double kRowHeight = 21;
// Listed in the order the segments appear, so segment 0 gets tag 1 and segment 3 gets tag 4. Each
// value needs a case in hostActionOfSegmentTag, or its segment ends up with an empty label.
constexpr int64_t kHostSegmentTags[] = {1, 2, 3, 4};

// What the host's action buttons show, as a person reads their icons: delete, reply, reply all,
// forward, and the attachments' menu.
std::string symbolOfAction(const std::string& action) {
    if (action == "delete") return "⌫";
    if (action == "reply") return "↩";
    if (action == "replyAll") return "⇇";
    if (action == "forward") return "↪";
    if (action == "attachments") return "↧";
    // An unlisted name is shown by its first character. An empty name stays empty, because substr
    // at position 0 is valid even on an empty string.
    return action.substr(0, 1);
}

void setupSegments(C* self) {
    requireHostOS("_setupActionButtons", 9, 9);
    // A second call keeps the existing control; without this check another one would be added to
    // the header on top of it.
    if (self->actionButtons) return;
    // The width starts at 0 because placeActionButtons sums it from the segments once they exist.
    auto control = MessageSegmentedControl::make({}, appkit::makeRect(0, 0, 0, kRowHeight));
    control->setIdentifier("actionButtons");
    control->setTarget(self);
    control->setAction("_interpretAction:");
    // Stored before _updateActionButtons is sent, since updateSegments finds the control through
    // this field and returns early when it is empty.
    self->actionButtons = control;
    if (self->headerViewController) self->headerViewController->view->addSubview(control);
    objc::send(self, "_updateActionButtons");
}

void updateSegments(C* self) {
    requireHostOS("_updateActionButtons", 9, 9);
    // The cast gives null both when nothing has been set up and when the field holds a plain row
    // view, so one check covers both.
    auto control = std::dynamic_pointer_cast<appkit::SegmentedControl>(self->actionButtons);
    if (!control) return;
    // The host rebuilds its segments from scratch.
    control->setSegmentCount(0);
    control->setSegmentCount(std::size(kHostSegmentTags));
    for (int64_t i = 0; i < control->segmentCount(); ++i) {
        control->setWidth(kSegmentWidth, i);
        control->setTag(kHostSegmentTags[i], i);
        control->setLabel(symbolOfAction(hostActionOfSegmentTag(kHostSegmentTags[i])), i);
        control->setEnabled(true, i);
    }
    // Comes after the loop because the control's width is the sum of the segment widths set there.
    placeActionButtons(*self);
}

void interpretAction(C* self, objc::Object* sender) {
    requireHostOS("_interpretAction:", 9, 9);
    if (!sender) return;
    const int64_t segment = objc::send<int64_t>(sender, "selectedSegment");
    auto cell = objc::send<ObjectRef>(sender, "cell");
    // The selected index is turned into a tag through the cell: with the segments built above,
    // index 2 has tag 3, which is recorded as "replyAll". Without a cell the tag is 0, and an
    // empty action name is recorded.
    const int64_t tag = cell ? objc::send<int64_t>(cell, "tagForSegment:", segment) : 0;
    self->performedActions.push_back(hostActionOfSegmentTag(tag));
}

// The host's test: the header wholly inside the view showing the message.
bool headerFullyVisible(C* self) {
    requireHostOS("isHeaderViewFullyVisible", 9, 9);
    if (!self->headerViewController || !self->view) return false;
    auto header = self->headerViewController->view;
    const appkit::Rect b = self->view->bounds();
    // The two bounds are in different coordinate systems, so the header's is converted to the
    // message view's before comparing.
    const appkit::Rect h = header->convertRectToView(header->bounds(), self->view.get());
    // Edges may touch: a header exactly as wide as the view still counts as visible. In a view
    // spanning y 0 to 300, a header spanning -10 to 50 fails, because 0 <= -10 is false.
    return b.minX() <= h.minX() && h.maxX() <= b.maxX() && b.minY() <= h.minY() && h.maxY() <= b.maxY();
}

std::shared_ptr<RolloverButton> rolloverButton(const std::string& identifier) {
    auto button = objc::createInstance<RolloverButton>(RolloverButton::cls());
    button->setFrame(appkit::makeRect(0, 0, 28, kRowHeight));
    button->setIdentifier(identifier);
    // The identifier doubles as the action name from which the symbol is looked up, so a new
    // button needs an entry in symbolOfAction to show more than its first letter.
    button->setTitle(symbolOfAction(identifier));
    button->setBordered(false);
    button->setBezelStyle(appkit::BezelStyle::Recessed);
    // Left on, the fixed frame would be turned into constraints that compete with the ones
    // makeButtonRow adds.
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

std::shared_ptr<appkit::VisualEffectView> divider(const std::string& identifier) {
    auto view = appkit::VisualEffectView::make(appkit::makeRect(0, 0, 1, kRowHeight));
    view->setIdentifier(identifier);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    return view;
}

// Subviews go into the row before the constraints that relate them to it, and the fields are
// filled last, once the row is complete.
void makeButtonRow(C& self) {
    auto row = appkit::View::make(appkit::makeRect(0, 0, 160, kRowHeight));
    row->setIdentifier("actionButtons");
    row->setHidden(true);  // shown while the pointer is over the header
    auto reply = rolloverButton("reply"), replyAll = rolloverButton("replyAll"), forward = rolloverButton("forward");
    auto first = divider("buttonDivider"), second = divider("buttonDivider");
    auto attachmentsDivider = divider("attachmentsDivider");
    auto attachments = rolloverButton("attachments");
    for (const ViewRef& v :
         std::vector<ViewRef>{reply, first, replyAll, second, forward, attachmentsDivider, attachments})
        row->addSubview(v);
    // The keys are the names used in the format strings. The two button dividers share one
    // identifier, so they need separate keys here.
    const appkit::VisualFormatViews views{{"reply", reply},
                                          {"d1", first},
                                          {"replyAll", replyAll},
                                          {"d2", second},
                                          {"forward", forward},
                                          {"attachmentsDivider", attachmentsDivider},
                                          {"attach_popup", attachments}};
    // Only the trailing edge is pinned. The content takes 28+1+28+1+28+1+28 = 115 points, so in
    // the 160 point row the first 45 points stay empty.
    row->addConstraints(appkit::constraintsWithVisualFormat(
        "H:[reply(28)]-0-[d1(1)]-0-[replyAll(28)]-0-[d2(1)]-0-[forward(28)]-0-[attachmentsDivider(1)]-0-"
        "[attach_popup(28)]-0-|",
        {}, views));
    // Every view is stretched from the row's top to its bottom.
    for (const auto& [name, view] : views)
        row->addConstraints(appkit::constraintsWithVisualFormat("V:|[" + name + "]|", {}, views));
    self.actionButtons = row;
    self.attachmentsButton = attachments;
    self.attachmentsDivider = attachmentsDivider;
    if (self.headerViewController) self.headerViewController->view->addSubview(row);
}

void updateHeaderMouseOver(C* self) {
    requireHostOS("_updateHeaderMouseOver", 10);
    if (!self->actionButtons) return;
    // The row is visible exactly when the controller has a represented object.
    self->actionButtons->setHidden(!self->representedObject);
    placeActionButtons(*self);
}

// The controller holds its viewer weakly, so the result is null once the viewer is gone.
ObjectRef viewer(C* self) { return self->messageViewer.lock(); }

}  // namespace

objc::Class RolloverButton::cls() {
    using B = RolloverButton;
    // The static local registers the class on the first call; later calls return the same class.
    static objc::Class cls = objc::ClassBuilder("_RolloverButton", appkit::Button::cls())
                                 .instancesAre<B>()
                                 .method("image", [](B* self) { return self->image; })
                                 .method("setImage:",
                                         [](B* self, std::shared_ptr<appkit::Image> image) {
                                             self->image = std::move(image);
                                             // Asks for a redraw so that drawRect picks up the new
                                             // image. Assigning the field directly skips this.
                                             self->setNeedsDisplay();
                                         })
                                 .registerClass();
    return cls;
}

// An image replaces the button's normal drawing altogether. It is centred at its own size, without
// scaling: a 16 by 16 image in a 28 by 21 button starts at x 6, y 2.5.
void RolloverButton::drawRect(const appkit::Rect& dirty) {
    if (!image) {
        appkit::Button::drawRect(dirty);
        return;
    }
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const appkit::Rect b = bounds();
    const appkit::Size size = image->size();
    context->drawImage(
        *image, appkit::makeRect(b.midX() - size.width / 2, b.midY() - size.height / 2, size.width, size.height));
}

std::string hostActionOfSegmentTag(int64_t tag) {
    switch (tag) {
        case 1:
            return "delete";
        case 2:
            return "reply";
        case 3:
            return "replyAll";
        case 4:
            return "forward";
        default:
            return "";
    }
}

// All methods are registered whatever the release; those bound to one call requireHostOS when they
// are invoked. The builder is returned so that the caller can go on chaining.
objc::ClassBuilder& addActionButtonMethods(objc::ClassBuilder& builder) {
    return builder.method("actionButtons", [](C* self) { return self->actionButtons; })
        .method("attachmentsButton",
                [](C* self) { return std::static_pointer_cast<appkit::View>(self->attachmentsButton); })
        .method("attachmentsDivider",
                [](C* self) {
                    requireHostOS("attachmentsDivider", 10);
                    return self->attachmentsDivider;
                })
        .method("viewWhereMessageIsDisplayed", [](C* self) { return self->view; })
        .method("messageViewer",
                [](C* self) {
                    requireHostOS("messageViewer", 9, 9);
                    return viewer(self);
                })
        .method("_messageViewer",
                [](C* self) {
                    requireHostOS("_messageViewer", 10);
                    return viewer(self);
                })
        .method("_setupActionButtons", [](C* self) { setupSegments(self); })
        .method("_updateActionButtons", [](C* self) { updateSegments(self); })
        .method("_interpretAction:", [](C* self, objc::Object* sender) { interpretAction(self, sender); })
        .method("isHeaderViewFullyVisible", [](C* self) { return headerFullyVisible(self); })
        .method("_updateHeaderMouseOver", [](C* self) { updateHeaderMouseOver(self); });
}

void setUpActionButtons(MessageViewController& controller) {
    const int minor = hostOSMinorVersion();
    if (minor == 9) {
        objc::send(&controller, "_setupActionButtons");
    } else if (minor >= 10) {
        RolloverButton::cls();
        makeButtonRow(controller);
    }
}

void placeActionButtons(MessageViewController& controller) {
    auto row = controller.actionButtons;
    if (!row || !controller.headerViewController) return;
    // A plain row keeps the width it already has, while a segmented control is measured afresh
    // from its segments.
    double width = row->frame().width();
    if (auto control = std::dynamic_pointer_cast<appkit::SegmentedControl>(row)) {
        width = 0;
        for (int64_t i = 0; i < control->segmentCount(); ++i) width += control->widthForSegment(i);
    }
    const double headerWidth = controller.headerViewController->view->frame().width();
    // Leaves 10 points to the right of the row. In a header 600 wide, four segments of 30 give
    // width 120 and x 470, and the 160 point row starts at 430.
    row->setFrame(appkit::makeRect(headerWidth - width - 10, 4, width, kRowHeight));
    // Views held by constraints take their frames from a layout pass, so the row needs one after
    // its frame is set. The segmented control has no such subviews here.
    if (!std::dynamic_pointer_cast<appkit::SegmentedControl>(row)) appkit::LayoutEngine::layout(*row);
}

void refreshActionButtons(MessageViewController& controller) {
    const int minor = hostOSMinorVersion();
    // On 9 the missing control is checked before sending; on 10 and later updateHeaderMouseOver
    // makes that check itself.
    if (minor == 9 && controller.actionButtons) objc::send(&controller, "_updateActionButtons");
    if (minor >= 10) objc::send(&controller, "_updateHeaderMouseOver");
}

}  // namespace mail
