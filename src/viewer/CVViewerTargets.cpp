/*
 * Works out which messages a viewer command acts on, turns transfers onto tag mailboxes into
 * tagging, and puts search tokens into the toolbar's search field. The host's objects are reached
 * by selector, mostly after asking whether they answer it, so a missing method gives an empty
 * result. Targets run from the viewer to its table manager and on to the list object; from release
 * 12 the chosen rows become list items, which are then flattened into messages. No state is kept
 * here between calls, so rows and selection are read anew for a command.
 */
#include "src/viewer/CVViewerTargets.h"

#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/MailToolbar.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/rules/suggestions/CVSearchSuggestions.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Gives nullopt for a null receiver or one without the method, so a caller chooses its fallback
// with value_or. An answer that is itself null or empty still comes back as a value, and the
// fallback is then not used.
template <class T>
std::optional<T> askIfAnswered(const objc::Object* receiver, const char* selector) {
    auto* object = const_cast<objc::Object*>(receiver);
    if (!object || !objc::respondsToSelector(object, selector)) return std::nullopt;
    return objc::send<T>(object, selector);
}

// The rows an action acts on: a right click outside the selection acts on its row alone.
std::vector<int64_t> actionRows(const mail::MailTableView& table) {
    // With rows 2 and 5 selected, a click on row 7 gives {7}, while a click on row 5 or a clicked
    // row of -1 gives the selection, {2, 5}.
    const long clicked = table.clickedRow();
    const auto& selected = table.selectedRowIndexes();
    if (clicked >= 0 && !selected.count(clicked)) return {clicked};
    return std::vector<int64_t>(selected.begin(), selected.end());
}

// Flattens list items in list order. A conversation contributes its members, a plain library
// message itself, and a null or unknown item nothing. Repeats are not removed: a message listed
// both alone and inside a conversation comes out twice.
mail::MessageList messagesOfItems(const std::vector<ObjectRef>& items) {
    mail::MessageList out;
    for (const auto& item : items) {
        if (std::dynamic_pointer_cast<mail::MFMessageThread>(item)) {
            for (const auto& member : mail::conversationMembers(item)) out.push_back(member);
        } else if (auto message = std::dynamic_pointer_cast<mail::MFLibraryMessage>(item)) {
            out.push_back(message);
        } else if (auto listItem = std::dynamic_pointer_cast<mail::MessageListItem>(item)) {
            // The list's wrapper of one library message.
            if (std::dynamic_pointer_cast<mail::MFLibraryMessage>(listItem->message)) out.push_back(listItem->message);
        }
    }
    return out;
}

}  // namespace

ObjectRef CVMessageListControllerOf(const ObjectRef& manager) {
    if (!manager) return nullptr;
    // The list's own answer when the list hooks are in; the host's list object by release else.
    if (objc::respondsToSelector(manager, "cvMessageListController"))
        return objc::send<ObjectRef>(manager, "cvMessageListController");
    // The two releases name their list object differently. The selector is checked before it is
    // sent, so a manager without it gives null instead of a failed send.
    const char* selector = CV_OSVersion() >= 12 ? "messageListContentController" : "messageMall";
    return objc::respondsToSelector(manager, selector) ? objc::send<ObjectRef>(manager, selector) : nullptr;
}

mail::MessageList CVSelectedMessages(objc::Object* viewer) {
    return askIfAnswered<mail::MessageList>(viewer, "selectedMessages").value_or(mail::MessageList{});
}

ObjectRef CVTableManagerOf(objc::Object* viewer) {
    return askIfAnswered<ObjectRef>(viewer, "tableManager").value_or(nullptr);
}

