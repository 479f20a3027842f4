// sync, check mail and the traffic log through a running mailhost with the built bundle loaded,
// against a Dovecot server of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/foundation/PropertyList.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"
#include "tests/support/imap-peers/DovecotPeer.h"

namespace {

class SyncCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer_.started()) GTEST_SKIP() << peer_.whyNot();
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail_, {"INBOX"}, 0);
        options.account = "Work";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail_);
        const std::string passwordFile = home_.file("work-password");
        const ns::Dictionary account = peer_.accountEntry(passwordFile);
        ASSERT_TRUE(
            ns::writePropertyListFile(mail_ + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)})));
        auto filler = mail::IMAPConnection::make();
        ns::Error error;
        ASSERT_TRUE(filler->connectAndLogin({.host = "127.0.0.1",
                                             .port = peer_.port(),
                                             .user = peer_.user(),
                                             .password = peer_.password(),
                                             .displayName = "filler"},
                                            &error))
            << error.message;
        for (const char* subject : {"Quarterly figures", "Lunch on Friday"})
            ASSERT_TRUE(filler->append("INBOX",
                                       std::string("From: a@example.org\r\nSubject: ") + subject + "\r\nMessage-ID: <" +
                                           subject[0] + "@example.org>\r\n\r\nHello\r\n",
                                       {"\\Seen"}, 1700000000));
        filler->logout();
    }
    cvtest::DovecotPeer peer_;
    cvtest::TestHome home_{"cv-imapsync-"};
    std::string mail_;
};

TEST_F(SyncCommandsTest, SyncFillsTheLibraryFromTheServerAndTheTrafficLogShowsNumberedLines) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "get \"subject\" of message 1", "get \"subject\" of message 2",
                       "imap \"Work\" traffic on", "sync \"INBOX\"", "log 20", "check mail",
                       "imap \"Work\" traffic sideways", "imap \"Nobody\" traffic on", "sync \"Nowhere\"", "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[0]["result"]["added"].integerValue(), 2);
    EXPECT_EQ(replies[1]["result"].stringValue(), "Quarterly figures") << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[2]["result"].stringValue(), "Lunch on Friday") << ns::toJSON(replies[2]);
    EXPECT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    EXPECT_EQ(replies[4]["result"]["added"].integerValue(), 0);
    bool select = false, answer = false;
    for (const auto& line : replies[5]["result"].asArray()) {
        const std::string text = line.stringValue();
        EXPECT_EQ(text.find(peer_.password()), std::string::npos);
        select |= text.find(") -> Work: <INBOX> ") != std::string::npos && text.find("SELECT") != std::string::npos;
        answer |= text.find(" Work -> Mail(0x") != std::string::npos;
    }
    EXPECT_TRUE(select && answer) << ns::toJSON(replies[5]);
    EXPECT_TRUE(replies[6]["ok"].boolValue()) << ns::toJSON(replies[6]);
    EXPECT_EQ(replies[6]["result"]["added"].integerValue(), 0);
    for (size_t i : {7, 8, 9}) EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
}

TEST_F(SyncCommandsTest, ServerMessagesListsEachServerCopyThroughAConnectionOfItsOwn) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "server messages \"INBOX\"", "sync \"INBOX\"", "server messages \"Nowhere\"",
                       "server sideways", "server messages", "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    const ns::Array copies = replies[1]["result"].asArray();
    ASSERT_EQ(copies.size(), 2u) << ns::toJSON(replies[1]);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(copies[i]["uid"].integerValue(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(copies[i]["flags"], ns::Value(ns::Array{ns::Value("\\Seen")}));
        EXPECT_EQ(copies[i]["internalDate"].integerValue(), 1700000000);
        EXPECT_GT(copies[i]["size"].integerValue(), 0);
        EXPECT_EQ(copies[i]["X-Corvane"].stringValue(), "");
    }
    EXPECT_TRUE(replies[2]["ok"].boolValue()) << "the account's own connection still has its mailbox";
    for (size_t i : {3, 4, 5}) EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
}

}  // namespace
