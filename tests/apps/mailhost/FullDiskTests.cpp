// Tag changes made while the tag database's file system is full (by a script, the viewer or a rule):
// each refused write answers why and leaves the message's row and file as they were; once there is
// space again the changes go in, row and file, and a restart finds every one of them. A rebuild
// without room is not done until there is room.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        messages_ = emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX", "Work"}, messagesPerMailbox()));
        ASSERT_EQ(messages_.size(), 2 * messagesPerMailbox());
        mailhosttest::installBundle(mail_);
        // The tag database's folder on a small file system of its own, which the test fills.
        folder_ = mail_ + "/Quenbry";
        fs::create_directories(folder_);
        // Without the right to mount one (not root) the test is skipped, saying why; where every
        // peer is required (CI) it fails instead, so that a run that never filled a disk cannot pass.
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0)
            CV_PEER_MISSING(std::string("no file system of its own to fill here (mount: ") + std::strerror(errno) +
                            ")");
        mounted_ = true;
        ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }

    void TearDown() override {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    virtual std::size_t messagesPerMailbox() const { return 5; }
    std::string database() const { return folder_ + "/Corvane5Data.db"; }
    std::string filler() const { return folder_ + "/filler"; }

    // One command through mailctl to the running host, expected done with a warning that begins with
    // `warning` (ok, exit 0); its reply.
    ns::Value doneWithWarning(const std::string& command, const std::string& warning) {
        const ns::TaskResult run = mailhosttest::runMailctl(mailhosttest::hostTaskOptions(home_.path()), {command});
        EXPECT_EQ(run.exitStatus, 0) << command << ": " << run.stdout << run.stderr;
        const auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), 1u) << run.stdout;
        const ns::Value reply = replies.empty() ? ns::Value() : replies[0];
        EXPECT_TRUE(reply["ok"].boolValue()) << command << ": " << run.stdout;
        EXPECT_EQ(reply["warning"].stringValue().rfind(warning, 0), 0u) << command << ": " << run.stdout;
        return reply;
    }
    // The replies of mailctl's commands to the running host (it ends with 1 when one is an error).
    std::vector<ns::Value> mailctl(const std::vector<std::string>& commands) {
        const ns::TaskResult run = mailhosttest::runMailctl(mailhosttest::hostTaskOptions(home_.path()), commands);
        EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << run.stdout << run.stderr;
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout;
        replies.resize(commands.size());
        return replies;
    }

    // The keywords of a message in the tag database, as one text ("" for none).
    std::string keywords(int id) const {
        std::string out;
        for (const auto& row : cvtest::sqliteRows(
                 database(),
                 "SELECT keyword FROM Keywords WHERE LibraryID = " + std::to_string(id) + " ORDER BY keyword",
                 SQLITE_OPEN_READONLY))
            out += (out.empty() ? "" : ",") + row[0];
        return out;
    }

    std::string file(int id) const { return ns::readFile(messages_[static_cast<size_t>(id - 1)].path).value_or(""); }

    // Fills the file system: the database's log is emptied into the database first, so that the next
    // commit must grow a file, then a filler takes every block left.
    void fill() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 60000);
        int busy = 1;
        while (busy != 0) {
            sqlite3_stmt* statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &statement, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << sqlite3_errmsg(db);
            busy = sqlite3_column_int(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        // (With no host running the last connection's close removed the log.)
        ASSERT_TRUE(!fs::exists(database() + "-wal") || fs::file_size(database() + "-wal") == 0u);
        std::ofstream out(filler(), std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {}
    }

    cvtest::TestHome home_{"cv-full-"};
    std::string mail_, folder_;
    std::vector<emlxgen::Message> messages_;
    bool mounted_ = false;
};

TEST_F(FullDiskTest, RefusedTagWritesAnswerWhyAndAreSavedOnceThereIsSpace) {
    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    auto set = [](int id, const std::string& keyword) {
        return "set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"" + keyword + "\"]";
    };
    const std::string rule = R"({"RuleId": "R1", "RuleName": "ruled", )"
                             R"("Criteria": [{"Header": "Subject", "Expression": "Figures"}], )"
                             R"("CorvaneAddKeywords": ["Ruled"]})";
    const auto before = mailctl({"complete deferred account initialization", set(1, "Before"), set(2, "Before"),
                                 "rule add " + rule, "select \"INBOX\" 4", "list", "idle"});
    for (const auto& reply : before) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    ASSERT_EQ(keywords(1), "Before");
    // The row message 4 shows in, for a right click on it.
    std::string row4;
    const ns::Array& rows = before[5]["result"]["rows"].asArray();
    for (size_t row = 0; row < rows.size(); ++row)
        if (rows[row]["id"].integerValue() == 4) row4 = std::to_string(row);
    ASSERT_FALSE(row4.empty()) << ns::toJSON(before[5]);
    // A keyword the right click offers to add.
    std::string offered;
    const auto menu = mailctl({"context-menu \"INBOX\" " + row4});
    for (const auto& item : menu[0]["result"]["items"].asArray())
        if (item["title"].stringValue() == "Add Keyword" && !item["submenu"]["items"].asArray().empty())
            offered = item["submenu"]["items"].asArray()[0]["title"].stringValue();
    ASSERT_FALSE(offered.empty());
    const std::string keywords4 = keywords(4);
    const std::string boss = home_.path() + "/boss.eml";
    std::ofstream(boss) << "From: The Boss <boss@example.org>\nTo: me@example.org\nSubject: Figures\n"
                           "Message-ID: <figures@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\nNumbers.\n";

    fill();
    if (HasFatalFailure()) return;
    // Every command that writes tags answers the refusal: scripted sets and actions, the viewer's
    // menus and undo; mail received is in, and a rule's action on it refused is the receive's warning.
    const std::vector<std::string> refused{set(1, "Refused"),
                                           set(3, "Refused"),
                                           "do \"clear all tags\" message 2",
                                           "context-menu \"INBOX\" " + row4 + " \"Add Keyword\" \"" + offered + "\"",
                                           "undo",
                                           "receive \"Local\" \"" + boss + "\""};
    const auto replies = mailctl(refused);
    for (size_t i = 0; i < replies.size(); ++i) {
        const bool received = i + 1 == replies.size();
        EXPECT_EQ(replies[i]["ok"].boolValue(), received) << refused[i] << ": " << ns::toJSON(replies[i]);
        EXPECT_NE(replies[i][received ? "warning" : "error"].stringValue().find("database or disk is full"),
                  std::string::npos)
            << refused[i] << ": " << ns::toJSON(replies[i]);
    }
    EXPECT_EQ(replies.back()["result"]["received"].asArray().size(), 1u) << ns::toJSON(replies.back());
    // Neither the rows nor the files are ahead of what was committed.
    mailctl({"idle"});
    EXPECT_EQ(keywords(1), "Before");
    EXPECT_EQ(keywords(2), "Before");
    EXPECT_EQ(keywords(3), "");
    EXPECT_EQ(file(1).find("Refused"), std::string::npos);
    EXPECT_EQ(file(3).find("Refused"), std::string::npos);

    // Space again: the changes kept go in with the next save, and so does a new one.
    ASSERT_TRUE(fs::remove(filler()));
    for (const auto& reply : mailctl({set(6, "After"), "idle", "quit"}))
        EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    host.waitUntilExit();
    EXPECT_EQ(host.terminationStatus(), 0);
    mailhosttest::scriptReplies(home_.path(), {"idle", "quit"});
    EXPECT_EQ(keywords(1), "Refused");
    EXPECT_EQ(keywords(2), "");
    EXPECT_EQ(keywords(3), "Refused");
    EXPECT_EQ(keywords(4), keywords4);  // added from the menu, then undone
    EXPECT_EQ(keywords(6), "After");
    const auto ruled =
        cvtest::sqliteRows(database(), "SELECT LibraryID FROM Keywords WHERE keyword = 'Ruled'", SQLITE_OPEN_READONLY);
    ASSERT_EQ(ruled.size(), 1u);
    EXPECT_GT(std::stoi(ruled[0][0]), 10);
    for (const int id : {1, 3}) EXPECT_NE(file(id).find("Refused"), std::string::npos) << id;
    EXPECT_EQ(file(2).find("Before"), std::string::npos);
    EXPECT_NE(file(6).find("After"), std::string::npos);
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// While the disk is full every write fails alike: the log says so once (then once a minute), with
// what waits, not a block of lines for each refused statement, commit and rollback, and writes no
// empty line. Once there is room one line says so and the changes that waited are in.
TEST_F(FullDiskTest, AFullDiskIsSaidOnceAMinuteNotForEachRefusedStatement) {
    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    for (const auto& reply : mailctl({"complete deferred account initialization", "idle"}))
        ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::string log = home_.path() + "/Library/Mail/PluginLogs/pluginConsole.log";
    fill();
    if (HasFatalFailure()) return;
    const size_t logBefore = ns::readFile(log).value_or("").size();
    std::vector<std::string> lines;
    for (int id = 1; id <= 8; ++id) {
        lines.push_back("set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"Full\"]");
        lines.push_back("idle");  // each one tries the waiting changes again
    }
    const auto refused = mailctl(lines);
    for (size_t i = 0; i < refused.size(); i += 2) EXPECT_FALSE(refused[i]["ok"].boolValue()) << ns::toJSON(refused[i]);

    ASSERT_TRUE(fs::remove(filler()));
    for (const auto& reply : mailctl({"idle", "quit"})) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    host.waitUntilExit();
    for (int id = 1; id <= 8; ++id) EXPECT_EQ(keywords(id), "Full") << id;

    const std::string written = ns::readFile(log).value_or("").substr(logBefore);
    size_t fullLines = 0, statementLines = 0, emptyLines = 0;
    std::istringstream in(written);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Corvane database: the disk is full") != std::string::npos)
            ++fullLines;
        else if (line.find("sqlite3_step Failed") != std::string::npos ||
                 line.find("TRANSACTION") != std::string::npos || line.find("cannot rollback") != std::string::npos)
            ++statementLines;
        if (line.find_first_not_of(" \t\r") == std::string::npos) ++emptyLines;
    }
    EXPECT_EQ(fullLines, 1u) << written;
    EXPECT_EQ(statementLines, 0u) << written;
    EXPECT_EQ(emptyLines, 0u) << written;
    EXPECT_NE(written.find("Corvane database: the disk has room again"), std::string::npos) << written;
}

// An import, a copy and a move on the full file system answer what they did and that the tag change
// is not saved; what a refusal keeps is in memory only, which the reply says: the import's values,
// newer than a refused set, are the ones saved once there is space, and a change still refused when
// the host quits is logged as lost and is nowhere after the next start. A copy or a move is done:
// it answers ok (mailctl ends with 0) with the refusal as its warning, so a retry does not repeat it.
TEST_F(FullDiskTest, ImportsCopiesAndMovesSayWhatTheyDidAndARefusalWhatItKeeps) {
    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    auto set = [](int id, const std::string& keyword) {
        return "set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"" + keyword + "\"]";
    };
    const std::string exported = home_.path() + "/tags.json";
    for (const auto& reply :
         mailctl({"complete deferred account initialization", set(1, "Exported"), set(2, "Exported"), set(6, "Copied"),
                  set(7, "Moved"), "idle", "export tags " + ns::toJSON(ns::Value(exported)), set(1, "Before"),
                  set(2, "Before"), "idle"}))
        ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::string keywords5 = keywords(5);

    fill();
    if (HasFatalFailure()) return;
    const std::string notSaved = "the tag change is not saved: database or disk is full";
    const std::string inMemory = "kept in memory only";
    const auto replies = mailctl(
        {set(1, "Refused"), "import tags " + ns::toJSON(ns::Value(exported)), "get \"Corvane Keywords\" of message 1"});
    for (const size_t line : {0u, 1u}) {
        EXPECT_FALSE(replies[line]["ok"].boolValue()) << line << ": " << ns::toJSON(replies[line]);
        EXPECT_EQ(replies[line]["error"].stringValue().rfind(notSaved, 0), 0u)
            << line << ": " << ns::toJSON(replies[line]);
        EXPECT_NE(replies[line]["error"].stringValue().find(inMemory), std::string::npos) << ns::toJSON(replies[line]);
    }
    // The import is newer than the set refused before it.
    EXPECT_EQ(ns::toJSON(replies[2]["result"]), R"(["Exported"])");
    const std::vector<std::pair<std::string, std::string>> transfers{
        {"copy message 6 to \"INBOX\"", "copied 1 message, but " + notSaved},
        {"move message 7 to \"INBOX\"", "moved 1 message, but " + notSaved}};
    for (const auto& [command, warning] : transfers) {
        const ns::Value reply = doneWithWarning(command, warning);
        EXPECT_EQ(reply["result"].asArray().size(), 1u) << command << ": " << ns::toJSON(reply);
        EXPECT_NE(reply["warning"].stringValue().find(inMemory), std::string::npos) << ns::toJSON(reply);
    }
    EXPECT_NE(ns::toJSON(mailctl({"log 200"})[0]).find("done with a warning: copied 1 message, but " + notSaved),
              std::string::npos);

    // Space again: what was kept goes in with the next save, the import's values over the older set.
    ASSERT_TRUE(fs::remove(filler()));
    for (const auto& reply : mailctl({set(3, "After"), "idle"}))
        EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_EQ(keywords(1), "Exported");
    EXPECT_EQ(keywords(2), "Exported");
    EXPECT_EQ(keywords(3), "After");
    // The copy and the moved message carry their tags (the moved one's old row may wait for the cleaning).
    for (const char* keyword : {"Copied", "Moved"}) {
        const auto ids = cvtest::sqliteRows(
            database(),
            std::string("SELECT LibraryID FROM Keywords WHERE keyword = '") + keyword + "' AND LibraryID > 10",
            SQLITE_OPEN_READONLY);
        EXPECT_EQ(ids.size(), 1u) << keyword;
    }

    // Full once more, the host quits with a change refused: the log names it as lost.
    fill();
    if (HasFatalFailure()) return;
    const auto lost = mailctl({set(5, "Lost"), "quit"});
    EXPECT_NE(lost[0]["error"].stringValue().find(inMemory), std::string::npos) << ns::toJSON(lost[0]);
    host.waitUntilExit();
    EXPECT_EQ(host.terminationStatus(), 0);
    const std::string log = ns::readFile(mail_ + "/PluginLogs/pluginConsole.log").value_or("");
    const size_t line = log.find("Tag change of message 5 not saved (database or disk is full), lost: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find("Lost", line), std::string::npos);

    // The next start finds what was saved, once: the lost change nowhere, each message in one place.
    ASSERT_TRUE(fs::remove(filler()));
    const auto after = mailhosttest::scriptReplies(home_.path(), {"idle", "mailboxes", "quit"});
    EXPECT_EQ(keywords(5), keywords5);
    EXPECT_EQ(file(5).find("Lost"), std::string::npos);
    EXPECT_EQ(keywords(1), "Exported");
    EXPECT_NE(file(1).find("Exported"), std::string::npos);
    std::map<std::string, int64_t> counts;
    for (const auto& box : after[1]["result"].asArray())
        if (box["tagType"].integerValue() == 0) counts[box["name"].stringValue()] = box["messages"].integerValue();
    EXPECT_EQ(counts["INBOX"], 7);
    EXPECT_EQ(counts["Work"], 4);
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// A host started on the full file system cannot open its tag database at all. A copy, a move and a
// receive are done all the same: each answers ok with a warning that its tag change is not saved,
// and the change waits; once there is room the database is opened and every waiting change goes in
// (the copies' and the moved message's tags, and the rule's keyword of the message received).
TEST_F(FullDiskTest, TransfersWhileTheTagDatabaseCannotOpenWarnAndAreSavedOnceThereIsRoom) {
    auto set = [](int id, const std::string& keyword) {
        return "set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"" + keyword + "\"]";
    };
    const std::string rule = R"({"RuleId": "R1", "RuleName": "ruled", )"
                             R"("Criteria": [{"Header": "Subject", "Expression": "Figures"}], )"
                             R"("CorvaneAddKeywords": ["Ruled"]})";
    for (const auto& reply : mailhosttest::repliesAfterAccountsLoad(
             home_.path(), {set(6, "Copied"), set(7, "Moved"), "rule add " + rule, "idle"}))
        ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    const std::string boss = home_.path() + "/boss.eml";
    std::ofstream(boss) << "From: The Boss <boss@example.org>\nTo: me@example.org\nSubject: Figures\n"
                           "Message-ID: <figures@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\nNumbers.\n";
    fill();
    if (HasFatalFailure()) return;
    // The database's companions cannot be made on the full file system: it does not open.
    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(mailctl({"complete deferred account initialization"})[0]["ok"].boolValue());
    const std::vector<std::pair<std::string, std::string>> transfers{
        {"copy message 6 to \"INBOX\"", "copied 1 message, but the tag change is not saved"},
        {"move message 7 to \"INBOX\"", "moved 1 message, but the tag change is not saved"},
        {"receive \"Local\" \"" + boss + "\"", "received 1 message, but the tag change is not saved"}};
    for (const auto& [command, warning] : transfers) doneWithWarning(command, warning);

    // Room again: the waiting changes go in with the next wait for the saves.
    ASSERT_TRUE(fs::remove(filler()));
    for (const auto& reply : mailctl({"idle", "quit"})) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    host.waitUntilExit();
    EXPECT_EQ(host.terminationStatus(), 0);
    for (const char* keyword : {"Copied", "Moved", "Ruled"}) {
        const auto ids = cvtest::sqliteRows(
            database(),
            std::string("SELECT LibraryID FROM Keywords WHERE keyword = '") + keyword + "' AND LibraryID > 10",
            SQLITE_OPEN_READONLY);
        EXPECT_EQ(ids.size(), 1u) << keyword;
    }
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// A mailbox on a small file system of its own with room for a few messages more: a copy of ten
// messages into it, or a receive of ten into it, cannot write them all. Neither leaves a part in:
// the failure says none went, and the same command once there is room puts each message in once.
class FullMailboxTest : public FullDiskTest {
protected:
    void TearDown() override {
        for (const auto& folder : mounted_boxes_) ::umount2(folder.c_str(), MNT_DETACH);
        FullDiskTest::TearDown();
    }
    std::size_t messagesPerMailbox() const override { return 10; }

    // The mailbox's folder moved onto a file system of its own, then filled but for room for about
    // `room` messages of the test's.
    void mountSmall(const std::string& folder, std::size_t room) {
        const std::string kept = folder + ".kept";
        fs::rename(folder, kept);
        fs::create_directories(folder);
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0)
            << std::strerror(errno);
        mounted_boxes_.push_back(folder);
        fs::copy(kept, folder, fs::copy_options::recursive);
        fs::remove_all(kept);
        const std::string filler = folder + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(4096, 'x');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {}
        }
        fs::resize_file(filler, fs::file_size(filler) - room * 2 * 4096);
        fillers_.push_back(filler);
    }
    std::vector<std::string> mounted_boxes_, fillers_;
};

TEST_F(FullMailboxTest, ACopyOrReceiveThatCannotWriteEveryMessageLeavesNoneAndGoesOnceOnRetry) {
    // The folders of mailbox Work and of INBOX (the local account's, where mail is received).
    const auto folderOf = [](const std::string& path) {
        return fs::path(path).parent_path().parent_path().parent_path().parent_path().string();
    };
    const std::string inbox = folderOf(messages_[0].path), work = folderOf(messages_[10].path);
    ASSERT_EQ(fs::path(inbox).filename(), "INBOX.mbox") << inbox;
    ASSERT_EQ(fs::path(work).filename(), "Work.mbox") << work;
    std::string receive = "receive \"Local\"";
    for (int i = 0; i < 10; ++i) {
        const std::string file = home_.path() + "/new" + std::to_string(i) + ".eml";
        std::ofstream(file) << "From: Sender <s@example.org>\nTo: me@example.org\nSubject: New " << i
                            << "\nMessage-ID: <new" << i << "@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\n"
                            << std::string(2000, 'b') << "\n";
        receive += " \"" + file + "\"";
    }
    std::string copy = "copy message";
    for (int id = 1; id <= 10; ++id) copy += " " + std::to_string(id);
    copy += " to \"Work\"";
    mountSmall(work, 3);
    mountSmall(inbox, 2);
    if (HasFatalFailure()) return;
    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(mailctl({"complete deferred account initialization"})[0]["ok"].boolValue());
    auto messagesIn = [](const ns::Value& reply, const std::string& name) {
        for (const auto& box : reply["result"].asArray())
            if (box["name"].stringValue() == name && box["tagType"].integerValue() == 0)
                return box["messages"].integerValue();
        return int64_t{-1};
    };
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {copy, "Work", "no message was copied"}, {receive, "INBOX", "no message was received"}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [command, box, refusal] = cases[i];
        SCOPED_TRACE(box);
        const auto refused = mailctl({command, "mailboxes"});
        EXPECT_FALSE(refused[0]["ok"].boolValue()) << ns::toJSON(refused[0]);
        EXPECT_EQ(refused[0]["error"].stringValue().rfind(refusal, 0), 0u) << ns::toJSON(refused[0]);
        EXPECT_EQ(messagesIn(refused[1], box), 10) << ns::toJSON(refused[1]);
        // Room again: the same command puts every message in once.
        ASSERT_TRUE(fs::remove(fillers_[i]));
        const auto retried = mailctl({command, "mailboxes"});
        EXPECT_TRUE(retried[0]["ok"].boolValue()) << ns::toJSON(retried[0]);
        EXPECT_EQ(messagesIn(retried[1], box), 20) << ns::toJSON(retried[1]);
    }
    mailctl({"quit"});
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// A rebuild whose tags the file system has no room for (room for the damaged file's move aside and
// the new file, not for its rows) is not done: reads keep answering that the tags are being rebuilt,
// saying why, idle does not wait for it, and its mark stays; once there is space it goes on by itself
// and every tag comes back.
class RebuildOnAFullDiskTest : public FullDiskTest {
protected:
    std::size_t messagesPerMailbox() const override { return 600; }
};

TEST_F(RebuildOnAFullDiskTest, ARebuildWithoutRoomKeepsSayingSoAndEndsOnceThereIsSpace) {
    const std::string before = home_.path() + "/before.json";
    const auto settled = mailhosttest::repliesAfterAccountsLoad(home_.path(), {"export tags \"" + before + "\""});
    ASSERT_TRUE(settled[0]["ok"].boolValue()) << ns::toJSON(settled[0]);
    const std::string exported = ns::readFile(before).value_or("");
    ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
    // Marked damaged, as a host that met damage and quit before the move leaves it: the start sets the
    // file aside and rebuilds. Room is left for the new file, not for its rows.
    ASSERT_TRUE(ns::writeFileAtomically(database() + "-damaged", "(11: database disk image is malformed)\n"));
    {
        std::ofstream out(filler(), std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {}
    }
    fs::resize_file(filler(), fs::file_size(filler()) - 384 * 1024);

    ns::Task host(kBin + "mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    const std::string during = home_.path() + "/during.json";
    ASSERT_TRUE(mailctl({"complete deferred account initialization"})[0]["ok"].boolValue());
    // Until the rebuild has found it cannot save every tag, then as long as there is no room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<ns::Value> replies;
    do {
        replies = mailctl({"export tags \"" + during + "\"", "get \"Corvane Keywords\" of message 1", "idle"});
        if (replies[0]["ok"].boolValue() || replies[0]["error"].stringValue().find("did not take") != std::string::npos)
            break;
        ::usleep(50 * 1000);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(replies[0]["ok"].boolValue()) << "answered with part of the tags: " << ns::toJSON(replies[0]);
    ASSERT_NE(replies[0]["error"].stringValue().find("did not take"), std::string::npos)
        << "the rebuild did not find within two minutes that it cannot save every tag: " << ns::toJSON(replies[0]);
    const std::string error = replies[0]["error"].stringValue();
    EXPECT_NE(error.find("being rebuilt"), std::string::npos) << error;
    EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
    EXPECT_FALSE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    EXPECT_TRUE(replies[2]["ok"].boolValue()) << "idle does not wait for room: " << ns::toJSON(replies[2]);
    EXPECT_FALSE(fs::exists(during));
    EXPECT_TRUE(fs::exists(database() + "-rebuilding"));

    // Room again: the rebuild goes on by itself.
    ASSERT_TRUE(fs::remove(filler()));
    do {
        replies = mailctl({"export tags \"" + during + "\""});
        if (replies[0]["ok"].boolValue()) break;
        ::usleep(50 * 1000);
    } while (std::chrono::steady_clock::now() < deadline + std::chrono::minutes(2));
    ASSERT_TRUE(replies[0]["ok"].boolValue())
        << "the rebuild did not end once there was room: " << ns::toJSON(replies[0]);
    EXPECT_FALSE(fs::exists(database() + "-rebuilding"));
    const auto entries = [](const std::string& text) {
        std::map<std::string, std::string> byTagID;
        const auto parsed = ns::parseJSON(text);
        if (parsed)
            for (const auto& entry : (*parsed)["tagdata"].asArray())
                byTagID[entry["cvId"].stringValue()] = ns::toJSON(entry["tags"]);
        return byTagID;
    };
    EXPECT_EQ(entries(ns::readFile(during).value_or("")), entries(exported));
    EXPECT_GT(entries(exported).size(), 600u);
    mailctl({"quit"});
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace
