/*
 * Runs the message list: a table that asks a manager, by runtime message, for its row count,
 * heights, views, cell values and backgrounds, and the list objects that hold the messages.
 * TableViewManager::make creates these parts and wires the table's callbacks to the manager
 * through weak pointers. showMessages then stores the rows, rebuilds the columns, applies the
 * saved column settings and reloads, in that order. Reads pick a list object by the host's minor
 * version, while setRows writes the same messages to each of them, so either choice finds the same
 * rows.
 */
#include "platform/mail/ui/MailTableView.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/appkit/FittedAttachmentCell.h"
#include "platform/appkit/FontArchive.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Text.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/ui/MessageListSortingMethods.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/appkit/ScrollView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

// The host's own columns: identifier, title, width, shown by default, position.
struct HostColumn {
    // Identifiers are column numbers in decimal text: lookups that receive a number compare
    // std::to_string(column) with this field.
    const char* identifier;
    const char* title;
    double width;
    bool visible;
};
// The order matters: an entry's index is the position of a column with no saved one. Without
// preferences the list shows "0", "5", "2", "3" and hides "11".
const std::vector<HostColumn>& hostColumns() {
    static const std::vector<HostColumn> columns{{"0", "", 20, true},
                                                 {"5", "From", 150, true},
                                                 {"2", "Subject", 250, true},
                                                 {"3", "Date Received", 120, true},
                                                 {"11", "Mailbox", 100, false}};
    return columns;
}

// Built afresh on each call, so the font is looked up again for each text and no cached copy has
// to be refreshed when the preference changes.
appkit::TextAttributes listAttributes() {
    appkit::TextAttributes a;
    a.font = messageListFont();
    a.foregroundColor = appkit::Color::blackColor();
    appkit::ParagraphStyle truncating;
    truncating.lineBreakMode = appkit::LineBreakMode::TruncatingTail;
    a.paragraphStyle = truncating;
    return a;
}

// Null for a row outside the list. The negative check comes first because -1 would pass the signed
// upper bound test and then turn into a huge index when cast to size_t.
MessageRef messageOfRow(TableViewManager* self, int64_t row) {
    if (row < 0) return nullptr;
    const auto& messages = self->rows();
    return row < static_cast<int64_t>(messages.size()) ? messages[static_cast<size_t>(row)] : nullptr;
}

// A column as the table shows it, else as the manager knows it.
MessageListColumnRef columnNamed(TableViewManager* self, const std::string& identifier) {
    // The table is asked first because it can hold columns added through addTableColumn: that the
    // manager's list lacks. The manager's list in turn still has the columns that arrangeColumns
    // left out of the table.
    if (self->table)
        if (auto c = self->table->columnWithIdentifier(identifier)) return c;
    for (const auto& c : self->tableColumns)
        if (c->identifier == identifier) return c;
    return nullptr;
}

// The name under which a width is saved for one combination of modes. Threaded with the mailbox
// column shown gives "widthThreadedWithLocation"; with none of the three set it is plain "width".
// The parts must keep this order, or widths already saved are no longer found.
std::string widthKey(bool threaded, bool searching, bool locationVisible) {
    return std::string("width") + (threaded ? "Threaded" : "") + (searching ? "Searching" : "") +
           (locationVisible ? "WithLocation" : "");
}

// Settings are nested by mailbox type, keyed by its decimal text, then by column identifier. A
// type with no settings gives an empty dictionary, which callers read as the host's defaults. The
// result is a copy, since the dictionary read from the file ends with this call.
ns::Dictionary preferencesOfType(const MessageListColumnManager* manager, int64_t type) {
    const ns::Dictionary all = manager->preferences();
    auto found = all.find(std::to_string(type));
    return found != all.end() ? found->second.asDictionary() : ns::Dictionary{};
}

}  // namespace

appkit::Font messageListFont() {
    const ns::Dictionary host = ns::UserDefaults::standardDictionaryRepresentation();
    auto found = host.find("MessageListFont");
    // Two checks stand before the stored font is used: the value must be data, and the data must
    // unarchive to a font. If either fails, the list gets the system font at 12 points.
    if (found != host.end() && found->second.isData())
        if (auto font = appkit::unarchivedFont(found->second.asData())) return *font;
    return appkit::Font::systemFontOfSize(12);
}

// ---- Cells and the table -----------------------------------------------------------------------

objc::Class MessageListCell::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageListCell", "NSObject").instancesAre<MessageListCell>().registerClass();
    return cls;
}

std::shared_ptr<MessageListCell> MessageListCell::make() { return objc::createInstance<MessageListCell>(cls()); }

