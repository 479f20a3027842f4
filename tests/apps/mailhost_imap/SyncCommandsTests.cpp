// sync, check mail and the traffic log through a running mailhost with the built bundle loaded,
// against a Dovecot server of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/apps/mailhost_imap/SyncCutCases.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"
#include "tests/support/imap-fault-proxy/FaultProxy.h"
#include "tests/support/imap-peers/DovecotPeer.h"

namespace {

class SyncCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peer_.started()) CV_PEER_MISSING(peer_.whyNot());
        mail_ = home_.path() + "/Library/Mail";
        ASSERT_NO_FATAL_FAILURE(prepareHome(home_));
        auto filler = mail::IMAPConnection::make();
        ns::Error error;
        ASSERT_TRUE(filler->connectAndLogin({.host = "127.0.0.1",
                                             .port = peer_.port(),
                                             .user = peer_.user(),
                                             .password = peer_.password(),
                                             .displayName = "filler"},
                                            &error))
            << error.message;
        for (const char* subject : {"Quarterly figures", "Lunch on Friday"})
            ASSERT_TRUE(filler->append("INBOX",
                                       std::string("From: a@example.org\r\nSubject: ") + subject + "\r\nMessage-ID: <" +
                                           subject[0] + "@example.org>\r\n\r\nHello\r\n",
                                       {"\\Seen"}, 1700000000));
        ASSERT_TRUE(filler->sendCommandText("CREATE Archive"));
        filler->logout();
    }
    // An empty library of the account on the peer, with the bundle.
    void prepareHome(cvtest::TestHome& home) {
        const std::string mail = home.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX", "Archive"}, 0);
        options.account = "Work";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        const ns::Dictionary account = peer_.accountEntry(home.file("work-password"));
        ASSERT_TRUE(
            ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)})));
    }

    cvtest::DovecotPeer peer_;
    cvtest::TestHome home_{"cv-imapsync-"};
    std::string mail_;
};

TEST_F(SyncCommandsTest, SyncFillsTheLibraryFromTheServerAndTheTrafficLogShowsNumberedLines) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "get \"subject\" of message 1", "get \"subject\" of message 2",
                       "imap \"Work\" traffic on", "sync \"INBOX\"", "log 20", "check mail",
                       "imap \"Work\" traffic sideways", "imap \"Nobody\" traffic on", "sync \"Nowhere\"", "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[0]["result"]["added"].integerValue(), 2);
    EXPECT_EQ(replies[1]["result"].stringValue(), "Quarterly figures") << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[2]["result"].stringValue(), "Lunch on Friday") << ns::toJSON(replies[2]);
    EXPECT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    EXPECT_EQ(replies[4]["result"]["added"].integerValue(), 0);
    bool select = false, answer = false;
    for (const auto& line : replies[5]["result"].asArray()) {
        const std::string text = line.stringValue();
        EXPECT_EQ(text.find(peer_.password()), std::string::npos);
        select |= text.find(") -> Work: <INBOX> ") != std::string::npos && text.find("SELECT") != std::string::npos;
        answer |= text.find(" Work -> Mail(0x") != std::string::npos;
    }
    EXPECT_TRUE(select && answer) << ns::toJSON(replies[5]);
    EXPECT_TRUE(replies[6]["ok"].boolValue()) << ns::toJSON(replies[6]);
    EXPECT_EQ(replies[6]["result"]["added"].integerValue(), 0);
    for (size_t i : {7, 8, 9}) EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
}

TEST_F(SyncCommandsTest, ServerMessagesListsEachServerCopyThroughAConnectionOfItsOwn) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "server messages \"INBOX\"", "sync \"INBOX\"", "server messages \"Nowhere\"",
                       "server sideways", "server messages", "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    const ns::Array copies = replies[1]["result"].asArray();
    ASSERT_EQ(copies.size(), 2u) << ns::toJSON(replies[1]);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(copies[i]["uid"].integerValue(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(copies[i]["flags"], ns::Value(ns::Array{ns::Value("\\Seen")}));
        EXPECT_EQ(copies[i]["internalDate"].integerValue(), 1700000000);
        EXPECT_GT(copies[i]["size"].integerValue(), 0);
        EXPECT_EQ(copies[i]["X-Corvane"].stringValue(), "");
    }
    EXPECT_TRUE(replies[2]["ok"].boolValue()) << "the account's own connection still has its mailbox";
    for (size_t i : {3, 4, 5}) EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
}

// A tagged message of the account goes back to the server as one copy carrying its tags, under a
// new UID, with its body and date kept; the library follows the new UID.
TEST_F(SyncCommandsTest, ATaggedMessageReachesTheServerAsOneTaggedCopyUnderANewUid) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(),
        {"sync \"INBOX\"", "server messages \"INBOX\"", "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]",
         "remote start", "idle", "server messages \"INBOX\"", "remote status", "sync \"INBOX\"", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const ns::Array before = replies[1]["result"].asArray();
    const ns::Array after = replies[5]["result"].asArray();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u) << ns::toJSON(replies[5]);
    EXPECT_EQ(after[0]["uid"].integerValue(), 2) << "the untagged message keeps its copy";
    EXPECT_EQ(after[1]["uid"].integerValue(), 3);
    EXPECT_NE(after[1]["X-Corvane"].stringValue().find("Alpha"), std::string::npos) << ns::toJSON(after[1]);
    EXPECT_EQ(after[1]["internalDate"].integerValue(), before[0]["internalDate"].integerValue());
    EXPECT_EQ(after[1]["flags"], before[0]["flags"]);
    EXPECT_EQ(replies[6]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[6]);
    EXPECT_EQ(replies[7]["result"]["added"].integerValue(), 0) << "the new copy is the library's own message";

    // A fresh library of the same account reads the tags from the server's copy.
    cvtest::TestHome fresh{"cv-imapsync-fresh-"};
    ASSERT_NO_FATAL_FAILURE(prepareHome(fresh));
    const auto again = mailhosttest::scriptReplies(
        fresh.path(), {"sync \"INBOX\"", "get \"subject\" of message 2", "get \"Corvane Keywords\" of message 2",
                       "get \"Corvane Keywords\" of message 1", "quit"});
    ASSERT_EQ(again[0]["result"]["added"].integerValue(), 2) << ns::toJSON(again[0]);
    EXPECT_EQ(again[1]["result"].stringValue(), "Quarterly figures") << ns::toJSON(again[1]);
    EXPECT_EQ(again[2]["result"], ns::Value(ns::Array{ns::Value("Alpha")})) << ns::toJSON(again[2]);
    EXPECT_EQ(again[3]["result"], ns::Value(ns::Array{})) << ns::toJSON(again[3]);
}

