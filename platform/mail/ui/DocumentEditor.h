#pragma once
// The compose window of hosts before 10.11, run by a document editor: "MailDocumentEditor", a
// subclass of the host's "DocumentEditor" (ComposeBackEnd.h), reduced to what the plug-in meets:
//   -backEnd, -window, -settings (ns::Dictionary: "Messages" → the messages replied to or
//   forwarded), -composeWebView (the body); on "DocumentEditor" itself: -saveDocument:,
//   -saveChangedDocument: (sender; counted), -validateMenuItem: (→ YES; the item's tag noted),
//   -validateToolbarItem: → YES, -windowDidBecomeMain: (counted), -_saveMessageDueToUserAction:
//   (10.10), -dealloc, +createEditorWithType:settings: (a bare editor holding the settings);
//   the window's toolbar as the later compose window has it (ComposeViewController.h): -toolbar
//   ("ComposeReplyOrForwardTiger" for a reply or forward, else "ComposeNewOrDraftTiger"),
//   -_toolbarItems, -toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:,
//   -configureSegmentedItem:withDictionary:forSegment:; the items are made as the window opens
// The window's compose area ("composeArea", y up) holds, bottom to top, the find-bar container
// ("FindBarContainer", holding the body), the status view ("ComposeStatusView", 0 pt high while
// there is no status) and, when asked for, the view of a sibling rule-actions plug-in
// ("BKOColourBackgroundView", 24 pt). 10.9 and earlier lay the area out by frames; 10.10 by
// constraints ("V:|[find_bar_container]|" and its kind). Main thread.
#include <memory>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/foundation/Value.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class MailDocumentEditor : public objc::Object {
public:
    static objc::Class cls();  // "MailDocumentEditor", a "DocumentEditor"
    explicit MailDocumentEditor(objc::Class cls) : Object(cls) {}

    ComposeBackEndRef backEnd;
    std::shared_ptr<appkit::Window> window;
    ns::Dictionary settings;
    std::shared_ptr<appkit::View> composeArea;
    std::shared_ptr<appkit::View> findBarContainer;
    std::shared_ptr<appkit::View> composeWebView;
    std::shared_ptr<appkit::View> statusView;
    std::shared_ptr<appkit::View> siblingView;
    std::shared_ptr<Toolbar> toolbar;
    int documentSaves = 0, changedDocumentSaves = 0, becameMain = 0;
    std::vector<int64_t> validatedMenuTags;  // tags of the menu items the host validated
};

// The host's (and the sibling plug-in's) view classes of the compose area.
objc::Class findBarContainerClass();   // "FindBarContainer"
objc::Class composeStatusViewClass();  // "ComposeStatusView"
objc::Class siblingColourViewClass();  // "BKOColourBackgroundView"

struct DocumentEditorOptions {
    MessageList messages;      // the settings' "Messages"
    int64_t type = 1;          // the back end's compose type (for a source message)
    bool siblingView = false;  // the sibling plug-in's view in the compose area
};

// Opens a compose window (hosts before 10.11) for the account: a back end, the editor as its
// delegate, the window shown, then finishLoadingEditor sent. The caller keeps the editor.
std::shared_ptr<MailDocumentEditor> openDocumentEditor(std::shared_ptr<objc::Object> account, ns::Dictionary contents,
                                                       const DocumentEditorOptions& options = {});

}  // namespace mail