objc::Class MailTableView::cls() {
    // The static's initialiser does the registration, so it runs once, on the first call, and
    // later calls answer the same class.
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MailTableView", appkit::TableView::cls());
        addTableRowMethods(builder);
        return builder.instancesAre<MailTableView>()
            .method("reloadData",
                    [](MailTableView* self) {
                        // The rich layout's rows each have their own height; the classic rows one.
                        self->rich = richMessageListIsOn();
                        // Must follow the assignment to rich, which decides whether one column or
                        // the classic set is built, and precede the base reload, which then works
                        // with the new columns.
                        self->syncColumns();
                        // The rich rows have no columns to head.
                        self->setHeaderHidden(self->rich);
                        // Installed once and kept while the layout stays rich. The closure belongs
                        // to the table, so it holds the table weakly; a strong pointer would keep
                        // the table alive for good. It sends heightOfRow: instead of computing a
                        // height, so a replaced method decides.
                        if (self->rich && !self->heightOfRow)
                            self->heightOfRow = [weak = self->weak_from_this()](long row) {
                                auto table = std::static_pointer_cast<MailTableView>(weak.lock());
                                return table ? objc::send<double>(table, "heightOfRow:", static_cast<int64_t>(row))
                                             : 17.0;
                            };
                        // After a switch back to the classic layout the closure would still give
                        // each row its own height, so it is cleared before the base class reloads.
                        if (!self->rich) self->heightOfRow = nullptr;
                        self->appkit::TableView::reloadData();
                    })
            .method(
                "reloadDataForRowIndexes:columnIndexes:",
                [](MailTableView* self, std::vector<int64_t> rows, std::vector<int64_t>) {
                    // Rows outside the table are skipped.
                    self->lastReloadedRows.clear();
                    // With 5 rows, {-1, 2, 2, 9} becomes {2, 2}: order and duplicates are kept.
                    // The column indexes play no part, so the request covers whole rows.
                    for (int64_t r : rows)
                        if (r >= 0 && r < self->rowCount()) self->lastReloadedRows.push_back(r);
                    self->reloadRows(std::vector<long>(self->lastReloadedRows.begin(), self->lastReloadedRows.end()));
                    self->setNeedsDisplay();
                })
            .method("viewAtColumn:row:makeIfNecessary:",
                    [](MailTableView* self, int64_t column, int64_t row, bool make) {
                        return self->viewAtColumn(column, row, make);
                    })
            .method("rowForView:",
                    [](MailTableView* self, std::shared_ptr<appkit::View> view) -> int64_t {
                        return self->rowForView(view.get());
                    })
            .method("addTableColumn:",
                    [](MailTableView* self, MessageListColumnRef column) {
                        // Works on a copy and hands it to setColumns, so the base table's columns
                        // are rebuilt too. An identifier already present is not refused; lookups
                        // by identifier then find the earlier column.
                        auto columns = self->columns();
                        columns.push_back(std::move(column));
                        self->setColumns(std::move(columns));
                    })
            .method("tableColumnWithIdentifier:",
                    [](MailTableView* self, std::string identifier) { return self->columnWithIdentifier(identifier); })
            .method("columnWithIdentifier:",
                    [](MailTableView* self, std::string identifier) -> int64_t {
                        // The index counts the message list columns, not the base table's. In the
                        // rich layout the base table has a single column, so this index does not
                        // apply to it.
                        const auto& columns = self->columns();
                        for (size_t i = 0; i < columns.size(); ++i)
                            if (columns[i]->identifier == identifier) return static_cast<int64_t>(i);
                        return -1;
                    })
            .method("selectedRowIndexes",
                    [](MailTableView* self) {
                        return std::vector<int64_t>(self->selectedRowIndexes().begin(),
                                                    self->selectedRowIndexes().end());
                    })
            .method("heightOfRow:",
                    [](MailTableView* self, int64_t row) {
                        // End of the height path: the rich layout's closure sends heightOfRow:,
                        // which passes the question to the manager when its callback is set and
                        // otherwise answers the uniform row height.
                        return self->heightOfRowFromDelegate ? self->heightOfRowFromDelegate(row) : self->rowHeight();
                    })
            .registerClass();
    }();
    return cls;
}

std::shared_ptr<MailTableView> MailTableView::make(appkit::Rect frame) {
    auto table = objc::createInstance<MailTableView>(cls());
    table->setFrame(frame);
    return table;
}

// The column objects are shared with the caller, not copied, so a width or title changed on one
// later takes effect at the next syncColumns.
void MailTableView::setColumns(std::vector<MessageListColumnRef> columns) {
    columns_ = std::move(columns);
    syncColumns();
}

MessageListColumnRef MailTableView::columnWithIdentifier(const std::string& identifier) const {
    for (const auto& c : columns_)
        if (c->identifier == identifier) return c;
    return nullptr;
}

// Rebuilds the base table's columns from the column objects. Those can be changed directly without
// telling the table, which is why each reload and each draw comes through here first.
void MailTableView::syncColumns() {
    removeAllTableColumns();
    // The rich column fills the table less the cell spacing but stays at least 100 wide: with a
    // spacing of 3, a 900 wide table gives 897 and a 60 wide one gives 100.
    if (rich) {
        // One column: each row is one view of the message.
        addTableColumn({kRichColumnIdentifier, "", std::max(100.0, frame().size.width - intercellSpacing().width)});
        return;
    }
    for (const auto& c : columns_) {
        // A column with resizing mask 0 is held between its minimum and maximum, which must be in
        // order for std::clamp. Any other column has only a lower bound: a width of 30 with a
        // minimum of 40 is laid out at 40.
        const double width =
            c->resizingMask == 0 ? std::clamp(c->width, c->minWidth, c->maxWidth) : std::max(c->width, c->minWidth);
        addTableColumn({c->identifier, c->title, width});
    }
}

void MailTableView::drawRect(const appkit::Rect& dirty) {
    syncColumns();
    appkit::TableView::drawRect(dirty);
}

