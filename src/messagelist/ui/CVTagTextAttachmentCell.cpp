/*
 * Lays out and paints the lozenges that stand inside a line of text for keywords, labels, tags, a
 * project, a priority and a follow-up date. Text layout first asks a cell for its frame; there the
 * cells that can overflow also decide, and remember, how many lozenges are folded into a marker.
 * Drawing reads that state later, so it relies on layout having run for the same line. Each draw
 * picks the classic or rich look from the view's surroundings, takes its text attributes from a
 * shared cache that follows the host's list font, and paints in bottom-left coordinates clipped to
 * the cell.
 */
#include "src/messagelist/ui/CVTagTextAttachmentCell.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/appkit/FontArchive.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Text.h"
#include "platform/foundation/SystemLog.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDateCategories.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CVTagDisplay.h"

using appkit::Color;
using appkit::makeRect;
using appkit::Rect;

namespace {

// The count box colour also serves the project dot when a counted project has no colour of its
// own. The pale fill is used only for the dot of a tag without a colour.
const Color kKeywordFill = Color::deviceRGB(0.882, 0.912, 0.953, 1);
const Color kKeywordFrame = Color::deviceRGB(0.442, 0.512, 0.553, 1);
const Color kCountBox = Color::deviceRGB(0.57, 0.66, 0.75, 1);
const Color kGmailFill = Color::calibratedRGB(0.666, 0.765, 0.934, 1);
const Color kPaleFill = Color::deviceRGB(0.932, 0.962, 0.99, 1);

// The host's archived list font as its data (empty when unset or of another kind).
ns::Data hostListFontData() {
    ns::Value v = CVDefaults::sharedDefaults().mailDefaultForKey("MessageListFont");
    return v.isData() ? v.asData() : ns::Data{};
}

// The lock guards both the table pointer and the font hash. A map is not altered once it has been
// put in place: a change builds a new map and swaps the pointer. The hash names the host font that
// the stored sets were built from.
struct AttributeTable {
    std::mutex lock;
    std::shared_ptr<const std::map<double, CVTagTextAttachmentCell::Attributes>> table =
        std::make_shared<std::map<double, CVTagTextAttachmentCell::Attributes>>();
    size_t fontHash = 0;
};

AttributeTable& attributeTable() {
    // Allocated once and never deleted, so no destructor runs at exit and a late draw still finds
    // a working lock.
    static AttributeTable* t = new AttributeTable;
    return *t;
}

// Serves only to notice that the archived font has changed. The value is compared within one
// process and must not be stored, since std::hash promises nothing across runs.
size_t hashOf(const ns::Data& data) {
    return std::hash<std::string_view>{}({reinterpret_cast<const char*>(data.data()), data.size()});
}

// Works on its own copy, so the cached set keeps its size: a 13-point list font reduced by 2 gives
// 11 here and stays 13 in the cache. Attributes without a font come back unchanged.
appkit::TextAttributes withFontSmaller(appkit::TextAttributes attributes, double by) {
    if (attributes.font) attributes.font->pointSize -= by;
    return attributes;
}

// Replaces only the font; colour and tail truncation carry over from the set passed in.
appkit::TextAttributes withSystemFont(appkit::TextAttributes attributes, double size) {
    attributes.font = appkit::Font::systemFontOfSize(size);
    return attributes;
}

// Runs the drawing with the frame's bottom-left corner as the origin and y growing upwards.
template <class Draw>
void drawInPicture(const Rect& frame, Draw&& draw) {
    // Without a current context nothing is drawn and the callback does not run.
    auto* context = appkit::GraphicsContext::current();
    if (!context) return;
    context->saveGState();
    context->translate(frame.origin.x, frame.origin.y);
    if (context->isFlipped()) context->flipWithin(frame.size.height);
    // Turning the transform over is not enough: string drawing goes by the context's flipped flag,
    // so the flag must match the new axes or the text comes out upside down.
    context->setFlippedState(false);
    context->clipToRect(makeRect(0, 0, frame.size.width, frame.size.height));
    draw(*context);
    context->restoreGState();
}

void drawText(appkit::GraphicsContext& context, const std::string& text, const appkit::TextAttributes& attributes,
              const Rect& rect) {
    // Callers subtract boxes and margins without checking the result, so a narrow cell can hand in
    // a negative width. A keyword cell 15 points wide with a count gets a label width of -5.5, and
    // the label is left out here.
    if (text.empty() || rect.size.width <= 0) return;
    context.drawString(appkit::AttributedString(text, attributes), rect);
}

// An empty marker measures 0, so the callers that subtract this width give the whole cell to the
// body.
double textWidth(const std::string& text, const appkit::TextAttributes& attributes) {
    return text.empty() ? 0 : appkit::TextLayout(appkit::AttributedString(text, attributes)).size().width;
}

appkit::Size textSize(const std::string& text, const appkit::TextAttributes& attributes) {
    return appkit::TextLayout(appkit::AttributedString(text, attributes)).size();
}

}  // namespace

