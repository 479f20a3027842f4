#pragma once
// String comparison, case mapping and UTF-16 helpers backed by ICU. Strings are UTF-8; results of
// comparisons are <0, 0 or >0. Thread safe.
#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

// Compares with runs of digits taken by their numeric value: "file2" < "file10". Otherwise
// code-point order, like a literal comparison.
int compareNumeric(std::string_view a, std::string_view b);

// Compares after Unicode case folding: "Straße" == "STRASSE", "abc" == "ABC".
int compareCaseInsensitive(std::string_view a, std::string_view b);

// Compares as people of the locale sort ("" = the root/default collation): "a" < "B" < "c".
int localizedCompare(std::string_view a, std::string_view b, const std::string& locale = "");

// Case mapping with the locale's rules ("" = root; "tr" maps "i" to "İ").
std::string toUpper(std::string_view s, const std::string& locale = "");
std::string toLower(std::string_view s, const std::string& locale = "");

// Length in UTF-16 code units, as the platform's string length counts ("😀" is 2).
size_t utf16Length(std::string_view s);

// True when the bytes are well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF. The empty text is valid.
bool isValidUTF8(std::string_view bytes);

// The longest start of the text that is at most maxUnits UTF-16 units long and ends between two
// user-perceived characters (never inside a surrogate pair or a base with its marks).
std::string prefixOfComposedCharacters(std::string_view s, size_t maxUnits);

// Conversions; invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// Appends the UTF-8 bytes of one code point; callers that decode escapes map lone surrogates to
// U+FFFD first.
void appendUtf8(std::string& out, uint32_t codePoint);

}  // namespace ns
