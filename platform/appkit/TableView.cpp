/*
 * Shows rows and columns whose content comes from callbacks, with selection, clicks, arrow keys,
 * row drags and cell views, and also draws a simple image view. Row geometry has two modes: with
 * heightOfRow, heights_ and rowTops_ cache each row's height and top; without it rowTops_ stays
 * empty and positions follow from one fixed step. reloadData refreshes that cache and the frame,
 * and drawing, hit testing and view placement all read it through rectOfRow, rowAtPoint and
 * rowsInRect. Cell views live in rowViews_, keyed by column and then row; viewWillDraw tiles them
 * for the rows in sight.
 */
#include "platform/appkit/TableView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

// Registered on the first call as a subclass of View's class; later calls return the same class.
objc::Class TableView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSTableView", View::cls()).instancesAre<TableView>().registerClass();
    return cls;
}

std::shared_ptr<TableView> TableView::make(Rect frame) {
    auto v = objc::createInstance<TableView>(cls());
    v->setFrame(frame);
    return v;
}

TableView::TableView(objc::Class cls) : View(cls) {}

// The target is held weakly, so the table does not keep it alive; once it is gone, clicks still
// change the selection but send nothing. Null clears it.
void TableView::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

// The old header is unlinked from the table before the new one is linked, so a header taken off
// does not go on referring to this table. shared_from_this needs the table to be owned by a
// shared_ptr already, so this cannot run from the constructor.
void TableView::setHeaderView(std::shared_ptr<TableHeaderView> header) {
    if (header_ == header) return;
    if (header_) {
        header_->setTableView(nullptr);
        header_->removeFromSuperview();
    }
    header_ = std::move(header);
    if (header_) header_->setTableView(std::static_pointer_cast<TableView>(shared_from_this()));
    tileEnclosingScrollView();
}

void TableView::setHeaderHidden(bool hidden) {
    if (!header_ || header_->isHidden() == hidden) return;
    header_->setHidden(hidden);
    tileEnclosingScrollView();
}

// Acts only when the table is the direct child of a view that is itself the direct child of a
// ScrollView; in other places a header change needs no tiling here.
void TableView::tileEnclosingScrollView() {
    if (auto clip = superview())
        if (auto scroll = std::dynamic_pointer_cast<ScrollView>(clip->superview())) scroll->tile();
}

std::string TableView::indicatorImageInTableColumn(const std::string& identifier) const {
    auto found = indicators_.find(identifier);
    return found == indicators_.end() ? std::string() : found->second;
}

void TableView::setIndicatorImage(const std::string& image, const std::string& identifier) {
    // An empty name means no indicator. The entry is erased rather than stored, and the lookup
    // answers an empty string for a missing column.
    if (image.empty())
        indicators_.erase(identifier);
    else
        indicators_[identifier] = image;
    if (header_) header_->setNeedsDisplay();
}

// The height without the spacing. Rows outside the cache, or all rows when heightOfRow is not set,
// get rowHeight_.
double TableView::heightOf(long row) const {
    if (row >= 0 && row < static_cast<long>(heights_.size())) return heights_[static_cast<size_t>(row)];
    return rowHeight_;
}

// rowTops_ ends up one entry longer than heights_, the last being the end of the rows. Heights 20
// and 30 with a spacing of 2 give tops 0, 22 and 54; with heightOfRow and no rows it is just 0.
void TableView::rebuildRowTops() {
    heights_.clear();
    rowTops_.clear();
    // The empty rowTops_ left here is what tells the other methods to use the fixed step.
    if (!heightOfRow) return;
    const long rows = rowCount();
    heights_.reserve(static_cast<size_t>(rows));
    for (long r = 0; r < rows; ++r) {
        // A row still animating keeps the height it shows now.
        auto a = animating_.find(r);
        heights_.push_back(a != animating_.end() && !a->second.empty() ? a->second.front() : heightOfRow(r));
    }
    rowTops_.reserve(heights_.size() + 1);
    double y = 0;
    for (double h : heights_) {
        rowTops_.push_back(y);
        y += h + spacing_.height;
    }
    rowTops_.push_back(y);
}