// ---- Attributes --------------------------------------------------------------------------------

CVTagTextAttachmentCell::Attributes CVTagTextAttachmentCell::attributesForFontSize(double size, bool recache) {
    // The font setting is read on every call, before the cache is consulted, so a changed list
    // font takes effect at the next layout or draw without a notification.
    const ns::Data fontData = hostListFontData();
    const size_t fontHash = hashOf(fontData);
    AttributeTable& t = attributeTable();
    {
        std::lock_guard guard(t.lock);
        if (t.fontHash != fontHash) {
            // Sets built from another font are dropped for all sizes at once. The hash itself is
            // updated only when a new set is stored below.
            t.table = std::make_shared<std::map<double, Attributes>>();
        } else if (!recache) {
            auto found = t.table->find(size);
            if (found != t.table->end()) return found->second;
        }
    }
    // Built outside the lock; a concurrent builder of the same size stores an equal set.
    const double fontSize = size > 0 ? size : appkit::Font::systemFontSize();
    // A readable host font wins with its own point size, and the requested size then affects only
    // the bold count font. Without one, the system font at the requested size is used. A size of 0
    // or less means the system default, yet the set is still cached under the size that was passed
    // in.
    appkit::Font font = appkit::unarchivedFont(fontData).value_or(appkit::Font::systemFontOfSize(fontSize));
    appkit::ParagraphStyle truncating;
    truncating.lineBreakMode = appkit::LineBreakMode::TruncatingTail;
    Attributes built;
    built.normal.font = font;
    built.normal.foregroundColor = Color::blackColor();
    built.normal.paragraphStyle = truncating;
    built.highlightNormal = built.normal;
    built.highlightNormal.foregroundColor = Color::deviceWhite(1.0, 1);
    // Used for the white digits in count boxes, one point below the requested size: 11 gives 10.
    // It has no paragraph style, so counts are not truncated with an ellipsis.
    built.identifierBold.font = appkit::Font::boldSystemFontOfSize(fontSize - 1);
    built.identifierBold.foregroundColor = Color::deviceWhite(1.0, 1);
    {
        std::lock_guard guard(t.lock);
        // The stored map is const, so the new entry goes into a copy, and pointer and hash change
        // together under the lock.
        auto copy = std::make_shared<std::map<double, Attributes>>(*t.table);
        (*copy)[size] = built;
        t.table = std::move(copy);
        t.fontHash = fontHash;
    }
    return built;
}

// ---- Shared ------------------------------------------------------------------------------------

bool CVTagTextAttachmentCell::isInClassicList(appkit::View* view) {
    // Looked up until the host has the class (the host registers it when it first makes one).
    static objc::Class tableClass = nullptr;
    // A failed lookup leaves the pointer null, so the next call tries again; a class once found is
    // kept.
    if (!tableClass) tableClass = CVclassFromName("MailTableView");
    if (!view || !tableClass) return false;
    // The nearest enclosing scroll view decides alone. If its document view is not a host table,
    // the search ends with false even when another scroll view lies further out. The view itself
    // is not tested, only its ancestors.
    for (auto v = view->superview(); v; v = v->superview()) {
        if (auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(v)) {
            auto document = scroll->documentView();
            if (!document || !objc::class_isSubclassOf(objc::object_getClass(document.get()), tableClass)) return false;
            // The class of the table does not settle it: the preference must also have the rich
            // layout off.
            return !CVDefaults::sharedDefaults().mailDefaultForKey("RichMessageList").boolValue();
        }
    }
    return false;
}

