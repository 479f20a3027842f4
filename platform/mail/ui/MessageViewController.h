#pragma once
// The viewer's message view of hosts 10.9 on, reduced to what the plug-in meets of it: a message
// view controller ("MessageViewController") whose view shows a header ("HeaderViewController" with
// its flipped "HeaderView": the header fields in a text view, a divider line below them, the sender
// image) above the message body. Runtime classes, reached through objc::send, so a plug-in's
// replacement changes what callers get:
//   MessageViewController  headerViewController, headerView, view, representedObject /
//                          setRepresentedObject: (a MessageViewItem or none: the header shows its
//                          originalMessage; the header lays out before the view next draws),
//                          awakeFromNib, dealloc; viewDidAppear and viewWillDisappear are its
//                          superclass's (not implemented: callers send them when answered)
//   HeaderViewController   view (the HeaderView), textView, dividerView, representedObject,
//                          detailsHidden, _senderImageView; 10.9 only _displayStringForHeaderKey:
//                          ("subject", "from" → AttributedString), dealloc
//   HeaderView             layout: the header fields at the top; the divider below them by the
//                          bottom space that the constraint "header.bottom == textView.bottom + c"
//                          keeps (c 5 unless changed); the header as high as that. 10.9:
//                          viewController
//   MessageViewItem        originalMessage (the message shown; may be none), messages (it and the
//                          copies the host shows for it; just it unless given)
//   The header's action buttons by release: MessageActionButtons.h.
//   ColorBackgroundView    backgroundColor / setBackgroundColor: (a colour or none), painted
// The header lays itself out again while a layout changed its constraints, as a constraint engine
// settles. Main thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextView.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class HeaderViewController;

class ColorBackgroundView : public appkit::View {
public:
    static objc::Class cls();  // "ColorBackgroundView"
    explicit ColorBackgroundView(objc::Class cls) : appkit::View(cls) {}
    std::optional<appkit::Color> backgroundColor;
    void drawRect(const appkit::Rect& dirty) override;
};

class HeaderView : public appkit::View {
public:
    static objc::Class cls();  // "HeaderView"
    explicit HeaderView(objc::Class cls) : appkit::View(cls) { setFlipped(true); }
    std::weak_ptr<HeaderViewController> viewController;
    // The host's own layout (what "layout" does without a plug-in).
    void hostLayout();
    // The header's bottom-space constraint to its text view.
    std::shared_ptr<appkit::LayoutConstraint> bottomSpace;
};

class HeaderViewController : public objc::Object {
public:
    static objc::Class cls();  // "HeaderViewController"
    explicit HeaderViewController(objc::Class cls) : Object(cls) {}
    std::shared_ptr<HeaderView> view;
    std::shared_ptr<appkit::TextView> textView;
    std::shared_ptr<appkit::View> dividerView;
    std::shared_ptr<appkit::ImageView> senderImageView;
    bool detailsHidden = false;
    MessageRef representedObject;
};

class MessageViewItem : public objc::Object {
public:
    static objc::Class cls();  // "MessageViewItem"
    static std::shared_ptr<MessageViewItem> make(MessageRef message);
    explicit MessageViewItem(objc::Class cls) : Object(cls) {}
    MessageRef originalMessage;
    MessageList messages;
};

class MessageViewController : public objc::Object {
public:
    static objc::Class cls();  // "MessageViewController"
    explicit MessageViewController(objc::Class cls) : Object(cls) {}
    std::shared_ptr<HeaderViewController> headerViewController;
    std::shared_ptr<appkit::View> view;
    std::shared_ptr<objc::Object> representedObject;
    // The header's action buttons (MessageActionButtons.h).
    std::shared_ptr<appkit::View> actionButtons;
    std::shared_ptr<appkit::View> attachmentsButton;
    std::shared_ptr<appkit::View> attachmentsDivider;
    std::weak_ptr<objc::Object> messageViewer;
    std::vector<std::string> performedActions;  // host actions the buttons ran
    // Places the header at the top of the view, as high as its layout made it.
    void layoutHeader();
};

// Registers the runtime classes above (the host has them before any plug-in loads).
void registerMessageViewClasses();
// A message view controller with its header, awakened from its interface file (awakeFromNib
// sent), its view of the frame ("messageView"; the header view "headerView").
std::shared_ptr<MessageViewController> makeMessageViewController(appkit::Rect frame);
// The header's text for a message: "From: …", "Subject: …" (a line each).
std::string headerFieldsText(objc::Object* message);

}  // namespace mail
