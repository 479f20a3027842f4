#pragma once
// A table (class "NSTableView"): rows from a data source, columns with identifiers and widths, a
// row height of 17 and an intercell spacing of 3 × 2 points (each row takes 19 points), selected
// row indexes, clicks and the arrow keys. It is flipped: row 0 is at the top. Each cell shows the
// text that the data source answers for (column, row), or draws itself through cellDrawer.
// With heightOfRow each row has its own height (asked at reloads and when told that heights
// changed, then kept); with viewForRow the rows in sight show views, made as they come into sight,
// dropped as they leave it or are reloaded.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/Dragging.h"
#include "platform/appkit/View.h"

namespace appkit {

class Pasteboard;
class TableHeaderView;

struct TableColumn {
    std::string identifier;
    std::string title;
    double width = 100;
};

class TableView : public View {
public:
    static objc::Class cls();  // "NSTableView"
    static std::shared_ptr<TableView> make(Rect frame = {});
    explicit TableView(objc::Class cls);

    bool isFlipped() const override { return true; }

    std::function<long()> numberOfRows;
    std::function<std::string(const TableColumn&, long row)> stringValue;
    std::function<void(const TableColumn&, long row, const Rect& cell)> cellDrawer;
    // Fills a row's background before its cells (the row's rectangle, spacing included).
    std::function<void(long row, const Rect& rowRect)> rowBackgroundDrawer;
    std::function<void()> selectionDidChange;
    // The delegate's height of a row (without the spacing); none: every row is rowHeight.
    std::function<double(long row)> heightOfRow;
    // The delegate's view for a cell (none: the cell is drawn); placed over the cell's rectangle.
    std::function<std::shared_ptr<View>(const TableColumn&, long row)> viewForRow;
    // Asked to show a reloaded row in the view it has (true), as a table reuses its views; without
    // it, or on false, the view is dropped and a new one made.
    std::function<bool(const std::shared_ptr<View>&, const TableColumn&, long row)> refillView;
    // Told of a row's view that the table dropped (its row left the view or was reloaded).
    std::function<void(const std::shared_ptr<View>&)> rowViewWasDropped;
    // Row drags, as the data source answers them: put the dragged rows on the drag's pasteboard
    // (false: no drag), tell the drag operation over a row, accept a drop above a row.
    std::function<bool(const std::vector<long>& rows, Pasteboard& pasteboard)> writeRows;
    std::function<uint64_t(const TableDraggingInfo& info, long row)> validateDrop;
    std::function<bool(const TableDraggingInfo& info, long row)> acceptDrop;
    // A person's drag of the rows within this table to the position above `row` (the row count for
    // the end): false when the table has no drag hooks, a row is not in the table, or the drop is
    // refused. The table reloads after an accepted drop.
    bool dragRowsToRow(const std::vector<long>& rows, long row);
    // Told once a row's view (the row view holding the row's cells) was added to the table.
    std::function<void(const std::shared_ptr<View>& rowView, long row)> didAddRowView;
    // Double click on a row: the target's action (its selector takes the sender).
    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    std::string doubleAction;
    // A click on the table (on a row or not): the target's action, after the selection changed.
    std::string action;

    void addTableColumn(TableColumn column) { columns_.push_back(std::move(column)); }
    void removeAllTableColumns() { columns_.clear(); }
    const std::vector<TableColumn>& tableColumns() const { return columns_; }
    // Widens or narrows the last column so the columns end at the table's right edge (the row
    // views follow at their next placing).
    void sizeLastColumnToFit();
    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double h) { rowHeight_ = h; }
    Size intercellSpacing() const { return spacing_; }
    void setIntercellSpacing(Size s) { spacing_ = s; }

    // The header over the columns (none: the table has no header); an enclosing scroll view
    // places it above the rows, or leaves its place to the rows while it is hidden.
    const std::shared_ptr<TableHeaderView>& headerView() const { return header_; }
    void setHeaderView(std::shared_ptr<TableHeaderView> header);
    // Shows or hides the header; the enclosing scroll view gives its place to the rows.
    void setHeaderHidden(bool hidden);
    // The sort indicator a column's header shows ("NSAscendingSortIndicator",
    // "NSDescendingSortIndicator"; "" for none), by column identifier.
    std::string indicatorImageInTableColumn(const std::string& identifier) const;
    void setIndicatorImage(const std::string& image, const std::string& identifier);

