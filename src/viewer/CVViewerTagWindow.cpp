/*
 * Opens a tag window for a mail viewer's messages and writes the edits back to them when it
 * closes. An action picks the messages from the list selection or the message view, keeps them on
 * the viewer as an associated object, merges their tags into one dictionary and shows the window
 * at a row or header. On a close with save, the delegate takes the kept messages back, reduces the
 * controller's tags to edits and applies them message by message. The kept list must therefore be
 * set before the window opens. The functions after the anonymous namespace do the merging,
 * comparing and saving.
 */
#include "src/viewer/CVViewerTagWindow.h"

#include <algorithm>
#include <any>
#include <functional>
#include <set>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarItem.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar_editors/ui/CVICalController.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CVTagValueRules.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CVWindowItems.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/CVViewerCommands.h"
#include "src/viewer/CVViewerTargets.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using Identifiers = std::vector<std::string>;

// The runtime registers a selector name once and hands back the same pointer for it, so the
// registered name serves as a stable, unique key for an associated object.
const void* controllerKey() { return objc::sel_registerName("quenbry.corvaneController"); }
// The host has a key of its own because the viewer holds it apart from the controller: tagHostOf
// finds it again without asking the controller for its delegate.
const void* hostKey() { return objc::sel_registerName("quenbry.corvaneControllerHost"); }
const void* messagesKey() { return objc::sel_registerName("messagesForTagging"); }
const void* multipleSelectionKey() { return objc::sel_registerName("CorvaneMultipleSelectedMessages"); }

bool contains(const Identifiers& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Swaps the item in place, so the window's order of items stays as it was. Running it again
// changes nothing, since the plain identifier is gone after the first pass.
void replaceKeywordsItem(Identifiers& ids) {
    for (auto& id : ids)
        if (id == kCVKeywordIdentifier) id = kCVMultiMessageKeywordIdentifier;
}

// Gives a copy of the kept list, and an empty list when none was ever kept. Callers can clear the
// kept list and go on using their copy.
mail::MessageList messagesForTagging(objc::Object* viewer) {
    auto kept = objc::associatedValue<mail::MessageList>(viewer, messagesKey());
    return kept ? *kept : mail::MessageList{};
}

// This list decides which messages the save writes to. It may differ from the messages whose tags
// the window shows, so each route that opens the window sets it before calling tagMessages.
void setMessagesForTagging(objc::Object* viewer, mail::MessageList messages) {
    objc::objc_setAssociatedObject(viewer, messagesKey(), std::move(messages));
}

// The controller's delegate on the viewer's behalf: it answers through the viewer's own methods and
// applies the edits when the window closes with save.
class ViewerTagHost : public CorvaneControllerDelegate {
public:
    // Needs a viewer that is already owned by a shared pointer, because weak_from_this gives an
    // empty reference otherwise and each callback would then act as if the viewer were gone.
    explicit ViewerTagHost(objc::Object* viewer) : viewer_(viewer->weak_from_this()) {}

    // The viewer ignores live edits and applies only on close.
    void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary&) override {}
    // Sent by selector, so the viewer's registered method answers and not the function of the same
    // name here. With the viewer gone there is no answer at all, which differs from the INT64_MAX
    // given for an unknown identifier.
    std::optional<int64_t> orderOfIdentifier(const std::string& identifier) override {
        auto viewer = viewer_.lock();
        if (!viewer) return std::nullopt;
        return objc::send<int64_t>(viewer, "orderOfIdentifier:", identifier);
    }
    std::optional<Identifiers> windowItemIdentifiers() override {
        auto viewer = viewer_.lock();
        if (!viewer) return std::nullopt;
        return objc::send<Identifiers>(viewer, "windowItemIdentifiers");
    }
    // Escape (0) discards: the messages stay for the next opening to replace.
    void tagsControllerDidCloseTagWindow(CorvaneController& controller, int64_t returnCode) override {
        // Any code but 0 goes on to the saving overload below. With 0 neither the kept messages
        // nor the tags are touched.
        if (returnCode != 0) {
            tagsControllerDidCloseTagWindow(controller);
            return;
        }
        CVLogBug(1233, "ESC to Close Tag Window. TagController: %p", static_cast<void*>(&controller));
    }
    void tagsControllerDidCloseTagWindow(CorvaneController& controller) override {
        auto viewer = viewer_.lock();
        if (!viewer) return;
        // The list is copied and then cleared before anything is written, so a second close notice
        // finds no messages and returns without applying the same edits again. That matters for an
        // appended note, which would otherwise be added twice.
        const mail::MessageList messages = messagesForTagging(viewer.get());
        setMessagesForTagging(viewer.get(), {});
        if (messages.empty()) return;
        const ns::Dictionary edits = CVTagEditsOfController(controller);
        // Calendar items are linked to one message by its URL, so this runs for a single message
        // only. It matches CVWindowItemIdentifierForMessages, which drops the calendar item for
        // several messages. It comes before the edits are applied, so that the items have their
        // URL by then.
        if (messages.size() == 1) CVLinkCalendarEdits(edits, controller.initialTagDictionary(), messages.front());
        // The save registers no undo step of its own; the earlier ones would now undo it too.
        if (CVApplyTagEdits(edits, messages) > 0) CVForgetTagUndo(viewer.get());
    }

private:
    // Weak because the viewer owns this host as an associated object. A strong reference back
    // would form a cycle and neither would ever be released.
    std::weak_ptr<objc::Object> viewer_;
};

// Makes the host on first use and returns the same one afterwards. The association keeps it alive
// for as long as the viewer lives.
std::shared_ptr<ViewerTagHost> tagHostOf(objc::Object* viewer) {
    auto host = objc::associatedValue<std::shared_ptr<ViewerTagHost>>(viewer, hostKey());
    if (host && *host) return *host;
    auto made = std::make_shared<ViewerTagHost>(viewer);
    objc::objc_setAssociatedObject(viewer, hostKey(), made);
    return made;
}

