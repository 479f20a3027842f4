// Sorting of the host's message list: the content controller's sort order and rows, the table
// manager's sort column and header, the viewing options and stored attributes kept per mailbox,
// and the viewer's search field.
#include <algorithm>
#include <any>
#include <cctype>

#include "platform/appkit/TableHeaderView.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mail/ui/MessageListSortingMethods.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// A negative or too large index gives null instead of reading outside the list. The sign is tested
// first, because a negative value cast to size_t would become a huge index.
MessageRef rowAt(MessageListContentController* self, int64_t i) {
    return i >= 0 && i < static_cast<int64_t>(self->messages.size()) ? self->messages[static_cast<size_t>(i)] : nullptr;
}

// Works byte by byte on its own copy of the text. The unsigned char parameter matters, since
// std::tolower is undefined for negative values, which a plain char may hold for bytes above 127.
// In the C locale only A to Z change, so accented letters match only in the same case.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The key of a mailbox in the viewing-options file.
std::string optionsKey(const MailboxRef& mailbox) {
    // The URL is the preferred key, and the name stands in when the URL is empty. A null mailbox
    // gives an empty key, so callers test for null before they compare keys.
    if (!mailbox) return "";
    const std::string url = mailbox->URLString();
    return url.empty() ? mailbox->mailboxName() : url;
}

// An empty path, an absent file, an unparsable list and a root that is not a dictionary all come
// back as an empty dictionary. Callers can therefore look up a mailbox or add an entry without a
// check of their own.
ns::Dictionary readOptionsFile(const std::string& path) {
    if (path.empty() || !ns::fileExists(path)) return {};
    auto plist = ns::readPropertyListFile(path);
    return plist && plist->isDictionary() ? plist->asDictionary() : ns::Dictionary{};
}

ObjectRef listObject(TableViewManager* self) { return self->listObject(); }

// Up to 10.9 the table manager hands its sort to the mega mall's current mini mall, whose filter
// sorts the rows by the host's own columns.
std::shared_ptr<MessageMall> setMiniMallSort(TableViewManager* self, std::optional<std::string> order, bool ascending) {
    // Only stores the sort and leaves the rows as they are, so the caller decides what triggers
    // the sorting. Null means that there is no current mini mall of the expected type, and both
    // callers then stop.
    auto mini = std::dynamic_pointer_cast<MessageMall>(objc::send<ObjectRef>(self->megaMall, "currentMiniMall"));
    if (!mini) return nullptr;
    mini->sortOrder = std::move(order);
    mini->ascending = ascending;
    return mini;
}

// For a change of sort on rows that stay the same. The setMailboxes:isSettingUpUI: path uses
// setMiniMallSort alone, because the mega mall sorts there once it has the mailboxes.
void sortCurrentMiniMall(TableViewManager* self, std::optional<std::string> order, bool ascending) {
    if (auto mini = setMiniMallSort(self, std::move(order), ascending)) objc::send(mini->filter, "_sortRows");
}

// valueForKey: / setValue:forKey: of the private search caches of a list object.
// GCC 12 takes the key, a string moved in through std::function, for maybe uninitialised (a false
// alarm, as in MCMessage's valueForKey:); silenced for this definition only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class L>
void addSearchCacheKeys(objc::ClassBuilder& builder) {
    // Serves both MessageMall and MessageListContentController, which name their two cache fields
    // alike. A class passed as L needs originalByMessageID and copiesByMessageID.
    builder
        .method("valueForKey:",
                [](L* self, std::string key) -> std::any {
                    // The cache itself is shared, not its contents copied, so whoever asks for it
                    // must take its lock before touching the messages in it.
                    if (key == "_originalMessageByMessageID") return self->originalByMessageID;
                    if (key == "_messageCopiesByMessageID") return self->copiesByMessageID;
                    throw objc::UnrecognizedSelector("valueForKey: not key value coding-compliant for " + key);
                })
        .method("setValue:forKey:", [](L* self, std::any value, std::string key) {
            // The pointer form of any_cast gives null on a mismatch instead of throwing, and it
            // matches the exact type only. A value wrapped as some other pointer type is refused
            // even if it points to a cache.
            auto* cache = std::any_cast<MessageSearchCacheRef>(&value);
            // A null cache is refused before the key is looked at, so a field cannot be emptied
            // through this method.
            if (!cache || !*cache) throw objc::UnrecognizedSelector("setValue:forKey: takes a search cache for " + key);
            if (key == "_originalMessageByMessageID")
                self->originalByMessageID = *cache;
            else if (key == "_messageCopiesByMessageID")
                self->copiesByMessageID = *cache;
            else
                throw objc::UnrecognizedSelector("setValue:forKey: not key value coding-compliant for " + key);
        });
}
#pragma GCC diagnostic pop

// The rows a search narrows and the mall whose caches it fills, by release.
struct SearchedList {
    // Points into the manager's own list, so assigning through it changes the rows shown. Use it
    // within the call that obtained it and do not store it.
    MessageList* rows;
    // May be null, in which case the search still narrows the rows and just records nothing.
    MessageSearchCacheRef cache;
    ObjectRef sorter;  // sent _sortRows
};

// Searching, showing found messages and clearing all come through here, so on a given release they
// act on the same rows and sorter. From 10.12 these belong to the content controller, on 10.10 and
// 10.11 to the mall, and before that to the mega mall.
SearchedList searchedList(TableViewManager* self) {
    if (hostOSMinorVersion() >= 12)
        return {&self->rows(), self->contentController->originalByMessageID, self->contentController->provider};
    if (hostOSMinorVersion() >= 10) return {&self->rows(), self->mall->originalByMessageID, self->mall->filter};
    auto mega = self->megaMall;
    // Made on the first search and kept for later ones, so found messages collect in one cache.
    // Only the cache is taken from this mall; the sorting goes to the filter of the mega mall's
    // miniMall.
    if (!mega->searchMiniMall) mega->searchMiniMall = MessageMall::make();
    return {&self->rows(), mega->searchMiniMall->originalByMessageID, mega->miniMall->filter};
}

// Narrows the shown rows to those whose subject or sender holds the text, keeps the found
// messages by Message-ID, and lists them newest first.
void narrowRows(TableViewManager* self, const std::string& typed) {
    // The search methods of every release end here, whatever form their arguments take. Empty text
    // is found at position 0 of any string, so it keeps all rows.
    SearchedList list = searchedList(self);
    const std::string text = lowered(typed);
    // Only the first search stores the full list, and each later one filters that stored list
    // again. With 100 rows, if "inv" leaves 8, a following "in" looks through all 100 and can
    // bring rows back.
    if (!self->rowsBeforeSearch) self->rowsBeforeSearch = *list.rows;
    MessageList found;
    for (const auto& m : *self->rowsBeforeSearch)
        if (lowered(m->subject()).find(text) != std::string::npos ||
            lowered(objc::send<std::string>(m, "sender")).find(text) != std::string::npos)
            found.push_back(m);
    // The lock covers just the writes to the shared cache and is released before the messages
    // below are sent, so a method they reach may take it again.
    if (list.cache) {
        std::lock_guard guard(list.cache->lock);
        // Entries from earlier searches stay, and of two found messages with the same Message-ID
        // header the later one in the list wins.
        for (const auto& m : found) list.cache->messages[m->messageIDHeader()] = m;
    }
    *list.rows = std::move(found);
    // Column 3 is the date received, and false means descending, hence newest first. This also
    // changes the manager's stored sort column and direction, which clearSearch does not put back.
    objc::send(self, "setSortColumn:ascending:", int64_t{3}, false);
    // Needed even after the sort was set: the content controller's
    // setSortOrder:ascending:viewingState: returns early when order and direction are unchanged,
    // which would leave the newly assigned rows unsorted.
    objc::send(list.sorter, "_sortRows");
}

// Only the last suggestion counts; tokens before it do not narrow the search. No suggestions give
// an empty string, which in narrowRows matches every row.
std::string lastTokenText(const ns::Array& suggestions) {
    return suggestions.empty() ? std::string() : suggestions.back()["text"].stringValue();
}

}  // namespace

// The template above is local to the unnamed namespace, so this is how code outside it gets the
// two key methods onto the mall's class.
objc::ClassBuilder& addMallSearchCacheMethods(objc::ClassBuilder& builder) {
    addSearchCacheKeys<MessageMall>(builder);
    return builder;
}

// The static local is built on the first call, and C++ guarantees that this happens once even with
// several threads, so the class is registered a single time.
objc::Class MailboxViewingOptions::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MailboxViewingOptions", "NSObject")
            .instancesAre<MailboxViewingOptions>()
            .method("primarySortOrder", [](MailboxViewingOptions* self) { return self->primarySortOrder; })
            .method("setPrimarySortOrder:",
                    [](MailboxViewingOptions* self, MessageSortOrderRef order) {
                        // Null is accepted and means that no sort is stored. The code that reads
                        // the options tests for it and falls back to the received date, ascending.
                        self->primarySortOrder = std::move(order);
                    })
            .method("mailbox", [](MailboxViewingOptions* self) { return self->mailbox; })
            .method("organizeByConversation", [](MailboxViewingOptions* self) { return self->organizeByConversation; })
            .method("mailboxViewingState", [](MailboxViewingOptions* self) { return self->viewingState; })
            .registerClass();
    return cls;
}

