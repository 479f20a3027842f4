/*
 * Checks MIME text encoding and decoding through tables of inputs and expected results: encoded
 * header words, whole header values, quoted-printable bodies and charset names. On the way out, a
 * charset is chosen first and the text is then escaped in it, so most encoding checks compare both
 * the text and the reported charset. On the way back, a single word decodes or fails as a whole,
 * while a header value yields whatever could be read. The test on logging depends on the
 * process-wide captured log and clears it first.
 */
#include <gtest/gtest.h>

#include "platform/foundation/SystemLog.h"
#include "src/foundation/headers/CVMimeWords.h"
#include "tests/support/CapturedLog.h"

using namespace ns;

// The preferred charset is used when it can hold the whole text, then Latin-2, then UTF-8. "Łódź"
// does not fit Latin-1 but fits Latin-2, giving =A3=F3d=BC, while the euro sign fits neither and
// becomes three UTF-8 bytes. A space turns into an underscore, so a real underscore has to be
// escaped as =5F.
TEST(MimeWordsTest, QEncodingChoosesTheEncoding) {
    struct {
        std::string text;
        StringEncoding preferred;
        std::string encoded;
        StringEncoding used;
    } cases[] = {
        {"a b", kISOLatin1StringEncoding, "a_b", kISOLatin1StringEncoding},
        {"Zoë", kISOLatin1StringEncoding, "Zo=EB", kISOLatin1StringEncoding},
        {"Łódź", kISOLatin1StringEncoding, "=A3=F3d=BC", kISOLatin2StringEncoding},
        {"€5", kISOLatin1StringEncoding, "=E2=82=AC5", kUTF8StringEncoding},
        {"日本", kISOLatin1StringEncoding, "=E6=97=A5=E6=9C=AC", kUTF8StringEncoding},
        {"x?=_~}", kASCIIStringEncoding, "x=3F=3D=5F=7E}", kASCIIStringEncoding},
        {"(a),\"b\".", kASCIIStringEncoding, "(a),\"b\".", kASCIIStringEncoding},
        {"\t\x7F", kASCIIStringEncoding, "=09=7F", kASCIIStringEncoding},
        {"", kISOLatin1StringEncoding, "", kISOLatin1StringEncoding},
    };
    for (const auto& c : cases) {
        // Starts at a value that no row expects, so a call that leaves the charset unreported
        // fails the second check.
        StringEncoding used = kNoStringEncoding;
        EXPECT_EQ(qEncodedStringWithString(c.text, c.preferred, &used), c.encoded) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
}

// An unpaired surrogate has no UTF-8 form, which leaves UTF-16 as the last resort.
TEST(MimeWordsTest, OnlyUnpairedSurrogatesFallToUTF16) {
    EXPECT_EQ(CVChooseEncoding(u"日本", kISOLatin1StringEncoding), kUTF8StringEncoding);
    EXPECT_EQ(CVChooseEncoding(std::u16string(u"a") + char16_t(0xD800), kISOLatin1StringEncoding),
              kUnicodeStringEncoding);
    // Without a preferred charset the choice begins at Latin-2, even for text that is plain ASCII.
    EXPECT_EQ(CVChooseEncoding(u"a", kNoStringEncoding), kISOLatin2StringEncoding);
}

TEST(MimeWordsTest, MimeWordIsFramedWithTheLowerCaseCharset) {
    StringEncoding used = kNoStringEncoding;
    EXPECT_EQ(mimeWordWithString("Zoë Li", kISOLatin1StringEncoding, &used), "=?iso-8859-1?Q?Zo=EB_Li?=");
    EXPECT_EQ(used, kISOLatin1StringEncoding);
    // The charset result is optional, so callers that need only the word may omit it.
    EXPECT_EQ(mimeWordWithString("€", kISOLatin1StringEncoding), "=?utf-8?Q?=E2=82=AC?=");
    // A word it writes reads back.
    for (const char* text : {"Zoë Li", "Łódź", "日本語 text", "a?b=c_d"})
        EXPECT_EQ(stringWithMimeEncodedWord(*mimeWordWithString(text, kISOLatin1StringEncoding)), text);
}

// The two directions report failure differently: an encoding without a name gives nullopt, an
// unknown name gives kInvalidStringEncoding. Names are looked up in upper case too but written in
// lower case.
TEST(MimeWordsTest, CharsetNames) {
    EXPECT_EQ(MKcharSetNameForEncoding(kISOLatin1StringEncoding), "iso-8859-1");
    EXPECT_EQ(MKcharSetNameForEncoding(kUnicodeStringEncoding), "utf-16");
    EXPECT_EQ(MKcharSetNameForEncoding(kNoStringEncoding), std::nullopt);
    EXPECT_EQ(MKencodingForCharSetName("ISO-8859-2"), kISOLatin2StringEncoding);
    EXPECT_EQ(MKencodingForCharSetName("no-such-charset"), kInvalidStringEncoding);
}

// A line holds at most 75 characters before the "=" of its soft break, so 200 letters split into
// 75, 75 and 50. An escape is not divided: after 71 characters "=3D" still fits, after 72 it moves
// to the next line. A space at the very end of the body is followed by "=" so that it is not
// trailing, and a lone line feed becomes CRLF.
TEST(MimeWordsTest, QuotedPrintable) {
    const std::string letters(200, 'a');
    struct {
        const char* name;
        std::string body;
        std::string encoded;
    } cases[] = {
        {"long line", letters, std::string(75, 'a') + "=\r\n" + std::string(75, 'a') + "=\r\n" + std::string(50, 'a')},
        {"trailing space", "ab ", "ab ="},
        {"lone line feeds", "a\nb\n", "a\r\nb\r\n"},
        {"crlf kept", "a\r\nb", "a\r\nb"},
        {"empty", "", ""},
        {"escapes", "a=b\tc!@~", "a=3Db=09c=21=40=7E"},
        {"latin-1 preferred", "Grüße", "Gr=FC=DFe"},
        {"escape moves to the next line", std::string(72, 'x') + "=", std::string(72, 'x') + "=\r\n=3D"},
        {"escape fits before the limit", std::string(71, 'x') + "=", std::string(71, 'x') + "=3D"},
        {"space before a hard break not protected", "a \nb", "a \r\nb"},
    };
    for (const auto& c : cases) {
        StringEncoding used = kNoStringEncoding;
        EXPECT_EQ(quotedPrintableStringForPlainTextBody(c.body, kISOLatin1StringEncoding, &used), c.encoded) << c.name;
        EXPECT_EQ(used, kISOLatin1StringEncoding) << c.name;
    }
    // No line exceeds 76 characters with its soft break.
    const std::string mixed = quotedPrintableStringForPlainTextBody(
        std::string(500, 'x') + "ééé=" + std::string(300, '!'), kISOLatin1StringEncoding);
    // The length counted includes the "=" of a soft break but not the CRLF. On the last line find
    // returns npos, min turns that into the text size, and start then passes the size and ends the
    // loop.
    std::size_t start = 0;
    while (start <= mixed.size()) {
        const std::size_t end = std::min(mixed.find("\r\n", start), mixed.size());
        EXPECT_LE(end - start, 76u);
        start = end + 2;
    }
}

TEST(MimeWordsTest, SingleWordDecoding) {
    struct {
        const char* word;
        std::optional<std::string> text;
    } cases[] = {
        {"=?iso-8859-1?q?caf=E9_au_lait?=", "café au lait"},
        {"=?ISO-8859-1?Q?caf=e9?=", "café"},
        {"=?utf-8?b?w6l0w6k=?=", "été"},
        {"=?UTF-8?B?5pel5pys6Kqe?=", "日本語"},
        {"=?koi8-r?B?8NLJ18XU?=", "Привет"},
        {"=?windows-1252?Q?=80uro?=", "€uro"},
        {"=?iso-2022-jp?B?GyRCRnxLXBsoQg==?=", "日本"},
        {"=?utf-8?q?a=00b?=", "a"},         // Q text ends at a zero byte
        {"=?utf-8?q?a=3?=", std::nullopt},  // broken escape
        {"=?utf-8?q?a=ZZ?=", std::nullopt},
        {"=?x-unknown?q?abc?=", std::nullopt},
        {"=?utf-8?q?\xE2\x82\xAC?=", std::nullopt},  // a character above U+00FF in Q text
        {"=?utf-8?q?=FF?=", std::nullopt},           // not UTF-8
        {"=?utf-8?x?abc?=", std::nullopt},
        {"=?utf-8?b?\?=", ""},
        {"=?utf-8?b?=?=", std::nullopt},   // padding alone
        {"=?utf-8?b?w6?=", std::nullopt},  // undecodable Base64
        {"=?utf-8?q?abc", std::nullopt},
        {"?utf-8?q?abc?=", std::nullopt},
        {"=?utf-8?=", std::nullopt},
        {"=??q?abc?=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stringWithMimeEncodedWord(c.word), c.text) << c.word;
}

TEST(MimeWordsTest, WordBytesKeepZeroBytesAndReportTheCharsetEarly) {
    StringEncoding used = kNoStringEncoding;
    // The explicit length of 3 is needed because a string built from the bare literal would stop
    // at the zero byte.
    EXPECT_EQ(dataForMimeEncodedWord("=?utf-8?q?a=00b?=", &used), std::string("a\0b", 3));
    EXPECT_EQ(used, kUTF8StringEncoding);
    used = kNoStringEncoding;
    // The payload ends in an incomplete escape and fails, yet the charset has already been
    // reported. A set charset is therefore no sign of success.
    EXPECT_EQ(dataForMimeEncodedWord("=?iso-8859-2?q?bad=?=", &used), std::nullopt);
    EXPECT_EQ(used, kISOLatin2StringEncoding);
}

// White space between two adjacent encoded words is dropped, but kept next to plain text. Bytes of
// neighbouring words in the same charset are joined before conversion: =E6=97 and =A5 are invalid
// alone and together make one character.
TEST(MimeWordsTest, HeaderValueDecoding) {
    struct {
        const char* name;
        std::string value;
        std::string decoded;
    } cases[] = {
        {"adjacent words", "=?utf-8?q?Hello?=  \r\n =?utf-8?q?_World?=", "Hello World"},
        {"text between words", "=?utf-8?q?A?= and =?utf-8?q?B?=", "A and B"},
        {"plain value unchanged", "  Plain subject line", "  Plain subject line"},
        {"truncated word vanishes", "Hello =?utf-8?q?Wor", "Hello "},
        {"split multi-byte character", "=?utf-8?b?5pel5pys?= =?utf-8?b?6Kqe?=", "日本語"},
        {"split character in Q", "=?utf-8?q?=E6=97?= =?utf-8?q?=A5?=", "日"},
        {"charset change", "=?iso-8859-1?q?caf=E9?= =?utf-8?q?_=E2=82=AC?=", "café €"},
        {"text after words", "=?utf-8?q?Re:?= meeting", "Re: meeting"},
        {"lower-case letters", "=?UTF-8?b?w6k=?=", "é"},
        {"unknown charset vanishes", "a =?x-none?q?b?= c", "a  c"},
        {"read part of a malformed word vanishes", "x =?utf-8?z?abc?= y", "x z?abc?= y"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodedMimeEncodedString(c.value), c.decoded) << c.name;
}

TEST(MimeWordsTest, UndecodableBytesAtACharsetChangeAreLogged) {
    // Lines captured from earlier tests could otherwise satisfy the check below.
    SystemLog::clearCaptured();
    // The byte FF is still pending when the charset changes and cannot be converted as UTF-8. It
    // is dropped with a log line, and decoding goes on with the next word.
    EXPECT_EQ(decodedMimeEncodedString("=?utf-8?q?=FF?= =?iso-8859-1?q?ok?="), "ok");
    const bool logged = cvtest::logged("problem decoding MimeString: =?utf-8?q?=FF?=");
    EXPECT_TRUE(logged);
}
