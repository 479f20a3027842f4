// Keywords and Gmail labels through a running mailhost with the built bundle loaded, against a
// Gmail-like server of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/apps/mailhost_imap/SyncCutCases.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"
#include "tests/support/imap-peers/GmailPeer.h"

namespace {

const char* kStorage = R"({
  "INBOX": {"messages": [
    {"uid": 1, "raw": "From: a@example.org\r\nSubject: Quarterly figures\r\nMessage-ID: <q@example.org>\r\n\r\nHello\r\n",
     "X-GM-LABELS": []},
    {"uid": 2, "raw": "From: a@example.org\r\nSubject: Lunch on Friday\r\nMessage-ID: <l@example.org>\r\n\r\nHello\r\n",
     "X-GM-LABELS": ["Clients"]}
  ]},
  "": {"separator": "/", "folders": {"Travel": {"messages": []}, "[Gmail]": {"flags": ["\\Noselect"], "folders": {
    "All Mail": {"special-use": "\\All"}}}}}
})";

bool holds(const ns::Value& list, const std::string& text) {
    if (!list.isArray()) return false;
    const auto& array = list.asArray();
    return std::any_of(array.begin(), array.end(), [&](const ns::Value& v) { return v.stringValue() == text; });
}

// A home whose only account is the Gmail peer with `storage`, its library holding `mailboxes`.
class GmailHostTest : public ::testing::Test {
protected:
    GmailHostTest(const char* storage, std::vector<std::string> mailboxes)
        : peer_{storage}, mailboxes_(std::move(mailboxes)) {}
    void SetUp() override {
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        const std::string mail = home_.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail, mailboxes_, 0);
        options.account = "Gmail";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        const ns::Dictionary account = peer_.accountEntry(home_.file("gmail-password"));
        ASSERT_TRUE(
            ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)})));
    }
    // An emulated 10.11 system (the plug-in's append hook runs up to 10.11), which keeps its mail in
    // V3: its root folder.
    std::string systemOf1011() {
        const std::string root = home_.path() + "/system-root";
        std::filesystem::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root,
                              std::filesystem::copy_options::recursive);
        const std::string info = root + "/System/Library/CoreServices/SystemVersion.plist";
        auto version = ns::readPropertyListFile(info);
        EXPECT_TRUE(version && version->isDictionary());
        ns::Dictionary system = version ? version->asDictionary() : ns::Dictionary{};
        system["ProductVersion"] = system["ProductUserVisibleVersion"] = ns::Value("10.11.6");
        EXPECT_TRUE(ns::writePropertyListFile(info, ns::Value(system)));
        std::filesystem::rename(home_.path() + "/Library/Mail/V5", home_.path() + "/Library/Mail/V3");
        return root;
    }
    // The replies of a mailhost run of `lines` on the system at `root`, each of which must be ok.
    std::vector<ns::Value> run(const std::vector<std::string>& lines, const std::string& root) {
        const ns::TaskResult run = mailhosttest::runScript(home_.path(), lines, {}, root);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), lines.size()) << run.stdout << run.stderr;
        replies.resize(lines.size());
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
        return replies;
    }

    cvtest::GmailPeer peer_;
    std::vector<std::string> mailboxes_;
    cvtest::TestHome home_{"cv-gmailsync-"};
};

class GmailCommandsTest : public GmailHostTest {
protected:
    GmailCommandsTest() : GmailHostTest(kStorage, {"INBOX", "Travel"}) {}
};

