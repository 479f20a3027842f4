/*
 * Checks the header scanner one token at a time, along with its character classes and its cursor
 * moves. Each token row runs one scan on a fresh scanner and compares four things: the result, the
 * output string, the position afterwards and the reported error. The scanners come from
 * headerScanner, which turns off automatic skipping, so white space counts towards every position.
 * Small wrappers give scan methods with different parameters one common signature, which lets a
 * single table drive them all.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/src/foundation/strings/TestSupport.h"

namespace {

using Op = std::function<bool(CVRFC2822Scanner&, std::u16string*, ns::Error*)>;

// One scan and all its visible effects. The input is UTF-8 but the position counts UTF-16 units:
// "Jörg-Åke!" ends at 9, although it takes 11 bytes.
struct TokenCase {
    const char* name;
    Op op;
    std::string input;
    bool result;
    std::optional<std::string> out;  // nullopt: out string must stay unwritten
    std::size_t location;            // where the scan location stands afterwards
    long errorCode = 0;              // 0: no error reported
};

// These first three scans produce no text, so their rows expect the output string to stay
// unwritten.
const Op crlf = [](CVRFC2822Scanner& s, std::u16string*, ns::Error*) { return s.scanCRLF(); };
const Op fws = [](CVRFC2822Scanner& s, std::u16string*, ns::Error*) { return s.scanFoldingWhiteSpace(); };
const Op cfws = [](CVRFC2822Scanner& s, std::u16string*, ns::Error*) { return s.scanCommentFoldingWhiteSpace(); };
// Wrappers that ignore the error argument belong to scans that take none, so their rows leave the
// error code at 0.
const Op pair = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanQuotedPairIntoString(o); };
const Op atom = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanRFC2822AtomIntoString(o); };
const Op dotAtom = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanDotAtomIntoString(o); };
const Op domainDotAtom = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) {
    return s.scanDomainDotAtomIntoString(o);
};
const Op word = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanWordIntoString(o); };
const Op phrase = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanPhraseIntoString(o); };
const Op quoted = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error* e) {
    return s.scanQuotedStringIntoString(o, e);
};
// Passing no error slot changes the outcome, not just the reporting. For an unclosed "abc the scan
// with a slot fails and returns to 0, while without one it succeeds, yields abc and stops at 4.
const Op quotedNoSlot = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) {
    return s.scanQuotedStringIntoString(o, nullptr);
};
const Op comment = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error* e) {
    return s.scanRFC2822CommentIntoString(o, e);
};
const Op localPart = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanLocalPartIntoString(o); };
const Op domain = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanDomainIntoString(o); };
const Op messageId = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error*) { return s.scanMessageIdIntoString(o); };
const Op mimeWord = [](CVRFC2822Scanner& s, std::u16string* o, ns::Error* e) {
    return s.scanMimeEncodedWordIntoString(o, e);
};

}  // namespace

// A true result does not promise any text: for two spaces before a comma the atom scan returns
// true at position 2 and leaves the output unwritten. Nor does a false result promise an error,
// since input that does not begin the token fails with code 0. Callers have to look at the result,
// the string and the error separately.
TEST(RFC2822ScannerTest, TokenScanners) {
    // The literal is split because a hex escape takes in every hex digit that follows, so the
    // letter c would otherwise become part of \xAC.
    const std::string euro =
        "\"ab\xE2\x82\xAC"
        "c\"";  // a euro sign inside a quoted string
    // Positions include the white space and comments consumed around a token. In " (c) john.doe
    // (x) @" the name ends at 13, and the blank, the comment and another blank carry the scan to
    // 18. Phrases and comments shrink each run of white space to one space, and phrases also leave
    // out comments. A quoted word inside a phrase keeps its quotes, whereas the quoted-string scan
    // removes them and resolves escapes.
    const TokenCase cases[] = {
        {"crlf empty", crlf, "", false, std::nullopt, 0},
        {"crlf pair", crlf, "\r\nx", true, std::nullopt, 2},
        {"crlf lone lf", crlf, "\nx", true, std::nullopt, 1},
        {"crlf final lf stays", crlf, "\n", false, std::nullopt, 0},
        {"crlf lone cr", crlf, "\rx", false, std::nullopt, 0},
        {"fws empty", fws, "", false, std::nullopt, 0},
        {"fws folded", fws, " \t\r\n  x", true, std::nullopt, 6},
        {"fws break without white space after", fws, "\nx", true, std::nullopt, 1},
        {"cfws comments and space", cfws, " (a) (b (c))\r\n x", true, std::nullopt, 15},
        {"cfws unclosed comment stops", cfws, " (a", true, std::nullopt, 1},
        {"pair escaped quote", pair, "\\\"", true, "\"", 2},
        {"pair escaped lf", pair, "\\\nx", true, "\n", 2},
        {"pair escaped cr refused", pair, "\\\rx", false, std::nullopt, 0},
        {"pair at end refused", pair, "\\", false, std::nullopt, 0},
        {"atom after fws", atom, "  abc.def", true, "abc", 5},
        {"atom non-ascii letters", atom, "Jörg-Åke!", true, "Jörg-Åke!", 9},
        {"atom fws alone", atom, "  ,", true, std::nullopt, 2},
        {"atom nothing", atom, ",", false, std::nullopt, 0},
        {"dot atom with cfws", dotAtom, " (c) john.doe (x) @", true, "john.doe", 18},
        {"dot atom odd dots", dotAtom, "a..b.", true, "a..b.", 5},
        {"dot atom leading dot", dotAtom, ".abc x", true, std::nullopt, 5},
        {"domain dot atom allows @", domainDotAtom, "a@b.c", true, "a@b.c", 5},
        {"dot atom stops at @", dotAtom, "a@b.c", true, "a", 1},
        {"word quoted", word, " \"a b\" c", true, "\"a b\"", 6},
        {"word atom", word, "(x) abc", true, "abc", 7},
        {"phrase", phrase, "John   Q. (the man)  Public <j@x>", true, "John Q. Public", 28},
        {"phrase quoted words", phrase, "\"Doe, J\"  Jr <x>", true, "\"Doe, J\" Jr", 13},
        {"phrase stuck word not repeated", phrase, "Bob \"x\\", true, "Bob", 6},
        {"quoted escape", quoted, "\"a\\\"b\" x", true, "a\"b", 6},
        {"quoted keeps tabs and latin-1", quoted, "\"a\tä\"", true, "a\tä", 5},
        {"quoted unclosed with slot", quoted, "\"abc", false, std::nullopt, 0, kCVQuotedStringNotClosed},
        {"quoted unclosed without slot", quotedNoSlot, "\"abc", true, "abc", 4},
        {"quoted euro with slot", quoted, euro, false, std::nullopt, 0, kCVQuotedStringNonASCII},
        {"quoted euro without slot", quotedNoSlot, euro, false, std::nullopt, 3},
        {"quoted backslash at end", quoted, "\"ab\\", false, std::nullopt, 0, kCVQuotedStringNonASCII},
        {"quoted not at quote", quoted, "x\"", false, std::nullopt, 0},
        {"comment nested", comment, "(a  (b c)\r\n d) x", true, "a (b c) d", 14},
        {"comment empty nested", comment, "(a())", true, "a()", 5},
        {"comment unclosed", comment, "(abc (d)", false, std::nullopt, 0, kCVCommentNotClosed},
        {"comment stuck on unclosed nested", comment, "(a (b) (c", false, std::nullopt, 0},
        {"comment stuck on cr", comment, "(a\rb)", false, std::nullopt, 0},
        {"local part dot atom", localPart, "john.doe@x", true, "john.doe", 8},
        {"local part quoted", localPart, "\"john doe\"@x", true, "\"john doe\"", 10},
        {"domain", domain, "example.com> x", true, "example.com", 11},
        {"domain literal not recognised", domain, "[1.2.3.4]", false, std::nullopt, 0},
        {"message id", messageId, "junk <a.b@c> rest", true, "<a.b@c>", 12},
        {"message id unclosed", messageId, "junk <a.b@c", false, std::nullopt, 0},
        {"message id missing", messageId, "junk", false, std::nullopt, 0},
        {"mime word", mimeWord, "=?utf-8?Q?a_b?= x", true, "=?utf-8?Q?a_b?=", 15},
        {"mime word lower b", mimeWord, "=?iso-8859-1?b?YWI=?=", true, "=?iso-8859-1?b?YWI=?=", 21},
        {"mime word empty charset passes", mimeWord, "=??Q?x?=", true, "=??Q?x?=", 8},
        {"mime word bad letter", mimeWord, "=?utf-8?X?abc?=", false, std::nullopt, 0, kCVMalformedMimeData},
        {"mime word unterminated", mimeWord, "=?utf-8?Q?abc", false, std::nullopt, 0, kCVMalformedMimeData},
        {"mime word not a word", mimeWord, "=x", false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scanner for each row keeps a position left by one scan from affecting the next.
        auto s = headerScanner(c.input);
        // The marker tells an output that was never written from one that was written as empty.
        std::u16string out = u"<unwritten>";
        ns::Error error;
        EXPECT_EQ(c.op(s, &out, &error), c.result);
        if (c.out)
            EXPECT_EQ(u8(out), *c.out);
        else
            EXPECT_EQ(out, u"<unwritten>");
        EXPECT_EQ(s.scanLocation(), c.location /* in UTF-16 units */);
        // Also checked for rows that expect 0, so an unexpected error report fails the row.
        EXPECT_EQ(error.code, c.errorCode);
        if (c.errorCode) {
            EXPECT_EQ(error.domain, kCVEmailParserErrorDomain);
            EXPECT_FALSE(error.message.empty());
        }
    }
}

