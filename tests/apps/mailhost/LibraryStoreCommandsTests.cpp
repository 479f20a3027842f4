// The host's library stores with the built bundle loaded: opening a mailbox, rebuilding it and
// renaming it, driven by mailhost --script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

// Drives the host with scripts against a generated mail store, then checks its replies and what it
// left in the library database, the tag database and the message files. Scripts here end in
// "quit", and the tests read databases and files between runs, not during one. Replies are matched
// to script lines by position, replies[0] answering the first line. A rebuild gives messages new
// ROWIDs, so a test that follows a message across one needs something that stays: the digest in
// rowsOf(), the Message-ID, or the subject.
const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

// Each test gets a fresh fixture, and so its own home and store, which lets one test rebuild or
// rename mailboxes without touching another's. The store starts with ten messages, five in INBOX
// and five in Work, and the counts in the tests rest on that.
class LibraryStoreCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        const emlxgen::Options options = mailhosttest::mailStoreOptions(mail_);
        // A wrong count is a fatal failure in SetUp(), so the test body does not run on a store
        // that its numbers do not fit.
        ASSERT_EQ(emlxgen::generate(options).size(), 10u);
        mailhosttest::installBundle(mail_);
    }

    ns::TaskOptions taskOptions() const { return mailhosttest::hostTaskOptions(home_.path()); }

    // Adds no line of its own, so a caller that wants the host to end must put "quit" last.
    std::vector<ns::Value> runScript(const std::vector<std::string>& lines) {
        return mailhosttest::scriptReplies(home_.path(), lines, {"-logMailboxNewMessagesAvailable", "YES"});
    }

    std::string envelopeIndex() const { return mail_ + "/V5/MailData/Envelope Index"; }
    // The library rows of a mailbox, "<ROWID>|<message_id digest>" in id order.
    std::vector<std::string> rowsOf(const std::string& mailboxName) const {
        std::vector<std::string> out;
        // The pattern matches a mailbox URL that ends in a slash and the name. The name goes into
        // the SQL as it is, so it must hold no quote and no LIKE wildcard (% or _). Opened
        // read-only, a missing database is not created as an empty one.
        for (const auto& row : cvtest::sqliteRows(envelopeIndex(),
                                                  "SELECT m.ROWID, m.message_id FROM messages m JOIN mailboxes b "
                                                  "ON m.mailbox = b.ROWID WHERE b.url LIKE '%/" +
                                                      mailboxName + "' ORDER BY m.ROWID",
                                                  SQLITE_OPEN_READONLY))
            out.push_back(row.at(0) + "|" + row.at(1));
        return out;
    }

    cvtest::TestHome home_{"cv-librarystore-"};
    std::string mail_;
};

TEST_F(LibraryStoreCommandsTest, SelectOpensTheMailboxThroughALibraryStoreAndLogsItsOpening) {
    // Start-up (the welcome step, the accounts-loaded work) ends before the mailbox is selected.
    const auto replies = runScript({"idle", "select \"INBOX\"", "quit"});
    ASSERT_GE(replies.size(), 2u);
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    // What select answered before the store opened the mailbox is what it answers now.
    EXPECT_EQ(replies[1]["result"]["mailbox"].stringValue(), "INBOX");
    // A mailbox selected without message ids leaves no message selected.
    EXPECT_TRUE(replies[1]["result"]["selection"].asArray().empty());

    // A missing log reads as an empty string, so the search below fails with a plain message.
    const std::string log = ns::readFile(mail_ + "/PluginLogs/pluginConsole.log").value_or("");
    // The address after "0x" differs from run to run, so the fixed text before it is found first
    // and the fixed text after it is then looked for on the same line.
    const size_t at = log.find("libStore <0x");
    ASSERT_NE(at, std::string::npos) << log;
    // If the log ends without a line break, find() gives npos and substr() simply takes the rest
    // of the text.
    const size_t line = log.find('\n', at);
    EXPECT_NE(log.substr(at, line - at).find("> \"INBOX\" (MBX)  hasfinishedOpening"), std::string::npos) << log;
}

