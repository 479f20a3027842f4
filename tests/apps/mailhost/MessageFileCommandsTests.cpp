// The host's message-file commands with the built bundle loaded: Save As, opening a file, and the
// recovery of message files that have no library row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// Ends in a slash, so a program name is appended as it is: `kBin + "mailctl"`.
const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

// Each test works in a temporary home of its own, holding a generated mail store of ten messages
// and the installed bundle. Commands reach the host in one of two ways: as a script run to its end
// by `runScript`, or through mailctl against a host the test launched. A test then checks the
// replies first, and after the host has ended the files, their extended attributes and the SQLite
// databases. Ids 1 to 10 are taken by the generated messages, so the first recovered file gets 11.
class MessageFileCommandsTest : public ::testing::Test {
protected:
    // The order matters: the options are made from `mail_`, and the store is generated from the
    // options. The count is asserted because the tests name ids outright: with another number of
    // messages, "message 99" might still be missing, but 11 would no longer be the next free id.
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        options_ = mailhosttest::mailStoreOptions(mail_);
        messages_ = emlxgen::generate(options_);
        ASSERT_EQ(messages_.size(), 10u);
        mailhosttest::installBundle(mail_);
    }

    ns::TaskOptions taskOptions() const { return mailhosttest::hostTaskOptions(home_.path()); }

    // Script runs and the launched host both take these, so the two halves of a test run under the
    // same setting.
    std::vector<std::string> launchArguments() const { return {"-recognizeOpenMetaTags", "YES"}; }

    static std::vector<ns::Value> replies(const std::string& text) { return mailhosttest::parseReplies(text); }

    // All lines go to one host run, and reply i belongs to line i. The exit status is expected to
    // be 0 even when a line is answered with an error, as the saving and opening tests rely on.
    std::vector<ns::Value> runScript(const std::vector<std::string>& lines) {
        const ns::TaskResult run = mailhosttest::runScript(home_.path(), lines, launchArguments());
        EXPECT_EQ(run.exitStatus, 0) << run.stderr;
        return replies(run.stdout);
    }

    // The user tags a file carries, as the file-tag convention stores them.
    static std::vector<std::string> userTags(const std::string& path) {
        // Stays empty for a missing attribute and for one that is no property list array alike.
        // Otherwise the tags keep their stored order, so a comparison checks the order too.
        std::vector<std::string> tags;
        auto bytes = ns::getXattr(path, "com.apple.metadata:kMDItemOMUserTags");
        if (!bytes) return tags;
        auto value = ns::propertyListFromData(std::string_view(*bytes));
        if (value && value->isArray())
            for (const auto& tag : value->asArray()) tags.push_back(tag.stringValue());
        return tags;
    }

    // A message file dropped into the Work mailbox's folder: its tags only in its property list.
    std::string dropTaggedFile(const std::string& name, const std::string& subject,
                               const std::vector<std::string>& keywords) {
        const std::string path = emlxgen::messagesFolder(options_, "Work") + "/" + name;
        ns::Array array;
        for (const auto& k : keywords) array.push_back(ns::Value(k));
        const std::string message = "From: a@example.org\nSubject: " + subject + "\nMessage-ID: <" + name +
                                    "@example.org>\n\nbody of " + name + "\n";
        // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, which a
        // helper returning a string cannot do.
        EXPECT_TRUE(emlxgen::writeFixtureFile(
            path,
            emlxgen::emlxFileContents(
                message, ns::Dictionary{{"corvane", ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(array)}})},
                                        {"flags", ns::Value(int64_t{0})}})));
        // An attribute unrelated to tags, looked for again after recovery to show that the file
        // kept its attributes under its new name.
        EXPECT_TRUE(ns::setXattr(path, "com.example.kept", "yes"));
        return path;
    }

    std::vector<std::vector<std::string>> keywordRows(uint64_t libraryID) const {
        // Sorted by keyword, so the expected rows don't depend on the order of insertion. Each row
        // is a vector of one column: two keywords read as {{"Alpha"}, {"Beta"}}.
        return cvtest::sqliteRows(
            mail_ + "/Quenbry/Corvane5Data.db",
            "SELECT keyword FROM Keywords WHERE LibraryID = " + std::to_string(libraryID) + " ORDER BY keyword",
            SQLITE_OPEN_READONLY);
    }

    cvtest::TestHome home_{"cv-msgfiles-"};
    std::string mail_;
    emlxgen::Options options_;
    // Indexed from zero while ids start at 1: message 7 is `messages_[6]`.
    std::vector<emlxgen::Message> messages_;
};

