/*
 * Measures, lays out and draws attributed text with Pango and Cairo, using only the bundled fonts.
 * A TextLayout turns the runs of a string into one Pango layout with attributes over byte ranges;
 * the size, line and hit-test queries read that layout, and draw paints it and then fills the gaps
 * reserved for attachments. Pango counts UTF-8 bytes while callers pass UTF-16 indexes, so queries
 * convert between them. Pango's lengths are integers, PANGO_SCALE to the point. The Pango context
 * is shared, so work on it happens under one recursive lock.
 */
#include "platform/appkit/Text.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "corvane/BuildPaths.h"
#include "platform/appkit/FittedAttachmentCell.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/ScrollView.h"

namespace appkit {

// A variable that is set but empty counts as not set, and the source tree's fonts are used.
std::string bundledFontsDirectory() {
    if (const char* dir = std::getenv("CORVANE_FONTS_DIR"); dir && *dir) return dir;
    return std::string(CORVANE_SOURCE_DIR) + "/resources/fonts";
}

namespace {

// Recursive because its holder comes back to it: the TextLayout constructor asks for a font's line
// height, which locks again, and draw runs attachment cells that may lay out text of their own.
std::recursive_mutex& textLock() {
    static std::recursive_mutex m;
    return m;
}

std::function<void(const DrawnText&)>& drawnTextObserver() {  // under textLock
    static std::function<void(const DrawnText&)> observer;
    return observer;
}

// One font map over only the bundled faces, shared by every layout, never freed.
PangoContext* pangoContext() {
    // Built once, on the first call, which callers make while holding textLock.
    static PangoContext* context = [] {
        // A configuration created this way starts empty and knows none of the system's fonts, so
        // text looks the same whatever is installed.
        FcConfig* config = FcConfigCreate();
        // As the system's own configuration does: the colour symbols are bitmaps of one size (the
        // note's notebook, the log's beetle), scaled to the size asked for, or a 12-point line would
        // hold a glyph a hundred pixels high; and a face without an italic is slanted for italic
        // text, or italics would show upright.
        static const char kFontRules[] = R"(<?xml version="1.0"?>
<fontconfig>
  <match target="font">
    <test name="slant" compare="eq"><const>roman</const></test>
    <test target="pattern" name="slant" compare="not_eq"><const>roman</const></test>
    <edit name="matrix" mode="assign">
      <times><name>matrix</name>
        <matrix><double>1</double><double>0.2</double><double>0</double><double>1</double></matrix>
      </times>
    </edit>
    <edit name="slant" mode="assign" binding="strong"><const>oblique</const></edit>
  </match>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <edit name="pixelsizefixupfactor" mode="assign">
      <divide><name target="pattern">pixelsize</name><name target="font">pixelsize</name></divide>
    </edit>
  </match>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <test name="pixelsizefixupfactor" compare="not_eq"><double>1.0</double></test>
    <edit name="matrix" mode="assign">
      <times><name>matrix</name>
        <matrix><name>pixelsizefixupfactor</name><double>0</double>
                <double>0</double><name>pixelsizefixupfactor</name></matrix>
      </times>
    </edit>
    <edit name="size" mode="assign"><divide><name>size</name><name>pixelsizefixupfactor</name></divide></edit>
  </match>
</fontconfig>)";
        FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kFontRules), FcTrue);
        // File by file: a folder would want a writable font cache.
        std::error_code ec;
        // With the error code, a folder that cannot be opened gives an empty loop instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator(bundledFontsDirectory(), ec)) {
            std::string path = entry.path().string();
            if (entry.path().extension() == ".ttf")
                FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()));
        }
        PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        // The map takes its own reference to the configuration, which is why the local one can be
        // released next.
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
        FcConfigDestroy(config);
        // At 72 dots per inch one point is one user unit, so sizes need no conversion elsewhere.
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72);
        PangoContext* ctx = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinting is off for both shapes and metrics, so widths are not snapped to the pixel grid
        // and grow evenly with the size.
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(ctx, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(ctx, 72);
        // Fractional advances, as the platform lays text out (no rounding to whole pixels).
        pango_context_set_round_glyph_positions(ctx, FALSE);
        return ctx;
    }();
    return context;
}

