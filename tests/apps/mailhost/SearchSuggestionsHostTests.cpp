// Search suggestions in the host: typing into the viewer's search field offers the typed text and
// the keywords of the tag database, and the tokens chosen search by tag criteria.
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

// Each test gets its own home with six messages in INBOX. run() answers command lines by position,
// so replies[i] belongs to lines[i]; a fatal failure in SetUp skips the test body.
class SearchSuggestionsHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX"}, 6));
        mailhosttest::installBundle(mail_);
        ASSERT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(const std::vector<std::string>& lines) {
        return mailhosttest::repliesAfterAccountsLoad(home_.path(), lines);
    }
    cvtest::TestHome home_;
    std::string mail_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

TEST_F(SearchSuggestionsHostTest, SuggestListsTheTypedTextThenWorkAndTheWorkTokenFindsItsMessages) {
    // A first run only reads the list, because the keyword commands below need real message ids.
    // Three rows are indexed, hence the minimum of three.
    auto rows = run({"select \"INBOX\"", "list"});
    ASSERT_GE(rows[1]["result"]["rows"].asArray().size(), 3u) << ns::toJSON(rows[1]);
    const auto& listed = rows[1]["result"]["rows"].asArray();
    const std::string a = std::to_string(listed[0]["id"].integerValue()),
                      b = std::to_string(listed[1]["id"].integerValue());

    // Replies 3, 7 and 9 are the expected refusals: a suggest before any mailbox is selected, a
    // keyword no message carries, and tokens given as a dictionary instead of an array. The Work
    // search is repeated at 10 because the "ork" search at 8 finds three messages, while the list
    // at 11 is to show Work's two.
    auto replies = run(
        {"set \"Corvane Keywords\" of message " + a + " to [\"Work\"]",
         "set \"Corvane Keywords\" of message " + b + " to [\"Work\",\"Home\"]",
         "set \"Corvane Keywords\" of message " + std::to_string(listed[2]["id"].integerValue()) + " to [\"Network\"]",
         "suggest \"Wo\"", "select \"INBOX\"", "suggest \"Wo\"", "search tokens [{\"keyword\": \"Work\"}]",
         "search tokens [{\"keyword\": \"Nothing\"}]", "search tokens [{\"keyword\": \"ork\", \"typed\": true}]",
         "search tokens {}", "search tokens [{\"keyword\": \"Work\"}]", "list"});
    for (size_t i : {0, 1, 2, 4, 5, 6, 8}) ASSERT_TRUE(ok(replies[i])) << i << " " << ns::toJSON(replies[i]);
    EXPECT_FALSE(ok(replies[3])) << "no field before a mailbox is shown";

    // Only suggestions titled "Keyword" are compared, and their order counts. "Network" was stored
    // too and contains "wo", yet the expected list has no place for it.
    std::vector<std::string> keywordTokens;
    for (const auto& s : replies[5]["result"]["suggestions"].asArray())
        if (s["title"].stringValue() == "Keyword")
            keywordTokens.push_back(s["name"].stringValue() + (s["raw"].boolValue() ? " (raw)" : ""));
    EXPECT_EQ(keywordTokens, (std::vector<std::string>{"Wo (raw)", "Work"})) << ns::toJSON(replies[5]);
    EXPECT_EQ(replies[5]["result"]["menu"]["Keywords"],
              ns::Value(ns::Array{ns::Value("Keyword contains Wo"), ns::Value("Work")}));

    // Ids are gathered in a set, so the order of the messages in a reply does not matter.
    auto found = [](const ns::Value& reply) {
        std::set<int64_t> ids;
        for (const auto& m : reply["result"]["messages"].asArray()) ids.insert(m["id"].integerValue());
        return ids;
    };
    const std::set<int64_t> work{std::stoll(a), std::stoll(b)};
    EXPECT_EQ(found(replies[6]), work) << ns::toJSON(replies[6]);
    const ns::Value criterion = replies[6]["result"]["criterion"];
    // The text search over the whole JSON finds the name at whatever depth the criterion nests it.
    EXPECT_EQ(ns::toJSON(criterion).find("NotInJunkMailbox") != std::string::npos, true) << ns::toJSON(criterion);
    EXPECT_FALSE(ok(replies[7])) << "a keyword nobody has is not offered";
    // The typed text searches by "contains": "ork" finds "Work" and "Network".
    EXPECT_EQ(found(replies[8]).size(), 3u) << ns::toJSON(replies[8]);
    EXPECT_FALSE(ok(replies[9]));
    // The viewer's list shows what the tokens found, as the search field's list does.
    std::set<int64_t> shown;
    for (const auto& row : replies[11]["result"]["rows"].asArray()) shown.insert(row["id"].integerValue());
    EXPECT_EQ(shown, work) << ns::toJSON(replies[11]);
}

}  // namespace
