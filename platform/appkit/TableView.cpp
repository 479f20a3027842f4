#include "platform/appkit/TableView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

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

void TableView::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

Rect TableView::rectOfRow(long row) const {
    double step = rowHeight_ + spacing_.height;
    return makeRect(0, row * step, frame().size.width, step);
}

long TableView::rowAtPoint(Point p) const {
    if (p.y < 0) return -1;
    long row = static_cast<long>(std::floor(p.y / (rowHeight_ + spacing_.height)));
    return row < rowCount() ? row : -1;
}

void TableView::reloadData() {
    long rows = rowCount();
    std::set<long> kept;
    for (long r : selected_)
        if (r < rows) kept.insert(r);
    selected_ = kept;
    setFrameSize({frame().size.width, rows * (rowHeight_ + spacing_.height)});
    setNeedsDisplay();
}

void TableView::selectRowIndexes(const std::set<long>& rows, bool extend) {
    std::set<long> next = extend ? selected_ : std::set<long>{};
    for (long r : rows)
        if (r >= 0 && r < rowCount()) next.insert(r);
    if (!multiple_ && next.size() > 1) next = {*next.rbegin()};
    if (next == selected_) return;
    selected_ = next;
    setNeedsDisplay();
    if (selectionDidChange) selectionDidChange();
}

void TableView::deselectAll() { selectRowIndexes({}, false); }

void TableView::mouseDown(const Event& event) {
    long row = rowAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
    bool extend = multiple_ && (event.modifierFlags() & (EventModifierFlagCommand | EventModifierFlagShift));
    auto keep = shared_from_this();
    if (row < 0) {
        if (!extend) deselectAll();
    } else {
        selectRowIndexes({row}, extend);
    }
    if (!action.empty())
        if (auto t = target_.lock()) objc::send<void, objc::Object*>(t, action, this);
    if (row < 0) return;
    if (event.clickCount() == 2 && !doubleAction.empty())
        if (auto t = target_.lock()) objc::send<void, objc::Object*>(t, doubleAction, this);
}

void TableView::rightMouseDown(const Event& event) {
    auto keep = shared_from_this();
    clickedRow_ = rowAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
    View::rightMouseDown(event);
    clickedRow_ = -1;
}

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
    const double step = rowHeight_ + spacing_.height;
    if (step > 0 && y2 > y1) {
        first = std::clamp<long>(static_cast<long>(std::floor(y1 / step)), 0, rows);
        last = std::clamp<long>(static_cast<long>(std::ceil(y2 / step)) + 1, first, rows);
    }
    for (long r = first; r < last; ++r) {
        Rect rr = rectOfRow(r);
        if (selected_.count(r)) c->fillRect(rr, Color::calibratedRGB(0.02, 0.39, 0.86));
        double x = 0;
        for (const auto& col : columns_) {
            Rect cell = makeRect(x + spacing_.width / 2, rr.minY() + spacing_.height / 2, col.width, rowHeight_);
            if (cellDrawer) {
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
    double scale = std::min({1.0, s.width > 0 ? b.width / s.width : 1, s.height > 0 ? b.height / s.height : 1});
    Size d{s.width * scale, s.height * scale};
    c->drawImage(*image_, makeRect((b.width - d.width) / 2, (b.height - d.height) / 2, d.width, d.height));
}

}  // namespace appkit
