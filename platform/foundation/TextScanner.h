#pragma once
// A cursor over an immutable UTF-16 text, like the platform's string scanner. Before each of the
// scan operations below it passes over the members of its skip set (white space and line breaks
// for a new scanner; the optional may be emptied). Literal matches ignore case unless the scanner
// is made case-sensitive. Every scan operation answers whether it matched; out strings are
// optional and written only on a match.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/CharacterSet.h"

namespace ns {

class TextScanner {
public:
    explicit TextScanner(std::u16string text);
    explicit TextScanner(std::string_view utf8);

    const std::u16string& string() const { return text_; }
    std::size_t scanLocation() const { return location_; }
    // Clamped to the length of the text.
    void setScanLocation(std::size_t location);

    const std::optional<CharacterSet>& charactersToBeSkipped() const { return skip_; }
    void setCharactersToBeSkipped(std::optional<CharacterSet> skip) { skip_ = std::move(skip); }
    bool caseSensitive() const { return caseSensitive_; }
    void setCaseSensitive(bool flag) { caseSensitive_ = flag; }

    // True when only characters of the skip set remain.
    bool isAtEnd() const;

    // The longest run (at least one) of members of the set.
    bool scanCharactersFromSet(const CharacterSet& set, std::u16string* out = nullptr);
    // The longest run (at least one) of non-members.
    bool scanUpToCharactersFromSet(const CharacterSet& set, std::u16string* out = nullptr);
    // The literal, when the text continues with it.
    bool scanString(std::u16string_view literal, std::u16string* out = nullptr);
    // Everything up to the next occurrence of the literal (not included), or to the end when there
    // is none; false when that is nothing.
    bool scanUpToString(std::u16string_view literal, std::u16string* out = nullptr);

private:
    void skip();
    // After skipping: the longest run of members (or of non-members) of the set.
    bool scanRun(const CharacterSet& set, bool members, std::u16string* out);
    // Ends a scan that skipped from `saved` to the location and matched up to `end`: takes the match,
    // or, when it is empty, goes back to `saved`.
    bool finishScan(std::size_t saved, std::size_t end, std::u16string* out);
    bool matchesAt(std::size_t at, std::u16string_view literal) const;

    std::u16string text_;
    std::size_t location_ = 0;
    std::optional<CharacterSet> skip_;
    bool caseSensitive_ = false;
};

}  // namespace ns
