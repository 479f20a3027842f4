// A rule's read and flagged marks are the library's: the host's own marks (received mail) and the
// plug-in's unmarks through the message store (Apply Rules) reach the Envelope Index row and the
// message file, and a restarted host shows them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

// Checks that marks set and cleared by rules end up in the two places that keep them, and that a
// new host session reads them back. One session prepares message 2, adds a marking and an
// unmarking rule, receives a message and applies the rules to message 2. rowFlags() and
// fileFlags() then read the database row and the message file without the host, and a second
// session asks the host itself.
constexpr int64_t kRead = 0x1;
// Together the two bits make the mask 0x11, which keeps other flags in the same number out of the
// comparison.
constexpr int64_t kFlagged = 0x10;

class RuleMarksTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        messages_ = emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        ASSERT_EQ(messages_.size(), 10u);
        mailhosttest::installBundle(mail_);
        ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    // Each call is a host session of its own, so a second call sees what the first one stored.
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        return mailhosttest::repliesAfterAccountsLoad(home_.path(), std::move(lines));
    }
    // The message id is the ROWID of its row. The database is opened read-only, so looking at it
    // leaves it as the host wrote it.
    int64_t rowFlags(int64_t id) const {
        const auto rows =
            cvtest::sqliteRows(mail_ + "/V5/MailData/Envelope Index",
                               "SELECT flags FROM messages WHERE ROWID = " + std::to_string(id), SQLITE_OPEN_READONLY);
        return rows.size() == 1 ? std::stoll(rows[0][0]) : -1;
    }
    // The flags the message file's property list holds, -1 without a file.
    int64_t fileFlags(int64_t id) const {
        const std::string name = std::to_string(id) + ".emlx";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mail_ + "/V5"))
            if (entry.path().filename() == name) {
                std::ifstream in(entry.path());
                const std::string bytes{std::istreambuf_iterator<char>(in), {}};
                // The first line of an .emlx file is the byte count of the message, and the
                // property list follows that message. With "120" as the first line the newline is
                // at index 3, so the list starts at 3 + 1 + 120 = 124. stoull stops at the newline
                // and so reads just the count.
                const std::string plist = bytes.substr(bytes.find('\n') + 1 + std::stoull(bytes));
                auto value = ns::propertyListFromData(std::string_view(plist));
                return value ? (*value)["flags"].integerValue() : -1;
            }
        return -1;
    }
    cvtest::TestHome home_{"cv-rule-marks-"};
    std::string mail_;
    std::vector<emlxgen::Message> messages_;
};

TEST_F(RuleMarksTest, MarksAndUnmarksOfRulesSurviveARestart) {
    const std::string boss = home_.path() + "/boss.eml";
    std::ofstream(boss) << "From: The Boss <boss@example.org>\nTo: me@example.org\nSubject: Figures\n"
                           "Message-ID: <figures@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\nNumbers.\n";
    const std::string mark =
        R"({"RuleId": "R1", "RuleName": "boss", "Criteria": [{"Header": "From", "Expression": "boss@example.org"}],)"
        R"( "MarkRead": true, "MarkFlagged": true})";
    // The subject comes from the generated data, so toJSON adds its quotes and escapes. Index 1 is
    // message 2, the one the script selects. The unmark values are the text "YES", where the other
    // rule uses JSON true.
    const std::string unmark = R"({"RuleId": "R2", "RuleName": "unmark", "Criteria": [{"Header": "Subject", )"
                               R"("Expression": )" +
                               ns::toJSON(ns::Value(messages_[1].subject)) +
                               R"(}], "MarkUnread": "YES", "MarkUnflagged": "YES"})";
    // Message 2 is first made read and given a flag colour, so that the unmarking rule has
    // something to clear. Both rules must be added before the receive and the menu command that
    // use them.
    const auto first = run({
        "set \"read status\" of message 2 to true",
        "set \"flag colour\" of message 2 to 0",
        "rule add " + mark,
        "rule add " + unmark,
        "receive \"Local\" \"" + boss + "\"",
        "select \"INBOX\" 2",
        "menu \"Message\" \"Apply Rules\"",
    });
    for (size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(first[i]["ok"].boolValue()) << i << ns::toJSON(first[i]);

    const ns::Array& received = first[4]["result"]["received"].asArray();
    ASSERT_EQ(received.size(), 1u) << ns::toJSON(first[4]);
    const int64_t arrived = received[0].integerValue();

    // Kept where the host keeps them: the library row and the message file.
    struct Case {
        int64_t id;
        int64_t marks;
    } cases[] = {{arrived, kRead | kFlagged}, {2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(rowFlags(c.id) & (kRead | kFlagged), c.marks);
        EXPECT_EQ(fileFlags(c.id) & (kRead | kFlagged), c.marks);
    }

    const std::string id = std::to_string(arrived);
    const auto second = run({"get \"read status\" of message " + id, "get \"flag colour\" of message " + id,
                             "get \"read status\" of message 2", "get \"flag colour\" of message 2"});
    EXPECT_EQ(second[0]["result"], ns::Value(true)) << ns::toJSON(second[0]);
    // A flag colour of -1 means no flag, as the last check shows for message 2. The rule names no
    // colour, so any other value will do here.
    EXPECT_NE(second[1]["result"], ns::Value(int64_t{-1})) << ns::toJSON(second[1]);
    EXPECT_EQ(second[2]["result"], ns::Value(false)) << ns::toJSON(second[2]);
    EXPECT_EQ(second[3]["result"], ns::Value(int64_t{-1})) << ns::toJSON(second[3]);
}

}  // namespace
