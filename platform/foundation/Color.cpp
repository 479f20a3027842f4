/*
 * Makes colours in RGB and grey spaces, reads their components and converts between the spaces.
 * HSB input is turned into RGB at once, and hue, saturation and brightness are worked out again
 * from RGB when asked for. A grey colour keeps its white value in c0_, and the RGB getters return
 * it for all three components, so the HSB getters work on greys without a case of their own.
 */
#include "platform/foundation/Color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ns {
namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Splits the hue circle into six sectors; f is the position within one, and p, q and t are the
// lowest, falling and rising component. Hue 0.25 with s = v = 1 gives h6 = 1.5, sector 1 and f =
// 0.5, so the result is (0.5, 1, 0).
void hsbToRGB(double h, double s, double v, double& r, double& g, double& b) {
    if (s <= 0) {
        r = g = b = v;
        return;
    }
    // Hue wraps round: 1.0 becomes 0 and -0.25 becomes 0.75.
    double h6 = std::fmod(h, 1.0);
    if (h6 < 0) h6 += 1.0;
    h6 *= 6.0;
    // A tiny negative hue can round to 1.0 after the addition, giving h6 = 6; the remainder brings
    // that back to sector 0.
    int sector = static_cast<int>(std::floor(h6)) % 6;
    double f = h6 - std::floor(h6);
    double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (sector) {
        case 0:
            r = v;
            g = t;
            b = p;
            break;
        case 1:
            r = q;
            g = v;
            b = p;
            break;
        case 2:
            r = p;
            g = v;
            b = t;
            break;
        case 3:
            r = p;
            g = q;
            b = v;
            break;
        case 4:
            r = t;
            g = p;
            b = v;
            break;
        default:
            r = v;
            g = p;
            b = q;
            break;
    }
}

}  // namespace

Color Color::calibratedRGB(double red, double green, double blue, double alpha) {
    return Color(ColorSpace::CalibratedRGB, red, green, blue, alpha);
}
Color Color::deviceRGB(double red, double green, double blue, double alpha) {
    return Color(ColorSpace::DeviceRGB, red, green, blue, alpha);
}
// The toolkit keeps HSB-made colours as RGB colours; saturation and brightness above 1 are
// clipped by the RGB model.
Color Color::calibratedHSB(double hue, double saturation, double brightness, double alpha) {
    double r, g, b;
    // Hue is passed unclamped because hsbToRGB() wraps it.
    hsbToRGB(hue, clamp01(saturation), clamp01(brightness), r, g, b);
    return calibratedRGB(r, g, b, alpha);
}
Color Color::deviceHSB(double hue, double saturation, double brightness, double alpha) {
    double r, g, b;
    hsbToRGB(hue, clamp01(saturation), clamp01(brightness), r, g, b);
    return deviceRGB(r, g, b, alpha);
}
Color Color::calibratedWhite(double white, double alpha) {
    return Color(ColorSpace::CalibratedWhite, white, 0, 0, alpha);
}
Color Color::deviceWhite(double white, double alpha) { return Color(ColorSpace::DeviceWhite, white, 0, 0, alpha); }

double Color::redComponent() const { return c0_; }
double Color::greenComponent() const { return isRGB() ? c1_ : c0_; }
double Color::blueComponent() const { return isRGB() ? c2_ : c0_; }
// Holds a grey value only in the white spaces; convert an RGB colour with usingColorSpace() first.
double Color::whiteComponent() const { return c0_; }

double Color::brightnessComponent() const { return std::max({redComponent(), greenComponent(), blueComponent()}); }

double Color::saturationComponent() const {
    double mx = brightnessComponent();
    double mn = std::min({redComponent(), greenComponent(), blueComponent()});
    // Black would divide by zero, so it answers 0.
    return mx <= 0 ? 0.0 : (mx - mn) / mx;
}

// The largest component picks the pair of sectors, and the other two give the offset in it. (0.5,
// 1, 0) gives 2 + (0 - 0.5) / 1 = 1.5, and 1.5 / 6 = 0.25.
double Color::hueComponent() const {
    double r = redComponent(), g = greenComponent(), b = blueComponent();
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double d = mx - mn;
    if (d <= 0) return 0.0;  // greys have no hue; the toolkit answers 0
    double h;
    if (mx == r)
        h = (g - b) / d;
    else if (mx == g)
        h = 2 + (b - r) / d;
    else
        h = 4 + (r - g) / d;
    h /= 6.0;
    // Reds that lean to blue come out negative: (1, 0, 0.5) gives -0.5 / 6, which becomes about
    // 0.917.
    if (h < 0) h += 1.0;
    return h;
}

// Component values are copied unchanged between calibrated and device spaces. RGB (1, 0.5, 0)
// becomes white 0.5, and converting that back gives three equal components, as the hue is lost.
std::optional<Color> Color::usingColorSpace(ColorSpace space) const {
    if (space == space_) return *this;
    bool toRGB = space == ColorSpace::CalibratedRGB || space == ColorSpace::DeviceRGB;
    if (toRGB) return Color(space, redComponent(), greenComponent(), blueComponent(), a_);
    // To grey: the luminance-free mean keeps greys exact.
    double w = isRGB() ? (c0_ + c1_ + c2_) / 3.0 : c0_;
    return Color(space, w, 0, 0, a_);
}

// Compares exactly and includes the space, so equal greys held as RGB and as white differ.
bool Color::operator==(const Color& o) const {
    return space_ == o.space_ && c0_ == o.c0_ && c1_ == o.c1_ && c2_ == o.c2_ && a_ == o.a_;
}

std::string Color::description() const {
    // The longest RGB text is 25 characters of name plus four times a space and up to 13 for %g,
    // 81 in all, so it fits.
    char buf[128];
    const char* name = space_ == ColorSpace::CalibratedRGB     ? "NSCalibratedRGBColorSpace"
                       : space_ == ColorSpace::DeviceRGB       ? "NSDeviceRGBColorSpace"
                       : space_ == ColorSpace::CalibratedWhite ? "NSCalibratedWhiteColorSpace"
                                                               : "NSDeviceWhiteColorSpace";
    if (isRGB())
        std::snprintf(buf, sizeof buf, "%s %g %g %g %g", name, c0_, c1_, c2_, a_);
    else
        std::snprintf(buf, sizeof buf, "%s %g %g", name, c0_, a_);
    return buf;
}

}  // namespace ns