TEST_F(MessageFileCommandsTest, SavedFileHasTheMessageAndItsKeywordsAsUserTags) {
    // Message 7 carries a project in its file: the start's scan reads it first, so that the saved
    // copy and the source asked for after it have the same tags.
    ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    const std::string saved = home_.path() + "/x.eml";
    // The keywords are set before the save, in the same run, so the copy must show the new ones.
    // The last two saves are refused, each with its own error, and the script goes on to `quit`.
    const auto got = runScript({"set \"Corvane Keywords\" of message 7 to [\"Work\",\"Home\"]",
                                "save message 7 to \"" + saved + "\"", "get \"source\" of message 7",
                                "save message 7 to \"relative.eml\"", "save message 99 to \"" + saved + "\"", "quit"});
    ASSERT_EQ(got.size(), 6u);
    ASSERT_TRUE(got[0]["ok"].boolValue()) << got[0]["error"].stringValue();
    ASSERT_TRUE(got[1]["ok"].boolValue()) << got[1]["error"].stringValue();
    EXPECT_EQ(userTags(saved), (std::vector<std::string>{"Work", "Home"}));
    // The saved bytes are the message without the library file's count line and property list.
    const std::string source = got[2]["result"].stringValue();
    // Guards the comparison below: an empty source and an unreadable saved file would both be ""
    // and compare equal.
    EXPECT_NE(source.find("Message-ID: " + messages_[6].messageID), std::string::npos);
    EXPECT_EQ(ns::readFile(saved).value_or(""), source);
    EXPECT_EQ(got[3]["error"].stringValue(), "the path must be absolute");
    EXPECT_EQ(got[4]["error"].stringValue(), "no message 99");
}

TEST_F(MessageFileCommandsTest, OpenedFileTakesItsTagsFromItsOwnHeaders) {
    const std::string plain = home_.path() + "/plain.eml";
    ASSERT_TRUE(emlxgen::writeFixtureFile(plain, "Subject: plain\n\nno tags\n"));
    // The missing file comes second, so the third reply also shows that a failed open doesn't end
    // the script.
    const auto got = runScript({"open file \"" + plain + "\"", "open file \"" + home_.path() + "/missing.eml\"",
                                "open file \"" + messages_[0].path + "\"", "quit"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]["result"]["subject"].stringValue(), "plain");
    EXPECT_TRUE(got[0]["result"]["tags"].asDictionary().empty());
    EXPECT_FALSE(got[1]["ok"].boolValue());
    // An .emlx file opens as the message inside it.
    EXPECT_TRUE(got[2]["ok"].boolValue()) << got[2]["error"].stringValue();
}

TEST_F(MessageFileCommandsTest, DroppedFilesAreRecoveredUnderNewLibraryIDsWithTheirTags) {
    // Dropped before any host runs, so that it is the start, not the command, that has to find it.
    const std::string first = dropTaggedFile("dropped-a.emlx", "first dropped", {"Alpha", "Beta"});
    // At start.
    auto got = runScript({"get \"subject\" of message 11", "recover", "quit"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["result"].stringValue(), "first dropped");
    EXPECT_TRUE(got[1]["result"]["recovered"].asArray().empty());
    // The recovered file stays in its mailbox's folder but is renamed after its new id, so
    // `dropped-a.emlx` becomes `11.emlx`.
    const std::string placed = emlxgen::messagesFolder(options_, "Work") + "/11.emlx";
    EXPECT_FALSE(ns::fileExists(first));
    ASSERT_TRUE(ns::fileExists(placed));
    EXPECT_EQ(ns::getXattr(placed, "com.example.kept").value_or(""), "yes");
    EXPECT_EQ(keywordRows(11), (std::vector<std::vector<std::string>>{{"Alpha"}, {"Beta"}}));

    // On request, in a running host.
    ns::Task host(kBin + "mailhost", launchArguments(), taskOptions());
    ASSERT_TRUE(host.launch());
    auto mailctl = [&](const std::vector<std::string>& commands) {
        const ns::TaskResult run = ns::Task::run(kBin + "mailctl", commands, taskOptions());
        EXPECT_EQ(run.exitStatus, 0) << run.stderr;
        return replies(run.stdout);
    };
    // Has to be answered before the second file is dropped: a host still starting could pick the
    // file up itself and leave `recover` nothing to report.
    ASSERT_EQ(mailctl({"idle"}).size(), 1u);
    dropTaggedFile("dropped-b.emlx", "second dropped", {"Gamma"});
    got = mailctl({"recover", "get \"subject\" of message 12", "idle", "quit"});
    // The databases are read only after the host has ended, when it can no longer be writing to
    // them.
    host.waitUntilExit();
    ASSERT_EQ(got.size(), 4u);
    ASSERT_EQ(got[0]["result"]["recovered"].asArray().size(), 1u) << ns::toJSON(got[0]);
    EXPECT_EQ(got[0]["result"]["recovered"].asArray().front().integerValue(), 12);
    EXPECT_EQ(got[1]["result"].stringValue(), "second dropped");
    EXPECT_EQ(keywordRows(12), (std::vector<std::vector<std::string>>{{"Gamma"}}));
    const auto rows =
        cvtest::sqliteRows(mail_ + "/V5/MailData/Envelope Index",
                           "SELECT ROWID, subject FROM messages WHERE ROWID > 10 ORDER BY ROWID", SQLITE_OPEN_READONLY);
    // Exactly two rows: the second start did not recover `11.emlx` again under another id.
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"11", "first dropped"}, {"12", "second dropped"}}));
}

