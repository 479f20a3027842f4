#pragma once
// The message view of hosts 10.8 and earlier: an email view ("EmailView", flipped) run by its
// controller ("EmailViewController"), with the message header ("MessageHeaderView", flipped, drawn
// for a "MessageHeaderDisplay") at the top, its save and Quick Look buttons
// ("HeaderAttachmentsController") and the roll-over action bar ("RolloverActionButtonsView") over
// it, and the body below the separator line. The message's content controller
// ("MessageContentController") follows flag changes of the message shown. Runtime classes,
// reached through objc::send, so a plug-in's replacement changes what callers get:
//   EmailViewController   prepareForMessage:viewingState: (MessageRef, ObjectRef) → bool: keeps the
//                         state, shows the message's fields, tiles the email view; messageHeaderDisplay,
//                         emailView, parentController (the content controller, or none), viewingState,
//                         redisplayHeaders (tiles again; counted)
//   MessageViewingState   message, isShowingHeaderDetails
//   MessageHeaderDisplay  viewingState, _parentController (the email view controller), headerView
//   MessageHeaderView     delegate (its display), heightForSeparatorLine → double (the fields'
//                         height + 8), the fields' text
//   EmailView             controller, headerView, _bodyView, _bodyScrollView, tile: the header at
//                         the top as high as its fields, the body 10 below it, the separator line
//                         drawn at the header's heightForSeparatorLine
//   HeaderAttachmentsController  _headerView, _saveButton, _quickLookButton, _configureButtons
//                         (the buttons at the header's top right, y 6; counted)
//   RolloverActionButtonsView  init (three segments "Reply", "Reply All", "Forward", one tracking
//                         area each), _rectForSegment: (i × 28 + 9, 8, 27, 19),
//                         _segmentForTrackingArea:, _currentActiveSegment, _isPressed, drawRect:,
//                         mouseUp: (performs the active segment's action, recorded), delegate (an
//                         object answering controller and headerView)
//   MessageContentController  initWithAllMessagesInConversation:selectedMailboxes:, message,
//                         parentController (the viewing pane's controller, or none),
//                         documentView (its email view), _messageFlagsDidChange: (notice; counted),
//                         _dataDetectorsContextForMessage: (MessageRef) → Dictionary, dealloc
// Main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TrackingArea.h"
#include "platform/appkit/View.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class EmailViewController;

class MessageViewingState : public objc::Object {
public:
    static objc::Class cls();  // "MessageViewingState"
    static std::shared_ptr<MessageViewingState> make(MessageRef message, bool showingDetails = false);
    explicit MessageViewingState(objc::Class cls) : Object(cls) {}
    MessageRef message;
    bool showingHeaderDetails = false;
};

class MessageHeaderView : public appkit::View {
public:
    static objc::Class cls();  // "MessageHeaderView"
    explicit MessageHeaderView(objc::Class cls) : appkit::View(cls) { setFlipped(true); }
    std::weak_ptr<objc::Object> delegate;
    std::string fields;
    // The host's separator height: the fields' height + 8.
    double hostSeparatorHeight() const;
    double fieldsHeight() const;
    void drawRect(const appkit::Rect& dirty) override;
};

class MessageHeaderDisplay : public objc::Object {
public:
    static objc::Class cls();  // "MessageHeaderDisplay"
    explicit MessageHeaderDisplay(objc::Class cls) : Object(cls) {}
    std::weak_ptr<EmailViewController> parentController;
    std::shared_ptr<MessageHeaderView> headerView;
    std::shared_ptr<MessageViewingState> viewingState;
};

class HeaderAttachmentsController : public objc::Object {
public:
    static objc::Class cls();  // "HeaderAttachmentsController"
    explicit HeaderAttachmentsController(objc::Class cls) : Object(cls) {}
    std::shared_ptr<MessageHeaderView> headerView;
    std::shared_ptr<appkit::Button> saveButton, quickLookButton;
    int configurations = 0;
    void configureButtons();  // through the runtime
};

class RolloverActionButtonsView : public appkit::View {
public:
    static objc::Class cls();  // "RolloverActionButtonsView"
    // A bar sent "init" (so a plug-in's initialiser runs), its delegate answering controller and
    // headerView.
    static std::shared_ptr<RolloverActionButtonsView> make(const std::shared_ptr<objc::Object>& delegate);
    explicit RolloverActionButtonsView(objc::Class cls) : appkit::View(cls) {}
    std::vector<std::string> segments = {"Reply", "Reply All", "Forward"};
    std::weak_ptr<objc::Object> delegate;
    long currentActiveSegment = -1;
    bool pressed = false;
    std::vector<std::string> performed;
    // Runtime dispatch, so a plug-in's replacement takes the event.
    void drawRect(const appkit::Rect& dirty) override;
    void mouseDown(const appkit::Event& event) override;
    void mouseUp(const appkit::Event& event) override;
    void mouseEntered(const appkit::Event& event) override;
    void mouseExited(const appkit::Event& event) override;
    // The host's own drawing of its segments.
    void hostDraw();
    // Makes the segment active as the pointer entering its area does.
    void hoverSegment(long segment);
};

class EmailView : public appkit::View {
public:
    static objc::Class cls();  // "EmailView"
    explicit EmailView(objc::Class cls) : appkit::View(cls) { setFlipped(true); }
    std::weak_ptr<EmailViewController> controller;
    std::shared_ptr<MessageHeaderView> headerView;
    std::shared_ptr<appkit::View> bodyView;
    std::shared_ptr<appkit::ScrollView> bodyScrollView;
    void hostTile();
    void drawRect(const appkit::Rect& dirty) override;
};

class EmailViewController : public objc::Object {
public:
    static objc::Class cls();  // "EmailViewController"
    explicit EmailViewController(objc::Class cls) : Object(cls) {}
    std::shared_ptr<MessageHeaderDisplay> headerDisplay;
    std::shared_ptr<EmailView> emailView;
    std::shared_ptr<HeaderAttachmentsController> attachments;
    std::shared_ptr<RolloverActionButtonsView> actionBar;
    std::weak_ptr<objc::Object> parent;
    std::shared_ptr<MessageViewingState> viewingState;
    int redisplays = 0;
};

class MessageContentController : public objc::Object {
public:
    static objc::Class cls();  // "MessageContentController"
    explicit MessageContentController(objc::Class cls) : Object(cls) {}
    MessageRef message;
    std::shared_ptr<EmailView> documentView;
    std::weak_ptr<objc::Object> parentController;  // the viewing pane's controller
    int flagChanges = 0;
    ns::ObserverToken flagsObserver{};
};

// A whole 10.8 message view of the frame: controller, email view, header, buttons and action bar.
std::shared_ptr<EmailViewController> makeEmailViewController(appkit::Rect frame);
// A content controller initialised (through the runtime) for the message, whose document view is
// the email view of `controller` and which is that controller's parent; it hears the library's
// flag changes.
std::shared_ptr<MessageContentController> makeMessageContentController(
    const MessageRef& message, const std::shared_ptr<EmailViewController>& controller);
// Sends dealloc (so a plug-in's hook runs) and stops hearing flag changes.
void deallocMessageContentController(const std::shared_ptr<MessageContentController>& content);

void registerEmailViewClasses();

}  // namespace mail
