#pragma once
// A table (class "NSTableView"): rows from a data source, columns with identifiers and widths, a
// row height of 17 and an intercell spacing of 3 × 2 points (each row takes 19 points), selected
// row indexes, clicks and the arrow keys. It is flipped: row 0 is at the top. Each cell shows the
// text that the data source answers for (column, row), or draws itself through cellDrawer.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/View.h"

namespace appkit {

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
    std::function<void()> selectionDidChange;
    // Double click on a row: the target's action (its selector takes the sender).
    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    std::string doubleAction;
    // A click on the table (on a row or not): the target's action, after the selection changed.
    std::string action;

    void addTableColumn(TableColumn column) { columns_.push_back(std::move(column)); }
    void removeAllTableColumns() { columns_.clear(); }
    const std::vector<TableColumn>& tableColumns() const { return columns_; }
    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double h) { rowHeight_ = h; }
    Size intercellSpacing() const { return spacing_; }
    void setIntercellSpacing(Size s) { spacing_ = s; }

    long rowCount() const { return numberOfRows ? numberOfRows() : 0; }
    // Row r covers y from r·(height + spacing) for height + spacing points.
    Rect rectOfRow(long row) const;
    // The row at the point (in the table's coordinates), or −1.
    long rowAtPoint(Point p) const;
    // Recomputes the frame height for the rows (the width stays).
    void reloadData();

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
    void mouseDown(const Event& event) override;
    void rightMouseDown(const Event& event) override;
    void keyDown(const Event& event) override;
    void drawRect(const Rect& dirty) override;

private:
    std::vector<TableColumn> columns_;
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