// Looks without creating, for callers that only ask whether a window is open. It works on any
// object that carries the association, and togglePanelForMessage uses it on the viewing pane too.
std::shared_ptr<CorvaneController> existingController(objc::Object* viewer) {
    auto kept = objc::associatedValue<std::shared_ptr<CorvaneController>>(viewer, controllerKey());
    return kept ? *kept : nullptr;
}

// Creates the controller on first use, with the window and calendar editor classes registered
// beforehand. Later calls return the kept controller, so a viewer has one controller and at most
// one set of initial tags at a time.
std::shared_ptr<CorvaneController> controllerOf(objc::Object* viewer) {
    if (auto kept = existingController(viewer)) return kept;
    CVRegisterTaggingWindowClasses();
    CVRegisterCalendarEditorClasses();
    auto made = CorvaneController::make(tagHostOf(viewer));
    objc::objc_setAssociatedObject(viewer, controllerKey(), made);
    return made;
}

// Null when the viewer has no table manager or the manager has no table.
// tagSelectedMessagesUsingIdentifiers then works from the plain selection and opens the window
// without an anchor view.
mail::MailTableViewRef tableOf(objc::Object* viewer) {
    auto manager = CVTableManagerOf(viewer);
    if (!manager || !objc::respondsToSelector(manager, "tableView")) return nullptr;
    return objc::send<mail::MailTableViewRef>(manager, "tableView");
}

// The messages shown selected: each conversation as its members in display order.
mail::MessageList visibleSelection(objc::Object* viewer, bool convertListItems) {
    auto manager = CVTableManagerOf(viewer);
    const char* selector = CV_OSVersion() >= 10 ? "_rawSelection" : "_selection";
    // Without a manager that answers the version's selector, the viewer's own selection stands in,
    // and conversations are not opened up into members here.
    if (!manager || !objc::respondsToSelector(manager, selector)) return CVSelectedMessages(viewer);
    std::vector<ObjectRef> items = objc::send<std::vector<ObjectRef>>(manager, selector);
    // From version 13 the selection can hold list items instead of messages. They are turned into
    // messages first, because the loop below takes only objects that answer cvOrderedMessages or
    // are messages themselves and passes over the rest.
    if (convertListItems && CV_OSVersion() >= 13) {
        objc::Class itemClass = objc::objc_getClass("MessageListItem");
        if (itemClass && objc::respondsToSelector(itemClass, "messagesFromMessageListItems:")) {
            const auto messages = objc::send<mail::MessageList>(itemClass, "messagesFromMessageListItems:", items);
            items.assign(messages.begin(), messages.end());
        }
    }
    mail::MessageList out;
    // A conversation adds each of its members and a plain message adds itself. Selecting a
    // conversation of three and one single message thus gives four messages, in the order of the
    // selection.
    for (const auto& item : items) {
        if (item && objc::respondsToSelector(item, "cvOrderedMessages")) {
            for (const auto& member : objc::send<mail::MessageList>(item, "cvOrderedMessages")) out.push_back(member);
        } else if (auto message = std::dynamic_pointer_cast<mail::MCMessage>(item)) {
            out.push_back(message);
        }
    }
    return out;
}

Identifiers windowItemIdentifiers(objc::Object* viewer) {
    // The list items can stay unconverted here, since the result depends on the messages only
    // through the test for more than one.
    return CVWindowItemIdentifierForMessages(visibleSelection(viewer, false));
}

// The keyword item for several messages takes the place of the plain one, which is the only one of
// the two looked up in the list. If the list were note, keywords, project, both keyword
// identifiers would give 1. An unknown identifier gives INT64_MAX and so sorts after the known
// ones.
int64_t orderOfIdentifier(const std::string& identifier) {
    const std::string id = identifier == kCVMultiMessageKeywordIdentifier ? kCVKeywordIdentifier : identifier;
    const auto ids = CVWindowItems::windowItemIdentifiers();
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? INT64_MAX : it - ids.begin();
}

// The class is looked up by name at run time, so the test answers false where the host application
// has no such class. A null object also gives false.
bool isKindOfHostClass(const objc::Object* object, const char* name) {
    objc::Class cls = object ? CVclassFromName(name) : nullptr;
    return cls && objc::class_isSubclassOf(objc::object_getClass(object), cls);
}

// The part of the view that its superviews leave in sight, in its own coordinates.
appkit::Rect visibleRectOf(const appkit::View& view) {
    appkit::Rect rect = view.bounds();
    // Each step converts the rectangle to the superview, cuts it to that view's bounds and
    // converts it back, so the next step starts again in the view's own coordinates. A view 300
    // high of which a clip shows 50 to 150 ends with a height of 100. The walk stops as soon as no
    // height is left.
    for (auto above = view.superview(); above && rect.size.height > 0; above = above->superview()) {
        const appkit::Rect there = view.convertRectToView(rect, above.get()).intersection(above->bounds());
        rect = above->convertRectToView(there, &view);
    }
    return rect;
}

// Scrolls the view's enclosing clip view so that the view's point shows at the clip's top.
void scrollViewToPoint(const appkit::View& view, appkit::Point point) {
    // Uses the nearest clip view above and leaves those further out alone. The point is converted
    // to the document view first, because a clip view scrolls in its document's coordinates.
    // Without a clip view or document nothing moves.
    for (auto above = view.superview(); above; above = above->superview())
        if (auto clip = std::dynamic_pointer_cast<appkit::ClipView>(above)) {
            if (auto document = clip->documentView())
                clip->scrollToPoint(view.convertPointToView(point, document.get()));
            return;
        }
}

