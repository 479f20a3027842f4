// What a host keeps when it is ended: a termination signal quits it in order, a kill loses no answered
// change, and a second host on the same mail folder is refused before it touches anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

class DurabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        messages_ = emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        ASSERT_EQ(messages_.size(), 10u);
        mailhosttest::installBundle(mail_);
        // The first start makes the tag database.
        const auto first = mailhosttest::runScript(home_.path(), {"quit"});
        ASSERT_EQ(first.exitStatus, 0) << first.stderr;
    }

    ns::TaskOptions options() const {
        ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
        (*options.env)["CORVANE_SYSLOG_STDERR"] = "1";
        return options;
    }

    // A host serving the control socket; its standard error is kept in hostErrors_.
    std::unique_ptr<ns::Task> startHost() {
        auto host = std::make_unique<ns::Task>(kBin + "mailhost", std::vector<std::string>{}, options());
        host->onStderrLine([this](const std::string& line) { hostErrors_.addLine(line); });
        EXPECT_TRUE(host->launch());
        // Serving the socket: an instrumented host under load can take longer than mailctl's usual wait.
        const ns::TaskResult ready = ns::Task::run(kBin + "mailctl", {"--wait", "120", "idle"}, options());
        EXPECT_EQ(ready.exitStatus, 0) << ready.stdout << ready.stderr << hostErrors_;
        return host;
    }

    // The replies of mailctl's commands (it waits for a starting host), each of which must be "ok".
    std::vector<ns::Value> mailctl(const std::vector<std::string>& commands) {
        const ns::TaskResult run = ns::Task::run(kBin + "mailctl", commands, options());
        EXPECT_EQ(run.exitStatus, 0) << run.stdout << run.stderr << hostErrors_;
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout;
        for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        return replies;
    }

    // The library ids whose keywords in the tag database include `keyword`, ascending.
    std::vector<std::string> taggedIDs(const std::string& keyword) const {
        std::vector<std::string> ids;
        for (const auto& row :
             cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db",
                                "SELECT LibraryID FROM Keywords WHERE keyword = '" + keyword + "' ORDER BY LibraryID",
                                SQLITE_OPEN_READONLY))
            ids.push_back(row[0]);
        return ids;
    }

    // Sets keyword on messages 1..10, one command each; answers the ids as the database lists them.
    std::vector<std::string> tagAll(const std::string& keyword) {
        std::vector<std::string> commands, ids;
        for (int id = 1; id <= 10; ++id) {
            commands.push_back("set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"" + keyword +
                               "\"]");
            ids.push_back(std::to_string(id));
        }
        mailctl(commands);
        return ids;
    }

    cvtest::TestHome home_{"cv-durable-"};
    std::string mail_;
    std::vector<emlxgen::Message> messages_;
    mailhosttest::HostErrors hostErrors_;
};

// SIGTERM (a logout), SIGINT and SIGHUP end the host as "quit" does: status 0, the socket and its
// running-applications entry gone, the tag changes in the database and their message-file updates
// written.
TEST_F(DurabilityTest, TerminationSignalsEndTheHostThroughTheOrderlyQuit) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string keyword = "Signal" + std::to_string(signal);
        auto host = startHost();
        const auto ids = tagAll(keyword);
        ASSERT_EQ(::kill(host->processIdentifier(), signal), 0);
        host->waitUntilExit();
        EXPECT_FALSE(host->terminatedBySignal()) << hostErrors_;
        EXPECT_EQ(host->terminationStatus(), 0) << hostErrors_;
        EXPECT_FALSE(ns::fileExists(mail_ + "/mailhost.sock"));
        EXPECT_FALSE(ns::fileExists(home_.path() + "/Library/Caches/corvane-running-applications/com.apple.mail@" +
                                    std::to_string(host->processIdentifier())))
            << "no longer listed as running";
        EXPECT_EQ(taggedIDs(keyword), ids);
        for (const auto& message : messages_)
            EXPECT_NE(ns::readFile(message.path).value_or("").find(keyword), std::string::npos)
                << message.path << " has no copy of its tags";
    }
}

// "ok" to a tag change means it is in the tag database: a kill right after the answer loses none.
TEST_F(DurabilityTest, AnAnsweredTagChangeSurvivesAKill) {
    auto host = startHost();
    // All at once on one connection; the kill follows the last answer at once.
    std::string text;
    for (int id = 1; id <= 10; ++id)
        text += "set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"Answered\"]\n";
    text += "do \"clear all tags\" message 4\n";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = mail_ + "/mailhost.sock";
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    std::string replies;
    char chunk[4096];
    while (std::count(replies.begin(), replies.end(), '\n') < 11) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        replies.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_EQ(::kill(host->processIdentifier(), SIGKILL), 0);
    ::close(fd);
    host->waitUntilExit();
    ASSERT_EQ(std::count(replies.begin(), replies.end(), '\n'), 11) << replies;
    for (const auto& reply : mailhosttest::parseReplies(replies)) EXPECT_TRUE(reply["ok"].boolValue()) << replies;
    EXPECT_EQ(taggedIDs("Answered"), (std::vector<std::string>{"1", "2", "3", "5", "6", "7", "8", "9", "10"}))
        << hostErrors_;
}