void MailTableView::viewWillDraw() {
    syncColumns();
    appkit::TableView::viewWillDraw();
    // A selected row's view shows itself highlighted.
    for (const auto& [row, view] : rowViews())
        if (auto cell = std::dynamic_pointer_cast<RichMessageCellView>(view)) {
            const bool on = selectedRowIndexes().count(row) > 0;
            // Redisplay is asked for only when the state really changes; setting it regardless
            // would request another draw from inside every draw pass.
            if (cell->highlighted != on) cell->highlighted = on, cell->setNeedsDisplay();
        }
}

// Stands in for a column in the rich layout, where the manager's view method still expects one. It
// is made on first use, kept, and not put in columns_, so columnWithIdentifier does not find it
// through this method.
MessageListColumnRef MailTableView::richColumn() {
    if (!richColumn_) {
        richColumn_ = std::make_shared<MessageListColumn>();
        richColumn_->identifier = kRichColumnIdentifier;
    }
    return richColumn_;
}

// ---- List objects ------------------------------------------------------------------------------

objc::Class MessageListContentController::cls() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MessageListContentController", "NSObject");
        builder.instancesAre<MessageListContentController>().method(
            "messageListItemsAtIndexes:", [](MessageListContentController* self, std::vector<int64_t> indexes) {
                std::vector<std::shared_ptr<objc::Object>> items;
                for (int64_t i : indexes) {
                    // Indexes outside the list are dropped, so the answer can be shorter than the
                    // request and positions need not match: with 3 messages, {0, 7, 2} gives two
                    // items.
                    if (i < 0 || i >= static_cast<int64_t>(self->messages.size())) continue;
                    // Conversations are keyed by row index. A row with one answers the thread
                    // object itself; an entry holding null counts as an ordinary message.
                    if (auto c = self->groups->conversations.find(i);
                        c != self->groups->conversations.end() && c->second) {
                        items.push_back(c->second);
                        continue;
                    }
                    // A new wrapper is made on each call, so two answers for the same row are
                    // different objects. Compare their messages, not the items.
                    auto item = objc::createInstance<MessageListItem>(MessageListItem::cls());
                    item->message = self->messages[static_cast<size_t>(i)];
                    items.push_back(item);
                }
                return items;
            });
        addContentControllerSortMethods(builder);
        addContentControllerRowMethods(builder);
        return builder.registerClass();
    }();
    return cls;
}

std::shared_ptr<MessageListContentController> MessageListContentController::make() {
    auto controller = objc::createInstance<MessageListContentController>(cls());
    // The provider gets a weak pointer because the controller owns it; a strong one would form a
    // cycle. This is also why it is made here: weak_from_this works only once the controller is
    // held by a shared pointer.
    controller->provider = MessageListContentProvider::make(controller->weak_from_this(), controller.get());
    return controller;
}

namespace {
// Shared by the index accessors below, so they agree on null for an index outside the list.
MessageRef mallRow(MessageMall* self, int64_t i) {
    return i >= 0 && i < static_cast<int64_t>(self->messages.size()) ? self->messages[static_cast<size_t>(i)] : nullptr;
}
}  // namespace

// The unified inbox, as the host's special mailbox class answers it ("+inboxMailbox").
std::shared_ptr<objc::Object> unifiedInbox() {
    // One object for the life of the process, so the inbox can be recognised by comparing
    // pointers.
    static std::shared_ptr<objc::Object> inbox = MFSpecialMailbox::make("unified://inbox");
    return inbox;
}