// Every family ends up as one of two: the listed fixed-width names, and names that begin with
// "Menlo-", become the mono face, and all others the proportional one.
std::string faceFamily(const std::string& family) {
    if (family == "Menlo" || family == "Monaco" || family == "Courier" || family.rfind("Menlo-", 0) == 0 ||
        family == "DejaVu Sans Mono")
        return "DejaVu Sans Mono";
    return "DejaVu Sans";
}

// The caller frees the result.
PangoFontDescription* describe(const Font& font) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, faceFamily(font.family).c_str());
    // An absolute size is not scaled by the resolution; 13 points become 13 × 1024 = 13312 Pango
    // units.
    pango_font_description_set_absolute_size(d, font.pointSize * PANGO_SCALE);
    // The weight is also read from the family name, since faceFamily drops such a suffix:
    // "Menlo-Bold" becomes the mono face with bold weight.
    if (font.bold || font.family.find("Bold") != std::string::npos)
        pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
    // Where the face has no slanted form, this request is what makes the first rule in kFontRules
    // slant the upright one.
    if (font.italic) pango_font_description_set_style(d, PANGO_STYLE_OBLIQUE);
    return d;
}

// The toolkit's default for text without a font.
const Font& defaultFont() {
    static const Font font = Font::systemFontOfSize(12);
    return font;
}

// Both are distances from the baseline in points, counted as positive, so the descent must be
// negated to serve as a descender.
struct Metrics {
    double ascent, descent;
};
Metrics metricsOf(const Font& font) {
    std::lock_guard guard(textLock());
    PangoFontDescription* d = describe(font);
    PangoFontMetrics* m = pango_context_get_metrics(pangoContext(), d, nullptr);
    Metrics out{pango_font_metrics_get_ascent(m) / double(PANGO_SCALE),
                pango_font_metrics_get_descent(m) / double(PANGO_SCALE)};
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
    return out;
}

// Pango takes UTF-8 only (else it warns and draws a replacement for the whole run): a byte that is
// no part of a UTF-8 character becomes "?" in place, so attribute ranges keep their byte offsets.
std::string pangoText(std::string text) {
    // Validation stops at the first bad byte, which is replaced, and goes on just after it. The
    // bytes 61 FF 62 become "a?b", still three bytes long. A zero byte also counts as invalid
    // here.
    for (std::size_t at = 0; at < text.size();) {
        const gchar* end = nullptr;
        if (g_utf8_validate(text.data() + at, static_cast<gssize>(text.size() - at), &end)) break;
        const std::size_t bad = static_cast<std::size_t>(end - text.data());
        text[bad] = '?';
        at = bad + 1;
    }
    return text;
}

// The width of a text in one font, on one line.
double measureRun(const std::string& given, const Font& font) {
    // Runs under the caller's textLock. The text gets the same cleaning as the layout's, so both
    // measure the same characters.
    const std::string text = pangoText(given);
    PangoLayout* layout = pango_layout_new(pangoContext());
    PangoFontDescription* d = describe(font);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical;
    // The logical rectangle counts advances, so spaces add to the width, which the ink rectangle
    // would leave out.
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return logical.width / double(PANGO_SCALE);
}

// Pango takes 16-bit colour channels: 0.5 becomes 32768, and values outside 0 to 1 are clamped
// before the conversion so they cannot wrap round.
guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

}  // namespace

