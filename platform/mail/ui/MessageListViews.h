#pragma once
// The list's row views. The table asks its manager for a view of every cell in sight
// ("tableView:viewForTableColumn:row:"), places it over the cell and drops it when the row leaves
// the view or is reloaded (sending it "dealloc" first).
//   - The classic layout: a MessageListCellView per column, showing the cell's value (the text the
//     manager answers for the column) or its image.
//   - The rich layout ("RichMessageList" on): one column, a RichMessageCellView per row with the
//     sender, date, subject, snippet, unread image and conversation disclosure, placed by
//     constraints; its object value is a MessageListObjectProxy of the row's message or
//     conversation. The rows of an opened conversation's members are RichMessageChildCellViews.
//
// Selectors (receiver first):
//   MessageListTextField  attributedStringValue → AttributedString; setAttributedStringValue:;
//                         stringValue → string; setStringValue: (string); textColor →
//                         optional<ns::Color> (none: the string's own colours); setTextColor:
//   MessageListCellView   textField → shared_ptr<MessageListTextField>; textColor, setTextColor: (its
//                         field's)
//   MessageListObjectProxy _message → ObjectRef (message or MFMessageThread); subject → string (as
//                         the last _updateSubject read it); _updateSubject
//   RichMessageCellView   awakeFromNib; dealloc; setObjectValue: (ObjectRef); objectValue → ObjectRef;
//                         drawRect: (appkit::Rect); viewDidMoveToWindow; setFrameSize: (appkit::Size);
//                         snippetView, senderView, subjectView, _dateView →
//                         shared_ptr<MessageListTextField>; unreadView → shared_ptr<appkit::ImageView>;
//                         threadDisclosureControl → shared_ptr<appkit::View> (a conversation's
//                         count of messages); isHighlighted,
//                         isChildOfThread → bool; _message → ObjectRef (the object value's);
//                         setNeedsLayout:, setNeedsUpdateConstraints: (bool); layoutSubtreeIfNeeded;
//                         updateConstraintsForSubtreeIfNeeded
//                         +heightWithNumberOfSnippetLines: (int64) → double
//   RichMessageChildCellView  the same, with message → MessageRef and isSelected → bool
//   TableViewManager      tableView:viewForTableColumn:row: (MailTableViewRef, MessageListColumnRef,
//                         int64) → shared_ptr<appkit::View>; _prepareCell:withMessage:
//                         (shared_ptr<appkit::View>, MessageRef): fills a rich cell's texts;
//                         _tableViewScrolled: (ns::Notification), sent when the list scrolls
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Color.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

// A line of text in a row: an attributed string drawn truncated at its tail.
class MessageListTextField : public appkit::View {
public:
    static objc::Class cls();  // "MessageListTextField"
    static std::shared_ptr<MessageListTextField> make(appkit::Rect frame = {});
    explicit MessageListTextField(objc::Class cls) : appkit::View(cls) {}
    appkit::AttributedString value;
    // When set, replaces the string's own colours.
    std::optional<ns::Color> textColor;
    // A classic cell's line sits in the middle of the row (lozenges and swatches taller than the
    // text included); otherwise the text hangs from the top.
    bool centredVertically = false;
    appkit::Size intrinsicContentSize() const override;
    void drawRect(const appkit::Rect& dirty) override;
};
using MessageListTextFieldRef = std::shared_ptr<MessageListTextField>;

// A cell of the classic list: its value, or its image (limited to the maximum size).
class MessageListCellView : public appkit::View {
public:
    static objc::Class cls();  // "MessageListCellView"
    static std::shared_ptr<MessageListCellView> make();
    explicit MessageListCellView(objc::Class cls) : appkit::View(cls) {}
    MessageListTextFieldRef textField;
    std::shared_ptr<appkit::Image> image;
    double imageMaxWidth = 0, imageMaxHeight = 0;
    void drawRect(const appkit::Rect& dirty) override;
};

// A row's object in the rich layout.
class MessageListObjectProxy : public objc::Object {
public:
    static objc::Class cls();  // "MessageListObjectProxy"
    static std::shared_ptr<MessageListObjectProxy> make(std::shared_ptr<objc::Object> message);
    explicit MessageListObjectProxy(objc::Class cls) : Object(cls) {}
    std::shared_ptr<objc::Object> message;  // a message or a conversation
    std::string subject;
};

// A conversation row's disclosure: the number of its messages in a grey capsule, as wide as the
// number needs (14 points at least). Hidden on a message's row.
class MessageListThreadDisclosure : public appkit::View {
public:
    static objc::Class cls();  // "MessageListThreadDisclosure"
    static std::shared_ptr<MessageListThreadDisclosure> make();
    explicit MessageListThreadDisclosure(objc::Class cls) : appkit::View(cls) {}
    // Shows the count (0: hidden) and takes the width it needs.
    void setCount(size_t count);
    size_t count() const { return count_; }
    void drawRect(const appkit::Rect& dirty) override;

private:
    size_t count_ = 0;
};

// The rich layout's row of a message or a conversation. Not flipped: its tag row, when a plug-in
// adds one, lies along the bottom edge, and the snippet keeps clear of it through the constraint
// "snippet.bottom <= cell.bottom + c".
class RichMessageCellView : public appkit::View {
public:
    static objc::Class cls();  // "RichMessageCellView"
    static std::shared_ptr<RichMessageCellView> make(appkit::Rect frame);
    explicit RichMessageCellView(objc::Class cls) : appkit::View(cls) {}
    // The host's own row height for a number of snippet lines (Mail's "NumberOfSnippetLines").
    static double heightWithNumberOfSnippetLines(int64_t lines);
    MessageListTextFieldRef senderView, dateView, subjectView, snippetView;
    std::shared_ptr<appkit::ImageView> unreadView;
    std::shared_ptr<MessageListThreadDisclosure> disclosure;
    std::shared_ptr<objc::Object> objectValue;
    bool highlighted = false;
    bool childOfThread = false;
    bool needsLayout = true;
    // Builds the subviews and their constraints (as the host's nib would).
    void build();
    void layoutIfNeeded();
    void viewWillDraw() override;
    void drawRect(const appkit::Rect& dirty) override;
    void viewDidMoveToWindow() override;
};

// A message of an opened conversation, listed below the conversation's row.
class RichMessageChildCellView : public RichMessageCellView {
public:
    static objc::Class cls();  // "RichMessageChildCellView"
    static std::shared_ptr<RichMessageChildCellView> make(appkit::Rect frame);
    explicit RichMessageChildCellView(objc::Class cls) : RichMessageCellView(cls) {}
    MessageRef message;
};

// Whether the host shows its rich layout (its "RichMessageList" setting).
bool richMessageListIsOn();
// The host's rich row height now ("NumberOfSnippetLines", 2 when not set).
double richRowHeight();

// A reloaded row of the rich layout keeps its view, shown anew (false: make a new one).
class TableViewManager;
bool refillRowView(TableViewManager* manager, const std::shared_ptr<appkit::View>& view, int64_t row);
// Added to the table manager's class as it is built (MailTableView.cpp).
objc::ClassBuilder& addManagerViewMethods(objc::ClassBuilder& builder);

}  // namespace mail