// In the classic list a lozenge may be no taller than its row. With a 20-point frame and a
// 17-point row the height becomes 17, and a cell that keeps its top edge has its origin moved by
// the 3 points cut off, so the frame's maximum y stays where it was. Elsewhere the frame passes
// through unchanged.
Rect CVTagTextAttachmentCell::frameForDrawing(const Rect& frame, appkit::View* view) const {
    if (!isInClassicList(view)) return frame;
    auto table = std::dynamic_pointer_cast<appkit::TableView>([&]() -> std::shared_ptr<appkit::View> {
        for (auto v = view->superview(); v; v = v->superview())
            if (auto scroll = std::dynamic_pointer_cast<appkit::ScrollView>(v)) return scroll->documentView();
        return nullptr;
    }());
    if (!table) return frame;
    const double rowHeight = table->rowHeight();
    Rect out = frame;
    out.size.height = std::min(frame.size.height, rowHeight);
    if (keepsTopEdgeWhenClamped()) out.origin.y += frame.size.height - out.size.height;
    return out;
}

// Speaks what the lozenge shows: the label, then a multiplication sign and the full number when
// the count is above 1, then the marker if lozenges are folded away. A marker-only cell gives just
// the marker, because its own label is not visible. A remaining count of -1 means no overflow.
std::string CVTagTextAttachmentCell::accessibilityText() const {
    std::string text = label();
    if (count() > 1) text += " \xC3\x97" + std::to_string(count());
    if (auto* overflowing = dynamic_cast<const CVOverflowingTagCell*>(this);
        overflowing && overflowing->remainingItemCount() >= 0)
        text = overflowing->showsMarkerOnly() ? overflowing->markerText() : text + " " + overflowing->markerText();
    return text;
}

// The text must fit a box 15 points wide, so it stays one character long: 0 and 1 give nothing, 2
// to 9 the digit, and 10 or more a plus sign.
std::string CVTagTextAttachmentCell::countText(int64_t count) {
    if (count <= 1) return "";
    return count >= 10 ? "+" : std::to_string(count);
}

double CVTagTextAttachmentCell::labelHeight(const std::string& label, const appkit::TextAttributes& attributes) {
    // An empty label still takes its font's line.
    return textSize(label.empty() ? " " : label, attributes).height;
}

// Decides during layout whether this lozenge ends the line with a marker. On a 200-point line, a
// 60-point lozenge at x 150 with two more to come would need 228 points, so it is cut to 50 and
// counts 2. At x 160 only 22 points remain beside the marker, so its label goes too and it counts
// 3. The callers apply their own minimum widths to the result.
Rect CVOverflowingTagCell::fitWithOverflow(const Rect& lineFragment, appkit::Point glyphPosition) {
    // Beside the marker a lozenge needs room for a letter and the ellipsis, with its ends.
    constexpr double kLegibleBody = 30, kMarker = 18;
    Rect frame{cellBaselineOffset(), cellSize()};
    const double x = glyphPosition.x, lineWidth = lineFragment.size.width;
    const int64_t remaining = countItemsInString() - index() - 1;
    // The same cell can be laid out again at another width, so the state of the previous pass is
    // cleared here, and each branch below sets the remaining count anew.
    markerOnly_ = false;
    // While more lozenges follow, 18 points must stay free after this one. It can therefore be cut
    // although it would fit by itself; otherwise its successor might not have room even for a
    // marker.
    if (remaining > 0 && lineWidth > x && x + frame.size.width + kMarker > lineWidth) {
        setRemainingItemCount(remaining);
        frame.size.width = lineWidth - x;
        // Not the line's first lozenge (that one shows what it can): too little room becomes part
        // of the count.
        if (x > 0 && lineWidth - x - kMarker < kLegibleBody) setRemainingItemCount(remaining + 1), markerOnly_ = true;
    } else if (remaining == 0 && x > 0 && lineWidth > x && x + frame.size.width > lineWidth &&
               lineWidth - x < kLegibleBody) {
        // The last lozenge, cut down to an ellipsis: "+1" says more.
        setRemainingItemCount(1);
        // Reached by the last lozenge with under 30 points left: at x 180 on a 200-point line it
        // becomes a marker for itself. With 35 points left it keeps its label and is merely
        // narrowed by the caller.
        markerOnly_ = true;
        frame.size.width = lineWidth - x;
    } else {
        setRemainingItemCount(-1);
    }
    return frame;
}