// Includes the spacing below the row. With the default height and spacing, row 3 starts at 3 × 19
// = 57 and is 19 high. Rows past the cached ones continue from the cached end at the fixed step.
Rect TableView::rectOfRow(long row) const {
    const double step = rowHeight_ + spacing_.height;
    if (rowTops_.empty()) return makeRect(0, row * step, frame().size.width, step);
    const long known = static_cast<long>(heights_.size());
    if (row >= 0 && row < known)
        return makeRect(0, rowTops_[static_cast<size_t>(row)], frame().size.width,
                        heights_[static_cast<size_t>(row)] + spacing_.height);
    return makeRect(0, rowTops_.back() + (row - known) * step, frame().size.width, step);
}

long TableView::rowAtPoint(Point p) const {
    if (p.y < 0) return -1;
    long row;
    if (rowTops_.empty()) {
        row = static_cast<long>(std::floor(p.y / (rowHeight_ + spacing_.height)));
    } else {
        // The first top greater than the point belongs to the next row, so the row wanted is one
        // before it. With tops 0, 22 and 54, y = 22 gives row 1, while y = 54 lies past both rows
        // and gives −1.
        auto it = std::upper_bound(rowTops_.begin(), rowTops_.end(), p.y);
        row = static_cast<long>(it - rowTops_.begin()) - 1;
        if (row >= static_cast<long>(heights_.size())) return -1;
    }
    // The count is asked afresh, so a point below the last row, or in a row the data source no
    // longer has, gives −1.
    return row < rowCount() ? row : -1;
}

std::pair<long, long> TableView::rowsInRect(const Rect& rect) const {
    const long rows = rowCount();
    if (rows == 0 || rect.size.height <= 0) return {0, 0};
    long first = rowAtPoint({0, std::max(0.0, rect.minY())});
    // A rectangle that starts below the last row covers nothing; first equals last, so a loop over
    // the result does not run.
    if (first < 0) return {rows, rows};
    // The small step back keeps a rectangle that ends exactly on a row's edge from taking in the
    // next row: with 19-point rows, 0 to 38 looks up 37.999, finds row 1 and returns {0, 2}.
    long last = rowAtPoint({0, rect.maxY() - 0.001});
    return {first, last < 0 ? rows : last + 1};
}

void TableView::reloadData() {
    long rows = rowCount();
    std::set<long> kept;
    for (long r : selected_)
        if (r < rows) kept.insert(r);
    // Rows past the new end leave the selection without a call to selectionDidChange.
    selected_ = kept;
    // Cleared before the rebuild, or rebuildRowTops would keep the half-way heights of animating
    // rows instead of asking heightOfRow.
    animating_.clear();
    rebuildRowTops();
    // The map is emptied before any view is dropped, so a rowViewWasDropped callback that queries
    // the table finds none of the old views.
    auto dropped = std::move(rowViews_);
    rowViews_.clear();
    for (auto& [key, view] : dropped) dropRowView(view);
    // Ten rows of the default height make 190 points; with cached heights the last top is already
    // the total.
    const double height = rowTops_.empty() ? rows * (rowHeight_ + spacing_.height) : rowTops_.back();
    setFrameSize({frame().size.width, height});
    setNeedsDisplay();
}

// The superclass resizes first, then the height is raised if it fell short. Rows needing 190
// points bring a height of 150 back to 190, while 300 is kept.
void TableView::resizeWithOldSuperviewSize(Size oldSize) {
    View::resizeWithOldSuperviewSize(oldSize);
    const long rows = rowCount();
    const double height = rowTops_.empty() ? rows * (rowHeight_ + spacing_.height) : rowTops_.back();
    if (frame().size.height < height) setFrameSize({frame().size.width, height});
}

// Each view of a listed row is offered to refillView; one that is not refilled is dropped and made
// again by the next tileRowViews. Cached heights are not touched, so a changed height needs
// noteHeightOfRowsWithIndexesChanged or reloadData.
void TableView::reloadRows(const std::vector<long>& rows) {
    for (long row : rows)
        for (auto it = rowViews_.begin(); it != rowViews_.end();) {
            // A view can outlast its column until the next tiling, so the index is checked before
            // columns_ is read.
            const auto column = static_cast<size_t>(it->first.first);
            if (it->first.second == row && refillView && column < columns_.size() &&
                refillView(it->second, columns_[column], row)) {
                ++it;
            } else if (it->first.second == row) {
                // This copy keeps the view alive after its map entry is erased, as dropRowView
                // still needs it.
                auto view = it->second;
                it = rowViews_.erase(it);
                dropRowView(view);
            } else {
                ++it;
            }
        }
    setNeedsDisplay();
}

