// Moving and copying messages in a running host with the built bundle loaded: the new copies are
// written through the host's write path, so their tags follow them to their new library ids and
// into their new message files. A move some of whose messages cannot be written moves the others
// and leaves those, and the next start keeps it so.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";
using Strings = std::vector<std::string>;

class MoveCopyCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        options_ = mailhosttest::mailStoreOptions(mail_);
        messages_ = emlxgen::generate(options_);
        const auto& messages = messages_;
        ASSERT_EQ(messages.size(), 10u);
        for (const auto& m : messages) {
            if (m.libraryID == 7 || m.libraryID == 8) {
                ASSERT_EQ(m.mailbox, "Work");
            }
        }
        mailhosttest::installBundle(mail_);
    }

    // mailctl's status is 1 when a reply is not ok.
    std::vector<ns::Value> mailctl(const Strings& commands, int status = 0) {
        const ns::TaskResult run =
            ns::Task::run(kBin + "mailctl", commands, mailhosttest::hostTaskOptions(home_.path()));
        EXPECT_EQ(run.exitStatus, status) << run.stderr;
        std::vector<ns::Value> out;
        std::istringstream in(run.stdout);
        for (std::string line; std::getline(in, line);)
            if (auto value = ns::parseJSON(line)) out.push_back(*value);
        EXPECT_EQ(out.size(), commands.size()) << run.stdout;
        return out;
    }

    std::string messageFile(const std::string& mailbox, int64_t id) const {
        return emlxgen::messagesFolder(options_, mailbox) + "/" + std::to_string(id) + ".emlx";
    }

    // The keywords under "corvane" in the property list of a message file.
    static Strings fileKeywords(const std::string& path) {
        Strings keywords;
        const std::string bytes = ns::readFile(path).value_or("");
        const size_t newline = bytes.find('\n');
        if (newline == std::string::npos) return keywords;
        const size_t length = std::stoul(bytes.substr(0, newline));
        auto plist = ns::propertyListFromData(std::string_view(bytes).substr(newline + 1 + length));
        if (!plist || !plist->isDictionary()) return keywords;
        for (const auto& k : (*plist)["corvane"]["corvaneKeyWords"].asArray()) keywords.push_back(k.stringValue());
        return keywords;
    }

    static Strings strings(const ns::Value& value) {
        Strings out;
        for (const auto& v : value.asArray()) out.push_back(v.stringValue());
        return out;
    }

    cvtest::TestHome home_{"cv-movecopy-"};
    std::string mail_;
    emlxgen::Options options_;
    std::vector<emlxgen::Message> messages_;
};

TEST_F(MoveCopyCommandsTest, MovedAndCopiedMessagesKeepTheirKeywordsUnderTheirNewIds) {
    // The tags the messages carry in their files are read before the test changes and moves them.
    ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    auto got = mailctl({"set \"Corvane Keywords\" of message 7 to [\"Work\",\"Home\"]",
                        "set \"Corvane Keywords\" of message 8 to [\"Copied\"]", "idle", "move message 7 to \"INBOX\"",
                        "copy message 8 to \"INBOX\"",
                        // Refused before anything changes.
                        "move message 8 99 to \"INBOX\"", "copy message 8 to \"Nowhere\"", "idle"},
                       1);
    ASSERT_EQ(got.size(), 8u);
    for (size_t i : {0, 1, 3, 4}) ASSERT_TRUE(got[i]["ok"].boolValue()) << i << ": " << got[i]["error"].stringValue();
    ASSERT_EQ(got[3]["result"].asArray().size(), 1u);
    ASSERT_EQ(got[4]["result"].asArray().size(), 1u) << ns::toJSON(got[4]);
    const int64_t moved = got[3]["result"].asArray()[0].integerValue();
    const int64_t copied = got[4]["result"].asArray()[0].integerValue();
    EXPECT_EQ(got[5]["error"].stringValue(), "no message 99");
    EXPECT_EQ(got[6]["error"].stringValue(), "no mailbox \"Nowhere\"");

    got = mailctl({"get \"Corvane Keywords\" of message " + std::to_string(moved),
                   "get \"Corvane Keywords\" of message " + std::to_string(copied),
                   "get \"Corvane Keywords\" of message 8", "get \"subject\" of message 7", "quit"},
                  1);
    host.waitUntilExit();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(strings(got[0]["result"]), (Strings{"Work", "Home"}));
    EXPECT_EQ(strings(got[1]["result"]), Strings{"Copied"});
    EXPECT_EQ(strings(got[2]["result"]), Strings{"Copied"});
    EXPECT_FALSE(got[3]["ok"].boolValue());  // the moved message's old row is gone

    // The move took the old file away; the copy kept it. The new files carry their tags.
    EXPECT_FALSE(ns::fileExists(messageFile("Work", 7)));
    EXPECT_TRUE(ns::fileExists(messageFile("Work", 8)));
    EXPECT_EQ(fileKeywords(messageFile("INBOX", moved)), (Strings{"Work", "Home"}));
    EXPECT_EQ(fileKeywords(messageFile("INBOX", copied)), Strings{"Copied"});
}

