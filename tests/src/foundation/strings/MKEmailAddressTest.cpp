/*
 * Checks how MKEmailAddress objects are read from header text and written back. The list reader
 * decodes encoded words, while the single-address reader keeps them as written until a display
 * name is asked for. From its parts an address gives a plain readable form and an escaped, encoded
 * form for headers; the header form also feeds the digest and can be read back by the list reader.
 * Entries holding only unreadable text follow rules of their own in lists, equality, copies and
 * digests.
 */
#include <gtest/gtest.h>

#include "src/foundation/headers/MKEmailAddress.h"

namespace {

using Field = MKEmailAddress::Field;

// Empty braces stand for an absent field, not for an empty string.
struct Expected {
    Field comment, user, domain, invalid;
};

void expectList(const std::string& header, const std::vector<Expected>& expected) {
    SCOPED_TRACE(header);
    const auto list = MKEmailAddress::emailAddressesFromHeaderValue(header);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& a = *(*list)[i];
        EXPECT_EQ(a.addressComment(), expected[i].comment) << i;
        EXPECT_EQ(a.userName(), expected[i].user) << i;
        EXPECT_EQ(a.domain(), expected[i].domain) << i;
        EXPECT_EQ(a.invalidHeaderString(), expected[i].invalid) << i;
    }
}

}  // namespace

TEST(MKEmailAddressTest, HeaderValues) {
    expectList("John Smith <john@example.com>, jane@example.org",
               {{"John Smith", "john", "example.com", {}}, {{}, "jane", "example.org", {}}});
    expectList("=?utf-8?q?J=C3=B6rg?= <j@x.de>", {{"Jörg", "j", "x.de", {}}});
    expectList("a@b.c, John <john@x.com, c@d.e",
               {{{}, "a", "b.c", {}}, {{}, {}, {}, "John <john@x.com"}, {{}, "c", "d.e", {}}});
    expectList("a@b.com stray words, c@d.e", {{{}, "a", "b.com", {}}});  // the error ends the list
    expectList("Friends: x@y.z;, \"Last, First\" <lf@q.org>", {{"Last, First", "lf", "q.org", {}}});
    expectList("Undisclosed recipients:;", {});
    expectList("   \r\n  ", {});
    expectList("", {});
    // No header gives no list, while an empty or blank header gives a list with no entries.
    EXPECT_EQ(MKEmailAddress::emailAddressesFromHeaderValue(std::nullopt), std::nullopt);
}

TEST(MKEmailAddressTest, CommentedAddressKeepsEncodedWordsRaw) {
    // Encoded words inside quotes or after plain words reach the comment as written; the list
    // reader decodes them.
    for (const std::string header : {"\"=?utf-8?q?J=C3=B6rg?=\" <j@x.de>", "Herr =?utf-8?q?J=C3=B6rg?= <j@x.de>"}) {
        const auto raw = MKEmailAddress::withCommentedAddress(header);
        EXPECT_NE(raw->addressComment()->find("=?utf-8?q?J=C3=B6rg?="), std::string::npos);
        const auto list = MKEmailAddress::emailAddressesFromHeaderValue(header);
        ASSERT_TRUE(list && list->size() == 1);
        EXPECT_EQ((*list)[0]->addressComment(), raw->displayName());
        EXPECT_NE((*list)[0]->addressComment()->find("Jörg"), std::string::npos);
    }
    const auto a = MKEmailAddress::withCommentedAddress(std::string("Herr =?utf-8?q?J=C3=B6rg?= <j@x.de>"));
    EXPECT_EQ(a->commentedAddress(), "Herr =?utf-8?q?J=C3=B6rg?= <j@x.de>");
    EXPECT_EQ(a->displayName(), "Herr Jörg");

    const auto empty = MKEmailAddress::withCommentedAddress(std::nullopt);
    EXPECT_EQ(empty->addressComment(), std::nullopt);
    EXPECT_EQ(empty->userAtDomain(), std::nullopt);
    // Unlike the list reader, this one does not keep the unreadable text as invalid.
    const auto unreadable = MKEmailAddress::withCommentedAddress(std::string("<broken"));
    EXPECT_EQ(unreadable->commentedAddress(), std::nullopt);
    EXPECT_EQ(unreadable->invalidHeaderString(), std::nullopt);
}

