#pragma once
// The host's message list: the viewer's table ("MailTableView"), its columns, the table manager
// that fills it ("TableViewManager"), the column manager that keeps which columns each kind of
// mailbox shows ("MessageListColumnManager", in a host file), and the list objects over the shown
// mailbox's messages ("MessageListContentController" with "MessageListItem" from 10.12 on,
// "MessageMall" before). Every method below that names a selector is dispatched through the
// runtime, so a plug-in's replacement changes what the list shows. Main thread only.
//
// Selectors (receiver first):
//   MailTableView        reloadData; reloadDataForRowIndexes:columnIndexes: (vector<int64_t> ×2)
//                        addTableColumn: (MessageListColumnRef); tableColumnWithIdentifier: (string)
//                        → MessageListColumnRef; columnWithIdentifier: (string) → int64 (−1 none)
//                        selectedRowIndexes → vector<int64_t>; heightOfRow: (int64) → double
//   TableViewManager     tableView → MailTableViewRef; font → appkit::Font; _tableColumns and
//                        setTableColumns: (vector<MessageListColumnRef>); _setupColumnsForTableView;
//                        _setupTableColumnWidths; _configureColumnForEndTruncation: (string);
//                        _configureColumnForImageCell:alignment: (string, int64);
//                        _truncatedAttributedStringForString:message:row:shouldIndent:
//                          (string, MessageRef, int64, bool) → AttributedString;
//                        isColumnVisible: (int64) → bool; _isColumnVisibleInSettings: (int64) → bool;
//                        numberOfRowsInTableView: (MailTableViewRef) → int64;
//                        tableView:objectValueForTableColumn:row: (table, column, int64) → CellValue;
//                        tableView:willDisplayCell:forTableColumn:row: (table, MessageListCellRef,
//                          column, int64); messageMall; messageListContentController → ObjectRef
//                        sorting: sortColumn → int64; setSortColumn:ascending: (int64, bool);
//                          isSortedAscending → bool; mailboxSortColumnOrder → int64,
//                          setMailboxSortColumnOrder: (int64), setMailboxSortColumnOrderAscending:
//                          (bool) (10.10 on); setSortColumnOrder: (int64); setSortColumnOrderAscending:
//                          (bool); _updateTableHeaderToMatchCurrentSort; _resetNextMessageTracking;
//                          setAwaitingInitialScrollPosition:, setAwaitingInitialSelection:,
//                          setScrollFoundSelectionIntoView:, setIsInThreadedMode: (bool);
//                          setInitialMailboxViewingState: (ns::Value);
//                          _mailboxViewingStatePreferringSelection: (bool) → ns::Value; delegate;
//                          sortByStringForColumn: (int64) → string;
//                          readStoreSpecificAttributesFromMailbox:, writeStoreSpecificAttributesToMailbox:
//                          (MailboxRef); setMailboxes:isSettingUpUI: (vector<MailboxRef>, bool) (to
//                          10.11: the mall shows them in the stored sort; up to 10.9 through the mega
//                          mall's setMailboxes:, setMailboxUids: on 10.8); readAttributesFromViewingOptions:,
//                          writeAttributesToViewingOptions: (MailboxViewingOptionsRef) and
//                          setMailboxes:messageFilterPredicate:isSettingUpUI: (vector<MailboxRef>,
//                          string, bool) (10.12 on); clearSearch;
//                          searchForSuggestions:in:withOptions:fromSuggestionsSearchField:filterPredicate:
//                          (ns::Array of {"text", "representedObject"}, int64, int64, ObjectRef,
//                          string) (10.12 on)
//   MessageListColumnManager  typeOfMailboxes:multiple: (vector<string>, bool*) → int64;
//                        _tableColumnPreferencesForMailboxType: (int64) → ns::Dictionary;
//                        _widthKeyForMailboxType:isThreaded:isSearching:locationIsVisible:
//                          (int64, bool, bool, bool) → string;
//                        _settingForColumn:forKey:forMailboxes: (int64, string, vector<string>) → ns::Value;
//                        _visibleTableColumnSettingsForMailboxes:multipleMailboxes:ofType:
//                          withLastViewedDate:isThreaded:isSearching:searchTarget:searchField:tableView:
//                          (vector<string>, bool, int64, double, bool, bool, int64, string,
//                          MailTableViewRef) → ns::Array (identifier, width, …)
//   MessageListContentController  messageListItemsAtIndexes: (vector<int64_t>) → vector<ObjectRef>;
//                        sortOrder → optional<string>; isSortedAscending → bool;
//                        setSortOrder:ascending:viewingState: (optional<string>, bool, ns::Value);
//                        setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:
//                          initialViewingState:filterPredicate: (vector<string>, optional<string>,
//                          bool, bool, bool, ns::Value, string): sorts the rows by that order;
//                        provider (before 10.13) / mainProvider (10.13 on) → ObjectRef;
//                        before 10.13 orderedObjects → MessageList, objectInOrderedObjectsAtIndex:
//                          (int64) → MessageRef, orderedObjectsAtIndexes: (vector<int64_t>) →
//                          MessageList; from 10.13 messageListItems → vector<ObjectRef>
//   MessageListItem (class)       messagesFromMessageListItems: (vector<ObjectRef>) → MessageList
//   MessageMall                   +expandedMailboxes: (vector<ObjectRef>) → the mailboxes a selection
//                                 shows (the selection itself); "MFSpecialMailbox" +inboxMailbox → the
//                                 unified inbox (added once the mall's class exists)
//                                 sortOrder, secondarySortOrder ("received-date") → optional<string>;
//                                 isSortedAscending; arrayOfSortOrders; filter → ObjectRef;
//                                 setSortOrder:ascending:viewingState: and
//                                 setMailboxes:sortOrder:isSortedAscending:isInThreadedMode:includeDeleted:
//                                 initialViewingState: (as the content controller's, without the
//                                 predicate) (10.10, 10.11)
//                                 messageAtIndex: (int64) → MessageRef; the row as an ObjectRef:
//                                 filteredMessageAtIndex: (before 10.11),
//                                 objectInFilteredMessagesAtIndex: (10.11)
//   MessageListContentController  messageListItemsAtIndexes: (vector<int64_t>) → vector<ObjectRef>
//                        (a conversation row answers its MFMessageThread)
//   MessageListItem (class)       messagesFromMessageListItems: (vector<ObjectRef>) → MessageList
//                        (a conversation gives its members, a message itself)
//   MessageMall                   messageAtIndex: (int64) → MessageRef
// The header (MessageListHeader.cpp):
//   TableViewManager     defaultMenuForTableHeaderView: (ObjectRef, 10.12 on) → shared_ptr<appkit::Menu>:
//                        the header's menu (made once): the host's titled columns by title, each
//                        switching its column (toggleColumn:, tag the column id, the manager its
//                        target), then a separator; _headerMenu answers it on every release;
//                        setColumn:toVisible: (int64, bool) shows or hides a column (kept in the
//                        column file)
// The selection (MessageListSelection.cpp):
//   TableViewManager     selectionExpandingThreadsAndHiddenCopies: (bool) → MessageList: the selected
//                        rows, conversations as their members, each message followed by its hidden
//                        copies; actionMessagesForAction: (ObjectRef sender) → MessageList: the clicked
//                        row when it lies outside the selection, else the selection, conversations
//                        expanded; _rawSelection (10.10 on) and _selection (before) → vector<ObjectRef>:
//                        the selected rows' messages and conversations
//   MessageListContentController, MessageMall  messagesIncludingHiddenCopies: (MessageList) →
//                        MessageList: each message followed by its hidden copies
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MessageSorting.h"

