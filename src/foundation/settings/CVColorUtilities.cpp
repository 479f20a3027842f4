/*
 * Reads stored colour strings into calibrated RGB colours and writes colours back as text, picks
 * colours from the settings by priority or due date, and converts between colour models. Both
 * writers bring a colour to calibrated RGB first, so they print the same four numbers. Settings
 * are asked for at each call; the message colour list alone is kept between calls, under a mutex.
 * The shades for coming due dates and the pale and dark shades start from one set of HSB numbers
 * and a factor that lowers saturation for light colours.
 */
#include "src/foundation/settings/CVColorUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/foundation/Date.h"
#include "src/foundation/settings/CVDateCategories.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/CVFoundationServices.h"

namespace {

unsigned long truncated(double component, double scale) {
    double v = component * scale;
    // Converting a negative or NaN double to an unsigned type is undefined in C++. Written as !(v
    // > 0), the test catches NaN too, which v <= 0 would let through.
    if (!(v > 0)) return 0;  // negative and NaN components write as 0
    return static_cast<unsigned long>(v);
}

// A colour that has no calibrated RGB form is written as opaque white, so the writers have four
// numbers to print in every case.
ns::Color calibratedForm(const ns::Color& color) {
    return color.usingCalibratedRGB().value_or(ns::Color::calibratedWhite(1.0, 1.0));
}

// A missing entry or one that is not a string gives nullopt, which callers take as no colour. A
// string with too few numbers is still a colour: it comes back white from the parser.
std::optional<ns::Color> colourOfSetting(const ns::Value& colours, const char* key) {
    const ns::Value& entry = colours[key];
    if (!entry.isString()) return std::nullopt;
    return colorFromCVColorString(entry.asString());
}

struct Shading {
    double h, s, b, a, factor;
};

Shading shadingOf(const ns::Color& color) {
    ns::Color base = color.usingDeviceRGB().value_or(ns::Color::calibratedWhite(1.0, 1.0));
    Shading sh;
    sh.h = base.hueComponent();
    sh.s = base.saturationComponent();
    sh.b = base.brightnessComponent();
    sh.a = base.alphaComponent();
    // The weights add up to 1, so the factor runs from 0.35 for white to 1.35 for black; pure red
    // gives 1.35 - 0.3 = 1.05. Light colours therefore lose more saturation in the shades than
    // dark ones.
    sh.factor = 1.35 - (0.3 * base.redComponent() + 0.5 * base.greenComponent() + 0.2 * base.blueComponent());
    return sh;
}

// The mutex is never deleted, so code that still runs while statics are destroyed at exit can lock
// it.
std::mutex& cacheMutex() {
    static auto* m = new std::mutex;
    return *m;
}

}  // namespace

std::optional<ns::Color> colorFromCVColorString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    double parts[3];
    size_t found = 0, pos = 0;
    const std::string& s = *text;
    // Each single space ends a piece, and a piece without digits reads as 0: "255  0" with two
    // spaces gives 255, 0, 0. The test is <= so that a trailing space still yields a last, empty
    // piece: "10 20 " has three.
    while (found < 3 && pos <= s.size()) {
        size_t space = s.find(' ', pos);
        std::string piece = s.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
        parts[found++] = std::strtod(piece.c_str(), nullptr);
        if (space == std::string::npos) break;
        pos = space + 1;
    }
    if (found < 3) return ns::Color::calibratedRGB(1.0, 1.0, 1.0, 1.0);
    return ns::Color::calibratedRGB(parts[0] / 255.0, parts[1] / 255.0, parts[2] / 255.0, 1.0);
}

ns::Color colorFromTagColorText(const std::string& text) {
    // The dereference holds because the parser gives nullopt for an absent text alone, and here
    // there is a text.
    const ns::Color rgb = *colorFromCVColorString(text);
    size_t pieces = 0, pos = 0;
    while (pieces < 3 && (pos = text.find(' ', pos)) != std::string::npos) ++pieces, ++pos;
    // With fewer than three spaces the search has left pos at npos, so this return must come
    // before pos is used as an offset. Otherwise pos stands just behind the third space.
    if (pieces < 3) return rgb;
    const char* fourth = text.c_str() + pos;
    char* end = nullptr;
    const double given = std::strtod(fourth, &end);
    // No digits leave end at the start of the piece. NaN is turned away here because clamp would
    // pass it on.
    if (end == fourth || std::isnan(given)) return rgb;
    // For 29, 0.29 * 100 comes to just under 29 in doubles and would be written as 28. The loop
    // below moves alpha up by the smallest possible steps until the product reaches 29.
    const double percent = std::clamp(given, 0.0, 100.0);
    // The text form truncates alpha times 100: the smallest alpha that gives the number back.
    double alpha = percent / 100.0;
    while (alpha < 1.0 && alpha * 100 < std::floor(percent)) alpha = std::nextafter(alpha, 2.0);
    return ns::Color::calibratedRGB(rgb.redComponent(), rgb.greenComponent(), rgb.blueComponent(), alpha);
}

