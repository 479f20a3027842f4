/*
 * Checks the mapping between charset names and encoding numbers, then the conversions that use
 * those numbers. A name is looked up first, and the number it gives drives decoding to UTF-8 text
 * and encoding back. Failures have two forms: an unknown name gives kInvalidStringEncoding, while
 * an unknown number or a failed conversion gives no value.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Charset.h"

using namespace ns;

TEST(CharsetTest, NamesOfTheFixedEncodingsAreLowerCaseRegistryNames) {
    const std::pair<StringEncoding, const char*> table[] = {
        {kASCIIStringEncoding, "us-ascii"},       {kUTF8StringEncoding, "utf-8"},
        {kISOLatin1StringEncoding, "iso-8859-1"}, {kISOLatin2StringEncoding, "iso-8859-2"},
        {kUnicodeStringEncoding, "utf-16"},       {kWindowsCP1252StringEncoding, "windows-1252"},
        {kShiftJISStringEncoding, "shift_jis"},   {kISO2022JPStringEncoding, "iso-2022-jp"},
    };
    // Each row is checked both ways, so the name given for a number must also lead back to it.
    for (const auto& [encoding, name] : table) {
        EXPECT_EQ(charsetNameForEncoding(encoding), name);
        EXPECT_EQ(encodingForCharsetName(name), encoding) << name;
    }
    EXPECT_EQ(charsetNameForEncoding(kNoStringEncoding), std::nullopt);
    EXPECT_EQ(charsetNameForEncoding(12345), std::nullopt);
}

TEST(CharsetTest, LookupIgnoresCaseAndKnowsAliases) {
    EXPECT_EQ(encodingForCharsetName("UTF-8"), kUTF8StringEncoding);
    EXPECT_EQ(encodingForCharsetName("Iso-8859-1"), kISOLatin1StringEncoding);
    EXPECT_EQ(encodingForCharsetName("latin1"), kISOLatin1StringEncoding);
    EXPECT_EQ(encodingForCharsetName("ISO_8859-2"), kISOLatin2StringEncoding);
    EXPECT_EQ(encodingForCharsetName("ascii"), kASCIIStringEncoding);
    for (const char* bad : {"", "x-unknown-charset", "utf-9"})
        EXPECT_EQ(encodingForCharsetName(bad), kInvalidStringEncoding) << bad;

    // Charsets beyond the fixed ones get a stable number with their registry name.
    const StringEncoding koi = encodingForCharsetName("KOI8-R");
    // Stops here on failure, since the invalid number would make the next comparisons meaningless.
    ASSERT_NE(koi, kInvalidStringEncoding);
    EXPECT_EQ(encodingForCharsetName("koi8-r"), koi);
    EXPECT_EQ(charsetNameForEncoding(koi), "koi8-r");
}

TEST(CharsetTest, ConversionsAreStrict) {
    struct Case {
        const char* charset;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"iso-8859-1",
         "Gr\xFC\xDF"
         "e",
         "Grüße"},
        {"iso-8859-2", "\xB1", "ą"},
        {"windows-1252", "\x80", "€"},
        {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {"shift_jis", "\x93\xFA\x96\x7B", "日本"},
        {"iso-2022-jp", "\x1B$BF|K\\\x1B(B", "日本"},
        {"utf-8", "\xE2\x82\xAC", "€"},
        {"utf-16", std::string("\xFE\xFF\x20\xAC", 4), "€"},
        {"utf-16", std::string("\xFF\xFE\xAC\x20", 4), "€"},
    };
    for (const auto& c : cases) {
        const StringEncoding e = encodingForCharsetName(c.charset);
        EXPECT_EQ(decodeBytes(c.bytes, e), c.text) << c.charset;
        // Both byte orders decode, but encoding writes one form only, big-endian after its mark:
        // "€" (U+20AC) becomes FE FF 20 AC. The little-endian row is therefore not encoded back.
        if (std::string(c.charset) != "utf-16" || c.bytes[0] == '\xFE') {
            EXPECT_EQ(encodeText(c.text, e), c.bytes) << c.charset;
        }
    }
    EXPECT_EQ(decodeBytes("\xC3", kUTF8StringEncoding), std::nullopt);  // truncated sequence
    EXPECT_EQ(decodeBytes("\x80", kASCIIStringEncoding), std::nullopt);
    EXPECT_EQ(decodeBytes("\x93", kShiftJISStringEncoding), std::nullopt);  // lead byte alone
    EXPECT_EQ(decodeBytes("abc", kUnicodeStringEncoding), std::nullopt);    // odd length
    EXPECT_EQ(encodeText("€", kISOLatin1StringEncoding), std::nullopt);     // no substitution
    // The letter has a place in ISO-8859-2 (B1 above) but none in windows-1252, so the whole
    // conversion fails.
    EXPECT_EQ(encodeText("ą", kWindowsCP1252StringEncoding), std::nullopt);
    EXPECT_EQ(decodeBytes("x", kInvalidStringEncoding), std::nullopt);
    EXPECT_TRUE(canEncode(u"ą", kISOLatin2StringEncoding));
    // Half of a surrogate pair has no UTF-8 form, yet UTF-16 can carry it as a plain 16-bit unit.
    EXPECT_FALSE(canEncode(std::u16string(1, char16_t(0xD800)), kUTF8StringEncoding));
    EXPECT_TRUE(canEncode(std::u16string(1, char16_t(0xD800)), kUnicodeStringEncoding));
}
