#pragma once
// A colour value as the desktop toolkit keeps it: four components in a named colour space.
// Calibrated and device RGB share one numeric model here (no colour profiles exist on this
// platform), so converting between them keeps the numbers and changes only the space tag;
// white (grey) colours convert to RGB by copying the grey level into all three channels.
#include <optional>
#include <string>

namespace ns {

enum class ColorSpace { CalibratedRGB, DeviceRGB, CalibratedWhite, DeviceWhite };

class Color {
public:
    Color() = default;  // calibrated black, alpha 1

    static Color calibratedRGB(double red, double green, double blue, double alpha = 1.0);
    static Color deviceRGB(double red, double green, double blue, double alpha = 1.0);
    // Hue is a fraction of a full turn (0..1), as the toolkit takes it.
    static Color calibratedHSB(double hue, double saturation, double brightness, double alpha = 1.0);
    static Color deviceHSB(double hue, double saturation, double brightness, double alpha = 1.0);
    static Color calibratedWhite(double white, double alpha = 1.0);
    static Color deviceWhite(double white, double alpha = 1.0);
    static Color whiteColor() { return calibratedWhite(1.0, 1.0); }
    static Color blackColor() { return calibratedWhite(0.0, 1.0); }

    ColorSpace colorSpace() const { return space_; }
    bool isRGB() const { return space_ == ColorSpace::CalibratedRGB || space_ == ColorSpace::DeviceRGB; }

    // Component readers. RGB and HSB readers need an RGB colour (convert first); on a white colour
    // they answer from its RGB equivalent.
    double redComponent() const;
    double greenComponent() const;
    double blueComponent() const;
    double alphaComponent() const { return a_; }
    double whiteComponent() const;  // grey level of a white colour (the red channel of an RGB one)
    double hueComponent() const;
    double saturationComponent() const;
    double brightnessComponent() const;

    // Conversion into another space; answers nothing when there is no such form (never for the
    // spaces above, but callers handle the empty answer as the toolkit's would be nil).
    std::optional<Color> usingColorSpace(ColorSpace space) const;
    std::optional<Color> usingCalibratedRGB() const { return usingColorSpace(ColorSpace::CalibratedRGB); }
    std::optional<Color> usingDeviceRGB() const { return usingColorSpace(ColorSpace::DeviceRGB); }

    // Equal when the space and every component are equal.
    bool operator==(const Color& other) const;
    bool operator!=(const Color& other) const { return !(*this == other); }

    std::string description() const;

private:
    Color(ColorSpace space, double c0, double c1, double c2, double a)
        : space_(space), c0_(c0), c1_(c1), c2_(c2), a_(a) {}
    ColorSpace space_ = ColorSpace::CalibratedWhite;
    double c0_ = 0, c1_ = 0, c2_ = 0;  // r,g,b; or white in c0_
    double a_ = 1.0;
};

}  // namespace ns
