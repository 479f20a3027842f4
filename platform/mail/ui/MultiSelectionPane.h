#pragma once
// The viewer's message pane of hosts 10.8 and earlier while several messages are selected: the
// pane's controller ("MessageViewingPaneController"), its view ("MessageViewingPane") and the
// placeholder that names the selection in place of a message ("MultiSelectionPlaceholderView").
// Runtime classes, reached through objc::send, so a plug-in's replacement changes what callers get:
//   MessageViewingPaneController  messageViewingPane → ViewRef (the pane);
//                                 updateSelectionDisplayWithMessages: (vector<ObjectRef>: messages
//                                 and conversations): more than one item shows the placeholder
//                                 (over the pane's bounds, naming the count) and hides the message
//                                 view; fewer hides the placeholder and shows the message view;
//                                 _messageAndHiddenDuplicatesOf: (MessageRef) → MessageList (the
//                                 message first, then its hidden copies); actionMessage → MessageRef
//                                 (the message shown, or none)
//   MessageViewingPane            _selectionPlaceholderView → ViewRef (the placeholder, wherever a
//                                 plug-in moved it); not flipped
//   MultiSelectionPlaceholderView a view drawing "<n> messages selected" at its centre; not flipped
// Main thread.
#include <map>
#include <memory>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class MultiSelectionPlaceholderView : public appkit::View {
public:
    static objc::Class cls();  // "MultiSelectionPlaceholderView"
    explicit MultiSelectionPlaceholderView(objc::Class cls) : appkit::View(cls) {}
    size_t count = 0;
    void drawRect(const appkit::Rect& dirty) override;
};

class MessageViewingPane : public appkit::View {
public:
    static objc::Class cls();  // "MessageViewingPane"
    explicit MessageViewingPane(objc::Class cls) : appkit::View(cls) {}
    std::weak_ptr<MultiSelectionPlaceholderView> placeholder;
    void drawRect(const appkit::Rect& dirty) override;
};

class MessageViewingPaneController : public objc::Object {
public:
    static objc::Class cls();  // "MessageViewingPaneController"
    // A pane of the frame with its (hidden) placeholder as first subview and, when given, the view
    // that shows one message above it.
    static std::shared_ptr<MessageViewingPaneController> make(appkit::Rect frame,
                                                              std::shared_ptr<appkit::View> messageView = nullptr);
    explicit MessageViewingPaneController(objc::Class cls) : Object(cls) {}
    std::shared_ptr<MessageViewingPane> pane;
    std::shared_ptr<MultiSelectionPlaceholderView> placeholder;
    std::shared_ptr<appkit::View> messageView;
    MessageRef shown;
    // Hidden copies of a message, keyed by the message.
    std::map<const MCMessage*, MessageList> hiddenCopies;
};

void registerMultiSelectionPaneClasses();

}  // namespace mail