// Sets the mailbox only. The sort order must be filled in afterwards, by showMailbox from the
// stored entry or by writeAttributesToViewingOptions: from the current state.
std::shared_ptr<MailboxViewingOptions> MailboxViewingOptions::make(MailboxRef mailbox) {
    auto options = objc::createInstance<MailboxViewingOptions>(cls());
    options->mailbox = std::move(mailbox);
    return options;
}

objc::Class SortBarButton::cls() {
    static objc::Class cls = objc::ClassBuilder("SortBarButton", "NSObject")
                                 .instancesAre<SortBarButton>()
                                 .method("setPopUpMenu:",
                                         [](SortBarButton* self, std::shared_ptr<appkit::Menu> menu) {
                                             // The two numbers bound the minor versions the method
                                             // belongs to, here up to 10.9. With one number, as in
                                             // mainProvider below, there is no upper bound.
                                             requireHostOS("setPopUpMenu:", 0, 9);
                                             self->menu = std::move(menu);
                                         })
                                 .method("popUpMenu", [](SortBarButton* self) { return self->menu; })
                                 .registerClass();
    return cls;
}

// Takes and returns the same builder, so the caller can go on chaining methods after these.
objc::ClassBuilder& addContentControllerSortMethods(objc::ClassBuilder& builder) {
    using C = MessageListContentController;
    addSearchCacheKeys<C>(builder);
    return builder.method("sortOrder", [](C* self) { return self->sortOrder; })
        .method("isSortedAscending", [](C* self) { return self->ascending; })
        .method("setSortOrder:ascending:viewingState:",
                [](C* self, std::optional<std::string> order, bool ascending, ns::Value) {
                    // The same order in the same direction: the rows are in order already.
                    if (order == self->sortOrder && ascending == self->ascending) return;
                    // Order and direction must both be stored before _sortRows is sent, because
                    // that message carries no sort of its own.
                    self->sortOrder = std::move(order);
                    self->ascending = ascending;
                    objc::send(self->provider, "_sortRows");
                })
        .method(
            "setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:initialViewingState:"
            "filterPredicate:",
            [](C* self, std::vector<std::string>, std::optional<std::string> order, bool ascending, bool, bool,
               ns::Value, std::string) {
                requireHostOS(
                    "setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                    "initialViewingState:filterPredicate:",
                    12);
                // Unlike setSortOrder:ascending:viewingState:, this sorts even when nothing
                // changed. Showing a mailbox has just replaced the rows, so an unchanged order
                // says nothing about whether they are sorted. The names, threading, deleted flag,
                // viewing state and predicate are not used.
                self->sortOrder = std::move(order);
                self->ascending = ascending;
                objc::send(self->provider, "_sortRows");
            })
        .method("provider",
                [](C* self) -> ObjectRef {
                    requireHostOS("provider", 12, 12);
                    return self->provider;
                })
        .method("mainProvider",
                [](C* self) -> ObjectRef {
                    // The same object as provider gives on 10.12; only the selector differs from
                    // 10.13 on.
                    requireHostOS("mainProvider", 13);
                    return self->provider;
                })
        .method("orderedObjects",
                [](C* self) {
                    requireHostOS("orderedObjects", 12, 12);
                    // The lambda's deduced return type is a value, so the caller gets its own list
                    // and cannot reorder the shown rows through it.
                    return self->messages;
                })
        .method("objectInOrderedObjectsAtIndex:",
                [](C* self, int64_t i) {
                    requireHostOS("objectInOrderedObjectsAtIndex:", 12, 12);
                    return rowAt(self, i);
                })
        .method("orderedObjectsAtIndexes:",
                [](C* self, std::vector<int64_t> indexes) {
                    // Indexes outside the list are dropped, so the result can be shorter than the
                    // request and its positions need not line up with it. With 5 rows, {1, 7, 3}
                    // gives rows 1 and 3, in that order.
                    requireHostOS("orderedObjectsAtIndexes:", 12, 12);
                    MessageList out;
                    for (int64_t i : indexes)
                        if (auto m = rowAt(self, i)) out.push_back(m);
                    return out;
                })
        .method("messageListItems", [](C* self) {
            requireHostOS("messageListItems", 13);
            // Asks for every row through messageListItemsAtIndexes:, so the choice of item for a
            // row stays in that one method. Three rows send {0, 1, 2}, and an empty list sends no
            // indexes.
            std::vector<int64_t> all(self->messages.size());
            for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
            return objc::send<std::vector<ObjectRef>>(self, "messageListItemsAtIndexes:", all);
        });
}