    long rowCount() const { return numberOfRows ? numberOfRows() : 0; }
    // A row's rectangle: its height plus the spacing, below the rows before it.
    Rect rectOfRow(long row) const;
    // The row at the point (in the table's coordinates), or −1.
    long rowAtPoint(Point p) const;
    // The rows that cover the rectangle (first, one past the last).
    std::pair<long, long> rowsInRect(const Rect& rect) const;
    // Recomputes the row heights and the frame height for the rows (the width stays); row views
    // are made anew.
    void reloadData();
    // The rows' views are made anew at the next display.
    void reloadRows(const std::vector<long>& rows);
    // Asks the rows' heights again and moves the rows below. Animated: each row passes through
    // steps between its old and new height, one step a run-loop turn, the rows' views laid out at
    // each step; the rows have their new heights once the run loop has been idle.
    void noteHeightOfRowsWithIndexesChanged(const std::vector<long>& rows, bool animate = true);
    static constexpr int kHeightAnimationSteps = 4;
    bool isAnimatingRowHeights() const { return !animating_.empty(); }

    // The part of the table in sight: the enclosing clip view's visible rectangle, else the bounds.
    Rect visibleRect() const;
    // The view of a cell in sight; made (when the row is in sight) with makeIfNecessary.
    std::shared_ptr<View> viewAtColumn(long column, long row, bool makeIfNecessary);
    // The row a view of the table shows, or −1.
    long rowForView(const View* view) const;
    // The row view holding the row's cells, when the table made one.
    std::shared_ptr<View> rowViewAtRow(long row) const;
    // Scrolls the enclosing clip view as little as possible so that the row is in sight.
    void scrollRowToVisible(long row);
    // The views the table shows now, with their rows.
    std::vector<std::pair<long, std::shared_ptr<View>>> rowViews() const;
    // Places the views of the rows in sight (made as needed), drops the others.
    void tileRowViews();
    void viewWillDraw() override { tileRowViews(); }

    const std::set<long>& selectedRowIndexes() const { return selected_; }
    long selectedRow() const { return selected_.empty() ? -1 : *selected_.begin(); }
    void selectRowIndexes(const std::set<long>& rows, bool extend);
    void deselectAll();
    bool allowsMultipleSelection() const { return multiple_; }
    void setAllowsMultipleSelection(bool on) { multiple_ = on; }

    // The row a click is acting on while its action (or the context menu it opened) runs; −1
    // otherwise. A right click sets it to the row under the mouse, shows the menu, then clears it.
    long clickedRow() const { return clickedRow_; }
    void setClickedRow(long row) { clickedRow_ = row; }

    bool acceptsFirstResponder() const override { return true; }
    // A table resized with its clip view never becomes shorter than its rows: the rows stay where
    // scrolling reaches them.
    void resizeWithOldSuperviewSize(Size oldSize) override;
    void mouseDown(const Event& event) override;
    void rightMouseDown(const Event& event) override;
    void keyDown(const Event& event) override;
    void drawRect(const Rect& dirty) override;

private:
    double heightOf(long row) const;
    void tileEnclosingScrollView();
    void rebuildRowTops();
    void stepHeightAnimation();
    void placeRowViews();
    void dropRowView(const std::shared_ptr<View>& view);

    std::vector<TableColumn> columns_;
    std::shared_ptr<TableHeaderView> header_;
    std::map<std::string, std::string> indicators_;  // column identifier → indicator image
    // With heightOfRow: the top of each row and, last, the end of the rows.
    std::vector<double> rowTops_;
    std::vector<double> heights_;
    // Rows whose height is animating: the heights still to show.
    std::map<long, std::vector<double>> animating_;
    std::map<std::pair<long, long>, std::shared_ptr<View>> rowViews_;  // (column, row)
    double rowHeight_ = 17;
    Size spacing_{3, 2};
    std::set<long> selected_;
    bool multiple_ = false;
    long clickedRow_ = -1;
    std::weak_ptr<objc::Object> target_;
};

// An image view: the image, scaled down to fit (never up) and centred, or stretched to the bounds.
class Image;
enum class ImageScaling { ProportionallyDown = 0, AxesIndependently = 1, None = 2, ProportionallyUpOrDown = 3 };
class ImageView : public View {
public:
    static objc::Class cls();  // "NSImageView"
    static std::shared_ptr<ImageView> make(Rect frame = {});
    explicit ImageView(objc::Class cls);
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image), setNeedsDisplay(); }
    ImageScaling imageScaling() const { return scaling_; }
    void setImageScaling(ImageScaling scaling) { scaling_ = scaling; }
    Size intrinsicContentSize() const override;
    void drawRect(const Rect& dirty) override;

private:
    std::shared_ptr<Image> image_;
    ImageScaling scaling_ = ImageScaling::ProportionallyDown;
};

}  // namespace appkit