TEST_F(LibraryStoreCommandsTest, RebuildKeepsTheMessagesUnderNewIdsWithTheirFilesRenamed) {
    const auto before = rowsOf("INBOX");
    ASSERT_EQ(before.size(), 5u);
    // The second command names a mailbox that does not exist; its refusal is checked below, apart
    // from the rebuild that must succeed.
    auto replies = runScript({"rebuild mailbox \"INBOX\"", "rebuild mailbox \"Nowhere\"", "quit"});
    ASSERT_GE(replies.size(), 2u);
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    // The answer comes once the rebuild has ended: the store holds the mailbox's messages again.
    EXPECT_EQ(replies[0]["result"]["messages"].integerValue(), 5);
    EXPECT_FALSE(replies[1]["ok"].boolValue());

    const auto after = rowsOf("INBOX");
    ASSERT_EQ(after.size(), before.size());
    // Rebuilding INBOX must leave the other mailbox's rows in place.
    EXPECT_EQ(rowsOf("Work").size(), 5u);
    std::set<std::string> digests, ids;
    for (const auto& row : after) {
        // Whole rows are compared, id and digest together: "3|77" that comes back as "8|77"
        // passes, "3|77" again does not.
        EXPECT_EQ(std::find(before.begin(), before.end(), row), before.end()) << row << " kept its id";
        ids.insert(row.substr(0, row.find('|')));
        digests.insert(row.substr(row.find('|') + 1));
    }
    for (const auto& row : before) EXPECT_TRUE(digests.count(row.substr(row.find('|') + 1))) << row << " was lost";
    // Every file of the mailbox is its new row's file, and no file was lost or replaced.
    size_t files = 0;
    // The walk covers the whole store, so files counts Work's messages too; the check of names
    // below is for INBOX alone.
    for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5"))
        if (entry.path().extension() == ".emlx") {
            ++files;
            if (entry.path().string().find("/INBOX.mbox/") == std::string::npos) continue;
            const std::string name = entry.path().filename().string();
            // The id is the name up to its first dot, so both "16.emlx" and "16.partial.emlx" give
            // 16.
            EXPECT_TRUE(ids.count(name.substr(0, name.find('.')))) << entry.path() << " is no row's file";
        }
    // Five files of INBOX and five of Work: a rename that landed on an existing file would make
    // the total smaller.
    EXPECT_EQ(files, 10u);
}

TEST_F(LibraryStoreCommandsTest, TagsOfARebuiltMailboxStayWithItsMessagesUnderTheirNewIds) {
    const auto before = rowsOf("INBOX");
    ASSERT_EQ(before.size(), 5u);
    auto idOf = [](const std::string& row) { return row.substr(0, row.find('|')); };
    auto digestOf = [](const std::string& row) { return row.substr(row.find('|') + 1); };
    // The first message gets new keywords; the second keeps those its file came with.
    auto replies = runScript({"set \"Corvane Keywords\" of message " + idOf(before[0]) + " to [\"Work\",\"Home\"]",
                              "get \"Corvane Keywords\" of message " + idOf(before[1]), "idle",
                              "rebuild mailbox \"INBOX\"", "idle", "quit"});
    ASSERT_GE(replies.size(), 4u);
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    // These keywords came with the generated file, so the test has no fixed text for them; it
    // keeps the answer from before the rebuild to compare with the one after.
    const std::string kept = ns::toJSON(replies[1]["result"]);

    std::map<std::string, std::string> renewed;  // digest → new id
    for (const auto& row : rowsOf("INBOX")) renewed[digestOf(row)] = idOf(row);
    // operator[] gives an empty string for a digest that is no longer there, which the two checks
    // below turn into a failure.
    const std::string tagged = renewed[digestOf(before[0])], other = renewed[digestOf(before[1])];
    ASSERT_FALSE(tagged.empty());
    ASSERT_FALSE(other.empty());
    // Had the id stayed the same, finding the tags under it would prove nothing about moving them.
    ASSERT_NE(tagged, idOf(before[0]));
    // A second run of the host asks for the tags, so the answers cannot come from what the first
    // run held in memory.
    replies = runScript(
        {"get \"Corvane Keywords\" of message " + tagged, "get \"Corvane Keywords\" of message " + other, "quit"});
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(ns::toJSON(replies[0]["result"]), "[\"Work\",\"Home\"]") << ns::toJSON(replies[0]);
    EXPECT_EQ(ns::toJSON(replies[1]["result"]), kept) << ns::toJSON(replies[1]);
    // The tagged message's new tag row has its tag id and Message-ID (the generator's ids name the
    // message's first library id).
    const std::string sql =
        "SELECT coalesce(CorvaneID, ''), coalesce(messageID, '') FROM tagdata WHERE LibraryID = " + tagged;
    // coalesce turns NULL into an empty string, so a row without a tag id fails the check below
    // just as one with an empty id does.
    const auto rows = cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db", sql, SQLITE_OPEN_READONLY);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_NE(row[0], "");
    EXPECT_EQ(row[1], "gen.16." + idOf(before[0]) + "@example.org");
}