void TableView::noteHeightOfRowsWithIndexesChanged(const std::vector<long>& rows, bool animate) {
    if (!heightOfRow) return;
    // A different row count means the cached rows are no longer the data source's rows, so
    // everything is measured again before single rows are updated.
    if (static_cast<long>(heights_.size()) != rowCount()) rebuildRowTops();
    const bool wasAnimating = !animating_.empty();
    for (long row : rows) {
        if (row < 0 || row >= static_cast<long>(heights_.size())) continue;
        // The starting height is the one shown now. A row changed again in mid-animation therefore
        // goes on from its current step instead of jumping back.
        const double from = heights_[static_cast<size_t>(row)], to = heightOfRow(row);
        if (!animate || from == to) {
            animating_.erase(row);
            heights_[static_cast<size_t>(row)] = to;
            continue;
        }
        std::vector<double> steps;
        // From 20 to 40 in four steps gives 25, 30, 35 and 40, so the last step is the target
        // height.
        for (int k = 1; k <= kHeightAnimationSteps; ++k)
            steps.push_back(from + (to - from) * k / kHeightAnimationSteps);
        // Replaces steps still waiting for this row. heights_ keeps the old height until
        // stepHeightAnimation takes the first step.
        animating_[row] = steps;
    }
    // One changed height moves every row below it, so all tops are summed again.
    double y = 0;
    for (size_t i = 0; i < heights_.size(); ++i) {
        rowTops_[i] = y;
        y += heights_[i] + spacing_.height;
    }
    rowTops_.back() = y;
    setFrameSize({frame().size.width, y});
    placeRowViews();
    setNeedsDisplay();
    // If steps were already waiting, a turn is queued for them and will pick up the new rows too;
    // queuing another would advance the animation twice per turn.
    if (!animating_.empty() && !wasAnimating) {
        // The queued call holds the table weakly, so a table released before the next turn is not
        // kept alive and the step is skipped.
        std::weak_ptr<objc::Object> weak = weak_from_this();
        ns::RunLoop::main().performOnNextTurn([weak] {
            if (auto self = std::static_pointer_cast<TableView>(weak.lock())) self->stepHeightAnimation();
        });
    }
}

// Shows the next waiting height of each animating row, lays the table out again and queues itself
// while any steps remain. It does nothing if reloadData cleared the animation in the meantime.
void TableView::stepHeightAnimation() {
    if (animating_.empty()) return;
    // Collects the rows that changed height in this step, so that only their views are prepared
    // for display below.
    std::vector<long> stepped;
    for (auto it = animating_.begin(); it != animating_.end();) {
        const long row = it->first;
        if (row < static_cast<long>(heights_.size())) {
            heights_[static_cast<size_t>(row)] = it->second.front();
            stepped.push_back(row);
        }
        it->second.erase(it->second.begin());
        // erase returns the following entry, which keeps the loop valid when a row has finished.
        it = it->second.empty() ? animating_.erase(it) : std::next(it);
    }
    double y = 0;
    for (size_t i = 0; i < heights_.size(); ++i) {
        rowTops_[i] = y;
        y += heights_[i] + spacing_.height;
    }
    if (!rowTops_.empty()) rowTops_.back() = y;
    setFrameSize({frame().size.width, y});
    placeRowViews();
    setNeedsDisplay();
    // Each frame of the animation is shown: the rows' views see their height of this step.
    for (const auto& [key, view] : std::map<std::pair<long, long>, std::shared_ptr<View>>(rowViews_))
        if (std::find(stepped.begin(), stepped.end(), key.second) != stepped.end()) view->prepareForDisplay();
    if (animating_.empty()) return;
    std::weak_ptr<objc::Object> weak = weak_from_this();
    ns::RunLoop::main().performOnNextTurn([weak] {
        if (auto self = std::static_pointer_cast<TableView>(weak.lock())) self->stepHeightAnimation();
    });
}

