// The viewer's tag road in the host: a keyword added from the list's context menu to the
// selection, a drop onto a keyword mailbox that tags instead of moving, undo without redo, the
// message URL on the pasteboard, the tag command that toggles the tagging window, and the project
// and keyword searches that put their tokens into the toolbar search field.
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class ViewerTagRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX", "Work"}, 8));
        mailhosttest::installBundle(mail_);
        // The start scan of the message files runs in the background: done first, so it cannot land
        // on a message the test is tagging.
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        lines.push_back("idle");
        return mailhosttest::scriptReplies(home_.path(), lines);
    }
    // The library ids the INBOX list shows, in row order.
    std::vector<int64_t> inboxRows() {
        auto replies = run({"select \"INBOX\"", "list"});
        std::vector<int64_t> ids;
        for (const auto& row : replies[2]["result"]["rows"].asArray()) ids.push_back(row["id"].integerValue());
        return ids;
    }
    cvtest::TestHome home_;
    std::string mail_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

std::vector<std::string> keywords(const ns::Value& reply) {
    std::vector<std::string> out;
    if (reply["result"].isArray())
        for (const auto& k : reply["result"].asArray()) out.push_back(k.stringValue());
    return out;
}

TEST_F(ViewerTagRoadTest, ContextMenuKeywordDropAndUndo) {
    const auto rows = inboxRows();
    ASSERT_GE(rows.size(), 3u);
    const std::string a = std::to_string(rows[0]), b = std::to_string(rows[1]), c = std::to_string(rows[2]);
    const std::string get = "get \"Corvane Keywords\" of message ";
    auto before = run({get + a, get + c});
    auto replies =
        run({"select \"INBOX\" " + a + " " + b, "context-menu \"INBOX\" 1",
             "context-menu \"INBOX\" 1 \"Add Keyword\" \"Work\"", get + a, get + b,
             "drop message " + c + " on \"CVKeyword://Work\"", get + c, "select \"INBOX\" " + a, "list", "undo",
             get + a, get + c, "redo", "context-menu \"INBOX\" 0 \"Copy Message Url\"", "pasteboard"});
    for (size_t i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15})
        EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    // The menu as a right click shows it: the tag items after the host's, the keywords to add.
    const ns::Value& menu = replies[2]["result"];
    bool addKeyword = false;
    for (const auto& item : menu["items"].asArray())
        if (item["title"].stringValue() == "Add Keyword") {
            addKeyword = true;
            EXPECT_EQ(item["tag"].integerValue(), 5001);
            bool work = false;
            for (const auto& sub : item["submenu"]["items"].asArray()) work |= sub["title"].stringValue() == "Work";
            EXPECT_TRUE(work) << ns::toJSON(item);
        }
    EXPECT_TRUE(addKeyword) << ns::toJSON(menu);
    auto has = [](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), "Work") != list.end();
    };
    EXPECT_TRUE(has(keywords(replies[4])));
    EXPECT_TRUE(has(keywords(replies[5])));
    EXPECT_EQ(replies[6]["result"]["tagged"], ns::Value(ns::Array{ns::Value(rows[2])})) << ns::toJSON(replies[6]);
    EXPECT_TRUE(has(keywords(replies[7])));
    // Nothing moved: the list still shows the dropped message.
    bool stillThere = false;
    for (const auto& row : replies[9]["result"]["rows"].asArray()) stillThere |= row["id"].integerValue() == rows[2];
    EXPECT_TRUE(stillThere);
    // The undo step is the context menu's; the drop registers none.
    EXPECT_EQ(replies[10]["result"]["action"].stringValue(), "Add Keywords");
    EXPECT_EQ(keywords(replies[11]), keywords(before[1]));
    EXPECT_TRUE(has(keywords(replies[12])));
    EXPECT_FALSE(ok(replies[13])) << "no redo";
    EXPECT_EQ(replies[15]["result"]["strings"]["public.utf8-plain-text"].stringValue().rfind("message://%3C", 0), 0u)
        << ns::toJSON(replies[15]);
}