objc::Class MessageMall::cls() {
    static std::once_flag inboxOnce;
    // Registering the mall also adds a method to the special mailbox class. It has its own once
    // flag, and it happens on the first call of this function, so that call must come before
    // anyone sends inboxMailbox.
    std::call_once(inboxOnce, [] {
        objc::addClassMethod(MFSpecialMailbox::cls(), "inboxMailbox", [](objc::Class) { return unifiedInbox(); });
    });
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MessageMall", "NSObject");
        builder.instancesAre<MessageMall>()
            .method("sortOrder", [](MessageMall* self) { return self->sortOrder; })
            .method("secondarySortOrder", [](MessageMall*) { return std::optional<std::string>("received-date"); })
            .method("isSortedAscending", [](MessageMall* self) { return self->ascending; })
            .method("filter", [](MessageMall* self) -> std::shared_ptr<objc::Object> { return self->filter; })
            .method("arrayOfSortOrders",
                    [](MessageMall* self) {
                        // The direction is asked through the runtime, so a replaced
                        // isSortedAscending also governs the orders built here.
                        const bool ascending = objc::send<bool>(self, "isSortedAscending");
                        SortOrderList orders{MessageSortOrder::make(self->sortOrder, ascending)};
                        // The received date breaks ties, in the same direction as the main order.
                        // A sort order of "subject" gives subject then received-date;
                        // "received-date" gives just one entry. With no sort order set the date is
                        // still added as the second entry.
                        if (self->sortOrder != std::optional<std::string>("received-date"))
                            orders.push_back(MessageSortOrder::make(std::string("received-date"), ascending));
                        return orders;
                    })
            .method("setSortOrder:ascending:viewingState:",
                    [](MessageMall* self, std::optional<std::string> order, bool ascending, ns::Value) {
                        requireHostOS("setSortOrder:ascending:viewingState:", 10, 11);
                        // Setting the order and direction already in force does nothing, which
                        // spares a sort.
                        if (order == self->sortOrder && ascending == self->ascending) return;
                        self->sortOrder = std::move(order);
                        self->ascending = ascending;
                        // Sent after both fields are stored, so that a sort that reads them back
                        // from the mall finds the new values.
                        objc::send(self->filter, "_sortRows");
                    })
            .method("setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:initialViewingState:",
                    [](MessageMall* self, std::vector<std::string>, std::optional<std::string> order, bool ascending,
                       bool, bool, ns::Value) {
                        requireHostOS(
                            "setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:"
                            "initialViewingState:",
                            10, 11);
                        // There is no early return for an unchanged order as in
                        // setSortOrder:ascending:viewingState:, so the rows are sorted on every
                        // call. Of the arguments, the order and the direction are kept.
                        self->sortOrder = std::move(order);
                        self->ascending = ascending;
                        objc::send(self->filter, "_sortRows");
                    })
            .classMethod("expandedMailboxes:",
                         [](objc::Class, std::vector<std::shared_ptr<objc::Object>> selected) { return selected; })
            .method("messageAtIndex:", [](MessageMall* self, int64_t i) -> MessageRef { return mallRow(self, i); })
            .method("filteredMessageAtIndex:",
                    [](MessageMall* self, int64_t i) -> std::shared_ptr<objc::Object> {
                        requireHostOS("filteredMessageAtIndex:", 0, 10);
                        return mallRow(self, i);
                    })
            .method(
                "objectInFilteredMessagesAtIndex:", [](MessageMall* self, int64_t i) -> std::shared_ptr<objc::Object> {
                    requireHostOS("objectInFilteredMessagesAtIndex:", 11, 11);
                    return mallRow(self, i);
                });
        addMallSearchCacheMethods(builder);
        return builder.registerClass();
    }();
    return cls;
}

std::shared_ptr<MessageMall> MessageMall::make() {
    auto mall = objc::createInstance<MessageMall>(cls());
    // As with the content controller's provider, the filter is made once a shared pointer holds
    // the mall, and refers back to it weakly.
    mall->filter = MessageFilter::make(mall->weak_from_this(), mall.get());
    return mall;
}

objc::Class MessageListItem::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageListItem", "NSObject")
            .instancesAre<MessageListItem>()
            .classMethod("messagesFromMessageListItems:",
                         [](objc::Class, std::vector<std::shared_ptr<objc::Object>> items) {
                             // Flattens a mixed list in order: a wrapper gives its message, a bare
                             // message gives itself, and a thread gives its members. A wrapper
                             // followed by a thread of three yields four messages. Null items and
                             // wrappers without a message add nothing.
                             MessageList out;
                             for (const auto& item : items) {
                                 if (auto i = std::dynamic_pointer_cast<MessageListItem>(item); i && i->message)
                                     out.push_back(i->message);
                                 else if (auto m = std::dynamic_pointer_cast<MCMessage>(item))
                                     out.push_back(m);
                                 else if (item && std::dynamic_pointer_cast<MFMessageThread>(item))
                                     for (const auto& member : conversationMembers(item)) out.push_back(member);
                             }
                             return out;
                         })
            .registerClass();
    return cls;
}

// ---- Column manager ----------------------------------------------------------------------------