namespace mail {

// One column of the list with what its header and sizing need.
struct MessageListColumn {
    std::string identifier;
    std::string saveName;  // the name the column's sort is stored under; "" for the host's sort name
    std::string title;
    double width = 100, minWidth = 10, maxWidth = 1000;
    uint64_t resizingMask = 1;  // 0: never resizes
    std::shared_ptr<appkit::Image> headerImage;
    std::string headerAccessibilityTitle;
    bool truncatesTail = false;
    bool imageCell = false;
    int64_t imageAlignment = 0;
    bool editable = false;
};
using MessageListColumnRef = std::shared_ptr<MessageListColumn>;

// The cell a column's row is drawn with ("MessageListCell").
class MessageListCell : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageListCell> make();
    explicit MessageListCell(objc::Class cls) : Object(cls) {}
    std::shared_ptr<appkit::Image> image;
    double maxWidth = 0, maxHeight = 0;
    bool editable = false;
};
using MessageListCellRef = std::shared_ptr<MessageListCell>;

// A cell's value: text, or nothing.
using CellValue = std::optional<appkit::AttributedString>;

class MailTableView : public appkit::TableView {
public:
    static objc::Class cls();
    static std::shared_ptr<MailTableView> make(appkit::Rect frame = {});
    explicit MailTableView(objc::Class cls) : appkit::TableView(cls) {}

