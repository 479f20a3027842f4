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
//   MessageListColumnManager  typeOfMailboxes:multiple: (vector<string>, bool*) → int64;
//                        _tableColumnPreferencesForMailboxType: (int64) → ns::Dictionary;
//                        _widthKeyForMailboxType:isThreaded:isSearching:locationIsVisible:
//                          (int64, bool, bool, bool) → string;
//                        _settingForColumn:forKey:forMailboxes: (int64, string, vector<string>) → ns::Value;
//                        _visibleTableColumnSettingsForMailboxes:multipleMailboxes:ofType:
//                          withLastViewedDate:isThreaded:isSearching:searchTarget:searchField:tableView:
//                          (vector<string>, bool, int64, double, bool, bool, int64, string,
//                          MailTableViewRef) → ns::Array (identifier, width, …)
//   MessageListContentController  messageListItemsAtIndexes: (vector<int64_t>) → vector<ObjectRef>
//                        (a conversation row answers its MFMessageThread)
//   MessageListItem (class)       messagesFromMessageListItems: (vector<ObjectRef>) → MessageList
//                        (a conversation gives its members, a message itself)
//   MessageMall                   messageAtIndex: (int64) → MessageRef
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
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"

namespace mail {

// One column of the list with what its header and sizing need.
struct MessageListColumn {
    std::string identifier;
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
    void drawRect(const appkit::Rect& dirty) override;

private:
    std::vector<MessageListColumnRef> columns_;
};
using MailTableViewRef = std::shared_ptr<MailTableView>;

// What the list hides or groups: the duplicate copies of shown messages that it does not show
// (the host keeps one row per message), and the rows that show a conversation (its first member
// stands in the row's place among the messages).
class MFMessageThread;
struct MessageListGroups {
    std::map<const MCMessage*, MessageList> hiddenCopies;
    std::map<int64_t, std::shared_ptr<MFMessageThread>> conversations;
};

// The list objects over the shown mailbox's messages.
class MessageListContentController : public objc::Object {
public:
    static objc::Class cls();
    explicit MessageListContentController(objc::Class cls) : Object(cls) {}
    MessageList messages;
    std::shared_ptr<MessageListGroups> groups = std::make_shared<MessageListGroups>();
};
class MessageMall : public objc::Object {
public:
    static objc::Class cls();
    explicit MessageMall(objc::Class cls) : Object(cls) {}
    MessageList messages;
    std::shared_ptr<MessageListGroups> groups = std::make_shared<MessageListGroups>();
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

class TableViewManager : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<TableViewManager> make(std::shared_ptr<MessageListColumnManager> columns);
    explicit TableViewManager(objc::Class cls) : Object(cls) {}

    MailTableViewRef table;
    std::shared_ptr<MessageListContentController> contentController;
    std::shared_ptr<MessageMall> mall;
    std::shared_ptr<MessageListColumnManager> columnManager;
    std::vector<MessageListColumnRef> tableColumns;  // every column the list knows ("_tableColumns")
    std::vector<std::string> mailboxes;              // the shown mailboxes' names
    bool threaded = false;
    // Shared with the list objects; showMessages keeps it (the caller fills it).
    std::shared_ptr<MessageListGroups> groups;
    // The host's own column texts of a message ("0" read status, "2" subject, "3" date, "5" sender,
    // "11" mailbox), given by the program that shows the list.
    std::function<std::string(const MessageRef& message, const std::string& identifier)> hostColumnText;

    // Shows the messages: sets up the columns, arranges the visible ones and reloads.
    void showMessages(MessageList messages);
    // Puts the visible columns (in the column manager's order and widths) into the table.
    void arrangeColumns();
    // The text of a cell as `list` answers it: the value's text with each attachment cell's
    // accessibility text; "" for nothing.
    std::string textOfCell(const std::string& identifier, int64_t row);
};

// The members of a conversation in display order (orderedMessages from 10.12, filteredMessages
// before); empty for anything else.
MessageList conversationMembers(const std::shared_ptr<objc::Object>& conversation);
// Adds the selection methods above (MessageListSelection.cpp); idempotent.
void registerMessageListSelectionMethods();

// The host's own settings the list reads: "MessageListFont" (an archived font) and
// "RichMessageList", from the host's preferences file.
appkit::Font messageListFont();

}  // namespace mail