objc::Class MessageListColumnManager::cls() {
    static objc::Class cls =
        objc::ClassBuilder("MessageListColumnManager", "NSObject")
            .instancesAre<MessageListColumnManager>()
            .method("typeOfMailboxes:multiple:",
                    [](MessageListColumnManager*, std::vector<std::string>, bool* multiple) -> int64_t {
                        // The out parameter is optional. Answering 0 for every selection agrees
                        // with the other users of the settings here, which read type 0 as well.
                        if (multiple) *multiple = false;
                        return 0;
                    })
            .method("_tableColumnPreferencesForMailboxType:",
                    [](MessageListColumnManager* self, int64_t type) { return preferencesOfType(self, type); })
            .method("_widthKeyForMailboxType:isThreaded:isSearching:locationIsVisible:",
                    [](MessageListColumnManager*, int64_t, bool threaded, bool searching, bool location) {
                        return widthKey(threaded, searching, location);
                    })
            .method("_settingForColumn:forKey:forMailboxes:",
                    [](MessageListColumnManager* self, int64_t column, std::string key,
                       std::vector<std::string>) -> ns::Value {
                        // A saved entry decides alone: once a column has one, the host's default
                        // is not consulted, even for a key the entry lacks. Without an entry only
                        // "isVisible" has a default, so "11" answers false, "5" answers true, and
                        // a column that is not the host's answers null.
                        const ns::Dictionary prefs = preferencesOfType(self, 0);
                        auto entry = prefs.find(std::to_string(column));
                        if (entry != prefs.end()) return entry->second[key];
                        if (key != "isVisible") return ns::Value();
                        for (const auto& c : hostColumns())
                            if (std::to_string(column) == c.identifier) return ns::Value(c.visible);
                        return ns::Value();
                    })
            .method(
                "_visibleTableColumnSettingsForMailboxes:multipleMailboxes:ofType:withLastViewedDate:isThreaded:"
                "isSearching:searchTarget:searchField:tableView:",
                [](MessageListColumnManager* self, std::vector<std::string>, bool, int64_t type, double, bool threaded,
                   bool searching, int64_t, std::string, MailTableViewRef) {
                    // The host's own columns only; any other column is another's to add.
                    const ns::Dictionary prefs = preferencesOfType(self, type);
                    // Found before the loop because the mailbox column's visibility is part of the
                    // key for every column's width. Without a saved entry it counts as hidden,
                    // which matches its default.
                    auto location = prefs.find("11");
                    const bool locationVisible = location != prefs.end() && location->second["isVisible"].boolValue();
                    // Sorted by position. A multimap is needed because a saved position can equal
                    // another column's default one; a map would lose one of the two. Equal
                    // positions keep the order of insertion, which is the order of hostColumns().
                    std::multimap<int64_t, std::pair<std::string, ns::Value>> ordered;
                    int64_t defaultPosition = 0;
                    for (const auto& c : hostColumns()) {
                        auto entry = prefs.find(c.identifier);
                        const bool visible = entry != prefs.end() ? entry->second["isVisible"].boolValue() : c.visible;
                        const int64_t position = entry != prefs.end() && entry->second["position"].isNumber()
                                                     ? entry->second["position"].integerValue()
                                                     : defaultPosition;
                        // Counted before the visibility test, so a hidden column still takes up
                        // its place and the defaults of those after it do not shift.
                        ++defaultPosition;
                        if (!visible) continue;
                        ns::Value width = entry != prefs.end()
                                              ? entry->second[widthKey(threaded, searching, locationVisible)]
                                              : ns::Value();
                        // There is no fallback from a mode's own key to plain "width". If "2" has
                        // only "width" saved and the list is threaded, "widthThreaded" is missing
                        // and the column gets the host's 250.
                        if (width.isNull()) width = ns::Value(c.width);
                        ordered.insert({position, {c.identifier, width}});
                    }
                    // Flattened to alternating identifier and width, the form arrangeColumns
                    // reads. With no preferences it is "0", 20, "5", 150, "2", 250, "3", 120.
                    ns::Array out;
                    for (const auto& [position, pair] : ordered) {
                        out.emplace_back(pair.first);
                        out.push_back(pair.second);
                    }
                    return out;
                })
            .registerClass();
    return cls;
}

std::shared_ptr<MessageListColumnManager> MessageListColumnManager::make(std::string path) {
    auto m = objc::createInstance<MessageListColumnManager>(cls());
    m->path_ = std::move(path);
    return m;
}

// Reads the file on every call, so changes written by others are seen and nothing has to be
// invalidated. A missing file, one that cannot be parsed and one whose top level is not a
// dictionary all count as no preferences.
ns::Dictionary MessageListColumnManager::preferences() const {
    if (!ns::fileExists(path_)) return {};
    auto plist = ns::readPropertyListFile(path_);
    return plist && plist->isDictionary() ? plist->asDictionary() : ns::Dictionary{};
}

bool MessageListColumnManager::setColumnVisible(int64_t type, const std::string& identifier, bool visible,
                                                int64_t position, double width) {
    // Reads everything, changes one column and writes everything back, so settings of other types
    // and columns survive. Another write to the file between the read and the write would be lost.
    ns::Dictionary all = preferences();
    ns::Dictionary ofType = all[std::to_string(type)].asDictionary();
    ns::Dictionary entry = ofType[identifier].asDictionary();
    entry["isVisible"] = ns::Value(visible);
    // Visibility is always overwritten, but position and widths are filled in only where absent,
    // so what the user arranged stays. An entry with width 180 keeps it when this is called with
    // 100.
    if (!entry.count("position")) entry["position"] = ns::Value(position);
    if (!entry.count("width")) entry["width"] = ns::Value(width);
    if (!entry.count("widthThreaded")) entry["widthThreaded"] = ns::Value(width);
    // The inner dictionaries are copies, so each must be stored back into its parent, innermost
    // first; otherwise the change would not reach the file.
    ofType[identifier] = ns::Value(entry);
    all[std::to_string(type)] = ns::Value(ofType);
    return ns::writePropertyListFile(path_, ns::Value(all));
}

// ---- Table manager -----------------------------------------------------------------------------

