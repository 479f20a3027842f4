#include "platform/mail/ui/MessageBodyView.h"

#include "platform/mail/ui/MessageViewingPane.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

struct EmailView : objc::Object {
    explicit EmailView(objc::Class cls) : Object(cls) {}
    ObjectRef controller;
};
struct EmailViewController : objc::Object {
    explicit EmailViewController(objc::Class cls) : Object(cls) {}
    std::weak_ptr<objc::Object> parent;
};
struct MessageContentController : objc::Object {
    explicit MessageContentController(objc::Class cls) : Object(cls) {}
    MessageRef message;
};
struct ColorPanel : objc::Object {
    explicit ColorPanel(objc::Class cls) : Object(cls) {}
    std::optional<ns::Color> color;
};

const char kRepresentedKey = 0;

objc::Class emailViewClass() {
    static objc::Class cls = objc::ClassBuilder("EmailView", "NSObject")
                                 .instancesAre<EmailView>()
                                 .method("controller", [](EmailView* self) { return self->controller; })
                                 .registerClass();
    return cls;
}

objc::Class emailViewControllerClass() {
    static objc::Class cls =
        objc::ClassBuilder("EmailViewController", "NSObject")
            .instancesAre<EmailViewController>()
            .method("parentController", [](EmailViewController* self) { return self->parent.lock(); })
            .registerClass();
    return cls;
}

objc::Class contentControllerClass() {
    static objc::Class cls = objc::ClassBuilder("MessageContentController", "NSObject")
                                 .instancesAre<MessageContentController>()
                                 .method("message", [](MessageContentController* self) { return self->message; })
                                 .registerClass();
    return cls;
}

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
    auto emailView = objc::createInstance<EmailView>(emailViewClass());
    auto controller = objc::createInstance<EmailViewController>(emailViewControllerClass());
    emailView->controller = controller;
    chain.body->enclosingEmailView = emailView;
    chain.emailView = emailView;
    chain.controller = controller;
    if (withParent) {
        auto parent = objc::createInstance<MessageContentController>(contentControllerClass());
        parent->message = message;
        controller->parent = parent;
        chain.parent = parent;
    }
    return chain;
}

std::shared_ptr<objc::Object> colorPanelWithColor(const ns::Color& color) {
    auto panel = objc::createInstance<ColorPanel>(colorPanelClass());
    panel->color = color;
    return panel;
}

void registerMessageBodyClasses() {
    static const bool registered = [] {
        WebHTMLView::cls();
        objc::addMethod(ConversationViewController::cls(), "setRepresentedObject:withFocusedMessage:",
                        [](ConversationViewController* self, ObjectRef conversation, MessageRef) {
                            objc::objc_setAssociatedObject(self, &kRepresentedKey, std::any(conversation));
                        });
        objc::addMethod(ConversationViewController::cls(), "representedObject", [](ConversationViewController* self) {
            return objc::associatedValue<ObjectRef>(self, &kRepresentedKey).value_or(nullptr);
        });
        return true;
    }();
    (void)registered;
}

}  // namespace mail
