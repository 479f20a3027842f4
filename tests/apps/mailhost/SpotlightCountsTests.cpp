// Searches that go through the system's message index, and the live counts of tag and smart
// mailboxes, as a person reaches them through mailctl with the bundle loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/Xattr.h"

namespace {

class SpotlightCountsTest : public ::testing::Test {
protected:
    // Messages 1, 4, 6 and 10 of the generated library are not deleted (its flag bit 2 is clear).
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        messages_ = emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        ASSERT_EQ(messages_.size(), 10u);
        // The local account whose folder Spotlight searches are scoped to.
        ASSERT_TRUE(ns::writePropertyListFile(
            mail_ + "/V5/MailData/Accounts.plist",
            ns::Array{ns::Dictionary{{"kind", "local"}, {"name", "Local"}, {"folder", "Local"}}}));
        mailhosttest::installBundle(mail_);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }

    std::vector<ns::Value> run(std::vector<std::string> lines) {
        return mailhosttest::repliesAfterAccountsLoad(home_.path(), std::move(lines));
    }

    // The message file of a library id, rewritten with this body (headers kept short).
    void setBody(uint64_t libraryID, const std::string& body) {
        for (const auto& m : messages_)
            if (m.libraryID == libraryID) {
                const std::string mime = "Message-ID: " + m.messageID + "\nSubject: Rewritten\n\n" + body + "\n";
                ASSERT_TRUE(emlxgen::writeFixtureFile(m.path, emlxgen::emlxFileContents(mime, {})));
                return;
            }
        FAIL() << "no message " << libraryID;
    }

    static std::vector<int64_t> ids(const ns::Value& reply) {
        std::vector<int64_t> out;
        for (const auto& m : reply["result"]["messages"].asArray()) out.push_back(m["id"].integerValue());
        std::sort(out.begin(), out.end());
        return out;
    }

    cvtest::TestHome home_{"cv-spotcount-"};
    std::string mail_;
    std::vector<emlxgen::Message> messages_;
};

TEST_F(SpotlightCountsTest, BodyAndKeywordSearchesFindTheFilesThatHoldTheText) {
    setBody(3, "Notes from the xylophone recital.");
    setBody(4, "A recital without that instrument.");
    const std::string body = R"({"CriterionType": 1, "Qualifier": 0, "Expression": "xylophone"})";
    const std::string keywordQuery = R"({"CriterionType": 34, "Expression": "kMDItemKeywords =='it\\'s \\\\ odd'cdw"})";
    const auto replies = run({
        "set \"Corvane Keywords\" of message 3 to [\"Work\"]",
        "set \"Corvane Keywords\" of message 4 to [\"Work\"]",
        R"(set "Corvane Keywords" of message 6 to ["it's \\ odd"])",
        "idle",
        "search " + body,
        R"(search {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
        R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Work"}, )" +
            body + "]}",
        R"(search {"CriterionType": 1, "Qualifier": 0, "Expression": "recital"})",
        "search " + keywordQuery,
        R"(search {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
        R"({"CriterionType": 29}, )" +
            keywordQuery + "]}",
        R"(search {"CriterionType": 34, "Expression": "kMDItemKeywords == 'it's'"})",
    });
    for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_EQ(ids(replies[4]), std::vector<int64_t>{3}) << ns::toJSON(replies[4]);
    EXPECT_EQ(ids(replies[5]), std::vector<int64_t>{3}) << ns::toJSON(replies[5]);
    EXPECT_EQ(ids(replies[6]), (std::vector<int64_t>{3, 4})) << ns::toJSON(replies[6]);
    if (cvtest::userXattrsUnsupportedIn(mail_)) GTEST_SKIP() << "no user extended attributes here";
    // The tag attributes the plug-in writes reach the index; quote and backslash are escaped text.
    EXPECT_EQ(ids(replies[7]), std::vector<int64_t>{6}) << ns::toJSON(replies[7]);
    EXPECT_EQ(ids(replies[8]), std::vector<int64_t>{6}) << ns::toJSON(replies[8]);
    // A query that does not read finds nothing.
    EXPECT_TRUE(ids(replies[9]).empty()) << ns::toJSON(replies[9]);
}