// Takes one of three routes by release: the selection below 10, the table manager's own answer for
// 10 and 11, and the table's rows from 12 on. A missing manager, table or list object gives an
// empty list, which CVTargetMessages then replaces with the selection.
mail::MessageList CVActionMessagesForAction(objc::Object* viewer, objc::Object* sender) {
    const int64_t os = CV_OSVersion();
    if (os < 10) return CVSelectedMessages(viewer);
    auto manager = CVTableManagerOf(viewer);
    if (!manager) return {};
    if (os < 12) {
        if (!objc::respondsToSelector(manager, "actionMessagesForAction:")) return {};
        // A null sender travels as an empty reference. Any other sender must already be owned by a
        // shared_ptr, as shared_from_this requires.
        return objc::send<mail::MessageList>(
            manager, "actionMessagesForAction:", sender ? sender->shared_from_this() : ObjectRef());
    }
    // From here on the sender plays no part: the table's clicked row and selected rows decide.
    auto table = askIfAnswered<mail::MailTableViewRef>(manager.get(), "tableView").value_or(nullptr);
    auto controller = CVMessageListControllerOf(manager);
    if (!table || !controller || !objc::respondsToSelector(controller, "messageListItemsAtIndexes:")) return {};
    return messagesOfItems(
        objc::send<std::vector<ObjectRef>>(controller, "messageListItemsAtIndexes:", actionRows(*table)));
}

mail::MessageList CVTargetMessages(objc::Object* viewer) {
    mail::MessageList action = CVActionMessagesForAction(viewer, nullptr);
    auto manager = CVTableManagerOf(viewer);
    // Asks for cvMessageListController directly and not through CVMessageListControllerOf, so a
    // host's plain list object is not used for widening. Without that method the action's messages
    // stay as they are.
    auto controller =
        manager ? askIfAnswered<ObjectRef>(manager.get(), "cvMessageListController").value_or(nullptr) : nullptr;
    if (!action.empty() && controller && objc::respondsToSelector(controller, "messagesIncludingHiddenCopies:"))
        action = objc::send<mail::MessageList>(controller, "messagesIncludingHiddenCopies:", action);
    // The selection is the last resort, and it is returned without being widened to hidden copies.
    return action.empty() ? CVSelectedMessages(viewer) : action;
}

bool CVTransferMessages(objc::Object* viewer, const mail::MessageList& messages, const mail::MailboxRef& mailbox,
                        bool deleteOriginals, bool allowUndo, bool isDelete, bool isArchive) {
    // A null mailbox, or one that does not answer isCorvaneMailbox, goes straight to the host's
    // transfer. So does a tag mailbox that is neither a keyword nor a project mailbox.
    if (mailbox && askIfAnswered<bool>(mailbox.get(), "isCorvaneMailbox").value_or(false)) {
        const std::string title = mailbox->displayName();
        if (askIfAnswered<bool>(mailbox.get(), "isKeywordMailbox").value_or(false)) {
            // The mailbox's display name becomes the keyword. Messages that do not answer
            // addKeywords: are passed over, and the result is still true. The delete, undo and
            // archive arguments have no effect on this path.
            for (const auto& message : messages)
                if (objc::respondsToSelector(message, "addKeywords:"))
                    objc::send(message, "addKeywords:", std::vector<std::string>{title});
            return true;
        }
        if (askIfAnswered<bool>(mailbox.get(), "isProjectMailbox").value_or(false)) {
            for (const auto& message : messages)
                if (objc::respondsToSelector(message, "setCorvaneProject:"))
                    objc::send(message, "setCorvaneProject:", std::optional<std::string>(title));
            return true;
        }
    }
    // Sent under the replacement's own name, this reaches the host's transfer once the two methods
    // are exchanged. Without the exchange the same name would lead back into this function.
    const bool ok = objc::send<bool>(viewer,
                                     "CVtransferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:"
                                     "isArchiveOperation:",
                                     messages, mailbox, deleteOriginals, allowUndo, isDelete, isArchive);
    // A pending write follows its message only while the message stays: a copy keeps it, and so
    // does a move the host could not make.
    if (ok && (deleteOriginals || isDelete))
        RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdate(messages);
    return ok;
}

