/*
 * Puts a tag control into the message header's row of action buttons and handles its click. On
 * 10.9 it is an extra segment in the host's segmented control; from 10.10 on it is a separate
 * button with a divider, laid out by constraints. The hooks let the host do its work first and
 * then add whatever is missing, since the host may rebuild the row. The button, the divider and
 * the row's base constraints are kept as associated values on the controller, so set-up can be
 * repeated and taken down. Both forms end in showTagWindow, which clears tags or asks the viewer
 * for the tag window.
 */
#include "src/viewer/CVHeaderTagButton.h"

#include <algorithm>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/VisualEffectView.h"
#include "platform/appkit/VisualFormat.h"
#include "platform/appkit/Window.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/tagwindow/CVWindowItems.h"
#include "src/viewer/MessageViewController_CV.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"

namespace {

using O = objc::Object;
using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using Constraints = std::vector<std::shared_ptr<appkit::LayoutConstraint>>;

constexpr double kTagSegmentWidth = 28.0;
// Marks the added segment; it is how appendTagSegment recognises its earlier work and
// interpretAction recognises a click on it.
constexpr int64_t kTagSegmentTag = 666;
// Bit 19, AppKit's modifier flag for the Option key.
constexpr uint64_t kOptionKeyFlag = 0x80000;

// A registered selector has one address per name for the whole process, so each call yields the
// same key.
const void* buttonKey() { return objc::sel_registerName("corvaneRolloverButton"); }
const void* dividerKey() { return objc::sel_registerName("corvaneDividerView"); }
const void* baseKey() { return objc::sel_registerName("pellmar.originalConstraints"); }

// Null also when the controller has no such method, which lets the callers cope with hosts that
// lack a view.
ViewRef viewOf(O* self, const char* selector) {
    return objc::respondsToSelector(self, selector) ? objc::send<ViewRef>(self, selector) : nullptr;
}

ViewRef kept(O* self, const void* key) { return objc::associatedValue<ViewRef>(self, key).value_or(nullptr); }

// ---- 10.9: the tag segment ------------------------------------------------------------------------

void appendTagSegment(O* self) {
    // Runs after each host set-up or update, so it must be repeatable. With 5 segments the loop
    // checks 0 to 4; if none has the tag, the count becomes 6 and the new segment is index 5, the
    // old count.
    auto control = viewOf(self, "actionButtons");
    if (!control) return;
    auto cell = objc::send<ObjectRef>(control, "cell");
    if (!cell) return;
    const int64_t n = objc::send<int64_t>(control, "segmentCount");
    // A host update that kept its segments keeps the one tag segment too.
    for (int64_t i = 0; i < n; ++i)
        if (objc::send<int64_t>(cell, "tagForSegment:", i) == kTagSegmentTag) return;
    // The count has to grow first: index n does not exist until then.
    objc::send(control, "setSegmentCount:", n + 1);
    objc::send(control, "setWidth:forSegment:", kTagSegmentWidth, n);
    objc::send(control, "setImage:forSegment:", CVbundleImageNamed("MavericksHoverBarTag"), n);
    objc::send(control, "setEnabled:forSegment:", true, n);
    objc::send(cell, "setTag:forSegment:", kTagSegmentTag, n);
}

// A click on the tag segment stops here, so the host does not see a segment it did not make.
// Everything else, a null sender included, goes on to the host once the implementations are
// exchanged.
void interpretAction(O* self, O* sender) {
    if (sender) {
        const int64_t segment = objc::send<int64_t>(sender, "selectedSegment");
        auto cell = objc::send<ObjectRef>(sender, "cell");
        if (cell && objc::send<int64_t>(cell, "tagForSegment:", segment) == kTagSegmentTag) {
            objc::send(self, "_CVshowTagWindowAction:", sender);
            return;
        }
    }
    objc::send(self, "CV_interpretAction:", sender);
}

// Only the header's vertical extent counts, on a 10 pt band in the middle of the display view.
bool headerFullyVisible(O* self) {
    auto header = objc::send<ObjectRef>(self, "headerViewController");
    auto headerView = header ? objc::send<ViewRef>(header, "view") : nullptr;
    auto display = viewOf(self, "viewWhereMessageIsDisplayed");
    if (!headerView || !display) return false;
    // Both rectangles are compared in the display view's coordinates, edges included. In a display
    // 600 wide and 400 high the band spans x 295 to 305; a header from y 330 to 400 is fully
    // visible, one from 370 to 440 is not. The header's own x position and width do not matter.
    const appkit::Rect b = display->bounds();
    const appkit::Rect h = headerView->convertRectToView(headerView->bounds(), display.get());
    const appkit::Rect band = appkit::makeRect(b.minX() + b.width() / 2 - 5, h.minY(), 10, h.height());
    return b.minX() <= band.minX() && band.maxX() <= b.maxX() && b.minY() <= band.minY() && band.maxY() <= b.maxY();
}

// ---- 10.10 on: the tag button --------------------------------------------------------------------

ViewRef rolloverButton(O* self) {
    // Made once per controller and kept only on success, so a failed attempt is repeated at the
    // next call.
    if (auto button = kept(self, buttonKey())) return button;
    objc::Class cls = CVclassFromName("_RolloverButton");
    if (!cls) return nullptr;
    auto button = objc::createInstance<appkit::Button>(cls);
    if (!button) return nullptr;
    button->setFrame(appkit::makeRect(0, 0, 28, 21));
    if (objc::respondsToSelector(button.get(), "setImage:"))
        objc::send(button, "setImage:", CVbundleImageNamed("YosemiteHoverBarTag"));
    button->setTarget(self);
    button->setAction("_CVshowTagWindowAction:");
    button->setIdentifier("corvaneTagButton");
    auto row = viewOf(self, "actionButtons");
    // Takes the look of the row's first view when that is a button; otherwise the button keeps its
    // own style.
    if (auto first =
            row && !row->subviews().empty() ? std::dynamic_pointer_cast<appkit::Button>(row->subviews()[0]) : nullptr) {
        button->setBezelStyle(first->bezelStyle());
        button->setBordered(first->isBordered());
    }
    // Otherwise Auto Layout would derive constraints from the frame, and these would clash with
    // the formats that place the button.
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The width belongs to the button itself, not to the row, so removeAddedSince leaves it alone.
    button->addConstraints(appkit::constraintsWithVisualFormat("H:[cvButton(28)]", {}, {{"cvButton", button}}));
    // Converted to ViewRef because kept() reads the value back as that type.
    objc::objc_setAssociatedObject(self, buttonKey(), ViewRef(button));
    return button;
}

ViewRef dividerView(O* self) {
    // The kept copy must be looked for first: once in the row it is an effect view too, and the
    // search below could find it.
    if (auto divider = kept(self, dividerKey())) return divider;
    auto row = viewOf(self, "actionButtons");
    objc::Class effect = CVclassFromName("NSVisualEffectView");
    if (!row || !effect) return nullptr;
    std::shared_ptr<appkit::VisualEffectView> original;
    for (const auto& sub : row->subviews())
        if (objc::class_isSubclassOf(objc::object_getClass(sub.get()), effect)) {
            original = std::dynamic_pointer_cast<appkit::VisualEffectView>(sub);
            break;
        }
    if (!original) return nullptr;
    // A view has only one superview, so the host's divider cannot be used twice. Archiving and
    // reading it back gives a separate view with the same archived settings.
    ViewRef copy = appkit::VisualEffectView::unarchive(original->archive());
    if (!copy) return nullptr;
    copy->setIdentifier("corvaneTagButtonDivider");
    copy->addConstraints(appkit::constraintsWithVisualFormat("H:[cvDivider(1)]", {}, {{"cvDivider", copy}}));
    objc::objc_setAssociatedObject(self, dividerKey(), copy);
    return copy;
}

// Constraints are compared by identity: with base {a, b} and current {a, b, c} only c goes. One
// that was in base but has left the row is not put back. The list is taken by value, so removing
// from the row cannot disturb the loop.
void removeAddedSince(appkit::View& row, const Constraints& base, const Constraints current) {
    for (const auto& c : current)
        if (std::find(base.begin(), base.end(), c) == base.end()) row.removeConstraint(c);
}

void addFormat(appkit::View& row, const std::string& format, const appkit::VisualFormatViews& views) {
    row.addConstraints(appkit::constraintsWithVisualFormat(format, {}, views));
}

void setupRolloverButton(O* self) {
    auto row = viewOf(self, "actionButtons");
    if (!row) return;
    // Taken before anything is changed; on a repeated set-up it still contains the constraints of
    // the previous one.
    const Constraints snapshot = row->constraints();
    // The rightmost button (wider than a divider); the first of equals.
    ViewRef last;
    for (const auto& sub : row->subviews())
        if (sub->frame().width() > 1 && (!last || sub->frame().maxX() > last->frame().maxX())) last = sub;
    if (!last) return;
    // Both or nothing: without either, the row stays as the host made it.
    auto button = objc::send<ViewRef>(self, "corvaneRolloverButton");
    auto divider = objc::send<ViewRef>(self, "corvaneDividerView");
    if (!button || !divider) return;
    auto attachments = viewOf(self, "attachmentsButton");

    // A base exists from an earlier set-up: whatever the row has gained since is removed, so that
    // layouts do not pile up.
    if (auto base = objc::associatedValue<Constraints>(self, baseKey())) {
        removeAddedSince(*row, *base, snapshot);
    } else {
        for (const auto& c : snapshot) {
            const auto a = c->secondAttribute();
            // Looks for the constraint that ties the row's edge to the right edge of the
            // attachments button. Left in force, it would hold that button where the tag button
            // has to go.
            if (c->firstItem() != row || !attachments || c->secondItem() != attachments ||
                (a != appkit::LayoutAttribute::Right && a != appkit::LayoutAttribute::Trailing))
                continue;
            row->removeConstraint(c);
            // Same position, but at priority 750 it yields to the required spacing added below.
            addFormat(*row, "H:[attach_popup]-(0@750)-|", {{"attach_popup", attachments}});
            break;
        }
        // Recorded after the exchange, so the weaker constraint is part of the base. It survives
        // later set-ups and the take-down, and draws the attachments button to the edge again when
        // the tag views are gone.
        objc::objc_setAssociatedObject(self, baseKey(), row->constraints());
    }
    // Both views must be in the row before the formats are added: Auto Layout rejects a constraint
    // between views without a common ancestor. The button goes first because the divider is placed
    // relative to it.
    if (button->superview() != row) {
        auto hostDivider = viewOf(self, "attachmentsDivider");
        row->addSubview(button, false, hostDivider.get());
    }
    if (divider->superview() != row) row->addSubview(divider, false, button.get());
    // In a row ending at x 200 the button takes 172 to 200. The gap of -1 lays the 1 point divider
    // over its left edge, 172 to 173, and the last button should end at 172. Priority 999 lets
    // that last wish give way to a required constraint.
    addFormat(*row, "H:[last_button]-(0@999)-[cvDivider]-(-1)-[cvButton]-(0)-|",
              {{"cvButton", button}, {"cvDivider", divider}, {"last_button", last}});
    // Required, so it beats the pull of 750 to the row's edge: in the example above the
    // attachments button ends at 172, not 200.
    if (attachments)
        addFormat(*row, "H:[attach_button]-(0)-[cvDivider]", {{"cvDivider", divider}, {"attach_button", attachments}});
    // The divider reaches 1 point past the row at top and bottom: 23 high in a row of 21.
    addFormat(*row, "V:|-(-1)-[cvDivider]-(-1)-|", {{"cvDivider", divider}});
}

void takeDownRolloverButton(O* self) {
    // The views leave the row before they are forgotten, so that a later search in dividerView
    // cannot take the old copy for the host's divider. Keys without a view are skipped, so a
    // second call does no harm.
    for (const void* key : {buttonKey(), dividerKey()}) {
        if (auto view = kept(self, key)) view->removeFromSuperview();
        objc::objc_setAssociatedObject(self, key, ViewRef());
    }
    if (auto base = objc::associatedValue<Constraints>(self, baseKey())) {
        if (auto row = viewOf(self, "actionButtons")) removeAddedSince(*row, *base, row->constraints());
        // With the base cleared, the next set-up records a new one instead of comparing with this
        // one.
        objc::objc_setAssociatedObject(self, baseKey(), std::any());
    }
}

void updateHeaderMouseOver(O* self) {
    objc::send(self, "CV_updateHeaderMouseOver");
    auto row = viewOf(self, "actionButtons");
    auto button = kept(self, buttonKey());
    // Set-up runs only while the button is absent from the current row, for example after the host
    // has replaced the row; otherwise a mouse move costs just this check.
    if (row && (!button || button->superview() != row)) objc::send(self, "setupCVRolloverButton");
}

// ---- The click ------------------------------------------------------------------------------------

void showTagWindow(O* self, O* sender) {
    auto viewer = objc::send<ObjectRef>(self, CV_OSVersion() < 10 ? "messageViewer" : "_messageViewer");
    auto item = objc::send<ObjectRef>(self, "representedObject");
    if (!viewer || !item) return;
    auto message = objc::send<mail::MessageRef>(item, "originalMessage");
    if (!message) return;
    // Two lists are kept apart: the one message on display, and the messages of the item that
    // share its mailbox and are not deleted. Of five messages with three in that mailbox, one of
    // them deleted, the second list holds two.
    const mail::MessageList shown{message};
    const auto mailbox = objc::send<mail::MailboxRef>(message, "mailbox");
    mail::MessageList targets;
    for (const auto& m : objc::send<mail::MessageList>(item, "messages"))
        if (m && objc::send<mail::MailboxRef>(m, "mailbox") == mailbox && !objc::send<bool>(m, "isDeleted"))
            targets.push_back(m);

    auto event = appkit::currentEvent();
    auto* senderView = dynamic_cast<appkit::View*>(sender);
    auto window = senderView ? senderView->window() : nullptr;
    // The modifier counts only if the current event is not known to belong to another window; when
    // either window is unknown the event is accepted.
    if (event && (!window || !event->window() || event->window() == window) &&
        (event->modifierFlags() & kOptionKeyFlag)) {
        // As the viewer's own clear-all: one step the user can undo.
        objc::send(viewer, "cvClearAllTagsForMessagesWithUndo:", targets);
        return;
    }
    auto header = objc::send<ObjectRef>(self, "headerViewController");
    if (!header) return;
    auto strip = CVHeaderTagViewControllerOf(header.get());
    // The strip serves as anchor only while it is in a view hierarchy; otherwise the header's view
    // does.
    ViewRef anchor = strip && strip->view()->superview() ? strip->view() : objc::send<ViewRef>(header, "view");
    // The viewer is given the wider list before the call that passes the single displayed message.
    objc::send(viewer, "setMessagesForTagging:", targets);
    objc::send(viewer, "tagMessages:identifiers:forView:", shown, CVWindowItems::windowItemIdentifiers(), anchor);
}

}  // namespace