// The table's rows the window acts on: the clicked row outside the selection, else the selected
// rows. The first that shows whole gives the anchor; when none does, the first is scrolled into
// view. Empty when there are no such rows.
std::optional<appkit::Rect> anchorRowRect(const std::shared_ptr<appkit::TableView>& table) {
    const long clicked = table->clickedRow();
    std::vector<long> rows;
    // A click on a row outside the selection acts on that row alone. A negative clicked row means
    // there was no click on a row, and the selection counts.
    if (clicked >= 0 && !table->selectedRowIndexes().count(clicked))
        rows = {clicked};
    else
        rows.assign(table->selectedRowIndexes().begin(), table->selectedRowIndexes().end());
    if (rows.empty()) return std::nullopt;
    const appkit::Rect visible = table->visibleRect();
    for (long row : rows) {
        const appkit::Rect r = table->rectOfRow(row);
        // The intersection equals the row's rectangle only when no part of the row is cut off, so
        // a half visible row is passed over in favour of a later one that shows whole.
        if (visible.intersection(r) == r) return CVconvertRectToScreen(*table, r);
    }
    // The row's rectangle is in the table's coordinates, which scrolling does not change.
    // Converting it to the screen after the scroll is what gives the row's new place.
    const appkit::Rect first = table->rectOfRow(rows.front());
    if (auto clip = std::dynamic_pointer_cast<appkit::ClipView>(table->superview())) clip->scrollRectToVisible(first);
    return CVconvertRectToScreen(*table, first);
}

// The anchor of the window in screen coordinates, by the kind of view: the list's row; the whole
// visible part of a message's view or header; a header tag strip's bounds; any other view the
// upper half of its bounds. A view scrolled out of sight is scrolled back first.
appkit::Rect anchorRect(const std::shared_ptr<appkit::View>& view) {
    if (!view) return {};
    // A table with no clicked or selected row falls through and is treated like any other view.
    if (auto table = std::dynamic_pointer_cast<appkit::TableView>(view))
        if (auto row = anchorRowRect(table)) return *row;
    // No height left means that the view is scrolled out of sight. The branches below then bring
    // it back where they know how, and otherwise the anchor comes from the view's bounds.
    const appkit::Rect visible = visibleRectOf(*view);
    if (visible.size.height <= 0) {
        auto above = view->superview();
        if (above && isKindOfHostClass(above.get(), "MessageView")) {
            // Before version 10 the view itself is scrolled to its origin, and from then on its
            // superview. The anchor is the view's whole bounds in both cases, because the visible
            // part measured above was empty.
            const appkit::View& scrolled = CV_OSVersion() < 10 ? *view : *above;
            scrollViewToPoint(scrolled, scrolled.bounds().origin);
            return CVconvertRectToScreen(*view, view->bounds());
        }
        if (above && isKindOfHostClass(view.get(), "MessageHeaderView")) {
            const appkit::Rect b = above->bounds();
            // The target is the superview's largest y, which is its top edge where y grows upward.
            // The superview's bounds also serve as the anchor in place of the header's own.
            scrollViewToPoint(*above, {b.origin.x, b.origin.y + b.size.height});
            return CVconvertRectToScreen(*above, b);
        }
        if (auto table = std::dynamic_pointer_cast<appkit::TableView>(above))
            if (auto row = anchorRowRect(table)) return *row;
    }
    if (isKindOfHostClass(view.get(), "EmailView") || isKindOfHostClass(view.get(), "MessageHeaderView") ||
        isKindOfHostClass(view.get(), "HeaderView"))
        return CVconvertRectToScreen(*view, visible);
    appkit::Rect bounds = view->bounds();
    if (!isKindOfHostClass(view.get(), "HeaderTagView")) bounds.size.height /= 2;
    return CVconvertRectToScreen(*view, bounds);
}

void tagMessages(objc::Object* viewer, const mail::MessageList& messages, Identifiers identifiers,
                 const std::shared_ptr<appkit::View>& view) {
    // Returns before a controller is made, so an empty selection opens nothing.
    if (messages.empty()) return;
    if (identifiers.empty()) identifiers = CVWindowItemIdentifierForMessages(messages);
    // The merge can change identifiers as well: it swaps the keyword item for the one for several
    // messages when the keyword lists differ. It has to run before the identifiers go to the
    // window.
    ns::Dictionary merged = CVMergedTagDictionary(messages, identifiers);
    auto controller = controllerOf(viewer);
    // One entry per message in the same order, with an empty dictionary for a message that gives
    // no details, so that positions in the details match positions in the message list.
    ns::Array details;
    for (const auto& message : messages)
        details.push_back(objc::respondsToSelector(message, "_CVmessageInfoDictionary")
                              ? ns::Value(objc::send<ns::Dictionary>(message, "_CVmessageInfoDictionary"))
                              : ns::Value(ns::Dictionary{}));
    controller->setMessageDetails(details);
    controller->setInitialTags(std::move(merged));
    // Works with a null view too: the anchor is then an empty rectangle. Finding the anchor may
    // scroll the view, so the rectangle is taken only now, after the tags are set.
    controller->popupWindowForIdentifiers(identifiers, view, anchorRect(view));
}

// Deletes from the server the hidden copies that the selection's expansion found, with care: a
// message that only the difference of the two answers takes for a copy stays.
void queueHiddenCopiesForDeletion(objc::Object* viewer, const mail::MessageList& expanded,
                                  const mail::MessageList& visible) {
    // Runs while the window is being opened, so the deletions do not depend on whether the window
    // is later closed with save or with Escape.
    auto manager = CVTableManagerOf(viewer);
    auto controller = CVMessageListControllerOf(manager);
    if (!controller || !objc::respondsToSelector(controller, "messagesIncludingHiddenCopies:")) return;
    const auto listed = objc::send<mail::MessageList>(controller, "messagesIncludingHiddenCopies:", visible);
    for (const auto& copy : CVHiddenCopiesToDelete(expanded, visible, listed)) {
        const std::string remoteID = copy->remoteID();
        CVLogAlways("queueing hidden copy %s (server id %s, Message-ID %s) for deletion from the server",
                    copy->messageID().c_str(), remoteID.c_str(), copy->messageIDHeader().c_str());
        // CVHiddenCopiesToDelete lets through only server ids of 1 to 19 digits. The conversion
        // therefore cannot throw: the largest such number, nineteen nines, is still below the
        // unsigned 64-bit limit.
        RemoteTagUpdateController::current()->queueMessageForRemoteDeletion(copy, std::stoull(remoteID.substr(0, 19)));
    }
}

