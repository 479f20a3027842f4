// The read-line scanners of Gmail items and the UIDPLUS test mode's rewrite.
#include <gtest/gtest.h>

#include "src/remotesync/CVGmailScanners.h"

namespace {

TEST(GmailScannerTest, TopLevelItemsAreTakenAndEverythingElseIsLeft) {
    struct Case {
        std::string line;
        std::string id;
        std::string withoutId;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"* 3 FETCH (UID 9 X-GM-MSGID 1278455344230334865 X-GM-LABELS (\\Inbox \"My Label\") FLAGS (\\Seen))\r\n",
         "1278455344230334865",
         "* 3 FETCH (UID 9 X-GM-LABELS (\\Inbox \"My Label\") FLAGS (\\Seen))\r\n",
         {"\\Inbox", "My Label"}},
        // The id last: the space before it goes, the parenthesis stays.
        {"* 3 FETCH (UID 9 X-GM-MSGID 55)\r\n", "55", "* 3 FETCH (UID 9)\r\n", {}},
        // An escaped quote inside a quoted label keeps its backslash and does not end it.
        {"* 1 FETCH (X-GM-MSGID 7 X-GM-LABELS (\"a \\\"b\\\" c\" \"\\\\Starred\" Z&APw-rich))\r\n",
         "7",
         "* 1 FETCH (X-GM-LABELS (\"a \\\"b\\\" c\" \"\\\\Starred\" Z&APw-rich))\r\n",
         {"a \\\"b\\\" c", "\\\\Starred", "Zürich"}},
        // The words inside a subject, a nested list or a literal are no items.
        {"* 2 FETCH (ENVELOPE (\"d\" \"X-GM-MSGID 5\" NIL) UID 4)\r\n", "", "", {}},
        {"* 2 FETCH (BODY[HEADER.FIELDS (X-GM-MSGID)] {20}\r\n", "", "", {}},
        {"* 2 FETCH (UID 4 BODY[] {20}\r\n", "", "", {}},
        {"A1 OK X-GM-MSGID 5 done\r\n", "", "", {}},
        {"* 2 FETCH (X-GM-MSGID 12ab UID 4)\r\n", "", "", {}},
        // A line that is not UTF-8 text gives nothing.
        {std::string("* 2 FETCH (X-GM-MSGID 9 X-GM-LABELS (\xff\xfe))\r\n"), "", "", {}},
    };
    for (const Case& c : cases) {
        std::string rest;
        EXPECT_EQ(CVScanForGmailMsgId(c.line, &rest), c.id) << c.line;
        EXPECT_EQ(rest, c.withoutId.empty() ? c.line : c.withoutId) << c.line;
        EXPECT_EQ(CVScanForGmailLabels(rest, nullptr), c.labels) << c.line;
    }
}

TEST(GmailScannerTest, ALineThatContinuesAFetchResponseAfterALiteralIsReadFromItsStart) {
    // What follows "BODY[HEADER] {n}" and the literal's bytes: the rest of the item list.
    const std::string line = " X-GM-MSGID 88 X-GM-LABELS (\\Inbox Work))\r\n";
    std::string rest;
    EXPECT_EQ(CVScanForGmailMsgId(line, &rest, true), "88");
    EXPECT_EQ(rest, " X-GM-LABELS (\\Inbox Work))\r\n");
    EXPECT_EQ(CVScanForGmailLabels(rest, nullptr, true, true), (std::vector<std::string>{"\\Inbox", "Work"}));
    // Not known as a continuation, the same line is no FETCH line.
    EXPECT_EQ(CVScanForGmailMsgId(line, &rest), "");
    // A continuation still skips what a quoted string or a further literal holds.
    EXPECT_EQ(CVScanForGmailMsgId(" FLAGS (\\Seen) BODY[TEXT] {12}\r\n", &rest, true), "");
    EXPECT_EQ(CVScanForGmailMsgId(" ENVELOPE (\"X-GM-MSGID 5\"))\r\n", &rest, true), "");
}

TEST(GmailScannerTest, LabelsWithoutTheirPolicyBitAreNotRead) {
    std::string rest;
    const std::string line = "* 1 FETCH (X-GM-LABELS (\\Inbox) UID 3)\r\n";
    EXPECT_TRUE(CVScanForGmailLabels(line, &rest, false).empty());
    EXPECT_EQ(rest, line);
    EXPECT_EQ(CVScanForGmailLabels(line, &rest, true), std::vector<std::string>{"\\Inbox"});
    EXPECT_EQ(rest, "* 1 FETCH (UID 3)\r\n");
}

TEST(GmailScannerTest, TheTestModeHidesUIDPLUSAndTheOwnAppendsResponseCode) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"A7 OK [APPENDUID 38505 3955] Append done\r\n", "A7 OK APPEND completed\r\n"},
        {"A7 NO [OVERQUOTA] full\r\n", std::nullopt},
        {"A8 OK [APPENDUID 1 2] other command\r\n", std::nullopt},
        {"* CAPABILITY IMAP4rev1 UIDPLUS IDLE\r\n", "* CAPABILITY IMAP4rev1 IDLE\r\n"},
        {"* OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS] ready\r\n", "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"},
        {"* 1 FETCH (ENVELOPE (\"UIDPLUS \"))\r\n", std::nullopt},
    };
    for (const auto& [line, rewritten] : cases) EXPECT_EQ(CVMimicNoUIDPlusLine(line, "A7"), rewritten) << line;
}

}  // namespace