// A write waiting for the server names the account's store on that server, not the library's
// own address of the mailbox.
TEST_F(SyncCommandsTest, RemoteStatusNamesTheServerStoreOfAWaitingWrite) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "remote disable", "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]",
                       "idle", "remote status", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const ns::Array updates = replies[4]["result"]["updates"].asArray();
    ASSERT_EQ(updates.size(), 1u) << ns::toJSON(replies[4]);
    EXPECT_EQ(updates[0]["storeURL"].stringValue(),
              "imap://" + peer_.user() + "@127.0.0.1:" + std::to_string(peer_.port()) + "/INBOX")
        << ns::toJSON(replies[4]);
}

// The host records the size of each message its sync brings in, so the re-append's batches keep
// their bound: three messages of about 600 KB go as two and one.
TEST_F(SyncCommandsTest, LargeMessagesOfASyncGoInBatchesOfAtMostOneMebibyte) {
    auto filler = mail::IMAPConnection::make();
    ASSERT_TRUE(filler->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    ASSERT_TRUE(filler->select("INBOX"));
    ASSERT_TRUE(filler->uidStoreFlags({1, 2}, true, {"\\Deleted"}) && filler->uidExpunge({1, 2}));
    std::string body;
    while (body.size() < 600000) body += std::string(76, 'x') + "\r\n";
    for (const char* subject : {"one", "two", "three"})
        ASSERT_TRUE(filler->append("INBOX",
                                   std::string("From: a@example.org\r\nSubject: ") + subject + "\r\nMessage-ID: <" +
                                       subject + "@example.org>\r\n\r\n" + body,
                                   {}, 1700000000));
    filler->logout();
    std::vector<std::string> lines = {"setting \"logIMAPupdating\" to true", "sync \"INBOX\""};
    for (int i = 1; i <= 3; ++i)
        lines.push_back("set \"Corvane Keywords\" of message " + std::to_string(i) + " to [\"Alpha\"]");
    lines.insert(lines.end(), {"idle", "remote start", "idle", "log 200", "server messages \"INBOX\"", "quit"});
    const auto replies = mailhosttest::scriptReplies(home_.path(), lines);
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    ASSERT_EQ(replies[1]["result"]["added"].integerValue(), 3);
    std::vector<std::string> batches;
    for (const auto& line : replies[8]["result"].asArray()) {
        const std::string text = line.stringValue();
        const size_t at = text.find("] Starting ");
        if (at != std::string::npos && text.find(" updates - caching bodies") != std::string::npos)
            batches.push_back(text.substr(text.rfind('-', at) + 1, text.find(" updates") - text.rfind('-', at) - 1));
    }
    EXPECT_EQ(batches, (std::vector<std::string>{"1] Starting 2", "2] Starting 1"})) << ns::toJSON(replies[8]);
    const ns::Array copies = replies[9]["result"].asArray();
    ASSERT_EQ(copies.size(), 3u) << ns::toJSON(replies[9]);
    for (const auto& copy : copies) EXPECT_NE(copy["X-Corvane"].stringValue().find("Alpha"), std::string::npos);
}

// The account's facts show the capabilities its sessions go by: with the UIDPLUS test mode on, no
// UIDPLUS, also where the session began before the mode was switched on.
TEST_F(SyncCommandsTest, UnderTheUidPlusTestModeTheAccountFactsListNoUidPlus) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(),
        {"sync \"INBOX\"", "account \"Work\"", "setting \"mimicNoUIDPlus\" to true", "account \"Work\"",
         "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]", "remote start", "idle", "account \"Work\"", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    auto listsUidPlus = [](const ns::Value& reply) {
        const ns::Value& capabilities = reply["result"]["lastKnownCapabilities"];
        EXPECT_TRUE(capabilities.isArray() && !capabilities.asArray().empty()) << ns::toJSON(reply);
        return capabilities.isArray() && std::any_of(capabilities.asArray().begin(), capabilities.asArray().end(),
                                                     [](const ns::Value& v) { return v.stringValue() == "UIDPLUS"; });
    };
    EXPECT_TRUE(listsUidPlus(replies[1]));
    EXPECT_FALSE(listsUidPlus(replies[3])) << "switched on after the account's session began";
    EXPECT_FALSE(listsUidPlus(replies[7])) << "after the re-append's own session";
}

// Copies and moves into a mailbox of the account land on the server through the store's append: a
// message whose tags still wait for the server goes whole, carrying them; the library copies know
// their UIDs; a move takes the original's server copy away.
TEST_F(SyncCommandsTest, MovesAndCopiesIntoAServerMailboxLandOnTheServer) {
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]",
                       "copy message 1 to \"Archive\"", "move message 2 to \"Archive\"", "server messages \"Archive\"",
                       "server messages \"INBOX\"", "sync \"Archive\"", "remote status", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const ns::Array archive = replies[4]["result"].asArray();
    ASSERT_EQ(archive.size(), 2u) << ns::toJSON(replies[4]);
    EXPECT_NE(archive[0]["X-Corvane"].stringValue().find("Alpha"), std::string::npos) << ns::toJSON(archive[0]);
    EXPECT_EQ(archive[1]["X-Corvane"].stringValue(), "") << ns::toJSON(archive[1]);
    const ns::Array inbox = replies[5]["result"].asArray();
    ASSERT_EQ(inbox.size(), 1u) << "the moved message's copy left INBOX: " << ns::toJSON(replies[5]);
    EXPECT_EQ(inbox[0]["uid"].integerValue(), 1);
    EXPECT_EQ(replies[6]["result"]["added"].integerValue(), 0) << "the library copies know their server copies";
    // The original of the copy still waits to tag its own server copy.
    const ns::Array waiting = replies[7]["result"]["updates"].asArray();
    ASSERT_EQ(waiting.size(), 1u) << ns::toJSON(replies[7]);
    EXPECT_EQ(waiting[0]["libraryID"].stringValue(), "1");
    EXPECT_EQ(waiting[0]["storeURL"].stringValue(),
              "imap://" + peer_.user() + "@127.0.0.1:" + std::to_string(peer_.port()) + "/INBOX");
}

// An append the server refuses changes nothing: the command fails, the library keeps its messages
// where they were.
TEST_F(SyncCommandsTest, ATransferTheServerRefusesChangesNothing) {
    auto first = mailhosttest::scriptReplies(home_.path(), {"sync \"INBOX\"", "quit"});
    ASSERT_EQ(first[0]["result"]["added"].integerValue(), 2) << ns::toJSON(first[0]);
    auto other = mail::IMAPConnection::make();
    ASSERT_TRUE(other->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    ASSERT_TRUE(other->sendCommandText("DELETE Archive"));
    other->logout();
    const auto replies =
        mailhosttest::scriptReplies(home_.path(), {"move message 1 to \"Archive\"", "get \"subject\" of message 1",
                                                   "server messages \"INBOX\"", "sync \"INBOX\"", "quit"});
    EXPECT_FALSE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[1]["result"].stringValue(), "Quarterly figures") << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[2]["result"].asArray().size(), 2u) << ns::toJSON(replies[2]);
    EXPECT_EQ(replies[3]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[3]);
}

