/*
 * Flattens the data source's tree into a list of rows, and answers row, level and parent questions
 * from that list without asking the source again. Reloading, expanding and collapsing each rebuild
 * the whole list, so row numbers hold only until the next of these. Expansion is kept apart from
 * the rows as a list of item values, which is how it outlives a rebuild. The source and the
 * delegate are held weakly and locked for each use; once the source is gone, a rebuild gives no
 * rows.
 */
#include "platform/appkit/OutlineView.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

namespace {
constexpr double kRowHeight = 22;
constexpr double kIndent = 16;
}  // namespace

objc::Class DraggingInfo::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSDraggingInfo", "NSObject").instancesAre<DraggingInfo>().registerClass();
    return cls;
}

std::shared_ptr<DraggingInfo> DraggingInfo::make(Pasteboard& pasteboard) {
    auto info = objc::createInstance<DraggingInfo>(cls());
    info->pasteboard_ = &pasteboard;
    return info;
}

objc::Class OutlineView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSOutlineView", View::cls()).instancesAre<OutlineView>().registerClass();
    return cls;
}

std::shared_ptr<OutlineView> OutlineView::make(Rect frame) {
    auto view = objc::createInstance<OutlineView>(cls());
    view->setFrame(frame);
    return view;
}

OutlineView::OutlineView(objc::Class cls) : View(cls) {}

void OutlineView::setDataSource(objc::Object* source) {
    dataSource_ = source ? source->weak_from_this() : std::weak_ptr<objc::Object>();
}

void OutlineView::setDelegate(objc::Object* delegate) {
    delegate_ = delegate ? delegate->weak_from_this() : std::weak_ptr<objc::Object>();
}

// The delegate when the outline is cell-based and the delegate answers the selector.
std::shared_ptr<objc::Object> OutlineView::cellDelegateFor(const char* selector) const {
    auto delegate = delegate_.lock();
    // The strong reference returned keeps the delegate alive while the caller sends to it.
    return cellBased_ && delegate && objc::respondsToSelector(delegate, selector) ? delegate : nullptr;
}

// Adds the children of the item depth first, each parent directly before its descendants. With
// root children A (expanded, holding A1) and B, the rows become A (level 0, parent -1), A1 (level
// 1, parent 0) and B (level 0, parent -1).
void OutlineView::layOut(const ns::Value& item, int64_t level, int64_t parent) {
    auto source = dataSource_.lock();
    if (!source) return;
    const int64_t count = objc::send<int64_t>(source, "outlineView:numberOfChildrenOfItem:", this, item);
    for (int64_t i = 0; i < count; ++i) {
        ns::Value child = objc::send<ns::Value>(source, "outlineView:child:ofItem:", this, i, item);
        rows_.push_back({child, level, parent});
        // Taken before descending, because the recursion appends more rows and the last index
        // would no longer be this child's.
        const int64_t row = static_cast<int64_t>(rows_.size()) - 1;
        // A null child is never descended into: null stands for the root, so its children would be
        // the root's again.
        if (!child.isNull() && isItemExpanded(child)) layOut(child, level + 1, row);
    }
}

void OutlineView::reloadData() {
    ++reloads_;
    rows_.clear();
    // Editing ends here, since the old row number may belong to another item after the rebuild.
    editedRow_ = -1;
    layOut(ns::Value(), 0, -1);
    if (auto delegate = cellDelegateFor("outlineViewDidReload:")) objc::send(delegate, "outlineViewDidReload:", this);
}

bool OutlineView::editRow(int64_t row) {
    if (!cellBased_ || row < 0 || row >= numberOfRows()) return false;
    // The delegate can only veto: when it is absent or does not answer the selector, editing goes
    // ahead.
    if (auto delegate = cellDelegateFor("outlineView:willEditTableColumn:item:"))
        if (!objc::send<bool>(delegate, "outlineView:willEditTableColumn:item:", this, ns::Value(), rows_[row].item))
            return false;
    editedRow_ = row;
    return true;
}

ns::Value OutlineView::itemAtRow(int64_t row) const {
    return row >= 0 && row < numberOfRows() ? rows_[row].item : ns::Value();
}

int64_t OutlineView::rowForItem(const ns::Value& item) const {
    // An item that appears more than once is found at its first row, and parentForItem follows
    // that row as well.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].item == item) return static_cast<int64_t>(i);
    return -1;
}

