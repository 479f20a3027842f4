/*
 * Table-driven checks of string comparison, UTF-8 validation, case mapping and UTF-16 conversion.
 * Most tests list inputs with expected results and run them through one loop, so a new case is
 * usually just a new row. Comparators are judged by sign alone, while validation and mapping
 * results must match exactly. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/foundation/StringCompare.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so a comparator may return any negative or positive
// number and still match the table.
int sgn(int n) { return n < 0 ? -1 : n > 0 ? 1 : 0; }

TEST(StringCompare, ComparisonsTable) {
    using Fn = int (*)(std::string_view, std::string_view);
    // Each row carries its own comparator, so both orders share one loop. Numeric order compares
    // digit runs by value: "file2" sorts before "file10" because 2 < 10, though '2' is greater
    // than '1' as a character. The row of long nines exceeds 64 bits, so a comparator that parsed
    // runs into an integer would overflow there.
    struct Case {
        const char* what;
        Fn fn;
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"numeric", ns::compareNumeric, "file2", "file10", -1},
        {"numeric", ns::compareNumeric, "file10", "file9", 1},
        {"numeric", ns::compareNumeric, "v1.10", "v1.9", 1},
        {"numeric", ns::compareNumeric, "007", "7", 0},
        {"numeric", ns::compareNumeric, "a99999999999999999999999", "a100000000000000000000000", -1},
        {"numeric", ns::compareNumeric, "abc", "abd", -1},
        {"numeric", ns::compareNumeric, "ab", "abc", -1},
        {"numeric", ns::compareNumeric, "B", "a", -1},  // literal otherwise
        {"numeric", ns::compareNumeric, "", "", 0},
        {"case", ns::compareCaseInsensitive, "abc", "ABC", 0},
        {"case", ns::compareCaseInsensitive, "Straße", "STRASSE", 0},
        {"case", ns::compareCaseInsensitive, "Éclair", "éclair", 0},
        {"case", ns::compareCaseInsensitive, "apple", "Banana", -1},
        {"case", ns::compareCaseInsensitive, "b", "A", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(sgn(c.fn(c.a, c.b)), c.expected) << c.what << ": " << c.a << " vs " << c.b;
}

TEST(StringCompare, LocalizedOrderFollowsTheLocale) {
    EXPECT_LT(ns::localizedCompare("a", "B"), 0);
    EXPECT_LT(ns::localizedCompare("B", "c"), 0);
    // A plain byte comparison would fail here: "é" starts with byte 0xC3, which is above "f".
    EXPECT_LT(ns::localizedCompare("é", "f", "fr"), 0);
    EXPECT_EQ(ns::localizedCompare("same", "same", "en_US"), 0);
    // Swedish sorts "ä" after "z"; German with "a".
    EXPECT_GT(ns::localizedCompare("ä", "z", "sv"), 0);
    EXPECT_LT(ns::localizedCompare("ä", "z", "de"), 0);
}

TEST(StringCompare, Utf8Validation) {
    struct Case {
        // A std::string keeps its length, so the row with an embedded NUL reaches the validator
        // whole; it needs the explicit length 3 because a bare literal would end at the NUL.
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"Zo\xC3\xAB \xF0\x9F\x98\x80", true},  // two- and four-byte forms
        {"\xEF\xBF\xBD", true},                 // U+FFFD itself
        {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF, the last code point
        {"\xC3", false},                        // cut short at the end
        {"\xC3z", false},                       // missing continuation byte
        {"\x80", false},                        // stray continuation byte
        {"\xC0\xAF", false},                    // overlong "/"
        {"\xE0\x80\xAF", false},                // overlong three-byte form
        {"\xED\xA0\x80", false},                // a surrogate
        {"\xF4\x90\x80\x80", false},            // above U+10FFFF
        {"\xFF", false},
        {std::string("a\0b", 3), true},  // NUL is a character
        // Long ASCII runs are passed over a word at a time: forms right after, across and at the end
        // of a word still count.
        {"0123456789abcdef\xC3\xAB"
         "0123456789abcdef",
         true},
        {"0123456\xC3\xAB"
         "89abcdef",
         true},
        {"0123456789abcdef\xC3", false},
        {"01234567\x80"
         "89abcdefgh",
         false},
        {"0123456789abcde\xE0\x80\xAF"
         "0123456789",
         false},
        {"0123456789abcdef0123456789abcdef\xED\xA0\x80", false},
    };
    // PrintToString escapes the bytes, which keeps failure messages readable for malformed input.
    for (const auto& c : cases) EXPECT_EQ(ns::isValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(StringCompare, CaseMappingAndUtf16) {
    EXPECT_EQ(ns::toUpper("straße"), "STRASSE");
    // The braces and the tilde come right after 'z' in ASCII, so a range check that ran too far
    // would change them.
    EXPECT_EQ(ns::toUpper("Keyword-7 {a~z}"), "KEYWORD-7 {A~Z}");
    EXPECT_EQ(ns::toUpper("iz é"), "IZ É");
    // The same letter "i" gives a plain "I" without a locale in the line above, but a dotted
    // capital under Turkish rules.
    EXPECT_EQ(ns::toUpper("istanbul", "tr"), "İSTANBUL");
    EXPECT_EQ(ns::toLower("ÀÉÎ"), "àéî");
    struct Case {
        std::string text;
        // Expected UTF-16 code units, not bytes or characters: the emoji lies above U+FFFF and
        // takes a surrogate pair, hence 2, and the invalid byte 0xFF counts as one unit.
        size_t units;
    } cases[] = {{"", 0}, {"abc", 3}, {"é", 1}, {"😀", 2}, {"a😀b", 4}, {"\xff", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(ns::utf16Length(c.text), c.units) << c.text;
        // The length function must agree with the real conversion, or a caller sizing by it would
        // be wrong.
        EXPECT_EQ(ns::utf8ToUtf16(c.text).size(), c.units) << c.text;
    }
    EXPECT_EQ(ns::utf16ToUtf8(ns::utf8ToUtf16("Zoë 😀")), "Zoë 😀");
    EXPECT_EQ(ns::utf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");  // unpaired surrogate
}

}  // namespace
