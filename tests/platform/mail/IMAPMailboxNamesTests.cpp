// Mailbox names between the server's form and the one shown: decoded, encoded back to the same
// bytes, and refused where a name could not be a folder of the account.
#include <gtest/gtest.h>

#include "platform/mail/imap/IMAPMailboxNames.h"

namespace {

TEST(IMAPMailboxNamesTest, ServerNamesAreShownDecodedAndSentBackAsTheServerWroteThem) {
    struct Case {
        const char* wire;
        char delimiter;
        const char* shown;
    };
    const Case cases[] = {
        {"INBOX", '.', "INBOX"},
        {"Entw&APw-rfe", '.', "Entw\u00fcrfe"},
        {"&BBIERQQ+BDQETwRJBDgENQ-", '/', "\u0412\u0445\u043e\u0434\u044f\u0449\u0438\u0435"},
        {"&ZeVnLIqe-", '.', "\u65e5\u672c\u8a9e"},
        {"R&-D", '/', "R&D"},
        {"&2D3eAA-", '/', "\U0001F600"},  // outside the basic plane: a surrogate pair
        {"Projects.2026", '.', "Projects/2026"},
        {"Projects/2026/Q1", '/', "Projects/2026/Q1"},
        {"Kunden/Entw&APw-rfe", '/', "Kunden/Entw\u00fcrfe"},
        {"v1.2", '/', "v1.2"},
        {"a~b", 0, "a~b"},
        {"a&-&-", '/', "a&&"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(mail::shownMailboxName(c.wire, c.delimiter), std::optional<std::string>(c.shown));
        EXPECT_EQ(mail::wireMailboxName(c.shown, c.delimiter), std::optional<std::string>(c.wire));
    }
}

TEST(IMAPMailboxNamesTest, NamesThatCannotBeAFolderOrAreNotModifiedUTF7AreRefused) {
    struct Case {
        const char* wire;
        char delimiter;
    };
    const Case cases[] = {
        {"..", '/'},        {"a/../b", '/'}, {"a//b", '/'},  {".", 0},
        {"a/b", '.'},       {"/etc", '/'},   {"R&D", '/'},   {"&AGEAYgBj-", '/'},  // "abc" shifted
        {"&APw", '/'},      {"&AP-", '/'},   {"&2D0-", '/'}, {"Entw\xc3\xbcrfe", '/'},
        {"tab\there", '/'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(mail::shownMailboxName(c.wire, c.delimiter), std::nullopt);
    }
    // A shown name whose level holds the server's delimiter would name another mailbox.
    EXPECT_EQ(mail::wireMailboxName("v1.2", '.'), std::nullopt);
    EXPECT_EQ(mail::wireMailboxName("Projects/2026", 0), std::nullopt);
    EXPECT_EQ(mail::wireMailboxName("bad\xff", '/'), std::nullopt);
}

}  // namespace