// Whether the process has ended (gone, or a zombie not yet reaped).
bool hasEnded(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// A second host on the same mail folder (serving the socket or running a script) is refused before it
// loads anything: a message file that only the running host may recover stays as it is, the library
// keeps its rows, and the running host goes on answering. mailctl's quit returns once the host has
// ended, so a host started next is not refused.
TEST_F(DurabilityTest, ASecondHostIsRefusedBeforeItTouchesAnything) {
    auto host = startHost();
    mailctl({"bundles"});
    const fs::path fresh = fs::path(messages_[0].path).parent_path() / "fresh.emlx";
    fs::copy_file(messages_[0].path, fresh);
    const std::string index = mail_ + "/V5/MailData/Envelope Index";
    const auto rowsBefore =
        cvtest::sqliteRows(index, "SELECT ROWID FROM messages ORDER BY ROWID", SQLITE_OPEN_READONLY);

    for (const bool script : {false, true}) {
        SCOPED_TRACE(script ? "script" : "socket");
        const ns::TaskResult second = script ? mailhosttest::runScript(home_.path(), {"recover", "quit"})
                                             : ns::Task::run(kBin + "mailhost", {}, options());
        EXPECT_EQ(second.exitStatus, 2) << second.stdout << second.stderr;
        EXPECT_NE(second.stderr.find("another host is running"), std::string::npos) << second.stderr;
        EXPECT_EQ(second.stderr.find("Corvane"), std::string::npos) << "no bundle loaded: " << second.stderr;
        EXPECT_TRUE(fs::exists(fresh));
        EXPECT_EQ(cvtest::sqliteRows(index, "SELECT ROWID FROM messages ORDER BY ROWID", SQLITE_OPEN_READONLY),
                  rowsBefore);
    }
    mailctl({"get \"subject\" of message 1", "quit"});
    EXPECT_TRUE(hasEnded(host->processIdentifier())) << "mailctl quit returned before the host ended";
    host->waitUntilExit();
    EXPECT_EQ(host->terminationStatus(), 0) << hostErrors_;
}

// Runs each statement on a SQLite file, read-write; a statement that fails fails the test.
void execute(const std::string& path, const std::vector<std::string>& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    for (const auto& sql : statements) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message ? message : "");
        sqlite3_free(message);
    }
    sqlite3_close(db);
}

