/*
 * Provides an editable-or-not message body view, a colour panel to send to it, and the chain of
 * objects that leads from the body to its message. A colour change enters at the body, which asks
 * the sender for its colour; the message is reached from the body through the e-mail view, its
 * controller and the controller's parent. The body refers to its e-mail view weakly, so a caller
 * has to hold on to the returned MessageBodyChain while using it.
 */
#include "platform/mail/ui/MessageBodyView.h"

#include "platform/mail/ui/EmailView.h"
#include "platform/mail/ui/MessageViewingPane.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

struct ColorPanel : objc::Object {
    explicit ColorPanel(objc::Class cls) : Object(cls) {}
    std::optional<ns::Color> color;
};

// Only the address serves as the key for the associated conversation; the value is never read.
const char kRepresentedKey = 0;

objc::Class colorPanelClass() {
    static objc::Class cls = objc::ClassBuilder("NSColorPanel", "NSObject")
                                 .instancesAre<ColorPanel>()
                                 .method("color", [](ColorPanel* self) { return self->color; })
                                 .registerClass();
    return cls;
}

}  // namespace

objc::Class WebHTMLView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("WebHTMLView", appkit::View::cls())
            .instancesAre<WebHTMLView>()
            .method("changeColor:",
                    [](WebHTMLView* self, ObjectRef sender) {
                        // A body that isn't editable, or a null sender, leaves hostColor as it
                        // was. The colour is fetched by message, so any sender answering "color"
                        // will do.
                        if (self->editable && sender)
                            self->hostColor = objc::send<std::optional<ns::Color>>(sender, "color");
                    })
            .method("_mail_enclosingEmailView", [](WebHTMLView* self) { return self->enclosingEmailView.lock(); })
            .registerClass();
    return cls;
}

std::shared_ptr<WebHTMLView> WebHTMLView::make(appkit::Rect frame) {
    auto view = objc::createInstance<WebHTMLView>(cls());
    view->setFrame(frame);
    return view;
}

MessageBodyChain makeMessageBodyChain(const MessageRef& message, bool withParent) {
    MessageBodyChain chain;
    chain.body = WebHTMLView::make(appkit::makeRect(0, 0, 400, 300));
    registerEmailViewClasses();
    auto emailView = objc::createInstance<EmailView>(EmailView::cls());
    auto controller = objc::createInstance<EmailViewController>(EmailViewController::cls());
    emailView->controller = controller;
    controller->emailView = emailView;
    chain.body->enclosingEmailView = emailView;
    chain.emailView = emailView;
    chain.controller = controller;
    // Without a parent the message argument goes unused and chain.parent stays null.
    if (withParent) {
        auto parent = objc::createInstance<MessageContentController>(MessageContentController::cls());
        parent->message = message;
        controller->parent = parent;
        chain.parent = parent;
    }
    return chain;
}

std::shared_ptr<objc::Object> colorPanelWithColor(const ns::Color& color) {
    // Each call creates a new panel, so colours given to earlier panels are unaffected.
    auto panel = objc::createInstance<ColorPanel>(colorPanelClass());
    panel->color = color;
    return panel;
}

void registerMessageBodyClasses() {
    // The static initialiser adds the methods on the first call only; further calls do nothing.
    static const bool registered = [] {
        WebHTMLView::cls();
        objc::addMethod(ConversationViewController::cls(), "setRepresentedObject:withFocusedMessage:",
                        [](ConversationViewController* self, ObjectRef conversation, MessageRef) {
                            // The conversation is wrapped in std::any as an ObjectRef, the same
                            // type the getter below asks for. The focused message is not kept.
                            objc::objc_setAssociatedObject(self, &kRepresentedKey, std::any(conversation));
                        });
        objc::addMethod(ConversationViewController::cls(), "representedObject", [](ConversationViewController* self) {
            // Gives null until a conversation has been set.
            return objc::associatedValue<ObjectRef>(self, &kRepresentedKey).value_or(nullptr);
        });
        return true;
    }();
    (void)registered;
}

}  // namespace mail