Rect TableView::visibleRect() const {
    if (auto clip = std::dynamic_pointer_cast<ClipView>(superview())) return clip->documentVisibleRect();
    return bounds();
}

// A view that already exists is returned whatever the flag says. A new one is made only for a
// valid cell whose row is in sight, so null is a normal answer.
std::shared_ptr<View> TableView::viewAtColumn(long column, long row, bool makeIfNecessary) {
    auto found = rowViews_.find({column, row});
    if (found != rowViews_.end()) return found->second;
    if (!makeIfNecessary || !viewForRow || column < 0 || column >= static_cast<long>(columns_.size()) || row < 0 ||
        row >= rowCount())
        return nullptr;
    auto [first, last] = rowsInRect(visibleRect());
    if (row < first || row >= last) return nullptr;
    auto view = viewForRow(columns_[static_cast<size_t>(column)], row);
    if (!view) return nullptr;
    // Recorded before placeRowViews runs, because that method places only the views found in this
    // map.
    rowViews_[{column, row}] = view;
    // Each cell's view sits in a view of the cell's rectangle, as a row view holds its cells.
    auto holder = View::make();
    // placeRowViews sizes both the holder and the view inside it, so automatic resizing would only
    // interfere.
    holder->setAutoresizesSubviews(false);
    holder->addSubview(view);
    addSubview(holder);
    placeRowViews();
    if (didAddRowView) didAddRowView(holder, row);
    return view;
}

// The map is ordered by column first, so this finds the holder of the row's leftmost cell that has
// one. A view sitting directly in the table does not count as held.
std::shared_ptr<View> TableView::rowViewAtRow(long row) const {
    for (const auto& [key, view] : rowViews_)
        if (key.second == row)
            if (auto holder = view->superview(); holder && holder.get() != this) return holder;
    return nullptr;
}

void TableView::scrollRowToVisible(long row) {
    if (row < 0 || row >= rowCount()) return;
    // Looks for the nearest clip view at any depth above the table; without one there is nothing
    // to scroll.
    for (auto v = superview(); v; v = v->superview())
        if (auto clip = std::dynamic_pointer_cast<ClipView>(v)) {
            clip->scrollRectToVisible(rectOfRow(row));
            return;
        }
}

// In a table 300 wide with a first column of 100 and a spacing of 3, the last column gets 300 −
// 103 − 3 = 194. The width does not go below zero.
void TableView::sizeLastColumnToFit() {
    if (columns_.empty()) return;
    double before = 0;
    for (size_t c = 0; c + 1 < columns_.size(); ++c) before += columns_[c].width + spacing_.width;
    columns_.back().width = std::max(0.0, frame().size.width - before - spacing_.width);
}

// Uses the same cell rectangle as drawRect, so a view covers exactly what would have been drawn.
// With the defaults and a first column of 100, the cell in column 1 of row 2 starts at x = 103 +
// 1.5 and y = 38 + 1. Frames are set only when they differ.
void TableView::placeRowViews() {
    double x = 0;
    std::vector<double> xs;
    for (const auto& col : columns_) {
        xs.push_back(x);
        x += col.width + spacing_.width;
    }
    for (const auto& [key, view] : rowViews_) {
        const auto column = static_cast<size_t>(key.first);
        if (column >= columns_.size()) continue;
        const Rect row = rectOfRow(key.second);
        const Rect cell = makeRect(xs[column] + spacing_.width / 2, row.minY() + spacing_.height / 2,
                                   columns_[column].width, heightOf(key.second));
        // A held view stays at its holder's origin and the holder takes the cell's position;
        // otherwise the view itself is moved.
        if (auto holder = view->superview(); holder && holder.get() != this) {
            if (holder->frame() != cell) holder->setFrame(cell);
            if (view->frame().origin != Point{}) view->setFrameOrigin({});
        } else if (view->frame().origin != cell.origin) {
            view->setFrameOrigin(cell.origin);
        }
        // A view may replace the size it is given (the host's cells answer "setFrameSize:").
        if (view->frame().size != cell.size) {
            if (objc::respondsToSelector(view, "setFrameSize:"))
                objc::send(view, "setFrameSize:", Size(cell.size));
            else
                view->setFrameSize(cell.size);
        }
    }
}