// Takes the builder by value, unlike the content controller's function above, so the caller must
// carry on with the one returned.
objc::ClassBuilder addTableViewManagerSortMethods(objc::ClassBuilder builder) {
    using T = TableViewManager;
    builder
        .method("sortColumn", [](T* self) { return self->sortColumnNumber; })
        // From 10.10 the list's own direction.
        .method("isSortedAscending",
                [](T* self) {
                    return hostOSMinorVersion() >= 10 ? objc::send<bool>(listObject(self), "isSortedAscending")
                                                      : self->sortedAscending;
                })
        .method("setSortColumn:ascending:",
                [](T* self, int64_t column, bool ascending) {
                    // A column without a sort order is turned away before anything is stored, so
                    // the current sort and header stay as they were.
                    auto order = hostSortOrderOfColumn(column);
                    if (!order) return;  // not a column the host sorts by
                    // Both fields are kept from 10.10 too, although the list has its own direction
                    // by then, because the setMailboxes: methods pass them on when a mailbox is
                    // shown.
                    self->sortColumnNumber = column;
                    self->sortedAscending = ascending;
                    if (hostOSMinorVersion() >= 10)
                        objc::send(listObject(self),
                                   "setSortOrder:ascending:viewingState:", std::optional<std::string>(order), ascending,
                                   ns::Value());
                    else
                        sortCurrentMiniMall(self, order, ascending);
                    // Has to follow the sort, since from 10.10 the header update asks the list
                    // object for its direction and would otherwise get the old one.
                    objc::send(self, "_updateTableHeaderToMatchCurrentSort");
                })
        .method("mailboxSortColumnOrder",
                [](T* self) {
                    requireHostOS("mailboxSortColumnOrder", 10);
                    return self->sortColumnNumber;
                })
        .method("setMailboxSortColumnOrder:",
                [](T* self, int64_t column) {
                    requireHostOS("setMailboxSortColumnOrder:", 10);
                    // Only records the column, the same field that sortColumn reports. Nothing is
                    // sorted and the header does not move until another message asks for it.
                    self->sortColumnNumber = column;
                })
        .method("setMailboxSortColumnOrderAscending:",
                [](T* self, bool ascending) {
                    requireHostOS("setMailboxSortColumnOrderAscending:", 10);
                    // From 10.10 isSortedAscending answers from the list object, so this value
                    // shows there only once a setMailboxes: method has handed it over.
                    self->sortedAscending = ascending;
                })
        .method("setSortColumnOrder:", [](T* self, int64_t column) { self->sortColumnOrder = column; })
        .method("setSortColumnOrderAscending:",
                [](T* self, bool ascending) { self->sortColumnOrderAscending = ascending; })
        .method("_updateTableHeaderToMatchCurrentSort",
                [](T* self) {
                    // Asks through the methods and not the fields, so the direction comes from the
                    // right place on each release. Both values are recorded even when there is no
                    // table to draw them.
                    self->headerSortColumn = objc::send<int64_t>(self, "sortColumn");
                    self->headerAscending = objc::send<bool>(self, "isSortedAscending");
                    if (!self->table) return;
                    // The triangle moves to the sorted column's header and points the sort's way.
                    const std::string sorted = std::to_string(self->headerSortColumn);
                    // Every other column's indicator is cleared, so at most one header shows a
                    // triangle. Identifiers are column numbers as text, so column 3 is compared as
                    // "3".
                    for (const auto& column : self->tableColumns)
                        if (column->identifier != sorted) self->table->setIndicatorImage("", column->identifier);
                    self->table->setIndicatorImage(
                        self->headerAscending ? appkit::AscendingSortIndicator : appkit::DescendingSortIndicator,
                        sorted);
                    self->table->setNeedsDisplay();
                })
        .method("_resetNextMessageTracking", [](T*) {})
        .method("setAwaitingInitialScrollPosition:", [](T*, bool) {})
        .method("setAwaitingInitialSelection:", [](T*, bool) {})
        .method("setScrollFoundSelectionIntoView:", [](T*, bool) {})
        .method("setIsInThreadedMode:", [](T* self, bool threaded) { self->threaded = threaded; })
        .method("setInitialMailboxViewingState:", [](T*, ns::Value) {})
        .method("_mailboxViewingStatePreferringSelection:",
                [](T* self, bool) {
                    // Stays an empty array without a table or a selection, so the "selectedRows"
                    // key is present either way.
                    ns::Array selected;
                    if (self->table)
                        for (long r : self->table->selectedRowIndexes()) selected.emplace_back(static_cast<int64_t>(r));
                    return ns::Value(ns::Dictionary{{"selectedRows", ns::Value(selected)}});
                })
        .method("delegate", [](T*) -> ObjectRef { return nullptr; })
        .method("sortByStringForColumn:",
                [](T*, int64_t column) -> std::string {
                    // Uses the host's column numbers, the same ones setSortColumn:ascending:
                    // takes. A column not named here gives an empty string.
                    switch (column) {
                        case 0:
                            return "Sort by Unread";
                        case 2:
                            return "Sort by Subject";
                        case 3:
                            return "Sort by Date Received";
                        case 5:
                            return "Sort by From";
                        case 11:
                            return "Sort by Mailbox";
                        default:
                            return "";
                    }
                })
        .method("readStoreSpecificAttributesFromMailbox:", [](T*, MailboxRef) {})
        .method("readStoreSpecificAttributesFromDictionary:",
                [](T* self, ns::Dictionary attributes) {
                    requireHostOS("readStoreSpecificAttributesFromDictionary:", 0, 11);
                    const ns::Value order = attributes["SortOrder"];
                    // A missing order, a value that is not a string and a name the host does not
                    // know all fall back to column 3, the date received.
                    self->sortColumnNumber = order.isString() ? hostColumnOfSortOrder(order.asString()).value_or(3) : 3;
                    // The dictionary stores the opposite of the field: a SortedDescending of 1
                    // makes sortedAscending false. writeAttributesToDictionary: reverses it the
                    // same way, so the two must change together.
                    self->sortedAscending = !attributes["SortedDescending"].boolValue();
                    // Threading is kept as text, and only exactly "yes" turns it on; "YES" or a
                    // missing key leaves it off.
                    self->threaded = attributes["DisplayInThreadedMode"].stringValue() == "yes";
                })
        .method("writeAttributesToDictionary:",
                [](T* self, ns::Dictionary* attributes) {
                    requireHostOS("writeAttributesToDictionary:", 0, 11);
                    if (!attributes) return;
                    // A column with no sort order is written as "received-date", so the entry
                    // always names an order. The direction is asked of isSortedAscending, which
                    // from 10.10 is the list's and not the manager's field.
                    const int64_t column =
                        objc::send<int64_t>(self, hostOSMinorVersion() >= 10 ? "mailboxSortColumnOrder" : "sortColumn");
                    (*attributes)["SortOrder"] = ns::Value(hostSortOrderOfColumn(column).value_or("received-date"));
                    (*attributes)["SortedDescending"] =
                        ns::Value(int64_t{objc::send<bool>(self, "isSortedAscending") ? 0 : 1});
                    (*attributes)["DisplayInThreadedMode"] = ns::Value(self->threaded ? "yes" : "no");
                })
        .method("setMailboxes:isSettingUpUI:",
                [](T* self, std::vector<MailboxRef> mailboxes, bool) {
                    requireHostOS("setMailboxes:isSettingUpUI:", 0, 11);
                    // Two lists are built because the releases want different things: the mall
                    // takes names, the mega mall the mailboxes themselves. Null entries are left
                    // out of both, and showMailbox does pass one when it is given no mailbox.
                    std::vector<std::string> names;
                    std::vector<MailboxRef> selected;
                    for (const auto& m : mailboxes)
                        if (m) {
                            names.push_back(m->mailboxName());
                            selected.push_back(m);
                        }
                    if (hostOSMinorVersion() >= 10) {
                        objc::send(self->mall,
                                   "setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                                   "initialViewingState:",
                                   names, hostSortOrderOfColumn(self->sortColumnNumber), self->sortedAscending,
                                   self->threaded, false, ns::Value());
                        // The mall has received the sort together with the mailboxes, so the mini
                        // mall steps below are not for these releases.
                        return;
                    }
                    // Up to 10.9 the mega mall is handed the selected mailboxes (and sorts its mini
                    // mall's rows) in the mailbox's stored sort; a selection it shows as one search
                    // replaces the rows with what the search finds.
                    if (!setMiniMallSort(self, hostSortOrderOfColumn(self->sortColumnNumber), self->sortedAscending))
                        return;
                    // The sort had to be on the mini mall before this, as the mega mall sorts
                    // while it takes the mailboxes. Only the selector's name changes at 10.9; the
                    // argument is the same.
                    objc::send(self->megaMall,
                               hostOSMinorVersion() >= 9 ? "setMailboxes:" : "setMailboxUids:", selected);
                })
        .method("isInThreadedModeExcludingSearch", [](T* self) { return self->threaded; })
        .method("includeDeleted", [](T*) { return false; })
        .method("selectedMailboxes", [](T* self) { return std::vector<MailboxRef>{self->shownMailbox}; })
        .method("writeStoreSpecificAttributesToMailbox:",
                [](T* self, MailboxRef mailbox) {
                    if (!mailbox) return;
                    const int64_t column =
                        objc::send<int64_t>(self, hostOSMinorVersion() >= 10 ? "mailboxSortColumnOrder" : "sortColumn");
                    // Uses the same keys as the attributes dictionary, but the direction is stored
                    // here as a boolean and not as 0 or 1. This changes the mailbox's user info
                    // only; saveMailboxState then sends forceSaveUserInfo.
                    mailbox->setUserInfoObject(ns::Value(hostSortOrderOfColumn(column).value_or("received-date")),
                                               "SortOrder");
                    mailbox->setUserInfoObject(ns::Value(!objc::send<bool>(self, "isSortedAscending")),
                                               "SortedDescending");
                })
        .method("readAttributesFromViewingOptions:",
                [](T* self, MailboxViewingOptionsRef options) {
                    requireHostOS("readAttributesFromViewingOptions:", 12);
                    if (!options) return;
                    auto order = options->primarySortOrder;
                    // The order object may be absent, and a present one may have no name. Either
                    // way the column becomes 3, but the direction of a present order is still
                    // used.
                    auto name = order ? order->sortOrderString() : std::nullopt;
                    const int64_t column = name ? hostColumnOfSortOrder(*name).value_or(3) : 3;
                    self->sortColumnNumber = column;
                    self->sortedAscending = order ? order->ascending() : true;
                    // Sets sortColumnOrder, a separate field from the sortColumnNumber assigned
                    // above, so both hold the column read from the options.
                    objc::send(self, "setSortColumnOrder:", column);
                    objc::send(self, "setIsInThreadedMode:", options->organizeByConversation);
                    // The direction drawn comes from the list object, which this method has not
                    // changed. That is why showMailbox sends the same message again at its end,
                    // after the list has received the sort.
                    objc::send(self, "_updateTableHeaderToMatchCurrentSort");
                })
        .method("writeAttributesToViewingOptions:",
                [](T* self, MailboxViewingOptionsRef options) {
                    requireHostOS("writeAttributesToViewingOptions:", 12);
                    if (!options) return;
                    const int64_t column = objc::send<int64_t>(self, "mailboxSortColumnOrder");
                    // The counterpart of readAttributesFromViewingOptions:. A new order object is
                    // made each time, so one that other code still holds is not altered.
                    options->primarySortOrder =
                        MessageSortOrder::make(hostSortOrderOfColumn(column).value_or("received-date"),
                                               objc::send<bool>(self, "isSortedAscending"));
                    options->organizeByConversation = self->threaded;
                })
        .method("setMailboxes:messageFilterPredicate:isSettingUpUI:",
                [](T* self, std::vector<MailboxRef> mailboxes, std::string predicate, bool) {
                    requireHostOS("setMailboxes:messageFilterPredicate:isSettingUpUI:", 12);
                    // Null mailboxes are skipped, so showing no mailbox sends an empty list of
                    // names. The content controller still takes the sort and orders its rows.
                    std::vector<std::string> names;
                    for (const auto& m : mailboxes)
                        if (m) names.push_back(m->mailboxName());
                    objc::send(self->contentController,
                               "setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                               "initialViewingState:filterPredicate:",
                               names, hostSortOrderOfColumn(self->sortColumnNumber), self->sortedAscending,
                               self->threaded, false, ns::Value(), predicate);
                })
        .method("clearSearch",
                [](T* self) {
                    // Without a search there is no stored list, and going on would read an empty
                    // optional.
                    if (!self->rowsBeforeSearch) return;
                    SearchedList list = searchedList(self);
                    *list.rows = std::move(*self->rowsBeforeSearch);
                    // A moved-from optional still counts as holding a value. Without the reset,
                    // the next search would filter the emptied list and not the rows shown.
                    self->rowsBeforeSearch.reset();
                    // The rows return in the sort now in force, which need not be the one they had
                    // when they were put aside.
                    objc::send(list.sorter, "_sortRows");
                })
        .method("searchForString:in:withOptions:",
                [](T* self, std::string text, int64_t target, int64_t) {
                    requireHostOS("searchForString:in:withOptions:", 0, 10);
                    // The target is only remembered; it does not change which rows are searched or
                    // which fields are compared.
                    self->lastSearchTarget = target;
                    narrowRows(self, text);
                })
        .method("searchForSuggestions:in:withOptions:fromSuggestionsSearchField:",
                [](T* self, ns::Array suggestions, int64_t target, int64_t, ObjectRef) {
                    requireHostOS("searchForSuggestions:in:withOptions:fromSuggestionsSearchField:", 9, 11);
                    self->lastSearchTarget = target;
                    // From here on this is the same search as searchForString:in:withOptions:,
                    // with the text taken from the last suggestion.
                    narrowRows(self, lastTokenText(suggestions));
                })
        .method("searchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:",
                [](T* self, ns::Array suggestions, int64_t target, int64_t, ObjectRef, std::string) {
                    requireHostOS("searchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:",
                                  12);
                    self->lastSearchTarget = target;
                    narrowRows(self, lastTokenText(suggestions));
                });
    return builder;
}

