// The server road through a running mailhost with the built bundle loaded: a tag change of a
// message of an IMAP account leaves one update record, and a disabled controller sends nothing.
#include <gtest/gtest.h>

#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

// Runs one scripted host session against an IMAP account whose mail store is generated on the
// spot, then checks the answers. The fixture puts three messages, the bundle and the account list
// into a temporary home, all before the host starts. Replies are read by the position of their
// command in the script, so adding or moving a command shifts the indexes used in the checks.
class RemoteCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail_, {"INBOX"}, 3);
        options.account = "Work";
        ASSERT_EQ(emlxgen::generate(options).size(), 3u);
        mailhosttest::installBundle(mail_);
        // The folder equals options.account above, which ties this IMAP entry to the generated
        // messages.
        ns::Dictionary account{{"kind", ns::Value("IMAP")},
                               {"name", ns::Value("Work")},
                               {"folder", ns::Value("Work")},
                               {"host", ns::Value("127.0.0.1")}};
        ASSERT_TRUE(
            ns::writePropertyListFile(mail_ + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)})));
    }
    cvtest::TestHome home_{"cv-remotecmds-"};
    std::string mail_;
};

TEST_F(RemoteCommandsTest, ATaggedIMAPMessageLeavesOneUpdateRecordAndADisabledStartSendsNothing) {
    const auto replies =
        mailhosttest::scriptReplies(home_.path(), {"setting \"logIMAPupdating\" to true", "account \"Work\"",
                                                   "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]", "idle",
                                                   "remote status", "remote disable", "remote start", "idle", "log 40",
                                                   "remote enable", "account \"Nobody\"", "remote sideways", "quit"});
    EXPECT_EQ(replies[1]["result"]["class"].stringValue(), "MFIMAPAccount");
    EXPECT_FALSE(replies[1]["result"]["isGmailAccount"].boolValue());
    const ns::Value status = replies[4]["result"];
    EXPECT_EQ(status["countAwaitingUpdate"].integerValue(), 1);
    ASSERT_EQ(status["updates"].asArray().size(), 1u) << ns::toJSON(status);
    const ns::Value record = status["updates"].asArray()[0];
    EXPECT_EQ(record["action"].stringValue(), "append");
    // The record names the message the script tagged, message 1, and carries its id as text.
    EXPECT_EQ(record["libraryID"].stringValue(), "1");
    EXPECT_NE(record["tagData"].stringValue().find("Alpha"), std::string::npos);
    // One disable makes one hold, and the single enable later in the script brings the count back
    // to 0.
    EXPECT_EQ(replies[5]["result"]["holds"].integerValue(), 1);
    bool disabled = false;
    // The start was sent while that hold stood. Its own reply is not checked, so the proof is
    // looked for in the log lines fetched after the second idle.
    for (const auto& line : replies[8]["result"].asArray())
        disabled |= line.stringValue().find("RemoteTagUpdateController disabled (1)") != std::string::npos;
    EXPECT_TRUE(disabled) << ns::toJSON(replies[8]);
    EXPECT_EQ(replies[9]["result"]["holds"].integerValue(), 0);
    // An unknown account and an unknown remote subcommand both have to answer as failures.
    EXPECT_FALSE(replies[10]["ok"].boolValue());
    EXPECT_FALSE(replies[11]["ok"].boolValue());
}

}  // namespace