double Font::ascender() const { return metricsOf(*this).ascent; }
// Negative, as it lies below the baseline. With an ascent of 12 and a descent of 3 the descender
// is −3 and the line height 15.
double Font::descender() const { return -metricsOf(*this).descent; }
double Font::lineHeight() const {
    auto m = metricsOf(*this);
    return m.ascent + m.descent;
}
// Measured from the ink of a capital H, as the distance from its top to the baseline. Both are
// counted down from the layout's top, so a baseline at 12 and ink starting at 3 give 9.
double Font::capHeight() const {
    std::lock_guard guard(textLock());
    PangoLayout* layout = pango_layout_new(pangoContext());
    PangoFontDescription* d = describe(*this);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    pango_layout_set_text(layout, "H", 1);
    PangoRectangle ink;
    pango_layout_get_extents(layout, &ink, nullptr);
    const double height = (pango_layout_get_baseline(layout) - ink.y) / double(PANGO_SCALE);
    g_object_unref(layout);
    return height;
}

// Runs become attributes first, with attachments as reserved boxes; then the paragraph style sets
// indent, tabs and alignment, and the width is applied last according to the line break mode. A
// negative width means no limit.
TextLayout::TextLayout(const AttributedString& text, double width) {
    std::lock_guard guard(textLock());
    // Cleaning keeps the byte length, so the offsets summed from the original runs below still fit
    // this text.
    text_ = pangoText(text.string());
    layout_ = pango_layout_new(pangoContext());
    pango_layout_set_text(layout_, text_.c_str(), static_cast<int>(text_.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    const Font* firstFont = nullptr;
    // A layout has a single paragraph style here: the first run that carries one decides for the
    // whole text.
    std::optional<ParagraphStyle> style;
    size_t at = 0;
    // The x position on the current line, counting explicit line breaks but not wrapping.
    double lineX = 0;
    for (const auto& run : text.runs()) {
        const Font& font = run.attributes.font ? *run.attributes.font : defaultFont();
        if (!firstFont) firstFont = &font;
        if (!style && run.attributes.paragraphStyle) style = run.attributes.paragraphStyle;
        // Applies an attribute to the bytes of the current run, the end not included. The list
        // takes ownership, so the attributes are not freed here.
        auto range = [&](PangoAttribute* a) {
            a->start_index = static_cast<guint>(at);
            a->end_index = static_cast<guint>(at + run.text.size());
            pango_attr_list_insert(attrs, a);
        };
        PangoFontDescription* d = describe(font);
        // The attribute copies the description, so this one can be freed straight away.
        range(pango_attr_font_desc_new(d));
        pango_font_description_free(d);
        if (run.attributes.foregroundColor) {
            const Color& c = *run.attributes.foregroundColor;
            range(pango_attr_foreground_new(channel(c.redComponent()), channel(c.greenComponent()),
                                            channel(c.blueComponent())));
            // Pango keeps opacity apart from the colour, so it needs an attribute of its own.
            range(pango_attr_foreground_alpha_new(channel(c.alphaComponent())));
        }
        if (run.attributes.backgroundColor) {
            const Color& c = *run.attributes.backgroundColor;
            range(pango_attr_background_new(channel(c.redComponent()), channel(c.greenComponent()),
                                            channel(c.blueComponent())));
        }
        if (run.attributes.baselineOffset)
            range(pango_attr_rise_new(static_cast<int>(*run.attributes.baselineOffset * PANGO_SCALE)));
        if (run.attributes.underline && *run.attributes.underline)
            range(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (run.attachment || run.swatchAttachment) {
            AttachmentBox box{at, run.attachment, run.swatchAttachment, 0, 0, 0};
            if (run.attachment && run.attachment->attachmentCell()) {
                // The glyph's place on its line: the width of what precedes it since the last line
                // break (text measured in its own font; lozenge strings do not wrap).
                const double lineWidth = width >= 0 ? width : std::numeric_limits<float>::max();
                const auto& cell = run.attachment->attachmentCell();
                // A fitted cell chooses its frame from the line's width and its place on the line;
                // any other cell has a fixed size and baseline offset.
                auto* fitted = dynamic_cast<FittedAttachmentCell*>(cell.get());
                Rect frame = fitted ? fitted->cellFrameForTextContainer(makeRect(0, 0, lineWidth, font.lineHeight()),
                                                                        {lineX, 0}, utf16IndexOfUtf8Offset(text_, at))
                                    : Rect{cell->cellBaselineOffset(), cell->cellSize()};
                box.width = frame.size.width, box.height = frame.size.height;
                box.offset = frame.origin.y;
            } else {
                // A swatch is a circle as high as the font's capitals.
                box.width = box.height = std::round(font.pointSize * 0.75);
            }
            // Pango measures this box from the baseline with y going down, so its top is minus the
            // sum of height and offset. A box 16 high with an offset of −4 starts 12 above the
            // baseline and reaches 4 below it.
            PangoRectangle logical{0, static_cast<int>(-(box.height + box.offset) * PANGO_SCALE),
                                   static_cast<int>(box.width * PANGO_SCALE),
                                   static_cast<int>(box.height * PANGO_SCALE)};
            // Makes Pango keep this space free in place of the run's character; draw fills it
            // later from attachments_.
            range(pango_attr_shape_new(&logical, &logical));
            attachments_.push_back(box);
            lineX += box.width;
        } else {
            // Only what follows the last line break is on the current line: after "ab\ncd" the
            // position is the width of "cd", and after a text that ends in a line break it is 0.
            const size_t newline = run.text.rfind('\n');
            if (newline != std::string::npos) {
                lineX = 0;
                if (newline + 1 < run.text.size()) lineX = measureRun(run.text.substr(newline + 1), font);
            } else if (!run.text.empty()) {
                lineX += measureRun(run.text, font);
            }
        }
        at += run.text.size();
    }
    // An empty string has no run to carry a font, so the default is set on the layout itself to
    // give its one line a height.
    if (text.runs().empty()) {
        PangoFontDescription* d = describe(defaultFont());
        pango_layout_set_font_description(layout_, d);
        pango_font_description_free(d);
    }
    pango_layout_set_attributes(layout_, attrs);
    pango_attr_list_unref(attrs);
    ParagraphStyle ps = style.value_or(ParagraphStyle{});
    alignment_ = ps.alignment;
    // A negative indent is a hanging one in Pango: the first line stays at the edge and the lines
    // after it move in.
    if (ps.headIndent > 0 && ps.firstLineHeadIndent < ps.headIndent)
        pango_layout_set_indent(layout_, -static_cast<int>(ps.headIndent * PANGO_SCALE));
    if (!ps.tabStops.empty()) {
        // FALSE means the positions are in Pango units rather than pixels, hence the scaling
        // below.
        PangoTabArray* tabs = pango_tab_array_new(static_cast<gint>(ps.tabStops.size()), FALSE);
        for (size_t i = 0; i < ps.tabStops.size(); ++i)
            pango_tab_array_set_tab(tabs, static_cast<gint>(i),
                                    ps.tabStops[i].type == TabStop::Type::Right ? PANGO_TAB_RIGHT : PANGO_TAB_LEFT,
                                    static_cast<gint>(ps.tabStops[i].location * PANGO_SCALE));
        pango_layout_set_tabs(layout_, tabs);
        pango_tab_array_free(tabs);
    }
    switch (ps.alignment) {
        case TextAlignment::Right:
            pango_layout_set_alignment(layout_, PANGO_ALIGN_RIGHT);
            break;
        case TextAlignment::Center:
            pango_layout_set_alignment(layout_, PANGO_ALIGN_CENTER);
            break;
        case TextAlignment::Justified:
            pango_layout_set_justify(layout_, TRUE);
            break;
        default:
            break;
    }
    // With a negative width the layout keeps Pango's default of no width, so it neither wraps nor
    // truncates.
    if (width >= 0) {
        switch (ps.lineBreakMode) {
            case LineBreakMode::WordWrapping:
                pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
                // Breaks between words, and inside a word only when the word alone is too wide for
                // the line.
                pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
                break;
            case LineBreakMode::CharWrapping:
                pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
                pango_layout_set_wrap(layout_, PANGO_WRAP_CHAR);
                break;
            case LineBreakMode::Clipping: {
                // One line per paragraph, never wrapped, placed by its alignment within the width;
                // a line wider than the width starts at the left and is clipped.
                if (ps.alignment != TextAlignment::Center && ps.alignment != TextAlignment::Right) break;
                // Counted before a width is set, so this is the number of lines that the text's
                // own breaks make.
                const int lines = pango_layout_get_line_count(layout_);
                pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
                // More lines than before means that some line did not fit and was wrapped;
                // removing the width puts it back on one line.
                if (pango_layout_get_line_count(layout_) > lines) pango_layout_set_width(layout_, -1);
                break;
            }
            case LineBreakMode::TruncatingHead:
            case LineBreakMode::TruncatingTail:
            case LineBreakMode::TruncatingMiddle: {
                pango_layout_set_width(layout_, static_cast<int>(width * PANGO_SCALE));
                pango_layout_set_ellipsize(
                    layout_, ps.lineBreakMode == LineBreakMode::TruncatingHead     ? PANGO_ELLIPSIZE_START
                             : ps.lineBreakMode == LineBreakMode::TruncatingMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                                                                   : PANGO_ELLIPSIZE_END);
                // Too narrow for even the ellipsis: the line shows nothing rather than run past
                // its width, as a truncated line that cannot be made falls back to no line.
                PangoRectangle logical;
                pango_layout_get_extents(layout_, nullptr, &logical);
                // The half point of tolerance absorbs small differences in measuring: at a width
                // of 10, the text is emptied only above 10.5.
                if (logical.width > (width + 0.5) * PANGO_SCALE) {
                    pango_layout_set_text(layout_, "", 0);
                    // The attachments go with the text, or draw would paint them at byte positions
                    // the emptied layout no longer has.
                    attachments_.clear();
                }
                break;
            }
        }
    }
}

TextLayout::~TextLayout() {
    // Releasing the layout touches the shared Pango context, so it needs the lock too.
    std::lock_guard guard(textLock());
    g_object_unref(layout_);
}

// The logical extent, made of advances and line heights. Spaces and empty lines count, and ink may
// reach beyond it.
Size TextLayout::size() const {
    std::lock_guard guard(textLock());
    PangoRectangle logical;
    pango_layout_get_extents(layout_, nullptr, &logical);
    return {logical.width / double(PANGO_SCALE), logical.height / double(PANGO_SCALE)};
}

int TextLayout::lineCount() const {
    std::lock_guard guard(textLock());
    return pango_layout_get_line_count(layout_);
}

double TextLayout::firstBaseline() const {
    std::lock_guard guard(textLock());
    return pango_layout_get_baseline(layout_) / double(PANGO_SCALE);
}

// Pango gives no direct access to the last baseline, so the iterator walks through the lines. For
// a single line the result equals firstBaseline.
double TextLayout::lastBaseline() const {
    std::lock_guard guard(textLock());
    PangoLayoutIter* it = pango_layout_get_iter(layout_);
    int baseline = pango_layout_iter_get_baseline(it);
    while (pango_layout_iter_next_line(it)) baseline = pango_layout_iter_get_baseline(it);
    pango_layout_iter_free(it);
    return baseline / double(PANGO_SCALE);
}

// For right-to-left characters Pango reports the leading edge and a negative width, which is
// passed on unchanged.
Rect TextLayout::rectForCharacterAtIndex(size_t index) const {
    std::lock_guard guard(textLock());
    PangoRectangle pos;
    pango_layout_index_to_pos(layout_, static_cast<int>(utf8OffsetOfUtf16Index(text_, index)), &pos);
    return {{pos.x / double(PANGO_SCALE), pos.y / double(PANGO_SCALE)},
            {pos.width / double(PANGO_SCALE), pos.height / double(PANGO_SCALE)}};
}

// Gives at least one rectangle for each line the range touches, and several on a line where mixed
// writing directions split the range. An empty range gives a caret position instead.
std::vector<Rect> TextLayout::rectsForRange(Range range) const {
    std::lock_guard guard(textLock());
    std::vector<Rect> out;
    int start = static_cast<int>(utf8OffsetOfUtf16Index(text_, range.location));
    int end = static_cast<int>(utf8OffsetOfUtf16Index(text_, range.end()));
    PangoLayoutIter* it = pango_layout_get_iter(layout_);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
        int ls = line->start_index, le = line->start_index + line->length;
        // Cuts the range to this line. If a text breaks after byte 3, the range 2 to 5 is 2 to 3
        // on the first line and 3 to 5 on the second.
        int a = std::max(start, ls), b = std::min(end, le);
        if (a < b || (range.length == 0 && start >= ls && start <= le)) {
            PangoRectangle lineRect;
            pango_layout_iter_get_line_extents(it, nullptr, &lineRect);
            int* ranges = nullptr;
            int n = 0;
            // Fills an array of n pairs, a start and an end in Pango units, which has to be freed
            // here.
            pango_layout_line_get_x_ranges(line, a, b, &ranges, &n);
            for (int i = 0; i < n; ++i)
                out.push_back({{(lineRect.x + ranges[2 * i]) / double(PANGO_SCALE), lineRect.y / double(PANGO_SCALE)},
                               {(ranges[2 * i + 1] - ranges[2 * i]) / double(PANGO_SCALE),
                                lineRect.height / double(PANGO_SCALE)}});
            g_free(ranges);
            // A caret at a line break can match both the end of one line and the start of the
            // next; the first match is enough.
            if (range.length == 0) break;
        }
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    return out;
}

// A point outside the text gives the nearest position, as Pango picks the closest line and
// character.
size_t TextLayout::characterIndexForPoint(Point p) const {
    std::lock_guard guard(textLock());
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(layout_, static_cast<int>(p.x * PANGO_SCALE), static_cast<int>(p.y * PANGO_SCALE), &index,
                             &trailing);
    size_t offset = static_cast<size_t>(index);
    // Past the middle of a character: the index after it.
    while (trailing-- > 0 && offset < text_.size()) {
        // Moves over one whole character: the first byte, then every continuation byte, which has
        // the top bits 10. For a two-byte "é" at offset 0 this ends at 2, which is UTF-16 index 1.
        ++offset;
        while (offset < text_.size() && (static_cast<unsigned char>(text_[offset]) & 0xC0) == 0x80) ++offset;
    }
    return utf16IndexOfUtf8Offset(text_, offset);
}

// An empty function turns the reports off. The swap happens under the lock that draw holds while
// it calls the observer, so an observer is not replaced by another thread in the middle of a call.
void setDrawnTextObserver(std::function<void(const DrawnText& text)> observer) {
    std::lock_guard guard(textLock());
    drawnTextObserver() = std::move(observer);
}

namespace {

// The box, in device pixels, of a rectangle given in the context's user coordinates.
Rect deviceBox(cairo_t* cr, double x1, double y1, double x2, double y2) {
    return deviceBoxOf(cr, makeRect(x1, y1, x2 - x1, y2 - y1));
}

Rect deviceBox(cairo_t* cr, const PangoRectangle& r) {
    const double s = PANGO_SCALE;
    return deviceBox(cr, r.x / s, r.y / s, (r.x + r.width) / s, (r.y + r.height) / s);
}

}  // namespace

// Attachments and reported boxes are placed from the context's origin, with y going down, so the
// caller moves the origin to the layout's top left first. The observer is told before anything is
// painted.
void TextLayout::draw(cairo_t* cr) const {
    std::lock_guard guard(textLock());
    if (const auto& observer = drawnTextObserver()) {
        DrawnText drawn;
        drawn.text = text_;
        PangoRectangle ink, logical;
        pango_layout_get_extents(layout_, &ink, &logical);
        drawn.lines = deviceBox(cr, logical);
        drawn.ink = deviceBox(cr, ink);
        // The current clip, taken as the frame that the text has to fit in.
        double x1, y1, x2, y2;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        drawn.frame = deviceBox(cr, x1, y1, x2, y2);
        drawn.missingGlyphs = pango_layout_get_unknown_glyphs_count(layout_);
        drawn.alignment = alignment_;
        if (View* view = drawingView()) {
            drawn.control = objc::class_getName(objc::object_getClass(view));
            drawn.view = drawingViewBox(cr);
        }
        for (View* v = drawingView(); v && !drawn.scrolled; v = v->superview().get())
            drawn.scrolled = dynamic_cast<ClipView*>(v) != nullptr;
        observer(drawn);
    }
    cairo_save(cr);
    // Black is what runs without a foreground colour are drawn in.
    cairo_set_source_rgb(cr, 0, 0, 0);
    pango_cairo_show_layout(cr, layout_);
    // Showing the layout leaves the reserved boxes blank, so their content is painted here.
    for (const auto& box : attachments_) {
        PangoRectangle pos;
        pango_layout_index_to_pos(layout_, static_cast<int>(box.byteIndex), &pos);
        int line = 0, x = 0;
        // Only the number of the line is needed, to find that line's baseline with the iterator.
        pango_layout_index_to_line_x(layout_, static_cast<int>(box.byteIndex), FALSE, &line, &x);
        PangoLayoutIter* it = pango_layout_get_iter(layout_);
        for (int i = 0; i < line; ++i) pango_layout_iter_next_line(it);
        double baseline = pango_layout_iter_get_baseline(it) / double(PANGO_SCALE);
        pango_layout_iter_free(it);
        // The reverse of the box made in the constructor: a baseline at 20, an offset of −4 and a
        // height of 16 put the top at 8 and the bottom at 24.
        double left = pos.x / double(PANGO_SCALE), top = baseline - box.offset - box.height;
        if (box.swatch) {
            const Color& c = *box.swatch;
            cairo_set_source_rgba(cr, c.redComponent(), c.greenComponent(), c.blueComponent(), c.alphaComponent());
            cairo_arc(cr, left + box.width / 2, top + box.height / 2, box.width / 2, 0, 2 * M_PI);
            cairo_fill(cr);
        } else if (box.attachment && box.attachment->attachmentCell()) {
            // The cell draws in the context's own (y-up) coordinates: hand it a box there.
            cairo_save(cr);
            // Moves the origin to the box's bottom left corner before y is turned upwards, so the
            // cell's frame starts at 0, 0.
            cairo_translate(cr, left, top + box.height);
            cairo_scale(cr, 1, -1);
            // The cell draws through the current GraphicsContext, so it runs only if that context
            // wraps this same cairo context; otherwise its space stays blank.
            if (auto* context = GraphicsContext::current(); context && context->cairo() == cr) {
                context->saveGState();
                // Tells the context that y now goes up, in step with the scale above;
                // restoreGState brings the caller's state back.
                context->setFlippedState(false);
                box.attachment->attachmentCell()->drawWithFrame(makeRect(0, 0, box.width, box.height), drawingView());
                context->restoreGState();
            }
            cairo_restore(cr);
        }
    }
    cairo_restore(cr);
}

// Builds a temporary layout for each call, so measuring costs as much as laying the text out.
Size sizeOfString(const std::string& text, const Font& font) {
    TextAttributes a;
    a.font = font;
    return TextLayout(AttributedString(text, a)).size();
}

// Centres the span from the top of the capitals to the bottom of the descenders, not the whole
// line. With an ascender of 12, a descender of −3, capitals of 9 and a flipped box from 0 to 30,
// the baseline falls at 15 + 3 = 18 and the line runs from 6 to 21, so the ink from 9 to 21 is
// centred on 15.
Rect lineRectCentredIn(const Rect& box, const Font& font, bool flipped) {
    const double ascender = font.ascender(), descender = font.descender(), height = ascender - descender;
    // The ink's middle lies (capitals + descender) / 2 above the baseline.
    const double middle = (font.capHeight() + descender) / 2;
    if (flipped) {
        const double baseline = box.midY() + middle;
        return makeRect(box.minX(), baseline - ascender, box.width(), height);
    }
    // With y going up the signs turn round: the same numbers put the baseline at 12 and the line
    // from 9 to 24, again with its ink between 9 and 21.
    const double baseline = box.midY() - middle;
    return makeRect(box.minX(), baseline + descender, box.width(), height);
}

}  // namespace appkit
