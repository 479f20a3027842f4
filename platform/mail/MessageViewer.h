#pragma once
// The host's viewer window and its controller superclass, as runtime classes. Their methods are
// reached through objc::send, so a replacement installed by a plug-in changes what callers get.
//   MVWindowController   validateMenuItem: (menu item → bool: a positive tag is enabled; the sort actions
//                        sortByTagOfSender:, sortAscending:, sortDescending: while the list shows a
//                        mailbox), windowTitle (text)
//   MessageViewer        its own windowTitle; validateMenuItem: only inherited;
//                        _setupUIAndOrderFront:andMakeKey: (bool, bool), sent once its window is set up;
//                        _registerForApplicationNotifications, _unregisterForApplicationNotifications:
//                        sent by the program as the viewer first shows and as it goes (no host work);
//                        transferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:
//                        isArchiveOperation: (MessageList, MailboxRef, bool ×4) → bool: every move, copy,
//                        archive or delete through the viewer, done by the transfer handler the host
//                        program sets (NO without one)
//                        toolbar → Toolbar; ensureSearchFieldVisibilityInToolbar;
//                        setupSuggestionsSearchField: the search item, its field kept in the
//                        instance variable "_searchField" (ObjectRef);
//                        up to 10.11 tableHeaderMenu and tableHeaderViewGetDefaultMenu: (ObjectRef
//                        view) → shared_ptr<appkit::Menu>: the list header's menu (the table
//                        manager's "_headerMenu", asked through "tableManager")
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace appkit {
class Menu;
}

namespace mail {

class MVWindowController : public objc::Object {
public:
    static objc::Class cls();
    explicit MVWindowController(objc::Class cls) : Object(cls) {}

    bool validateMenuItem(objc::Object* item) { return objc::send<bool>(this, "validateMenuItem:", item); }
    std::string windowTitle() { return objc::send<std::string>(this, "windowTitle"); }
};

class MessageViewer : public MVWindowController {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageViewer> make();
    explicit MessageViewer(objc::Class cls) : MVWindowController(cls) {}

    // Moves (deleteOriginals) or copies the messages into the mailbox; true when it succeeded.
    using TransferHandler =
        std::function<bool(const MessageList& messages, const MailboxRef& mailbox, bool deleteOriginals)>;
    static void setTransferHandler(TransferHandler handler);
    bool transferMessages(const MessageList& messages, const MailboxRef& mailbox, bool deleteOriginals) {
        return objc::send<bool>(this,
                                "transferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:"
                                "isArchiveOperation:",
                                messages, mailbox, deleteOriginals, true, false, false);
    }

    // The viewer window's toolbar ("toolbar" → Toolbar), and its search item:
    // ensureSearchFieldVisibilityInToolbar puts a "Search" item on the toolbar when it has none,
    // holding a search field made by the maker the program sets (no maker: no item).
    std::shared_ptr<Toolbar> toolbar = Toolbar::withIdentifier("MessageViewerTiger");
    static void setSearchFieldMaker(std::function<std::shared_ptr<objc::Object>()> maker);
};

}  // namespace mail
