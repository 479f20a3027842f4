// A mailhost with the bundle and an Exchange account whose server is the loopback peer: tag changes
// reach the items' tag property and categories, server changes reach the messages on a sync, and
// a server that refuses leaves the write waiting.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/PeerMissing.h"
#include "tests/support/EWSPeer.h"
#include "tests/support/TestHome.h"

namespace {

constexpr const char* kSetId = "5C806C24-37AA-486B-A56C-CCACFC81E31D";

ns::Value peerItem(const std::string& id, ns::Value categories = {}, std::string json = "") {
    ns::Dictionary item{{"id", ns::Value(id)}, {"folder", ns::Value("Inbox")}, {"changeKey", ns::Value("1")}};
    if (!categories.isNull()) item["categories"] = categories;
    ns::Array extended;
    if (!json.empty())
        extended.push_back(ns::Value(ns::Dictionary{{"PropertySetId", ns::Value(kSetId)},
                                                    {"PropertyName", ns::Value("Corvane")},
                                                    {"PropertyType", ns::Value("String")},
                                                    {"Value", ns::Value(json)}}));
    item["extended"] = ns::Value(extended);
    return ns::Value(item);
}

class ExchangePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cvtest::EWSPeer::available()) CV_PEER_MISSING("python3 is missing");
        mail_ = home_.path() + "/Library/Mail";
        ns::Array items;
        for (size_t i = 1; i <= perMailbox(); ++i) items.push_back(peerItem("AAMk-" + std::to_string(i)));
        peer_ = std::make_unique<cvtest::EWSPeer>(home_.file("peer"), ns::Value(items));
        ASSERT_TRUE(peer_->running());
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail_, mailboxes(), perMailbox());
        options.account = "Office";
        ASSERT_EQ(emlxgen::generate(options).size(), mailboxes().size() * perMailbox());
        // The server ids the host's sync gave the messages of the Inbox (the first mailbox).
        cvtest::sqliteRows(
            mail_ + "/V5/MailData/Envelope Index",
            "UPDATE messages SET remote_id = 'AAMk-' || ROWID WHERE ROWID <= " + std::to_string(perMailbox()),
            SQLITE_OPEN_READWRITE);
        mailhosttest::installBundle(mail_);
        writeAccount(peer_->passwordFile());
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    void writeAccount(const std::string& passwordFile) {
        ns::Dictionary account{{"kind", ns::Value("Exchange")},
                               {"name", ns::Value("Office")},
                               {"folder", ns::Value("Office")},
                               {"host", ns::Value("127.0.0.1")},
                               {"port", ns::Value(int64_t{peer_->port()})},
                               {"user", ns::Value(peer_->user())},
                               {"passwordFile", ns::Value(passwordFile)}};
        ASSERT_TRUE(
            ns::writePropertyListFile(mail_ + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)})));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines, std::vector<std::string> arguments = {}) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        lines.push_back("quit");
        return mailhosttest::scriptReplies(home_.path(), lines, std::move(arguments));
    }
    // The log lines of a "log" reply that hold `text`.
    static std::vector<std::string> linesWith(const ns::Value& reply, const std::string& text) {
        std::vector<std::string> found;
        for (const auto& line : reply["result"].asArray())
            if (line.stringValue().find(text) != std::string::npos) found.push_back(line.stringValue());
        return found;
    }
    ns::Value peerItemNamed(const std::string& id) const {
        const ns::Value items = peer_->items();
        for (const auto& item : items.asArray())
            if (item["id"].stringValue() == id) return item;
        return {};
    }
    static std::string tagJSON(const ns::Value& item) {
        for (const auto& p : item["extended"].asArray())
            if (p["PropertyName"].stringValue() == "Corvane" && p["PropertySetId"].stringValue() == kSetId)
                return p["Value"].stringValue();
        return "";
    }

    virtual std::vector<std::string> mailboxes() const { return {"Inbox", "Sent Messages"}; }
    virtual size_t perMailbox() const { return 3; }
    std::vector<ns::Value> itemsIn(const std::string& folder) const {
        std::vector<ns::Value> found;
        const ns::Value items = peer_->items();
        for (const auto& item : items.asArray())
            if (item["folder"].stringValue() == folder) found.push_back(item);
        return found;
    }

    cvtest::TestHome home_{"cv-ews-"};
    std::string mail_;
    std::unique_ptr<cvtest::EWSPeer> peer_;
};

