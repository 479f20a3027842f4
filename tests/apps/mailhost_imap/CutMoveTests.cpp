// A move of 30 messages between two folders of a server account, cut by a kill at a chosen step
// (the host kills itself there), then a start: the move is finished or undone on the server as in
// the library, so each message is in one folder, once, in both, and the syncs after bring nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"
#include "tests/support/imap-peers/DovecotPeer.h"
#include "tests/support/imap-peers/GmailPeer.h"

namespace {

constexpr int kMessages = 30;

std::string subjectOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "Trip note %02d", i);
    return text;
}

// Every third message has no Message-ID: its copies are told apart by their other header fields.
// Every fifth from the second has raw eight-bit bytes (windows-1258) in its From.
std::string rawMessage(int i) {
    std::string raw = i % 5 == 2
                          ? "From: Nguy\xEA\xF2n " + std::to_string(i) + " <nv@example.vn>\r\nTo: me@example.org\r\n"
                          : "From: traveller" + std::to_string(i % 4) + "@example.org\r\nTo: me@example.org\r\n";
    raw += "Date: Mon, 3 Jun 2024 09:" + std::to_string(10 + i) + ":00 +0000\r\nSubject: " + subjectOf(i) + "\r\n";
    if (i % 3 != 0) raw += "Message-ID: <trip" + std::to_string(i) + "@example.org>\r\n";
    return raw + "\r\nSee you at the station.\r\n";
}

