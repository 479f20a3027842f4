/*
 * Draws column titles, separators and sort triangles from the state of a table it holds only
 * weakly. Nothing about the columns is stored here: widths, spacing, scroll offset and indicators
 * are read from the table at each draw, with headerRectOfColumn giving each column's place.
 * Without a table only the background and bottom line appear.
 */
#include "platform/appkit/TableHeaderView.h"

#include <algorithm>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TableView.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class TableHeaderView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSTableHeaderView", View::cls()).instancesAre<TableHeaderView>().registerClass();
    return cls;
}

std::shared_ptr<TableHeaderView> TableHeaderView::make() {
    auto v = objc::createInstance<TableHeaderView>(cls());
    v->setFrame(makeRect(0, 0, 100, kHeight));
    return v;
}

TableHeaderView::TableHeaderView(objc::Class cls) : View(cls) {}

Rect TableHeaderView::headerRectOfColumn(long column) const {
    auto table = tableView();
    if (!table || column < 0 || column >= static_cast<long>(table->tableColumns().size())) return {};
    const double spacing = table->intercellSpacing().width;
    // The header scrolls sideways with the rows under it.
    double x = -table->visibleRect().minX();
    // Each column takes its width plus one spacing. With widths 50 and 80, spacing 3 and the table
    // scrolled by 20, column 1 starts at -20 + 53 = 33 and is 83 wide.
    for (long c = 0; c < column; ++c) x += table->tableColumns()[static_cast<size_t>(c)].width + spacing;
    return makeRect(x, 0, table->tableColumns()[static_cast<size_t>(column)].width + spacing, bounds().size.height);
}

void TableHeaderView::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c) return;
    const Rect b = bounds();
    c->fillRect(b, Color::calibratedWhite(0.96));
    const Color line = Color::calibratedWhite(0.72);
    c->fillRect(makeRect(0, b.maxY() - 1, b.size.width, 1), line);
    // Holding this pointer through the loop keeps the table alive while its columns are read.
    auto table = tableView();
    if (!table) return;
    const auto& columns = table->tableColumns();
    for (long column = 0; column < static_cast<long>(columns.size()); ++column) {
        const Rect r = headerRectOfColumn(column);
        // Columns scrolled wholly out of view are skipped.
        if (r.maxX() <= 0 || r.minX() >= b.maxX()) continue;
        const std::string indicator =
            table->indicatorImageInTableColumn(columns[static_cast<size_t>(column)].identifier);
        // The triangle takes the right end of the column; the title gives way to it.
        const double triangle = indicator.empty() ? 0 : 14;
        TextAttributes a;
        a.font = Font::systemFontOfSize(11);
        a.foregroundColor = Color::blackColor();
        ParagraphStyle ps;
        ps.lineBreakMode = LineBreakMode::TruncatingTail;
        a.paragraphStyle = ps;
        // A column 83 wide leaves its title 75, or 61 beside a triangle; very narrow columns stop
        // at 0 instead of going negative.
        const Rect title = makeRect(r.minX() + 4, 2, std::max(0.0, r.size.width - 8 - triangle), b.size.height - 3);
        c->drawString(AttributedString(columns[static_cast<size_t>(column)].title, a), title);
        if (!indicator.empty()) {
            const double cx = r.maxX() - 9, cy = b.size.height / 2, half = 3.5;
            // Any other non-empty indicator name draws the downward triangle.
            const bool up = indicator == AscendingSortIndicator;
            BezierPath path;
            // The view is flipped, so smaller y is higher: pointing up puts the base at cy + 2 and
            // the tip at cy - 2.5.
            path.moveTo({cx - half, up ? cy + 2 : cy - 2});
            path.lineTo({cx + half, up ? cy + 2 : cy - 2});
            path.lineTo({cx, up ? cy - 2.5 : cy + 2.5});
            path.closePath();
            c->fill(path, Color::calibratedWhite(0.3));
        }
        c->fillRect(makeRect(r.maxX() - 1, 3, 1, b.size.height - 6), line);
    }
}

}  // namespace appkit