std::string RGBAstringRepresentation(const ns::Color& color) {
    ns::Color c = calibratedForm(color);
    // Four numbers of up to 20 digits with separators and the "rgba()" of the other writer stay
    // under 96 characters. Components 1, 0.5, 0 with alpha 0.5 give "255 127 0 50".
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lu %lu %lu %lu", truncated(c.redComponent(), 255),
                  truncated(c.greenComponent(), 255), truncated(c.blueComponent(), 255),
                  truncated(c.alphaComponent(), 100));
    return buf;
}

std::string CV_CSSstringRepresentation(const ns::Color& color) {
    ns::Color c = calibratedForm(color);
    char buf[96];
    std::snprintf(buf, sizeof buf, "rgba(%lu,%lu,%lu,%lu)", truncated(c.redComponent(), 255),
                  truncated(c.greenComponent(), 255), truncated(c.blueComponent(), 255),
                  truncated(c.alphaComponent(), 100));
    return buf;
}

std::vector<ns::Color> preferredCorvaneMessageColors() {
    static ns::Value* cachedDictionary = nullptr;
    static std::vector<ns::Color>* cachedList = nullptr;
    // Read before the cache mutex is taken, so the locks of the settings store are not taken
    // inside it.
    ns::Value dict = CVDefaults::sharedDefaults().defaultForKey("messageColors");
    std::lock_guard<std::mutex> g(cacheMutex());
    // The whole dictionary is compared by value, so a re-read of the settings file that brings
    // equal colours keeps the list.
    if (cachedDictionary && *cachedDictionary == dict) return *cachedList;
    // White sits at index 0, which puts "color1" at index 1 and so on up to 6.
    std::vector<ns::Color> list{ns::Color::whiteColor()};
    for (int i = 1; i <= 6; ++i) {
        const ns::Value& entry = dict["color" + std::to_string(i)];
        if (!entry.isString() || entry.asString().empty())
            list.push_back(ns::Color::whiteColor());
        else
            list.push_back(*colorFromCVColorString(entry.asString()));
    }
    // Both cache pointers are made together, so testing one of them is enough here and at the top.
    if (!cachedDictionary) {
        cachedDictionary = new ns::Value;
        cachedList = new std::vector<ns::Color>;
    }
    *cachedDictionary = dict;
    *cachedList = list;
    return list;
}

std::optional<ns::Color> colorForPriority(const ns::Value& priority) {
    if (priority.isNull()) return std::nullopt;
    static const char* const keys[] = {"PriorityVeryLow", "PriorityLow", "PriorityNormal", "PriorityHigh",
                                       "PriorityUrgent"};
    int64_t p = priority.integerValue();
    // Guards the array index below: 1 picks "PriorityVeryLow" at index 0 and 5 picks
    // "PriorityUrgent" at index 4.
    if (p < 1 || p > 5) return std::nullopt;
    return colourOfSetting(CVDefaults::sharedDefaults().defaultForKey("corvaneColors"), keys[p - 1]);
}

std::optional<ns::Color> colorForDueDate(const ns::Value& date) {
    if (!date.isDate()) return std::nullopt;
    long days = numberOfDaysBetweendDate(ns::Clock::now(), date.asDate());
    ns::Value colours = CVDefaults::sharedDefaults().defaultForKey("corvaneColors");
    if (days < 0) return colourOfSetting(colours, "PastDue");
    if (days == 0) return colourOfSetting(colours, "DueToday");
    // The switch governs just the coming days; the past-due and due-today colours above are given
    // whether it is on or off.
    if (!CVDefaults::sharedDefaults().boolForKey("enableProgressiveTickleDateColors")) return std::nullopt;
    if (days > 3) return std::nullopt;
    auto today = colourOfSetting(colours, "DueToday");
    // Without a due-today colour the base is white. Its saturation is 0, so the three shades come
    // out white as well.
    Shading sh = shadingOf(today.value_or(ns::Color::calibratedWhite(1.0, 1.0)));
    switch (days) {
        case 1:
            // Each day further away takes saturation down and brightness towards 1. A base
            // brightness of 0.6 becomes 0.6 + 0.4 * 0.3 = 0.72 for tomorrow, 0.868 for the day
            // after and 1.0 for the third day.
            return ns::Color::deviceHSB(sh.h, 0.75 * sh.s * sh.factor, sh.b + (1 - sh.b) * 0.3, sh.a);
        case 2:
            return ns::Color::deviceHSB(sh.h, 0.4 * sh.s * sh.factor, sh.b + (1 - sh.b) * 0.67, sh.a);
        default:
            return ns::Color::deviceHSB(sh.h, 0.15 * sh.s * sh.factor, 1.0, sh.a);
    }
}

std::optional<ns::Color> colorForProject(const std::string& project) {
    const auto services = CVFoundationServicesSlot().get();
    return services->projectColor ? services->projectColor(project) : std::nullopt;
}

