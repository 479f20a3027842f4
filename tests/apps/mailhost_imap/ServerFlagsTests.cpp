// What the server holds of each message besides its bytes (flags, keywords, labels, arrival date)
// stays as the server has it through tag re-appends, syncs, moves and copies, through a running
// mailhost with the built bundle loaded, against a Dovecot and a Gmail-like server of the test's
// own; checked on the servers themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"
#include "tests/support/imap-peers/DovecotPeer.h"
#include "tests/support/imap-peers/GmailPeer.h"

namespace {

using Flags = std::set<std::string>;

// One server copy as "server messages" lists it.
struct Copy {
    int64_t uid = 0;
    Flags flags;  // without \Recent
    int64_t date = 0;
    int64_t size = 0;
    std::string tags;
};

// The copies of a "server messages" reply, by arrival date (each message of these tests has its own).
std::map<int64_t, std::vector<Copy>> copiesByDate(const ns::Value& reply) {
    std::map<int64_t, std::vector<Copy>> found;
    for (const auto& item : reply["result"].asArray()) {
        Copy copy{item["uid"].integerValue(),
                  {},
                  item["internalDate"].integerValue(),
                  item["size"].integerValue(),
                  item["X-Corvane"].stringValue()};
        for (const auto& flag : item["flags"].asArray())
            if (flag.stringValue() != "\\Recent") copy.flags.insert(flag.stringValue());
        found[copy.date].push_back(std::move(copy));
    }
    return found;
}

std::string message(const std::string& subject, const std::string& body = "\r\nHello\r\n") {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.org>\r\n" + body;
}

class ServerFlagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        const std::string mail = home_.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX", "Archive"}, 0);
        options.account = "Work";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        ASSERT_TRUE(ns::writePropertyListFile(
            mail + "/V5/MailData/Accounts.plist",
            ns::Value(ns::Array{ns::Value(peer_.accountEntry(home_.file("work-password")))})));
        other_ = mail::IMAPConnection::make();
        ns::Error error;
        ASSERT_TRUE(other_->connectAndLogin(
            {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}, &error))
            << error.message;
        ASSERT_TRUE(other_->sendCommandText("CREATE Archive"));
    }
    void TearDown() override {
        if (other_) other_->logout();
    }
    // Another client changes a message's flags on the server.
    void otherClient(const std::string& store) {
        ASSERT_TRUE(other_->select("INBOX"));
        ASSERT_TRUE(other_->sendCommandText("UID STORE " + store)) << store << ": " << other_->lastResponseText();
    }

    cvtest::DovecotPeer peer_;
    cvtest::TestHome home_{"cv-imapflags-"};
    mail::IMAPConnectionRef other_;
};

