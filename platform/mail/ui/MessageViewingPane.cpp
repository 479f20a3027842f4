/*
 * Registers the runtime classes of the message pane and answers their selectors from plain C++
 * fields. A caller walks from the pane's controller to its conversation controller, on to an
 * action controller and then a header controller, whose view is the conversation's headerView. The
 * last two objects are made afresh for each request and refer to the conversation only weakly.
 * Each class is registered once, on the first call of its accessor, and the factories create
 * instances through that accessor.
 */
#include "platform/mail/ui/MessageViewingPane.h"

#include "platform/runtime/ClassBuilder.h"

namespace mail {

objc::Class MUIWKWebView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MUIWKWebView", appkit::View::cls()).instancesAre<MUIWKWebView>().registerClass();
    return cls;
}

std::shared_ptr<MUIWKWebView> MUIWKWebView::make(appkit::Rect frame) {
    auto view = objc::createInstance<MUIWKWebView>(cls());
    view->setFrame(frame);
    return view;
}

namespace {

// The action view controller and its header view controller of a conversation.
class ConversationPart : public objc::Object {
public:
    explicit ConversationPart(objc::Class cls) : Object(cls) {}
    // Weak, so a part that a caller keeps does not prolong the conversation's life. The selectors
    // lock it on each call and answer null once the conversation is gone.
    std::weak_ptr<ConversationViewController> conversation;
};

// The conversation must already be owned by a shared_ptr, as those from make() are, because
// shared_from_this shares that existing ownership. Two calls give two distinct parts, so compare
// their conversations and not the part pointers.
std::shared_ptr<objc::Object> partOf(objc::Class cls, ConversationViewController* conversation) {
    auto part = objc::createInstance<ConversationPart>(cls);
    part->conversation = std::static_pointer_cast<ConversationViewController>(conversation->shared_from_this());
    return part;
}

objc::Class headerViewControllerClass() {
    static objc::Class cls = objc::ClassBuilder("MessageHeaderViewController", "NSObject")
                                 .instancesAre<ConversationPart>()
                                 .method("view",
                                         [](ConversationPart* self) -> std::shared_ptr<appkit::View> {
                                             auto conversation = self->conversation.lock();
                                             return conversation ? conversation->headerView : nullptr;
                                         })
                                 .registerClass();
    return cls;
}

objc::Class actionViewControllerClass() {
    static objc::Class cls =
        objc::ClassBuilder("ConversationMessageViewController", "NSObject")
            .instancesAre<ConversationPart>()
            .method("headerViewController",
                    [](ConversationPart* self) -> std::shared_ptr<objc::Object> {
                        auto conversation = self->conversation.lock();
                        // The local shared_ptr keeps the conversation alive while partOf works
                        // with the raw pointer.
                        return conversation ? partOf(headerViewControllerClass(), conversation.get()) : nullptr;
                    })
            .registerClass();
    return cls;
}

}  // namespace

objc::Class ConversationViewController::cls() {
    static objc::Class cls =
        objc::ClassBuilder("ConversationViewController", "NSObject")
            .instancesAre<ConversationViewController>()
            .method("actionMessagesIncludingDuplicates:",
                    [](ConversationViewController* self, bool duplicates) {
                        // Works on a copy, so adding the duplicates leaves the controller's own
                        // list alone. With two messages and one duplicate, true gives three
                        // entries, the duplicate last, and false gives two.
                        MessageList out = self->messages;
                        if (duplicates) out.insert(out.end(), self->duplicates.begin(), self->duplicates.end());
                        return out;
                    })
            .method("actionViewController",
                    [](ConversationViewController* self) { return partOf(actionViewControllerClass(), self); })
            .registerClass();
    return cls;
}

std::shared_ptr<ConversationViewController> ConversationViewController::make() {
    return objc::createInstance<ConversationViewController>(cls());
}

objc::Class MessageViewingPaneViewController::cls() {
    static objc::Class cls = objc::ClassBuilder("MessageViewingPaneViewController", "NSObject")
                                 .instancesAre<MessageViewingPaneViewController>()
                                 .method("conversationViewController",
                                         [](MessageViewingPaneViewController* self) -> std::shared_ptr<objc::Object> {
                                             // The declared return type widens the pointer to
                                             // objc::Object, the type callers of this selector ask
                                             // for.
                                             return self->conversation;
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<MessageViewingPaneViewController> MessageViewingPaneViewController::make() {
    return objc::createInstance<MessageViewingPaneViewController>(cls());
}

}  // namespace mail