// The message view has the focus when the list does not and the viewer has a message view.
bool focusIsInMessageView(objc::Object* viewer, const mail::MailTableViewRef& table) {
    auto window = objc::respondsToSelector(viewer, "window")
                      ? objc::send<std::shared_ptr<appkit::Window>>(viewer, "window")
                      : nullptr;
    auto responder = window ? window->firstResponder() : nullptr;
    // Only a focus on the table itself counts as the list. No window, no first responder or no
    // table leads on to the test for a viewing pane.
    if (responder && table && responder.get() == table.get()) return false;
    // This shows only that the viewer can be asked for a pane. The pane itself may still be null,
    // and both callers' routes check for that.
    return objc::respondsToSelector(viewer,
                                    CV_OSVersion() >= 9 ? "viewingPaneViewController" : "viewingPaneController");
}

// Before 10.9 the message view shows one message, through the viewing pane's content controller
// of the message acted on; the window anchors at that message's header view.
void tagMessageOfContentController(objc::Object* viewer) {
    auto pane = objc::send<ObjectRef>(viewer, "viewingPaneController");
    ObjectRef content;
    if (pane && objc::respondsToSelector(pane, "actionMessage") &&
        objc::respondsToSelector(pane, "contentControllerForMessage:"))
        content = objc::send<ObjectRef>(
            pane, "contentControllerForMessage:", objc::send<mail::MessageRef>(pane, "actionMessage"));
    if (!content || !objc::respondsToSelector(content, "message")) {
        // The mini viewer has no content controller to ask.
        if (isKindOfHostClass(viewer, "MMMiniViewer")) CVLogAlways("FIXME");
        return;
    }
    const auto message = objc::send<mail::MessageRef>(content, "message");
    // Without a message the kept list is set empty and tagMessages returns at once, so an earlier
    // selection cannot be saved to by mistake.
    const mail::MessageList messages = message ? mail::MessageList{message} : mail::MessageList{};
    setMessagesForTagging(viewer, messages);
    auto step = [](const ObjectRef& from, const char* selector) {
        return from && objc::respondsToSelector(from, selector) ? objc::send<ObjectRef>(from, selector) : nullptr;
    };
    // Each step passes a null on, so a missing link anywhere in the chain gives a null header, and
    // the window opens without an anchor view.
    auto header = step(step(step(content, "messageContentView"), "messageView"), "headerView");
    tagMessages(viewer, messages, CVWindowItemIdentifierForMessages(messages),
                std::dynamic_pointer_cast<appkit::View>(header));
}

// The toggle of a multiple selection: the viewing pane tags the messages of its placeholder (its
// own window opens or closes); without them it is the viewer's own toggle.
void tagSelectedMessagesUsingIdentifiers(objc::Object* viewer, Identifiers identifiers);

void togglePanelForMessage(objc::Object* viewer) {
    const char* paneSelector = CV_OSVersion() >= 9 ? "viewingPaneViewController" : "viewingPaneController";
    auto pane = objc::respondsToSelector(viewer, paneSelector) ? objc::send<ObjectRef>(viewer, paneSelector) : nullptr;
    const auto placeholder =
        pane ? objc::associatedValue<mail::MessageList>(pane.get(), multipleSelectionKey()) : std::nullopt;
    if (placeholder && !placeholder->empty()) {
        // The pane can carry a controller of its own under the same key. Its window is separate
        // from the viewer's, so it is asked first whether it is the one to close.
        if (auto own = existingController(pane.get()); own && own->isPopupWindowVisible()) {
            own->closePopupWindow();
            return;
        }
        // An empty list names no particular items and leaves the choice to the pane. Whether or
        // not the pane can tag, the viewer's own window stays out of it while the placeholder has
        // messages.
        if (objc::respondsToSelector(pane, "tagMessagesForIdentifiers:"))
            objc::send(pane, "tagMessagesForIdentifiers:", Identifiers{});
        return;
    }
    tagSelectedMessagesUsingIdentifiers(viewer, windowItemIdentifiers(viewer));
}

// With Option held (other than by a key press) the window's first tags come from whole
// conversations: the library's messages of each message's conversation, each once. A message
// counts in its own conversation even where the search does not find it.
mail::MessageList widenedToConversations(const mail::MessageList& messages) {
    // Only the tags first shown are widened. The messages to save were already kept by the caller,
    // so edits do not reach the conversation members added here.
    if (!(appkit::currentModifierFlags() & appkit::EventModifierFlagOption)) return messages;
    if (auto event = appkit::currentEvent(); event && event->type() == appkit::EventType::KeyDown) return messages;
    objc::Class criteria = CVclassFromName("MFMessageCriterion"), library = CVclassFromName("MFLibrary");
    if (!criteria || !library ||
        !objc::respondsToSelector(criteria, "messagesInConversationCriterionWithConversationIDs:"))
        return messages;
    mail::MessageList out;
    // Messages are told apart by object, not by their Message-ID, so one that the library returns
    // as the same object is added once.
    std::set<const mail::MCMessage*> seen;
    auto add = [&](const mail::MessageRef& m) {
        if (m && seen.insert(m.get()).second) out.push_back(m);
    };
    for (const auto& message : messages) {
        // The message goes in ahead of its conversation. With a1 and b1 selected, a1 and a2 found
        // for the first and only b2 for the second, the result is a1, a2, b1, b2.
        add(message);
        if (!message || !objc::respondsToSelector(message, "conversationID")) continue;
        const auto criterion =
            objc::send<mail::CriterionRef>(criteria, "messagesInConversationCriterionWithConversationIDs:",
                                           std::vector<int64_t>{objc::send<int64_t>(message, "conversationID")});
        // The version decides which form of the search the library understands; from 9 on it also
        // takes a search type.
        const mail::MessageList found =
            CV_OSVersion() >= 9
                ? objc::send<mail::MessageList>(library, "messagesMatchingCriterion:options:searchType:", criterion,
                                                int64_t{0}, int64_t{0})
                : objc::send<mail::MessageList>(library, "messagesMatchingCriterion:options:", criterion, int64_t{0});
        for (const auto& member : found) add(member);
    }
    return out;
}

