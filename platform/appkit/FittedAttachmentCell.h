#pragma once
// An attachment cell that fits itself to its line: the text layout asks it for its frame with the
// line fragment (starting at x 0) and the glyph's position on it, so a cell can take the room left
// on the line. It also says what it shows as text, for a listing of what a string displays.
// The view whose drawing is running is known while it draws (drawingView), so a cell drawn inside
// text can adapt to where it stands.
#include <string>

#include "platform/appkit/TextAttachment.h"

typedef struct _cairo cairo_t;

namespace appkit {

class View;

class FittedAttachmentCell : public TextAttachmentCell {
public:
    // By default the baseline offset and the cell's size.
    virtual Rect cellFrameForTextContainer(const Rect& lineFragment, Point glyphPosition, size_t characterIndex) {
        (void)lineFragment, (void)glyphPosition, (void)characterIndex;
        return {cellBaselineOffset(), cellSize()};
    }
    virtual std::string accessibilityText() const { return {}; }
};

// The view whose drawRect is running on this thread (null outside a view's drawing).
View* drawingView();
void setDrawingView(View* view);
// That view's bounds in the device pixels of the image it draws into (its whole box, before any
// clip), for drawing through `cr` into that image; empty for drawing elsewhere (an image of a cell's
// own) and outside a view's drawing.
Rect drawingViewBox(cairo_t* cr);
// The box, in device pixels, of a rectangle in `cr`'s current user coordinates.
Rect deviceBoxOf(cairo_t* cr, const Rect& r);

}  // namespace appkit
