/*
 * Switches a pane between its single message view and a placeholder that counts the selected
 * items. make builds the pane with the placeholder hidden; updateSelectionDisplayWithMessages:
 * then decides which of the two is visible and records the message that actionMessage answers. The
 * controller owns the pane, the placeholder and the message view, while the pane refers to the
 * placeholder only weakly. The placeholder draws from its count, which the update sets before
 * asking for a redraw.
 */
#include "platform/mail/ui/MultiSelectionPane.h"

#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ViewRef = std::shared_ptr<appkit::View>;
using Items = std::vector<ObjectRef>;

// Only the number of items picks the mode. Three items give count 3, a visible placeholder and a
// hidden message view; one item or none gives count 0 and the reverse. The placeholder is
// dereferenced unchecked, so the controller has to be one set up by make.
void updateSelectionDisplay(MessageViewingPaneController* self, const Items& items) {
    auto& placeholder = *self->placeholder;
    const bool several = items.size() > 1;
    placeholder.count = several ? items.size() : 0;
    // The placeholder covers the pane unless a plug-in has taken it elsewhere.
    if (several && placeholder.superview() == self->pane) placeholder.setFrame(self->pane->bounds());
    placeholder.setHidden(!several);
    placeholder.setNeedsDisplay();
    // Cleared first, so a selection of several items or none leaves no earlier message behind. A
    // single item that is not an MCMessage, such as a conversation, fails the cast and also leaves
    // it null.
    self->shown = nullptr;
    if (!several && !items.empty()) self->shown = std::dynamic_pointer_cast<MCMessage>(items.front());
    if (self->messageView) self->messageView->setHidden(several);
}

}  // namespace

objc::Class MultiSelectionPlaceholderView::cls() {
    static objc::Class cls = objc::ClassBuilder("MultiSelectionPlaceholderView", appkit::View::cls())
                                 .instancesAre<MultiSelectionPlaceholderView>()
                                 .registerClass();
    return cls;
}

void MultiSelectionPlaceholderView::drawRect(const appkit::Rect&) {
    auto* context = appkit::GraphicsContext::current();
    // With no current context there is nothing to draw into, and a count of 0 means the
    // placeholder is not in use.
    if (!context || count == 0) return;
    appkit::TextAttributes attributes;
    attributes.font = appkit::Font::systemFontOfSize(20);
    attributes.foregroundColor = appkit::Color::calibratedWhite(0.5);
    const appkit::Rect b = bounds();
    // The text starts at a fixed offset from the centre and is not measured: bounds of 400 by 300
    // at the origin put it at (110, 140).
    context->drawString(appkit::AttributedString(std::to_string(count) + " messages selected", attributes),
                        appkit::Point{b.midX() - 90, b.midY() - 10});
}

objc::Class MessageViewingPane::cls() {
    using P = MessageViewingPane;
    // The placeholder is answered from the weak reference and not searched for among the subviews,
    // so it is found even after a move to another superview. The answer is null once it has been
    // destroyed.
    static objc::Class cls =
        objc::ClassBuilder("MessageViewingPane", appkit::View::cls())
            .instancesAre<P>()
            .method("_selectionPlaceholderView", [](P* self) { return ViewRef(self->placeholder.lock()); })
            .registerClass();
    return cls;
}

void MessageViewingPane::drawRect(const appkit::Rect& dirty) {
    if (auto* context = appkit::GraphicsContext::current())
        context->fill(appkit::BezierPath::rect(dirty), appkit::Color::calibratedWhite(0.93));
}

objc::Class MessageViewingPaneController::cls() {
    using C = MessageViewingPaneController;
    static objc::Class cls =
        objc::ClassBuilder("MessageViewingPaneController", "NSObject")
            .instancesAre<C>()
            .method("messageViewingPane", [](C* self) { return ViewRef(self->pane); })
            .method("updateSelectionDisplayWithMessages:",
                    [](C* self, Items items) { updateSelectionDisplay(self, items); })
            .method("_messageAndHiddenDuplicatesOf:",
                    [](C* self, MessageRef message) {
                        MessageList out;
                        if (!message) return out;
                        out.push_back(message);
                        // The lookup goes by object identity: another MCMessage object for the
                        // same mail finds no copies. A message with two hidden copies yields three
                        // entries, itself first.
                        if (auto it = self->hiddenCopies.find(message.get()); it != self->hiddenCopies.end())
                            out.insert(out.end(), it->second.begin(), it->second.end());
                        return out;
                    })
            .method("actionMessage", [](C* self) { return self->shown; })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageViewingPaneController> MessageViewingPaneController::make(
    appkit::Rect frame, std::shared_ptr<appkit::View> messageView) {
    registerMultiSelectionPaneClasses();
    auto controller = objc::createInstance<MessageViewingPaneController>(cls());
    controller->pane = objc::createInstance<MessageViewingPane>(MessageViewingPane::cls());
    // The frame has to be set before the subviews are added, since both take their size from the
    // pane's bounds.
    controller->pane->setFrame(frame);
    controller->placeholder = objc::createInstance<MultiSelectionPlaceholderView>(MultiSelectionPlaceholderView::cls());
    controller->placeholder->setFrame(controller->pane->bounds());
    controller->placeholder->setHidden(true);
    controller->pane->placeholder = controller->placeholder;
    controller->pane->addSubview(controller->placeholder);
    if (messageView) {
        messageView->setFrame(controller->pane->bounds());
        controller->pane->addSubview(messageView);
        // Moved only now, after the last use of the parameter.
        controller->messageView = std::move(messageView);
    }
    return controller;
}

// Calling each accessor forces its registration, so the classes exist in the runtime before any
// pane is made. Repeated calls do nothing more.
void registerMultiSelectionPaneClasses() {
    MultiSelectionPlaceholderView::cls();
    MessageViewingPane::cls();
    MessageViewingPaneController::cls();
}

}  // namespace mail
