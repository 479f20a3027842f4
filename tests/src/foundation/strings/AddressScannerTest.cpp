/*
 * Pins down how CVRFC2822Scanner reads addresses from mail headers: one mailbox at a time from a
 * list, the smaller pieces of a mailbox, and random text. The checks look at the texts handed
 * back, the error code and the scan location together, since a list is read by scanning again from
 * where the last call stopped. The mailbox scan moves on even over unreadable text, while the
 * address and group scans return to their start when they fail. The last test uses that forward
 * movement to show that a reading loop ends.
 */
#include <gtest/gtest.h>

#include "tests/src/foundation/strings/TestSupport.h"
#include "platform/foundation/StringCompare.h"

namespace {

struct MailboxCase {
    const char* name;
    std::string input;
    std::string display, local, domain, invalid;
    // Zero does not mean the mailbox was readable: "John <>, b@c" yields invalid text with code 0,
    // so both have to be looked at.
    long errorCode;
    std::size_t location;  // UTF-16 units
};

}  // namespace

TEST(AddressScannerTest, OneMailbox) {
    const MailboxCase cases[] = {
        {"words and angle address", "  John  Smith <john@example.com>, next@x", "John  Smith", "john", "example.com",
         "", 0, 34},
        {"bare address and comma", "john@example.com, b@c", "", "john", "example.com", "", 0, 18},
        {"bare address then angle address", "a@b.c <real@x.org>", "a@b.c", "real", "x.org", "", 0, 18},
        {"quoted display name", "\"Doe, John\" <jd@x.org>", "Doe, John", "jd", "x.org", "", 0, 22},
        {"adjacent encoded words join", "=?utf-8?q?J=C3=B6?= =?utf-8?q?rg?= <j@x>", "Jörg", "j", "x", "", 0, 40},
        {"encoded word then words", "=?iso-8859-1?q?Ren=E9?= Smith <r@x>", "René Smith", "r", "x", "", 0, 35},
        {"words then encoded word stay raw", "Dr =?utf-8?q?X?= <d@x>", "Dr =?utf-8?q?X?=", "d", "x", "", 0, 22},
        {"comment dropped", "(Sales) <s@x.com>", "", "s", "x.com", "", 0, 17},
        {"bare address with comment", "bob@x.com (Bob)", "", "bob", "x.com", "", 0, 15},
        {"group is passed over", "Undisclosed recipients: a@b, c@d;", "", "", "", "", 0, 33},
        {"empty group", "team:;", "", "", "", "", 0, 6},
        {"stray words after address", "a@b.com junk, c@d", "", "a", "b.com", "a@b.com junk", kCVExtraneousText, 12},
        {"stray words to the end", "a@b.com junk", "", "a", "b.com", "a@b.com junk", kCVExtraneousText, 12},
        {"final lone line feed", "a@b.com\n", "", "a", "b.com", "a@b.com\n", kCVExtraneousText, 8},
        {"quoted name then @", "\"Quoted\" @x.com", "Quoted", "", "", "\"Quoted\" @x.com", kCVUnenclosedAt, 15},
        {"quoted local part", "\"Quoted\"@x.com", "", "\"Quoted\"", "x.com", "", 0, 14},
        {"unclosed angle bracket", "John <john@x.com, b@c", "", "", "", "John <john@x.com", 0, 17},
        {"unclosed angle bracket to end", "John <john@x.com", "", "", "", "John <john@x.com", 0, 16},
        {"empty angle address", "John <>, b@c", "", "", "", "John <>", 0, 8},
        {"lone equals gives up", "= junk, b@c", "", "", "", "= junk", 0, 7},
        {"bad encoding letter", "=?utf-8?x?abc?= <a@b>, c@d", "", "", "", "=?utf-8?x?abc?= <a@b>", kCVMalformedMimeData,
         21},
        {"unclosed quoted name", "\"John <j@x>", "", "", "", "\"John <j@x>", kCVQuotedStringNotClosed, 11},
        {"comma search ignores quotes", "\"A, B\" junk <x, y", "", "", "", "\"A, B\" junk <x", 0, 15},
        {"words inside brackets passed over", "<John john@x.org>", "", "john", "x.org", "", 0, 17},
        {"nested angle address", "<x <a@b>>", "", "a", "b", "", 0, 9},
        {"bracket right after bracket", "<<a@b>>", "", "", "", "<<a@b>>", 0, 7},
        {"empty text", "", "", "", "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = headerScanner(c.input);
        std::u16string display, local, domain, invalid;
        ns::Error error;
        const bool moved = s.scanRFC2822EmailAddressIntoDisplayName(&display, &local, &domain, &invalid, &error);
        // Only the empty input returns false here; malformed mailboxes still count as moved, so
        // the return value alone does not signal success.
        EXPECT_EQ(moved, c.location > 0);
        EXPECT_EQ(u8(display), c.display);
        EXPECT_EQ(u8(local), c.local);
        EXPECT_EQ(u8(domain), c.domain);
        EXPECT_EQ(u8(invalid), c.invalid);
        EXPECT_EQ(error.code, c.errorCode) << error.message;
        EXPECT_EQ(s.scanLocation(), c.location);
    }
}

// After a mailbox scan the same scanner no longer skips characters by itself, so code that depends
// on skipping has to set the characters again.
TEST(AddressScannerTest, MailboxScannerEmptiesTheSkipSet) {
    CVRFC2822Scanner s(std::string("a@b"));
    ASSERT_TRUE(s.charactersToBeSkipped().has_value());
    std::u16string d, l, h;
    s.scanRFC2822EmailAddressIntoDisplayName(&d, &l, &h);
    EXPECT_FALSE(s.charactersToBeSkipped().has_value());
}

TEST(AddressScannerTest, AddrSpecAngleAndGroup) {
    {
        auto s = headerScanner("john (c) @ (d) example.com rest");
        std::u16string local, domain;
        EXPECT_TRUE(s.scanAddrSpecIntoLocalName(&local, &domain));
        EXPECT_EQ(u8(local), "john");
        EXPECT_EQ(u8(domain), "example.com");
        EXPECT_EQ(s.scanLocation(), 27u);  // trailing comment and space belong to the domain
    }
    {
        auto s = headerScanner("john example.com");
        // Starts out non-empty to show that a failed scan clears the output instead of leaving the
        // old text.
        std::u16string local = u"x", domain;
        ns::Error error;
        EXPECT_FALSE(s.scanAddrSpecIntoLocalName(&local, &domain, &error));
        EXPECT_EQ(error.code, kCVMalformedAddrSpec);
        EXPECT_EQ(local, u"");
        EXPECT_EQ(s.scanLocation(), 0u);
    }
    {
        auto s = headerScanner("john@,");
        std::u16string local, domain;
        ns::Error error;
        EXPECT_FALSE(s.scanAddrSpecIntoLocalName(&local, &domain, &error));
        EXPECT_EQ(error.code, kCVMalformedAddrSpec);
        EXPECT_EQ(s.scanLocation(), 0u);
    }
    {
        // Called directly, the angle scan names the unclosed bracket in its code, whereas the
        // mailbox scan reports the same kind of input with code 0.
        auto s = headerScanner("<a@b");
        std::u16string local, domain;
        ns::Error error;
        EXPECT_FALSE(s.scanAngularAddrSpecIntoLocalName(&local, &domain, &error));
        EXPECT_EQ(error.code, kCVUnclosedAngularBracket);
        EXPECT_EQ(s.scanLocation(), 0u);
    }
    {
        // Members come back as raw text, leading space included; the semicolon is consumed but
        // belongs to neither the members nor the remainder.
        auto s = headerScanner("Friends: a@b, \"C\" <c@d>; rest");
        std::u16string name, members;
        EXPECT_TRUE(s.scanGroupIntoGroupName(&name, &members));
        EXPECT_EQ(u8(name), "Friends");
        EXPECT_EQ(u8(members), " a@b, \"C\" <c@d>");
        EXPECT_EQ(u8(s.remainder()), " rest");
    }
    {
        auto s = headerScanner("Friends: a@b");
        ns::Error error;
        EXPECT_FALSE(s.scanGroupIntoGroupName(nullptr, nullptr, &error));
        EXPECT_EQ(error.code, kCVMalformedGroup);
        EXPECT_EQ(s.scanLocation(), 0u);
    }
    {
        // Without a colon the text is simply no group: false with code 0, unlike the missing
        // semicolon above, which is an error.
        auto s = headerScanner("John <j@x>");
        ns::Error error;
        EXPECT_FALSE(s.scanGroupIntoGroupName(nullptr, nullptr, &error));
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(s.scanLocation(), 0u);
    }
}

// Whatever the input, every mailbox scan moves forward and the list reader ends.
TEST(AddressScannerTest, ArbitraryInputAlwaysProgresses) {
    const std::u16string alphabet = u"<>(),:;@\\\"=?._ aQBb\r\n\t\u00e9\u20ac";
    uint32_t seed = 12345;
    // The fixed seed repeats the same texts on each run. The unsigned product wraps at 32 bits by
    // definition, and the higher bits are used because the low bits of such a generator repeat
    // quickly.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int round = 0; round < 3000; ++round) {
        std::u16string text;
        const int length = static_cast<int>(next() % 24);
        for (int i = 0; i < length; ++i) text += alphabet[next() % alphabet.size()];
        const std::string utf8 = ns::utf16ToUtf8(text);
        CVRFC2822Scanner s(text);
        s.setCharactersToBeSkipped(std::nullopt);
        int scans = 0;
        while (!s.isAtEnd()) {
            const std::size_t before = s.scanLocation();
            std::u16string d, l, h, inv;
            ns::Error error;
            ASSERT_TRUE(s.scanRFC2822EmailAddressIntoDisplayName(&d, &l, &h, &inv, &error)) << utf8;
            ASSERT_GT(s.scanLocation(), before) << utf8;
            if (CVHasError(error)) s.advance(1);  // past the comma it stopped on
            // Texts have at most 23 characters and each pass moves at least one, so 100 is out of
            // reach unless the loop is stuck.
            ASSERT_LT(++scans, 100) << utf8;
        }
    }
}
