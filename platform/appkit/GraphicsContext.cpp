/*
 * Draws fills, strokes, images, gradients and text through a cairo context made on an image's
 * surface. A thread-local pointer names the current context, which is where gradients draw. Beside
 * cairo's own state the class keeps a stack of flipped flags, pushed and popped with the saved
 * state, and images and text consult its top to stay upright. A second stack holds device-space
 * clips for focus rings. Fills, gradients, images and text are also reported to a per-thread
 * recorder while one is set.
 */
#include "platform/appkit/GraphicsContext.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/appkit/Image.h"
#include "platform/appkit/Text.h"

namespace appkit {

namespace {
thread_local GraphicsContext* gCurrent = nullptr;

cairo_operator_t cairoOperator(CompositingOperation op) {
    switch (op) {
        case CompositingOperation::Clear:
            return CAIRO_OPERATOR_CLEAR;
        case CompositingOperation::Copy:
            return CAIRO_OPERATOR_SOURCE;
        case CompositingOperation::SourceOver:
            return CAIRO_OPERATOR_OVER;
        case CompositingOperation::SourceIn:
            return CAIRO_OPERATOR_IN;
        case CompositingOperation::SourceAtop:
            return CAIRO_OPERATOR_ATOP;
        case CompositingOperation::DestinationOver:
            return CAIRO_OPERATOR_DEST_OVER;
        case CompositingOperation::Multiply:
            return CAIRO_OPERATOR_MULTIPLY;
        case CompositingOperation::Screen:
            return CAIRO_OPERATOR_SCREEN;
    }
    return CAIRO_OPERATOR_OVER;
}
}  // namespace

// The image is held by reference and must outlive the context, whose destructor still flushes its
// surface.
GraphicsContext::GraphicsContext(Image& image)
    : image_(image), cr_(cairo_create(image.surface())), previous_(gCurrent) {
    // The image's lower-left corner is the origin and y grows upwards.
    cairo_translate(cr_, 0, image.pixelsHigh());
    // For an image 100 pixels high, user y 0 maps to device y 100 and user y 100 to device y 0.
    cairo_scale(cr_, 1, -1);
    gCurrent = this;
}

GraphicsContext::~GraphicsContext() {
    cairo_destroy(cr_);
    cairo_surface_flush(image_.surface());
    // Contexts nest, so they must be destroyed in reverse order of creation for this to bring back
    // a live one.
    gCurrent = previous_;
}

GraphicsContext* GraphicsContext::current() { return gCurrent; }

namespace {
// Not owned: the list must stay alive until the recorder is replaced or set to null. Drawing on
// other threads does not reach it.
thread_local std::vector<DrawingRecord>* gRecorder = nullptr;
void record(const char* kind, const Rect& rect, std::optional<Color> color = std::nullopt, std::string text = {}) {
    if (gRecorder) gRecorder->push_back({kind, rect, std::move(color), std::move(text)});
}
}  // namespace

void GraphicsContext::setRecorder(std::vector<DrawingRecord>* recorder) { gRecorder = recorder; }

void GraphicsContext::saveGState() {
    cairo_save(cr_);
    // The new level starts with the same orientation, so a flip made inside it ends with the
    // matching restore.
    flipped_.push_back(flipped_.back());
}

void GraphicsContext::restoreGState() {
    cairo_restore(cr_);
    // The bottom entry stays, because isFlipped reads the back of this vector and needs one to be
    // there.
    if (flipped_.size() > 1) flipped_.pop_back();
}

void GraphicsContext::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }
void GraphicsContext::scale(double sx, double sy) { cairo_scale(cr_, sx, sy); }

void GraphicsContext::flipWithin(double height) {
    // A point at y maps to height - y in the former coordinates: with height 50, y 10 lands at 40.
    cairo_translate(cr_, 0, height);
    cairo_scale(cr_, 1, -1);
    flipped_.back() = !flipped_.back();
}