TEST_F(SpotlightCountsTest, SmartAndTagMailboxCountsFollowTagsReadStateAndTheCountInterval) {
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Urgent"}, {"preferred", true}}}));
    const std::string urgentUnread = R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
                                     R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Urgent"},)"
                                     R"( {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    const std::string urgent = "count \"CVKeyword://Urgent\"";
    auto countIn = [](const ns::Value& list, const std::string& id) -> int64_t {
        for (const auto& entry : list["result"].asArray())
            if (entry["persistentId"].stringValue() == id) return entry["count"].integerValue();
        return -100;
    };
    // Counts are published at once (countInterval 0) so that "idle" finds them done.
    auto first = run({
        "setting \"countInterval\" to 0",
        "set \"Corvane Keywords\" of message 1 to [\"Urgent\"]",
        "set \"Corvane Keywords\" of message 4 to [\"Urgent\"]",
        "set \"Corvane Keywords\" of message 6 to [\"Urgent\"]",
        "set \"read status\" of message 1 to false",
        "set \"read status\" of message 4 to false",
        "set \"read status\" of message 6 to true",
        "set \"read status\" of message 10 to false",
        "idle",
        "smart mailbox add \"Urgent unread\" " + urgentUnread,
        R"(smart mailbox add "Urgent" in "Folder" {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, )"
        R"("Criteria": [{"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Urgent"}]})",
        "idle",
        "counts",
        // A third unread "Urgent" message, counted while the host runs.
        "set \"Corvane Keywords\" of message 10 to [\"Urgent\"]",
        "idle",
        "counts",
    });
    for (const auto& reply : first) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::string smart = first[9]["result"]["url"].stringValue();
    ASSERT_FALSE(smart.empty()) << ns::toJSON(first[9]);
    // Two unread "Urgent" messages. A smart mailbox counts unread messages only, the one inside a
    // folder too; the keyword mailbox counts the read one as well.
    const std::string inFolder = first[10]["result"]["url"].stringValue();
    EXPECT_EQ(countIn(first[12], smart), 2) << ns::toJSON(first[12]);
    EXPECT_EQ(countIn(first[12], inFolder), 2) << ns::toJSON(first[12]);
    EXPECT_EQ(countIn(first[12], "CVKeyword://Urgent"), 3) << ns::toJSON(first[12]);
    EXPECT_EQ(countIn(first[15], smart), 3) << ns::toJSON(first[15]);
    EXPECT_EQ(countIn(first[15], "CVKeyword://Urgent"), 4) << ns::toJSON(first[15]);

    // After a restart the host hands its smart mailbox over again; a read change is counted live.
    const std::string count = "count \"" + smart + "\"";
    auto second = run({
        "setting \"countInterval\" to 0",
        "idle",
        "idle",
        count,
        urgent,
        "set \"read status\" of message 1 to true",
        "idle",
        count,
        urgent,
        "setting \"countInterval\" to -1",
        "idle",
        "counts",
        "setting \"countInterval\" to 0",
        "idle",
        count,
        urgent,
        "count \"smartmailbox://nobody\"",
    });
    auto shown = [&](size_t i) {
        EXPECT_TRUE(second[i]["ok"].boolValue()) << ns::toJSON(second[i]);
        return second[i]["result"]["count"].integerValue();
    };
    EXPECT_EQ(shown(3), 3);
    EXPECT_EQ(shown(4), 4);
    EXPECT_EQ(second[3]["result"]["name"].stringValue(), "Urgent unread");
    EXPECT_EQ(shown(7), 2);
    EXPECT_EQ(shown(8), 4);
    // Teardown shows 0 everywhere, and the answer says the counts are switched off; back to 0
    // counts again.
    EXPECT_EQ(countIn(second[11], smart), 0) << ns::toJSON(second[11]);
    EXPECT_TRUE(mailhosttest::contains(second[11]["warning"].stringValue(),
                                       "counting is switched off (the setting \"countInterval\" is -1)"))
        << ns::toJSON(second[11]);
    for (const auto& entry : second[11]["result"].asArray())
        EXPECT_EQ(entry["count"].integerValue(), 0) << ns::toJSON(second[11]);
    EXPECT_EQ(shown(14), 2);
    EXPECT_EQ(shown(15), 4);
    EXPECT_EQ(second[16]["error"].stringValue(), "no mailbox \"smartmailbox://nobody\"") << ns::toJSON(second[16]);
}

