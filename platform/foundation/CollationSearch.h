#pragma once
// Searching a text for a pattern as people read it, ignoring case and diacritics (the platform's
// case- and diacritic-insensitive search): ICU's collation search at primary strength.
#include <cstddef>
#include <optional>
#include <string_view>

namespace ns {

struct CollationMatch {
    size_t location = 0;  // UTF-16 units
    size_t length = 0;
};

// The first match of the pattern in the text; nothing for an empty pattern or no match.
std::optional<CollationMatch> findIgnoringCaseAndDiacritics(std::string_view text, std::string_view pattern);

}  // namespace ns
