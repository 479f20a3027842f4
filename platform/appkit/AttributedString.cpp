/*
 * Builds, joins and cuts text held as a list of runs. The text is stored as UTF-8, while lengths
 * and ranges count UTF-16 units, so lookups walk the runs with a running unit count and leave the
 * step from units to bytes to the helper functions at the end. Appending never merges runs, and
 * empty runs stay in the list.
 */
#include "platform/appkit/AttributedString.h"

#include "platform/foundation/StringCompare.h"

namespace appkit {

Font Font::convertToItalic(const Font& font) {
    // Every font here is drawn through pango, which slants any face it has no italic of.
    Font italic = font;
    italic.italic = true;
    return italic;
}

AttributedString::AttributedString(std::string text, TextAttributes attributes) {
    runs_.push_back(TextRun{std::move(text), std::move(attributes), std::nullopt, nullptr});
}

AttributedString AttributedString::swatch(const Color& color) {
    AttributedString s;
    s.runs_.push_back(TextRun{kAttachmentCharacter, {}, color, nullptr});
    return s;
}

AttributedString AttributedString::attachment(std::shared_ptr<TextAttachment> attachment, TextAttributes attributes) {
    AttributedString s;
    s.runs_.push_back(TextRun{kAttachmentCharacter, std::move(attributes), std::nullopt, std::move(attachment)});
    return s;
}

void AttributedString::append(const AttributedString& other) {
    runs_.insert(runs_.end(), other.runs_.begin(), other.runs_.end());
}

void AttributedString::addParagraphStyle(const ParagraphStyle& style) {
    // The whole style is replaced, and only on runs present now; runs appended later keep their
    // own.
    for (auto& run : runs_) run.attributes.paragraphStyle = style;
}
void AttributedString::addFont(const Font& font) {
    for (auto& run : runs_) run.attributes.font = font;
}
void AttributedString::addForegroundColor(const Color& color) {
    for (auto& run : runs_) run.attributes.foregroundColor = color;
}

std::string AttributedString::string() const {
    std::string text;
    for (const auto& run : runs_) text += run.text;
    return text;
}

size_t AttributedString::length() const { return ns::utf16Length(string()); }

AttributedString AttributedString::attributedSubstring(Range range) const {
    AttributedString out;
    size_t at = 0;
    for (const auto& run : runs_) {
        size_t len = ns::utf16Length(run.text);
        // The range is intersected with the units this run covers. For runs "ab" and "cde" and
        // range {1, 3}, the first gives 1 to 2 ("b") and the second 2 to 4 ("cd").
        size_t from = std::max(range.location, at), to = std::min(range.end(), at + len);
        if (from < to) {
            // Copying the run first carries its attributes, swatch and attachment over to the
            // piece.
            TextRun piece = run;
            piece.text = substringWithRange(run.text, {from - at, to - from});
            out.runs_.push_back(std::move(piece));
        }
        at += len;
    }
    return out;
}

const TextRun* AttributedString::runAtIndex(size_t index) const {
    size_t at = 0;
    for (const auto& run : runs_) {
        size_t len = ns::utf16Length(run.text);
        // An empty run covers no index, so it is never the answer.
        if (index < at + len) return &run;
        at += len;
    }
    return nullptr;
}

namespace {
size_t sequenceLength(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }
}  // namespace

// Walks whole characters, counting two units for each four-byte one, which is a surrogate pair in
// UTF-16. In a text of "a", one four-byte character and "b", index 2 falls inside the pair and
// gives offset 1, while index 3 gives offset 5.
size_t utf8OffsetOfUtf16Index(const std::string& text, size_t index) {
    size_t offset = 0, units = 0;
    while (offset < text.size() && units < index) {
        // The cap keeps a sequence cut off at the end of the text from pushing the offset past it.
        size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[offset])), text.size() - offset);
        size_t u = n == 4 ? 2 : 1;
        // An index in the middle of a surrogate pair stays before the character.
        if (units + u > index) break;
        units += u;
        offset += n;
    }
    return offset;
}

size_t utf16IndexOfUtf8Offset(const std::string& text, size_t offset) {
    return ns::utf16Length(std::string_view(text).substr(0, std::min(offset, text.size())));
}

std::string substringWithRange(const std::string& text, Range range) {
    size_t a = utf8OffsetOfUtf16Index(text, range.location);
    size_t b = utf8OffsetOfUtf16Index(text, range.end());
    // Both offsets are clamped to the text, so substr cannot throw; the comparison covers a range
    // whose end wrapped round to below its location.
    return text.substr(a, b > a ? b - a : 0);
}

}  // namespace appkit