// Clients is a label the server has (the initial vocabulary knows Work only as a plain keyword, so
// it is no Gmail label and is never sent).
TEST_F(GmailCommandsTest, AKeywordBecomesAServerLabelAndAServerLabelAKeyword) {
    auto replies = mailhosttest::scriptReplies(
        home_.path(),
        {"setting \"gmailLabelPolicy\" to 3", "sync \"INBOX\"", "sync labels \"Gmail\"",
         "get \"Corvane Keywords\" of message 2", "set \"Corvane Keywords\" of message 1 to [\"Clients\"]", "idle",
         "server messages \"INBOX\"", "remote status", "sync labels \"Nobody\"", "quit"});
    for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    EXPECT_TRUE(holds(replies[3]["result"], "Clients")) << "the server's label became a keyword";
    const ns::Array copies = replies[6]["result"].asArray();
    ASSERT_EQ(copies.size(), 2u) << ns::toJSON(replies[6]);
    EXPECT_TRUE(holds(copies[0]["X-GM-LABELS"], "Clients")) << ns::toJSON(copies[0]);
    EXPECT_EQ(replies[7]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[7]);
    EXPECT_FALSE(replies[8]["ok"].boolValue());

    // A label added on the server meanwhile comes in with the next label synchronisation.
    auto other = mail::IMAPConnection::make();
    ASSERT_TRUE(other->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    ASSERT_TRUE(other->select("INBOX"));
    ASSERT_TRUE(other->sendCommandText("UID STORE 2 +X-GM-LABELS (Travel)"));
    other->logout();
    replies = mailhosttest::scriptReplies(home_.path(), {"setting \"gmailLabelPolicy\" to 3", "sync labels \"Gmail\"",
                                                         "get \"Corvane Keywords\" of message 2", "quit"});
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    EXPECT_TRUE(holds(replies[2]["result"], "Travel")) << ns::toJSON(replies[2]);
    EXPECT_TRUE(holds(replies[2]["result"], "Clients")) << ns::toJSON(replies[2]);
}

// Each mailbox sync carries the server's labels: new messages come in with theirs, and a label
// added or dropped on the server later reaches the keywords with the next sync of the mailbox
// alone, except that a label a write still waiting for the server sets stays.
TEST_F(GmailCommandsTest, EveryMailboxSyncBringsTheServersLabelsExceptOverAWaitingWrite) {
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    const mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    auto mailctl = [&](const std::vector<std::string>& commands) {
        const ns::TaskResult run = mailhosttest::runMailctl(options, commands);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout << run.stderr;
        for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        replies.resize(commands.size());
        return replies;
    };
    auto replies =
        mailctl({"idle", "setting \"gmailLabelPolicy\" to 3", "sync \"INBOX\"", "get \"Corvane Keywords\" of message 2",
                 "remote disable", "set \"Corvane Keywords\" of message 1 to [\"Clients\"]", "idle", "remote status"});
    EXPECT_TRUE(holds(replies[3]["result"], "Clients")) << "a new message's labels: " << ns::toJSON(replies[3]);
    EXPECT_EQ(replies[7]["result"]["countAwaitingUpdate"].integerValue(), 1) << ns::toJSON(replies[7]);

    auto other = mail::IMAPConnection::make();
    ASSERT_TRUE(other->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    ASSERT_TRUE(other->select("INBOX"));
    ASSERT_TRUE(other->sendCommandText("UID STORE 1:2 +X-GM-LABELS (Travel)"));
    ASSERT_TRUE(other->sendCommandText("UID STORE 2 -X-GM-LABELS (Clients)"));
    other->logout();

    replies = mailctl(
        {"sync \"INBOX\"", "get \"Corvane Keywords\" of message 1", "get \"Corvane Keywords\" of message 2", "quit"});
    host.waitUntilExit();
    EXPECT_TRUE(holds(replies[1]["result"], "Travel")) << ns::toJSON(replies[1]);
    EXPECT_TRUE(holds(replies[1]["result"], "Clients"))
        << "the waiting write's label stays: " << ns::toJSON(replies[1]);
    EXPECT_TRUE(holds(replies[2]["result"], "Travel")) << ns::toJSON(replies[2]);
    EXPECT_FALSE(holds(replies[2]["result"], "Clients")) << ns::toJSON(replies[2]);
}

// A copy into another mailbox of the account goes through the store's append (whose plug-in hook
// runs up to 10.11), and the appended copy gets the message's Gmail labels under its new UID.
TEST_F(GmailCommandsTest, ACopyIntoALabelMailboxCarriesTheMessagesLabels) {
    const std::string root = systemOf1011();
    const std::vector<std::string> lines = {"setting \"gmailLabelPolicy\" to 3",
                                            "sync \"INBOX\"",
                                            "sync labels \"Gmail\"",
                                            "copy message 2 to \"Travel\"",
                                            "server messages \"Travel\"",
                                            "sync \"Travel\"",
                                            "quit"};
    const ns::TaskResult run = mailhosttest::runScript(home_.path(), lines, {}, root);
    const auto replies = mailhosttest::parseReplies(run.stdout);
    ASSERT_EQ(replies.size(), lines.size()) << run.stdout << run.stderr;
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const ns::Array copies = replies[4]["result"].asArray();
    ASSERT_EQ(copies.size(), 1u) << ns::toJSON(replies[4]);
    EXPECT_TRUE(holds(copies[0]["X-GM-LABELS"], "Clients")) << ns::toJSON(copies[0]);
    EXPECT_EQ(replies[5]["result"]["added"].integerValue(), 0) << "the library copy knows its server copy";
}

// INBOX holds five messages; the fifth is also in Clients, a label the vocabulary knows (so do
// Travel, Work and Urgent).
const char* kClientsStorage = R"({
  "INBOX": {"messages": [
    {"uid": 1, "raw": "From: a@example.org\r\nSubject: Copied\r\nMessage-ID: <c@example.org>\r\n\r\nHello\r\n",
     "internaldate": "01-Mar-2011 10:00:00 +0000", "X-GM-LABELS": ["Travel", "\\Important", "\\Starred"]},
    {"uid": 2, "raw": "From: a@example.org\r\nSubject: Moved\r\nMessage-ID: <m@example.org>\r\n\r\nHello\r\n",
     "internaldate": "01-Mar-2012 10:00:00 +0000", "X-GM-LABELS": ["Travel"]},
    {"uid": 3, "raw": "From: a@example.org\r\nSubject: Retagged\r\nMessage-ID: <r@example.org>\r\n\r\nHello\r\n",
     "internaldate": "01-Mar-2013 10:00:00 +0000", "X-GM-LABELS": ["Travel"]},
    {"uid": 4, "raw": "From: a@example.org\r\nSubject: Other client\r\nMessage-ID: <o@example.org>\r\n\r\nHello\r\n",
     "internaldate": "01-Mar-2014 10:00:00 +0000", "X-GM-LABELS": ["Travel"]},
    {"uid": 5, "raw": "From: a@example.org\r\nSubject: Shown\r\nMessage-ID: <s@example.org>\r\n\r\nHello\r\n",
     "internaldate": "01-Mar-2015 10:00:00 +0000", "X-GM-MSGID": "5005", "X-GM-LABELS": ["Clients", "Work", "Urgent"]}
  ]},
  "": {"separator": "/", "folders": {
    "Clients": {"messages": [
      {"uid": 1, "raw": "From: a@example.org\r\nSubject: Shown\r\nMessage-ID: <s@example.org>\r\n\r\nHello\r\n",
       "internaldate": "01-Mar-2015 10:00:00 +0000", "X-GM-MSGID": "5005", "X-GM-LABELS": ["\\Inbox", "Work", "Urgent"]}
    ]},
    "[Gmail]": {"flags": ["\\Noselect"], "folders": {"All Mail": {"special-use": "\\All"}}}}}
})";

