#pragma once
// The compose window of hosts 10.11 on, reduced to what the plug-in meets of it so far: a compose
// window controller ("ComposeWindowController") whose window shows the view of one compose view
// controller ("ComposeViewController"); the view controller is the delegate of the message's back
// end (ComposeBackEnd.h). Runtime classes, reached through objc::send, so a plug-in's replacement
// changes what callers get:
//   ComposeViewController    -backEnd → ObjectRef (a ComposeBackEnd); -view → the compose view (ViewRef), the
//                            window's content; -window → the compose window; -finishLoadingEditor
//                            (10.11) and -_finishLoadingEditor (10.12 on): the end of its loading,
//                            sent once as the window opens; -contentStack → the vertical stack of
//                            the header fields ("composeHeaders", 90 high) and the body area (the
//                            rest of the stack's height), whose one
//                            subview is the -findBarContainer (a "FindBarContainer" holding the
//                            body, "composeBody"); -saveDocument: (sender): the document's save
//                            (the draft's save follows it); -validateMenuItem:, -validateToolbarItem:
//                            → YES; -_saveMessageDueToUserAction: (bool); -dealloc
//   ComposeWindowController  -window; -contentViewController → the compose view controller;
//                            -toolbar → its Toolbar ("ComposeReplyOrForwardTiger" for a reply or
//                            forward, else "ComposeNewOrDraftTiger"); -_toolbarItems → ns::Value,
//                            the toolbar's item definitions; -toolbar:itemForItemIdentifier:
//                            willBeInsertedIntoToolbar: (ObjectRef, string, bool) → an item for a
//                            defined identifier, none otherwise; -configureSegmentedItem:
//                            withDictionary:forSegment: (item, ns::Value, int64) label, help, palette
//                            label, action and image name from the definition. The toolbar's items
//                            are made once, as the window opens, in "AllToolbarItems" order.
// The window is titled by the message's subject ("New Message" without one) and holds one view,
// "composeView", that a click can reach. Main thread.
#include <cstdint>
#include <memory>

#include "platform/appkit/StackView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Value.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class ComposeViewController : public objc::Object {
public:
    static objc::Class cls();  // "ComposeViewController"
    explicit ComposeViewController(objc::Class cls) : Object(cls) {}

    ComposeBackEndRef backEnd;
    std::shared_ptr<appkit::View> view;
    std::shared_ptr<appkit::StackView> contentStack;
    std::shared_ptr<appkit::View> findBarContainer;
    std::weak_ptr<appkit::Window> window;
    int documentSaves = 0;  // saveDocument: calls that reached the host
};

class ComposeWindowController : public objc::Object {
public:
    static objc::Class cls();  // "ComposeWindowController"
    explicit ComposeWindowController(objc::Class cls) : Object(cls) {}

    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<ComposeViewController> contentViewController;
    std::shared_ptr<Toolbar> toolbar;
};

// Opens a compose window for a message of the account: a new back end (answering `original` and
// the compose type), the view controller as its delegate, the window shown and made key, then the
// loading finished as the host release does. Answers the window controller (kept by the caller).
std::shared_ptr<ComposeWindowController> openComposeWindow(std::shared_ptr<objc::Object> account,
                                                           ns::Dictionary contents, MessageRef original = nullptr,
                                                           int64_t type = 1);

// A person's click on an item of the compose window's toolbar, named by identifier or label: the
// compose view controller validates it ("validateToolbarItem:"), then its action goes along the
// window's responder chain with the item as sender.
enum class ToolbarClick { Sent, NoItem, Disabled, NotTaken };
ToolbarClick clickToolbarItem(ComposeWindowController& windowController, const std::string& item);

// The same for any compose window's toolbar (the document editor's too): `validator` answers
// validateToolbarItem: (none: every item is enabled), the window's responder chain takes the action.
ToolbarClick clickToolbarItem(Toolbar& toolbar, objc::Object* validator, appkit::Window* window,
                              const std::string& item);

// A compose window's toolbar filled as the window opens: the delegate's "toolbar" gets, in
// "AllToolbarItems" order of its "_toolbarItems", what its toolbar:itemForItemIdentifier:
// willBeInsertedIntoToolbar: answers (where a plug-in's replacement makes its own items).
void fillToolbar(objc::Object& delegate);

}  // namespace mail