// Callers take the view out of rowViews_ first. The holder is read before the view is removed,
// since afterwards the view no longer leads to it.
void TableView::dropRowView(const std::shared_ptr<View>& view) {
    auto holder = view->superview();
    view->removeFromSuperview();
    if (holder && holder.get() != this) holder->removeFromSuperview();
    if (rowViewWasDropped) rowViewWasDropped(view);
}

// Matches only the view that viewForRow returned, not its holder or its subviews.
long TableView::rowForView(const View* view) const {
    for (const auto& [key, v] : rowViews_)
        if (v.get() == view) return key.second;
    return -1;
}

std::vector<std::pair<long, std::shared_ptr<View>>> TableView::rowViews() const {
    std::vector<std::pair<long, std::shared_ptr<View>>> out;
    for (const auto& [key, v] : rowViews_) out.emplace_back(key.second, v);
    return out;
}

// Drops views whose row or column is gone from sight before making new ones. Cells that already
// have a view keep it, so scrolling by one row makes views just for the row that came in.
void TableView::tileRowViews() {
    if (!viewForRow) return;
    auto [first, last] = rowsInRect(visibleRect());
    for (auto it = rowViews_.begin(); it != rowViews_.end();) {
        if (it->first.second < first || it->first.second >= last ||
            it->first.first >= static_cast<long>(columns_.size())) {
            auto view = it->second;
            it = rowViews_.erase(it);
            dropRowView(view);
        } else {
            ++it;
        }
    }
    for (long r = first; r < last; ++r)
        for (long c = 0; c < static_cast<long>(columns_.size()); ++c) viewAtColumn(c, r, true);
    // Kept views are placed again too, because column widths or spacing may have changed since
    // they were made.
    placeRowViews();
}

void TableView::selectRowIndexes(const std::set<long>& rows, bool extend) {
    std::set<long> next = extend ? selected_ : std::set<long>{};
    for (long r : rows)
        if (r >= 0 && r < rowCount()) next.insert(r);
    // With single selection the highest row wins: {2, 5} becomes {5}.
    if (!multiple_ && next.size() > 1) next = {*next.rbegin()};
    // An unchanged selection causes neither a redraw nor a callback.
    if (next == selected_) return;
    selected_ = next;
    setNeedsDisplay();
    if (selectionDidChange) selectionDidChange();
}

void TableView::deselectAll() { selectRowIndexes({}, false); }

// The selection changes first, then the action is sent, then the double action, so both see the
// new selection.
void TableView::mouseDown(const Event& event) {
    long row = rowAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
    bool extend = multiple_ && (event.modifierFlags() & (EventModifierFlagCommand | EventModifierFlagShift));
    // Callbacks and actions may release the last outside reference to the table; this one keeps it
    // valid until the method returns.
    auto keep = shared_from_this();
    if (row < 0) {
        if (!extend) deselectAll();
    } else {
        selectRowIndexes({row}, extend);
    }
    if (!action.empty())
        if (auto t = target_.lock()) objc::send<void, objc::Object*>(t, action, this);
    if (row < 0) return;
    // The second click of a double click sends the ordinary action as well as this one.
    if (event.clickCount() == 2 && !doubleAction.empty())
        if (auto t = target_.lock()) objc::send<void, objc::Object*>(t, doubleAction, this);
}

// clickedRow_ is valid only while the superclass handles the click; a click below the rows leaves
// it at −1.
void TableView::rightMouseDown(const Event& event) {
    auto keep = shared_from_this();
    clickedRow_ = rowAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
    View::rightMouseDown(event);
    clickedRow_ = -1;
}

// Down moves from the highest selected row and Up from the lowest, and both leave a single row
// selected. From {2, 5}, Down selects 6 if there is one and Up selects 1; with nothing selected
// they take the first and the last row.
void TableView::keyDown(const Event& event) {
    long rows = rowCount();
    if (event.keyCode() == KeyCode::DownArrow && rows > 0) {
        selectRowIndexes({std::min(rows - 1, selectedRow() < 0 ? 0 : *selected_.rbegin() + 1)}, false);
        return;
    }
    if (event.keyCode() == KeyCode::UpArrow && rows > 0) {
        selectRowIndexes({std::max(0L, selectedRow() < 0 ? rows - 1 : selectedRow() - 1)}, false);
        return;
    }
    View::keyDown(event);
}