// Returns true when it has done the whole drawing, and the caller must then stop, or the label
// would be painted over the marker.
bool CVOverflowingTagCell::drawMarkerOnly(const Rect& frame, const appkit::TextAttributes& attributes) {
    if (!markerOnly_) return false;
    const std::string marker = markerText();
    const double lh = labelHeight(marker, attributes);
    drawInPicture(frame, [&](appkit::GraphicsContext& context) {
        drawText(context, marker, attributes,
                 makeRect(1, std::max(1.0, frame.size.height / 2 - lh / 2), textWidth(marker, attributes), lh));
    });
    return true;
}

// ---- Keyword looks -----------------------------------------------------------------------------

Rect CVKeywordTextAttachmentCell::cellFrameForTextContainer(const Rect& lineFragment, appkit::Point glyphPosition,
                                                            size_t) {
    Rect frame = fitWithOverflow(lineFragment, glyphPosition);
    const double avail = lineFragment.size.width - glyphPosition.x;
    // With 15 points or fewer left the cell vanishes instead of showing a stub. Above that the
    // width lies between 15 and the space left: a 60-point lozenge with 40 points available gets
    // 40.
    frame.size.width = avail <= 15 ? 0 : std::max(15.0, std::min(frame.size.width, avail));
    return frame;
}

appkit::TextAttributes CVKeywordTextAttachmentCell::labelAttributes(bool inClassicList) const {
    // The plain keyword look always takes the 11-point set, whatever its own size.
    const appkit::TextAttributes normal = attributesForFontSize(11).normal;
    return inClassicList ? withFontSmaller(normal, 2) : withSystemFont(normal, 11);
}

// The cell's own font size matters only in the classic list when no host font can be read. The
// rich list replaces the font with the 9-point system font in any case.
appkit::TextAttributes CVGmailLabelTextAttachmentCell::labelAttributes(bool inClassicList) const {
    const appkit::TextAttributes normal = attributesForFontSize(fontSize() > 0 ? fontSize() : 11).normal;
    return inClassicList ? withFontSmaller(normal, 2) : withSystemFont(normal, 9);
}

appkit::TextAttributes CVFinderTagTextAttachmentCell::labelAttributes(bool inClassicList) const {
    const appkit::TextAttributes normal = attributesForFontSize(fontSize() > 0 ? fontSize() : 11).normal;
    return inClassicList ? withFontSmaller(normal, 2) : withSystemFont(normal, 9);
}

// Paints fill, count box, outline and text in that order, so the outline stays on top of the count
// box. The marker stands to the right of the body, outside its outline.
void CVKeywordTextAttachmentCell::drawWithFrame(const Rect& cellFrame, appkit::View* controlView) {
    const bool classic = isInClassicList(controlView);
    const Rect frame = frameForDrawing(cellFrame, controlView);
    const appkit::TextAttributes attributes = labelAttributes(classic);
    if (drawMarkerOnly(frame, attributes)) return;
    const Attributes set = attributesForFontSize(11);
    drawInPicture(frame, [&](appkit::GraphicsContext& context) {
        const double W = frame.size.width, H = frame.size.height;
        const double c = count() > 1 ? 15 : 0;
        const std::string marker = markerText();
        const double mw = textWidth(marker, attributes);
        const double lh = labelHeight(label(), attributes);
        const double bodyWidth = marker.empty() ? W : std::max(0.0, W - mw);
        // The body is 2 points narrower than its share, which leaves a gap before the next
        // lozenge. At width 80 with a count of 3 and no marker it ends at 78.5, the count box
        // spans 63 to 78, and the label runs from 3.5 to 63.
        const Rect b = makeRect(0.5, 1, bodyWidth - 2, H - 1);
        const Rect countBox = makeRect(b.maxX() - 0.5 - c, 1.25, c, H - 1.5);
        const Rect labelRect =
            makeRect(3.5, std::max(2.0, b.minY() + b.size.height / 2 - lh / 2), countBox.minX() - 3.5, lh);
        context.saveGState();
        context.fill(bezierPathForRoundedRect(b.insetBy(0.5, 0.25), int64_t{2}), kKeywordFill);
        if (count() > 1) {
            context.fill(bezierPathForRoundedRect(countBox, int64_t{2}), kCountBox);
            const std::string text = countText(count());
            const double tw = textWidth(text, set.identifierBold);
            drawText(context, text, set.identifierBold,
                     makeRect(countBox.midX() - tw / 2 + 0.5, labelRect.minY(), tw, labelRect.size.height));
        }
        appkit::BezierPath frameLine = bezierPathForRoundedRect(b.insetBy(0.25, 0.25), int64_t{2});
        frameLine.setLineWidth(0.5);
        context.stroke(frameLine, kKeywordFrame);
        context.restoreGState();
        drawText(context, marker, attributes, makeRect(std::max(0.0, b.maxX()), labelRect.minY(), mw, lh));
        drawText(context, label(), attributes, labelRect);
    });
}