// A tag re-append makes each new copy with every flag and keyword its old copy holds at that
// moment: those the host never knew ($Label1, Later, $Forwarded, ProjectX), and those another
// client changed while the host ran, whether a sync came between (the library then shows them
// too) or not.
TEST_F(ServerFlagsTest, ATagReappendKeepsEveryFlagAndKeywordTheServerCopyHoldsNow) {
    struct Case {
        Flags at;            // when the host syncs
        std::string before;  // another client's change before the second sync ("" none)
        std::string after;   // another client's change after it
        Flags expected;      // the new copy's
        int64_t date;
    };
    const std::vector<Case> cases = {
        {{"\\Seen", "\\Answered", "$Label1", "ProjectX"},
         "1 -FLAGS (\\Seen)",
         "",
         {"\\Answered", "$Label1", "ProjectX"},
         1262300000},
        {{"Later"}, "2 +FLAGS (\\Seen \\Flagged Urgent)", "", {"Later", "\\Seen", "\\Flagged", "Urgent"}, 1400000000},
        {{"$Forwarded", "\\Seen"},
         "",
         "3 +FLAGS (\\Flagged Later)",
         {"$Forwarded", "\\Seen", "\\Flagged", "Later"},
         1600000000},
        {{"\\Seen"}, "", "4 -FLAGS (\\Seen)", {}, 1700000000},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_TRUE(other_->append("INBOX", message("reappend" + std::to_string(i + 1)),
                                   {cases[i].at.begin(), cases[i].at.end()}, cases[i].date));
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    auto mailctl = [&](const std::vector<std::string>& commands) {
        auto replies = mailhosttest::parseReplies(mailhosttest::runMailctl(options, commands).stdout);
        EXPECT_EQ(replies.size(), commands.size());
        replies.resize(commands.size());
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << commands[i] << ": " << ns::toJSON(replies[i]);
        return replies;
    };
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    const mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    auto replies = mailctl({"idle", "sync \"INBOX\"", "remote disable"});
    ASSERT_EQ(replies[1]["result"]["added"].integerValue(), 4) << ns::toJSON(replies[1]);
    for (const auto& c : cases) {
        if (c.before.empty()) continue;
        ASSERT_NO_FATAL_FAILURE(otherClient(c.before));
    }
    replies = mailctl({"sync \"INBOX\"", "get \"read status\" of message 1", "get \"read status\" of message 2",
                       "get \"flag colour\" of message 2"});
    EXPECT_EQ(replies[0]["result"]["added"].integerValue(), 0);
    EXPECT_EQ(replies[1]["result"], ns::Value(false)) << "the sync took the other client's change in";
    EXPECT_EQ(replies[2]["result"], ns::Value(true));
    EXPECT_NE(replies[3]["result"], ns::Value(int64_t{-1})) << ns::toJSON(replies[3]);
    for (const auto& c : cases) {
        if (c.after.empty()) continue;
        ASSERT_NO_FATAL_FAILURE(otherClient(c.after));
    }
    std::vector<std::string> lines;
    for (size_t i = 1; i <= cases.size(); ++i)
        lines.push_back("set \"Corvane Keywords\" of message " + std::to_string(i) + " to [\"K" + std::to_string(i) +
                        "\"]");
    lines.insert(lines.end(), {"idle", "remote enable", "remote start", "idle", "server messages \"INBOX\"",
                               "remote status", "sync \"INBOX\"", "quit"});
    replies = mailctl(lines);
    host.waitUntilExit();
    const auto copies = copiesByDate(replies[cases.size() + 4]);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        auto it = copies.find(cases[i].date);
        ASSERT_TRUE(it != copies.end() && it->second.size() == 1) << ns::toJSON(replies[cases.size() + 4]);
        const Copy& copy = it->second.front();
        EXPECT_GT(copy.uid, static_cast<int64_t>(cases.size())) << "a new copy";
        EXPECT_NE(copy.tags.find("\"K" + std::to_string(i + 1) + "\""), std::string::npos) << copy.tags;
        EXPECT_EQ(copy.flags, cases[i].expected);
    }
    EXPECT_EQ(replies[cases.size() + 5]["result"]["countAwaitingUpdate"].integerValue(), 0);
    EXPECT_EQ(replies[cases.size() + 6]["result"]["added"].integerValue(), 0);
}

