#pragma once
// The toolkit's colour blends: a colour moved part of the way towards another, towards black
// (a shadow) or towards white (a highlight). The result is a device RGB colour; alpha blends too.
#include "platform/appkit/Color.h"

namespace appkit {

inline Color blendedColor(const Color& from, double fraction, const Color& to) {
    auto a = from.usingDeviceRGB(), b = to.usingDeviceRGB();
    if (!a || !b) return from;
    auto mix = [fraction](double x, double y) { return x + (y - x) * fraction; };
    return Color::deviceRGB(mix(a->redComponent(), b->redComponent()), mix(a->greenComponent(), b->greenComponent()),
                            mix(a->blueComponent(), b->blueComponent()), mix(a->alphaComponent(), b->alphaComponent()));
}
inline Color shadowWithLevel(const Color& color, double level) {
    return blendedColor(color, level, Color::blackColor());
}
inline Color highlightWithLevel(const Color& color, double level) {
    return blendedColor(color, level, Color::whiteColor());
}
inline Color darkGrayColor() { return Color::calibratedWhite(1.0 / 3.0); }

}  // namespace appkit