// A square-cornered variant without an outline, otherwise built up like the plain keyword lozenge.
void CVGmailLabelTextAttachmentCell::drawWithFrame(const Rect& cellFrame, appkit::View* controlView) {
    const bool classic = isInClassicList(controlView);
    const Rect frame = frameForDrawing(cellFrame, controlView);
    const appkit::TextAttributes attributes = labelAttributes(classic);
    if (drawMarkerOnly(frame, attributes)) return;
    const Attributes set = attributesForFontSize(11);
    drawInPicture(frame, [&](appkit::GraphicsContext& context) {
        const double W = frame.size.width, H = frame.size.height;
        const double c = count() > 1 ? 15 : 0;
        const std::string marker = markerText();
        const double mw = textWidth(marker, attributes);
        const double lh = labelHeight(label(), attributes);
        // Sets aside a fixed 15 points for the marker instead of its measured width. At width 80
        // with a marker the body ends at 63 and the marker starts there, so it has 17 points
        // before the clip cuts it.
        const double bodyWidth = marker.empty() ? W : std::max(0.0, W - 15);
        const Rect b = makeRect(0, 1.5, bodyWidth - 2, H - 1.25);
        const Rect countBox = makeRect(b.maxX() - c, 1.5, c, H - 1.25);
        const Rect labelRect =
            makeRect(3, std::max(2.5, b.minY() + b.size.height / 2 - lh / 2), countBox.minX() - 3, lh);
        context.saveGState();
        context.fill(appkit::BezierPath::rect(b), kGmailFill);
        if (count() > 1) {
            context.fill(appkit::BezierPath::rect(countBox), kCountBox);
            const std::string text = countText(count());
            const double tw = textWidth(text, set.identifierBold);
            drawText(context, text, set.identifierBold,
                     makeRect(countBox.midX() - tw / 2 + 0.5, labelRect.minY(), tw, labelRect.size.height));
        }
        context.restoreGState();
        drawText(context, marker, attributes, makeRect(std::max(0.0, b.maxX()), labelRect.minY(), mw, lh));
        drawText(context, label(), attributes, labelRect);
    });
}

