/*
 * Stacks item views in one column and fits the window around them. orderedSideBarViews() picks and
 * sorts the views, tile() places them from y = 0 down and derives the window frame from the height
 * reached, and drawRect() reads the frames set there. The tiling flag lives in the window's
 * delegate: setNeedsTiling() forwards to it, and tile() clears it once the window has its new
 * size. Without a window the views are still stacked, but no window frame or flag changes.
 */
#include "src/tagwindow/CVPopWindowContentView.h"

#include <algorithm>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/tagwindow/CVInterfaceItemController.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"

objc::Class CVPopWindowContentView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVPopWindowContentView", CVColourBackgroundView::cls())
                                 .instancesAre<CVPopWindowContentView>()
                                 .registerClass();
    return cls;
}

CVPopWindowContentView::CVPopWindowContentView(objc::Class cls) : CVColourBackgroundView(cls) {
    setBackgroundColor(appkit::Color::calibratedRGB(0.837, 0.869, 0.898, 1.0));
    setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
}

std::shared_ptr<CVPopWindowContentView> CVPopWindowContentView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVPopWindowContentView>(cls());
    view->setFrame(frame);
    return view;
}

std::vector<std::shared_ptr<CVItemView>> CVPopWindowContentView::orderedSideBarViews() const {
    // Every item view is kept, even two with one view order (the same identifier twice): a view
    // left out would keep a stale frame and overlap the others.
    std::vector<std::pair<int64_t, std::shared_ptr<CVItemView>>> placed;
    for (const auto& sub : subviews()) {
        auto view = std::dynamic_pointer_cast<CVItemView>(sub);
        if (!view) continue;
        auto owner = view->owner();
        // A view without an owner counts as order 0. A negative order takes the view out of the
        // list, so tile() neither moves it nor makes room for it.
        const int64_t place = owner ? owner->viewOrder() : 0;
        if (place >= 0) placed.emplace_back(place, view);
    }
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<CVItemView>> out;
    for (auto& entry : placed) out.push_back(entry.second);
    return out;
}

void CVPopWindowContentView::tile() {
    auto window = this->window();
    const appkit::Rect F = window ? window->frame() : appkit::Rect{};
    const appkit::Rect B = bounds();
    // What the window adds around its content is measured before anything is resized, then added
    // back to the stack's size below.
    const double dw = F.width() - B.width(), dh = F.height() - B.height();
    const auto views = orderedSideBarViews();
    double W = 0;
    for (const auto& view : views) W = std::max(W, view->frame().width());
    double y = 0;
    for (const auto& view : views) {
        view->setFrame(appkit::makeRect(0, y, W, view->frame().height()));
        view->tile();
        // The height is read after view->tile(), so a view that resizes itself there pushes the
        // next ones down by its new height.
        y += view->height();
    }
    // Must come before the window is resized, or the resize could stretch the frames just set
    // through the subviews' autoresizing masks.
    setAutoresizesSubviews(false);
    if (!window) return;
    appkit::Rect N = appkit::makeRect(F.origin.x, 0, W + dw, y + dh);
    // Screen y grows upwards, so holding the top edge means moving the origin: origin 300 and
    // height 200 put the top at 500, and a new height of 260 gives origin 240.
    N.origin.y = (F.origin.y + F.height()) - N.height();
    const appkit::Point topLeft{N.origin.x, F.origin.y + F.height()};
    // If the visible area of the screen holding the top left corner starts at 250, that origin of
    // 240 is raised to 250. The height stays 260, so here the top moves up to 510.
    for (const auto& screen : appkit::Screen::screens())
        if (screen.visibleFrame.contains(topLeft)) N.origin.y = std::max(N.origin.y, screen.visibleFrame.minY());
    window->setFrame(N);
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(window->delegate()))
        controller->setNeedsTiling(false);
}

void CVPopWindowContentView::setNeedsTiling(bool on) {
    auto window = this->window();
    if (auto controller =
            window ? std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(window->delegate()) : nullptr)
        controller->setNeedsTiling(on);
}

appkit::Size CVPopWindowContentView::tiledSize() const {
    std::vector<std::pair<long, std::shared_ptr<appkit::View>>> tagged;
    for (const auto& sub : subviews()) {
        if (std::dynamic_pointer_cast<appkit::Button>(sub)) continue;
        auto itemView = std::dynamic_pointer_cast<CVItemView>(sub);
        const long tag = itemView ? itemView->tag() : sub->tag();
        if (tag < 0) continue;
        auto same = std::find_if(tagged.begin(), tagged.end(), [&](const auto& e) { return e.first == tag; });
        // A later subview with the same tag replaces the earlier one, so a tag is counted once.
        if (same != tagged.end())
            same->second = sub;
        else
            tagged.emplace_back(tag, sub);
    }
    std::sort(tagged.begin(), tagged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double width = 0, height = 10.0;
    for (const auto& [tag, view] : tagged) {
        width = std::max(width, view->bounds().origin.x + view->bounds().width());
        // Two views with bounds 33 and 30 points high, both starting at 0, give 10 + 33 + 30 + 10
        // = 83.
        height += view->bounds().maxY();
    }
    return {width, height + 10.0};
}

void CVPopWindowContentView::drawRect(const appkit::Rect& dirty) {
    CVColourBackgroundView::drawRect(dirty);
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    const auto& subs = subviews();
    // Starts at 1, so the first subview gets no line above it. The view is flipped, which makes
    // origin.y the upper edge of the item.
    for (size_t i = 1; i < subs.size(); ++i) {
        auto view = std::dynamic_pointer_cast<CVItemView>(subs[i]);
        auto owner = view ? view->owner() : nullptr;
        if (!owner || owner->identifier() != "ClearTags") continue;
        context->fill(appkit::BezierPath::rect(
                          appkit::makeRect(view->frame().origin.x, view->frame().origin.y, bounds().width(), 1.0)),
                      appkit::Color::calibratedWhite(0.69, 1.0));
    }
}