TEST_F(LibraryStoreCommandsTest, ARebuildLeavesOneTagRowPerMessageUnderItsNewId) {
    const auto inbox = rowsOf("INBOX"), work = rowsOf("Work");
    ASSERT_EQ(inbox.size(), 5u);
    ASSERT_EQ(work.size(), 5u);
    auto idOf = [](const std::string& row) { return row.substr(0, row.find('|')); };
    const std::string tagDatabase = mail_ + "/Quenbry/Corvane5Data.db";
    // Message-ID → the tags of each of its tag rows.
    auto tagRows = [&] {
        // Keeps a list for each Message-ID so that a second row shows up as a second entry. Rows
        // without a Message-ID gather under the empty string, and two of those would fail the
        // one-row check too.
        std::map<std::string, std::vector<std::string>> byMessage;
        for (const auto& row : cvtest::sqliteRows(
                 tagDatabase, "SELECT coalesce(messageID, ''), coalesce(tags, '') FROM tagdata", SQLITE_OPEN_READONLY))
            byMessage[row.at(0)].push_back(row.at(1));
        return byMessage;
    };
    // The set drops repeats, so this tells which ids a table uses and not how many rows each has.
    auto rowIDs = [&](const std::string& table) {
        std::set<std::string> ids;
        for (const auto& row : cvtest::sqliteRows(tagDatabase, "SELECT LibraryID FROM " + table, SQLITE_OPEN_READONLY))
            ids.insert(row.at(0));
        return ids;
    };
    // Rows with tags in both mailboxes. The last mailbox's messages may get their ids again when it
    // is rebuilt first, and their rows must survive that.
    auto replies =
        runScript({"set \"Corvane Keywords\" of message " + idOf(inbox[0]) + " to [\"Work\",\"Home\"]",
                   "set \"Corvane Project\" of message " + idOf(inbox[1]) + " to \"Budget\"",
                   "set \"Corvane Keywords\" of message " + idOf(work[4]) + " to [\"Later\"]", "idle", "quit"});
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
    // Read after the run that set the tags has ended, and before the rebuilds start.
    const auto before = tagRows();
    // The order matters. Unless a table uses AUTOINCREMENT, SQLite normally gives a new row the
    // largest ROWID plus one: if ids 1 to 5 are left once Work's rows are deleted, the new ones
    // start at 6 again. Rebuilding INBOX first would leave higher ids in the table and miss that
    // case.
    replies = runScript({"rebuild mailbox \"Work\"", "idle", "rebuild mailbox \"INBOX\"", "idle", "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    ASSERT_TRUE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);

    std::set<std::string> library;
    for (const std::string name : {"INBOX", "Work"})
        for (const auto& row : rowsOf(name)) library.insert(idOf(row));
    // Ten different ids show that the two mailboxes share none and that no message is missing.
    ASSERT_EQ(library.size(), 10u);
    // Every row (and every keyword and project row) belongs to a message of the library; no
    // message has two.
    for (const std::string table : {"tagdata", "Keywords", "Projects"})
        for (const auto& id : rowIDs(table)) EXPECT_TRUE(library.count(id)) << table << " row of old id " << id;
    const auto after = tagRows();
    for (const auto& [messageID, tags] : after) EXPECT_EQ(tags.size(), 1u) << messageID;
    // And each message keeps the tags it had, those of the tag database (not only its file's).
    for (const auto& [messageID, tags] : before) {
        // Messages that had no tags before have nothing to compare.
        if (tags.empty() || tags[0].empty()) continue;
        // at() throws for a missing key, so a lost message has to stop the test here.
        ASSERT_TRUE(after.count(messageID)) << messageID;
        EXPECT_EQ(after.at(messageID)[0], tags[0]) << messageID;
    }
    // Guards against a comparison over nothing: three messages were tagged, so at least three must
    // have had rows.
    EXPECT_GE(before.size(), 3u);
}

// Two messages of one mailbox with one Message-ID (a message and a list's copy of it), tagged
// differently: the rebuild gives each its own tags, in the tag database and in its file.
TEST_F(LibraryStoreCommandsTest, TwinsWithOneMessageIDKeepTheirOwnTagsThroughARebuild) {
    std::vector<std::string> files;
    for (const std::string subject : {"Direct", "Via the list"}) {
        // The size is read before the push, which names the files 0.eml and 1.eml.
        files.push_back(home_.path() + "/" + std::to_string(files.size()) + ".eml");
        // The stream is a temporary, closed at the end of this statement, so the message is
        // complete on disk before the host is told to receive it.
        std::ofstream(files.back()) << "From: Ann <ann@example.org>\nTo: me@example.org\nSubject: " << subject
                                    << "\nMessage-ID: <twins@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\n"
                                       "The same message.\n";
    }
    auto replies = runScript(
        {"receive \"Local\" " + ns::toJSON(ns::Value(files[0])) + " " + ns::toJSON(ns::Value(files[1])), "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    // This is a reference, and replies is assigned again below. The ids are read while the new
    // script is being built, before that assignment, and must not be used after it.
    const ns::Array& received = replies[0]["result"]["received"].asArray();
    ASSERT_EQ(received.size(), 2u);
    auto set = [](const ns::Value& id, const std::string& keyword) {
        return "set \"Corvane Keywords\" of message " + std::to_string(id.integerValue()) + " to [\"" + keyword + "\"]";
    };
    replies = runScript({set(received[0], "First"), set(received[1], "Second"), "idle", "rebuild mailbox \"INBOX\"",
                         "idle", "messages \"INBOX\"", "quit"});
    for (size_t i : {0u, 1u, 3u}) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);

    const std::map<std::string, std::string> expected{{"Direct", "First"}, {"Via the list", "Second"}};
    std::map<std::string, std::string> shown, stored;
    for (const auto& message : replies[5]["result"].asArray()) {
        const std::string subject = message["subject"].stringValue();
        // INBOX also holds the generated messages, which are no part of this test.
        if (!expected.count(subject)) continue;
        const std::string id = std::to_string(message["id"].integerValue());
        shown[subject] = ns::toJSON(message["tags"]["Corvane Keywords"]);
        // Keywords are joined into one string, so a twin that got both would give "FirstSecond" or
        // "SecondFirst" and fail the comparison at the end.
        for (const auto& row :
             cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db",
                                "SELECT keyword FROM Keywords WHERE LibraryID = " + id, SQLITE_OPEN_READONLY))
            stored[subject] += row.at(0);
        // The message's file carries its own tags only.
        std::string file;
        // The file is looked up by the message's new id. If there is none, the text stays empty
        // and the search for its own keyword fails.
        for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5"))
            if (entry.path().filename() == id + ".emlx" &&
                entry.path().string().find("/INBOX.mbox/") != std::string::npos)
                file = ns::readFile(entry.path().string()).value_or("");
        // Neither keyword occurs in the twins' headers or body as written above, so a plain text
        // search can tell whose tags a file carries.
        const std::string other = expected.at(subject) == "First" ? "Second" : "First";
        EXPECT_NE(file.find(expected.at(subject)), std::string::npos) << subject << ": " << file;
        EXPECT_EQ(file.find(other), std::string::npos) << subject << ": " << file;
    }
    // Comparing whole maps also catches a twin missing from the reply, which the loop would pass
    // over in silence.
    EXPECT_EQ(shown,
              (std::map<std::string, std::string>{{"Direct", R"(["First"])"}, {"Via the list", R"(["Second"])"}}));
    EXPECT_EQ(stored, expected);
}

TEST_F(LibraryStoreCommandsTest, RenameMovesTheMailboxAndRefusesNamesThatLeaveItsAccount) {
    // The three names to be refused come first, so the good rename also shows that the refusals
    // left Work in place and usable.
    const auto replies =
        runScript({"rename mailbox \"Work\" to \"../Elsewhere\"", "rename mailbox \"Work\" to \"INBOX\"",
                   "rename mailbox \"Nowhere\" to \"Other\"", "rename mailbox \"Work\" to \"Archive\"",
                   "select \"Archive\"", "select \"Work\"", "quit"});
    // One reply for each line, "quit" included, so the fixed positions below hold.
    ASSERT_EQ(replies.size(), 7u);
    for (size_t i : {0u, 1u, 2u}) EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    EXPECT_TRUE(replies[4]["ok"].boolValue());
    EXPECT_FALSE(replies[5]["ok"].boolValue());
    EXPECT_EQ(rowsOf("Archive").size(), 5u);
    EXPECT_TRUE(rowsOf("Work").empty());
    size_t moved = 0, elsewhere = 0;
    // Walks the whole home and not just the store, since a name with "../" could put files outside
    // the mailbox's own folder.
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
        if (entry.path().extension() == ".emlx") {
            // The comparison adds 1 when the path matches and 0 when it does not.
            moved += entry.path().string().find("/Archive.mbox/") != std::string::npos;
            elsewhere += entry.path().string().find("Elsewhere") != std::string::npos;
        }
    // Just Work's five messages lie under the new name; INBOX's five are not counted.
    EXPECT_EQ(moved, 5u);
    EXPECT_EQ(elsewhere, 0u);
}

}  // namespace