TEST_F(ExchangePeerTest, ATagChangeReachesTheItemAndAServerChangeReachesTheMessage) {
    auto replies = run({R"(set "Corvane Project" of message 1 to "P")",
                        R"(set "Corvane Keywords" of message 1 to ["Alpha", "Beta"])", "idle", "server items \"Inbox\"",
                        "remote status"});
    for (size_t i = 1; i <= 5; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const ns::Value written = peerItemNamed("AAMk-1");
    EXPECT_NE(tagJSON(written).find("\"P\""), std::string::npos) << ns::toJSON(written);
    EXPECT_EQ(written["categories"], ns::Value(ns::Array{"Alpha", "Beta"}));
    // The host's own look at the server shows the same, and nothing waits any more.
    bool shown = false;
    for (const auto& item : replies[4]["result"].asArray())
        if (item["id"].stringValue() == "AAMk-1")
            shown = item["properties"]["Corvane"].stringValue().find("\"P\"") != std::string::npos &&
                    item["categories"] == ns::Value(ns::Array{"Alpha", "Beta"});
    EXPECT_TRUE(shown) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[5]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[5]);
    // Untouched items got nothing.
    EXPECT_EQ(tagJSON(peerItemNamed("AAMk-3")), "");

    // Another client changes item 2 (categories win over the JSON's keywords) and clears item 1.
    peer_->setItems(ns::Value(ns::Array{
        peerItem("AAMk-1"),
        peerItem("AAMk-2", ns::Value(ns::Array{"Gamma"}), R"({"corvaneProject":"Q","corvaneKeyWords":["Other"]})"),
        peerItem("AAMk-3", ns::Value(ns::Array{}))}));
    replies = run({"sync \"Inbox\"", R"(get "Corvane Project" of message 2)", R"(get "Corvane Keywords" of message 2)",
                   R"(get "Corvane Project" of message 1)", R"(get "Corvane Project" of message 3)"});
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[1]["result"].integerValue(), 3);
    EXPECT_EQ(replies[2]["result"], ns::Value("Q")) << ns::toJSON(replies[2]);
    EXPECT_EQ(replies[3]["result"], ns::Value(ns::Array{"Gamma"})) << ns::toJSON(replies[3]);
    // An item with neither property nor categories holds no opinion: message 1 keeps its project.
    EXPECT_EQ(replies[4]["result"], ns::Value("P")) << ns::toJSON(replies[4]);
    EXPECT_TRUE(replies[5]["result"].isNull() || replies[5]["result"] == ns::Value("")) << ns::toJSON(replies[5]);
}

