// The to-dos and events linked to a message. The links live in the message's tag record; every
// change sets a new list on the record, which saves it like any tag change. Deleting the item from
// its calendar store is asked of the item itself, and only where an operation says so.
#include <algorithm>
#include <optional>
#include <string>

#include "platform/mail/MCMessage.h"
#include "src/calendar/CVCalendarItem.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MCMessage_CV.h"

namespace {

using mail::MCMessage;
using Items = std::optional<CVCalendarItemList>;

// The optional is empty when the message has no record. The adding and deleting functions turn
// that into an empty list with value_or, while updateWithUID stops on it. In every helper here the
// flag means to-dos when true and events when false.
Items itemsOf(MCMessage* self, bool tasks) {
    auto record = cvhooks::corvaneData(self);
    if (!record) return std::nullopt;
    return tasks ? record->tasks() : record->events();
}

// Sends to the message instead of calling the record, so every change made in this file passes
// through the registered setter for its kind.
void setItems(MCMessage* self, bool tasks, const Items& items) {
    objc::send(self, tasks ? "setToDos:" : "setEvents:", items);
}

// Keeps "no list" (nullopt) apart from "empty list" (empty array). Null entries are skipped, so
// the array can be shorter than the count: three entries with one null give two dictionaries,
// while countOf says 3.
std::optional<ns::Array> dictionariesOf(const Items& items) {
    if (!items) return std::nullopt;
    ns::Array out;
    for (const auto& item : *items)
        if (item) out.push_back(ns::Value(item->corvaneDictionaryRepresentation()));
    return out;
}

bool isLibraryMessage(MCMessage* self) {
    objc::Class library = CVclassFromName("MFLibraryMessage");
    return library && objc::class_isSubclassOf(objc::object_getClass(self), library);
}

// The item gets its link back to the message before the list is set, so the record receives an
// item that already carries it. There is no check for duplicates: adding the same item twice lists
// it twice.
void addItem(MCMessage* self, bool tasks, const CVCalendarItemRef& item) {
    if (!item) return;
    if (isLibraryMessage(self)) {
        // The back link comes from the message's identifiers, when they are installed.
        std::string url;
        // A host without the method leaves url empty, just like an empty answer. Both only log a
        // line, and the item is still added, without a link.
        if (objc::respondsToSelector(self, "messageUrl")) url = objc::send<std::string>(self, "messageUrl");
        if (!url.empty()) {
            if (auto linked = std::dynamic_pointer_cast<CVCalendarItem>(item)) linked->setURL(url);
        } else {
            CVLogAlways("%s", tasks ? "Could not set url for To do: no messageURL found?"
                                    : "Could not set url for event: no messageURL found?");
        }
    }
    CVCalendarItemList items = itemsOf(self, tasks).value_or(CVCalendarItemList{});
    items.push_back(item);
    setItems(self, tasks, items);
}

// Looks for the same object, not for an equal identifier; deleteWithUID is the one that matches by
// identifier. An item that is not in this message's list is left alone, in its store as well.
void deleteItem(MCMessage* self, bool tasks, const CVCalendarItemRef& item) {
    CVCalendarItemList items = itemsOf(self, tasks).value_or(CVCalendarItemList{});
    if (!item || std::find(items.begin(), items.end(), item) == items.end()) return;
    item->deleteFromRemoteStore();
    // Drops every occurrence of the item, although the store was asked only once.
    std::erase(items, item);
    setItems(self, tasks, items);
}

void deleteWithUID(MCMessage* self, bool tasks, const std::string& uid, bool updateStore) {
    CVCalendarItemList items = itemsOf(self, tasks).value_or(CVCalendarItemList{});
    bool removed = false;
    // Goes from back to front, so an erase moves only entries already visited: with matches at 1
    // and 2 of three, 2 goes first and 1 keeps its place. The test reads i before lowering it, so
    // the unsigned index ends at 0 without wrapping, and an empty list never enters the loop.
    for (size_t i = items.size(); i-- > 0;) {
        if (!items[i] || items[i]->identifier() != uid) continue;
        if (updateStore) items[i]->deleteFromRemoteStore();
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
    }
    // An unknown identifier changes nothing, so the record is not made to save.
    if (removed) setItems(self, tasks, items);
}

void updateWithUID(MCMessage* self, bool tasks, const std::string& uid) {
    Items items = itemsOf(self, tasks);
    if (!items) return;
    bool matched = false;
    // Refreshes every item with this identifier in place, through the shared pointers, so the list
    // itself keeps its entries. An item of another class is not refreshed but still counts as a
    // match.
    for (const auto& item : *items) {
        if (!item || item->identifier() != uid) continue;
        if (auto linked = std::dynamic_pointer_cast<CVCalendarItem>(item)) linked->updateFromRemoteStore();
        matched = true;
    }
    if (!matched) return;
    setItems(self, tasks, items);
    // The refresh changed the item, not the list, so the record owes no notice of its own.
    if (auto record = cvhooks::corvaneData(self)) record->setNeedsNotification(true);
    // Comes last, so that whoever reads the tags on this notice finds the list set and the flag
    // raised.
    CVDataLibrary::notifyTagsDidChangeForMessages({cvhooks::messageRefOf(self)});
}

// Asks each item to leave its store and then sets an empty list, even when there was nothing to
// delete. Null entries are dropped without a store call.
void deleteAll(MCMessage* self, bool tasks) {
    CVCalendarItemList items = itemsOf(self, tasks).value_or(CVCalendarItemList{});
    for (size_t i = items.size(); i-- > 0;) {
        if (items[i]) items[i]->deleteFromRemoteStore();
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    setItems(self, tasks, items);
}

int64_t countOf(const Items& items) { return items ? static_cast<int64_t>(items->size()) : 0; }

}  // namespace

// Each to-do method and its event twin share one helper, so a change to a helper reaches both
// kinds. The two setters are where setItems ends up, and the only place that hands a list to the
// record.
void MCMessage_CVAddCalendarMethods(objc::ClassBuilder& provider) {
    provider.method("corvaneTasks", [](MCMessage* self) { return itemsOf(self, true); })
        .method("corvaneTaskCount", [](MCMessage* self) { return countOf(itemsOf(self, true)); })
        .method("setToDos:",
                [](MCMessage* self, Items items) {
                    // When the message has no record, the list is dropped silently.
                    if (auto record = cvhooks::corvaneData(self)) record->setTasks(items);
                })
        .method("events", [](MCMessage* self) { return itemsOf(self, false); })
        .method("eventCount", [](MCMessage* self) { return countOf(itemsOf(self, false)); })
        .method("setEvents:",
                [](MCMessage* self, Items items) {
                    if (auto record = cvhooks::corvaneData(self)) record->setEvents(items);
                })
        .method("toDoDictionaries", [](MCMessage* self) { return dictionariesOf(itemsOf(self, true)); })
        .method("eventDictionaries", [](MCMessage* self) { return dictionariesOf(itemsOf(self, false)); })
        .method("addICalToDo:", [](MCMessage* self, CVCalendarItemRef item) { addItem(self, true, item); })
        .method("addICalEvent:", [](MCMessage* self, CVCalendarItemRef item) { addItem(self, false, item); })
        .method("deleteICalToDo:", [](MCMessage* self, CVCalendarItemRef item) { deleteItem(self, true, item); })
        .method("deleteICalEvent:", [](MCMessage* self, CVCalendarItemRef item) { deleteItem(self, false, item); })
        .method("deleteCalTaskWithUID:updateCalendarStore:",
                [](MCMessage* self, std::string uid, bool update) { deleteWithUID(self, true, uid, update); })
        .method("deleteCalEventWithUID:updateCalendarStore:",
                [](MCMessage* self, std::string uid, bool update) { deleteWithUID(self, false, uid, update); })
        .method("updateCalTaskWithUID:updateCalendarStore:",
                [](MCMessage* self, std::string uid, bool) { updateWithUID(self, true, uid); })
        .method("updateCalEventWithUID:updateCalendarStore:",
                [](MCMessage* self, std::string uid, bool) { updateWithUID(self, false, uid); })
        .method("corvaneDeleteAllToDos", [](MCMessage* self) { deleteAll(self, true); })
        .method("corvaneDeleteAllEvents", [](MCMessage* self) { deleteAll(self, false); })
        .method("corvaneRefreshDataFromICal", [](MCMessage*) { return false; });
}