// New mail counts while the host runs: a received message the rules tag "Urgent" joins the smart
// mailbox of unread "Urgent" mail and the keyword mailbox, and one without the tag joins the smart
// mailbox of unread mail without it, with no restart.
TEST_F(SpotlightCountsTest, ReceivedMailCountsWithoutARestart) {
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Urgent"}, {"preferred", true}}}));
    auto smartBox = [](const std::string& name, int keywordQualifier) {
        return "smart mailbox add \"" + name +
               R"(" {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
               R"({"Header": "Corvane KeyWord", "Qualifier": )" +
               std::to_string(keywordQualifier) +
               R"(, "Expression": "Urgent"}, {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    };
    auto message = [&](const std::string& name, const std::string& from) {
        const std::string path = home_.path() + "/" + name;
        EXPECT_TRUE(emlxgen::writeFixtureFile(path, "From: " + from + "\nTo: me@example.org\nSubject: " + name +
                                                        "\nMessage-ID: <" + name +
                                                        "@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\n"
                                                        "Body of " +
                                                        name + ".\n"));
        return "\"" + path + "\"";
    };
    const std::string rule =
        R"({"RuleName": "from boss", "Criteria": [{"Header": "From", "Expression": "boss@example.org"}],)"
        R"( "CorvaneAddKeywords": ["Urgent"]})";
    const std::string boss = message("boss.eml", "The Boss <boss@example.org>");
    const std::string friendly = message("friend.eml", "A Friend <friend@example.org>");
    auto countIn = [](const ns::Value& list, const std::string& id) -> int64_t {
        for (const auto& entry : list["result"].asArray())
            if (entry["persistentId"].stringValue() == id) return entry["count"].integerValue();
        return -100;
    };
    auto replies = run({
        "setting \"countInterval\" to 0",
        "rule add " + rule,
        "set \"Corvane Keywords\" of message 1 to [\"Urgent\"]",
        "set \"read status\" of message 1 to false",
        "idle",
        smartBox("Urgent unread", 3),
        smartBox("Unread not urgent", 4),
        "idle",
        "counts",
        "receive \"Local\" " + boss,
        "idle",
        "counts",
        "receive \"Local\" " + friendly,
        "idle",
        "counts",
    });
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::string urgent = replies[5]["result"]["url"].stringValue();
    const std::string other = replies[6]["result"]["url"].stringValue();
    // The generated library tags some messages itself: the counts before are the baseline.
    const int64_t othersBefore = countIn(replies[8], other);
    const int64_t keywordBefore = countIn(replies[8], "CVKeyword://Urgent");
    EXPECT_EQ(countIn(replies[8], urgent), 1) << ns::toJSON(replies[8]);
    ASSERT_GE(othersBefore, 0) << ns::toJSON(replies[8]);
    ASSERT_GE(keywordBefore, 1) << ns::toJSON(replies[8]);
    // The boss's message arrives tagged by the rule.
    EXPECT_EQ(countIn(replies[11], urgent), 2) << ns::toJSON(replies[11]);
    EXPECT_EQ(countIn(replies[11], "CVKeyword://Urgent"), keywordBefore + 1) << ns::toJSON(replies[11]);
    EXPECT_EQ(countIn(replies[11], other), othersBefore) << ns::toJSON(replies[11]);
    // The friend's message has no tag: only the other smart mailbox counts it.
    EXPECT_EQ(countIn(replies[14], urgent), 2) << ns::toJSON(replies[14]);
    EXPECT_EQ(countIn(replies[14], "CVKeyword://Urgent"), keywordBefore + 1) << ns::toJSON(replies[14]);
    EXPECT_EQ(countIn(replies[14], other), othersBefore + 1) << ns::toJSON(replies[14]);
}

// A smart mailbox added right after mail that a rule tagged shows that mail once the host is idle,
// long before the count interval (an hour here) ends.
TEST_F(SpotlightCountsTest, ANewSmartMailboxCountsMailARuleJustTagged) {
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Urgent"}, {"preferred", true}}}));
    const std::string boss = home_.path() + "/boss.eml";
    ASSERT_TRUE(emlxgen::writeFixtureFile(boss,
                                          "From: The Boss <boss@example.org>\nTo: me@example.org\n"
                                          "Subject: Figures by Friday\nMessage-ID: <figures@example.org>\n"
                                          "Date: Mon, 7 Dec 2026 09:00:00 +0000\n\nPlease send them.\n"));
    const std::string rule =
        R"({"RuleName": "from boss", "Criteria": [{"Header": "From", "Expression": "boss@example.org"}],)"
        R"( "CorvaneAddKeywords": ["Urgent"]})";
    const std::string urgentUnread = R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
                                     R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Urgent"},)"
                                     R"( {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    auto replies = run({
        "setting \"countInterval\" to 3600",
        "rule add " + rule,
        "smart mailbox add \"Before\" " + urgentUnread,
        "idle",
        "counts",
        "receive \"Local\" \"" + boss + "\"",
        "smart mailbox add \"After\" " + urgentUnread,
        "idle",
        "counts",
    });
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    auto countIn = [](const ns::Value& list, const std::string& id) -> int64_t {
        for (const auto& entry : list["result"].asArray())
            if (entry["persistentId"].stringValue() == id) return entry["count"].integerValue();
        return -100;
    };
    // The generated library tags some messages itself: the mailbox added before is the baseline.
    const int64_t before = countIn(replies[4], replies[2]["result"]["url"].stringValue());
    ASSERT_GE(before, 0) << ns::toJSON(replies[4]);
    EXPECT_EQ(countIn(replies[8], replies[6]["result"]["url"].stringValue()), before + 1) << ns::toJSON(replies[8]);
}