void tagSelectedMessagesUsingIdentifiers(objc::Object* viewer, Identifiers identifiers) {
    // Makes each tagging action a toggle: an open window is closed and the selection is not read
    // at all, so the kept messages are still the ones the window was opened for.
    if (auto controller = existingController(viewer); controller && controller->isPopupWindowVisible()) {
        controller->closePopupWindow();
        return;
    }
    auto table = tableOf(viewer);
    if (focusIsInMessageView(viewer, table)) {
        if (CV_OSVersion() < 9) return tagMessageOfContentController(viewer);
        // The conversation view of the viewing pane; a host without one has nothing to tag.
        auto pane = objc::send<ObjectRef>(viewer, "viewingPaneViewController");
        if (!pane || !objc::respondsToSelector(pane, "conversationViewController")) return;
        auto conversation = objc::send<ObjectRef>(pane, "conversationViewController");
        if (!conversation || !objc::respondsToSelector(conversation, "actionMessagesIncludingDuplicates:")) return;
        const auto messages = objc::send<mail::MessageList>(conversation, "actionMessagesIncludingDuplicates:", true);
        // The list includes duplicates, so the save reaches each copy of a message in the
        // conversation. Here the tags shown come from the same list as the one saved to.
        setMessagesForTagging(viewer, messages);
        // Anchored at the header of the message acted on.
        auto action = objc::respondsToSelector(conversation, "actionViewController")
                          ? objc::send<ObjectRef>(conversation, "actionViewController")
                          : nullptr;
        auto header = action && objc::respondsToSelector(action, "headerViewController")
                          ? objc::send<ObjectRef>(action, "headerViewController")
                          : nullptr;
        auto anchor = header && objc::respondsToSelector(header, "view")
                          ? objc::send<std::shared_ptr<appkit::View>>(header, "view")
                          : nullptr;
        tagMessages(viewer, messages, CVWindowItemIdentifierForMessages(messages), anchor);
        return;
    }
    if (!table) {
        const auto selection = CVSelectedMessages(viewer);
        setMessagesForTagging(viewer, selection);
        tagMessages(viewer, selection, identifiers, nullptr);
        return;
    }
    const long clicked = table->clickedRow();
    // Has to come before the manager is asked for its selection below, since that answer follows
    // the table. With rows 2 and 3 selected and a click on row 7, the selection becomes row 7
    // alone, because false replaces instead of extending.
    if (clicked >= 0 && !table->selectedRowIndexes().count(clicked)) table->selectRowIndexes({clicked}, false);
    auto manager = CVTableManagerOf(viewer);
    const mail::MessageList expanded =
        objc::respondsToSelector(manager, "selectionExpandingThreadsAndHiddenCopies:")
            ? objc::send<mail::MessageList>(manager, "selectionExpandingThreadsAndHiddenCopies:", true)
            : CVSelectedMessages(viewer);
    // The save goes to the expanded selection, with whole threads and hidden copies, while the
    // window's tags come from the visible messages. Keeping the visible list here would leave the
    // hidden copies with their old tags.
    setMessagesForTagging(viewer, expanded);
    const mail::MessageList visible = visibleSelection(viewer, true);
    queueHiddenCopiesForDeletion(viewer, expanded, visible);
    tagMessages(viewer, widenedToConversations(visible), identifiers, table);
}

}  // namespace

Identifiers CVWindowItemIdentifierForMessages(const mail::MessageList& messages) {
    auto ids = CVWindowItems::windowItemIdentifiers();
    // A calendar item belongs to one message, so it is offered for a single message or none and
    // left out for two or more. The others keep their order.
    if (messages.size() > 1)
        ids.erase(std::remove(ids.begin(), ids.end(), std::string(kCVCalendarIdentifier)), ids.end());
    return ids;
}

ns::Dictionary CVMergedTagDictionary(const mail::MessageList& messages, Identifiers& identifiers) {
    // Kept because identifiers can change during the loop. After the keyword item is swapped, a
    // later message's keywords must still be recognised as wanted, and that test needs the
    // original list.
    const Identifiers passedIn = identifiers;
    ns::Dictionary merged;
    for (size_t i = 0; i < messages.size(); ++i) {
        const ns::Dictionary tags =
            messages[i] ? objc::send<ns::Dictionary>(messages[i], "corvaneDictionary") : ns::Dictionary{};
        std::set<std::string> before, seen;
        // The keys merged from earlier messages are noted before this message adds its own.
        // Compared with the keys seen in this one, they show at the end of the loop what this
        // message lacks.
        for (const auto& [key, value] : merged) before.insert(key);
        // Earlier messages have keywords and this one has none, so the lists differ and the window
        // needs the keyword item for several messages.
        if (merged.count(kCVKeywordDataKey) && !tags.count(kCVKeywordDataKey)) replaceKeywordsItem(identifiers);
        for (const auto& [key, value] : tags) {
            const std::string item = CVWindowItems::identifierForDataKey(key);
            if (item.empty() || !contains(passedIn, item)) continue;
            auto found = merged.find(key);
            // The first message's values are taken as they are, and the later ones are measured
            // against them. For a single message the result is just its own tags for the wanted
            // items.
            if (i == 0) {
                merged[key] = value;
            } else if (key == kCVKeywordDataKey) {
                if (found == merged.end() || found->second != value) replaceKeywordsItem(identifiers);
                // Differing keyword lists are joined instead of being marked as multiple. A, B
                // followed by B, C gives A, B, C: each title once, in the order first met.
                ns::Array all =
                    found != merged.end() && found->second.isArray() ? found->second.asArray() : ns::Array{};
                if (value.isArray())
                    for (const auto& title : value.asArray())
                        if (std::find(all.begin(), all.end(), title) == all.end()) all.push_back(title);
                merged[key] = ns::Value(all);
            } else if (found == merged.end() || found->second != value) {
                // A value that differs, or a key that no earlier message had, becomes the marker
                // for multiple values. Priorities 1, 1 and 2 stay 1 after the second message and
                // become the marker at the third.
                merged[key] = CorvaneData::multiple();
            }
            seen.insert(key);
            if (key == kCVNoteDataKey) {
                if (auto asSubject = tags.find(kCVNoteAsSubjectDataKey); asSubject != tags.end()) {
                    auto kept = merged.find(kCVNoteAsSubjectDataKey);
                    if (kept == merged.end())
                        merged[kCVNoteAsSubjectDataKey] = asSubject->second;
                    else if (kept->second != asSubject->second)
                        kept->second = CorvaneData::multiple();
                }
            }
        }
        if (auto state = tags.find(kCVTickleDateIsSetDataKey); state != tags.end() && !merged.count(state->first))
            merged[state->first] = state->second;
        // A key the earlier messages had and this one did not: they differ.
        for (const auto& key : before)
            if (!seen.count(key) && key != kCVKeywordDataKey) merged[key] = CorvaneData::multiple();
    }
    return merged;
}

