// What the server holds of each message besides its bytes (flags, keywords, arrival date) stays as
// the server has it through tag re-appends and syncs, through a running mailhost with the built
// bundle loaded, against a Dovecot server of the test's own; checked on the server itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"
#include "tests/support/imap-peers/DovecotPeer.h"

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
        Copy copy{item["uid"].integerValue(), {}, item["internalDate"].integerValue(), item["size"].integerValue(),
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
        Flags at;             // when the host syncs
        std::string before;   // another client's change before the second sync ("" none)
        std::string after;    // another client's change after it
        Flags expected;       // the new copy's
        int64_t date;
    };
    const std::vector<Case> cases = {
        {{"\\Seen", "\\Answered", "$Label1", "ProjectX"}, "1 -FLAGS (\\Seen)", "",
         {"\\Answered", "$Label1", "ProjectX"}, 1262300000},
        {{"Later"}, "2 +FLAGS (\\Seen \\Flagged Urgent)", "", {"Later", "\\Seen", "\\Flagged", "Urgent"}, 1400000000},
        {{"$Forwarded", "\\Seen"}, "", "3 +FLAGS (\\Flagged Later)", {"$Forwarded", "\\Seen", "\\Flagged", "Later"},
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

}  // namespace