int64_t OutlineView::levelForRow(int64_t row) const { return row >= 0 && row < numberOfRows() ? rows_[row].level : -1; }

ns::Value OutlineView::parentForItem(const ns::Value& item) const {
    const int64_t row = rowForItem(item);
    return row < 0 || rows_[row].parent < 0 ? ns::Value() : rows_[rows_[row].parent].item;
}

bool OutlineView::isExpandable(const ns::Value& item) {
    auto source = dataSource_.lock();
    if (!source) return false;
    // The source's own answer wins over the child count, so an item without children can still be
    // expandable.
    if (objc::respondsToSelector(source, "outlineView:isItemExpandable:"))
        return objc::send<bool>(source, "outlineView:isItemExpandable:", this, item);
    return objc::send<int64_t>(source, "outlineView:numberOfChildrenOfItem:", this, item) > 0;
}

bool OutlineView::isItemExpanded(const ns::Value& item) const {
    return std::find(expanded_.begin(), expanded_.end(), item) != expanded_.end();
}

void OutlineView::expandItem(const ns::Value& item) {
    if (isItemExpanded(item) || !isExpandable(item)) return;
    expanded_.push_back(item);
    // Rebuilds the rows directly instead of through reloadData, so neither the reload count nor
    // the delegate's outlineViewDidReload: is involved.
    rows_.clear();
    layOut(ns::Value(), 0, -1);
}

void OutlineView::collapseItem(const ns::Value& item) {
    auto it = std::find(expanded_.begin(), expanded_.end(), item);
    if (it == expanded_.end()) return;
    // Only this item's entry goes. Expanded descendants keep theirs, so expanding the item again
    // shows them open as before.
    expanded_.erase(it);
    rows_.clear();
    layOut(ns::Value(), 0, -1);
}

OutlineView::DropResult OutlineView::dropOnItem(Pasteboard& pasteboard, const ns::Value& item, int64_t childIndex) {
    DropResult result;
    auto source = dataSource_.lock();
    if (!source) return result;
    auto info = DraggingInfo::make(pasteboard);
    result.operation = objc::send<int64_t>(source, "outlineView:validateDrop:proposedItem:proposedChildIndex:", this,
                                           info, item, childIndex);
    // The validated operation stays in the result even when the source then refuses the drop, so
    // callers must check accepted as well.
    if (result.operation != DragOperationNone)
        result.accepted =
            objc::send<bool>(source, "outlineView:acceptDrop:item:childIndex:", this, info, item, childIndex);
    return result;
}

void OutlineView::drawRect(const Rect&) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    context->fillRect(bounds(), Color::calibratedWhite(0.93));
    auto source = dataSource_.lock();
    const bool titled = source && objc::respondsToSelector(source, "outlineView:objectValueForTableColumn:byItem:");
    auto cells = cellDelegateFor("outlineView:willDisplayCell:forTableColumn:item:");
    // The delegate may change the rows (a reload while drawing): draw the rows of the start.
    const std::vector<Row> rows = rows_;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row 0 is at the top in both coordinate systems. With a height of 100, rows 0 and 1 start
        // at y 0 and 22 when flipped, and at 78 and 56 when not.
        const double y = isFlipped() ? i * kRowHeight : bounds().size.height - (i + 1) * kRowHeight;
        // Without a title method in the source, string items show their own text and other items
        // start from a null value.
        ns::Value value = rows[i].item.isString() ? rows[i].item : ns::Value();
        if (titled)
            value = objc::send<ns::Value>(source, "outlineView:objectValueForTableColumn:byItem:", this, ns::Value(),
                                          rows[i].item);
        if (cells)
            objc::send(cells, "outlineView:willDisplayCell:forTableColumn:item:", this, value, ns::Value(),
                       rows[i].item);
        const std::string text = value.stringValue();
        TextAttributes a;
        if (rows[i].level == 0) a.foregroundColor = Color::calibratedWhite(0.45);
        // Each level moves the text 16 to the right of a margin of 8, so a level 2 row starts at x
        // 40.
        context->drawString(AttributedString(text, a),
                            makeRect(8 + kIndent * rows[i].level, y + 3, bounds().size.width - 16, kRowHeight - 4));
    }
}

}  // namespace appkit