    const std::vector<MessageListColumnRef>& columns() const { return columns_; }
    void setColumns(std::vector<MessageListColumnRef> columns);
    MessageListColumnRef columnWithIdentifier(const std::string& identifier) const;
    // Copies the column objects' widths and titles into the drawn table.
    void syncColumns();
    // The row heights the delegate gives ("heightOfRow:" of the table manager when it answers it).
    std::function<double(int64_t row)> heightOfRowFromDelegate;
    // Rows redrawn by the last reloadDataForRowIndexes:columnIndexes: (for callers that count).
    std::vector<int64_t> lastReloadedRows;
    // Rows whose height the last noteHeightOfRowsWithIndexesChanged: re-measured.
    std::vector<int64_t> lastHeightChangedRows;
    // The last row highlight filled (_highlightRect:withColor:usingStyle:).
    struct Highlight {
        appkit::Rect rect{};
        ns::Color colour{};
        int64_t style = 0;
    };
    std::optional<Highlight> lastHighlight;
    void drawRect(const appkit::Rect& dirty) override;
    void viewWillDraw() override;
    // The rich layout ("RichMessageList" at the last reload): one column of row views, each row
    // as high as its delegate answers.
    bool rich = false;
    static constexpr const char* kRichColumnIdentifier = "rich";
    MessageListColumnRef richColumn();

private:
    std::vector<MessageListColumnRef> columns_;
    MessageListColumnRef richColumn_;
};
using MailTableViewRef = std::shared_ptr<MailTableView>;

// What the list hides or groups: the duplicate copies of shown messages that it does not show
// (the host keeps one row per message), and the rows that show a conversation (its first member
// stands in the row's place among the messages).
class MFMessageThread;
struct MessageListGroups {
    std::map<const MCMessage*, MessageList> hiddenCopies;
    std::map<int64_t, std::shared_ptr<MFMessageThread>> conversations;
    // The rows that list an opened conversation's other members below its row.
    std::set<int64_t> memberRows;
};

// The messages a list's searches found, by Message-ID (the private values
// "_originalMessageByMessageID" and "_messageCopiesByMessageID" of the list objects): the host
// fills them as a search runs and answers found messages from them. Held by the list object; the
// lock guards the maps.
struct MessageSearchCache {
    std::mutex lock;
    std::map<std::string, MessageRef> messages;
};
using MessageSearchCacheRef = std::shared_ptr<MessageSearchCache>;