// An account made inactive takes its messages out of the library's active mailboxes: the counts
// drop them at once and take them back when the account is active again.
TEST_F(SpotlightCountsTest, AnInactiveAccountsMessagesLeaveTheCounts) {
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Urgent"}, {"preferred", true}}}));
    const std::string urgent = "count \"CVKeyword://Urgent\"";
    auto replies = run({
        "setting \"countInterval\" to 0",
        "set \"Corvane Keywords\" of message 1 to [\"Urgent\"]",
        "set \"Corvane Keywords\" of message 4 to [\"Urgent\"]",
        "idle",
        urgent,
        "account \"Local\" active false",
        "idle",
        urgent,
        "account \"Local\" active true",
        "idle",
        urgent,
    });
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const int64_t active = replies[4]["result"]["count"].integerValue();
    EXPECT_GE(active, 2) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[7]["result"]["count"].integerValue(), 0) << ns::toJSON(replies[7]);
    EXPECT_EQ(replies[10]["result"]["count"].integerValue(), active) << ns::toJSON(replies[10]);
}

// The host's own "_AlwaysShowDuplicates" setting decides whether a copy of a message counts again.
TEST_F(SpotlightCountsTest, ACopyCountsOnceUnlessTheHostShowsDuplicates) {
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Urgent"}, {"preferred", true}}}));
    auto first = run({"setting \"countInterval\" to 0", "set \"Corvane Keywords\" of message 1 to [\"Urgent\"]", "idle",
                      "copy message 1 to \"Work\"", "idle"});
    for (const auto& reply : first) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::vector<std::string> lines{"complete deferred account initialization", "idle",
                                         "count \"CVKeyword://Urgent\"", "quit"};
    auto once = mailhosttest::scriptReplies(home_.path(), lines);
    auto twice = mailhosttest::scriptReplies(home_.path(), lines, {"-_AlwaysShowDuplicates", "YES"});
    // The copy is shown as one more message only when the host's setting asks for duplicates.
    // (How many distinct messages the rest counts depends on the count identifiers of both roads
    // agreeing, which is not settled yet.)
    ASSERT_TRUE(once[2]["ok"].boolValue()) << ns::toJSON(once[2]);
    EXPECT_EQ(twice[2]["result"]["count"].integerValue(), once[2]["result"]["count"].integerValue() + 1)
        << ns::toJSON(once[2]) << ns::toJSON(twice[2]);
}