TEST_F(MessageFileCommandsTest, APartialFileIsItsMessagesOwnOnlyWhileNoWholeFileIsBesideIt) {
    // Message 3's only file is its partial one: its row's file, nothing to recover. Message 4 keeps
    // its whole file, and a partial copy beside it is no row's file: the start recovers it.
    const fs::path whole3 = messages_[2].path;
    const fs::path whole4 = messages_[3].path;
    // The renames below spell out the ids 3 and 4, so the paths are first checked to belong to
    // them.
    ASSERT_EQ(whole3.filename(), "3.emlx");
    ASSERT_EQ(whole4.filename(), "4.emlx");
    // Message 3 is left with a partial file alone, message 4 with both kinds.
    fs::rename(whole3, whole3.parent_path() / "3.partial.emlx");
    fs::copy_file(whole4, whole4.parent_path() / "4.partial.emlx");
    const auto got = runScript({"get \"subject\" of message 3", "get \"subject\" of message 4", "recover", "quit"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0]["ok"].boolValue()) << ns::toJSON(got[0]);
    EXPECT_TRUE(got[2]["result"]["recovered"].asArray().empty()) << ns::toJSON(got[2]);
    const auto rows =
        cvtest::sqliteRows(mail_ + "/V5/MailData/Envelope Index",
                           "SELECT ROWID, subject FROM messages WHERE ROWID > 10 ORDER BY ROWID", SQLITE_OPEN_READONLY);
    // The one new row has message 4's subject, since the recovered partial file was a copy of its
    // whole one. A row for message 3's partial file would show up here as well.
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"11", got[1]["result"].stringValue()}}));
    EXPECT_TRUE(fs::exists(whole3.parent_path() / "3.partial.emlx"));
    EXPECT_TRUE(fs::exists(whole4));
}

// The start's walk for files without a row: a file anywhere below the mailbox's folder is found,
// but not one inside a nested mailbox's folder, behind a link (to a file or to a folder), or one
// named ".emlx" alone.
TEST_F(MessageFileCommandsTest, TheStartFindsFilesBelowTheMailboxButNotThroughLinksNorInNestedMailboxes) {
    const fs::path messages = emlxgen::messagesFolder(options_, "Work");
    // Three levels up from the messages folder is the mailbox's own folder; the assertion stops
    // the test if the layout differs, before files are put in the wrong place.
    const fs::path box = messages.parent_path().parent_path().parent_path();
    ASSERT_EQ(box.extension(), ".mbox") << box;
    auto file = [](const fs::path& path, const std::string& subject) {
        fs::create_directories(path.parent_path());
        const std::string message =
            "From: a@example.org\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.org>\n\nbody\n";
        EXPECT_TRUE(emlxgen::writeFixtureFile(path.string(), emlxgen::emlxFileContents(message, ns::Dictionary{})));
    };
    file(box / "Extra" / "deeper" / "found.emlx", "found");
    file(box / "Nested.mbox" / "Messages" / "nested.emlx", "nested");
    file(messages / ".emlx", "bare");
    // Outside the mail folder, so the walk could reach this file only by following one of the two
    // links below. Either one followed would add a row "linked".
    const fs::path outside = fs::path(home_.path()) / "outside";
    file(outside / "linked.emlx", "linked");
    fs::create_symlink(outside / "linked.emlx", messages / "link.emlx");
    fs::create_symlink(outside, box / "LinkedFolder");
    const auto got = runScript({"recover", "quit"});
    ASSERT_EQ(got.size(), 2u);
    // The walk on request finds nothing more: the files the start passed over are passed over
    // again.
    EXPECT_TRUE(got[0]["result"]["recovered"].asArray().empty()) << ns::toJSON(got[0]);
    const auto rows =
        cvtest::sqliteRows(mail_ + "/V5/MailData/Envelope Index",
                           "SELECT ROWID, subject FROM messages WHERE ROWID > 10 ORDER BY ROWID", SQLITE_OPEN_READONLY);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"11", "found"}}));
    // Recovery moves the file out of the place where it was found, while those passed over stay
    // where they are.
    EXPECT_FALSE(fs::exists(box / "Extra" / "deeper" / "found.emlx"));
    for (const fs::path& kept :
         {box / "Nested.mbox" / "Messages" / "nested.emlx", messages / ".emlx", outside / "linked.emlx"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    // Checked apart from its target: renaming a link moves the link alone, and
    // `outside/linked.emlx` would still be there.
    EXPECT_TRUE(fs::is_symlink(messages / "link.emlx"));
}

}  // namespace
