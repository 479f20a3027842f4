#pragma once
// The header of a table (class "NSTableHeaderView"): each column's title over its column, a line
// after each column, and the sort indicator the table shows in a column (a small triangle pointing
// up for "NSAscendingSortIndicator", down for "NSDescendingSortIndicator"). It follows the table's
// columns and its horizontal scrolling; an enclosing scroll view places it above the rows.
#include <memory>

#include "platform/appkit/View.h"

namespace appkit {

class TableView;

inline constexpr const char* AscendingSortIndicator = "NSAscendingSortIndicator";
inline constexpr const char* DescendingSortIndicator = "NSDescendingSortIndicator";

class TableHeaderView : public View {
public:
    static objc::Class cls();  // "NSTableHeaderView"
    static std::shared_ptr<TableHeaderView> make();
    explicit TableHeaderView(objc::Class cls);

    static constexpr double kHeight = 17;

    bool isFlipped() const override { return true; }
    std::shared_ptr<TableView> tableView() const { return table_.lock(); }
    // Set by the table when it takes the header.
    void setTableView(const std::shared_ptr<TableView>& table) { table_ = table; }
    // A column's part of the header (in the header's coordinates), scrolled as the table is; empty
    // for a column the table does not have.
    Rect headerRectOfColumn(long column) const;
    void drawRect(const Rect& dirty) override;

private:
    std::weak_ptr<TableView> table_;
};

}  // namespace appkit