ns::Color paleShade(const ns::Color& color) {
    Shading sh = shadingOf(color);
    // The same proportions as the two-day shade of colorForDueDate, but made in the calibrated
    // space instead of the device space.
    return ns::Color::calibratedHSB(sh.h, 0.4 * sh.s * sh.factor, std::min(1.0, sh.b + (1 - sh.b) * 0.67), sh.a);
}

ns::Color darkShade(const ns::Color& color) {
    Shading sh = shadingOf(color);
    return ns::Color::calibratedHSB(sh.h, 1.2 * sh.s * sh.factor, std::max(0.0, 0.67 * sh.b), sh.a);
}

void HSVtoHSL(double h, double s, double v, double* outH, double* outS, double* outL) {
    // l2 is twice the lightness. Black makes the divisor 0 through l2 = 0 and white through l2 =
    // 2; both get saturation 0 instead of a division by zero. Full saturation and value give l2 =
    // 1, so saturation 1 and lightness 0.5.
    double l2 = (2 - s) * v;
    double sat = s * v;
    double div = l2 <= 1 ? l2 : 2 - l2;
    sat = div != 0 ? sat / div : 0;
    if (outH) *outH = h;
    if (outS) *outS = sat;
    if (outL) *outL = l2 / 2;
}

void HSLtoHSV(double h, double s, double l, double* outH, double* outS, double* outV) {
    double t = 2 * l;
    // s2 is saturation times value of the HSV form. Saturation 1 and lightness 0.5 give t = 1 and
    // s2 = 1, hence value 1 and saturation 1, the reverse of HSVtoHSL.
    double s2 = t <= 1 ? s * t : s * (2 - t);
    if (outH) *outH = h;
    if (outV) *outV = (t + s2) / 2;
    if (outS) *outS = (t + s2) != 0 ? 2 * s2 / (t + s2) : 0;
}

void RGBtoHSV(double r, double g, double b, double* outH, double* outS, double* outV) {
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    if (outV) *outV = mx;
    if (mx == 0) {
        if (outS) *outS = 0;
        if (outH) *outH = -1;
        return;
    }
    double delta = mx - mn;
    if (outS) *outS = delta / mx;
    if (!outH) return;
    if (delta == 0) {  // a grey: no hue to speak of
        *outH = 0;
        return;
    }
    double h;
    if (r == mx)
        h = (g - b) / delta;
    else if (g == mx)
        h = 2 + (b - r) / delta;
    else
        h = 4 + (r - g) / delta;
    // The hue so far counts sixths of a turn: around 0 when red is largest, 2 for green, 4 for
    // blue. For (1, 0, 0.5) it is -0.5, so -30 degrees, wrapped to 330 and returned as about
    // 0.917.
    h *= 60;
    if (h < 0) h += 360;
    *outH = h / 360;
}

void HSVtoRGB(double h, double s, double v, double* outR, double* outG, double* outB) {
    double r, g, b;
    // A grey never looks at the hue, so the hue of -1 that RGBtoHSV gives for black converts back
    // to black.
    if (s == 0) {
        r = g = b = v;
    } else {
        double c = v * s;
        // Brings any hue into one turn: 1.0 lands on 0 like red, and negative hues count
        // backwards. Hue 0.5 gives h6 = 3 and x = c, which is cyan.
        double h6 = std::fmod(h * 6, 6.0);
        if (h6 < 0) h6 += 6;
        int sector = static_cast<int>(h6);
        double x = c * (1 - std::fabs(std::fmod(h6, 2.0) - 1));
        double m = v - c;
        switch (sector) {
            case 0:
                r = c;
                g = x;
                b = 0;
                break;
            case 1:
                r = x;
                g = c;
                b = 0;
                break;
            case 2:
                r = 0;
                g = c;
                b = x;
                break;
            case 3:
                r = 0;
                g = x;
                b = c;
                break;
            case 4:
                r = x;
                g = 0;
                b = c;
                break;
            // Sector 5, and also the 6 that a tiny negative hue can round up to; x is 0 there, so
            // the result is still red.
            default:
                r = c;
                g = 0;
                b = x;
                break;
        }
        r += m;
        g += m;
        b += m;
    }
    if (outR) *outR = r;
    if (outG) *outG = g;
    if (outB) *outB = b;
}

bool CVSameMessageColor(const ns::Color& a, const ns::Color& b) {
    // Equal colours match here even when they have no calibrated form. Past this point, a colour
    // without one matches nothing.
    if (a == b) return true;
    auto x = a.usingCalibratedRGB(), y = b.usingCalibratedRGB();
    if (!x || !y) return false;
    const double close = 1.0 / 255;
    return std::abs(x->redComponent() - y->redComponent()) < close &&
           std::abs(x->greenComponent() - y->greenComponent()) < close &&
           std::abs(x->blueComponent() - y->blueComponent()) < close &&
           std::abs(x->alphaComponent() - y->alphaComponent()) < close;
}