// The CV_ methods send their own name again. That reaches the host's code only after the
// implementations have been exchanged; called before, they would recurse. The protocol lists group
// the hooks by system version: the segment ones for 10.9, the mouse-over one from 10.10.
objc::ClassBuilder& CVAddHeaderTagButtonMethods(objc::ClassBuilder& builder) {
    return builder
        .method("CV_setupActionButtons",
                [](O* self) {
                    objc::send(self, "CV_setupActionButtons");
                    appendTagSegment(self);
                })
        .method("CV_updateActionButtons",
                [](O* self) {
                    objc::send(self, "CV_updateActionButtons");
                    appendTagSegment(self);
                })
        .method("CV_interpretAction:", [](O* self, O* sender) { interpretAction(self, sender); })
        .method("CVisHeaderViewFullyVisible", [](O* self) { return headerFullyVisible(self); })
        .method("CV_updateHeaderMouseOver", [](O* self) { updateHeaderMouseOver(self); })
        .method("corvaneRolloverButton", [](O* self) { return rolloverButton(self); })
        .method("corvaneDividerView", [](O* self) { return dividerView(self); })
        .method("setupCVRolloverButton", [](O* self) { setupRolloverButton(self); })
        .method("cvTakeDownTagButton", [](O* self) { takeDownRolloverButton(self); })
        .method("_CVshowTagWindowAction:", [](O* self, O* sender) { showTagWindow(self, sender); })
        .protocol("MessageViewController_CV_10_9", {"-CV_setupActionButtons", "-CV_updateActionButtons",
                                                    "-CV_interpretAction:", "-CVisHeaderViewFullyVisible"})
        .protocol("MessageViewController_CV_10_10_MIN", {"-CV_updateHeaderMouseOver"});
}