TEST_F(ViewerTagRoadTest, TagCommandTogglesTheWindowAndSaves) {
    const auto rows = inboxRows();
    ASSERT_GE(rows.size(), 2u);
    const std::string a = std::to_string(rows[0]), b = std::to_string(rows[1]);
    // A right click on a row outside the selection tags that row alone; the command again (from the
    // menu bar, the tagging window in front) closes the window.
    auto replies = run({"set \"corvane priority\" of message " + b + " to 4", "select \"INBOX\" " + a,
                        "context-menu \"INBOX\" 1 \"Tag Message…\"", "idle", "tag window state",
                        "menu \"Message\" \"Corvane\" \"Tag Messages…\"", "idle", "tag window state"});
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_TRUE(replies[5]["result"]["open"].boolValue()) << ns::toJSON(replies[5]);
    EXPECT_EQ(replies[5]["result"]["initial"]["corvanePriority"].integerValue(), 4) << ns::toJSON(replies[5]);
    EXPECT_FALSE(replies[8]["result"]["open"].boolValue());
}

TEST_F(ViewerTagRoadTest, ProjectSearchPutsAProjectTokenIntoTheSearchField) {
    auto replies = run({"viewer field", "select \"INBOX\"", "viewer find project \"Alpha\"", "viewer field",
                        "viewer find colour \"Alpha\"", "viewer find project \"\""});
    EXPECT_FALSE(replies[1]["result"]["shown"].boolValue()) << ns::toJSON(replies[1]);
    ASSERT_TRUE(ok(replies[3])) << ns::toJSON(replies[3]);
    const ns::Value field = replies[4]["result"];
    EXPECT_TRUE(field["shown"].boolValue());
    EXPECT_EQ(field["text"].stringValue(), "");
    ASSERT_EQ(field["tokens"].asArray().size(), 1u) << ns::toJSON(field);
    const ns::Value token = field["tokens"].asArray().front();
    EXPECT_EQ(token["title"].stringValue(), "Project");
    EXPECT_EQ(token["name"].stringValue(), "Alpha");
    EXPECT_EQ(token["query"].stringValue(), "kMDItemProjects = (\"Alpha\")");
    EXPECT_FALSE(ok(replies[5]));
    EXPECT_FALSE(ok(replies[6]));
}

TEST_F(ViewerTagRoadTest, KeywordSearchPutsAKeywordTokenAndSearchesEveryMailbox) {
    auto replies = run({"select \"INBOX\"", "viewer field", "viewer find keyword \"Ur \\\"gent\"", "idle",
                        "viewer field", "viewer find keyword \"\"", "viewer find tag \"Urgent\""});
    EXPECT_EQ(replies[2]["result"]["scope"].stringValue(), "this mailbox") << ns::toJSON(replies[2]);
    ASSERT_TRUE(ok(replies[3])) << ns::toJSON(replies[3]);
    const ns::Value field = replies[5]["result"];
    EXPECT_EQ(field["scope"].stringValue(), "all mailboxes") << ns::toJSON(field);
    EXPECT_EQ(field["text"].stringValue(), "");
    ASSERT_EQ(field["tokens"].asArray().size(), 1u) << ns::toJSON(field);
    const ns::Value token = field["tokens"].asArray().front();
    EXPECT_EQ(token["title"].stringValue(), "Keyword");
    EXPECT_EQ(token["name"].stringValue(), "Ur \"gent");
    EXPECT_EQ(token["query"].stringValue(), "kMDItemKeywords = (\"Ur \\\"gent\")");
    EXPECT_FALSE(ok(replies[6]));
    EXPECT_FALSE(ok(replies[7]));
}

TEST_F(ViewerTagRoadTest, HeaderMenuShowsAndHidesTheTagColumns) {
    auto replies = run({"select \"INBOX\"", "header-menu", "header-menu \"Priority\"", "columns",
                        "header-menu \"Priority\"", "columns", "header-menu \"Nothing\""});
    ASSERT_TRUE(ok(replies[2])) << ns::toJSON(replies[2]);
    std::vector<std::string> titles;
    for (const auto& item : replies[2]["result"]["items"].asArray())
        titles.push_back(item["separator"].boolValue() ? "-" : item["title"].stringValue());
    for (const char* title : {"Corvane", "Due Date", "Keyword", "Priority", "Project"})
        EXPECT_EQ(std::count(titles.begin(), titles.end(), title), 1) << title << ns::toJSON(replies[2]);
    auto priorityShown = [](const ns::Value& reply) {
        for (const auto& column : reply["result"].asArray())
            if (column["identifier"].stringValue() == "23") return column["visible"].boolValue();
        return false;
    };
    ASSERT_TRUE(ok(replies[3])) << ns::toJSON(replies[3]);
    EXPECT_NE(priorityShown(replies[4]), priorityShown(replies[6]));
    EXPECT_FALSE(ok(replies[7]));
}

}  // namespace