void GraphicsContext::clipToRect(const Rect& r) {
    cairo_rectangle(cr_, r.origin.x, r.origin.y, r.size.width, r.size.height);
    cairo_clip(cr_);
}

void GraphicsContext::addClip(const BezierPath& path) {
    setPath(path);
    // The clip intersects the one already in force and follows the fill rule that setPath has just
    // taken from the path.
    cairo_clip(cr_);
}

void GraphicsContext::beginTransparencyLayer() { cairo_push_group(cr_); }

void GraphicsContext::endTransparencyLayer(double alpha) {
    // The group holds everything drawn since beginTransparencyLayer, so overlapping shapes fade as
    // one picture. Popping it also restores the cairo state saved by the push, so the two calls
    // must pair up.
    cairo_pop_group_to_source(cr_);
    cairo_paint_with_alpha(cr_, alpha);
}

void GraphicsContext::setCompositingOperation(CompositingOperation op) { cairo_set_operator(cr_, cairoOperator(op)); }

void GraphicsContext::setShouldAntialias(bool on) {
    cairo_set_antialias(cr_, on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void GraphicsContext::setColor(const Color& c) {
    cairo_set_source_rgba(cr_, c.redComponent(), c.greenComponent(), c.blueComponent(), c.alphaComponent());
}

// Replaces cairo's current path and takes fill rule, line width, cap, join and dash from the path
// object. A caller that wants other values must set them after this call, as drawFocusRing does.
void GraphicsContext::setPath(const BezierPath& path) {
    cairo_new_path(cr_);
    for (const auto& e : path.elements()) {
        switch (e.type) {
            case PathElementType::MoveTo:
                cairo_move_to(cr_, e.points[0].x, e.points[0].y);
                break;
            case PathElementType::LineTo:
                cairo_line_to(cr_, e.points[0].x, e.points[0].y);
                break;
            case PathElementType::CurveTo:
                cairo_curve_to(cr_, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x,
                               e.points[2].y);
                break;
            case PathElementType::ClosePath:
                cairo_close_path(cr_);
                break;
        }
    }
    cairo_set_fill_rule(
        cr_, path.windingRule() == WindingRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_set_line_width(cr_, path.lineWidth());
    cairo_set_line_cap(cr_, path.lineCapStyle() == LineCapStyle::Round    ? CAIRO_LINE_CAP_ROUND
                            : path.lineCapStyle() == LineCapStyle::Square ? CAIRO_LINE_CAP_SQUARE
                                                                          : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, path.lineJoinStyle() == LineJoinStyle::Round   ? CAIRO_LINE_JOIN_ROUND
                             : path.lineJoinStyle() == LineJoinStyle::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                            : CAIRO_LINE_JOIN_MITER);
    // An empty dash list gives a count of zero, which turns dashing off and so clears the pattern
    // of an earlier path.
    cairo_set_dash(cr_, path.lineDash().data(), static_cast<int>(path.lineDash().size()), 0);
}

void GraphicsContext::fillRect(const Rect& r, const Color& color, CompositingOperation op) {
    record("fill", r, color);
    cairo_save(cr_);
    // Under the default Copy operation a translucent colour replaces what was there, alpha
    // included, instead of blending over it.
    cairo_set_operator(cr_, cairoOperator(op));
    setColor(color);
    cairo_rectangle(cr_, r.origin.x, r.origin.y, r.size.width, r.size.height);
    cairo_fill(cr_);
    cairo_restore(cr_);
}

// The four bars lie inside the rectangle and overlap at the corners. fillRect's default Copy
// replaces rather than blends, so a translucent colour does not build up there. A recording gets
// four separate fills.
void GraphicsContext::frameRect(const Rect& r, const Color& color, double width) {
    fillRect(makeRect(r.minX(), r.minY(), r.width(), width), color);
    fillRect(makeRect(r.minX(), r.maxY() - width, r.width(), width), color);
    fillRect(makeRect(r.minX(), r.minY(), width, r.height()), color);
    fillRect(makeRect(r.maxX() - width, r.minY(), width, r.height()), color);
}

// Unlike fillRect, this uses the operator currently set and leaves the colour and line settings
// changed for later drawing.
void GraphicsContext::fill(const BezierPath& path, const Color& color) {
    record("fill", path.bounds(), color);
    setColor(color);
    setPath(path);
    cairo_fill(cr_);
}

void GraphicsContext::stroke(const BezierPath& path, const Color& color) {
    setColor(color);
    setPath(path);
    cairo_stroke(cr_);
}

// Stores the clip in device space, because the matrix may change before a focus ring uses it.
void GraphicsContext::pushOuterClip() {
    double x1, y1, x2, y2;
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    // The extents in device space: the corners through the current matrix.
    double xs[4] = {x1, x2, x1, x2}, ys[4] = {y1, y1, y2, y2};
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    // All four corners are transformed, since a flip or rotation changes which one is the extreme.
    // Flipped within 100, y 10 and 30 become 90 and 70, which are sorted here into 70 to 90.
    for (int i = 0; i < 4; ++i) {
        cairo_user_to_device(cr_, &xs[i], &ys[i]);
        minX = std::min(minX, xs[i]);
        maxX = std::max(maxX, xs[i]);
        minY = std::min(minY, ys[i]);
        maxY = std::max(maxY, ys[i]);
    }
    outerClips_.push_back(makeRect(minX, minY, maxX - minX, maxY - minY));
}

void GraphicsContext::popOuterClip() {
    if (!outerClips_.empty()) outerClips_.pop_back();
}

void GraphicsContext::drawFocusRing(const BezierPath& path) {
    cairo_save(cr_);
    if (!outerClips_.empty()) {
        // The ring is drawn around the view, past its own clip, up to its superview's.
        const Rect outer = outerClips_.back();
        // The matrix is set aside so that the outer clip can be applied in device coordinates,
        // then put back so that the path keeps its place. The final restore brings back the view's
        // own clip.
        cairo_matrix_t matrix;
        cairo_get_matrix(cr_, &matrix);
        cairo_reset_clip(cr_);
        cairo_identity_matrix(cr_);
        cairo_rectangle(cr_, outer.origin.x, outer.origin.y, outer.size.width, outer.size.height);
        cairo_clip(cr_);
        cairo_set_matrix(cr_, &matrix);
    }
    // The ring lies around the shape and never over it: only what is outside the path is drawn.
    double x1, y1, x2, y2;
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    setPath(path);
    // This rectangle encloses the whole clip area. Under the even-odd rule, points inside both it
    // and a simple shape count twice and drop out, leaving only the outside.
    cairo_rectangle(cr_, x1 - 1, y1 - 1, x2 - x1 + 2, y2 - y1 + 2);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
    setPath(path);
    // Half of the line's width falls inside a closed shape and is clipped away, so 2 of the 4
    // units show.
    cairo_set_line_width(cr_, 4);
    cairo_set_source_rgba(cr_, 0.231, 0.6, 1.0, 0.55);
    cairo_stroke(cr_);
    cairo_restore(cr_);
}

void GraphicsContext::drawImage(const Image& image, const Rect& dst, double fraction, CompositingOperation op) {
    // The pixel sizes are divisors below, so zero must leave here. A skipped image is not recorded
    // either.
    if (image.pixelsWide() == 0 || image.pixelsHigh() == 0 || dst.isEmpty()) return;
    record("image", dst);
    cairo_save(cr_);
    // Images stay upright whichever way the coordinates run.
    if (isFlipped()) {
        cairo_translate(cr_, dst.origin.x, dst.origin.y);
        cairo_scale(cr_, dst.size.width / image.pixelsWide(), dst.size.height / image.pixelsHigh());
    } else {
        cairo_translate(cr_, dst.origin.x, dst.maxY());
        // The negative y scale puts the image's first row at the top edge of the destination. An
        // image 10 pixels high in a box 20 high is scaled by -2.
        cairo_scale(cr_, dst.size.width / image.pixelsWide(), -dst.size.height / image.pixelsHigh());
    }
    cairo_set_operator(cr_, cairoOperator(op));
    cairo_set_source_surface(cr_, image.surface(), 0, 0);
    cairo_rectangle(cr_, 0, 0, image.pixelsWide(), image.pixelsHigh());
    // Painting covers the whole clip, and an operator such as Copy would overwrite pixels beyond
    // the image, so the clip is narrowed to it first.
    cairo_clip(cr_);
    cairo_paint_with_alpha(cr_, fraction);
    cairo_restore(cr_);
}

void GraphicsContext::drawString(const AttributedString& text, const Rect& rect) {
    record("text", rect, std::nullopt, text.string());
    bool clips = true;
    TextLayout layout(text, rect.size.width);
    saveGState();
    if (clips) clipToRect(rect);
    if (isFlipped()) {
        cairo_translate(cr_, rect.origin.x, rect.origin.y);
    } else {
        cairo_translate(cr_, rect.origin.x, rect.maxY());
        cairo_scale(cr_, 1, -1);
    }
    // Both branches leave y growing downwards from the top edge of the text, so the flag is set to
    // match. The restore pops it again.
    setFlippedState(true);
    layout.draw(cr_);
    restoreGState();
}

void GraphicsContext::drawString(const AttributedString& text, Point point) {
    TextLayout layout(text);
    // Measured before drawing because the unflipped branch raises the origin by the height: a
    // point at y 10 with text 14 high puts the top edge at 24.
    Size size = layout.size();
    record("text", Rect{point, size}, std::nullopt, text.string());
    saveGState();
    if (isFlipped()) {
        cairo_translate(cr_, point.x, point.y);
    } else {
        cairo_translate(cr_, point.x, point.y + size.height);
        cairo_scale(cr_, 1, -1);
    }
    setFlippedState(true);
    layout.draw(cr_);
    restoreGState();
}

namespace {
void gradientSource(cairo_t* cr, const Gradient& g, const Rect& r, double angle) {
    double a = angle * M_PI / 180, dx = std::cos(a), dy = std::sin(a);
    // Half the box's extent along the gradient's direction, so that the end points reach its
    // outermost edges or corners. A box of 100 by 50 gives 50 at 0 degrees and 25 at 90.
    double half = (std::abs(r.size.width * dx) + std::abs(r.size.height * dy)) / 2;
    double cx = r.midX(), cy = r.midY();
    cairo_pattern_t* p = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
    for (size_t i = 0; i < g.colors().size(); ++i) {
        const Color& c = g.colors()[i];
        // Colours without a location are spread evenly by index: the second of three sits at 0.5.
        // The lower bound of 1 avoids a division by zero for a single colour.
        double at =
            i < g.locations().size() ? g.locations()[i] : double(i) / std::max<size_t>(1, g.colors().size() - 1);
        cairo_pattern_add_color_stop_rgba(p, at, c.redComponent(), c.greenComponent(), c.blueComponent(),
                                          c.alphaComponent());
    }
    cairo_set_source(cr, p);
    // The context holds its own reference to the pattern, so the one from its creation is given up
    // here.
    cairo_pattern_destroy(p);
}
}  // namespace

void Gradient::drawInRect(const Rect& rect, double angle) const { drawInBezierPath(BezierPath::rect(rect), angle); }

void Gradient::drawInBezierPath(const BezierPath& path, double angle) const {
    GraphicsContext* context = GraphicsContext::current();
    // With no current context nothing is drawn or recorded.
    if (!context) return;
    record("gradient", path.bounds());
    cairo_t* cr = context->cairo();
    cairo_save(cr);
    // The clip gives the shape while the gradient spans the path's bounds; the restore below drops
    // both clip and source.
    context->addClip(path);
    gradientSource(cr, *this, path.bounds(), angle);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace appkit