// What a kill leaves is put in place by hand, then a host starts: a move whose originals remain is
// undone, one whose originals' rows are gone is finished, a half import goes with its mailbox, and
// temporary files go; nothing of it is recovered as a new message.
TEST_F(DurabilityTest, TheStartFinishesOrUndoesWorkAKillCutShort) {
    const std::string index = mail_ + "/V5/MailData/Envelope Index";
    auto folderOf = [&](uint64_t id) { return fs::path(messages_[id - 1].path).parent_path().string(); };
    auto mailboxOf = [&](uint64_t id) {
        return cvtest::sqliteRows(index, "SELECT mailbox, message_id FROM messages WHERE ROWID = " + std::to_string(id),
                                  SQLITE_OPEN_READONLY)
            .at(0);
    };
    const auto inbox = mailboxOf(1), work = mailboxOf(6);
    ASSERT_NE(inbox[0], work[0]);
    // A move of 1 to Work that wrote its copy 100 (its file not yet named), and a move of 6 to INBOX
    // whose original's row went but not its file.
    fs::copy_file(messages_[0].path, folderOf(6) + "/.write.AbCdEf");
    fs::copy_file(messages_[5].path, folderOf(1) + "/101.emlx");
    // An import whose mailbox has one of its messages.
    const std::string half = mail_ + "/V5/Mailboxes/Half.mbox";
    fs::create_directories(half + "/.importing");
    execute(
        index,
        {"INSERT INTO messages (ROWID, message_id, mailbox) VALUES (100, '" + mailboxOf(1)[1] + "', " + work[0] + ")",
         "INSERT INTO mailhost_journal (kind, url, sources, targets) VALUES ('move', '', '1,', '100,')",
         "INSERT INTO messages (ROWID, message_id, mailbox) VALUES (101, '" + mailboxOf(6)[1] + "', " + inbox[0] + ")",
         "DELETE FROM messages WHERE ROWID = 6",
         "INSERT INTO mailhost_journal (kind, url, sources, targets) VALUES ('move', '', '6,', '101,')",
         "INSERT INTO mailboxes (ROWID, url) VALUES (50, 'local:///Mailboxes/Half')",
         "INSERT INTO messages (ROWID, message_id, mailbox) VALUES (102, 'x', 50)",
         "INSERT INTO mailhost_journal (kind, url) VALUES ('import', 'local:///Mailboxes/Half')"});
    const std::string newBytes = messages_[1].path + ".new.XyZ123";
    fs::copy_file(messages_[1].path, newBytes);
    // The plug-in's writer's new bytes of message 3 and of a partial message file; a file that only
    // looks like them stays.
    const std::string writerBytes = folderOf(3) + "/3.CVtemp", lookAlike = folderOf(3) + "/notes3.CVtemp";
    const std::string partialBytes = folderOf(3) + "/4.partial.CVtemp";
    fs::copy_file(messages_[2].path, writerBytes);
    fs::copy_file(messages_[2].path, lookAlike);
    fs::copy_file(messages_[2].path, partialBytes);

    const auto run = mailhosttest::runScript(home_.path(), {"quit"});
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    auto ids = [&](const std::string& where) {
        std::vector<std::string> out;
        for (const auto& row :
             cvtest::sqliteRows(index, "SELECT ROWID FROM messages " + where + " ORDER BY ROWID", SQLITE_OPEN_READONLY))
            out.push_back(row[0]);
        return out;
    };
    EXPECT_EQ(ids(""), (std::vector<std::string>{"1", "2", "3", "4", "5", "7", "8", "9", "10", "101"}));
    EXPECT_TRUE(fs::exists(messages_[0].path));
    EXPECT_FALSE(fs::exists(messages_[5].path)) << "the finished move's original file";
    EXPECT_TRUE(fs::exists(folderOf(1) + "/101.emlx"));
    EXPECT_FALSE(fs::exists(folderOf(6) + "/.write.AbCdEf"));
    EXPECT_FALSE(fs::exists(newBytes));
    EXPECT_FALSE(fs::exists(writerBytes));
    EXPECT_FALSE(fs::exists(partialBytes));
    EXPECT_TRUE(fs::exists(lookAlike));
    EXPECT_FALSE(fs::exists(half));
    EXPECT_TRUE(cvtest::sqliteRows(index, "SELECT * FROM mailboxes WHERE ROWID = 50", SQLITE_OPEN_READONLY).empty());
    EXPECT_TRUE(cvtest::sqliteRows(index, "SELECT * FROM mailhost_journal", SQLITE_OPEN_READONLY).empty());
}

// A message-file update that was due when the host ended is done at the next start: the tag database
// keeps its mark (an older database gains the table), and a mark whose message is gone is dropped.
TEST_F(DurabilityTest, AFileUpdateLeftPendingIsDoneAtTheNextStart) {
    const std::string tags = mail_ + "/Quenbry/Corvane5Data.db";
    execute(tags, {"DROP TABLE PendingFileUpdates"});
    const std::string file = messages_[2].path;
    const std::string untagged = ns::readFile(file).value_or("");
    {
        // The start-up scan done first: a record it saves while the file is written keeps the update
        // pending (rightly), which is not what this part looks at.
        auto host = startHost();
        ASSERT_TRUE(mailhosttest::waitForTagRowsOfEveryMessage(home_.path()));
        mailctl({"set \"Corvane Keywords\" of message 3 to [\"Pending\"]", "idle", "quit"});
        host->waitUntilExit();
        ASSERT_EQ(host->terminationStatus(), 0) << hostErrors_;
    }
    ASSERT_NE(ns::readFile(file).value_or("").find("Pending"), std::string::npos);
    EXPECT_TRUE(cvtest::sqliteRows(tags, "SELECT * FROM PendingFileUpdates", SQLITE_OPEN_READONLY).empty());

    // As a kill between the save and the file update leaves it.
    ASSERT_TRUE(ns::writeFileAtomically(file, untagged));
    execute(tags, {"INSERT INTO PendingFileUpdates (LibraryID) VALUES (3), (999)"});
    auto run = mailhosttest::runScript(home_.path(), {"idle", "quit"});
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_NE(ns::readFile(file).value_or("").find("Pending"), std::string::npos);
    EXPECT_TRUE(cvtest::sqliteRows(tags, "SELECT * FROM PendingFileUpdates", SQLITE_OPEN_READONLY).empty());
}

}  // namespace
