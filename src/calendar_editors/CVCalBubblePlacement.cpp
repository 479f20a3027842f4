/*
 * Puts a bubble next to an anchor rectangle and moves it to another side when one tested corner
 * leaves the visible frame. Both placement functions start from a preferred side, look up the
 * screen holding the anchor's origin, and ask for a new size with each side they try. Without such
 * a screen the preferred placement stands untested.
 */
#include "src/calendar_editors/CVCalBubblePlacement.h"

namespace CVCalBubblePlacement {

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged.
const appkit::Screen* screenHolding(const std::vector<appkit::Screen>& screens, appkit::Point p) {
    for (const auto& screen : screens)
        if (screen.visibleFrame.contains(p)) return &screen;
    return nullptr;
}

namespace {
appkit::Point topLeft(const appkit::Rect& F) { return {F.minX(), F.minY() + F.height()}; }
appkit::Point bottomLeft(const appkit::Rect& F) { return {F.minX(), F.minY()}; }
appkit::Point bottomRight(const appkit::Rect& F) { return {F.minX() + F.width(), F.minY()}; }
}  // namespace

Placement datePickerPlacement(appkit::Rect S, const SizeForSide& sizeForSide) {
    Placement out;
    out.arrowSide = 1;
    appkit::Size size = sizeForSide(1);
    out.frame = {{S.maxX(), S.midY() - size.height / 2}, size};
    const auto screens = appkit::Screen::screens();
    const appkit::Screen* screen = screenHolding(screens, S.origin);
    if (!screen) return out;
    const appkit::Rect V = screen->visibleFrame;
    if (!V.contains(topLeft(out.frame))) {
        out.arrowSide = 2;
        size = sizeForSide(2);
        out.frame = {{S.midX() - size.width / 2, S.minY() - size.height}, size};
    }
    // With a button at x 100 to 120, y 10 to 30 and an 80 by 60 bubble, the first frame starts at
    // y -10: its top left (120, 50) passes, its bottom left fails, and the bubble moves to (70,
    // 30).
    if (!V.contains(bottomLeft(out.frame))) {
        out.arrowSide = 4;
        size = sizeForSide(4);
        out.frame = {{S.midX() - size.width / 2, S.maxY()}, size};
    }
    if (!V.contains(bottomRight(out.frame))) {
        out.arrowSide = 3;
        size = sizeForSide(3);
        out.frame = {{S.midX() - size.width, S.midY() - size.height / 2}, size};
    }
    return out;
}

Placement popupEditorPlacement(appkit::Rect P, const SizeForSide& sizeForSide) {
    Placement out;
    out.arrowSide = 2;
    appkit::Size size = sizeForSide(2);
    out.frame = {{P.midX() - size.width / 2, P.minY() - size.height}, size};
    const auto screens = appkit::Screen::screens();
    const appkit::Screen* screen = screenHolding(screens, P.origin);
    if (!screen) return out;
    if (!screen->visibleFrame.contains(bottomRight(out.frame))) {
        out.arrowSide = 3;
        size = sizeForSide(3);
        out.frame = {{P.minX() - size.width, P.midY() - size.height / 2}, size};
    }
    return out;
}

}  // namespace CVCalBubblePlacement
