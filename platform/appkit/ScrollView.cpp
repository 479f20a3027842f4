/*
 * Scrolling here means moving the clip view's bounds origin, which lies in the same coordinates as
 * the document's frame. All scroll requests end in scrollToPoint(), which clamps the point,
 * redraws and posts a notification when the origin really moved. The scroll view's tile() divides
 * its frame among border, scrollers, table header and clip view, and runs again whenever one of
 * these settings, the document or the size changes. Drawing then takes the scroller positions from
 * the clip view's frame.
 */
#include "platform/appkit/ScrollView.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class ClipView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSClipView", View::cls()).instancesAre<ClipView>().registerClass();
    return cls;
}

std::shared_ptr<ClipView> ClipView::make(Rect frame) {
    auto v = objc::createInstance<ClipView>(cls());
    v->setFrame(frame);
    return v;
}

ClipView::ClipView(objc::Class cls) : View(cls) {}

bool ClipView::isFlipped() const {
    auto doc = documentView();
    return doc ? doc->isFlipped() : false;
}

void ClipView::setDocumentView(const std::shared_ptr<View>& view) {
    // Iterates over a copy, because removeFromSuperview changes the list of subviews.
    for (const auto& sub : std::vector<std::shared_ptr<View>>(subviews())) sub->removeFromSuperview();
    if (view) addSubview(view);
    // Starts at the document's own origin, without scrollToPoint() and therefore without its
    // notification.
    setBoundsOrigin(view ? view->frame().origin : Point{});
}

Rect ClipView::documentVisibleRect() const {
    auto doc = documentView();
    Rect b = bounds();
    if (!doc) return b;
    // The intersection cuts off the part of the clip view that lies beyond a document smaller than
    // it.
    return convertRectToView(b, doc.get()).intersection(doc->bounds());
}

// A document 1000 high in a clip view 300 high allows y from 0 to 700. When the document is the
// smaller one, the inner max lifts the upper limit to the lower one, which pins the origin to the
// document's edge and keeps std::clamp's bounds in order.
Point ClipView::constrainScrollPoint(Point p) const {
    auto doc = documentView();
    if (!doc) return p;
    Rect f = doc->frame();
    Size s = bounds().size;
    p.x = std::clamp(p.x, f.minX(), std::max(f.minX(), f.maxX() - s.width));
    p.y = std::clamp(p.y, f.minY(), std::max(f.minY(), f.maxY() - s.height));
    return p;
}

void ClipView::scrollToPoint(Point p) {
    const Point to = constrainScrollPoint(p);
    // tile() calls this on each layout, so without the check observers would be notified of
    // scrolls that did not happen.
    if (to == bounds().origin) return;
    setBoundsOrigin(to);
    setNeedsDisplay();
    ns::NotificationCenter::defaultCenter().post(ViewBoundsDidChangeNotification,
                                                 ns::Value::object(shared_from_this()));
}

// Each axis is handled alone. With y 0 to 300 visible, a rectangle from 350 to 380 moves the
// origin to 80, just enough to show its far edge. One from 350 to 850 cannot fit, so min picks 350
// rather than 550 and its near edge is shown.
bool ClipView::scrollRectToVisible(const Rect& r) {
    auto doc = documentView();
    if (!doc) return false;
    Rect target = doc->convertRectToView(r, this);
    Rect b = bounds();
    Point o = b.origin;
    if (target.minX() < b.minX())
        o.x = target.minX();
    else if (target.maxX() > b.maxX())
        o.x = std::min(target.minX(), target.maxX() - b.size.width);
    if (target.minY() < b.minY())
        o.y = target.minY();
    else if (target.maxY() > b.maxY())
        o.y = std::min(target.minY(), target.maxY() - b.size.height);
    if (o == b.origin) return false;
    scrollToPoint(o);
    return true;
}

void ClipView::drawRect(const Rect&) {
    if (auto* c = GraphicsContext::current()) c->fillRect(bounds(), Color::whiteColor());
}

objc::Class ScrollView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSScrollView", View::cls()).instancesAre<ScrollView>().registerClass();
    return cls;
}

std::shared_ptr<ScrollView> ScrollView::make(Rect frame) {
    auto v = objc::createInstance<ScrollView>(cls());
    // The clip view has to exist before tile(), which does nothing without it, and before
    // documentView(), which dereferences it.
    v->installClip();
    v->setFrame(frame);
    v->tile();
    return v;
}

ScrollView::ScrollView(objc::Class cls) : View(cls) {}

void ScrollView::installClip() {
    clip_ = ClipView::make();
    clip_->setAutoresizesSubviews(true);
    addSubview(clip_);
}

void ScrollView::setDocumentView(const std::shared_ptr<View>& view) {
    clip_->setDocumentView(view);
    tile();
}