// Moves and copies between two mailboxes of the server are the server's own copies: each keeps its
// bytes (a message of headers alone too), every flag and keyword as the server holds them now
// (another client's changes included, which the library has not seen), and its arrival date; a
// moved message leaves its mailbox, a copied one stays. A message whose tags wait for the server
// goes whole with them, and its new copy takes the same flags, keywords and date.
TEST_F(ServerFlagsTest, MovesAndCopiesKeepBytesFlagsKeywordsAndArrivalDates) {
    struct Original {
        std::string bytes;
        Flags flags;
        int64_t date;
    };
    const std::vector<Original> originals = {
        {message("moved"), {"\\Answered", "$Label1"}, 1266821520},
        {message("copied"), {"Later", "\\Flagged"}, 1400000000},
        {"From: a@example.org\r\nTo: b@example.org\r\nSubject: headers alone\r\n", {}, 1500000000},
        {message("tagged"), {"$Forwarded", "\\Seen"}, 1600000000},
    };
    for (const auto& original : originals)
        ASSERT_TRUE(
            other_->append("INBOX", original.bytes, {original.flags.begin(), original.flags.end()}, original.date));
    ASSERT_TRUE(other_->select("INBOX"));
    auto sizes = other_->uidFetch({}, {.uid = true, .size = true});
    ASSERT_TRUE(sizes && sizes->size() == originals.size());
    auto first = mailhosttest::scriptReplies(home_.path(), {"sync \"INBOX\"", "quit"});
    ASSERT_EQ(first[0]["result"]["added"].integerValue(), 4) << ns::toJSON(first[0]);
    // Changes the library has not seen.
    ASSERT_NO_FATAL_FAILURE(otherClient("1 +FLAGS (\\Seen)"));
    ASSERT_NO_FATAL_FAILURE(otherClient("2 -FLAGS (\\Flagged)"));
    ASSERT_NO_FATAL_FAILURE(otherClient("4 +FLAGS (\\Flagged ProjectX)"));
    const std::vector<Flags> now = {
        {"\\Answered", "$Label1", "\\Seen"}, {"Later"}, {}, {"$Forwarded", "\\Seen", "\\Flagged", "ProjectX"}};
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"set \"Corvane Keywords\" of message 4 to [\"Keep\"]", "move message 1 3 to \"Archive\"",
                       "copy message 2 to \"Archive\"", "move message 4 to \"Archive\"", "server messages \"Archive\"",
                       "server messages \"INBOX\"", "sync \"Archive\"", "sync \"INBOX\"", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const auto archive = copiesByDate(replies[4]);
    for (size_t i = 0; i < originals.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        auto it = archive.find(originals[i].date);
        ASSERT_TRUE(it != archive.end() && it->second.size() == 1) << ns::toJSON(replies[4]);
        const Copy& copy = it->second.front();
        EXPECT_EQ(copy.flags, now[i]);
        if (i == 3) {
            EXPECT_NE(copy.tags.find("Keep"), std::string::npos) << "the waiting tags went with it";
        } else {
            EXPECT_EQ(copy.size, static_cast<int64_t>((*sizes)[i]->size)) << "the same bytes";
            EXPECT_EQ(copy.tags, "");
        }
    }
    const auto inbox = copiesByDate(replies[5]);
    ASSERT_EQ(inbox.size(), 1u) << ns::toJSON(replies[5]);
    ASSERT_EQ(inbox.begin()->first, originals[1].date);
    EXPECT_EQ(inbox.begin()->second.front().uid, 2) << "the copied message's own copy stays";
    EXPECT_EQ(inbox.begin()->second.front().flags, now[1]);
    for (size_t i : {6, 7})
        EXPECT_EQ(replies[i]["result"]["added"].integerValue(), 0) << "the library knows every copy: " << i;
}

// A message without Subject, From and To keeps its tags on this computer: moved or copied, its
// server copy gets no tag lines, neither when its tags have been dealt with (the server copies it
// as it is) nor when they still wait (it goes whole, without them).
TEST_F(ServerFlagsTest, AMessageWhoseServerCopyCannotCarryTagsIsMovedAndCopiedWithoutTagLines) {
    const std::vector<std::pair<std::string, int64_t>> bare = {
        {"Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nX-Note: first\r\n\r\nNo key fields\r\n", 1700000000},
        {"Date: Wed, 15 Nov 2023 22:13:20 +0000\r\nX-Note: second\r\n\r\nNo key fields either\r\n", 1700086400},
    };
    for (const auto& [bytes, date] : bare) ASSERT_TRUE(other_->append("INBOX", bytes, {}, date));
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "set \"Corvane Keywords\" of message 1 to [\"R1\", \"k137\"]", "idle",
                       "remote start", "idle", "set \"Corvane Keywords\" of message 1 to [\"R1\", \"K41\"]", "idle",
                       "remote start", "idle", "remote disable", "set \"Corvane Keywords\" of message 2 to [\"R2\"]",
                       "idle", "move message 1 to \"Archive\"", "copy message 2 to \"Archive\"",
                       "server messages \"Archive\"", "server messages \"INBOX\"", "remote status", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const auto archive = copiesByDate(replies[14]);
    ASSERT_EQ(archive.size(), 2u) << ns::toJSON(replies[14]);
    for (const auto& [bytes, date] : bare) {
        auto it = archive.find(date);
        ASSERT_TRUE(it != archive.end() && it->second.size() == 1) << ns::toJSON(replies[14]);
        EXPECT_EQ(it->second.front().tags, "") << date;
        EXPECT_EQ(it->second.front().size, static_cast<int64_t>(bytes.size())) << date;
    }
    const auto inbox = copiesByDate(replies[15]);
    ASSERT_EQ(inbox.size(), 1u) << ns::toJSON(replies[15]);
    EXPECT_EQ(inbox.begin()->second.front().tags, "");
    ASSERT_TRUE(replies[16]["result"]["localOnly"].isArray()) << ns::toJSON(replies[16]);
}