// On 10.11 (the plug-in's append hook writes each copy's labels) and on a later host.
class GmailLabelMailboxTest : public GmailHostTest, public ::testing::WithParamInterface<bool> {
protected:
    GmailLabelMailboxTest() : GmailHostTest(kClientsStorage, {"INBOX", "Clients"}) {}
};

// The labels of each server copy a "server messages" reply lists, by arrival date.
std::map<int64_t, std::vector<std::set<std::string>>> labelsByDate(const ns::Value& reply) {
    std::map<int64_t, std::vector<std::set<std::string>>> found;
    for (const auto& copy : reply["result"].asArray()) {
        std::set<std::string> labels;
        for (const auto& label : copy["X-GM-LABELS"].asArray()) labels.insert(label.stringValue());
        found[copy["internalDate"].integerValue()].push_back(std::move(labels));
    }
    return found;
}

// Messages copied or moved into the mailbox of a label the vocabulary knows, with tags they carry
// already, with a change waiting, with a label another client set since the library read them, or
// already shown there: each stays one Gmail message that keeps every label it had (system labels
// too) and gains the mailbox's, and the mailbox shows each message once. A copy's keywords show
// the mailbox's label, and a later tag change of the copy keeps it.
TEST_P(GmailLabelMailboxTest, ACopyIntoALabelsMailboxKeepsThatLabelAndEveryOtherLabelOfTheUsers) {
    const std::string root = GetParam() ? systemOf1011() : std::string();
    run({"setting \"gmailLabelPolicy\" to 3", "sync \"INBOX\"", "sync \"Clients\"", "sync labels \"Gmail\"", "quit"},
        root);
    auto other = mail::IMAPConnection::make();
    ASSERT_TRUE(other->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    ASSERT_TRUE(other->select("INBOX"));
    ASSERT_TRUE(other->sendCommandText("UID STORE 4 +X-GM-LABELS (Work)"));
    other->logout();

    const auto replies =
        run({"setting \"gmailLabelPolicy\" to 3", "remote disable",
             "set \"Corvane Keywords\" of message 3 to [\"Travel\", \"Urgent\"]", "copy message 1 to \"Clients\"",
             "move message 2 to \"Clients\"", "copy message 3 to \"Clients\"", "copy message 4 to \"Clients\"",
             "copy message 5 to \"Clients\"", "remote enable", "remote start", "idle", "server messages \"Clients\"",
             "server messages \"INBOX\"", "get \"Corvane Keywords\" of message 7",
             "set \"Corvane Keywords\" of message 7 to [\"Travel\", \"Clients\", \"Urgent\"]", "remote start", "idle",
             "server messages \"Clients\"", "quit"},
            root);
    ASSERT_EQ(replies[3]["result"], ns::Value(ns::Array{ns::Value(int64_t{7})})) << ns::toJSON(replies[3]);
    using Labels = std::set<std::string>;
    const int64_t copied = 1298973600, moved = 1330596000, retagged = 1362132000, otherClient = 1393668000,
                  shown = 1425204000;
    const std::map<int64_t, std::vector<Labels>> expected = {
        {copied, {{"\\\\Inbox", "\\\\Important", "\\\\Starred", "Travel", "Clients"}}},
        {moved, {{"Travel", "Clients"}}},
        {retagged, {{"\\\\Inbox", "Travel", "Urgent", "Clients"}}},
        {otherClient, {{"\\\\Inbox", "Travel", "Work", "Clients"}}},
        {shown, {{"\\\\Inbox", "Clients", "Work", "Urgent"}}},
    };
    EXPECT_EQ(labelsByDate(replies[11]), expected) << ns::toJSON(replies[11]);
    // INBOX shows the same messages (the moved one aside).
    auto inInbox = expected;
    inInbox.erase(moved);
    EXPECT_EQ(labelsByDate(replies[12]), inInbox) << ns::toJSON(replies[12]);

    EXPECT_EQ(replies[13]["result"], ns::Value(ns::Array{ns::Value("Travel"), ns::Value("Clients")}))
        << ns::toJSON(replies[13]);
    const auto later = labelsByDate(replies[17]);
    ASSERT_EQ(later.count(copied), 1u) << ns::toJSON(replies[17]);
    const std::vector<Labels> retaggedCopy = {
        {"\\\\Inbox", "\\\\Important", "\\\\Starred", "Travel", "Clients", "Urgent"}};
    EXPECT_EQ(later.at(copied), retaggedCopy);
}

INSTANTIATE_TEST_SUITE_P(Hosts, GmailLabelMailboxTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OS1011") : std::string("OS1013");
                         });

// A sync whose connection ends after a command's untagged answer and before its tagged one is an
// error naming the command (the cases are shared with the Dovecot twin in SyncCommandsTests).
TEST_F(GmailCommandsTest, ASyncCutBeforeATaggedAnswerIsAnErrorNamingTheCommand) {
    synccut::expectEachCutSyncIsAnErrorNamingTheCommand(
        {.port = peer_.port(),
         .prepareHome =
             [&](cvtest::TestHome& home, int port) {
                 const std::string mail = home.path() + "/Library/Mail";
                 emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX", "Travel"}, 0);
                 options.account = "Gmail";
                 emlxgen::generate(options);
                 mailhosttest::installBundle(mail);
                 ASSERT_TRUE(
                     mailhosttest::writeAccountAtPort(mail, peer_.accountEntry(home.file("gmail-password")), port));
             },
         .firstLines = {"setting \"gmailLabelPolicy\" to 3"},
         .messagesInInbox = 2});
}

}  // namespace