void CVLinkCalendarEdits(const ns::Dictionary& edits, const ns::Dictionary& initial, const mail::MessageRef& message) {
    auto it = edits.find(kCVICalDataKey);
    if (it == edits.end()) return;
    // Visits the events and then the to-dos. Anything that is not a dictionary, a list or a
    // calendar item is passed over, so partial calendar data does no harm to the rest.
    auto eachItem = [](const ns::Value& items, const std::function<void(const CVCalendarItemPtr&)>& visit) {
        if (!items.isDictionary()) return;
        for (const char* key : {kCVICalEventsSubKey, kCVICalToDosSubKey}) {
            const ns::Value list = items[key];
            if (!list.isArray()) continue;
            for (const auto& value : list.asArray())
                if (auto item = std::dynamic_pointer_cast<CVCalendarItem>(CVCalendarItemFromValue(value))) visit(item);
        }
    };
    // A null edit means that the calendar data was taken off the message. The items to delete can
    // then be found only in the tags the window started with.
    if (it->second.isNull()) {
        // The store refuses look-ups on the main thread, so the deletions go to the background.
        auto before = initial.find(kCVICalDataKey);
        if (before == initial.end()) return;
        eachItem(before->second, [](const CVCalendarItemPtr& item) { CVDeleteCalendarItemInBackground(item); });
        return;
    }
    if (!message || !objc::respondsToSelector(message, "_CV_URLString")) return;
    const std::string url = objc::send<std::string>(message, "_CV_URLString");
    if (url.empty()) return;
    eachItem(it->second, [&](const CVCalendarItemPtr& item) {
        // Sets the URL only where it differs, so an item that is already linked to this message is
        // not changed again.
        if (item->URL() != url) item->setURL(url);
    });
}

ns::Dictionary CVTagEditsOfController(const CorvaneController& controller) {
    // Only these keys are compared. A difference in any other key of the window's dictionary does
    // not become an edit here, apart from the control keys copied further down.
    static const std::vector<std::string> applied = {kCVKeywordDataKey,       kCVProjectDataKey,    kCVPriorityDataKey,
                                                     kCVColorDataKey,         kCVTickleDateDataKey, kCVNoteDataKey,
                                                     kCVNoteAsSubjectDataKey, kCVICalDataKey};
    const ns::Dictionary& initial = controller.initialTagDictionary();
    const ns::Dictionary& current = controller.currentTagDictionary();
    ns::Dictionary edits;
    for (const auto& key : applied) {
        auto now = current.find(key), before = initial.find(key);
        const bool inCurrent = now != current.end(), inInitial = before != initial.end();
        // The marker means that the messages still hold different values. Making it an edit would
        // wipe them out, so the key is left alone.
        if (inCurrent && CorvaneData::isMultiple(now->second)) continue;
        if (!inCurrent && !inInitial) continue;
        if (inCurrent && inInitial && now->second == before->second) continue;
        // A key that has gone from the current tags becomes a null edit, which stands for removal.
        // Starting from priority 1 and note a, a window left with only priority 2 gives priority 2
        // and a null note.
        edits[key] = inCurrent ? now->second : ns::Value();
    }
    // These carry instructions for the save, not tags. They are copied as they stand, without a
    // comparison with the initial tags, and CVApplyTagEdits takes them out again.
    for (const char* key : {kCVMultiMessagesAddedKeywords, kCVMultiMessagesRemovedKeywords, kCVAppendNoteKey})
        if (auto it = current.find(key); it != current.end()) edits[key] = it->second;
    // An appended note is new text for every message, even when it equals the shown one.
    if (edits.count(kCVAppendNoteKey) && edits[kCVAppendNoteKey].boolValue())
        if (auto note = current.find(kCVNoteDataKey); note != current.end() && !CorvaneData::isMultiple(note->second))
            edits[kCVNoteDataKey] = note->second;
    return edits;
}

