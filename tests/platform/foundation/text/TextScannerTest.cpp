/*
 * Checks character sets, trimming by them, the scanner that walks a string with them, and the
 * UTF-8 and UTF-16 conversions. A scan first passes over the skip set, then matches from there; on
 * success it moves the location and hands back the matched text, on failure it does neither step.
 * Skip set and case sensitivity are state of the scanner and apply to the scans that follow.
 */
#include <gtest/gtest.h>

#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/TextScanner.h"

using ns::CharacterSet;
using ns::TextScanner;

TEST(CharacterSetTest, ClassesAndOperations) {
    const auto& ws = CharacterSet::whitespace();
    EXPECT_TRUE(ws.contains(u' '));
    EXPECT_TRUE(ws.contains(u'\t'));
    EXPECT_TRUE(ws.contains(0x00A0));  // no-break space is a space separator
    EXPECT_FALSE(ws.contains(u'\n'));
    const auto& wsnl = CharacterSet::whitespaceAndNewlines();
    for (char16_t c : {u'\n', u'\r', u'\v', u'\f', char16_t(0x85), char16_t(0x2028), char16_t(0x2029)})
        EXPECT_TRUE(wsnl.contains(c)) << int(c);

    const auto& alnum = CharacterSet::alphanumerics();
    for (char16_t c : {u'a', u'Z', u'7', u'é', u'ж', u'台', char16_t(0x0301) /* combining acute */, u'٣'})
        EXPECT_TRUE(alnum.contains(c)) << int(c);
    for (char16_t c : {u'-', u' ', u'@', char16_t(0xD83D) /* a surrogate unit */}) EXPECT_FALSE(alnum.contains(c));

    const auto digits = CharacterSet::range(u'0', u'9');
    // Digits with "." and "-" added and 5 taken out, so the checks below tell union, subtraction
    // and inversion apart.
    const auto set = digits.unionWith(CharacterSet::characters(".-")).subtracting(CharacterSet::characters(u"5"));
    EXPECT_TRUE(set.contains(u'4'));
    EXPECT_TRUE(set.contains(u'-'));
    EXPECT_FALSE(set.contains(u'5'));
    EXPECT_TRUE(set.inverted().contains(u'5'));
    EXPECT_FALSE(set.inverted().contains(u'.'));
    EXPECT_TRUE(CharacterSet().isEmpty());
    // Sets compare by their members, whatever the order or way they were built.
    EXPECT_EQ(CharacterSet::range(u'a', u'c'), CharacterSet::characters("cab"));
}

TEST(CharacterSetTest, TrimmingTakesMembersOffBothEndsOnly) {
    const auto& wsnl = CharacterSet::whitespaceAndNewlines();
    EXPECT_EQ(ns::trimmingCharacters(u" \t a b \r\n", wsnl), u"a b");
    EXPECT_EQ(ns::trimmingCharacters(u" \n ", wsnl), u"");
    EXPECT_EQ(ns::trimmingCharacters(u"", wsnl), u"");
    EXPECT_EQ(ns::trimmingCharacters(u"[[x]]", CharacterSet::characters("[]")), u"x");
}

TEST(TextScannerTest, DefaultSkipSetPassesOverWhiteSpaceBeforeEachScan) {
    TextScanner s("  alpha \n beta");
    std::u16string out;
    EXPECT_TRUE(s.scanCharactersFromSet(CharacterSet::alphanumerics(), &out));
    EXPECT_EQ(out, u"alpha");
    // The result is the text as it stands in the source, "beta", not the literal that was asked
    // for.
    EXPECT_TRUE(s.scanString(u"BETA", &out));  // literal matches ignore case by default
    EXPECT_EQ(out, u"beta");
    EXPECT_TRUE(s.isAtEnd());

    TextScanner trailing("x   \n");
    trailing.scanString(u"x");
    EXPECT_TRUE(trailing.isAtEnd());  // only skip characters remain
    // Changing the skip set changes the answer without moving the location: the trailing white
    // space now counts as text still to be scanned.
    trailing.setCharactersToBeSkipped(std::nullopt);
    EXPECT_FALSE(trailing.isAtEnd());
}

TEST(TextScannerTest, FailedScansLeaveTheLocationAlone) {
    TextScanner s(u"  abc");
    EXPECT_FALSE(s.scanString(u"x"));
    EXPECT_FALSE(s.scanCharactersFromSet(CharacterSet::range(u'0', u'9')));
    // After the two skipped spaces the scan meets its stop character at once. Nothing was
    // gathered, so it fails and the location returns to 0, not 2.
    EXPECT_FALSE(s.scanUpToCharactersFromSet(CharacterSet::characters("a")));
    EXPECT_EQ(s.scanLocation(), 0u);
}

TEST(TextScannerTest, EmptySkipSetAndCaseSensitivity) {
    TextScanner s(u" Key: value; rest");
    s.setCharactersToBeSkipped(std::nullopt);
    std::u16string out;
    // With nothing skipped, the leading space stands in the way and has to be scanned by itself.
    EXPECT_FALSE(s.scanString(u"Key"));
    EXPECT_TRUE(s.scanString(u" "));
    s.setCaseSensitive(true);
    EXPECT_FALSE(s.scanString(u"KEY"));
    EXPECT_TRUE(s.scanUpToCharactersFromSet(CharacterSet::characters(":"), &out));
    EXPECT_EQ(out, u"Key");
    EXPECT_TRUE(s.scanUpToString(u";", &out));
    EXPECT_EQ(out, u": value");
    EXPECT_FALSE(s.scanUpToString(u";"));  // nothing before the literal
    s.scanString(u";");
    EXPECT_TRUE(s.scanUpToString(u"missing", &out));  // runs to the end
    EXPECT_EQ(out, u" rest");
    EXPECT_TRUE(s.isAtEnd());
    EXPECT_FALSE(s.scanUpToString(u"x"));
    // A location past the end is brought back to the string's length.
    s.setScanLocation(1000);
    EXPECT_EQ(s.scanLocation(), s.string().size());
}

TEST(TextScannerTest, Utf8RoundTripAndInvalidInput) {
    EXPECT_EQ(ns::utf8ToUtf16("Zoë 🙂"), u"Zoë 🙂");
    EXPECT_EQ(ns::utf16ToUtf8(u"Zoë 🙂"), "Zoë 🙂");
    // FF cannot occur in UTF-8, so it turns into the replacement character and the text around it
    // is kept. The literal is split because "b" would otherwise be read as part of the hex escape.
    EXPECT_EQ(ns::utf8ToUtf16("a\xFF"
                              "b"),
              u"a\uFFFDb");
    // A lone surrogate is replaced likewise: EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(ns::utf16ToUtf8(std::u16string(u"a") + char16_t(0xD800)), "a\xEF\xBF\xBD");
}