// Writes waiting when the host is killed are read back at the next start and sent then: every
// message ends as one tagged copy, none is lost.
TEST_F(SyncCommandsTest, WritesWaitingAtAKillAreSentAfterTheRestart) {
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    auto mailctl = [&](const std::vector<std::string>& commands) {
        const ns::TaskResult run = mailhosttest::runMailctl(options, commands);
        auto replies = mailhosttest::parseReplies(run.stdout);
        EXPECT_EQ(replies.size(), commands.size()) << run.stdout << run.stderr;
        for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        return replies;
    };
    {
        ns::Task host(bin + "mailhost", {}, options);
        const mailhosttest::HostGuard guard(host);
        ASSERT_TRUE(host.launch());
        const auto replies =
            mailctl({"idle", "sync \"INBOX\"", "remote disable", "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]",
                     "set \"Corvane Keywords\" of message 2 to [\"Beta\"]", "idle", "remote status"});
        ASSERT_EQ(replies.size(), 7u);
        EXPECT_EQ(replies[6]["result"]["countAwaitingUpdate"].integerValue(), 2) << ns::toJSON(replies[6]);
        ASSERT_EQ(::kill(host.processIdentifier(), SIGKILL), 0);
        host.waitUntilExit();
    }
    ns::Task host(bin + "mailhost", {}, options);
    const mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    const auto replies =
        mailctl({"idle", "remote start", "idle", "server messages \"INBOX\"", "remote status", "quit"});
    ASSERT_EQ(replies.size(), 6u);  // else the guard ends the host, which never got its "quit"
    host.waitUntilExit();
    const ns::Array copies = replies[3]["result"].asArray();
    ASSERT_EQ(copies.size(), 2u) << ns::toJSON(replies[3]);
    EXPECT_GT(copies[0]["uid"].integerValue(), 2);
    EXPECT_GT(copies[1]["uid"].integerValue(), 2);
    std::string tags;
    for (const auto& copy : copies) tags += copy["X-Corvane"].stringValue();
    EXPECT_NE(tags.find("Alpha"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Beta"), std::string::npos) << tags;
    EXPECT_EQ(replies[4]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[4]["result"]["countAwaitingDeletion"].integerValue(), 0) << ns::toJSON(replies[4]);
}

// A host killed in the middle of a batch, after the server stored its new copies and before the
// library took their UIDs, finds those copies at the restart instead of appending again: each
// message ends as one tagged copy, and the library knows it as its own.
TEST_F(SyncCommandsTest, ABatchKilledAfterItsAppendsLeavesNoSecondCopyAtTheRestart) {
    cvtest::FaultProxy proxy(peer_.port());
    ASSERT_TRUE(proxy.started());
    ASSERT_TRUE(mailhosttest::writeAccountAtPort(mail_, peer_.accountEntry(home_.file("work-password")), proxy.port()));
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    auto mailctl = [&](const std::vector<std::string>& commands) {
        return mailhosttest::parseReplies(mailhosttest::runMailctl(options, commands).stdout);
    };
    {
        ns::Task host(bin + "mailhost", {}, options);
        const mailhosttest::HostGuard guard(host);
        ASSERT_TRUE(host.launch());
        // What follows the batch's appends (the new copies' sizes are read) never leaves the host.
        const pid_t pid = host.processIdentifier();
        const size_t kill = proxy.add(
            {.action = cvtest::FaultProxy::Action::Call, .after = "APPEND", .pattern = "UID FETCH", .call = [pid] {
                 ::kill(pid, SIGKILL);
             }});
        const auto replies =
            mailctl({"idle", "sync \"INBOX\"", "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]",
                     "set \"Corvane Keywords\" of message 2 to [\"Beta\"]", "idle", "remote start", "idle"});
        ASSERT_TRUE(proxy.fired(kill)) << replies.size();  // else the guard ends the host
        host.waitUntilExit();
    }
    ns::Task host(bin + "mailhost", {}, options);
    const mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    const auto replies = mailctl(
        {"idle", "remote start", "idle", "server messages \"INBOX\"", "remote status", "sync \"INBOX\"", "quit"});
    ASSERT_EQ(replies.size(), 7u);  // else the guard ends the host, which never got its "quit"
    host.waitUntilExit();
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const ns::Array copies = replies[3]["result"].asArray();
    ASSERT_EQ(copies.size(), 2u) << ns::toJSON(replies[3]);
    std::string tags;
    for (const auto& copy : copies) {
        EXPECT_GT(copy["uid"].integerValue(), 2);
        tags += copy["X-Corvane"].stringValue();
    }
    EXPECT_NE(tags.find("Alpha"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Beta"), std::string::npos) << tags;
    EXPECT_EQ(replies[4]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[4]["result"]["countAwaitingDeletion"].integerValue(), 0) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[5]["result"]["added"].integerValue(), 0) << "the new copies are the library's own messages";
}

// The copies a server mailbox holds: each copy's flags (without \Recent) and its tag header lines.
struct ServerCopy {
    std::set<std::string> flags;
    std::string tags;
    int64_t size = 0;
};
std::vector<ServerCopy> serverCopies(const ns::Value& reply) {
    std::vector<ServerCopy> copies;
    for (const auto& copy : reply["result"].asArray()) {
        ServerCopy made{{}, copy["X-Corvane"].stringValue(), copy["size"].integerValue()};
        for (const auto& flag : copy["flags"].asArray())
            if (flag.stringValue() != "\\Recent") made.flags.insert(flag.stringValue());
        copies.push_back(std::move(made));
    }
    return copies;
}

// A sync whose connection ends after a command's untagged answer and before its tagged one is an
// error naming the command (the cases are shared with the Gmail twin in GmailCommandsTests).
TEST_F(SyncCommandsTest, ASyncCutBeforeATaggedAnswerIsAnErrorNamingTheCommand) {
    synccut::expectEachCutSyncIsAnErrorNamingTheCommand(
        {.port = peer_.port(),
         .prepareHome =
             [&](cvtest::TestHome& home, int port) {
                 ASSERT_NO_FATAL_FAILURE(prepareHome(home));
                 ASSERT_TRUE(mailhosttest::writeAccountAtPort(home.path() + "/Library/Mail",
                                                              peer_.accountEntry(home.file("work-password")), port));
             },
         .firstLines = {},
         .messagesInInbox = 2});
}

// A re-append of messages without a Message-ID cut at any of several moments (the host killed by
// the proxy in front of the server exactly then, or the server's connection ending under it)
// leaves, after a restart and a finished run, each message once on the server with its tags: the
// copy a cut try left is known by its key fields as written and its tags, and taken instead of appending
// again.
TEST_F(SyncCommandsTest, ACutReappendOfMessagesWithoutAMessageIdLeavesEachOnceWhateverTheMoment) {
    struct Moment {
        const char* name;
        cvtest::FaultProxy::Fault fault;  // a Call kills the host
    };
    const std::vector<Moment> moments = {
        {"as the appends go out", {.action = cvtest::FaultProxy::Action::Call, .pattern = " APPEND "}},
        {"the server's connection ends once it stored the copies",
         {.action = cvtest::FaultProxy::Action::Cut,
          .after = " APPEND ",
          .pattern = "[APPENDUID",
          .direction = cvtest::FaultProxy::Direction::ToClient}},
        {"once the server stored the first copy",
         {.action = cvtest::FaultProxy::Action::Call,
          .after = " APPEND ",
          .pattern = "[APPENDUID",
          .direction = cvtest::FaultProxy::Direction::ToClient}},
        {"as the new copies are measured",
         {.action = cvtest::FaultProxy::Action::Call, .after = " APPEND ", .pattern = "UID FETCH"}},
        {"as the old copies are deleted",
         {.action = cvtest::FaultProxy::Action::Call, .after = " APPEND ", .pattern = "UID STORE"}},
    };
    // The second one's From holds raw eight-bit bytes, the last one's Subject is folded: the copy a
    // cut try left is known by its fields as written, whatever their bytes and line ends.
    const std::vector<std::string> subjects = {"Figures", "Minutes", "Travel plans for\r\n the spring"};
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        cvtest::DovecotPeer peer;
        ASSERT_TRUE(peer.started()) << peer.whyNot();
        auto filler = mail::IMAPConnection::make();
        ASSERT_TRUE(filler->connectAndLogin(
            {.host = "127.0.0.1", .port = peer.port(), .user = peer.user(), .password = peer.password()}));
        for (const auto& subject : subjects)
            ASSERT_TRUE(filler->append(
                "INBOX",
                std::string(subject == "Minutes" ? "From: Nguy\xEA\xF2n <nv@example.vn>" : "From: a@example.org") +
                    "\r\nTo: b@example.org\r\nSubject: " + subject +
                    "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nAbout " + subject + "\r\n",
                {"\\Seen"}, 1700000000));
        filler->logout();
        cvtest::TestHome home{"cv-imapcut-"};
        const std::string mail = home.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX"}, 0);
        options.account = "Work";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        cvtest::FaultProxy proxy(peer.port());
        ASSERT_TRUE(proxy.started());
        ASSERT_TRUE(
            mailhosttest::writeAccountAtPort(mail, peer.accountEntry(home.file("work-password")), proxy.port()));
        const ns::TaskOptions hostOptions = mailhosttest::hostTaskOptions(home.path());
        const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
        auto mailctl = [&](const std::vector<std::string>& commands) {
            return mailhosttest::parseReplies(mailhosttest::runMailctl(hostOptions, commands).stdout);
        };
        {
            ns::Task host(bin + "mailhost", {}, hostOptions);
            const mailhosttest::HostGuard guard(host);
            ASSERT_TRUE(host.launch());
            const auto synced = mailctl({"idle", "sync \"INBOX\"", "remote disable"});
            ASSERT_EQ(synced.size(), 3u);
            ASSERT_EQ(synced[1]["result"]["added"].integerValue(), 3) << ns::toJSON(synced[1]);
            const pid_t pid = host.processIdentifier();
            cvtest::FaultProxy::Fault fault = moment.fault;
            if (fault.action == cvtest::FaultProxy::Action::Call) fault.call = [pid] { ::kill(pid, SIGKILL); };
            const size_t fired = proxy.add(fault);
            std::vector<std::string> lines;
            for (int i = 1; i <= 3; ++i)
                lines.push_back("set \"Corvane Keywords\" of message " + std::to_string(i) + " to [\"K" +
                                std::to_string(i) + "\"]");
            lines.insert(lines.end(), {"idle", "remote enable", "remote start", "idle"});
            mailctl(lines);
            ASSERT_TRUE(proxy.fired(fired));  // else the guard ends the host
            // A host whose server went away ends as a person would end it.
            if (fault.action != cvtest::FaultProxy::Action::Call) mailctl({"quit"});
            host.waitUntilExit();
        }
        ns::Task host(bin + "mailhost", {}, hostOptions);
        const mailhosttest::HostGuard guard(host);
        ASSERT_TRUE(host.launch());
        const auto replies = mailctl(
            {"idle", "remote start", "idle", "server messages \"INBOX\"", "remote status", "sync \"INBOX\"", "quit"});
        ASSERT_EQ(replies.size(), 7u);  // else the guard ends the host, which never got its "quit"
        host.waitUntilExit();
        for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        const auto copies = serverCopies(replies[3]);
        EXPECT_EQ(copies.size(), 3u) << ns::toJSON(replies[3]);
        for (int i = 1; i <= 3; ++i) {
            const std::string keyword = "\"K" + std::to_string(i) + "\"";
            EXPECT_EQ(
                std::count_if(copies.begin(), copies.end(),
                              [&](const ServerCopy& copy) { return copy.tags.find(keyword) != std::string::npos; }),
                1)
                << keyword << " " << ns::toJSON(replies[3]);
        }
        for (const auto& copy : copies) EXPECT_EQ(copy.flags, std::set<std::string>{"\\Seen"});
        EXPECT_EQ(replies[4]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[4]);
        EXPECT_EQ(replies[4]["result"]["countAwaitingDeletion"].integerValue(), 0) << ns::toJSON(replies[4]);
        EXPECT_EQ(replies[5]["result"]["added"].integerValue(), 0) << "the copies are the library's own messages";
    }
}

// Moves and copies between two mailboxes of the server keep each message's flags there, keywords too.
TEST_F(SyncCommandsTest, MovesAndCopiesKeepTheServerFlagsOfEachMessage) {
    const std::vector<std::set<std::string>> flagSets = {
        {},
        {"\\Seen"},
        {"\\Flagged"},
        {"\\Seen", "\\Flagged", "\\Answered"},
        {"\\Seen", "$Label1"},
        {"\\Answered", "Later"},
    };
    auto filler = mail::IMAPConnection::make();
    ASSERT_TRUE(filler->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    ASSERT_TRUE(filler->select("INBOX"));
    ASSERT_TRUE(filler->uidStoreFlags({1, 2}, true, {"\\Deleted"}) && filler->uidExpunge({1, 2}));
    for (size_t i = 0; i < flagSets.size(); ++i)
        ASSERT_TRUE(filler->append("INBOX",
                                   "From: a@example.org\r\nSubject: flags " + std::to_string(i) + "\r\nMessage-ID: <f" +
                                       std::to_string(i) + "@example.org>\r\n\r\nHello\r\n",
                                   {flagSets[i].begin(), flagSets[i].end()}, 1700000000));
    filler->logout();
    // The first three are moved, the others copied; one of each carries tags as well.
    const auto replies = mailhosttest::scriptReplies(
        home_.path(),
        {"sync \"INBOX\"", "set \"Corvane Keywords\" of message 2 to [\"Alpha\"]",
         "set \"Corvane Keywords\" of message 5 to [\"Beta\"]", "move message 1 2 3 to \"Archive\"",
         "copy message 4 5 6 to \"Archive\"", "server messages \"Archive\"", "server messages \"INBOX\"", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    // The server copies some and the tagged ones go whole, so the copies' order is not the messages'.
    const auto archive = serverCopies(replies[5]);
    ASSERT_EQ(archive.size(), flagSets.size()) << ns::toJSON(replies[5]);
    std::multiset<std::set<std::string>> made, wanted(flagSets.begin(), flagSets.end());
    for (const auto& copy : archive) made.insert(copy.flags);
    EXPECT_EQ(made, wanted) << ns::toJSON(replies[5]);
    const auto inbox = serverCopies(replies[6]);
    ASSERT_EQ(inbox.size(), 3u) << ns::toJSON(replies[6]);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(inbox[i].flags, flagSets[i + 3]) << "message " << i + 4;
}

// A batch holding a message without Subject, From and To goes whole (that message as it is), and a
// batch the server refuses in the middle leaves nothing in two mailboxes: what went before is
// taken back, and the library keeps every message where it was.
TEST_F(SyncCommandsTest, ABatchMoveIsSentWholeOrNotAtAll) {
    cvtest::FaultProxy proxy(peer_.port());
    ASSERT_TRUE(proxy.started());
    ASSERT_TRUE(mailhosttest::writeAccountAtPort(mail_, peer_.accountEntry(home_.file("work-password")), proxy.port()));
    auto filler = mail::IMAPConnection::make();
    ASSERT_TRUE(filler->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    const std::string bare = "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nX-Note: nothing more\r\n\r\nNo key fields\r\n";
    ASSERT_TRUE(filler->append("INBOX", bare, {}, 1700000000));
    filler->logout();
    // Messages 1 and 2 have their key fields, message 3 has none; all three are tagged.
    auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]",
                       "set \"Corvane Keywords\" of message 3 to [\"Beta\"]", "move message 1 3 2 to \"Archive\"",
                       "server messages \"Archive\"", "server messages \"INBOX\"", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    auto archive = serverCopies(replies[4]);
    ASSERT_EQ(archive.size(), 3u) << ns::toJSON(replies[4]);
    // Its bytes as they are, without the tag lines its message file carries (its tags stay on this
    // computer), and nothing else added.
    EXPECT_EQ(archive[1].tags, "") << ns::toJSON(replies[4]);
    EXPECT_EQ(archive[1].size, static_cast<int64_t>(bare.size())) << ns::toJSON(replies[4]);
    EXPECT_TRUE(replies[5]["result"].asArray().empty()) << ns::toJSON(replies[5]);

    // The server refuses the second message of the next batch that goes whole (messages 4 and 6,
    // whose tags wait), after it copied message 5 itself: what went before is taken back.
    const size_t refusal =
        proxy.add({.action = cvtest::FaultProxy::Action::Refuse, .after = " APPEND ", .pattern = " APPEND "});
    replies = mailhosttest::scriptReplies(
        home_.path(),
        {"set \"Corvane Keywords\" of message 4 to [\"Gamma\"]", "set \"Corvane Keywords\" of message 6 to [\"Delta\"]",
         "move message 4 5 6 to \"INBOX\"", "server messages \"INBOX\"", "server messages \"Archive\"",
         "sync \"INBOX\"", "sync \"Archive\"", "get \"subject\" of message 4", "quit"});
    EXPECT_TRUE(proxy.fired(refusal));
    EXPECT_FALSE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);
    EXPECT_TRUE(replies[3]["result"].asArray().empty()) << ns::toJSON(replies[3]);
    EXPECT_EQ(replies[4]["result"].asArray().size(), 3u) << ns::toJSON(replies[4]);
    for (size_t i : {5, 6}) EXPECT_EQ(replies[i]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[7]["result"].stringValue(), "Quarterly figures") << ns::toJSON(replies[7]);

    // The server refuses its own copy of message 5 (the end of the UID COPY line sets it off).
    const size_t copyRefusal =
        proxy.add({.action = cvtest::FaultProxy::Action::Refuse, .after = "UID COPY", .pattern = "\r\n"});
    replies = mailhosttest::scriptReplies(home_.path(), {"move message 5 6 to \"INBOX\"", "server messages \"INBOX\"",
                                                         "server messages \"Archive\"", "sync \"INBOX\"", "quit"});
    EXPECT_TRUE(proxy.fired(copyRefusal));
    EXPECT_FALSE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_TRUE(replies[1]["result"].asArray().empty()) << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[2]["result"].asArray().size(), 3u) << ns::toJSON(replies[2]);
    EXPECT_EQ(replies[3]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[3]);
}

// A message with none of Subject, From and To can never carry its tags on the server: it is not
// appended again, "remote status" lists it with the reason, and the log says so once.
TEST_F(SyncCommandsTest, TagsAServerCopyCannotCarryAreListedAsStayingOnThisComputer) {
    auto filler = mail::IMAPConnection::make();
    ASSERT_TRUE(filler->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    ASSERT_TRUE(
        filler->append("INBOX", "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nNo key fields\r\n", {}, 1700000000));
    filler->logout();
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {"sync \"INBOX\"", "set \"Corvane Keywords\" of message 3 to [\"Beta\"]", "idle", "remote start",
                       "idle", "set \"Corvane Keywords\" of message 3 to [\"Beta\", \"Gamma\"]", "idle", "remote start",
                       "idle", "remote status", "server messages \"INBOX\"", "log 300", "quit"});
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const ns::Value& status = replies[9]["result"];
    EXPECT_EQ(status["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(status);
    ASSERT_TRUE(status["localOnly"].isArray()) << ns::toJSON(status);
    const ns::Array local = status["localOnly"].asArray();
    ASSERT_EQ(local.size(), 1u) << ns::toJSON(status);
    EXPECT_EQ(local[0]["libraryID"].stringValue(), "3");
    EXPECT_EQ(local[0]["reason"].stringValue(), "Headers missing key fields");
    EXPECT_NE(local[0]["tagData"].stringValue().find("Gamma"), std::string::npos) << "its latest tags";
    const auto copies = serverCopies(replies[10]);
    ASSERT_EQ(copies.size(), 3u) << ns::toJSON(replies[10]);
    for (const auto& copy : copies) EXPECT_EQ(copy.tags, "") << "nothing was appended again";
    int said = 0;
    for (const auto& line : replies[11]["result"].asArray())
        said += line.stringValue().find("stay on this computer") != std::string::npos;
    EXPECT_EQ(said, 1) << ns::toJSON(replies[11]);
}

// A server mailbox the library has no mailbox for is found: "sync" of its name makes it a mailbox
// of the account and brings its messages, and "check mail" finds every other one.
TEST_F(SyncCommandsTest, ServerMailboxesTheLibraryLacksAreFoundAndSynced) {
    auto filler = mail::IMAPConnection::make();
    ASSERT_TRUE(filler->connectAndLogin(
        {.host = "127.0.0.1", .port = peer_.port(), .user = peer_.user(), .password = peer_.password()}));
    for (const char* box : {"Projects", "Later"}) {
        ASSERT_TRUE(filler->sendCommandText(std::string("CREATE ") + box));
        ASSERT_TRUE(filler->append(box,
                                   std::string("From: a@example.org\r\nSubject: In ") + box + "\r\nMessage-ID: <" +
                                       box + "@example.org>\r\n\r\nHello\r\n",
                                   {}, 1700000000));
    }
    filler->logout();
    const auto replies =
        mailhosttest::scriptReplies(home_.path(), {"sync \"Projects\"", "get \"subject\" of message 1", "check mail",
                                                   "sync \"Later\"", "sync \"Nowhere\"", "quit"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[0]["result"]["added"].integerValue(), 1) << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[1]["result"].stringValue(), "In Projects") << ns::toJSON(replies[1]);
    ASSERT_TRUE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);
    EXPECT_EQ(replies[2]["result"]["added"].integerValue(), 3)
        << "INBOX's two and Later's one: " << ns::toJSON(replies[2]);
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    EXPECT_EQ(replies[3]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[3]);
    EXPECT_FALSE(replies[4]["ok"].boolValue()) << ns::toJSON(replies[4]);
}

// A server that stalls inside an answer fails the command waiting on it once the answer time
// (CORVANE_IMAP_COMMAND_SECONDS, two seconds here) has passed, and the error names the command:
// the move changes nothing, and the next command connects anew. (The stalled sync goes first: it
// leaves the server as it was.)
TEST_F(SyncCommandsTest, AStalledServerFailsTheCommandWaitingOnItNamingTheCommand) {
    using Proxy = cvtest::FaultProxy;
    struct Stall {
        const char* name;
        Proxy::Fault fault;
        std::vector<std::string> lines;  // the one at `stalls` meets the stall
        size_t stalls;
        const char* command;
    };
    const std::vector<Stall> stalls = {
        {"the answer to a SELECT stops before its first line end",
         {.action = Proxy::Action::Hold, .after = "SELECT", .pattern = "\r\n", .direction = Proxy::Direction::ToClient},
         {"sync \"INBOX\"", "sync \"INBOX\"", "quit"},
         0,
         "SELECT"},
        {"the answer to a move's APPEND stops inside its line",
         {.action = Proxy::Action::Hold,
          .after = " APPEND ",
          .pattern = "[APPENDUID",
          .direction = Proxy::Direction::ToClient},
         {"sync \"INBOX\"", "set \"Corvane Keywords\" of message 1 to [\"Alpha\"]", "move message 1 to \"Archive\"",
          "get \"subject\" of message 1", "server messages \"INBOX\"", "server messages \"Archive\"", "quit"},
         2,
         "APPEND"},
    };
    ASSERT_EQ(::setenv("CORVANE_IMAP_COMMAND_SECONDS", "2", 1), 0);
    struct Unset {
        ~Unset() { ::unsetenv("CORVANE_IMAP_COMMAND_SECONDS"); }
    } unset;
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.name);
        cvtest::TestHome home{"cv-imapstall-"};
        ASSERT_NO_FATAL_FAILURE(prepareHome(home));
        // Without a deadline the host would wait until the proxy ends, a minute on.
        Proxy proxy(peer_.port(), std::chrono::seconds(60));
        ASSERT_TRUE(proxy.started());
        ASSERT_TRUE(mailhosttest::writeAccountAtPort(home.path() + "/Library/Mail",
                                                     peer_.accountEntry(home.file("work-password")), proxy.port()));
        const size_t fired = proxy.add(stall.fault);
        const auto replies = mailhosttest::scriptReplies(home.path(), stall.lines);
        EXPECT_TRUE(proxy.fired(fired));
        for (size_t i = 0; i + 1 < replies.size(); ++i)
            EXPECT_EQ(replies[i]["ok"].boolValue(), i != stall.stalls) << i << " " << ns::toJSON(replies[i]);
        const std::string error = replies[stall.stalls]["error"].stringValue();
        EXPECT_NE(error.find(std::string(stall.command) + ": no answer from the server within 2 s"), std::string::npos)
            << error;
        if (stall.stalls == 2) {
            EXPECT_EQ(replies[3]["result"].stringValue(), "Quarterly figures") << "the message stays where it was";
            EXPECT_EQ(replies[4]["result"].asArray().size(), 2u) << ns::toJSON(replies[4]);
            EXPECT_EQ(replies[5]["result"].asArray().size(), 0u) << ns::toJSON(replies[5]);
        } else {
            EXPECT_EQ(replies[1]["result"]["added"].integerValue(), 2) << ns::toJSON(replies[1]);
        }
    }
}

// The messages a server mailbox holds that are not marked deleted, read on a connection of the
// test's own; -1 when it cannot be read.
int64_t undeletedOnServer(const cvtest::DovecotPeer& peer, const std::string& box) {
    auto reader = mail::IMAPConnection::make();
    if (!reader->connectAndLogin(
            {.host = "127.0.0.1", .port = peer.port(), .user = peer.user(), .password = peer.password()}) ||
        !reader->select(box))
        return -1;
    auto all = reader->uidFetch({}, {.uid = true, .flags = true});
    reader->logout();
    if (!all) return -1;
    return std::count_if(all->begin(), all->end(), [](const mail::FetchResultRef& r) {
        return std::find(r->flags.begin(), r->flags.end(), "\\Deleted") == r->flags.end();
    });
}

// Messages whose From or Subject hold raw eight-bit bytes in a charset the header does not name
// (GB2312, windows-1258) are told apart on the server as any other: a finished move removes each
// original, a batch the server refuses part-way takes back each copy it left, and a move cut by a
// kill is finished or undone for them too. Counted per folder on the server (copies not flagged
// deleted) and checked by a sync, which must bring nothing.
TEST(EightBitHeadersTest, MovesLeaveEachMessageInOneFolder) {
    using Proxy = cvtest::FaultProxy;
    const std::vector<std::string> raws = {
        "From: a@example.org\r\nSubject: Quarterly figures\r\nMessage-ID: <q@example.org>\r\n\r\nHello\r\n",
        "From: a@example.org\r\nSubject: Lunch on Friday\r\nMessage-ID: <l@example.org>\r\n\r\nHello\r\n",
        // GB2312 bytes in the Subject, no Message-ID.
        "From: li@example.cn\r\nTo: me@example.org\r\nSubject: \xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\r\n"
        "Date: Tue, 14 Nov 2023 22:13:20 +0800\r\nContent-Type: text/plain; charset=gb2312\r\n\r\n\xC4\xE3\xBA\xC3\r\n",
        // windows-1258 bytes in the From, the Subject folded.
        "From: Nguy\xEA\xF2n V\xE3n <nv@example.vn>\r\nTo: me@example.org\r\nSubject: Th\xF4ng b\xE1o\r\n"
        " h\xE0ng tu\xE2n\r\nMessage-ID: <nv8@example.vn>\r\nContent-Type: text/plain; charset=windows-1258\r\n\r\n"
        "Xin ch\xE0o\r\n",
    };
    struct Case {
        const char* name;
        std::string killAt;                  // a step of the move where the host kills itself
        std::optional<Proxy::Fault> refuse;  // a refusal of the server
        int64_t inbox, archive;              // what the server holds after
    };
    const std::vector<Case> cases = {
        {"a move", "", std::nullopt, 0, 4},
        // The refused APPEND is the one after the eight-bit messages' (they go first).
        {"a batch refused after the eight-bit messages went", "",
         Proxy::Fault{.action = Proxy::Action::Refuse, .after = "Xin ch", .pattern = " APPEND "}, 4, 0},
        {"a move killed once its copies are on the server", "server copies", std::nullopt, 4, 0},
        {"a move killed once the library's originals are gone", "library originals", std::nullopt, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cvtest::DovecotPeer peer;
        if (!peer.started()) CV_PEER_MISSING(peer.whyNot());
        auto filler = mail::IMAPConnection::make();
        ASSERT_TRUE(filler->connectAndLogin(
            {.host = "127.0.0.1", .port = peer.port(), .user = peer.user(), .password = peer.password()}));
        for (const auto& raw : raws) ASSERT_TRUE(filler->append("INBOX", raw, {"\\Seen"}, 1700000000));
        ASSERT_TRUE(filler->sendCommandText("CREATE Archive"));
        filler->logout();
        auto countOnServer = [&](const char* box) { return undeletedOnServer(peer, box); };
        cvtest::TestHome home{"cv-imap8bit-"};
        const std::string mail = home.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX", "Archive"}, 0);
        options.account = "Work";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        Proxy proxy(peer.port());
        ASSERT_TRUE(proxy.started());
        ASSERT_TRUE(mailhosttest::writeAccountAtPort(mail, peer.accountEntry(home.file("pw")), proxy.port()));
        const std::string move = "move message 3 4 1 2 to \"Archive\"";
        if (c.killAt.empty()) {
            const size_t refused = c.refuse ? proxy.add(*c.refuse) : 0;
            // A move within the server is the server's own copy, one command; messages whose tags
            // wait for the server go as APPENDs, one each, which a refusal can meet part-way.
            std::vector<std::string> lines{"sync \"INBOX\""};
            if (c.refuse) {
                lines.push_back("remote disable");
                for (int id = 1; id <= 4; ++id)
                    lines.push_back("set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"Waiting\"]");
            }
            lines.insert(lines.end(), {move, "quit"});
            const auto replies = mailhosttest::scriptReplies(home.path(), lines);
            ASSERT_EQ(replies.size(), lines.size());
            ASSERT_EQ(replies[0]["result"]["added"].integerValue(), 4) << ns::toJSON(replies[0]);
            const ns::Value& moved = replies[lines.size() - 2];
            EXPECT_EQ(moved["ok"].boolValue(), !c.refuse) << ns::toJSON(moved);
            if (c.refuse) {
                EXPECT_TRUE(proxy.fired(refused));
            }
        } else {
            std::ofstream(home.file("cut.txt")) << "sync \"INBOX\"\n" << move << "\nquit\n";
            ns::TaskOptions killed = mailhosttest::hostTaskOptions(home.path());
            (*killed.env)["CORVANE_KILL_AT_TRANSFER_STEP"] = c.killAt;
            const ns::TaskResult run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost",
                                                     {"--script", home.file("cut.txt")}, killed);
            ASSERT_EQ(mailhosttest::parseReplies(run.stdout).size(), 1u) << "not cut: " << run.stdout << run.stderr;
        }
        // The next start settles what is left; its syncs bring nothing.
        const auto replies =
            mailhosttest::scriptReplies(home.path(), {"idle", "sync \"INBOX\"", "sync \"Archive\"", "log 50", "quit"});
        for (size_t i : {1, 2}) {
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << ns::toJSON(replies[i]);
            EXPECT_EQ(replies[i]["result"]["added"].integerValue(), 0)
                << ns::toJSON(replies[i]) << ns::toJSON(replies[3]);
        }
        EXPECT_EQ(countOnServer("INBOX"), c.inbox);
        EXPECT_EQ(countOnServer("Archive"), c.archive);
    }
}

// Server mailboxes keep the names a person reads: the library shows them decoded from modified
// UTF-7 and every command sends them encoded, and the levels of the server's hierarchy ("." or "/")
// become mailboxes nested in their parents' folders, synced, moved into and read back at the next
// start like the others.
TEST(ServerMailboxNamesTest, NamesAreShownDecodedAndHierarchiesNestWhateverTheSeparator) {
    struct Named {
        const char* wire;
        const char* shown;
    };
    struct Server {
        char separator;
        std::vector<Named> boxes;
    };
    const std::vector<Server> servers = {
        {0,
         {{"Entw&APw-rfe", "Entw\u00fcrfe"},
          {"&BBIERQQ+BDQETwRJBDgENQ-", "\u0412\u0445\u043e\u0434\u044f\u0449\u0438\u0435"},
          {"&ZeVnLIqe-", "\u65e5\u672c\u8a9e"},
          {"R&-D", "R&D"},
          {"Projects", "Projects"},
          {"Projects.2026", "Projects/2026"}}},
        {'/',
         {{"Projects", "Projects"},
          {"Projects/2026", "Projects/2026"},
          {"Projects/2026/Q1", "Projects/2026/Q1"},
          {"Kunden/Entw&APw-rfe", "Kunden/Entw\u00fcrfe"},
          {"R&-D", "R&D"}}},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.separator ? "separator /" : "separator .");
        cvtest::DovecotPeer peer(cvtest::DovecotPeer::Format::Maildir, server.separator);
        if (!peer.started()) CV_PEER_MISSING(peer.whyNot());
        auto filler = mail::IMAPConnection::make();
        ASSERT_TRUE(filler->connectAndLogin(
            {.host = "127.0.0.1", .port = peer.port(), .user = peer.user(), .password = peer.password()}));
        for (size_t i = 0; i < server.boxes.size(); ++i) {
            ASSERT_TRUE(filler->sendCommandText(std::string("CREATE \"") + server.boxes[i].wire + "\""))
                << server.boxes[i].wire << ": " << filler->lastResponseText();
            ASSERT_TRUE(filler->append(server.boxes[i].shown,
                                       "From: a@example.org\r\nSubject: Box " + std::to_string(i) +
                                           "\r\nMessage-ID: <box" + std::to_string(i) + "@example.org>\r\n\r\nHi\r\n",
                                       {}, 1700000000));
        }
        // What the server holds in a mailbox (each append above reached the one its wire name made,
        // or the server would have refused it).
        auto countOnServer = [&](const char* shown) { return undeletedOnServer(peer, shown); };
        for (const auto& box : server.boxes) ASSERT_EQ(countOnServer(box.shown), 1) << box.wire;
        filler->logout();
        cvtest::TestHome home{"cv-imapnames-"};
        const std::string mail = home.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail, {"INBOX"}, 0);
        options.account = "Work";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        ASSERT_TRUE(ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist",
                                              ns::Value(ns::Array{ns::Value(peer.accountEntry(home.file("pw")))})));
        const size_t n = server.boxes.size();
        const std::string first = server.boxes.front().shown, last = server.boxes.back().shown;
        // The first start finds every mailbox and its message; a sync of a shown name is that mailbox.
        std::vector<std::string> lines = {"check mail", "mailboxes"};
        for (const auto& box : server.boxes) lines.push_back(std::string("sync \"") + box.shown + "\"");
        lines.insert(lines.end(), {"messages \"" + first + "\"", "quit"});
        auto replies = mailhosttest::scriptReplies(home.path(), lines);
        ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
        EXPECT_EQ(replies[0]["result"]["added"].integerValue(), static_cast<int64_t>(n)) << ns::toJSON(replies[0]);
        std::map<std::string, std::string> urls;
        // The account's mailboxes (the list goes on with the tag mailboxes).
        auto accountMailboxes = [](const ns::Value& reply) {
            std::map<std::string, std::string> found;
            for (const auto& box : reply["result"].asArray())
                if (box["url"].stringValue().rfind("local:///Work/", 0) == 0)
                    found[box["name"].stringValue()] = box["url"].stringValue();
            return found;
        };
        urls = accountMailboxes(replies[1]);
        for (const auto& box : server.boxes) {
            ASSERT_TRUE(urls.count(box.shown)) << box.shown << " " << ns::toJSON(replies[1]);
            EXPECT_EQ(urls[box.shown], mail::localMailboxURL("Work", box.shown));
        }
        EXPECT_EQ(urls.size(), n + 1) << "INBOX and the server's, nothing in wire form: " << ns::toJSON(replies[1]);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_TRUE(replies[2 + i]["ok"].boolValue()) << ns::toJSON(replies[2 + i]);
            EXPECT_EQ(replies[2 + i]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[2 + i]);
        }
        const ns::Array inFirst = replies[2 + n]["result"].asArray();
        ASSERT_EQ(inFirst.size(), 1u) << ns::toJSON(replies[2 + n]);
        const std::string id = std::to_string(inFirst[0]["id"].integerValue());
        // A nested mailbox's folder lies in its parent's.
        for (const auto& box : server.boxes) {
            std::string folder = mail + "/V5/Work";
            std::string name = box.shown;
            for (size_t at = 0;;) {
                const size_t slash = name.find('/', at);
                folder += "/" + name.substr(at, slash == std::string::npos ? std::string::npos : slash - at) + ".mbox";
                if (slash == std::string::npos) break;
                at = slash + 1;
            }
            struct stat st {};
            EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        }
        // The next start reads the same mailboxes back; a move into the last one reaches the server
        // under its own name.
        replies = mailhosttest::scriptReplies(home.path(), {"mailboxes", "move message " + id + " to \"" + last + "\"",
                                                            "server messages \"" + last + "\"",
                                                            "sync \"" + first + "\"", "sync \"" + last + "\"", "quit"});
        for (size_t i = 0; i + 1 < replies.size(); ++i)
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
        EXPECT_EQ(accountMailboxes(replies[0]), urls) << ns::toJSON(replies[0]);
        EXPECT_EQ(replies[2]["result"].asArray().size(), 2u) << ns::toJSON(replies[2]);
        for (size_t i : {3, 4}) EXPECT_EQ(replies[i]["result"]["added"].integerValue(), 0) << ns::toJSON(replies[i]);
        EXPECT_EQ(countOnServer(server.boxes.front().shown), 0);
        EXPECT_EQ(countOnServer(server.boxes.back().shown), 2);
    }
}

// After the server restarts, the first command on the account's connection connects again instead
// of failing.
TEST_F(SyncCommandsTest, TheFirstSyncAfterAServerRestartConnectsAgain) {
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    const mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    auto mailctl = [&](const std::vector<std::string>& commands) {
        return mailhosttest::parseReplies(mailhosttest::runMailctl(options, commands).stdout);
    };
    const auto before = mailctl({"idle", "sync \"INBOX\""});
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[1]["result"]["added"].integerValue(), 2) << ns::toJSON(before[1]);
    ASSERT_TRUE(peer_.restart()) << peer_.whyNot();
    const auto after = mailctl({"sync \"INBOX\"", "quit"});
    ASSERT_EQ(after.size(), 2u);
    host.waitUntilExit();
    EXPECT_TRUE(after[0]["ok"].boolValue()) << ns::toJSON(after[0]);
    EXPECT_EQ(after[0]["result"]["added"].integerValue(), 0) << ns::toJSON(after[0]);
}

}  // namespace