// Returns how many messages were really changed and written. The caller drops the earlier undo
// steps only when this is above zero.
size_t CVApplyTagEdits(const ns::Dictionary& given, const mail::MessageList& messages) {
    ns::Dictionary edits = given;
    std::vector<std::string> added, removed;
    // Moves one list of titles out of the edits, so that the control key is never stored as a tag.
    // It tells whether the key was there at all, even when its list was empty.
    auto take = [&](const char* key, std::vector<std::string>& into) {
        auto it = edits.find(key);
        if (it == edits.end()) return false;
        if (it->second.isArray())
            for (const auto& title : it->second.asArray())
                if (title.isString()) into.push_back(title.asString());
        edits.erase(it);
        return true;
    };
    const bool tookAdded = take(kCVMultiMessagesAddedKeywords, added);
    const bool tookRemoved = take(kCVMultiMessagesRemovedKeywords, removed);
    // Typed keywords are stored composed, so that two a person cannot tell apart are one.
    for (auto& title : added) title = CVComposedName(title);
    // Several messages' keyword lists are edited one by one, never replaced by the union.
    if (tookAdded || tookRemoved) edits.erase(kCVKeywordDataKey);
    bool append = false;
    if (auto it = edits.find(kCVAppendNoteKey); it != edits.end()) {
        append = it->second.boolValue();
        edits.erase(it);
    }
    // Tested after the control keys are gone, so an append flag without a note counts as nothing
    // to do.
    if (edits.empty() && added.empty() && removed.empty()) return 0;
    size_t changed = 0;
    for (const auto& message : messages) {
        auto record = message ? objc::send<CorvaneDataRef>(message, "corvaneData") : nullptr;
        if (!record) continue;
        const ns::Dictionary before = record->plistRepresentation();
        // The edits go to a copy, so that the result can be compared with the state before and the
        // message's record stays as it is until there is something to write.
        auto work = record->temporaryCopy();
        // Key and value are copied for each message, because the keyword value is rewritten below
        // to suit the keywords that message holds. The shared edits must not carry that over to
        // the next message.
        for (auto [key, value] : edits) {
            if (CorvaneData::isMultiple(value)) continue;
            // A keyword the message does not hold yet is stored composed; the ones it holds stay.
            if (key == kCVKeywordDataKey)
                value = CVComposedNewKeywords(value, record->keywords().value_or(std::vector<std::string>()));
            if (key == kCVNoteDataKey && append && value.isString()) {
                const ns::Value existing = work->dictionaryRepresentation()[kCVNoteDataKey];
                // The new text is joined to the old with nothing in between: a note "Call" and an
                // added " back" become "Call back". Without an earlier note the new text stands
                // alone.
                work->setTagData(existing.isString() ? ns::Value(existing.asString() + value.asString()) : value, key);
                continue;
            }
            work->setTagData(value, key);
        }
        if (!added.empty()) work->addKeywords(added);
        if (!removed.empty()) work->removeKeywords(removed);
        // The background colour is set before the test for changes, so the shown colour follows
        // the edit even when the stored tags already match. A null colour clears it.
        if (auto colour = edits.find(kCVColorDataKey);
            colour != edits.end() && objc::respondsToSelector(message, "_CVsetBackgroundToColor:")) {
            if (colour->second.isNull())
                objc::send(message, "_CVsetBackgroundToColor:", std::optional<ns::Color>());
            else if (colour->second.isString())
                objc::send(message, "_CVsetBackgroundToColor:", colorFromCVColorString(colour->second.asString()));
        }
        // An edit that leaves the tags as they were causes no write and does not count, so
        // repeating the same save returns 0.
        if (work->plistRepresentation() == before) continue;
        CVLogBranch("bugs/1199", "Message: %s -- before tagData %s", message->messageID().c_str(),
                    ns::Value(before).description().c_str());
        // The message takes the whole edited dictionary first and is saved to its store
        // afterwards, since the save has to find the new tags in place.
        objc::send(message, "setCorvaneDataFromDictionary:", work->dictionaryRepresentation());
        if (objc::respondsToSelector(message, "saveToStoreIncludingGmailStores:"))
            objc::send(message, "saveToStoreIncludingGmailStores:", true);
        CVLogBranch("bugs/1199", "Message: %s -- AFTER tagData %s", message->messageID().c_str(),
                    ns::Value(record->plistRepresentation()).description().c_str());
        ++changed;
    }
    return changed;
}

mail::MessageList CVHiddenCopiesToDelete(const mail::MessageList& expanded, const mail::MessageList& visible,
                                         const mail::MessageList& listedWithCopies) {
    auto in = [](const mail::MessageList& list, const mail::MessageRef& m) {
        return std::find(list.begin(), list.end(), m) != list.end();
    };
    auto mailboxOf = [](const mail::MessageRef& m) {
        return objc::respondsToSelector(m, "mailbox") ? objc::send<mail::MailboxRef>(m, "mailbox") : nullptr;
    };
    auto sizeOf = [](const mail::MessageRef& m) -> std::optional<uint64_t> {
        if (!objc::respondsToSelector(m, "messageSize")) return std::nullopt;
        return objc::send<uint64_t>(m, "messageSize");
    };
    mail::MessageList out;
    for (const auto& copy : expanded) {
        // Both answers must name the copy: the expanded selection and the list that includes
        // hidden copies. It must not be one of the visible messages, and a copy listed twice is
        // taken once.
        if (!copy || in(visible, copy) || !in(listedWithCopies, copy) || in(out, copy)) continue;
        const std::string remoteID = copy->remoteID();
        // Only a plain number is accepted as a server id, and up to 19 digits fit an unsigned
        // 64-bit integer. A message that has no such id stays.
        if (remoteID.empty() || !std::all_of(remoteID.begin(), remoteID.end(), ::isdigit) || remoteID.size() > 19)
            continue;
        const std::string id = copy->messageIDHeader();
        const auto box = mailboxOf(copy);
        const auto size = sizeOf(copy);
        // Whatever cannot be known counts against deletion: without a Message-ID, a mailbox or a
        // size there is nothing to prove that this is a copy.
        if (id.empty() || !box || !size) continue;
        // A visible message must match in all three points. With the same Message-ID and a size of
        // 4210 bytes in the same mailbox the copy goes; in another mailbox, or at 4211 bytes, it
        // stays.
        const bool twin = std::any_of(visible.begin(), visible.end(), [&](const mail::MessageRef& shown) {
            return shown && shown->messageIDHeader() == id && mailboxOf(shown) == box && sizeOf(shown) == size;
        });
        if (twin) out.push_back(copy);
    }
    return out;
}

// Looks up the existing controller only, so asking for the state never creates one.
ns::Value CVTagWindowState(objc::Object* viewer) { return CVTagWindowStateOf(existingController(viewer).get()); }

