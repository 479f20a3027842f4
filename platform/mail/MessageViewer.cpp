/*
 * Builds two runtime classes, a window controller and the viewer derived from it, whose methods
 * are lambdas reached by selector. The controller decides which menu items are enabled. The viewer
 * hands message transfers and the making of its search field to two functions the program sets
 * beforehand. Both functions sit behind one mutex, and the methods copy them out under it and call
 * the copy once it is released. With neither set, a transfer answers false and the toolbar gets no
 * search item.
 */
#include "platform/mail/MessageViewer.h"

#include <mutex>

#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {
// Whether the window's message list shows a mailbox (its table manager's selected mailboxes).
bool showsAMailbox(objc::Object* controller) {
    // Each object is asked whether it answers before it is sent the message, so a controller
    // without a table manager counts as showing no mailbox.
    if (!objc::respondsToSelector(controller, "tableManager")) return false;
    auto manager = objc::send<std::shared_ptr<objc::Object>>(controller, "tableManager");
    if (!manager || !objc::respondsToSelector(manager, "selectedMailboxes")) return false;
    const auto shown = objc::send<std::vector<MailboxRef>>(manager, "selectedMailboxes");
    // Only the first entry counts: an empty list gives false, and so does one whose first mailbox
    // is null, whatever follows it.
    return !shown.empty() && shown.front();
}
}  // namespace

objc::Class MVWindowController::cls() {
    // The static's initializer registers the class once, on the first call, even when threads race
    // to it.
    static objc::Class cls =
        objc::ClassBuilder("MVWindowController", "NSObject")
            .instancesAre<MVWindowController>()
            // Menu items with a positive tag are enabled, and Apply Rules (the viewer takes it);
            // the sort items only while the list shows a mailbox.
            .method("validateMenuItem:",
                    [](MVWindowController* self, objc::Object* item) {
                        if (!item) return false;
                        // An item that answers no "action" gets an empty string, matches none of
                        // the names below and is judged by its tag.
                        const std::string action =
                            objc::respondsToSelector(item, "action") ? objc::send<std::string>(item, "action") : "";
                        // Tested before the tag, so this item is enabled even with tag 0 or none.
                        if (action == "reapplySortingRules:") return true;
                        // The sort actions return here and never reach the tag test: a sort item
                        // with tag 5 stays disabled while no mailbox is shown.
                        if (action == "sortByTagOfSender:" || action == "sortAscending:" || action == "sortDescending:")
                            return showsAMailbox(self);
                        return objc::respondsToSelector(item, "tag") && objc::send<int64_t>(item, "tag") > 0;
                    })
            .method("windowTitle", [](MVWindowController*) -> std::string { return "Window"; })
            .registerClass();
    return cls;
}

namespace {
// Guards both the transfer handler and the search field maker. It is held only to assign or copy
// them, never while one runs.
std::mutex gTransferLock;
// Returns a reference to the shared handler, so callers hold gTransferLock for as long as they use
// it. The local static is constructed on first use, whichever caller comes first.
MessageViewer::TransferHandler& transferHandler() {
    static MessageViewer::TransferHandler handler;
    return handler;
}

std::function<std::shared_ptr<objc::Object>()>& searchFieldMaker() {
    static std::function<std::shared_ptr<objc::Object>()> maker;
    return maker;
}
}  // namespace

// Takes effect at the next request for a search field; an item already on the toolbar stays as it
// is. An empty function takes the maker away.
void MessageViewer::setSearchFieldMaker(std::function<std::shared_ptr<objc::Object>()> maker) {
    std::lock_guard guard(gTransferLock);
    searchFieldMaker() = std::move(maker);
}

// Goes through the viewer's "tableManager" selector, and answers null when the viewer does not
// have it. Both header menu methods below share this path.
static std::shared_ptr<appkit::Menu> headerMenuOf(MessageViewer* viewer) {
    if (!objc::respondsToSelector(viewer, "tableManager")) return nullptr;
    return objc::send<std::shared_ptr<appkit::Menu>>(objc::send<std::shared_ptr<objc::Object>>(viewer, "tableManager"),
                                                     "_headerMenu");
}

