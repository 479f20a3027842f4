#pragma once
// The colours of tags: stored colour strings, the tag colour text, the style-sheet form, the six
// message colours, priority and due-date colours from the settings, pale and dark shades, and the
// colour-model conversions.
//
// Stored colour string (settings "messageColors", "corvaneColors"): "R G B", each 0..255; read
// back as a calibrated RGB colour with alpha 1.
// Tag colour text: "%lu %lu %lu %lu": red, green, blue times 255 and alpha times 100, each
// truncated (not rounded), from the colour's calibrated RGB form.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"

// nullopt for nullopt; a string with fewer than three numbers reads as white.
std::optional<ns::Color> colorFromCVColorString(const std::optional<std::string>& text);
std::string RGBAstringRepresentation(const ns::Color& color);
// Tag colour text read back: the first three numbers as colorFromCVColorString reads them and a
// fourth, when there is one, as the alpha (0..100, clamped), so that a colour keeps the alpha its
// text was given and gives that text again. Without a fourth number the colour is opaque.
ns::Color colorFromTagColorText(const std::string& text);
// "rgba(%lu,%lu,%lu,%lu)" with the same four numbers (alpha 0..100).
std::string CV_CSSstringRepresentation(const ns::Color& color);

// Seven colours: white, then "color1" … "color6" of the setting "messageColors" (a missing or
// empty entry is white). Rebuilt only when the setting changed.
std::vector<ns::Color> preferredCorvaneMessageColors();

// A tag record keeps its colour as text, so a colour that went through it may come back in another
// space or rounded: colours within 1/255 a component in calibrated RGB count as the same.
bool CVSameMessageColor(const ns::Color& a, const ns::Color& b);
// The colour of "PriorityVeryLow" … "PriorityUrgent" in the setting "corvaneColors" for a priority
// whose integer value is 1..5; nullopt otherwise or when the entry is missing.
std::optional<ns::Color> colorForPriority(const ns::Value& priority);
// Past due and due today from "corvaneColors"; with "enableProgressiveTickleDateColors" on, paler
// due-today colours for the next three days; nullopt for anything else (or for a non-date).
std::optional<ns::Color> colorForDueDate(const ns::Value& date);
// The project's colour as the project manager gives it (CVFoundationServices::projectColor);
// nullopt while none is installed.
std::optional<ns::Color> colorForProject(const std::string& project);

// Paler and darker shades (calibrated HSB); deterministic, so equal colours give equal shades.
ns::Color paleShade(const ns::Color& color);
ns::Color darkShade(const ns::Color& color);

// Colour-model conversions; hue is a fraction of a turn, everything else 0..1.
void HSVtoHSL(double h, double s, double v, double* outH, double* outS, double* outL);
void HSLtoHSV(double h, double s, double l, double* outH, double* outS, double* outV);
// Black gives value 0, saturation 0 and hue -1 (undefined); a grey gives hue 0. Absent outputs
// are not written.
void RGBtoHSV(double r, double g, double b, double* outH, double* outS, double* outV);
void HSVtoRGB(double h, double s, double v, double* outR, double* outG, double* outB);
