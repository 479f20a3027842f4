/*
 * Formats geometry as nested brace text, sending each coordinate through one number formatter.
 */
#include "platform/appkit/Geometry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace appkit {

namespace {
std::string number(double v) {
    char buffer[64];
    if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%.0f", v);
        return buffer;
    }
    // The shortest text that reads back as the same number.
    for (int precision = 1; precision <= 17; ++precision) {
        // 0.1 stops at precision 1, while 0.1 + 0.2 needs all 17 digits. NaN never equals itself,
        // so it runs the loop out and keeps the last text.
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
        if (std::strtod(buffer, nullptr) == v) break;
    }
    return buffer;
}
}  // namespace

std::string stringFromPoint(Point p) { return "{" + number(p.x) + ", " + number(p.y) + "}"; }
std::string stringFromSize(Size s) { return "{" + number(s.width) + ", " + number(s.height) + "}"; }
std::string stringFromRect(const Rect& r) {
    return "{" + stringFromPoint(r.origin) + ", " + stringFromSize(r.size) + "}";
}

}  // namespace appkit