objc::Class TableViewManager::cls() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder = addTableViewManagerSortMethods(objc::ClassBuilder("TableViewManager", "NSObject"));
        addManagerRowMethods(builder);
        addManagerViewMethods(builder);
        addTableViewManagerHeaderMethods(builder);
        return builder.instancesAre<TableViewManager>()
            .method("tableView", [](TableViewManager* self) { return self->table; })
            .method("font", [](TableViewManager*) { return messageListFont(); })
            .method("_tableColumns", [](TableViewManager* self) { return self->tableColumns; })
            .method("setTableColumns:",
                    [](TableViewManager* self, std::vector<MessageListColumnRef> columns) {
                        // Changes the manager's list alone. The table keeps its columns until
                        // arrangeColumns runs and picks from the new list.
                        self->tableColumns = std::move(columns);
                    })
            .method("messageMall",
                    [](TableViewManager* self) -> std::shared_ptr<objc::Object> {
                        // Hosts up to minor version 9 have the mega mall in this place; later ones
                        // answer the plain mall.
                        if (hostOSMinorVersion() <= 9) return self->megaMall;
                        return self->mall;
                    })
            .method("messageListContentController",
                    [](TableViewManager* self) -> std::shared_ptr<objc::Object> { return self->contentController; })
            .method("_setupColumnsForTableView",
                    [](TableViewManager* self) {
                        // Makes new column objects each time, so widths, truncation and image
                        // settings made on the old ones are gone and have to be applied again
                        // afterwards. The table and the manager receive the same objects, hidden
                        // columns included; arrangeColumns narrows the table's set later.
                        std::vector<MessageListColumnRef> columns;
                        for (const auto& c : hostColumns()) {
                            auto column = std::make_shared<MessageListColumn>();
                            column->identifier = c.identifier;
                            column->title = c.title;
                            column->width = c.width;
                            columns.push_back(column);
                        }
                        self->tableColumns = columns;
                        if (self->table) self->table->setColumns(columns);
                    })
            .method("_setupTableColumnWidths",
                    [](TableViewManager* self) {
                        // Equal limits together with mask 0 pin this column: syncColumns clamps it
                        // to 20 whatever its width says, and arrangeColumns does not apply a saved
                        // width to it.
                        for (const auto& c : self->tableColumns)
                            if (c->identifier == "0") c->minWidth = c->maxWidth = 20, c->resizingMask = 0;
                    })
            .method("_configureColumnForEndTruncation:",
                    [](TableViewManager* self, std::string identifier) {
                        if (auto c = columnNamed(self, identifier)) c->truncatesTail = true;
                    })
            .method("_configureColumnForImageCell:alignment:",
                    [](TableViewManager* self, std::string identifier, int64_t alignment) {
                        if (auto c = columnNamed(self, identifier)) c->imageCell = true, c->imageAlignment = alignment;
                    })
            .method("_truncatedAttributedStringForString:message:row:shouldIndent:",
                    [](TableViewManager*, std::string text, MessageRef, int64_t, bool indent) {
                        // The indent is four spaces put in front of the text itself, so it is part
                        // of the string that gets measured and truncated.
                        return appkit::AttributedString(indent ? "    " + text : text, listAttributes());
                    })
            .method("isColumnVisible:",
                    [](TableViewManager* self, int64_t column) {
                        // Tells whether the table holds the column now, whereas
                        // _isColumnVisibleInSettings: asks the preferences. The two can differ
                        // between a change of settings and the next arrangeColumns.
                        return self->table && self->table->columnWithIdentifier(std::to_string(column)) != nullptr;
                    })
            .method("_isColumnVisibleInSettings:",
                    [](TableViewManager* self, int64_t column) {
                        return self->columnManager &&
                               objc::send<ns::Value>(self->columnManager,
                                                     "_settingForColumn:forKey:forMailboxes:", column,
                                                     std::string("isVisible"), self->mailboxes)
                                   .boolValue();
                    })
            .method("numberOfRowsInTableView:",
                    [](TableViewManager* self, MailTableViewRef) -> int64_t {
                        return static_cast<int64_t>(self->rows().size());
                    })
            .method(
                "tableView:objectValueForTableColumn:row:",
                [](TableViewManager* self, MailTableViewRef, MessageListColumnRef column, int64_t row) -> CellValue {
                    MessageRef message = messageOfRow(self, row);
                    // No value is answered for a row outside the list, for a null column, when no
                    // text source is set, or when the text is empty. The cell then stays blank
                    // unless the display method gives it an image.
                    if (!message || !column || !self->hostColumnText) return std::nullopt;
                    const std::string text = self->hostColumnText(message, column->identifier);
                    if (text.empty()) return std::nullopt;
                    return objc::send<appkit::AttributedString>(
                        self, "_truncatedAttributedStringForString:message:row:shouldIndent:", text, message, row,
                        false);
                })
            .method("tableView:willDisplayCell:forTableColumn:row:",
                    [](TableViewManager*, MailTableViewRef, MessageListCellRef, MessageListColumnRef, int64_t) {})
            .registerClass();
    }();
    return cls;
}