TEST_F(ExchangePeerTest, ACategoryAddedOnTheServerAfterOurReadSurvivesOurWrite) {
    peer_->setCategories("AAMk-1", {"Alpha", "Old"});
    const auto options = mailhosttest::hostTaskOptions(home_.path());
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    auto mailctl = [&](const std::string& command) {
        auto replies =
            mailhosttest::parseReplies(ns::Task::run(bin + "mailctl", {"--wait", "60", command}, options).stdout);
        return replies.empty() ? ns::Value() : replies.front();
    };
    ns::Task host(bin + "mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(mailctl("complete deferred account initialization")["ok"].boolValue());
    // Our read: the message takes the item's categories.
    ASSERT_TRUE(mailctl("sync \"Inbox\"")["ok"].boolValue());
    EXPECT_EQ(mailctl(R"(get "Corvane Keywords" of message 1)")["result"], ns::Value(ns::Array{"Alpha", "Old"}));
    // Another client adds a category; then the user drops "Old" and adds "Mine".
    peer_->setCategories("AAMk-1", {"Alpha", "Old", "Server"});
    EXPECT_TRUE(mailctl(R"(set "Corvane Keywords" of message 1 to ["Alpha", "Mine"])")["ok"].boolValue());
    EXPECT_TRUE(mailctl("idle")["ok"].boolValue());
    EXPECT_EQ(peerItemNamed("AAMk-1")["categories"], ns::Value(ns::Array{"Alpha", "Mine", "Server"}))
        << ns::toJSON(peer_->items());
    EXPECT_EQ(mailctl("remote status")["result"]["countAwaitingUpdate"].integerValue(), 0);
    mailctl("quit");
    host.waitUntilExit();
    EXPECT_EQ(host.terminationStatus(), 0);
}

TEST_F(ExchangePeerTest, ARefusingServerLeavesTheWriteWaitingAndBadAccountsAreErrors) {
    for (const char* fault : {"ErrorAccessDenied", "http500", "drop"}) {
        peer_->setFaults({{"UpdateItem", ns::Value(fault)}});
        auto replies = run({R"(set "Corvane Project" of message 2 to "R")", "idle", "remote status"});
        EXPECT_EQ(replies[3]["result"]["countAwaitingUpdate"].integerValue(), 1) << fault << ns::toJSON(replies[3]);
        EXPECT_EQ(tagJSON(peerItemNamed("AAMk-2")), "") << fault;
    }
    peer_->setFaults({});
    auto replies = run({"remote start", "idle", "remote status"});
    EXPECT_EQ(replies[3]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[3]);
    EXPECT_NE(tagJSON(peerItemNamed("AAMk-2")).find("\"R\""), std::string::npos);

    // A mailbox that is not an Exchange account's, an unknown one, a wrong password and a password
    // file others may read: errors, and no item changes.
    writeAccount(peer_->passwordFile() + ".missing");
    replies = run({"sync \"Inbox\"", "server items \"Nowhere\""});
    EXPECT_FALSE(replies[1]["ok"].boolValue());
    EXPECT_NE(replies[1]["error"].stringValue().find("password file"), std::string::npos) << ns::toJSON(replies[1]);
    EXPECT_FALSE(replies[2]["ok"].boolValue());
    const std::string wrong = home_.file("wrong-password");
    { std::ofstream(wrong) << "not-it\n"; }
    ::chmod(wrong.c_str(), 0644);
    writeAccount(wrong);
    replies = run({"sync \"Inbox\""});
    EXPECT_NE(replies[1]["error"].stringValue().find("read by others"), std::string::npos) << ns::toJSON(replies[1]);
    ::chmod(wrong.c_str(), 0600);
    replies = run({"sync \"Inbox\""});
    EXPECT_NE(replies[1]["error"].stringValue().find("401"), std::string::npos) << ns::toJSON(replies[1]);
}

TEST_F(ExchangePeerTest, ASentMessageGoesToTheServerAndHandsItsTagsToItsSentCopy) {
    auto replies = run({R"(compose {"to": "a@example.com", "subject": "Hello", "body": "Hi"})",
                        R"(set "Corvane Keywords" of outgoing message 1 to ["Sent"])", "send 1", "idle", "log 100"});
    for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    ns::Value copy;
    const ns::Value items = peer_->items();
    for (const auto& item : items.asArray())
        if (item["folder"].stringValue() == "Sent Items") copy = item;
    ASSERT_FALSE(copy.isNull()) << ns::toJSON(peer_->items());
    EXPECT_EQ(copy["subject"], ns::Value("Hello"));
    EXPECT_FALSE(copy["messageId"].stringValue().empty());
    // Without the option to send them, the tags do not travel in the item...
    EXPECT_EQ(tagJSON(copy), "");
    EXPECT_TRUE(copy["categories"].isNull()) << ns::toJSON(copy);
    // ...and the Sent copy still gets them.
    const int64_t sent = replies[3]["result"]["sent"].integerValue();
    replies = run({"get \"Corvane Keywords\" of message " + std::to_string(sent)});
    EXPECT_EQ(replies[1]["result"], ns::Value(ns::Array{"Sent"})) << ns::toJSON(replies[1]);
}

TEST_F(ExchangePeerTest, TheTrafficLogNumbersTheTracedAccountsRequestsOnlyWhenAskedFor) {
    const std::vector<std::string> lines{R"(setting "traceAccountCommunication" to "Office")", "server items \"Inbox\"",
                                         R"(setting "traceAccountCommunication" to "Elsewhere")",
                                         "server items \"Inbox\"", "log 400"};
    auto replies = run(lines, {"-CVlogExchangeTraffic", "YES"});
    const ns::Value log = replies[5];
    // One SyncFolderItems and one GetItem of the traced account, each sent and received.
    for (const char* line : {"[1] ->SEND->", "[1] <-RECEIVE<-", "[2] ->SEND->", "[2] <-RECEIVE<-"})
        EXPECT_EQ(linesWith(log, line).size(), 1u) << line << ns::toJSON(log);
    EXPECT_TRUE(linesWith(log, "[3]").empty()) << "the other account is not traced";
    EXPECT_FALSE(linesWith(log, "SyncFolderItems").empty()) << "the documents are indented XML";
    EXPECT_TRUE(linesWith(log, "peer-secret").empty());

    // A failed request is logged by its operation and error, without its document when untraced.
    peer_->setFaults({{"GetItem", ns::Value("http500")}});
    replies = run({"server items \"Inbox\"", "log 400"}, {"-CVlogExchangeTraffic", "YES"});
    EXPECT_FALSE(replies[1]["ok"].boolValue());
    const auto errors = linesWith(replies[2], "EWS ERROR from Command:");
    ASSERT_EQ(errors.size(), 1u) << ns::toJSON(replies[2]);
    EXPECT_NE(errors[0].find("GetItem HTTP status 500"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("Envelope"), std::string::npos) << errors[0];

    // Without the launch argument (and not on 10.11) the requests are not looked at at all.
    replies = run({R"(setting "traceAccountCommunication" to "Office")", "server items \"Inbox\"", "log 400"});
    EXPECT_TRUE(linesWith(replies[3], "EWS ERROR").empty());
    EXPECT_TRUE(linesWith(replies[3], "->SEND->").empty());
}

// A move and a copy between two folders of the account are made on the server, and the messages
// keep the server ids the server gave them, so later tag changes reach those items.
class ExchangeTransferTest : public ExchangePeerTest {
protected:
    std::vector<std::string> mailboxes() const override { return {"Inbox", "Archive"}; }
};

TEST_F(ExchangeTransferTest, AMoveAndACopyReachTheServerAndLaterTagChangesReachTheirItems) {
    auto replies = run({R"(move message 1 to "Archive")", R"(copy message 2 to "Archive")", "idle"});
    for (size_t i = 1; i <= 3; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    const int64_t moved = replies[1]["result"].asArray().at(0).integerValue();
    const int64_t copied = replies[2]["result"].asArray().at(0).integerValue();
    std::vector<std::string> inbox;
    for (const auto& item : itemsIn("Inbox")) inbox.push_back(item["id"].stringValue());
    EXPECT_EQ(inbox, (std::vector<std::string>{"AAMk-2", "AAMk-3"})) << ns::toJSON(peer_->items());
    ASSERT_EQ(itemsIn("Archive").size(), 2u) << ns::toJSON(peer_->items());

    replies = run({R"(set "Corvane Project" of message )" + std::to_string(moved) + R"( to "Moved")",
                   R"(set "Corvane Project" of message )" + std::to_string(copied) + R"( to "Copied")", "idle",
                   "remote status"});
    for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[4]["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies[4]);
    std::multiset<std::string> projects;
    for (const auto& item : itemsIn("Archive")) {
        const auto tags = ns::parseJSON(tagJSON(item));
        projects.insert(tags ? (*tags)["corvaneProject"].stringValue() : "");
    }
    EXPECT_EQ(projects, (std::multiset<std::string>{"Copied", "Moved"})) << ns::toJSON(peer_->items());
    EXPECT_EQ(tagJSON(peerItemNamed("AAMk-2")), "") << "the copy's original is untouched";
}

// N tag changes in a row on N messages, then idle: each item is written once, by at most one
// UpdateItem request per change.
class ExchangeBurstTest : public ExchangePeerTest {
protected:
    std::vector<std::string> mailboxes() const override { return {"Inbox"}; }
    size_t perMailbox() const override { return 20; }
};

TEST_F(ExchangeBurstTest, ABurstOfTagChangesWritesEachItemOnce) {
    std::vector<std::string> lines;
    for (size_t i = 1; i <= perMailbox(); ++i)
        lines.push_back(R"(set "Corvane Project" of message )" + std::to_string(i) + R"( to "P)" + std::to_string(i) +
                        "\"");
    lines.push_back("idle");
    lines.push_back("remote status");
    const auto replies = run(lines);
    for (size_t i = 1; i < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies.back()["result"]["countAwaitingUpdate"].integerValue(), 0) << ns::toJSON(replies.back());
    size_t updateRequests = 0;
    std::istringstream log(peer_->requests());
    for (std::string line; std::getline(log, line);) updateRequests += line == "UpdateItem";
    EXPECT_LE(updateRequests, perMailbox()) << peer_->requests();
    for (size_t i = 1; i <= perMailbox(); ++i) {
        const ns::Value item = peerItemNamed("AAMk-" + std::to_string(i));
        // The peer counts each rewrite of an item in its change key (from 1).
        EXPECT_EQ(item["changeKey"].stringValue(), "2") << "item " << i << " written more than once";
        EXPECT_NE(tagJSON(item).find("\"P" + std::to_string(i) + "\""), std::string::npos) << ns::toJSON(item);
    }
}

// A host started on its own, driven by mailctl, against the peer; ended by its pid.
class HostOnItsOwn {
public:
    explicit HostOnItsOwn(const std::string& home, std::map<std::string, std::string> env = {})
        : options_(mailhosttest::hostTaskOptions(home)) {
        for (auto& [key, value] : env) (*options_.env)[key] = value;
        host_ = std::make_unique<ns::Task>(bin() + "mailhost", std::vector<std::string>{}, options_);
        launched_ = host_->launch();
    }
    ~HostOnItsOwn() {
        if (host_->isRunning()) host_->terminate();
        host_->waitUntilExit();
    }
    bool launched() const { return launched_; }
    ns::Value operator()(const std::string& command) const {
        auto replies =
            mailhosttest::parseReplies(ns::Task::run(bin() + "mailctl", {"--wait", "60", command}, options_).stdout);
        return replies.empty() ? ns::Value() : replies.front();
    }
    void kill() {
        if (host_->isRunning()) ::kill(host_->processIdentifier(), SIGKILL);
        host_->waitUntilExit();
    }
    void quit() {
        (*this)("quit");
        host_->waitUntilExit();
    }

private:
    static std::string bin() { return std::string(CORVANE_BINARY_DIR) + "/bin/"; }
    ns::TaskOptions options_;
    std::unique_ptr<ns::Task> host_;
    bool launched_ = false;
};

// Polls until the condition holds; false at the deadline.
template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The server away for a while under a stream of tag changes: every answered change reaches its
// item once the server is back, with nothing given up, also when the host itself is killed while
// the server is away and started again after it is back.
class ExchangeOutageTest : public ExchangePeerTest {
protected:
    std::vector<std::string> mailboxes() const override { return {"Inbox"}; }
    size_t perMailbox() const override { return 20; }
    std::string projectOn(size_t i) const {
        const auto tags = ns::parseJSON(tagJSON(peerItemNamed("AAMk-" + std::to_string(i))));
        return tags ? (*tags)["corvaneProject"].stringValue() : "";
    }
    bool allAre(const std::string& round) const {
        for (size_t i = 1; i <= perMailbox(); ++i)
            if (projectOn(i) != round + "-" + std::to_string(i)) return false;
        return true;
    }
    std::string serverState() const {
        std::string out;
        for (size_t i = 1; i <= perMailbox(); ++i) out += " " + std::to_string(i) + "=" + projectOn(i);
        return out;
    }
};

TEST_F(ExchangeOutageTest, ChangesAnsweredWhileTheServerIsAwayReachItOnceItIsBack) {
    {
        HostOnItsOwn mailctl(home_.path());
        ASSERT_TRUE(mailctl.launched());
        ASSERT_TRUE(mailctl("complete deferred account initialization")["ok"].boolValue());
        // Three rounds over every message; the server goes away a few changes in and comes back
        // after the last one.
        size_t answered = 0;
        for (const char* round : {"A", "B", "C"})
            for (size_t i = 1; i <= perMailbox(); ++i) {
                if (std::string(round) == "A" && i == 4) peer_->kill();
                const auto reply = mailctl(R"(set "Corvane Project" of message )" + std::to_string(i) + R"( to ")" +
                                           round + "-" + std::to_string(i) + "\"");
                answered += reply["ok"].boolValue();
            }
        ASSERT_EQ(answered, 3 * perMailbox());
        ASSERT_TRUE(peer_->restart());
        EXPECT_TRUE(waitFor([&] { return allAre("C"); })) << serverState();
        EXPECT_TRUE(waitFor([&] {
            const auto status = mailctl("remote status")["result"];
            return status["countAwaitingUpdate"].integerValue() == 0;
        }));
        const auto status = mailctl("remote status")["result"];
        EXPECT_EQ(status["countGivenUp"].integerValue(), 0) << ns::toJSON(status);
        const auto log = mailctl("log 2000");
        EXPECT_EQ(linesWith(log, "cannot be reached").size(), 1u) << ns::toJSON(log);
        EXPECT_EQ(linesWith(log, "answers again").size(), 1u) << ns::toJSON(log);

        // Away again; the host is killed with the changes waiting, and started after the server is back.
        peer_->kill();
        for (size_t i = 1; i <= perMailbox(); ++i)
            ASSERT_TRUE(mailctl(R"(set "Corvane Project" of message )" + std::to_string(i) + R"( to "D-)" +
                                std::to_string(i) + "\"")["ok"]
                            .boolValue());
        mailctl.kill();
    }
    ASSERT_TRUE(peer_->restart());
    HostOnItsOwn mailctl(home_.path());
    ASSERT_TRUE(mailctl.launched());
    ASSERT_TRUE(mailctl("complete deferred account initialization")["ok"].boolValue());
    EXPECT_TRUE(waitFor([&] { return allAre("D"); })) << serverState();
    mailctl.quit();
}

// A change the server cannot take is said once and leaves the count, listed with its reason: an
// item deleted on the server meanwhile at once, one the server refuses at every attempt after the
// last; a change of another message in the same run still arrives.
TEST_F(ExchangeOutageTest, AChangeTheServerCannotTakeIsSaidAndListedWithItsReason) {
    struct Case {
        const char* name;
        size_t message;
        std::function<void()> fault;
        const char* reason;
        bool refusing;
    };
    const Case cases[] = {
        {"item deleted on the server", 2,
         [&] {
             ns::Array items = peer_->items().asArray();
             std::erase_if(items, [](const ns::Value& item) { return item["id"].stringValue() == "AAMk-2"; });
             peer_->setItems(ns::Value(items));
         },
         "ErrorItemNotFound", false},
        {"refused at every attempt", 4,
         [&] {
             peer_->setFaults({{"UpdateItem", ns::Value("ErrorAccessDenied")}});
         },
         "ErrorAccessDenied (after 4 attempts)", true},
    };
    auto set = [](const HostOnItsOwn& mailctl, size_t message, const std::string& value) {
        return mailctl(R"(set "Corvane Project" of message )" + std::to_string(message) + R"( to ")" + value +
                       "\"")["ok"]
            .boolValue();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string item = "AAMk-" + std::to_string(c.message);
        HostOnItsOwn mailctl(home_.path());
        ASSERT_TRUE(mailctl.launched());
        ASSERT_TRUE(mailctl("complete deferred account initialization")["ok"].boolValue());
        c.fault();
        ASSERT_TRUE(set(mailctl, c.message, "Lost"));
        // Another message's change in the same moment still arrives where its item is there.
        if (!c.refusing) {
            ASSERT_TRUE(set(mailctl, 3, "Kept"));
        }
        ns::Value status, record;
        EXPECT_TRUE(waitFor([&] {
            status = mailctl("remote status")["result"];
            for (const auto& given : status["givenUp"].asArray())
                if (given["libraryID"].stringValue() == std::to_string(c.message)) record = given;
            return !record.isNull() && status["countAwaitingUpdate"].integerValue() == 0;
        })) << ns::toJSON(status);
        EXPECT_NE(record["reason"].stringValue().find(c.reason), std::string::npos) << ns::toJSON(record);
        const auto log = mailctl("log 2000");
        EXPECT_EQ(linesWith(log, "is given up").size(), 1u) << ns::toJSON(log);
        if (!c.refusing) {
            EXPECT_EQ(linesWith(log, "is gone from the Exchange server").size(), 1u) << ns::toJSON(log);
            EXPECT_TRUE(waitFor([&] { return tagJSON(peerItemNamed("AAMk-3")).find("Kept") != std::string::npos; }));
        } else {
            EXPECT_EQ(tagJSON(peerItemNamed(item)), "");
            // Once the server takes changes again, a later change of the message is tried afresh.
            peer_->setFaults({});
            ASSERT_TRUE(set(mailctl, c.message, "Again"));
            EXPECT_TRUE(waitFor([&] { return tagJSON(peerItemNamed(item)).find("Again") != std::string::npos; }));
            EXPECT_TRUE(waitFor([&] {
                const ns::Value now = mailctl("remote status")["result"];
                for (const auto& given : now["givenUp"].asArray())
                    if (given["libraryID"].stringValue() == std::to_string(c.message)) return false;
                return true;
            }));
        }
        mailctl.quit();
    }
}