// Draws a colour dot ahead of the label, so the label starts 16 points inside the body. Two
// corners are rounded by about half the height and the other two stay square.
void CVFinderTagTextAttachmentCell::drawWithFrame(const Rect& cellFrame, appkit::View* controlView) {
    const bool classic = isInClassicList(controlView);
    const Rect frame = frameForDrawing(cellFrame, controlView);
    const appkit::TextAttributes attributes = labelAttributes(classic);
    if (drawMarkerOnly(frame, attributes)) return;
    const Attributes set = attributesForFontSize(11);
    drawInPicture(frame, [&](appkit::GraphicsContext& context) {
        const double W = frame.size.width, H = frame.size.height;
        const double c = count() > 1 ? 15 : 0;
        const std::string marker = markerText();
        const double mw = textWidth(marker, attributes);
        const double lh = labelHeight(label(), attributes);
        const double bodyWidth = marker.empty() ? W : std::max(0.0, W - mw);
        const Rect b = makeRect(0.75, 1.75, bodyWidth - 2, H - 1.5);
        const Rect labelRect =
            makeRect(b.minX() + 16, std::max(2.75, b.minY() + b.size.height / 2 - lh / 2), b.size.width - c - 16, lh);
        const Rect countBox = makeRect(b.maxX() - c, b.minY(), c, b.size.height);
        // A body of 14 points or less has no room for the dot. The label's width is then negative
        // and drawText skips it, so at most the marker appears.
        if (b.size.width > 14) {
            context.saveGState();
            const Rect fill = b.insetBy(0.25, 0.25);
            const double fillRadius = (b.size.height - 0.5) / 2;
            context.fill(bezierPathForRoundedRect(fill, fillRadius, 0, 0, fillRadius), kKeywordFill);
            // The dot follows the cell's height: with a height of 17 the body is 15.5 high and the
            // dot 10.5 across, from x 3.25 to 13.75, clear of the label at 16.75.
            const double d = b.size.height - 5;
            const Rect dot = makeRect(b.minX() + 2.5, b.minY() + b.size.height / 2 - 0.5 - d / 2, d, d);
            // A tag without a colour still gets a pale dot with a darker rim, unlike a project,
            // which then goes without one.
            const Color dotColor = color().value_or(kPaleFill);
            context.fill(appkit::BezierPath::ovalInRect(dot), dotColor);
            context.stroke(appkit::BezierPath::ovalInRect(dot), darkShade(dotColor));
            if (count() > 1) {
                context.fill(appkit::BezierPath::rect(countBox.insetBy(0.25, 0.25)), kCountBox);
                const std::string text = countText(count());
                const double tw = textWidth(text, set.identifierBold);
                drawText(context, text, set.identifierBold,
                         makeRect(countBox.midX() - tw / 2 + 0.5, labelRect.minY(), tw, labelRect.size.height));
            }
            const double strokeRadius = (b.size.height - 1) / 2;
            appkit::BezierPath outline = bezierPathForRoundedRect(b, strokeRadius, 0, 0, strokeRadius);
            outline.setLineWidth(0.5);
            context.stroke(outline, kKeywordFrame);
            context.restoreGState();
        }
        drawText(context, marker, attributes, makeRect(std::max(0.0, b.maxX()), labelRect.minY(), mw, lh));
        drawText(context, label(), attributes, labelRect);
    });
}

// ---- Project -----------------------------------------------------------------------------------

std::optional<Color> CVProjectTextAttachmentCell::color() const { return colorForProject(label()); }

Rect CVProjectTextAttachmentCell::cellFrameForTextContainer(const Rect& lineFragment, appkit::Point glyphPosition,
                                                            size_t) {
    Rect frame = fitWithOverflow(lineFragment, glyphPosition);
    const double avail = lineFragment.size.width - glyphPosition.x;
    // Adds 3 points to the fitted width, so a 50-point cell with 100 points left becomes 53.
    // Anything shown at all is at least 20 wide, enough for the dot's column, which takes the
    // first 18 points.
    frame.size.width = avail <= 1 ? 0 : std::max(20.0, 3 + std::min(frame.size.width, avail));
    return frame;
}

void CVProjectTextAttachmentCell::drawWithFrame(const Rect& cellFrame, appkit::View* controlView) {
    const bool classic = isInClassicList(controlView);
    const Rect frame = frameForDrawing(cellFrame, controlView);
    const Attributes set = attributesForFontSize(fontSize() > 0 ? fontSize() : 11);
    appkit::TextAttributes attributes = isHighlighted() ? set.highlightNormal : set.normal;
    if (!classic) attributes = withSystemFont(attributes, 11);
    if (drawMarkerOnly(frame, attributes)) return;
    // Not simply the opposite of classic: a view outside the host's table is not classic even when
    // the rich layout is off. This value only shifts the marker by one point.
    const bool rich = CVDefaults::sharedDefaults().mailDefaultForKey("RichMessageList").boolValue();
    drawInPicture(frame, [&](appkit::GraphicsContext& context) {
        const double W = frame.size.width, H = frame.size.height;
        // A project without a colour has no dot (an empty one would read as a colour), unless the
        // dot carries a count.
        const std::optional<Color> dotColor = count() > 1 ? color().value_or(kCountBox) : color();
        // The dot is at most 12 points across, which a height of 17 already reaches; a height of
        // 14 gives 9.
        const double d = std::min(H - 2, 15.0) - 3;
        const appkit::Point centre{8.5, H / 2};
        if (dotColor)
            context.fill(appkit::BezierPath::ovalInRect(makeRect(centre.x - d / 2, centre.y - d / 2, d, d)), *dotColor);
        if (count() > 1) {
            const std::string text = countText(count());
            const appkit::Size ts = textSize(text, set.identifierBold);
            drawText(context, text, set.identifierBold,
                     makeRect(centre.x - ts.width / 2, centre.y - ts.height / 2, ts.width, ts.height));
        }
        const std::string marker = markerText();
        const double lh = labelHeight(label(), attributes);
        double labelWidth = classic ? W - 20 : W - 18;
        if (!marker.empty()) labelWidth -= 20;
        // The label starts at 18 with or without a dot, so project names line up. In a rich cell
        // 100 points wide with a marker, the label runs to 80 and the marker takes 82 to 100.
        const Rect labelRect = makeRect(18, std::max(1.0, H / 2 - 1.5 - lh / 2), labelWidth, lh);
        if (!marker.empty()) drawText(context, marker, attributes, makeRect(labelRect.maxX() + 2, rich ? 0 : 1, 18, H));
        drawText(context, label(), attributes, labelRect);
    });
}