// Each class is probed with characters just inside and just outside it. The extended quoted text
// reaches U+00FE and stops before U+00FF, and the domain variant of the dot-atom class differs in
// accepting "@". The zero character is appended separately because a string made from a literal
// would end there.
TEST(RFC2822ScannerTest, CharacterClasses) {
    struct {
        const ns::CharacterSet& set;
        std::u16string members, outsiders;
    } cases[] = {
        {CVRFC2822Sets::rfc2822TextSet(), u"\x01\n\x0C\x0E a~\x7F", std::u16string(u"\r", 1) + char16_t(0) + u"é"},
        {CVRFC2822Sets::rfc2822CTextSet(), u"\t\x0B!'*[]~\x7F", u" ()\\\n\r"},
        {CVRFC2822Sets::rfc2822QTextSet(), u"\t\n\r !#[]\x7F", u"\"\\é"},
        {CVRFC2822Sets::rfc2822ExtendedQTextSet(), u"\n \x80é\xFE", u"\"\\\xFF€"},
        {CVRFC2822Sets::rfc2822atomTextSet(), u"aZ9éж台!#$%&'*+-/=?^_`{|}~", u" .@\"(),:;<>[]\\"},
        {CVRFC2822Sets::rfc2822dotAtomTextSet(), u"a.", u"@ "},
        {CVRFC2822Sets::rfc2822DomainDotAtomTextSet(), u"a.@", u" <"},
    };
    for (const auto& c : cases) {
        // Failures print the numeric code, as many of these characters are invisible.
        for (char16_t m : c.members) EXPECT_TRUE(c.set.contains(m)) << int(m);
        for (char16_t o : c.outsiders) EXPECT_FALSE(c.set.contains(o)) << int(o);
    }
}

