// The host list's row questions: row heights, the row highlight and its colour, re-measured rows,
// the end of loading, and finding the rows that show given messages.
#include <set>

#include "platform/mail/MFMessageThread.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/mail/ui/MessageListViews.h"
#include "platform/mail/ui/MessageListSortingMethods.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using RowsBlock = std::function<void(std::vector<int64_t>)>;

// Returns the matching rows in ascending order, each once, whatever the order of the messages
// asked for. If row 0 shows A and row 1 a conversation of B and C, asking for C, B and A gives 0
// and 1.
std::vector<int64_t> rowsOfMessages(const MessageListContentController& controller, const MessageList& messages) {
    // Messages match by pointer, so another object describing the same message is not found.
    std::set<const MCMessage*> wanted;
    for (const auto& m : messages) wanted.insert(m.get());
    std::vector<int64_t> rows;
    for (size_t i = 0; i < controller.messages.size(); ++i) {
        const auto row = static_cast<int64_t>(i);
        // A row with a conversation stands for all its members, and one wanted member is enough.
        // controller.groups must be set, as it is read for every row.
        if (auto c = controller.groups->conversations.find(row);
            c != controller.groups->conversations.end() && c->second) {
            for (const auto& member : conversationMembers(c->second))
                if (wanted.count(member.get())) {
                    rows.push_back(row);
                    // Stops at the first hit, otherwise a conversation with two wanted members
                    // would be listed twice.
                    break;
                }
            // For a conversation row the members alone decide; the row's own entry in messages
            // isn't tested.
            continue;
        }
        if (wanted.count(controller.messages[i].get())) rows.push_back(row);
    }
    return rows;
}

}  // namespace

objc::ClassBuilder& addManagerRowMethods(objc::ClassBuilder& builder) {
    return builder
        .method("tableView:heightOfRow:",
                [](TableViewManager* self, MailTableViewRef table, int64_t row) {
                    // Checked before the general rich height, because a member row inside a
                    // conversation gets the height for a single snippet line.
                    if (richMessageListIsOn() && self->groups && self->groups->memberRows.count(row))
                        return RichMessageCellView::heightWithNumberOfSnippetLines(1);
                    if (richMessageListIsOn()) return richRowHeight();
                    // The plain list follows the table's own row height, with 17 as the fallback
                    // when no table is passed.
                    return table ? table->rowHeight() : 17.0;
                })
        // A selected row is drawn by the selection (style 1); any other row may be filled (style 2).
        .method("mailTableView:highlightStyleForRow:inRect:color:",
                [](TableViewManager*, MailTableViewRef table, int64_t row, appkit::Rect*, std::optional<ns::Color>*) {
                    // With no table the answer is style 2, as for an unselected row. The rectangle
                    // and colour passed in are left untouched.
                    return table && table->selectedRowIndexes().count(static_cast<long>(row)) ? int64_t{1} : int64_t{2};
                })
        .method("setColorHighlightWidth:",
                [](TableViewManager* self, int64_t width) { self->colorHighlightWidth = width; })
        .method("setColorHighlightLeftEdge:",
                [](TableViewManager* self, int64_t x) { self->colorHighlightLeftEdge = x; })
        .method("messageListContentControllerDidFinishLoading:",
                [](TableViewManager*, std::shared_ptr<objc::Object>) {})
        .method("mallFinishedLoading:", [](TableViewManager*, std::shared_ptr<objc::Object>) {})
        .method("selection", [](TableViewManager* self) { return self->selectionObject; })
        .method("awakeFromNib", [](TableViewManager*) {})
        .method("dealloc", [](TableViewManager*) {})
        // Messages compacted away (10.9 and earlier): the host forgets their undo.
        .method("messagesCompacted:", [](TableViewManager* self, ns::Notification) { ++self->compactions; })
        .method("tableViewSelectionDidChange:", [](TableViewManager*, std::shared_ptr<objc::Object>) {});
}

objc::ClassBuilder& addTableRowMethods(objc::ClassBuilder& builder) {
    return builder
        .method("_highlightRect:withColor:usingStyle:",
                [](MailTableView* self, appkit::Rect rect, ns::Color colour, int64_t style) {
                    // Recorded even when there is no current graphics context, in which case
                    // nothing is filled. Only the latest highlight is kept.
                    self->lastHighlight = MailTableView::Highlight{.rect = rect, .colour = colour, .style = style};
                    if (auto* context = appkit::GraphicsContext::current()) context->fillRect(rect, colour);
                })
        .method("noteHeightOfRowsWithIndexesChanged:", [](MailTableView* self, std::vector<int64_t> rows) {
            self->lastHeightChangedRows = rows;
            // Calls the table's C++ method of the same name, not this registered one, so it
            // doesn't recurse. That method takes long indexes, hence the copy.
            self->noteHeightOfRowsWithIndexesChanged(std::vector<long>(rows.begin(), rows.end()), true);
            self->setNeedsDisplay();
        });
}

objc::ClassBuilder& addContentControllerRowMethods(objc::ClassBuilder& builder) {
    return builder
        .method("getIndexesOfMessages:completionBlock:",
                [](MessageListContentController* self, MessageList messages, RowsBlock block) {
                    // The block runs before this method returns, and also when no row matches,
                    // with an empty list. An empty block skips the search.
                    if (block) block(rowsOfMessages(*self, messages));
                })
        .method("getIndexesOfMessages:options:completionBlock:",
                [](MessageListContentController* self, MessageList messages, uint64_t, RowsBlock block) {
                    // The options are ignored, so the answer is the same as from the shorter form.
                    if (block) block(rowsOfMessages(*self, messages));
                });
}

}  // namespace mail