// Two more accounts on servers of their own, "Home" and "Gmail" (each with a mailbox "Saved"), and the
// host either a later one or an emulated 10.11 (whose plug-in hooks the append of each copy).
class WaitingTagsTransferTest : public ServerFlagsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ServerFlagsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!home_server_.started()) CV_PEER_MISSING(home_server_.whyNot());
        if (!gmail_.started()) CV_PEER_MISSING(gmail_.whyNot());
        const std::string mail = home_.path() + "/Library/Mail";
        ASSERT_TRUE(ns::writePropertyListFile(
            mail + "/V5/MailData/Accounts.plist",
            ns::Value(ns::Array{ns::Value(peer_.accountEntry(home_.file("work-password"))),
                                ns::Value(home_server_.accountEntry(home_.file("home-password"), "Home")),
                                ns::Value(gmail_.accountEntry(home_.file("gmail-password")))})));
        auto connection = mail::IMAPConnection::make();
        ASSERT_TRUE(connection->connectAndLogin({.host = "127.0.0.1",
                                                 .port = home_server_.port(),
                                                 .user = home_server_.user(),
                                                 .password = home_server_.password()}));
        ASSERT_TRUE(connection->sendCommandText("CREATE Saved"));
        connection->logout();
        if (!GetParam()) return;
        root_ = home_.path() + "/system-root";
        std::filesystem::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root_,
                              std::filesystem::copy_options::recursive);
        const std::string info = root_ + "/System/Library/CoreServices/SystemVersion.plist";
        auto version = ns::readPropertyListFile(info);
        ASSERT_TRUE(version && version->isDictionary());
        ns::Dictionary system = version->asDictionary();
        system["ProductVersion"] = system["ProductUserVisibleVersion"] = ns::Value("10.11.6");
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(system)));
        std::filesystem::rename(mail + "/V5", mail + "/V3");
    }
    // The replies of one host run of `lines`, each of which must be ok.
    std::vector<ns::Value> run(const std::vector<std::string>& lines) {
        const ns::TaskResult run = mailhosttest::runScript(home_.path(), lines, {}, root_);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), lines.size()) << run.stdout << run.stderr;
        replies.resize(lines.size());
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << lines[i] << ": " << ns::toJSON(replies[i]);
        return replies;
    }

    cvtest::DovecotPeer home_server_;
    cvtest::GmailPeer gmail_{R"({"INBOX": {"messages": []}, "": {"separator": "/", "folders": {
      "Saved": {"messages": []},
      "[Gmail]": {"flags": ["\\Noselect"], "folders": {"All Mail": {"special-use": "\\All"}}}}}})"};
    std::string root_;
};