void MessageViewer::setTransferHandler(TransferHandler handler) {
    std::lock_guard guard(gTransferLock);
    transferHandler() = std::move(handler);
}

objc::Class MessageViewer::cls() {
    // Asking for the superclass here registers it first, so callers may start with either class.
    static objc::Class cls =
        objc::ClassBuilder("MessageViewer", MVWindowController::cls())
            .instancesAre<MessageViewer>()
            .method("windowTitle", [](MessageViewer*) -> std::string { return "Inbox"; })
            // The window's set-up before it first shows; the host's own part is
            // done by the program that shows the viewer.
            .method("_setupUIAndOrderFront:andMakeKey:", [](MessageViewer*, bool, bool) {})
            // The viewer's watch of application-wide notifications, from its first showing until
            // it goes; the stand-in's host keeps no observers of its own there.
            .method("_registerForApplicationNotifications", [](MessageViewer*) {})
            .method("_unregisterForApplicationNotifications", [](MessageViewer*) {})
            .method("toolbar", [](MessageViewer* self) { return self->toolbar; })
            // Up to 10.11 the viewer answers its list header's menu (its table manager's).
            .method("tableHeaderMenu",
                    [](MessageViewer* self) {
                        requireHostOS("tableHeaderMenu", 0, 11);
                        return headerMenuOf(self);
                    })
            .method("tableHeaderViewGetDefaultMenu:",
                    [](MessageViewer* self, std::shared_ptr<objc::Object>) {
                        requireHostOS("tableHeaderViewGetDefaultMenu:", 0, 11);
                        return headerMenuOf(self);
                    })
            .ivar<std::shared_ptr<objc::Object>>("_searchField")
            // The toolbar's search field, kept in "_searchField" once it is there.
            .method("setupSuggestionsSearchField",
                    [](MessageViewer* self) {
                        // Must come before the loop, which can only find an item already on the
                        // toolbar. If none could be made, "_searchField" keeps its former value.
                        objc::send(self, "ensureSearchFieldVisibilityInToolbar");
                        for (const auto& item : self->toolbar->items)
                            if (item->identifier == "Search")
                                objc::object_ivar<std::shared_ptr<objc::Object>>(self, "_searchField") = item->view;
                    })
            .method("ensureSearchFieldVisibilityInToolbar",
                    [](MessageViewer* self) {
                        // An existing item ends the call, so repeated calls do not pile up search
                        // items.
                        for (const auto& item : self->toolbar->items)
                            if (item->identifier == "Search") return;
                        std::function<std::shared_ptr<objc::Object>()> maker;
                        {
                            // The inner block ends the lock before the maker runs. A maker that
                            // itself called setSearchFieldMaker would otherwise lock the same
                            // non-recursive mutex twice.
                            std::lock_guard guard(gTransferLock);
                            maker = searchFieldMaker();
                        }
                        // A maker that returns null adds nothing, so the next call tries again.
                        if (auto field = maker ? maker() : nullptr)
                            self->toolbar->items.push_back(ToolbarItem::make("Search", std::move(field)));
                    })
            .method(
                "transferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:"
                "isArchiveOperation:",
                [](MessageViewer*, MessageList messages, MailboxRef mailbox, bool deleteOriginals, bool, bool, bool) {
                    TransferHandler handler;
                    {
                        // Copied for the same reason as the maker: the handler may take long or
                        // set another handler, and must not run under the lock.
                        std::lock_guard guard(gTransferLock);
                        handler = transferHandler();
                    }
                    // The undo, delete and archive flags are not passed on; the handler learns
                    // only whether the originals go.
                    return handler && handler(messages, mailbox, deleteOriginals);
                })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageViewer> MessageViewer::make() { return objc::createInstance<MessageViewer>(cls()); }

}  // namespace mail