TEST(RFC2822ScannerTest, CursorOperations) {
    auto s = headerScanner("abcdef");
    EXPECT_EQ(s.currentCharacter(), u'a');
    // Offsets before the start or past the end give 0 and do not move the cursor.
    EXPECT_EQ(s.characterAtOffset(-1), 0);
    EXPECT_EQ(s.characterAtOffset(5), u'f');
    EXPECT_EQ(s.characterAtOffset(6), 0);
    // advance and rewind return the distance really moved, cut off at the ends of the text. From
    // position 1, a rewind by 10 therefore returns 1.
    EXPECT_EQ(s.advance(2), 2u);
    EXPECT_EQ(s.remainder(), u"cdef");
    EXPECT_EQ(s.rewind(1), 1u);
    EXPECT_EQ(s.rewind(10), 1u);  // never before the start
    EXPECT_EQ(s.scanLocation(), 0u);

    std::u16string out;
    // Asking for more than remains fails without consuming anything, which the next scan shows by
    // still reading "ab".
    EXPECT_FALSE(s.scanStringOfSize(7, &out));
    EXPECT_TRUE(s.scanStringOfSize(2, &out));
    EXPECT_EQ(out, u"ab");
    EXPECT_TRUE(s.scanStringOfSize(4, &out));  // exactly the rest of the text
    EXPECT_EQ(out, u"cdef");
    EXPECT_EQ(s.currentCharacter(), 0);
    EXPECT_EQ(s.advance(3), 0u);

    auto t = headerScanner("Re: Fwd: x");
    // Matching ignores case, and the output receives the spelling found in the text, "Re:", not
    // the one in the list.
    EXPECT_TRUE(t.scanStringFromArray({u"fwd:", u"re:"}, &out));
    EXPECT_EQ(out, u"Re:");
    EXPECT_TRUE(t.scanWhiteSpace());
    // The first call took all the white space, and with none left the scan reports false.
    EXPECT_FALSE(t.scanWhiteSpace());
    // The cursor now stands at "Fwd:", so a list without that prefix fails. The output argument
    // may be left out.
    EXPECT_FALSE(t.scanStringFromArray({u"re:"}));
}