// ---- Showing a mailbox -------------------------------------------------------------------------

void TableViewManager::saveMailboxState() {
    // Writes the shown mailbox's sort twice: into its own user info, and into the viewing-options
    // file if one is set. It reads the manager's current state, so it must run before another
    // mailbox's settings are loaded.
    if (!shownMailbox) return;
    objc::send(this, "writeStoreSpecificAttributesToMailbox:", shownMailbox);
    // Must come after the attributes are written, or the save would miss them.
    objc::send(shownMailbox, "forceSaveUserInfo");
    if (viewingOptionsFile.empty()) return;
    ns::Dictionary entry;
    if (hostOSMinorVersion() < 12) {
        // Before 10.12 a mailbox's list settings are an attributes dictionary.
        objc::send(this, "writeAttributesToDictionary:", &entry);
    } else {
        // A temporary object that carries the settings through the same method the host's options
        // use; just its values go into the entry.
        auto options = MailboxViewingOptions::make(shownMailbox);
        objc::send(this, "writeAttributesToViewingOptions:", options);
        entry["OrganizeByConversation"] = ns::Value(options->organizeByConversation);
        if (options->primarySortOrder) {
            // An order without a name leaves out the "SortOrder" key, and showMailbox then reads
            // it as "received-date". The direction is written regardless.
            if (auto s = options->primarySortOrder->sortOrderString()) entry["SortOrder"] = ns::Value(*s);
            entry["SortedAscending"] = ns::Value(options->primarySortOrder->ascending());
        }
    }
    // The whole file is read again and only this mailbox's entry replaced, so the settings of
    // other mailboxes survive the write.
    ns::Dictionary all = readOptionsFile(viewingOptionsFile);
    all[optionsKey(shownMailbox)] = ns::Value(std::move(entry));
    // The directory may not exist at the first save, so it is created before the file is written.
    ns::createDirectory(ns::deletingLastPathComponent(viewingOptionsFile), true);
    ns::writePropertyListFile(viewingOptionsFile, ns::Value(all));
}

