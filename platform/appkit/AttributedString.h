#pragma once
// Fonts and attributed text. An attributed string is a list of runs, each with its own text
// attributes; a run may instead be one attachment (the object-replacement character U+FFFC) shown
// as a round colour swatch or as a text attachment's cell. Lengths and ranges count UTF-16 units,
// as the toolkit's do.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/TextAttachment.h"

namespace appkit {

// A range of UTF-16 units.
struct Range {
    size_t location = 0, length = 0;
    size_t end() const { return location + length; }
    bool operator==(const Range&) const = default;
};
inline constexpr size_t NotFound = INT64_MAX;

struct Font {
    // "System" (drawn with DejaVu Sans), "Menu" (the same), "Menlo" (DejaVu Sans Mono) or another
    // family name of the bundled fonts.
    std::string family;
    double pointSize = 13;
    bool italic = false;
    bool bold = false;

    static double systemFontSize() { return 13; }
    static double smallSystemFontSize() { return 11; }
    static Font menuFontOfSize(double size) { return Font{"Menu", size, false}; }
    static Font systemFontOfSize(double size) { return Font{"System", size, false}; }
    static Font boldSystemFontOfSize(double size) { return Font{"System", size, false, true}; }
    static Font fontWithName(std::string name, double size) { return Font{std::move(name), size, false}; }
    // The font manager's italic variant; a font that has none answers itself.
    static Font convertToItalic(const Font& font);

    // Metrics of the bundled face at this size (points): ascender, descender (negative), line height,
    // and the height of the capitals above the baseline.
    double ascender() const;
    double descender() const;
    double lineHeight() const;
    double capHeight() const;

    bool operator==(const Font& o) const {
        return family == o.family && pointSize == o.pointSize && italic == o.italic && bold == o.bold;
    }
};

enum class TextAlignment { Natural, Left, Right, Center, Justified };
enum class LineBreakMode { WordWrapping, CharWrapping, Clipping, TruncatingHead, TruncatingTail, TruncatingMiddle };

struct TabStop {
    enum class Type { Left, Right };
    Type type = Type::Left;
    double location = 0;
    bool operator==(const TabStop&) const = default;
};

struct ParagraphStyle {
    TextAlignment alignment = TextAlignment::Natural;
    LineBreakMode lineBreakMode = LineBreakMode::WordWrapping;
    // Indents in points: a negative first-line indent with a head indent hangs the lines after the
    // first at the head indent. Tab stops in ascending order (none: the default stops).
    double firstLineHeadIndent = 0;
    double headIndent = 0;
    std::vector<TabStop> tabStops{};
    bool operator==(const ParagraphStyle& o) const {
        return alignment == o.alignment && lineBreakMode == o.lineBreakMode &&
               firstLineHeadIndent == o.firstLineHeadIndent && headIndent == o.headIndent && tabStops == o.tabStops;
    }
};

struct TextAttributes {
    std::optional<Font> font{};
    std::optional<Color> foregroundColor{};
    std::optional<Color> backgroundColor{};
    std::optional<double> obliqueness{};
    std::optional<double> baselineOffset{};
    std::optional<ParagraphStyle> paragraphStyle{};
    std::optional<bool> underline{};
};

struct TextRun {
    std::string text;  // the object-replacement character for an attachment
    TextAttributes attributes;
    std::optional<Color> swatchAttachment;       // a round colour swatch shown in place of the text
    std::shared_ptr<TextAttachment> attachment;  // or an attachment's cell
};

class AttributedString {
public:
    AttributedString() = default;
    AttributedString(std::string text, TextAttributes attributes = {});

    static constexpr const char* kAttachmentCharacter = "\xEF\xBF\xBC";  // U+FFFC
    static AttributedString swatch(const Color& color);
    static AttributedString attachment(std::shared_ptr<TextAttachment> attachment, TextAttributes attributes = {});

    void append(const AttributedString& other);
    // Sets the attributes that the setter names on every run (paragraph style, font …).
    void addParagraphStyle(const ParagraphStyle& style);
    void addFont(const Font& font);
    void addForegroundColor(const Color& color);

    // The plain text: every run's text in order.
    std::string string() const;
    const std::vector<TextRun>& runs() const { return runs_; }
    size_t length() const;  // UTF-16 units, as the toolkit counts them
    // The runs cut to the range (clamped to the text; a cut inside a surrogate pair keeps the pair).
    AttributedString attributedSubstring(Range range) const;
    // The run at a UTF-16 index (null past the end).
    const TextRun* runAtIndex(size_t index) const;

private:
    std::vector<TextRun> runs_;
};

// Byte offset of a UTF-16 index in a UTF-8 text (clamped to the end; never inside a character).
size_t utf8OffsetOfUtf16Index(const std::string& text, size_t index);
// UTF-16 index of a byte offset.
size_t utf16IndexOfUtf8Offset(const std::string& text, size_t offset);
// The substring of a UTF-16 range of a UTF-8 text.
std::string substringWithRange(const std::string& text, Range range);

}  // namespace appkit