void TableView::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c) return;
    c->fillRect(bounds(), Color::whiteColor());
    long rows = rowCount();
    // Only the rows inside the clip can show: a table in a scroll view draws those, not all.
    long first = 0, last = rows;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(c->cairo(), &x1, &y1, &x2, &y2);
    if (y2 > y1) std::tie(first, last) = rowsInRect(makeRect(0, y1, 1, y2 - y1));
    for (long r = first; r < last; ++r) {
        Rect rr = rectOfRow(r);
        // Drawn before the selection colour, which covers it on selected rows.
        if (rowBackgroundDrawer) rowBackgroundDrawer(r, rr);
        if (selected_.count(r)) c->fillRect(rr, Color::calibratedRGB(0.02, 0.39, 0.86));
        double x = 0;
        long column = 0;
        for (const auto& col : columns_) {
            Rect cell = makeRect(x + spacing_.width / 2, rr.minY() + spacing_.height / 2, col.width, heightOf(r));
            // The column index advances here, in the condition, so it moves on once per column
            // whichever branch is taken.
            if (rowViews_.count({column++, r})) {
                // The cell's view draws it.
            } else if (cellDrawer) {
                cellDrawer(col, r, cell);
            } else if (stringValue) {
                TextAttributes a;
                a.font = Font::systemFontOfSize(13);
                a.foregroundColor = selected_.count(r) ? Color::whiteColor() : Color::blackColor();
                ParagraphStyle ps;
                ps.lineBreakMode = LineBreakMode::TruncatingTail;
                a.paragraphStyle = ps;
                c->drawString(AttributedString(stringValue(col, r), a), cell);
            }
            x += col.width + spacing_.width;
        }
    }
}

objc::Class ImageView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSImageView", View::cls()).instancesAre<ImageView>().registerClass();
    return cls;
}

std::shared_ptr<ImageView> ImageView::make(Rect frame) {
    auto v = objc::createInstance<ImageView>(cls());
    v->setFrame(frame);
    return v;
}

ImageView::ImageView(objc::Class cls) : View(cls) {}

// Without an image there is no natural size in either direction.
Size ImageView::intrinsicContentSize() const {
    return image_ ? image_->size() : Size{ViewNoIntrinsicMetric, ViewNoIntrinsicMetric};
}

void ImageView::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c || !image_) return;
    Size b = bounds().size, s = image_->size();
    if (scaling_ == ImageScaling::AxesIndependently) {
        c->drawImage(*image_, makeRect(0, 0, b.width, b.height));
        return;
    }
    // The cap of 1 prevents enlarging, and an image side of zero does not limit the scale. A 200 ×
    // 100 image in 100 × 100 bounds gets 0.5 and is drawn 100 × 50, starting at y = 25.
    double scale = std::min({1.0, s.width > 0 ? b.width / s.width : 1, s.height > 0 ? b.height / s.height : 1});
    Size d{s.width * scale, s.height * scale};
    c->drawImage(*image_, makeRect((b.width - d.width) / 2, (b.height - d.height) / 2, d.width, d.height));
}

// Goes through the callbacks in the order of a real drag: write, validate, accept. Without
// validateDrop the drop goes straight to acceptDrop. A refusal after writeRows leaves on the
// pasteboard what was written there.
bool TableView::dragRowsToRow(const std::vector<long>& rows, long row) {
    if (!writeRows || !acceptDrop || rows.empty() || row < 0 || row > rowCount()) return false;
    for (long r : rows)
        if (r < 0 || r >= rowCount()) return false;
    Pasteboard& board = Pasteboard::withName("NSDragPboard");
    if (!writeRows(rows, board)) return false;
    const TableDraggingInfo info{this, &board};
    if (validateDrop && validateDrop(info, row) == kDragOperationNone) return false;
    if (!acceptDrop(info, row)) return false;
    // An accepted drop may have reordered the data, so cached heights and cell views are built
    // anew.
    reloadData();
    return true;
}

}  // namespace appkit