// A message whose tag change waits for the server, copied within its account, moved, or copied to
// another account (a Gmail one too, where the copy is a new message): once the change may go, the original that stays and every copy hold the new
// tags on the server, each once, as the library's records say; no change is left waiting or given up.
TEST_P(WaitingTagsTransferTest, TheOriginalAndEachCopyGetTheWaitingTagsOnce) {
    const int64_t copied = 1600000000, moved = 1600086400, elsewhere = 1600172800, toGmail = 1600259200;
    for (const auto& [subject, date] : std::vector<std::pair<std::string, int64_t>>{
             {"copied", copied}, {"moved", moved}, {"elsewhere", elsewhere}, {"toGmail", toGmail}})
        ASSERT_TRUE(other_->append("INBOX", message(subject), {"$Label1", "\\Seen"}, date));
    const std::string saved = mail::localMailboxURL("Home", "Saved"),
                      gmailSaved = mail::localMailboxURL("Gmail", "Saved");
    std::vector<std::string> lines;
    auto add = [&](std::vector<std::string> more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines.size() - 1;
    };
    const std::string inbox = mail::localMailboxURL("Work", "INBOX"),
                      archive = mail::localMailboxURL("Work", "Archive");
    // The first check finds the other account's mailbox and reads every mailbox.
    const size_t firstCheck = add({"check mail"});
    // Tags the server has already, then a change that waits.
    for (const char* id : {"1", "2", "3", "4"})
        add({std::string("set \"Corvane Keywords\" of message ") + id + " to [\"Old\"]"});
    add({"idle", "remote start", "idle", "remote disable"});
    for (const char* id : {"1", "2", "3", "4"})
        add({std::string("set \"Corvane Keywords\" of message ") + id + " to [\"Old\", \"New\"]"});
    add({"idle", "copy message 1 to \"" + archive + "\"", "move message 2 to \"" + archive + "\"",
         "copy message 3 to \"" + saved + "\"", "copy message 4 to \"" + gmailSaved + "\"", "remote enable",
         "remote start", "idle"});
    const std::vector<std::string> boxes = {inbox, archive, saved, gmailSaved};
    const size_t listed = lines.size();
    for (const auto& box : boxes) add({"server messages \"" + box + "\""});
    for (const auto& box : boxes) add({"sync \"" + box + "\""});
    for (const auto& box : boxes) add({"messages \"" + box + "\""});
    const size_t status = add({"remote status", "quit"}) - 1;
    const auto replies = run(lines);
    ASSERT_EQ(replies[firstCheck]["result"]["added"].integerValue(), 4) << ns::toJSON(replies[firstCheck]);

    // Each mailbox holds the messages named, once each, with both tags and the flags it had.
    const std::vector<std::set<int64_t>> onServer = {
        {copied, elsewhere, toGmail}, {copied, moved}, {elsewhere}, {toGmail}};
    const std::vector<std::multiset<std::string>> inLibrary = {
        {"copied", "elsewhere", "toGmail"}, {"copied", "moved"}, {"elsewhere"}, {"toGmail"}};
    for (size_t b = 0; b < boxes.size(); ++b) {
        SCOPED_TRACE(boxes[b]);
        const ns::Value& server = replies[listed + b];
        std::set<int64_t> found;
        for (const auto& [date, list] : copiesByDate(server)) {
            found.insert(date);
            EXPECT_EQ(list.size(), 1u) << date << ": " << ns::toJSON(server);
            for (const auto& copy : list) {
                EXPECT_NE(copy.tags.find(R"(["Old","New"])"), std::string::npos) << date << ": " << copy.tags;
                EXPECT_EQ(copy.tags.find("X-Corvane: "), copy.tags.rfind("X-Corvane: "))
                    << "one tag line: " << copy.tags;
                EXPECT_EQ(copy.flags, (Flags{"$Label1", "\\Seen"})) << date;
            }
        }
        EXPECT_EQ(found, onServer[b]) << ns::toJSON(server);
        const ns::Value& synced = replies[listed + boxes.size() + b];
        EXPECT_EQ(synced["result"]["added"].integerValue(), 0) << ns::toJSON(synced);
        // The library: the same messages, each with the tags its server copy holds (a Gmail copy
        // shows its mailbox's label too).
        const ns::Value& rows = replies[listed + 2 * boxes.size() + b];
        std::multiset<std::string> subjects;
        for (const auto& row : rows["result"].asArray()) {
            subjects.insert(row["subject"].stringValue());
            auto keywords = row["tags"]["Corvane Keywords"].asArray();
            if (b == 3)
                keywords.erase(std::remove(keywords.begin(), keywords.end(), ns::Value("Saved")), keywords.end());
            EXPECT_EQ(ns::Value(keywords), ns::Value(ns::Array{ns::Value("Old"), ns::Value("New")})) << ns::toJSON(row);
        }
        EXPECT_EQ(subjects, inLibrary[b]) << ns::toJSON(rows);
    }
    EXPECT_EQ(replies[status]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[status]);
    EXPECT_EQ(replies[status]["result"]["countGivenUp"].integerValue(), 0) << ns::toJSON(replies[status]);
}