// The Gmail peer keeps a message as text whose characters are its bytes: each byte as the character
// of that number, written in the storage's UTF-8.
std::string asPeerText(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

struct CutCase {
    const char* peer;    // "gmail" or "dovecot"
    const char* step;    // where the host kills itself
    const char* endsIn;  // where the messages are after the next start
};

class CutMoveTest : public ::testing::TestWithParam<CutCase> {
protected:
    // The server's messages, by subject: the folders they are in (messages flagged deleted left out).
    std::map<std::string, std::vector<std::string>> serverFolders(uint16_t port, const std::string& user,
                                                                  const std::string& password) {
        std::map<std::string, std::vector<std::string>> found;
        auto connection = mail::IMAPConnection::make();
        ns::Error error;
        EXPECT_TRUE(connection->connectAndLogin({.host = "127.0.0.1", .port = port, .user = user, .password = password},
                                                &error))
            << error.message;
        for (const char* folder : {"INBOX", "Travel"}) {
            EXPECT_TRUE(connection->select(folder, &error)) << error.message;
            auto results = connection->uidFetch({}, {.uid = true, .flags = true, .headerFields = {"SUBJECT"}}, &error);
            EXPECT_TRUE(results) << error.message;
            if (!results) continue;
            for (const auto& result : *results) {
                if (std::find(result->flags.begin(), result->flags.end(), "\\Deleted") != result->flags.end()) continue;
                std::string subject = result->headerData.substr(result->headerData.find(':') + 1);
                subject.erase(0, subject.find_first_not_of(' '));
                subject.erase(subject.find_last_not_of("\r\n ") + 1);
                found[subject].push_back(folder);
            }
        }
        connection->logout();
        return found;
    }

    // The library's messages, by subject: the mailboxes they are in.
    std::map<std::string, std::vector<std::string>> libraryMailboxes() {
        std::map<std::string, std::vector<std::string>> found;
        for (const auto& row : cvtest::sqliteRows(home_.path() + "/Library/Mail/V5/MailData/Envelope Index",
                                                  "SELECT m.subject, b.url FROM messages m JOIN mailboxes b"
                                                  " ON b.ROWID = m.mailbox",
                                                  SQLITE_OPEN_READONLY))
            found[row[0]].push_back(row[1].substr(row[1].rfind('/') + 1));
        return found;
    }

    cvtest::TestHome home_{"cv-cutmove-"};
};

TEST_P(CutMoveTest, AMoveCutByAKillEndsInOneFolderOnTheServerAndInTheLibrary) {
    const CutCase& c = GetParam();
    SCOPED_TRACE(std::string(c.peer) + ", killed after \"" + c.step + "\"");
    std::unique_ptr<cvtest::GmailPeer> gmail;
    std::unique_ptr<cvtest::DovecotPeer> dovecot;
    ns::Dictionary account;
    uint16_t port = 0;
    std::string user, password;
    if (std::string(c.peer) == "gmail") {
        ns::Array messages;
        for (int i = 1; i <= kMessages; ++i)
            messages.push_back(ns::Value(
                ns::Dictionary{{"uid", ns::Value(int64_t{i})}, {"raw", ns::Value(asPeerText(rawMessage(i)))}}));
        const ns::Value storage(ns::Dictionary{
            {"INBOX", ns::Value(ns::Dictionary{{"messages", ns::Value(messages)}})},
            {"",
             ns::Value(ns::Dictionary{
                 {"separator", ns::Value("/")},
                 {"folders", ns::Value(ns::Dictionary{
                                 {"Travel", ns::Value(ns::Dictionary{{"messages", ns::Value(ns::Array{})}})}})}})}});
        gmail = std::make_unique<cvtest::GmailPeer>(ns::toJSON(storage));
        if (!gmail->started()) CV_PEER_MISSING(gmail->whyNot());
        account = gmail->accountEntry(home_.file("password"), "Work");
        port = gmail->port();
        user = gmail->user();
        password = gmail->password();
    } else {
        dovecot = std::make_unique<cvtest::DovecotPeer>();
        if (!dovecot->started()) CV_PEER_MISSING(dovecot->whyNot());
        account = dovecot->accountEntry(home_.file("password"), "Work");
        port = dovecot->port();
        user = dovecot->user();
        password = dovecot->password();
        auto filler = mail::IMAPConnection::make();
        ns::Error error;
        ASSERT_TRUE(
            filler->connectAndLogin({.host = "127.0.0.1", .port = port, .user = user, .password = password}, &error))
            << error.message;
        for (int i = 1; i <= kMessages; ++i) ASSERT_TRUE(filler->append("INBOX", rawMessage(i), {}, 1717405800 + i));
        ASSERT_TRUE(filler->sendCommandText("CREATE Travel"));
        filler->logout();
    }
    const std::string mail = home_.path() + "/Library/Mail";
    emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX", "Travel"}, 0);
    options.account = "Work";
    emlxgen::generate(options);
    mailhosttest::installBundle(mail);
    ASSERT_TRUE(
        ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)})));

    // The messages come in, then the move is cut where the case says.
    std::string move = "move message";
    for (int id = 1; id <= kMessages; ++id) move += " " + std::to_string(id);
    {
        std::ofstream(home_.file("cut.txt")) << "sync \"INBOX\"\n" << move << " to \"Travel\"\nquit\n";
        ns::TaskOptions killed = mailhosttest::hostTaskOptions(home_.path());
        (*killed.env)["CORVANE_KILL_AT_TRANSFER_STEP"] = c.step;
        const ns::TaskResult run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost",
                                                 {"--script", home_.file("cut.txt")}, killed);
        const auto replies = mailhosttest::parseReplies(run.stdout);
        ASSERT_EQ(replies.size(), 1u) << "the move was not cut: " << run.stdout << run.stderr;
        ASSERT_EQ(replies[0]["result"]["added"].integerValue(), kMessages) << ns::toJSON(replies[0]);
    }

    const auto replies =
        mailhosttest::scriptReplies(home_.path(), {"idle", "sync \"INBOX\"", "sync \"Travel\"", "log 300", "quit"});
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[1]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[2]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[2]);
    bool settled = false;
    for (const auto& line : replies[3]["result"].asArray())
        settled |= line.stringValue().find(" on the server: ") != std::string::npos &&
                   line.stringValue().find("still to be") == std::string::npos;
    EXPECT_TRUE(settled) << "the start says what it did on the server: " << ns::toJSON(replies[3]);

    const auto onServer = serverFolders(port, user, password);
    const auto inLibrary = libraryMailboxes();
    for (int i = 1; i <= kMessages; ++i) {
        const std::vector<std::string> expected{c.endsIn};
        auto server = onServer.find(subjectOf(i));
        auto library = inLibrary.find(subjectOf(i));
        EXPECT_EQ(server == onServer.end() ? std::vector<std::string>{} : server->second, expected)
            << subjectOf(i) << " on the server";
        EXPECT_EQ(library == inLibrary.end() ? std::vector<std::string>{} : library->second, expected)
            << subjectOf(i) << " in the library";
    }
}

// Cut while the copies are appended and once they all are: undone; cut once the library's
// originals are gone: finished.
INSTANTIATE_TEST_SUITE_P(
    Moments, CutMoveTest,
    ::testing::Values(CutCase{"gmail", "append 15", "INBOX"}, CutCase{"gmail", "server copies", "INBOX"},
                      CutCase{"gmail", "library originals", "Travel"}, CutCase{"dovecot", "append 1", "INBOX"},
                      CutCase{"dovecot", "server copies", "INBOX"}, CutCase{"dovecot", "library originals", "Travel"}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
        std::string name = std::string(info.param.peer) + "_" + info.param.step;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