std::shared_ptr<TableViewManager> TableViewManager::make(std::shared_ptr<MessageListColumnManager> columns) {
    auto m = objc::createInstance<TableViewManager>(cls());
    m->columnManager = std::move(columns);
    m->contentController = MessageListContentController::make();
    m->mall = MessageMall::make();
    // The manager, the content controller and the mall share one groups object, so conversations
    // recorded through one are seen by the others.
    m->groups = m->contentController->groups;
    m->mall->groups = m->groups;
    m->megaMall = MessageMegaMall::make();
    // The mega mall starts out wrapping this same mall, so older hosts, which read through it, and
    // newer ones reach the same rows.
    m->megaMall->miniMall = m->mall;
    registerMessageListSelectionMethods();
    m->table = MailTableView::make(appkit::makeRect(0, 0, 900, 600));
    // The manager owns the table and the table owns these callbacks, so they must hold the manager
    // weakly; otherwise neither would be freed. Each callback locks the pointer and has an answer
    // for a manager that is gone.
    std::weak_ptr<TableViewManager> weak = std::static_pointer_cast<TableViewManager>(m->shared_from_this());
    m->table->selectionDidChange = [weak] {
        if (auto self = weak.lock()) self->tableSelectionDidChange();
    };
    m->table->heightOfRowFromDelegate = [weak](int64_t row) {
        auto self = weak.lock();
        return self ? objc::send<double>(self, "tableView:heightOfRow:", self->table, row) : 17.0;
    };
    m->table->numberOfRows = [weak]() -> long {
        auto self = weak.lock();
        return self ? objc::send<int64_t>(self, "numberOfRowsInTableView:", self->table) : 0;
    };
    // As loading the list from the viewer's interface file would.
    objc::send(m, "awakeFromNib");
    m->table->viewForRow = [weak](const appkit::TableColumn& drawn, long row) -> std::shared_ptr<appkit::View> {
        auto self = weak.lock();
        if (!self) return nullptr;
        // The column drawn comes from the base table, while the manager's method takes a message
        // list column, so it is mapped back here. The rich column is not in the table's list and
        // is fetched separately. A column that cannot be mapped gets no view.
        MessageListColumnRef column =
            self->table->rich ? self->table->richColumn() : self->table->columnWithIdentifier(drawn.identifier);
        if (!column) return nullptr;
        return objc::send<std::shared_ptr<appkit::View>>(self, "tableView:viewForTableColumn:row:", self->table, column,
                                                         static_cast<int64_t>(row));
    };
    m->table->refillView = [weak](const std::shared_ptr<appkit::View>& view, const appkit::TableColumn&, long row) {
        auto self = weak.lock();
        return self && refillRowView(self.get(), view, row);
    };
    m->table->rowViewWasDropped = [](const std::shared_ptr<appkit::View>& view) {
        // The message lets a dealloc hook run; the memory itself is released with the last shared
        // pointer. Views that do not implement it are skipped.
        if (objc::respondsToSelector(view, "dealloc")) objc::send(view, "dealloc");
    };
    // Each row's background: the colour its delegate answers, filled through the highlight.
    m->table->rowBackgroundDrawer = [weak](long row, const appkit::Rect& rect) {
        auto self = weak.lock();
        if (!self) return;
        // The delegate receives a pointer to a copy, so it may alter the rectangle without
        // changing the area filled below, which uses the original.
        appkit::Rect slot = rect;
        std::optional<ns::Color> colour;
        const int64_t style = objc::send<int64_t>(self, "mailTableView:highlightStyleForRow:inRect:color:", self->table,
                                                  static_cast<int64_t>(row), &slot, &colour);
        // A delegate that sets no colour leaves the background as it is, and its style then has no
        // effect.
        if (colour) objc::send(self->table, "_highlightRect:withColor:usingStyle:", rect, *colour, style);
    };
    // Scrolling the list tells the manager.
    m->scrollObserver = ns::NotificationCenter::defaultCenter().addObserver(
        appkit::ViewBoundsDidChangeNotification, [weak](const ns::Notification& note) {
            auto self = weak.lock();
            if (!self || !self->table) return;
            // The observer hears bounds changes of every clip view, so those of other scroll views
            // are filtered out. The superview is looked up at each notice, which keeps this right
            // if the table is moved into another scroll view.
            auto clip = self->table->superview();
            if (!clip || note.object.asObject<objc::Object>().get() != clip.get()) return;
            objc::send(self, "_tableViewScrolled:", note);
        });
    m->table->cellDrawer = [weak](const appkit::TableColumn& drawn, long row, const appkit::Rect& rect) {
        auto self = weak.lock();
        auto* context = appkit::GraphicsContext::current();
        if (!self || !context) return;
        MessageListColumnRef column = self->table->columnWithIdentifier(drawn.identifier);
        if (!column) return;
        auto value = objc::send<CellValue>(self, "tableView:objectValueForTableColumn:row:", self->table, column,
                                           static_cast<int64_t>(row));
        // A new cell for each drawing, so an image or a size limit set for one row cannot carry
        // over to the next.
        auto cell = MessageListCell::make();
        cell->editable = column->editable;
        // Sent after the value is fetched and before anything is drawn, since this is where a
        // replaced method can set the cell's image. An image takes precedence over the text.
        objc::send(self, "tableView:willDisplayCell:forTableColumn:row:", self->table, cell, column,
                   static_cast<int64_t>(row));
        if (cell->image) {
            const appkit::Size size = cell->image->size();
            // A limit of 0 or less means none. Width and height are limited separately, so
            // proportions may change: a 32 by 32 image with a maximum width of 16 and no maximum
            // height is drawn 16 by 32.
            const double w = cell->maxWidth > 0 ? std::min(size.width, cell->maxWidth) : size.width;
            const double h = cell->maxHeight > 0 ? std::min(size.height, cell->maxHeight) : size.height;
            // Placed at the left edge and centred vertically: an image 11 high in a row of 17
            // starts 3 below the row's minimum y.
            context->drawImage(*cell->image,
                               appkit::makeRect(rect.minX(), rect.minY() + (rect.size.height - h) / 2, w, h));
        } else if (value) {
            context->drawString(*value, rect);
        }
    };
    return m;
}

TableViewManager::~TableViewManager() {
    // The notification centre outlives the manager, so without this each discarded manager would
    // leave a registration behind that is still called at every scroll.
    if (scrollObserver) ns::NotificationCenter::defaultCenter().removeObserver(scrollObserver);
}

