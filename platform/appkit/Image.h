#pragma once
// A raster image: an ARGB32 cairo image surface, one pixel per point. Coordinates are the
// toolkit's: the origin is the image's LOWER-left corner and y grows upwards; drawing flips them
// into cairo's top-left space.
//
// Images are shared (std::shared_ptr); copy() makes an independent deep copy. A process-wide
// registry maps names to images (imageNamed / setName), as the toolkit's named images do.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace appkit {

// One pixel as 0..255 straight (not premultiplied) components.
struct Pixel {
    uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Pixel&) const = default;
};

class Image : public std::enable_shared_from_this<Image> {
public:
    // A fully transparent image; fractional sizes round up to whole pixels.
    static std::shared_ptr<Image> make(Size size);
    // Reads a PNG file; nullptr when it is missing or not a PNG.
    static std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path);

    // The registered image of the name, or nullptr. The platform's "NSAddTemplate" and
    // "NSRemoveTemplate" are there from their first use.
    static std::shared_ptr<Image> imageNamed(const std::string& name);
    // Registers this image under the name. False when another image already holds the name. An empty
    // name only drops this image's registration.
    bool setName(const std::string& name);
    const std::string& name() const { return name_; }

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Size size() const { return size_; }
    int pixelsWide() const;
    int pixelsHigh() const;
    std::shared_ptr<Image> copy() const;
    // Written whole or not at all; `why` says what stood in the way (the file system's reason).
    bool writePNG(const std::string& path, std::string* why = nullptr) const;

    // The pixel whose lower-left corner is (x, y) points from the lower-left; transparent outside.
    Pixel pixelAt(int x, int y) const;
    // The cairo surface behind the image (for the graphics context).
    cairo_surface_t* surface() const { return surface_; }

    // Drawing into the image while the object lives (the image is the drawing target).
    class Drawing {
    public:
        explicit Drawing(Image& image);
        ~Drawing();
        Drawing(const Drawing&) = delete;
        Drawing& operator=(const Drawing&) = delete;

        // Replaces the rectangle's pixels with the colour (copy compositing, as the toolkit's rect fill).
        void fillRect(Rect rect, const Color& color);
        // A 1-point outline along the inside of the rectangle, copy compositing.
        void frameRect(Rect rect, const Color& color);
        // The oval inscribed in the rectangle, drawn over what is there.
        void fillOval(Rect rect, const Color& color);
        void strokeOval(Rect rect, const Color& color, double lineWidth);
        // Draws the whole other image with its lower-left corner at the point; its pixels replace the
        // ones below (copy compositing), clipped to this image.
        void drawImage(const Image& other, Point at);

    private:
        void setColor(const Color& color);
        void flip();
        Image& image_;
        cairo_t* cr_;
    };

private:
    explicit Image(Size size, cairo_surface_t* surface);
    Size size_;
    cairo_surface_t* surface_;
    std::string name_;
};

}  // namespace appkit