void TableViewManager::showMailbox(const MailboxRef& mailbox, MessageList messages) {
    // Saves before anything below changes shownMailbox or the sort fields, since those are what
    // gets saved. Showing the same mailbox again, judged by its key, neither saves nor reloads, so
    // a refresh keeps the current sort.
    if (shownMailbox && mailbox && optionsKey(shownMailbox) != optionsKey(mailbox)) saveMailboxState();
    // The mailbox left has kept its open conversations above; the rows shown next start ungrouped.
    if (groups) {
        // Both maps are keyed by row number, so entries left over from the old list would attach
        // its conversations to unrelated rows of the new one.
        groups->conversations.clear();
        groups->memberRows.clear();
    }
    // Drops the rows put aside by a search in the previous list; otherwise a later clearSearch
    // would bring them back into this one.
    rowsBeforeSearch.reset();
    // Also entered when either mailbox is null. A null mailbox becomes the shown one, but no
    // settings are read for it.
    if (!shownMailbox || !mailbox || optionsKey(shownMailbox) != optionsKey(mailbox)) {
        shownMailbox = mailbox;
        if (mailbox) objc::send(mailbox, "_loadUserInfo");
        if (mailbox && hostOSMinorVersion() >= 12) {
            auto options = MailboxViewingOptions::make(mailbox);
            const ns::Value stored = readOptionsFile(viewingOptionsFile)[optionsKey(mailbox)];
            if (stored.isDictionary()) {
                options->organizeByConversation = stored["OrganizeByConversation"].boolValue();
                const ns::Value ascending = stored["SortedAscending"];
                // A missing direction counts as ascending and only a stored false gives
                // descending. An entry with just "OrganizeByConversation" thus sorts by received
                // date, oldest first.
                options->primarySortOrder = MessageSortOrder::make(
                    stored["SortOrder"].isString() ? stored["SortOrder"].asString() : std::string("received-date"),
                    ascending.isNull() || ascending.boolValue());
            } else {
                // The default for a mailbox without an entry. Setting it explicitly keeps the
                // previous mailbox's sort from carrying over.
                options->primarySortOrder = MessageSortOrder::make(std::string("received-date"), true);
            }
            objc::send(this, "readAttributesFromViewingOptions:", options);
        } else if (mailbox) {
            const ns::Value stored = readOptionsFile(viewingOptionsFile)[optionsKey(mailbox)];
            // An empty dictionary is sent when nothing is stored, so the defaults are applied in
            // that method and replace the previous mailbox's column and threading.
            objc::send(this, "readStoreSpecificAttributesFromDictionary:",
                       stored.isDictionary() ? stored.asDictionary() : ns::Dictionary{});
        }
        if (mailbox) objc::send(this, "readStoreSpecificAttributesFromMailbox:", mailbox);
    }
    // The rows go in before the setMailboxes: message, because that message ends in a sort, which
    // has to run over the new rows.
    showMessages(std::move(messages));
    if (hostOSMinorVersion() >= 12)
        objc::send(this, "setMailboxes:messageFilterPredicate:isSettingUpUI:", std::vector<MailboxRef>{mailbox},
                   std::string(), false);
    else
        objc::send(this, "setMailboxes:isSettingUpUI:", std::vector<MailboxRef>{mailbox}, false);
    // Comes after the sorting, so the table reads the rows in their final order.
    objc::send(table, "reloadData");
    if (hostOSMinorVersion() >= 12)
        objc::send(this, "messageListContentControllerDidFinishLoading:",
                   std::static_pointer_cast<objc::Object>(contentController));
    else
        objc::send(this, "mallFinishedLoading:", std::static_pointer_cast<objc::Object>(mall));
    // The header shows the sort the mailbox came with.
    objc::send(this, "_updateTableHeaderToMatchCurrentSort");
}

