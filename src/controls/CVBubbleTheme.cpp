/*
 * Draws the bubble's shape in two passes, a fill and then a rim, both traced by the same outline
 * routine. drawRect reads the arrow location from the window, the member pathForRect adds the
 * arrow side, and the static one turns these plain numbers into a path. Nothing is cached, so a
 * redraw picks up a changed side or location.
 */
#include "src/controls/CVBubbleTheme.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/TagBubble.h"

objc::Class CVBubbleTheme::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVBubbleTheme", appkit::View::cls()).instancesAre<CVBubbleTheme>().registerClass();
    return cls;
}

std::shared_ptr<CVBubbleTheme> CVBubbleTheme::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVBubbleTheme>(cls());
    view->setFrame(frame);
    return view;
}

namespace {
// Null when the view is in no window or in one of another class; the callers then use side 0 and
// location 0.
std::shared_ptr<TagBubble> bubbleOf(const appkit::View& view) {
    return std::dynamic_pointer_cast<TagBubble>(view.window());
}
}  // namespace

void CVBubbleTheme::drawRect(const appkit::Rect& dirty) {
    appkit::View::drawRect(dirty);
    auto* c = appkit::GraphicsContext::current();
    if (!c) return;
    auto bubble = bubbleOf(*this);
    double loc = bubble ? bubble->arrowLocation() : 0;
    c->fill(pathForRect(bounds(), kPanelRadius, loc), appkit::Color::deviceWhite(0.95, 0.95));
    // A stroke is centred on its path, so a width of 2 needs an inset of 1; without it half the
    // rim would fall outside the bounds.
    appkit::BezierPath rim = pathForRect(bounds().insetBy(kRimInset, kRimInset), kRimRadius, loc);
    rim.setLineWidth(kRimWidth);
    c->stroke(rim, appkit::Color::deviceWhite(1.0, 1.0));
}

appkit::BezierPath CVBubbleTheme::pathForRect(const appkit::Rect& rect, double radius, double arrowLocation) const {
    auto bubble = bubbleOf(*this);
    return pathForRect(rect, radius, arrowLocation, bubble ? bubble->arrowSide() : 0);
}

appkit::BezierPath CVBubbleTheme::pathForRect(const appkit::Rect& R, double r, double loc, int side) {
    const double A = kArrowDepth, H = kArrowHalfWidth;
    double L = side == 1 ? R.minX() + A : R.minX();
    double Rt = side == 3 ? R.maxX() - A : R.maxX();
    double B = side == 4 ? R.minY() + A : R.minY();
    double T = side == 2 ? R.maxY() - A : R.maxY();
    // The maximum first, the minimum second: on a short body the upper bound wins.
    auto clamp = [](double lo, double v, double hi) { return std::min(std::max(lo, v), hi); };
    appkit::BezierPath path;
    path.moveTo({L + r, B});
    if (side == 4) {
        // Keeps the arrow's base on this side of the body: with L 0, Rt 100 and H 10, a loc of 3
        // becomes 10.
        double c = clamp(L + H, loc, Rt - H);
        path.lineTo({c - H, B});
        path.lineTo({c, R.minY()});
        path.lineTo({c + H, B});
    }
    path.lineTo({Rt - r, B});
    path.appendArcWithCenter({Rt - r, B + r}, r, 270, 360);
    if (side == 3) {
        double c = clamp(B + H, loc, T - H);
        path.lineTo({Rt, c - H});
        path.lineTo({R.maxX(), c});
        path.lineTo({Rt, c + H});
    }
    path.lineTo({Rt, T - r});
    path.appendArcWithCenter({Rt - r, T - r}, r, 0, 90);
    // The outline runs counterclockwise from the lower left, so this edge goes right to left and c
    // + H comes first.
    if (side == 2) {
        double c = clamp(L + H, loc, Rt - H);
        path.lineTo({c + H, T});
        path.lineTo({c, R.maxY()});
        path.lineTo({c - H, T});
    }
    path.lineTo({L + r, T});
    path.appendArcWithCenter({L + r, T - r}, r, 90, 180);
    if (side == 1) {
        double c = clamp(B + H, loc, T - H);
        path.lineTo({L, c + H});
        path.lineTo({R.minX(), c});
        path.lineTo({L, c - H});
    }
    path.lineTo({L, B + r});
    path.appendArcWithCenter({L + r, B + r}, r, 180, 270);
    path.closePath();
    return path;
}