// The list objects over the shown mailbox's messages. The content controller keeps the rows in the
// order of its sort order (a host sort order string, or whatever a plug-in sorts by), sorted by its
// provider; setting the same order and direction again leaves the rows as they are.
class MessageListContentController : public objc::Object, public MessageListRows {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageListContentController> make();
    explicit MessageListContentController(objc::Class cls) : Object(cls) {}
    MessageList messages;
    MessageList& rows() override { return messages; }
    std::optional<std::string> sortOrder = std::string("received-date");
    bool ascending = true;
    std::shared_ptr<MessageListContentProvider> provider;
    std::shared_ptr<MessageListGroups> groups = std::make_shared<MessageListGroups>();
    MessageSearchCacheRef originalByMessageID = std::make_shared<MessageSearchCache>();
    MessageSearchCacheRef copiesByMessageID = std::make_shared<MessageSearchCache>();
};
// The list object of 10.10 and 10.11: its rows are sorted by its filter.
class MessageMall : public objc::Object, public MessageListRows {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageMall> make();
    explicit MessageMall(objc::Class cls) : Object(cls) {}
    MessageList messages;
    MessageList& rows() override { return messages; }
    std::optional<std::string> sortOrder = std::string("received-date");
    bool ascending = true;
    std::shared_ptr<MessageFilter> filter;
    std::shared_ptr<MessageListGroups> groups = std::make_shared<MessageListGroups>();
    MessageSearchCacheRef originalByMessageID = std::make_shared<MessageSearchCache>();
    MessageSearchCacheRef copiesByMessageID = std::make_shared<MessageSearchCache>();
};
class MessageListItem : public objc::Object {
public:
    static objc::Class cls();
    explicit MessageListItem(objc::Class cls) : Object(cls) {}
    MessageRef message;
};

// Which columns each mailbox type shows, their positions and widths, kept in a property-list file
// {"<type>": {"<column>": {"isVisible", "position", "width", "widthThreaded"}}}.
class MessageListColumnManager : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageListColumnManager> make(std::string path);
    explicit MessageListColumnManager(objc::Class cls) : Object(cls) {}
    const std::string& path() const { return path_; }
    ns::Dictionary preferences() const;
    // Shows or hides a column for a mailbox type (written at once); false when the file cannot be written.
    bool setColumnVisible(int64_t type, const std::string& identifier, bool visible, int64_t position, double width);

private:
    std::string path_;
};

// A mailbox's list settings from 10.12 on ("MailboxViewingOptions"): primarySortOrder and
// setPrimarySortOrder: (MessageSortOrderRef), mailbox → MailboxRef, organizeByConversation → bool,
// mailboxViewingState → ns::Value. The table manager keeps them per mailbox in the host's file
// {"<mailbox url>": {"SortOrder", "SortedAscending", "OrganizeByConversation"}}.
class MailboxViewingOptions : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MailboxViewingOptions> make(MailboxRef mailbox);
    explicit MailboxViewingOptions(objc::Class cls) : Object(cls) {}
    MessageSortOrderRef primarySortOrder;
    MailboxRef mailbox;
    bool organizeByConversation = false;
    ns::Value viewingState;
};
using MailboxViewingOptionsRef = std::shared_ptr<MailboxViewingOptions>;

