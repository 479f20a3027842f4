#pragma once
// The current drawing destination: an image, with the toolkit's coordinates (origin at the lower
// left, y up) unless a flipped view turned them. Drawing goes through cairo; text through pango
// (Text.h). Views draw into GraphicsContext::current() from drawRect.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Geometry.h"

typedef struct _cairo cairo_t;

namespace appkit {

class Image;

enum class CompositingOperation { Clear, Copy, SourceOver, SourceIn, SourceAtop, DestinationOver, Multiply, Screen };

class Gradient {
public:
    Gradient(Color start, Color end) : colors_{start, end}, locations_{0, 1} {}
    Gradient(std::vector<Color> colors, std::vector<double> locations)
        : colors_(std::move(colors)), locations_(std::move(locations)) {}
    const std::vector<Color>& colors() const { return colors_; }
    const std::vector<double>& locations() const { return locations_; }
    // Fills the rectangle or path with the gradient running at the angle (degrees; 0 = left to right,
    // 90 = bottom to top).
    void drawInRect(const Rect& rect, double angle) const;
    void drawInBezierPath(const BezierPath& path, double angle) const;

private:
    std::vector<Color> colors_;
    std::vector<double> locations_;
};

// One drawing operation as a recording saw it: its kind ("fill", "gradient", "image", "text"), its
// rectangle in the coordinates current when it was drawn, its colour (fills) and its text.
struct DrawingRecord {
    std::string kind;
    Rect rect;
    std::optional<Color> color;
    std::string text;
};

class GraphicsContext {
public:
    // Draws into the image; becomes the current context until destroyed.
    explicit GraphicsContext(Image& image);
    ~GraphicsContext();
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    static GraphicsContext* current();
    // While set, every context also appends what it fills and draws to the list (for tests that
    // check what a view draws and in which order); null stops the recording.
    static void setRecorder(std::vector<DrawingRecord>* recorder);
    cairo_t* cairo() const { return cr_; }
    bool isFlipped() const { return flipped_.back(); }

    void saveGState();
    void restoreGState();
    void translate(double dx, double dy);
    void scale(double sx, double sy);
    // Turns the coordinates upside down within a height (a flipped view's bounds).
    void flipWithin(double height);
    // Tells the context which way its y axis now runs (after changing the cairo matrix directly).
    void setFlippedState(bool flipped) { flipped_.back() = flipped; }
    void clipToRect(const Rect& r);
    void addClip(const BezierPath& path);
    void beginTransparencyLayer();
    void endTransparencyLayer(double alpha);
    void setCompositingOperation(CompositingOperation op);
    void setShouldAntialias(bool on);

    void fillRect(const Rect& r, const Color& color, CompositingOperation op = CompositingOperation::Copy);
    void frameRect(const Rect& r, const Color& color, double width = 1);
    void fill(const BezierPath& path, const Color& color);
    void stroke(const BezierPath& path, const Color& color);
    // The platform's focus ring: a soft blue band around the path or rectangle, outside it only.
    // A view's ring may reach past the view's own clip: up to the clip its superview had (a view
    // marks that clip with pushOuterClip before it clips to itself, popOuterClip after).
    void drawFocusRing(const BezierPath& path);
    void pushOuterClip();
    void popOuterClip();
    void drawImage(const Image& image, const Rect& destination, double fraction = 1,
                   CompositingOperation op = CompositingOperation::SourceOver);
    // Text laid out in the rectangle from its top edge (wrapped at its width unless the paragraph
    // style clips or truncates).
    void drawString(const AttributedString& text, const Rect& rect);
    // Text whose first line's top-left corner is at the point (unflipped: the text hangs below it
    // only in flipped views; elsewhere the point is the lower-left corner of the text's box).
    void drawString(const AttributedString& text, Point point);

private:
    void setPath(const BezierPath& path);
    void setColor(const Color& color);

    Image& image_;
    cairo_t* cr_;
    std::vector<bool> flipped_{false};
    // Device-space extents of the clips that views' focus rings may reach.
    std::vector<Rect> outerClips_;
    GraphicsContext* previous_;
};

}  // namespace appkit
