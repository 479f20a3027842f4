// The debug items of a tag mailbox's context menu, run in mailhost on a generated store with the
// bundle loaded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

constexpr time_t kOldTime = 1000000000;  // 2001, long before any run of the test

time_t modificationTime(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

class MailboxDebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        auto options = mailhosttest::mailStoreOptions(mail_);
        options.headerTagShare = 0;
        options.plistTagShare = 0;
        messages_ = emlxgen::generate(options);
        ASSERT_GE(messages_.size(), 6u);
        // Every message unread and not deleted but message 5, which is read; message 4 a copy of
        // message 3 (the same Message-ID digest).
        const std::string index = mail_ + "/V5/MailData/Envelope Index";
        for (const char* change :
             {"UPDATE messages SET flags = flags & ~3", "UPDATE messages SET flags = flags | 1 WHERE ROWID = 5",
              "UPDATE messages SET message_id = (SELECT message_id FROM messages WHERE ROWID = 3) "
              "WHERE ROWID = 4"})
            cvtest::sqliteRows(index, change, SQLITE_OPEN_READWRITE);
        mailhosttest::installBundle(mail_);
        ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        return mailhosttest::repliesAfterAccountsLoad(home_.path(), std::move(lines));
    }
    cvtest::TestHome home_{"cv-mailbox-log-"};
    std::string mail_;
    std::vector<emlxgen::Message> messages_;
};

TEST_F(MailboxDebugLogTest, LogSearchResultsCountsWhatTheCountHoldsAndTouchesThoseFiles) {
    const auto tagging = run({"set \"Corvane Keywords\" of message 3 to [\"Work\"]",
                              "set \"Corvane Keywords\" of message 4 to [\"Work\"]",
                              "set \"Corvane Keywords\" of message 5 to [\"Work\"]"});
    for (const auto& reply : tagging) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);

    // The count engine holds no copy of a message it holds (4 is one of 3), and a tag mailbox counts
    // the read message 5 too: two messages, and only their files are touched.
    for (const auto& message : messages_) {
        const struct utimbuf old { kOldTime, kOldTime };
        ASSERT_EQ(::utime(message.path.c_str(), &old), 0) << message.path;
    }
    const auto replies = run({
        "idle",  // the count engine has collected the library's messages
        "context-menu mailbox \"CVKeyword://Work\"",
        "context-menu mailbox \"CVKeyword://Work\" \"Corvane Debug: Log Search Results\"",
        "idle",
        "log 400",
    });
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    bool offered = false;
    for (const auto& item : replies[1]["result"]["items"].asArray())
        offered = offered || item["title"].stringValue() == "Corvane Debug: Log Search Results";
    EXPECT_TRUE(offered) << ns::toJSON(replies[1]);
    ASSERT_TRUE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);

    std::string found;
    for (const auto& line : replies[4]["result"].asArray())
        if (line.stringValue().find("Messages Found In active accounts for mailbox Work") != std::string::npos)
            found = line.stringValue();
    EXPECT_NE(found.find("2 Messages Found In active accounts for mailbox Work  took"), std::string::npos)
        << ns::toJSON(replies[4]);
    for (const auto& message : messages_) {
        SCOPED_TRACE(message.libraryID);
        const bool counted = message.libraryID == 3 || message.libraryID == 5;
        EXPECT_EQ(modificationTime(message.path) != kOldTime, counted) << message.path;
    }
}

}  // namespace