// ---- Priority and follow-up date ---------------------------------------------------------------

Rect CVColoredTextAttachmentCell::cellFrameForTextContainer(const Rect& lineFragment, appkit::Point glyphPosition,
                                                            size_t) {
    // Takes no part in the overflow count: these cells are narrowed to the space left but never
    // show a marker. With 5 points or fewer they get no width at all.
    Rect frame{cellBaselineOffset(), cellSize()};
    const double avail = lineFragment.size.width - glyphPosition.x;
    frame.size.width = avail <= 5 ? 0 : std::max(15.0, std::min(frame.size.width, avail));
    return frame;
}

// The classic list puts the swatch before the text, the rich list after it. At width 60 the
// classic swatch covers 0.5 to 9.5 and the text 13 to 57; in the rich list the text covers 3 to 47
// and the swatch 47.5 to 56.5.
void CVColoredTextAttachmentCell::drawWithFrame(const Rect& cellFrame, appkit::View* controlView) {
    const bool classic = isInClassicList(controlView);
    const Rect frame = frameForDrawing(cellFrame, controlView);
    const Attributes set = attributesForFontSize(fontSize() > 0 ? fontSize() : 12);
    appkit::TextAttributes attributes = isHighlighted() ? set.highlightNormal : set.normal;
    if (!classic) attributes = withSystemFont(attributes, 11);
    drawInPicture(frame, [&](appkit::GraphicsContext& context) {
        const double W = frame.size.width, H = frame.size.height;
        // No colour, no swatch: an empty box would read as a colour.
        const std::optional<Color> swatch = color();
        // Nothing is painted in this box; it only centres the text vertically.
        const Rect b = makeRect(0, 0.75, W - 3, H - 3);
        const std::string text = label();
        const double lh = labelHeight(text, attributes);
        drawText(context, text, attributes,
                 makeRect(classic ? 13 : 3, std::max(1.0, b.minY() + b.size.height / 2 - lh / 2), W - 16, lh));
        const double boxX = classic ? 0 : W - 13;
        if (swatch) context.fill(bezierPathForRoundedRect(makeRect(boxX + 0.5, 2.5, 9, H - 4), int64_t{2}), *swatch);
    });
}

// Label and colour are looked up from the value on every call and not kept in the cell, so a
// redraw picks up whatever the lookups return by then.
std::string CVPriorityTextAttachmentCell::label() const { return labelForPriority(value()); }
std::optional<Color> CVPriorityTextAttachmentCell::color() const { return colorForPriority(value()); }

// A date is turned into words on each call. A text value is shown as it stands and logged every
// time it is asked for; drawing asks once per pass. Any other value gives an empty label, for
// which drawing still measures a line height but paints no text.
std::string CVTickleTextAttachmentCell::label() const {
    if (value().isDate()) return CVrelativeDateString(value().asDate());
    if (value().isString()) {
        ns::SystemLog::log("com.apple.mail", "NSLog", "follow-up value is text: " + value().stringValue());
        return value().stringValue();
    }
    return "";
}
// Hands over the value as it is, without the date test made for the label, so colorForDueDate also
// receives text and empty values.
std::optional<Color> CVTickleTextAttachmentCell::color() const { return colorForDueDate(value()); }
