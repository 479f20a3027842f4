/*
 * Moves one cursor, location_, through UTF-16 text and hands out the pieces it matches. A scan
 * saves the cursor, skips ahead, finds where the match ends, then either commits the new position
 * or restores the saved one, so a failed scan leaves no trace. All positions count UTF-16 units,
 * not whole characters.
 */
#include "platform/foundation/TextScanner.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "platform/foundation/StringCompare.h"

namespace ns {

// The scanner's own names for the string helpers' conversions.
TextScanner::TextScanner(std::u16string text) : text_(std::move(text)), skip_(CharacterSet::whitespaceAndNewlines()) {}

TextScanner::TextScanner(std::string_view utf8) : TextScanner(utf8ToUtf16(utf8)) {}

void TextScanner::setScanLocation(std::size_t location) { location_ = std::min(location, text_.size()); }

bool TextScanner::isAtEnd() const {
    // Works on a copy of the cursor, so asking never consumes the skipped characters.
    std::size_t at = location_;
    if (skip_) {
        while (at < text_.size() && skip_->contains(text_[at])) ++at;
    }
    return at >= text_.size();
}

void TextScanner::skip() {
    if (!skip_) return;
    while (location_ < text_.size() && skip_->contains(text_[location_])) ++location_;
}

bool TextScanner::scanCharactersFromSet(const CharacterSet& set, std::u16string* out) {
    return scanRun(set, true, out);
}

bool TextScanner::scanUpToCharactersFromSet(const CharacterSet& set, std::u16string* out) {
    return scanRun(set, false, out);
}

bool TextScanner::scanRun(const CharacterSet& set, bool members, std::u16string* out) {
    const std::size_t saved = location_;
    skip();
    std::size_t end = location_;
    while (end < text_.size() && set.contains(text_[end]) == members) ++end;
    return finishScan(saved, end, out);
}

bool TextScanner::finishScan(std::size_t saved, std::size_t end, std::u16string* out) {
    // location_ already stands after the skipped characters here, so equality means an empty
    // match. With "  key: v" and a scan up to ":", saved is 0, location_ 2 and end 5: out gets
    // "key" and the cursor stops on the colon.
    if (end == location_) {
        location_ = saved;
        return false;
    }
    if (out) out->assign(text_, location_, end - location_);
    location_ = end;
    return true;
}

static char16_t foldCase(char16_t c) {
    // Simple per-unit folding; enough for the literals scanners look for.
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    // Half of a surrogate pair has no case mapping of its own, so such characters match only
    // exactly.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    return static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
}

bool TextScanner::matchesAt(std::size_t at, std::u16string_view literal) const {
    // Needs at <= text_.size(), or the unsigned subtraction wraps; the clamp in setScanLocation
    // and the bounded loops keep to that.
    if (literal.size() > text_.size() - at) return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        const char16_t a = text_[at + i];
        const char16_t b = literal[i];
        if (a == b) continue;
        if (caseSensitive_ || foldCase(a) != foldCase(b)) return false;
    }
    return true;
}

bool TextScanner::scanString(std::u16string_view literal, std::u16string* out) {
    const std::size_t saved = location_;
    skip();
    if (literal.empty() || !matchesAt(location_, literal)) {
        location_ = saved;
        return false;
    }
    if (out) out->assign(text_, location_, literal.size());
    location_ += literal.size();
    return true;
}

bool TextScanner::scanUpToString(std::u16string_view literal, std::u16string* out) {
    const std::size_t saved = location_;
    skip();
    std::size_t end = location_;
    if (!literal.empty()) {
        while (end < text_.size() && !matchesAt(end, literal)) ++end;
    } else {
        // An empty literal would match at once, so it counts as not found and the rest is taken.
        end = text_.size();
    }
    return finishScan(saved, end, out);
}

}  // namespace ns