// Only the RFC 2822 form is quoted, escaped and encoded. For Zoë "Z" the comment becomes a Latin-1
// encoded word, ë giving =EB and the space _, its quotes get backslashes, and the whole is put in
// quotes. Ł is not in Latin-1, so that name goes out as ISO-8859-2, where the letter is A3.
TEST(MKEmailAddressTest, Forms) {
    struct {
        const char* name;
        Field comment, user, domain;
        Field userAtDomain, commented, display, rfc2822;
    } cases[] = {
        {"plain", "John", "john", "x.com", "john@x.com", "John <john@x.com>", "John", "\"John\" <john@x.com>"},
        {"no comment", {}, "john", "x.com", "john@x.com", "john@x.com", "john@x.com", "john@x.com"},
        {"quotes escaped", "The \"Boss\"", "b", "x.com", "b@x.com", "The \"Boss\" <b@x.com>", "The \"Boss\"",
         "\"The \\\"Boss\\\"\" <b@x.com>"},
        {"backslash escaped", "a\\", "b", "x.com", "b@x.com", "a\\ <b@x.com>", "a\\", "\"a\\\\\" <b@x.com>"},
        {"non-ascii comment", "Zoë", "z", "x.com", "z@x.com", "Zoë <z@x.com>", "Zoë",
         "\"=?iso-8859-1?Q?Zo=EB?=\" <z@x.com>"},
        {"non-ascii comment with quote", "Zoë \"Z\"", "z", "x.com", "z@x.com", "Zoë \"Z\" <z@x.com>", "Zoë \"Z\"",
         "\"=?iso-8859-1?Q?Zo=EB_\\\"Z\\\"?=\" <z@x.com>"},
        {"beyond latin-1", "Łukasz", "l", "x.pl", "l@x.pl", "Łukasz <l@x.pl>", "Łukasz",
         "\"=?iso-8859-2?Q?=A3ukasz?=\" <l@x.pl>"},
        {"comment without user", "Team", {}, "x.com", {}, {}, "Team", "\"Team\""},
        {"nothing", {}, {}, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MKEmailAddress a(c.comment, c.user, c.domain);
        EXPECT_EQ(a.userAtDomain(), c.userAtDomain);
        EXPECT_EQ(a.commentedAddress(), c.commented);
        EXPECT_EQ(a.displayName(), c.display);
        EXPECT_EQ(a.rfc2822Representation(), c.rfc2822);
        // Validity does not require a user or a domain: even the address with no parts at all is
        // valid.
        EXPECT_TRUE(a.isValid());
    }
}

// The quotes in the written form keep the comma in "Doe, John" from splitting the list and "(PL)"
// from being dropped as a comment.
TEST(MKEmailAddressTest, WrittenFormsReadBack) {
    for (const char* comment : {"The \"Boss\"", "a\\", "Zoë \"Z\"", "Doe, John", "Łukasz (PL)"}) {
        const MKEmailAddress a(comment, "u", "x.org");
        const auto list = MKEmailAddress::emailAddressesFromHeaderValue(a.rfc2822Representation());
        ASSERT_TRUE(list && list->size() == 1) << comment;
        // The quoted content is read back unescaped and then decoded.
        EXPECT_EQ((*list)[0]->addressComment(), comment);
        EXPECT_EQ((*list)[0]->userAtDomain(), "u@x.org");
    }
}

// An address without a header form is left out rather than written as a gap, and if none remain
// the result is absent, not an empty string. The separator is a bare comma.
TEST(MKEmailAddressTest, ListForm) {
    const auto a = MKEmailAddress::addressWithComment("A", "a", "x.com");
    const auto b = MKEmailAddress::addressWithComment({}, "b", "y.com");
    const auto bad = MKEmailAddress::withInvalidHeaderString("junk");
    EXPECT_EQ(MKEmailAddress::rfc2822RepresentationForAddresses({}), std::nullopt);
    EXPECT_EQ(MKEmailAddress::rfc2822RepresentationForAddresses({bad}), std::nullopt);
    EXPECT_EQ(MKEmailAddress::rfc2822RepresentationForAddresses({a, bad, b}), "\"A\" <a@x.com>,b@y.com");
}

TEST(MKEmailAddressTest, EqualityHashCopyAndDescription) {
    const MKEmailAddress a("A", "a", "x.com"), same("A", "a", "x.com"), other("B", "a", "x.com");
    EXPECT_TRUE(a.isEqual(same));
    EXPECT_TRUE(a.isEqualTo(same));
    EXPECT_EQ(a.hash(), same.hash());
    EXPECT_FALSE(a.isEqual(other));

    const MKEmailAddress noDomain("A", "a", {});
    // An address without a domain is not equal even to itself, so a search by isEqual cannot find
    // it.
    EXPECT_FALSE(noDomain.isEqual(noDomain));
    EXPECT_EQ(noDomain.hash(), 0u);
    const auto bad1 = MKEmailAddress::withInvalidHeaderString("one");
    const auto bad2 = MKEmailAddress::withInvalidHeaderString("two");
    EXPECT_FALSE(bad1->isEqual(*bad2));
    // A copy does not carry the invalid text over.
    EXPECT_EQ(bad1->copy()->invalidHeaderString(), std::nullopt);
    EXPECT_TRUE(a.copy()->isEqual(a));

    EXPECT_NE(a.description().find("> A <a@x.com>"), std::string::npos);
    EXPECT_EQ(a.description().rfind("<MKEmailAddress: 0x", 0), 0u);
    EXPECT_NE(bad1->description().find("(INVALID) one"), std::string::npos);
}

TEST(MKEmailAddressTest, Digests) {
    const MKEmailAddress a("A", "a", "x.com"), same("A", "a", "x.com");
    const auto d = a.digest();
    ASSERT_TRUE(d.has_value());
    // 12 Base64 characters carry 72 bits, the first 9 bytes of the hash, which is why no padding
    // appears.
    EXPECT_EQ(d->size(), 12u);
    EXPECT_EQ(d->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(same.digest(), d);
    // The digest hashes the written header form, so a change to quoting or encoding there also
    // changes the digests of the addresses it touches.
    EXPECT_EQ(d, MKEshortSHAHashString("\"A\" <a@x.com>"));
    EXPECT_NE(MKEmailAddress("B", "a", "x.com").digest(), d);
    // Unreadable entries have no header form to hash, so their raw text takes its place.
    EXPECT_EQ(MKEmailAddress::withInvalidHeaderString("junk")->digest(), MKEshortSHAHashString("junk"));
    EXPECT_EQ(MKEmailAddress().digest(), std::nullopt);

    // SHA-256("abc") = ba7816bf8f01cfea…; its path-safe Base64 starts "ungWv48Bz_pB".
    EXPECT_EQ(MKEshortSHAHashString("abc"), "ungWv48Bz_pB");
    EXPECT_EQ(MKEshortSHAHashString(std::string("abc\0def", 7)), "ungWv48Bz_pB");  // up to the zero byte
}