// A move or copy between folders of the account cut by a kill at each step: the next start leaves
// the library as the server is (each message once, its item where the server has it, later tags
// reaching it); a move between two Exchange accounts is refused before anything changes.
struct ExchangeCut {
    const char* step;
    bool move;
    // Where the server has the message's item afterwards, and whether the library lists it there.
    const char* serverFolder;
    const char* libraryFolder;
};

class ExchangeCutTest : public ExchangeTransferTest, public ::testing::WithParamInterface<ExchangeCut> {
protected:
    // library id, item id and mailbox of every library message.
    struct Listed {
        int64_t id;
        std::string item, folder;
    };
    std::vector<Listed> libraryMessages() const {
        std::vector<Listed> found;
        for (const auto& row : cvtest::sqliteRows(mail_ + "/V5/MailData/Envelope Index",
                                                  "SELECT m.ROWID, ifnull(m.remote_id, ''), b.url FROM messages m JOIN"
                                                  " mailboxes b ON b.ROWID = m.mailbox ORDER BY m.ROWID",
                                                  SQLITE_OPEN_READONLY))
            found.push_back({std::stoll(row[0]), row[1], row[2].substr(row[2].rfind('/') + 1)});
        return found;
    }
};

TEST_P(ExchangeCutTest, TheNextStartLeavesTheLibraryAsTheServerIs) {
    const ExchangeCut& c = GetParam();
    SCOPED_TRACE(std::string(c.move ? "move" : "copy") + " killed after \"" + c.step + "\"");
    {
        std::ofstream(home_.file("cut.txt")) << "complete deferred account initialization\n"
                                             << (c.move ? "move" : "copy") << " message 1 to \"Archive\"\nquit\n";
        ns::TaskOptions killed = mailhosttest::hostTaskOptions(home_.path());
        (*killed.env)["CORVANE_KILL_AT_TRANSFER_STEP"] = c.step;
        const ns::TaskResult run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost",
                                                 {"--script", home_.file("cut.txt")}, killed);
        ASSERT_EQ(mailhosttest::parseReplies(run.stdout).size(), 1u) << "not cut: " << run.stdout << run.stderr;
    }
    auto replies = run({"idle", "log 300"});
    std::string told;
    for (const auto& line : linesWith(replies[2], "Exchange " + std::string(c.move ? "move" : "copy")))
        told += line + "\n";
    EXPECT_FALSE(told.empty()) << "the start says what it did: " << ns::toJSON(replies[2]);

    // The server: the original stays in the Inbox unless moved; the moved item or the copy is in
    // the Archive under the id the server gave it.
    const auto archived = itemsIn("Archive");
    const bool inArchive = std::string(c.serverFolder) == "Archive";
    ASSERT_EQ(archived.size(), inArchive ? 1u : 0u) << ns::toJSON(peer_->items());
    EXPECT_EQ(peerItemNamed("AAMk-1").isNull(), c.move && inArchive) << ns::toJSON(peer_->items());
    const std::string serverItem = inArchive ? archived[0]["id"].stringValue() : "AAMk-1";

    // The library: no message names an item that is not where the message is; the message's item
    // is listed once, where the library folder of the case says.
    size_t listed = 0;
    int64_t carrier = 0;
    const std::set<std::string> onServer = [&] {
        std::set<std::string> ids;
        const ns::Value items = peer_->items();
        for (const auto& item : items.asArray())
            ids.insert(item["folder"].stringValue() + "/" + item["id"].stringValue());
        return ids;
    }();
    for (const auto& message : libraryMessages()) {
        if (message.item.empty()) continue;
        EXPECT_TRUE(onServer.count(message.folder + "/" + message.item))
            << "message " << message.id << " names " << message.item << " in " << message.folder << " "
            << ns::toJSON(peer_->items());
        if (message.item == serverItem) {
            ++listed;
            carrier = message.id;
            EXPECT_EQ(message.folder, c.libraryFolder);
        }
    }
    EXPECT_EQ(listed, std::string(c.libraryFolder).empty() ? 0u : 1u) << told;
    if (!carrier) return;
    // Later tags reach the item.
    replies = run({R"(set "Corvane Project" of message )" + std::to_string(carrier) + R"( to "After")", "idle"});
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    EXPECT_NE(tagJSON(peerItemNamed(serverItem)).find("After"), std::string::npos) << ns::toJSON(peer_->items());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ExchangeCutTest,
                         ::testing::Values(ExchangeCut{"exchange sending", true, "Inbox", "Inbox"},
                                           ExchangeCut{"exchange answered", true, "Archive", "Archive"},
                                           ExchangeCut{"exchange noted", true, "Archive", "Archive"},
                                           ExchangeCut{"exchange noted", false, "Archive", "Archive"}),
                         [](const ::testing::TestParamInfo<ExchangeCut>& info) {
                             std::string name = std::string(info.param.move ? "move" : "copy") + "_" + info.param.step;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST_F(ExchangeTransferTest, AMoveBetweenTwoExchangeAccountsIsRefusedBeforeAnythingChanges) {
    // The Archive belongs to a second Exchange account on the same peer.
    ns::Array accounts;
    for (const char* name : {"Office", "Home"}) {
        ns::Dictionary account{{"kind", ns::Value("Exchange")},
                               {"name", ns::Value(name)},
                               {"folder", ns::Value(name)},
                               {"host", ns::Value("127.0.0.1")},
                               {"port", ns::Value(int64_t{peer_->port()})},
                               {"user", ns::Value(peer_->user())},
                               {"passwordFile", ns::Value(peer_->passwordFile())}};
        accounts.push_back(ns::Value(account));
    }
    ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/V5/MailData/Accounts.plist", ns::Value(accounts)));
    std::filesystem::create_directories(mail_ + "/V5/Home");
    std::filesystem::rename(mail_ + "/V5/Office/Archive.mbox", mail_ + "/V5/Home/Archive.mbox");
    cvtest::sqliteRows(mail_ + "/V5/MailData/Envelope Index",
                       "UPDATE mailboxes SET url = replace(url, '/Office/Archive', '/Home/Archive')",
                       SQLITE_OPEN_READWRITE);
    const ns::Value before = peer_->items();
    auto replies = run({R"(move message 1 to "Archive")", R"(copy message 2 to "Archive")", "idle"});
    for (size_t i : {1u, 2u}) {
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << ns::toJSON(replies[i]);
        EXPECT_NE(replies[i]["error"].stringValue().find("between two Exchange accounts"), std::string::npos)
            << ns::toJSON(replies[i]);
    }
    EXPECT_EQ(peer_->items(), before);
}

}  // namespace
