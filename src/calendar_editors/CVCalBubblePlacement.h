#pragma once
// Where the calendar editors put their two bubbles (screen coordinates, origin bottom left): the
// date-picker bubble beside its calendar button and the pop-up editing window under the editor's
// panel view. A bubble's size depends on its arrow side, so the placement asks it for every side
// it tries. Only the first screen whose visible frame holds the anchor's bottom-left corner is
// looked at; a point on that frame's top or right edge counts as outside, as in every rectangle
// test of the platform.
#include <functional>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/Window.h"

namespace CVCalBubblePlacement {

struct Placement {
    appkit::Rect frame;
    int arrowSide = 0;  // 1 left, 2 top, 3 right, 4 bottom
    bool operator==(const Placement&) const = default;
};

// The bubble's frame size with its arrow on that side.
using SizeForSide = std::function<appkit::Size(int side)>;

// The screen whose visible frame holds the point, the first in the system's order; null when none.
const appkit::Screen* screenHolding(const std::vector<appkit::Screen>& screens, appkit::Point p);

// The date-picker bubble beside the button S: right of it (arrow left); then, each test on the
// frame as it stands, under it when the top-left corner is off the visible frame, above it when
// the bottom-left corner is, and left of it (right edge at S's centre line) when the bottom-right
// corner is.
Placement datePickerPlacement(appkit::Rect S, const SizeForSide& sizeForSide);
// The pop-up editing window under the panel view P (arrow top), or left of it (arrow right) when
// its bottom-right corner is off the visible frame.
Placement popupEditorPlacement(appkit::Rect P, const SizeForSide& sizeForSide);

}  // namespace CVCalBubblePlacement
