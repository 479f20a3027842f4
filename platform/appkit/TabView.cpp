/*
 * Shows one item's view at a time under a centred row of labels. Clicks, lookups by identifier and
 * the first added item all go through selectTabViewItemAtIndex, which swaps the views and informs
 * the controllers and the callback. Drawing and hit testing both take their geometry from
 * labelBoxes, so a click lands on the label that is seen there.
 */
#include "platform/appkit/TabView.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/ViewController.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class TabView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSTabView", View::cls()).instancesAre<TabView>().registerClass();
    return cls;
}

std::shared_ptr<TabView> TabView::make(Rect frame) {
    auto view = objc::createInstance<TabView>(cls());
    view->setFrame(frame);
    return view;
}

void TabView::addTabViewItem(TabViewItem item) {
    items_.push_back(std::move(item));
    // The item is stored before it is selected because selection looks it up by index. The
    // callback, if already set, hears of this first selection too.
    if (!selected_) selectTabViewItemAtIndex(items_.size() - 1);
}

std::optional<size_t> TabView::indexOfTabViewItemWithIdentifier(const std::string& identifier) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].identifier == identifier) return i;
    return std::nullopt;
}

bool TabView::selectTabViewItemWithIdentifier(const std::string& identifier) {
    auto index = indexOfTabViewItemWithIdentifier(identifier);
    if (!index) return false;
    selectTabViewItemAtIndex(*index);
    return true;
}

void TabView::selectTabViewItemAtIndex(size_t index) {
    if (index >= items_.size()) return;
    // Choosing the current item again sends no notices and leaves its view alone.
    if (selected_ && *selected_ == index) return;
    if (selected_ && *selected_ < items_.size()) {
        // The old controller is told while its view is still in place and selected_ still names
        // its item.
        selectedViewWillDisappear();
        if (items_[*selected_].view) items_[*selected_].view->removeFromSuperview();
    }
    // The index changes before the new controller is told, so a controller that asks for the
    // selected item gets its own.
    selected_ = index;
    if (auto controller = std::dynamic_pointer_cast<ViewController>(items_[index].viewController))
        controller->viewWillAppear();
    if (auto& view = items_[index].view) {
        view->setFrame(contentRect());
        addSubview(view);
    }
    // Last, so the callback finds the new view already in place.
    if (didSelectTabViewItem) didSelectTabViewItem(items_[index]);
}

void TabView::selectedViewWillDisappear() {
    if (!selected_ || *selected_ >= items_.size()) return;
    if (auto controller = std::dynamic_pointer_cast<ViewController>(items_[*selected_].viewController))
        controller->viewWillDisappear();
}

const TabViewItem* TabView::selectedTabViewItem() const {
    return selected_ && *selected_ < items_.size() ? &items_[*selected_] : nullptr;
}

Rect TabView::contentRect() const {
    const Rect b = bounds();
    const double height = std::max(0.0, b.height() - kTabStripHeight);
    // With bounds 200 high from 0, the content is 170 high. It starts at y 30 when flipped and at
    // 0 when not, which leaves the strip at the top either way.
    return makeRect(b.minX(), isFlipped() ? b.maxY() - height : b.minY(), b.width(), height);
}

namespace {
const Font& tabLabelFont() {
    static const Font font = Font::systemFontOfSize(12);
    return font;
}
}  // namespace

std::vector<Rect> TabView::labelBoxes() const {
    std::vector<Rect> boxes;
    double total = 0;
    std::vector<double> widths;
    for (const auto& item : items_) {
        // Whole widths keep box edges from drifting to fractions: text 40.3 wide gives 41 + 24 =
        // 65.
        widths.push_back(std::ceil(sizeOfString(item.label, tabLabelFont()).width) + 24);
        total += widths.back();
    }
    const Rect b = bounds();
    const double height = 22, top = (kTabStripHeight - height) / 2;
    const double y = isFlipped() ? b.minY() + top : b.maxY() - top - height;
    // Boxes of 65 and 75 in a width of 300 start at 80 and 145. Labels wider than the view stick
    // out on both sides, as x goes below the left edge.
    double x = b.minX() + std::floor((b.width() - total) / 2);
    for (double w : widths) {
        boxes.push_back(makeRect(x, y, w, height));
        x += w;
    }
    return boxes;
}

void TabView::drawRect(const Rect&) {
    GraphicsContext* c = GraphicsContext::current();
    if (!c || items_.empty()) return;
    const std::vector<Rect> boxes = labelBoxes();
    // The boxes adjoin in one row, so the first and last together span them all; the check for no
    // items above makes front and back valid.
    const Rect all = boxes.front().unionWith(boxes.back());
    const BezierPath outline = BezierPath::roundedRect(all.insetBy(0.5, 0.5), 4, 4);
    c->fill(outline, Color::whiteColor());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const bool chosen = selected_ && *selected_ == i;
        if (chosen) {
            // The clip trims the highlight to the rounded corners, and restoring the state ends it
            // before the separator and label are drawn.
            c->saveGState();
            c->addClip(outline);
            c->fillRect(boxes[i], Color::calibratedRGB(0.25, 0.55, 0.98));
            c->restoreGState();
        }
        if (i > 0)
            c->fillRect(makeRect(boxes[i].minX(), all.minY() + 1, 1, all.height() - 2), Color::calibratedWhite(0.7));
        TextAttributes a;
        a.font = tabLabelFont();
        a.foregroundColor = chosen ? Color::whiteColor() : Color::blackColor();
        a.paragraphStyle = ParagraphStyle{TextAlignment::Center, LineBreakMode::Clipping};
        c->drawString(AttributedString(items_[i].label, a),
                      lineRectCentredIn(boxes[i], tabLabelFont(), c->isFlipped()));
    }
    c->stroke(outline, Color::calibratedWhite(0.65));
}

void TabView::mouseDown(const Event& event) {
    const Point p = convertPointFromView(event.locationInWindow(), nullptr);
    const std::vector<Rect> boxes = labelBoxes();
    for (size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].contains(p)) return selectTabViewItemAtIndex(i);
    // Clicks that miss the labels get the base class's handling.
    View::mouseDown(event);
}

}  // namespace appkit
