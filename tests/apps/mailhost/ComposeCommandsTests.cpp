// Composing, saving drafts and sending with the built bundle loaded, driven by mailhost --script:
// what the stored draft and the Sent copy carry of the composer's tags.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

// Runs scripted mailhost sessions that compose, tag, send and save messages, then opens the
// resulting .emlx files to see which X-Corvane headers they hold. The script's replies give the
// ids of the stored messages, and headersOfFile turns an id and a mailbox into a header block. The
// same script runs with the embed option on and off, on one mail store.
const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

class ComposeCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        const emlxgen::Options options =
            mailhosttest::mailStoreOptions(mail_, {"INBOX", "Drafts", "Sent Messages"}, 1, 22);
        // Three mailboxes with one message in each.
        ASSERT_EQ(emlxgen::generate(options).size(), 3u);
        mailhosttest::installBundle(mail_);
    }

    // Gives one reply for each script line, in order, so tests index the replies by the line's
    // position.
    std::vector<ns::Value> runScript(const std::vector<std::string>& lines, bool embed) {
        return mailhosttest::scriptReplies(home_.path(), lines,
                                           {"-corvaneEmbedOutgoingByDefault", embed ? "YES" : "NO"});
    }

    // The header block of the message file "<id>.emlx" in the mailbox's folder.
    std::string headersOfFile(const std::string& mailbox, int64_t id) const {
        // An empty result means that no such file was found, which the test also uses to prove a
        // draft gone. The folder is matched as well as the id, so a file of that number in another
        // mailbox is passed over.
        for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5"))
            if (entry.path().filename() == std::to_string(id) + ".emlx" &&
                entry.path().string().find("/" + mailbox + ".mbox/") != std::string::npos) {
                const std::string bytes = ns::readFile(entry.path().string()).value_or("");
                // An .emlx file starts with a byte count line, so even the first header follows a
                // newline, as has() requires.
                return bytes.substr(0, bytes.find("\n\n"));
            }
        return "";
    }

    // The newline before and the colon after make the name match whole: "X-Corvane" is not found
    // in "X-Corvane-Version: 5".
    static bool has(const std::string& headers, const std::string& name) {
        return headers.find("\n" + name + ": ") != std::string::npos;
    }

    // With present false, all three headers must be missing; one left behind fails.
    void expectFamily(const std::string& headers, bool present, const char* what) const {
        for (const char* name : {"X-Corvane", "X-Corvane-TimeStamp", "X-Corvane-Version"})
            EXPECT_EQ(has(headers, name), present) << what << " " << name << "\n" << headers;
    }

    cvtest::TestHome home_{"cv-compose-"};
    std::string mail_;
};

// Ids are taken from the current run's replies, so messages stored by the first turn are not
// mistaken for those of the second.
TEST_F(ComposeCommandsTest, SentCopiesCarryTheTagsOnlyWithTheOptionAndDraftsAlways) {
    for (bool embed : {true, false}) {
        const auto replies = runScript(
            {R"(compose {"from": "me@example.com", "to": "you@example.com", "subject": "Plans", "body": "See you."})",
             R"(set "Corvane Keywords" of outgoing message 1 to ["Work"])", "send 1",
             R"(compose {"from": "me@example.com", "to": "you@example.com", "subject": "Draft", "body": "Later."})",
             R"(set "Corvane Keywords" of outgoing message 2 to ["Work"])", "save draft 2", "save draft 2", "quit"},
            embed);
        ASSERT_EQ(replies.size(), 8u);
        // Covers the seven commands before "quit".
        for (size_t i = 0; i < 7; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
        EXPECT_EQ(replies[0]["result"]["outgoingMessage"].integerValue(), 1);

        const std::string sent = headersOfFile("Sent Messages", replies[2]["result"]["sent"].integerValue());
        // Needed most with the option off: an empty block would pass the check for missing
        // headers.
        ASSERT_FALSE(sent.empty());
        expectFamily(sent, embed, embed ? "sent, option on" : "sent, option off");
        if (embed) {
            EXPECT_NE(sent.find("Work"), std::string::npos) << sent;
        }

        // The second save replaced the first draft: its file is gone, the new one has the tags.
        EXPECT_TRUE(headersOfFile("Drafts", replies[5]["result"]["draft"].integerValue()).empty());
        const std::string draft = headersOfFile("Drafts", replies[6]["result"]["draft"].integerValue());
        ASSERT_FALSE(draft.empty());
        // Expects the headers whatever embed is, unlike the Sent copy.
        expectFamily(draft, true, "draft");
    }
}

}  // namespace
