#pragma once
// The viewer's message pane (10.9 and later): the message view that shows the selected
// conversation ("MUIWKWebView", a view that can hold the window's focus; "MUIWKView" is its class
// before 10.12), its conversation view controller ("ConversationViewController") and the pane's
// controller ("MessageViewingPaneViewController").
//   MessageViewingPaneViewController  conversationViewController → ObjectRef
//   ConversationViewController        actionMessagesIncludingDuplicates: (bool) → MessageList: the
//                                     messages shown, with their duplicate copies when asked;
//                                     actionViewController → ObjectRef (the controller of the message
//                                     acted on), whose headerViewController → ObjectRef answers view →
//                                     shared_ptr<appkit::View> (the message's header)
#include <memory>

#include "platform/appkit/View.h"
#include "platform/mail/MCMessage.h"

namespace mail {

class MUIWKWebView : public appkit::View {
public:
    static objc::Class cls();
    static std::shared_ptr<MUIWKWebView> make(appkit::Rect frame = {});
    explicit MUIWKWebView(objc::Class cls) : appkit::View(cls) {}
    bool acceptsFirstResponder() const override { return true; }
};

class ConversationViewController : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<ConversationViewController> make();
    explicit ConversationViewController(objc::Class cls) : Object(cls) {}
    MessageList messages;
    MessageList duplicates;
    std::shared_ptr<appkit::View> headerView = appkit::View::make(appkit::makeRect(0, 0, 400, 60));
};

class MessageViewingPaneViewController : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageViewingPaneViewController> make();
    explicit MessageViewingPaneViewController(objc::Class cls) : Object(cls) {}
    std::shared_ptr<ConversationViewController> conversation = ConversationViewController::make();
};

}  // namespace mail