class MessageMegaMall;
class TableViewManager : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<TableViewManager> make(std::shared_ptr<MessageListColumnManager> columns);
    explicit TableViewManager(objc::Class cls) : Object(cls) {}
    ~TableViewManager() override;
    ns::ObserverToken scrollObserver{};

    MailTableViewRef table;
    std::shared_ptr<MessageListContentController> contentController;
    std::shared_ptr<MessageMall> mall;
    // Up to 10.9 the list object ("messageMall") is a mega mall whose mini mall is `mall`.
    std::shared_ptr<MessageMegaMall> megaMall;
    std::shared_ptr<MessageListColumnManager> columnManager;
    std::shared_ptr<appkit::Menu> headerMenu;        // made by the first question for it
    std::vector<MessageListColumnRef> tableColumns;  // every column the list knows ("_tableColumns")
    std::vector<std::string> mailboxes;              // the shown mailboxes' names
    int64_t colorHighlightWidth = 0, colorHighlightLeftEdge = 0;
    // How often the host compacted messages away ("messagesCompacted:").
    int64_t compactions = 0;
    // The selection ("selection"): a new object each time the table's selected rows change.
    std::shared_ptr<objc::Object> selectionObject;
    // Called by the table when its selected rows changed: a new selection object, then the
    // delegate's tableViewSelectionDidChange:.
    void tableSelectionDidChange();
    bool threaded = false;
    // Shared with the list objects; showMessages keeps it (the caller fills it).
    std::shared_ptr<MessageListGroups> groups;
    // The host's own column texts of a message ("0" read status, "2" subject, "3" date, "5" sender,
    // "11" mailbox), given by the program that shows the list.
    std::function<std::string(const MessageRef& message, const std::string& identifier)> hostColumnText;

    // The rows the table shows, in the list object of the running release: the content
    // controller's from 10.12, the mall's on 10.10 and 10.11, the mega mall's current mini mall's
    // before. What the table draws, what `list` reads and what the plug-in asks of the list object
    // for a row are one list, so a sort or a search of that object is what the table shows.
    MessageList& rows();
    const MessageList& rows() const;
    // The list object that keeps the list's sort order, the one the plug-in sorts through: the
    // content controller from 10.12, the mall on 10.10 and 10.11, the mega mall's current mini mall
    // before (the table manager sorts it by its sort column).
    std::shared_ptr<objc::Object> listObject() const;
    // Puts the rows into every release's list object (the one shown and the others, which tests
    // of a release read).
    void setRows(const MessageList& messages);
    // Shows the messages: sets up the columns, arranges the visible ones and reloads.
    void showMessages(MessageList messages);
    // Puts the visible columns (in the column manager's order and widths) into the table.
    void arrangeColumns();
    // The text of a cell as `list` answers it: the value's text with each attachment cell's
    // accessibility text; "" for nothing.
    std::string textOfCell(const std::string& identifier, int64_t row);

    // ---- Sorting ----
    // The sort column and direction as the host keeps them ("sortColumn",
    // "mailboxSortColumnOrder" from 10.10; 3 is date received), and what the header shows.
    int64_t sortColumnNumber = 3;
    bool sortedAscending = true;
    int64_t sortColumnOrder = 3;
    bool sortColumnOrderAscending = true;
    int64_t headerSortColumn = 3;
    bool headerAscending = true;
    // The file of the viewing options, and the mailbox shown (whose settings are written when
    // another is shown and by saveMailboxState).
    std::string viewingOptionsFile;
    MailboxRef shownMailbox;
    // The rows before a search narrowed them; empty when no search is on.
    std::optional<MessageList> rowsBeforeSearch;
    // Shows a mailbox's messages: the settings of the mailbox shown before are written (its open
    // conversations among them), the conversations are forgotten, the new mailbox's settings are
    // read (its viewing options, then its own stored attributes), and its rows come sorted by them.
    void showMailbox(const MailboxRef& mailbox, MessageList messages);
    // Writes the shown mailbox's sort into its stored attributes and viewing options.
    void saveMailboxState();
    // The viewer's search field: narrows the rows to those whose subject or sender holds the text
    // (the host then lists them newest first); clearSearch shows every row again. The release's
    // search: searchForString:in:withOptions: on 10.8 (string, int64 target, int64 options; the
    // host has it up to 10.10), searchForSuggestions:in:withOptions:fromSuggestionsSearchField:
    // on 10.9 to 10.11 (ns::Array of {"text", "representedObject"}, int64, int64, ObjectRef), the
    // form with a filter predicate from 10.12. The messages found are kept by
    // Message-ID in the list object's "_originalMessageByMessageID" (up to 10.9 in the search
    // mall's), the search target in lastSearchTarget.
    void search(const std::string& text);
    // Shows the messages a search of the field's tokens found, in the list's sort, kept as a typed
    // search keeps its finds ("clearSearch" gives the rows back).
    void showFound(MessageList found);
    int64_t lastSearchTarget = 0;
};