// A smart mailbox with a part only Spotlight answers (body text) collects through a count store of
// its own; it counts the unread tagged messages whose files hold the text, live.
TEST_F(SpotlightCountsTest, ASmartMailboxWithBodyTextCountsThroughItsOwnStore) {
    setBody(1, "Notes from the xylophone recital.");
    setBody(4, "The xylophone again.");
    setBody(6, "A piano recital.");
    const std::string recital = R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
                                R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Work"},)"
                                R"( {"CriterionType": 1, "Qualifier": 0, "Expression": "xylophone"},)"
                                R"( {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    auto replies = run({
        "setting \"countInterval\" to 0",
        "set \"Corvane Keywords\" of message 1 to [\"Work\"]",
        "set \"Corvane Keywords\" of message 4 to [\"Work\"]",
        "set \"Corvane Keywords\" of message 6 to [\"Work\"]",
        "set \"read status\" of message 1 to false",
        "set \"read status\" of message 4 to true",
        "set \"read status\" of message 6 to false",
        "idle",
        "smart mailbox add \"Xylophone\" " + recital,
        "idle",
    });
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::string count = "count \"" + replies[8]["result"]["url"].stringValue() + "\"";
    auto after = run(
        {"setting \"countInterval\" to 0", "idle", count, "set \"read status\" of message 4 to false", "idle", count});
    for (const auto& reply : after) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_EQ(after[2]["result"]["count"].integerValue(), 1) << ns::toJSON(after[2]);
    EXPECT_EQ(after[5]["result"]["count"].integerValue(), 2) << ns::toJSON(after[5]);
}

// With the settings as they come, a count follows each change as soon as the host is idle, and
// again after a restart: a smart mailbox "Urgent unread" and the keyword mailbox "Work" while a
// message is tagged, loses a keyword, is read, and is tagged again.
TEST_F(SpotlightCountsTest, CountsFollowEachChangeOnceTheHostIsIdle) {
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Urgent"}, {"preferred", true}},
                                                    ns::Dictionary{{"title", "Work"}, {"preferred", true}}}));
    const std::string urgentUnread = R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
                                     R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Urgent"},)"
                                     R"( {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    auto first = run({
        R"(set "Corvane Keywords" of message 1 to [])",
        R"(set "read status" of message 1 to false)",
        R"(smart mailbox add "Urgent unread" )" + urgentUnread,
        "idle",
        "counts",
        R"(set "Corvane Keywords" of message 1 to ["Urgent", "Work"])",
        "idle",
        "counts",
        R"(set "Corvane Keywords" of message 1 to ["Urgent"])",
        "idle",
        "counts",
        R"(set "read status" of message 1 to true)",
        "idle",
        "counts",
        R"(set "Corvane Keywords" of message 1 to ["Urgent", "Work"])",
        "idle",
        "counts",
    });
    for (const auto& reply : first) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const std::string smart = first[2]["result"]["url"].stringValue();
    auto countIn = [](const ns::Value& list, const std::string& id) -> int64_t {
        for (const auto& entry : list["result"].asArray())
            if (entry["persistentId"].stringValue() == id) return entry["count"].integerValue();
        return -100;
    };
    // The generated library tags some messages itself: the counts before the change are the baseline.
    const int64_t unread = countIn(first[4], smart), work = countIn(first[4], "CVKeyword://Work");
    ASSERT_GE(unread, 0) << ns::toJSON(first[4]);
    ASSERT_GE(work, 0) << ns::toJSON(first[4]);
    struct Moment {
        const char* after;
        size_t reply;
        int64_t unread, work;
    };
    const Moment moments[] = {{"tagged Urgent and Work", 7, unread + 1, work + 1},
                              {"Work removed", 10, unread + 1, work},
                              {"read", 13, unread, work},
                              {"Work again", 16, unread, work + 1}};
    for (const Moment& m : moments) {
        EXPECT_EQ(countIn(first[m.reply], smart), m.unread) << m.after << ": " << ns::toJSON(first[m.reply]);
        EXPECT_EQ(countIn(first[m.reply], "CVKeyword://Work"), m.work) << m.after << ": " << ns::toJSON(first[m.reply]);
    }

    // After a restart the counts are there as soon as the host is idle.
    auto again = run({"idle", "counts"});
    for (const auto& reply : again) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    EXPECT_EQ(countIn(again[1], smart), unread) << ns::toJSON(again[1]);
    EXPECT_EQ(countIn(again[1], "CVKeyword://Work"), work + 1) << ns::toJSON(again[1]);
}

}  // namespace