void ScrollView::setHasVerticalScroller(bool on) { hasVertical_ = on, tile(); }
void ScrollView::setHasHorizontalScroller(bool on) { hasHorizontal_ = on, tile(); }
void ScrollView::setAutohidesScrollers(bool on) { autohides_ = on, tile(); }
void ScrollView::setBorderType(BorderType border) { border_ = border, tile(); }

// For a frame of 200 by 100 with a border and a vertical scroller, the clip view gets x 1, y 1,
// width 183 and height 98. A visible table header then takes its height from the top of that area.
void ScrollView::tile() {
    if (!clip_) return;
    double inset = border_ == BorderType::NoBorder ? 0 : 1;
    Size s = frame().size;
    auto doc = documentView();
    // Auto-hidden scrollers show only when the document does not fit.
    bool vertical = hasVertical_ && (!autohides_ || (doc && doc->frame().size.height > s.height - 2 * inset));
    bool horizontal = hasHorizontal_ && (!autohides_ || (doc && doc->frame().size.width > s.width - 2 * inset));
    double w = std::max(0.0, s.width - 2 * inset - (vertical ? kScrollerWidth : 0));
    double h = std::max(0.0, s.height - 2 * inset - (horizontal ? kScrollerWidth : 0));
    // A table's header sits on top, over the rows; the clip view below it (the horizontal
    // scroller runs along the bottom).
    auto table = std::dynamic_pointer_cast<TableView>(doc);
    auto header = table ? table->headerView() : nullptr;
    // A former header is removed only while it is still a child of this view; one that has since
    // moved to another parent is left there.
    if (auto old = header_.lock(); old && old != header && old->superview().get() == this) old->removeFromSuperview();
    header_ = header;
    if (header && header->superview().get() != this) {
        header->removeFromSuperview();
        addSubview(header);
    }
    // A hidden header gives its space to the rows. The min keeps the clip view's height from going
    // negative in a very low scroll view.
    const double headerHeight = header && !header->isHidden() ? std::min(h, TableHeaderView::kHeight) : 0;
    const double bottom = inset + (horizontal ? kScrollerWidth : 0);
    if (header) header->setFrame(makeRect(inset, bottom + h - headerHeight, w, headerHeight));
    clip_->setFrame(makeRect(inset, bottom, w, h - headerHeight));
    // Clamps the old origin against the new size. At y 700 in a document 1000 high, a clip view
    // growing from 300 to 500 is pulled back to 500.
    clip_->scrollToPoint(clip_->bounds().origin);
}

void ScrollView::resizeSubviewsWithOldSize(Size) { tile(); }

void ScrollView::scrollWheel(const Event& event) {
    Point o = clip_->bounds().origin;
    // The sign depends on the document's direction, so one wheel movement goes the same way on
    // screen in both cases. In a flipped document at y 50, a delta of 2 leads to 30.
    double dy = clip_->isFlipped() ? -event.deltaY() : event.deltaY();
    clip_->scrollToPoint({o.x, o.y + dy * 10});
}

void ScrollView::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c) return;
    Size s = frame().size;
    Color track = Color::calibratedWhite(0.97), knob = Color::calibratedWhite(0.55);
    auto doc = documentView();
    Rect cf = clip_->frame();
    if (hasVertical_ && cf.maxX() < s.width) {
        Rect bar = makeRect(cf.maxX(), cf.minY(), kScrollerWidth, cf.size.height);
        c->fillRect(bar, track);
        // At least 1, so that an empty document does not cause a division by zero.
        double docH = doc ? std::max(doc->frame().size.height, 1.0) : 1;
        double shown = std::min(1.0, cf.size.height / docH);
        Rect vis = documentVisibleRect();
        double frac =
            docH > cf.size.height ? (vis.minY() - (doc ? doc->frame().minY() : 0)) / (docH - cf.size.height) : 0;
        double kh = std::max(20.0, bar.size.height * shown);
        // The scroll view's y runs upward, so a flipped document at its start has the knob at the
        // upper end. With a bar and clip view 300 high and a flipped document of 1000 scrolled to
        // 350, the fraction is 0.5, the knob is 90 high and its lower edge lies 105 above the
        // bar's bottom.
        double top = bar.maxY() - (bar.size.height - kh) * (clip_->isFlipped() ? frac : 1 - frac) - kh;
        c->fill(BezierPath::roundedRect(makeRect(bar.minX() + 4, top + 2, 7, kh - 4), 3.5, 3.5), knob);
    }
    if (hasHorizontal_ && cf.minY() > 0) c->fillRect(makeRect(cf.minX(), 0, cf.size.width, kScrollerWidth), track);
    if (border_ != BorderType::NoBorder) c->frameRect(bounds(), Color::calibratedWhite(0.6));
}

}  // namespace appkit
