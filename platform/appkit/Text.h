#pragma once
// Text layout through pango on the bundled DejaVu fonts: "System" and "Menu" are DejaVu Sans,
// "Menlo" (and "Monaco", "Courier") DejaVu Sans Mono. A private fontconfig set holds only the
// bundled faces, at 72 dots per inch without hinting, so a size in points is a size in pixels and
// measurements are the same on every machine.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Geometry.h"

typedef struct _PangoLayout PangoLayout;
typedef struct _cairo cairo_t;

namespace appkit {

// The folder of the bundled fonts ($CORVANE_FONTS_DIR, else resources/fonts of the source tree).
std::string bundledFontsDirectory();

// A laid-out attributed string. Positions are in a top-down box whose origin is the top-left of
// the first line; indices are UTF-16 units.
class TextLayout {
public:
    // width < 0: no wrapping.
    explicit TextLayout(const AttributedString& text, double width = -1);
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    Size size() const;
    int lineCount() const;
    // Distance from the top to the first and to the last line's baseline.
    double firstBaseline() const;
    double lastBaseline() const;
    // The box of the character at the index (an insertion point's box for the end).
    Rect rectForCharacterAtIndex(size_t index) const;
    // The boxes of a range, one per line it covers.
    std::vector<Rect> rectsForRange(Range range) const;
    // The character index nearest to the point.
    size_t characterIndexForPoint(Point p) const;
    // Draws with the top-left at the context's current origin in y-down cairo space.
    void draw(cairo_t* cr) const;

private:
    struct AttachmentBox {
        size_t byteIndex;
        std::shared_ptr<TextAttachment> attachment;
        std::optional<Color> swatch;
        double width, height, offset;
    };
    std::string text_;
    PangoLayout* layout_;
    std::vector<AttachmentBox> attachments_;
    TextAlignment alignment_ = TextAlignment::Natural;
};

// The size a text takes in one font without wrapping.
Size sizeOfString(const std::string& text, const Font& font);

// The rectangle of one line of text in the font, as wide as the box, placed so that its capitals and
// descenders sit in the middle of the box (in a flipped context when `flipped`): where a control
// draws a title inside a shape of its own, whatever the face's space above its capitals.
Rect lineRectCentredIn(const Rect& box, const Font& font, bool flipped);

// A text as a layout drew it, in the pixels of the image it went to (origin at the top left, y
// down): the box of its laid-out lines and of their ink, and the part of the image it could show
// in (the clip there: the drawing view's frame within its superviews', and the rectangle the text
// was given), and the class of the view that drew it ("" outside a view's drawing) with that view's
// whole box (`view`, before any clip; empty outside a view's drawing). Inside a scroll view's
// document, the clip also hides what is scrolled away. `missingGlyphs` counts the characters no
// bundled font has, each drawn as a box with its code; `alignment` is the paragraph's.
struct DrawnText {
    std::string text;
    std::string control;
    Rect lines;
    Rect ink;
    Rect frame;
    Rect view;
    bool scrolled = false;
    int missingGlyphs = 0;
    TextAlignment alignment = TextAlignment::Natural;
};

// While set, every text a layout draws is handed to the observer (cv-ui-gallery lists the words its
// pictures show and checks that they fit); it runs on the drawing thread, under the text lock. An
// empty one stops it.
void setDrawnTextObserver(std::function<void(const DrawnText& text)> observer);

}  // namespace appkit
