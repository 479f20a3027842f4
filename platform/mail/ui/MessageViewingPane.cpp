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

objc::Class ConversationViewController::cls() {
    static objc::Class cls =
        objc::ClassBuilder("ConversationViewController", "NSObject")
            .instancesAre<ConversationViewController>()
            .method("actionMessagesIncludingDuplicates:",
                    [](ConversationViewController* self, bool duplicates) {
                        MessageList out = self->messages;
                        if (duplicates) out.insert(out.end(), self->duplicates.begin(), self->duplicates.end());
                        return out;
                    })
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
                                             return self->conversation;
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<MessageViewingPaneViewController> MessageViewingPaneViewController::make() {
    return objc::createInstance<MessageViewingPaneViewController>(cls());
}

}  // namespace mail