ObjectRef CVViewerSearchField(objc::Object* viewer) {
    if (!viewer) return nullptr;
    if (objc::respondsToSelector(viewer, "ensureSearchFieldVisibilityInToolbar"))
        objc::send(viewer, "ensureSearchFieldVisibilityInToolbar");
    // Looked up after the visibility request, because the loop below finds the field only among
    // the toolbar's present items.
    ObjectRef toolbar = askIfAnswered<std::shared_ptr<mail::Toolbar>>(viewer, "toolbar").value_or(nullptr);
    if (!toolbar) return nullptr;
    for (const auto& item : objc::send<std::vector<ObjectRef>>(toolbar, "items"))
        if (objc::send<std::string>(item, "itemIdentifier") == "Search") return objc::send<ObjectRef>(item, "view");
    return nullptr;
}

bool CVPutSearchToken(objc::Object* viewer, const std::function<ObjectRef(const ObjectRef& genius)>& makeToken) {
    ObjectRef field = CVViewerSearchField(viewer);
    if (!field) return false;
    // The genius may be null when the field does not answer for one, so makeToken has to accept
    // null.
    ObjectRef genius = askIfAnswered<ObjectRef>(field.get(), "genius").value_or(nullptr);
    ObjectRef token = makeToken(genius);
    // The token replaces whatever was typed.
    objc::send(field, "setStringValue:", std::string());
    // Must follow the emptying above: in the other order, setting the string could wipe out the
    // token just added.
    objc::send(field, "addSuggestion:", token);
    return true;
}

// Unlike the keyword search, this leaves the mail bar's scope and the window order alone, and does
// nothing more when there is no search field.
void CVSearchForProject(objc::Object* viewer, const std::string& project) {
    CVPutSearchToken(viewer, [&](const ObjectRef& genius) {
        return CVProjectSearchToken(project, kCVProjectSearchTokenScope, genius);
    });
}

void CVSearchForKeyword(objc::Object* viewer, const std::string& keyword) {
    CVPutSearchToken(viewer, [&](const ObjectRef& genius) {
        return CVKeywordSearchToken(keyword, kCVKeywordSearchTokenScope, genius);
    });
    // A keyword's messages lie in any mailbox: widen the search once the field has taken the token,
    // even when there was no field to take it.
    if (auto bar = askIfAnswered<std::shared_ptr<appkit::View>>(viewer, "mailBarContainerView").value_or(nullptr)) {
        // The bar is held weakly, so a viewer closed before the next turn is not kept alive by the
        // pending block, which then does nothing.
        ns::RunLoop::main().performOnNextTurn([weakBar = std::weak_ptr<appkit::View>(bar)] {
            if (auto bar = weakBar.lock(); bar && objc::respondsToSelector(bar, "scopeToAllMailboxes"))
                objc::send(bar, "scopeToAllMailboxes");
        });
    }
    if (auto window = askIfAnswered<std::shared_ptr<appkit::Window>>(viewer, "window").value_or(nullptr))
        window->orderFrontRegardless();
}

void CVAddTargetMethods(objc::ClassBuilder& provider) {
    provider
        .method("cvActionMessagesForAction:",
                [](objc::Object* self, objc::Object* sender) { return CVActionMessagesForAction(self, sender); })
        .method("CVtransferMessages:toMailbox:deleteOriginals:allowUndo:isDeleteOperation:isArchiveOperation:",
                [](objc::Object* self, mail::MessageList messages, mail::MailboxRef mailbox, bool deleteOriginals,
                   bool allowUndo, bool isDelete, bool isArchive) {
                    return CVTransferMessages(self, messages, mailbox, deleteOriginals, allowUndo, isDelete, isArchive);
                })
        .method("searchForCorvaneProject:",
                [](objc::Object* self, std::string project) { CVSearchForProject(self, project); })
        .method("searchForCorvaneKeyword:",
                [](objc::Object* self, std::string keyword) { CVSearchForKeyword(self, keyword); });
}