// Shows messages that were found elsewhere, where narrowRows filters the rows itself. It keeps the
// current sort column and direction, and clearSearch undoes it in the same way.
void TableViewManager::showFound(MessageList found) {
    SearchedList list = searchedList(this);
    // A list already put aside is left alone, so results that follow other results do not replace
    // the mailbox's full list.
    if (!rowsBeforeSearch) rowsBeforeSearch = *list.rows;
    // Nulls must go first, as the loop below calls messageIDHeader on each entry.
    std::erase(found, nullptr);
    if (list.cache) {
        std::lock_guard guard(list.cache->lock);
        for (const auto& m : found) list.cache->messages[m->messageIDHeader()] = m;
    }
    *list.rows = std::move(found);
    objc::send(list.sorter, "_sortRows");
    objc::send(table, "reloadData");
}

// Empty text ends the search; other text takes the selector of the running release. All of these
// lead to narrowRows, so the result does not depend on the route.
void TableViewManager::search(const std::string& text) {
    if (text.empty()) {
        objc::send(this, "clearSearch");
    } else if (hostOSMinorVersion() >= 12) {
        // The text is wrapped as a single suggestion under the key "text", which is where
        // lastTokenText looks for it.
        objc::send(this, "searchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:",
                   ns::Array{ns::Value(ns::Dictionary{{"text", ns::Value(text)}})}, int64_t{0}, int64_t{0}, ObjectRef(),
                   std::string());
    } else if (hostOSMinorVersion() >= 9) {
        objc::send(this, "searchForSuggestions:in:withOptions:fromSuggestionsSearchField:",
                   ns::Array{ns::Value(ns::Dictionary{{"text", ns::Value(text)}})}, int64_t{0}, int64_t{0},
                   ObjectRef());
    } else {
        objc::send(this, "searchForString:in:withOptions:", text, int64_t{0}, int64_t{0});
    }
    // The search and clear methods change the rows without reloading the table, so it is done here
    // for every branch.
    objc::send(table, "reloadData");
}

}  // namespace mail