INSTANTIATE_TEST_SUITE_P(Hosts, WaitingTagsTransferTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OS1011") : std::string("OS1013");
                         });

// On the Gmail road a move or copy is Gmail's own: the message keeps every label it had and gains
// the target's (a move loses the source's alone), and keeps its flags and arrival date.
TEST(GmailServerFlagsTest, MovesAndCopiesKeepEveryLabelFlagAndArrivalDate) {
    const char* storage = R"({
  "INBOX": {"messages": [
    {"uid": 1, "raw": "From: a@example.org\r\nSubject: Moved\r\nMessage-ID: <m@example.org>\r\n\r\nHello\r\n",
     "flags": ["\\Seen"], "internaldate": "22-Feb-2010 06:52:00 +0000", "X-GM-LABELS": ["Clients", "Big Deal"]},
    {"uid": 2, "raw": "From: a@example.org\r\nSubject: Copied\r\nMessage-ID: <c@example.org>\r\n\r\nHello\r\n",
     "flags": ["\\Flagged"], "internaldate": "01-Mar-2015 10:00:00 +0000", "X-GM-LABELS": ["Clients"]}
  ]},
  "": {"separator": "/", "folders": {"Travel": {"messages": []}, "[Gmail]": {"flags": ["\\Noselect"], "folders": {
    "All Mail": {"special-use": "\\All"}}}}}
})";
    cvtest::GmailPeer peer(storage);
    if (!peer.started()) CV_PEER_MISSING(peer.whyNot());
    cvtest::TestHome home{"cv-gmailflags-"};
    const std::string mail = home.path() + "/Library/Mail";
    emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX", "Travel"}, 0);
    options.account = "Gmail";
    emlxgen::generate(options);
    mailhosttest::installBundle(mail);
    ASSERT_TRUE(
        ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist",
                                  ns::Value(ns::Array{ns::Value(peer.accountEntry(home.file("gmail-password")))})));
    const auto replies = mailhosttest::scriptReplies(
        home.path(), {"sync \"INBOX\"", "move message 1 to \"Travel\"", "copy message 2 to \"Travel\"", "idle",
                      "sync \"Travel\"", "sync \"INBOX\"", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[4]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[5]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[5]);

    // What the server holds, read by a connection of the test's own: by arrival date, each copy's
    // flags and labels.
    auto server = mail::IMAPConnection::make();
    ASSERT_TRUE(server->connectAndLogin(
        {.host = "127.0.0.1", .port = peer.port(), .user = peer.user(), .password = peer.password()}));
    auto folder = [&](const char* name) {
        std::map<int64_t, std::pair<Flags, Flags>> found;
        EXPECT_TRUE(server->select(name));
        auto results = server->uidFetch({}, {.uid = true, .flags = true, .internalDate = true, .gmail = true});
        EXPECT_TRUE(results);
        for (const auto& result : results.value_or(std::vector<mail::FetchResultRef>{})) {
            const auto labels = result->parsedGmailLabels.value_or(std::vector<std::string>{});
            found[result->internalDate] = {{result->flags.begin(), result->flags.end()},
                                           {labels.begin(), labels.end()}};
        }
        return found;
    };
    const int64_t moved = 1266821520, copied = 1425204000;
    const auto travel = folder("Travel");
    const auto inbox = folder("INBOX");
    server->logout();
    ASSERT_EQ(travel.size(), 2u);
    ASSERT_TRUE(travel.count(moved) && travel.count(copied));
    EXPECT_EQ(travel.at(moved).first, Flags{"\\Seen"});
    EXPECT_EQ(travel.at(moved).second, (Flags{"Clients", "Big Deal", "Travel"}));
    EXPECT_EQ(travel.at(copied).first, Flags{"\\Flagged"});
    EXPECT_EQ(travel.at(copied).second, (Flags{"\\Inbox", "Clients", "Travel"}));
    ASSERT_EQ(inbox.size(), 1u);
    ASSERT_TRUE(inbox.count(copied));
    EXPECT_EQ(inbox.at(copied).second, (Flags{"\\Inbox", "Clients", "Travel"}));
}

}  // namespace