ns::Value CVTagWindowStateOf(const CorvaneController* controller) {
    // A missing controller gives just the open flag. A controller whose window is closed still
    // gives its initial and current tags, with open set to false.
    if (!controller) return ns::Value(ns::Dictionary{{"open", ns::Value(false)}});
    // A linked item as its uid, kind, title and dates (local time).
    auto itemState = [](const CVCalendarItemPtr& item) {
        ns::Dictionary d{{"uid", ns::Value(item->identifier().value_or(""))},
                         {"title", ns::Value(item->title().value_or(""))}};
        // A date that is not set leaves its key out, so a reader must expect the date keys to be
        // absent.
        auto put = [&](const char* key, const std::optional<ns::Date>& date) {
            if (date) d[key] = ns::Value(ns::formatDate(*date, "yyyy-MM-dd HH:mm:ss"));
        };
        if (auto event = std::dynamic_pointer_cast<CVCalendarEvent>(item)) {
            d["kind"] = ns::Value("event");
            put("startDate", event->startDate());
            put("endDate", event->endDate());
        } else if (auto task = std::dynamic_pointer_cast<CVCalendarTask>(item)) {
            d["kind"] = ns::Value("todo");
            put("dueDate", task->dueDate());
            put("completionDate", task->completionDate());
        }
        return ns::Value(d);
    };
    // Held in a std::function because it calls itself for nested dictionaries and arrays. The
    // marker and the calendar items are tested first, since each has its own form in the output.
    // Other values pass through unchanged.
    std::function<ns::Value(const ns::Value&)> jsonSafe = [&](const ns::Value& value) -> ns::Value {
        if (CorvaneData::isMultiple(value)) return ns::Value("<multiple>");
        if (auto item = std::dynamic_pointer_cast<CVCalendarItem>(CVCalendarItemFromValue(value)))
            return itemState(item);
        if (value.isDictionary()) {
            ns::Dictionary out;
            for (const auto& [k, v] : value.asDictionary()) out[k] = jsonSafe(v);
            return ns::Value(out);
        }
        if (value.isArray()) {
            ns::Array out;
            for (const auto& v : value.asArray()) out.push_back(jsonSafe(v));
            return ns::Value(out);
        }
        return value;
    };
    // The linked items the open window shows, as its calendar item edits them now.
    ns::Array linked;
    // The editors are asked only while the window shows. The list is empty when it is closed or
    // has no calendar item, as with several messages.
    auto window = controller->isPopupWindowVisible() ? controller->taggingWindowController() : nullptr;
    if (auto calendar = window ? std::dynamic_pointer_cast<CVICalController>(
                                     window->itemControllerForIdentifier(kCVCalendarIdentifier))
                               : nullptr)
        for (const auto& editor : calendar->itemControllers())
            if (auto item = editor->currentItem()) linked.push_back(itemState(item));
    return ns::Value(ns::Dictionary{{"open", ns::Value(controller->isPopupWindowVisible())},
                                    {"initial", jsonSafe(ns::Value(controller->initialTagDictionary()))},
                                    {"current", jsonSafe(ns::Value(controller->currentTagDictionary()))},
                                    {"calendarItems", ns::Value(linked)}});
}

void CVAddTagWindowMethods(objc::ClassBuilder& provider) {
    using O = objc::Object;
    // Builds an action that opens the window with a single item. The inner function keeps only the
    // pointer, so the identifier must be a constant that outlives the registered method.
    auto withIdentifiers = [](const char* id) {
        return [id](O* self, O*) { tagSelectedMessagesUsingIdentifiers(self, {id}); };
    };
    // Unlike the state query at the end, asking for the controller makes one if the viewer has
    // none yet.
    provider.method("corvaneController", [](O* self) { return controllerOf(self); })
        .method("corvaneTagMessage:",
                [](O* self, O*) { tagSelectedMessagesUsingIdentifiers(self, windowItemIdentifiers(self)); })
        .method("corvaneTogglePanel:",
                [](O* self, O*) { tagSelectedMessagesUsingIdentifiers(self, windowItemIdentifiers(self)); })
        .method("corvaneTogglePanelForMessage:", [](O* self, O*) { togglePanelForMessage(self); })
        .method("corvaneEditDueDate:", withIdentifiers(kCVTickleIdentifier))
        .method("corvaneSetNote:", withIdentifiers(kCVNotesIdentifier))
        .method("corvaneSetKeywords:", withIdentifiers(kCVKeywordIdentifier))
        .method("setOtherProject:", withIdentifiers(kCVProjectIdentifier))
        .method("tagSelectedMessagesUsingIdentifiers:",
                [](O* self, Identifiers ids) { tagSelectedMessagesUsingIdentifiers(self, std::move(ids)); })
        .method("tagMessages:identifiers:forView:",
                [](O* self, mail::MessageList messages, Identifiers ids, std::shared_ptr<appkit::View> view) {
                    // Shows the tags of the given messages but does not keep them for the save. A
                    // caller has to set them with setMessagesForTagging: first, or the close works
                    // on whatever list is kept.
                    tagMessages(self, messages, std::move(ids), view);
                })
        .method("windowItemIdentifiers", [](O* self) { return windowItemIdentifiers(self); })
        // Every item the window can show, for a script that names them.
        .method("cvTagWindowItemIdentifiers", [](O*) { return CVWindowItems::knownItemIdentifiers(); })
        .method("windowItemIdentifierForMessages:",
                [](O*, mail::MessageList messages) { return CVWindowItemIdentifierForMessages(messages); })
        .method("orderOfIdentifier:", [](O*, std::string identifier) { return orderOfIdentifier(identifier); })
        .method("messagesForTagging", [](O* self) { return messagesForTagging(self); })
        .method("setMessagesForTagging:",
                [](O* self, mail::MessageList m) { setMessagesForTagging(self, std::move(m)); })
        .method("cvTagWindowState", [](O* self) { return CVTagWindowState(self); });
}
