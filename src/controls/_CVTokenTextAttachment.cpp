/*
 * Draws a token by rendering its title into an image. The cell's image() is the centre: cellSize()
 * takes its size from it and drawWithFrame() paints it, so layout and drawing agree. Colour and
 * style are read from the attachment at the time of the call, while the title drawn is the cell's
 * own copy. initWithTitle() makes the attachment and its cell together; the cell's link back is
 * weak, so the two do not keep each other alive.
 */
#include "src/controls/_CVTokenTextAttachment.h"

#include <cstdio>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Text.h"
#include "src/foundation/settings/CVColorUtilities.h"

using namespace appkit;

const TextAttributes& CVTokenTitleAttributes() {
    // Built once, at the first call. image() both measures and draws with this font; a different
    // font in either place would make titles miss their shape.
    static const TextAttributes attributes = [] {
        TextAttributes a;
        a.font = Font::systemFontOfSize(11);
        return a;
    }();
    return attributes;
}

Color _CVTokenTextAttachmentCell::defaultTokenColor() { return Color::calibratedRGB(0.851, 0.906, 0.973); }
Color _CVTokenTextAttachmentCell::selectedFillColor() { return Color::calibratedRGB(0.671, 0.706, 0.773); }
Color _CVTokenTextAttachmentCell::outlineColor() { return Color::calibratedRGB(0.588, 0.749, 0.929); }

Color _CVTokenTextAttachmentCell::color() const {
    // lock() gives null once the attachment is gone and the cast gives null for another kind of
    // attachment; both end in the default colour.
    if (auto token = std::dynamic_pointer_cast<_CVTokenTextAttachment>(attachment_.lock()))
        if (token->color()) return *token->color();
    return defaultTokenColor();
}

uint64_t _CVTokenTextAttachmentCell::style() const {
    auto token = std::dynamic_pointer_cast<_CVTokenTextAttachment>(attachment_.lock());
    return token ? token->style() : 0;
}

namespace {

// The lozenge of styles 0, 2 and 3 around a title of size W × H.
BezierPath lozenge(double W, double H, bool squareRight) {
    // With W = 30 and H = 14 the outline runs from x 1.5 to 50.75 and from y 0.5 to 12.5. The
    // 1-point line reaches half a point further, which still fits the 54 × 14 image.
    double a = W + 19, b = H - 2;
    double left = 1.5, right = a + 1.75, bottom = 0.5, top = b + 0.5, midX = 2 + a / 2, midY = 1 + b / 2;
    BezierPath path;
    // Starting in the middle of the bottom edge gives the first arc a straight line to leave from,
    // and lets closePath() end on that same edge.
    path.moveTo({midX, bottom});
    if (squareRight) {
        path.lineTo({right, bottom});
        path.lineTo({right, top});
    } else {
        path.appendArcFromPoint({right, bottom}, {right, midY}, 5.5);
        path.appendArcFromPoint({right, top}, {midX, top}, 5.5);
    }
    path.appendArcFromPoint({left, top}, {left, midY}, 6);
    path.appendArcFromPoint({left, bottom}, {midX, bottom}, 6);
    path.closePath();
    path.setLineWidth(1);
    return path;
}

}  // namespace

std::shared_ptr<Image> _CVTokenTextAttachmentCell::image() const {
    if (!tokenTitle_) return nullptr;
    AttributedString title(*tokenTitle_, CVTokenTitleAttributes());
    // An empty title measures nothing, so it has no image either.
    Size size = tokenTitle_->empty() ? Size{} : sizeOfString(*tokenTitle_, *CVTokenTitleAttributes().font);
    double W = size.width, H = size.height;
    uint64_t s = style();
    if (s > 3) s = 0;
    Size imageSize{s == 1 ? W + 12 : W + 24, H};
    // For an empty title the width is still 12 or 24, so it is the zero height that rejects it.
    if (imageSize.width <= 0 || imageSize.height <= 0) return nullptr;
    auto image = Image::make(imageSize);
    GraphicsContext context(*image);
    Color token = color();
    Rect titleRect, shape;
    if (s == 1) {
        // The attachment's own colour; without one, the default token colour (nothing else fits).
        shape = makeRect(2, 0, W + 8, H);
        context.fill(BezierPath::rect(shape), selected_ ? selectedFillColor() : token);
        titleRect = makeRect(6, 0, W + 3, H);
    } else {
        BezierPath path = lozenge(W, H, s == 3);
        Color fill = selected_ ? selectedFillColor() : s == 0 ? token : defaultTokenColor();
        context.fill(path, fill);
        context.stroke(path, outlineColor());
        if (s == 2 || s == 3) {
            // With H = 14 the dot is 9 points wide and spans x 3.5 to 12.5, clear of the title's
            // area, which starts at 17.
            BezierPath dot = BezierPath::ovalInRect(makeRect(3.5, 2, H - 5, H - 5));
            context.fill(dot, token);
            context.stroke(dot, darkShade(token));
        }
        // In styles 2 and 3 this reaches to W + 27, beyond the shape's edge at W + 21.25; the
        // intersection below cuts it back before the title is centred.
        titleRect = makeRect(s == 0 ? 11 : 17, 0, W + 10, H);
        shape = path.bounds().insetBy(-0.5, -0.5);
    }
    // The title sits in the middle of the token's shape and never outside it.
    context.saveGState();
    context.clipToRect(shape);
    context.drawString(
        title, lineRectCentredIn(titleRect.intersection(shape), *CVTokenTitleAttributes().font, context.isFlipped()));
    context.restoreGState();
    return image;
}

Size _CVTokenTextAttachmentCell::cellSize() const {
    auto img = image();
    return img ? img->size() : Size{};
}

Point _CVTokenTextAttachmentCell::cellBaselineOffset() const {
    Point standard = TextAttachmentCell::cellBaselineOffset();
    return {standard.x, standard.y - 3.0};
}

void _CVTokenTextAttachmentCell::drawWithFrame(const Rect& frame, View*) {
    auto* context = GraphicsContext::current();
    if (auto img = image(); context && img) context->drawImage(*img, frame);
}

std::string _CVTokenTextAttachmentCell::description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "<_CVTokenTextAttachmentCell %p>", static_cast<const void*>(this));
    return buf;
}

std::shared_ptr<_CVTokenTextAttachment> _CVTokenTextAttachment::initWithTitle(const std::string& title) {
    auto attachment = std::make_shared<_CVTokenTextAttachment>();
    attachment->title_ = title;
    auto cell = std::make_shared<_CVTokenTextAttachmentCell>();
    // The title is stored twice: the cell's copy is what gets drawn, the attachment's is what the
    // editor reads back as the token's value.
    cell->setTokenTitle(title);
    cell->setAttachment(attachment);
    attachment->setAttachmentCell(cell);
    return attachment;
}

std::shared_ptr<_CVTokenTextAttachmentCell> _CVTokenTextAttachment::tokenCell() const {
    return std::dynamic_pointer_cast<_CVTokenTextAttachmentCell>(attachmentCell());
}

std::string _CVTokenTextAttachment::description() const {
    auto cell = tokenCell();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    return "<_CVTokenTextAttachment " + std::string(buf) + " Title: " + title_ +
           " | cell: " + (cell ? cell->description() : std::string("(null)")) + ">";
}