void TableViewManager::tableSelectionDidChange() {
    // Replaced before the message goes out, so a receiver that kept the previous object can tell
    // by comparing pointers that the selection has changed.
    selectionObject = objc::class_createInstance(objc::objc_getClass("NSObject"));
    objc::send(this, "tableViewSelectionDidChange:", std::shared_ptr<objc::Object>());
}

// Answers the live list, not a copy, so changes through it are seen at once by the table's
// callbacks. From minor version 12 on the content controller holds it, for 10 and 11 the mall, and
// before that the mega mall's current inner mall, or the mall if there is none.
MessageList& TableViewManager::rows() {
    if (hostOSMinorVersion() >= 12) return contentController->messages;
    if (hostOSMinorVersion() >= 10 || !megaMall || !megaMall->miniMall) return mall->messages;
    return megaMall->miniMall->messages;
}

// Casting const away is acceptable because the other overload modifies nothing; it only picks a
// list.
const MessageList& TableViewManager::rows() const { return const_cast<TableViewManager*>(this)->rows(); }

std::shared_ptr<objc::Object> TableViewManager::listObject() const {
    if (hostOSMinorVersion() >= 12) return contentController;
    if (hostOSMinorVersion() >= 10 || !megaMall) return mall;
    // Asked through the runtime, unlike rows(), which reads the field directly. A replaced
    // currentMiniMall therefore changes the object answered here but not the rows shown.
    return objc::send<std::shared_ptr<objc::Object>>(megaMall, "currentMiniMall");
}

void TableViewManager::setRows(const MessageList& messages) {
    contentController->messages = messages;
    mall->messages = messages;
    if (megaMall && megaMall->miniMall) megaMall->miniMall->messages = messages;
}

void TableViewManager::showMessages(MessageList messages) {
    // The rows go in first, because the reload at the end counts them through the manager. The
    // column steps depend on each other: setup makes new objects, the width step pins "0" on them,
    // and arrangeColumns picks the visible ones. Setup and widths are sent as messages, so
    // replaced methods can add or adjust columns before the choice is made.
    setRows(messages);
    objc::send(this, "_setupColumnsForTableView");
    objc::send(this, "_setupTableColumnWidths");
    arrangeColumns();
    objc::send(table, "reloadData");
}

void TableViewManager::arrangeColumns() {
    if (!columnManager || !table) return;
    const ns::Array settings = objc::send<ns::Array>(
        columnManager,
        "_visibleTableColumnSettingsForMailboxes:multipleMailboxes:ofType:withLastViewedDate:isThreaded:isSearching:"
        "searchTarget:searchField:tableView:",
        mailboxes, false, int64_t{0}, 0.0, threaded, false, int64_t{0}, std::string(), table);
    std::vector<MessageListColumnRef> visible;
    // Reads the list in pairs and ignores an unpaired last entry: "5", 150, "2" yields column "5"
    // alone. Writing the bound as i + 1 also handles an empty list, where size() - 1 would wrap
    // around.
    for (size_t i = 0; i + 1 < settings.size(); i += 2) {
        const std::string identifier = settings[i].stringValue();
        // Settings can only choose among the columns the manager knows. A further column must
        // therefore be in tableColumns as well as in the settings, or its pair is passed over. The
        // order of the settings becomes the order in the table.
        for (const auto& c : tableColumns) {
            if (c->identifier != identifier) continue;
            // A column with resizing mask 0 keeps its own width, so a saved one cannot stretch the
            // icon column.
            if (c->resizingMask != 0) c->width = settings[i + 1].doubleValue();
            visible.push_back(c);
        }
    }
    table->setColumns(std::move(visible));
}

// Gives a cell's content as plain text through the same messages that drawing uses. A column not
// in the table gives an empty string. The display method is asked only when there is no value, and
// an image then reads as "<icon>".
std::string TableViewManager::textOfCell(const std::string& identifier, int64_t row) {
    MessageListColumnRef column = table ? table->columnWithIdentifier(identifier) : nullptr;
    if (!column) return "";
    auto value = objc::send<CellValue>(this, "tableView:objectValueForTableColumn:row:", table, column, row);
    if (!value) {
        auto cell = MessageListCell::make();
        objc::send(this, "tableView:willDisplayCell:forTableColumn:row:", table, cell, column, row);
        return cell->image ? "<icon>" : "";
    }
    // Lay the text out at the column's width, so lozenges know what fits.
    appkit::TextLayout layout(*value, column->width);
    std::string out;
    for (const auto& run : value->runs()) {
        if (run.attachment && run.attachment->attachmentCell()) {
            // Only fitted cells can say which text they show, and that depends on the layout just
            // made. An attachment of another kind, or one with no text, adds nothing, not even a
            // separator.
            auto* fitted = dynamic_cast<appkit::FittedAttachmentCell*>(run.attachment->attachmentCell().get());
            const std::string text = fitted ? fitted->accessibilityText() : "";
            if (text.empty()) continue;
            // Attachment texts are set off by a comma, except at the start or after a line break:
            // "Hello" followed by attachments reading "Work" and "Home" gives "Hello, Work, Home".
            // Ordinary text runs are appended as they are.
            if (!out.empty() && out.back() != '\n') out += ", ";
            out += text;
        } else {
            out += run.text;
        }
    }
    return out;
}

}  // namespace mail
