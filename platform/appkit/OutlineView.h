#pragma once
// A headless outline view ("NSOutlineView"): rows of items in a tree that a data source answers
// through the runtime, so a replacement of a data-source method changes what the outline shows:
//   outlineView:numberOfChildrenOfItem: (OutlineView*, ns::Value item) → int64_t
//   outlineView:child:ofItem:           (OutlineView*, int64_t index, ns::Value item) → ns::Value
//   outlineView:isItemExpandable:       (OutlineView*, ns::Value item) → bool   (optional; an item
//                                       with children is expandable without it)
// The root item is a null value. Items are values: strings, or object references (mailboxes).
// reloadData asks the data source again and lays out the rows: each root child, then, for an
// expanded item, its children one level deeper. An item stays expanded across reloads while an
// equal item comes back. The clicked row is the row of the last right click (-1 for none).
//
// Drops: a drop of a dragging pasteboard on an item asks the data source
//   outlineView:validateDrop:proposedItem:proposedChildIndex: (OutlineView*, DraggingInfoRef,
//       ns::Value, int64_t) → int64_t   the drag operation (0: none)
//   outlineView:acceptDrop:item:childIndex: (OutlineView*, DraggingInfoRef, ns::Value, int64_t) → bool
// and acceptDrop is asked only when validation answered an operation.
//
// A cell-based outline (setCellBased(true), the older form of the control) also tells its
// delegate, through the runtime, each when the delegate answers it:
//   outlineView:willDisplayCell:forTableColumn:item: (OutlineView*, ns::Value cell, ns::Value column,
//       ns::Value item)   before a row is drawn; the cell is the row's object value (the stand-in
//       has no cell objects) and the column a null value (one column)
//   outlineViewDidReload: (OutlineView*)   after every reloadData
//   outlineView:willEditTableColumn:item: (OutlineView*, ns::Value column, ns::Value item) → bool
//       before a row's text is edited; NO keeps the row from editing
// A view-based outline asks none of them, and its rows do not edit in place here. Main thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

namespace appkit {

inline constexpr int64_t DragOperationNone = 0;
inline constexpr int64_t DragOperationCopy = 1;
inline constexpr int64_t DragOperationGeneric = 4;
inline constexpr int64_t DragOperationMove = 16;

// What a drop carries ("NSDraggingInfo"): the dragging pasteboard.
class DraggingInfo : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<DraggingInfo> make(Pasteboard& pasteboard);
    explicit DraggingInfo(objc::Class cls) : Object(cls) {}
    Pasteboard& draggingPasteboard() const { return *pasteboard_; }

private:
    Pasteboard* pasteboard_ = nullptr;
};
using DraggingInfoRef = std::shared_ptr<DraggingInfo>;

class OutlineView : public View {
public:
    static objc::Class cls();  // "NSOutlineView", a subclass of NSView
    static std::shared_ptr<OutlineView> make(Rect frame = {});
    explicit OutlineView(objc::Class cls);

    objc::Object* dataSource() const { return dataSource_.lock().get(); }
    void setDataSource(objc::Object* source);
    objc::Object* delegate() const { return delegate_.lock().get(); }
    void setDelegate(objc::Object* delegate);
    bool isCellBased() const { return cellBased_; }
    void setCellBased(bool cellBased) { cellBased_ = cellBased; }

    void reloadData();
    int64_t numberOfRows() const { return static_cast<int64_t>(rows_.size()); }
    // Null value past the rows.
    ns::Value itemAtRow(int64_t row) const;
    int64_t rowForItem(const ns::Value& item) const;  // -1 when not shown
    int64_t levelForRow(int64_t row) const;           // 0 for root children; -1 past the rows
    // The item's parent among the shown rows (null value for a root child or an unknown item).
    ns::Value parentForItem(const ns::Value& item) const;

    bool isExpandable(const ns::Value& item);
    bool isItemExpanded(const ns::Value& item) const;
    // Expands (lays the rows out again); an item that is not expandable stays as it is.
    void expandItem(const ns::Value& item);
    void collapseItem(const ns::Value& item);

    int64_t clickedRow() const { return clickedRow_; }
    void setClickedRow(int64_t row) { clickedRow_ = row; }
    std::vector<int64_t> selectedRows() const { return selected_; }
    void selectRows(std::vector<int64_t> rows) { selected_ = std::move(rows); }

    // Starts editing the row's text (a double click on it): whether editing began. The row being
    // edited is editedRow() until endEditing(); -1 for none.
    bool editRow(int64_t row);
    int64_t editedRow() const { return editedRow_; }
    void endEditing() { editedRow_ = -1; }

    // A drop on an item (the child index -1: on the item itself): the operation validation gave,
    // and whether the drop was accepted.
    struct DropResult {
        int64_t operation = DragOperationNone;
        bool accepted = false;
    };
    DropResult dropOnItem(Pasteboard& pasteboard, const ns::Value& item, int64_t childIndex = -1);

    // Reloads counted (tests and the sidebar's reloading brackets).
    int64_t reloadCount() const { return reloads_; }

    void drawRect(const Rect& dirty) override;

private:
    struct Row {
        ns::Value item;
        int64_t level;
        int64_t parent;  // row index, -1 for a root child
    };
    void layOut(const ns::Value& item, int64_t level, int64_t parent);
    std::shared_ptr<objc::Object> cellDelegateFor(const char* selector) const;
    std::weak_ptr<objc::Object> dataSource_;
    std::weak_ptr<objc::Object> delegate_;
    bool cellBased_ = false;
    int64_t editedRow_ = -1;
    std::vector<Row> rows_;
    std::vector<ns::Value> expanded_;
    std::vector<int64_t> selected_;
    int64_t clickedRow_ = -1;
    int64_t reloads_ = 0;
};

}  // namespace appkit
