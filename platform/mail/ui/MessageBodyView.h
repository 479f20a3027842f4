#pragma once
// The message body view of hosts 10.8 and earlier and what it sits in, as far as a colour picked in
// the colour panel reaches:
//   WebHTMLView (a view)   changeColor: (ObjectRef sender): the host's own handling (an editable
//                          body takes the colour: kept in hostColor); _mail_enclosingEmailView →
//                          ObjectRef (the e-mail view holding it, or none)
//   EmailView              controller → ObjectRef (its EmailViewController)
//   EmailViewController    parentController → ObjectRef (the message pane's controller, or none)
//   MessageContentController  message → MessageRef (the message shown)
//   NSColorPanel           color → std::optional<ns::Color>
// Also on "ConversationViewController": setRepresentedObject:withFocusedMessage: (ObjectRef
// conversation, MessageRef) keeps the conversation (representedObject → ObjectRef).
#include <memory>
#include <optional>

#include "platform/appkit/View.h"
#include "platform/foundation/Color.h"
#include "platform/mail/MCMessage.h"

namespace mail {

class WebHTMLView : public appkit::View {
public:
    static objc::Class cls();
    static std::shared_ptr<WebHTMLView> make(appkit::Rect frame = {});
    explicit WebHTMLView(objc::Class cls) : appkit::View(cls) {}
    std::weak_ptr<objc::Object> enclosingEmailView;
    bool editable = false;
    std::optional<ns::Color> hostColor;
};

// A body view inside an e-mail view whose controller's parent shows the message (any part may be
// left out: no parent, no message).
struct MessageBodyChain {
    std::shared_ptr<WebHTMLView> body;
    std::shared_ptr<objc::Object> emailView, controller, parent;
};
MessageBodyChain makeMessageBodyChain(const MessageRef& message, bool withParent = true);

// The shared colour panel, showing the colour.
std::shared_ptr<objc::Object> colorPanelWithColor(const ns::Color& color);

void registerMessageBodyClasses();

}  // namespace mail