TEST_F(MoveCopyCommandsTest, AMessageTaggedOnlyInItsFileKeepsThoseTagsWhenMoved) {
    // A generated message whose tags sit only in its property list (and so, once read, in the tag
    // database), never set over the control channel.
    const emlxgen::Message* source = nullptr;
    for (const auto& m : messages_)
        if (m.mailbox == "Work" && m.plistTags && !m.headerTags && (*m.plistTags).count("corvaneKeyWords")) source = &m;
    ASSERT_NE(source, nullptr) << "the generated store has no message tagged only in its property list";
    Strings expected;
    for (const auto& k : (*source->plistTags).at("corvaneKeyWords").asArray()) expected.push_back(k.stringValue());
    ASSERT_FALSE(expected.empty());
    // The tag database as the rebuild tool makes it from the files.
    fs::create_directories(mail_ + "/Quenbry");
    const ns::TaskResult rebuilt =
        ns::Task::run(kBin + "CVRebuildTool", {"-options", "6", "-db", mail_ + "/Quenbry/Corvane5Data.db", mail_},
                      mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_EQ(rebuilt.exitStatus, 0) << rebuilt.stderr;

    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    const std::string id = std::to_string(source->libraryID);
    auto got = mailctl({"get \"Corvane Keywords\" of message " + id, "move message " + id + " to \"INBOX\"", "idle"});
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[1]["ok"].boolValue()) << got[1]["error"].stringValue();
    EXPECT_EQ(strings(got[0]["result"]), expected);
    const int64_t moved = got[1]["result"].asArray().at(0).integerValue();
    got = mailctl({"get \"Corvane Keywords\" of message " + std::to_string(moved), "quit"});
    host.waitUntilExit();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(strings(got[0]["result"]), expected);
    EXPECT_EQ(fileKeywords(messageFile("INBOX", moved)), expected);
}

TEST_F(MoveCopyCommandsTest, AMoveMovesTheMessagesItCouldWriteAndLeavesTheOthers) {
    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    ASSERT_TRUE(host.launch());
    ASSERT_EQ(mailctl({"idle"}).size(), 1u);
    // Message 8 has no bytes left to write.
    ASSERT_TRUE(fs::remove(messageFile("Work", 8)));
    auto got = mailctl({"move message 7 8 to \"INBOX\"", "idle", "quit"}, 1);
    host.waitUntilExit();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["error"].stringValue().rfind("only 1 of 2 messages were written to \"INBOX\"", 0), 0u)
        << ns::toJSON(got[0]);
    // Started again: the move stays as it ended, the journal is empty.
    const auto again = mailhosttest::runScript(home_.path(), {"quit"});
    ASSERT_EQ(again.exitStatus, 0) << again.stderr;
    const std::string index = mail_ + "/V5/MailData/Envelope Index";
    // Message 7's copy, the one new row.
    const auto rows = cvtest::sqliteRows(
        index, "SELECT ROWID FROM messages WHERE ROWID IN (7, 8) OR ROWID > 10 ORDER BY ROWID", SQLITE_OPEN_READONLY);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "8");
    const int64_t moved = std::stoll(rows[1][0]);
    EXPECT_TRUE(ns::fileExists(messageFile("INBOX", moved)));
    EXPECT_FALSE(ns::fileExists(messageFile("Work", 7)));
    EXPECT_TRUE(cvtest::sqliteRows(index, "SELECT * FROM mailhost_journal", SQLITE_OPEN_READONLY).empty());
}

}  // namespace