// The sort bar's button above the list (10.9 and earlier, "SortBarButton"): setPopUpMenu:
// (shared_ptr<appkit::Menu>) sets the menu of the sort choices; popUpMenu answers it.
class SortBarButton : public objc::Object {
public:
    static objc::Class cls();
    explicit SortBarButton(objc::Class cls) : Object(cls) {}
    std::shared_ptr<appkit::Menu> menu;
};

// The members of a conversation in display order (orderedMessages from 10.12, filteredMessages
// before); empty for anything else.
MessageList conversationMembers(const std::shared_ptr<objc::Object>& conversation);
// Adds the selection methods above (MessageListSelection.cpp); idempotent.
void registerMessageListSelectionMethods();
// The row methods (MessageListRows.cpp), added when the classes are built:
//   TableViewManager  tableView:heightOfRow: (MailTableViewRef, int64) → double (the table's row height);
//                     mailTableView:highlightStyleForRow:inRect:color: (MailTableViewRef, int64,
//                       appkit::Rect*, std::optional<ns::Color>*) → int64 (1, the colour left as it is);
//                     setColorHighlightWidth:, setColorHighlightLeftEdge: (int64);
//                     messageListContentControllerDidFinishLoading: / mallFinishedLoading: (ObjectRef),
//                       sent when a mailbox's rows are in place
//                     selection → ObjectRef; tableViewSelectionDidChange: (ObjectRef)
//                     awakeFromNib (sent once made); dealloc (sent by whoever closes the list);
//                     messagesCompacted: (ns::Notification) (counted in compactions)
//                     the row views: MessageListViews.h
//   MailTableView     _highlightRect:withColor:usingStyle: (appkit::Rect, ns::Color, int64) (kept in
//                       lastHighlight); noteHeightOfRowsWithIndexesChanged: (vector<int64_t>)
//   MessageListContentController  getIndexesOfMessages:completionBlock: (MessageList,
//                       function<void(vector<int64_t>)>) and getIndexesOfMessages:options:completionBlock:
//                       (…, uint64, …): the rows showing the messages (a conversation's row for its
//                       members), handed to the block at once

// The host's own settings the list reads: "MessageListFont" (an archived font) and
// "RichMessageList", from the host's preferences file.
appkit::Font messageListFont();

}  // namespace mail

namespace mail {

// The unified list object up to 10.9 ("MessageMegaMall"), which works through its current mini mall:
//   currentMiniMall → ObjectRef (a MessageMall); sortOrder → optional<string> and isSortedAscending
//   → bool: the current mini mall's sort; setMailboxes: (vector<MailboxRef>, 10.9) and
//   setMailboxUids: (vector<MailboxRef>, 10.8): shows the mailboxes' messages and ends a search;
//   _searchForCriterion: (CriterionRef): shows the messages the criterion finds (through the
//   search evaluator the program gives; none given: no message); criterionForString:type:scope:
//   (string, int64 type, int64 scope) → CriterionRef: the criterion of a search-field text (type 1
//   the body, 2 the sender, else the subject, "contains"); +expandedMailboxes: the selection itself;
//   valueForKey: (string → std::any) "_searchMiniMall" → ObjectRef: the mall of the running search,
//   or nothing. The list objects answer valueForKey: and setValue:forKey: (std::any) for
//   "_originalMessageByMessageID" and "_messageCopiesByMessageID" (MessageSearchCacheRef).
class MessageMegaMall : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<MessageMegaMall> make();
    explicit MessageMegaMall(objc::Class cls) : Object(cls) {}
    std::shared_ptr<MessageMall> miniMall;
    std::shared_ptr<MessageMall> searchMiniMall;
    std::vector<MailboxRef> shownMailboxes;
    CriterionRef searchCriterion;
    // The messages of the shown mailboxes, and those a criterion finds.
    std::function<MessageList(const std::vector<MailboxRef>&)> messagesOfMailboxes;
    std::function<MessageList(const CriterionRef&)> searchEvaluator;
};

}  // namespace mail
