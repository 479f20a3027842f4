// Sorting the viewer's message list by a tag column in the host: the header click over mailctl, a
// keyword change moving its row at the next sort, and the mailbox keeping its tag sort over a
// restart.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class MessageListSortTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX", "Work"}, 8));
        mailhosttest::installBundle(mail_);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        return mailhosttest::scriptReplies(home_.path(), lines);
    }
    static std::vector<int64_t> ids(const ns::Value& list) {
        std::vector<int64_t> out;
        for (const auto& row : list["result"]["rows"].asArray()) out.push_back(row["id"].integerValue());
        return out;
    }

    cvtest::TestHome home_;
    std::string mail_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

TEST_F(MessageListSortTest, KeywordSortFollowsChangesAndSurvivesARestart) {
    auto first = run({"select \"Work\"", "list", "quit"});
    ASSERT_TRUE(ok(first[2])) << ns::toJSON(first[2]);
    const std::vector<int64_t> shown = ids(first[2]);
    ASSERT_GE(shown.size(), 3u) << ns::toJSON(first[2]);

    // Each message one keyword; the sort descending puts them in reverse keyword order.
    const std::vector<std::string> words{"delta", "alpha", "charlie", "echo", "bravo", "golf", "foxtrot", "hotel"};
    std::vector<std::string> lines;
    std::map<int64_t, std::string> keywordOf;
    for (size_t i = 0; i < shown.size(); ++i) {
        keywordOf[shown[i]] = words[i % words.size()] + std::to_string(i / words.size());
        lines.push_back("set \"Corvane Keywords\" of message " + std::to_string(shown[i]) + " to [\"" +
                        keywordOf[shown[i]] + "\"]");
    }
    const size_t at = lines.size() + 1;
    for (const char* line : {"idle", "select \"Work\"", "sort by \"21\" descending", "list"}) lines.push_back(line);
    // The first row's keyword becomes the smallest: its row moves to the end at the next sort.
    lines.push_back("");  // filled below, once the order is known
    for (const char* line : {"idle", "sort by \"CorvaneKeywords\" descending", "list", "sort", "sort by \"nowhere\"",
                             "sort by \"21\" sideways", "quit"})
        lines.push_back(line);

    // The expected order, descending by keyword.
    std::vector<int64_t> expected = shown;
    std::sort(expected.begin(), expected.end(), [&](int64_t a, int64_t b) { return keywordOf[a] > keywordOf[b]; });
    lines[at + 3] = "set \"Corvane Keywords\" of message " + std::to_string(expected.front()) + " to [\"aaa\"]";
    auto replies = run(lines);
    for (size_t i = 1; i < at + 9; ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[at + 2]["result"]["identifier"], ns::Value("CorvaneKeywords")) << ns::toJSON(replies[at + 2]);
    EXPECT_EQ(replies[at + 2]["result"]["ascending"], ns::Value(false));
    EXPECT_EQ(ids(replies[at + 3]), expected) << ns::toJSON(replies[at + 3]);

    std::vector<int64_t> moved(expected.begin() + 1, expected.end());
    moved.push_back(expected.front());
    EXPECT_EQ(ids(replies[at + 7]), moved) << ns::toJSON(replies[at + 7]);
    EXPECT_EQ(replies[at + 8]["result"]["column"], ns::Value(21)) << ns::toJSON(replies[at + 8]);
    EXPECT_FALSE(ok(replies[at + 9])) << ns::toJSON(replies[at + 9]);
    EXPECT_FALSE(ok(replies[at + 10])) << ns::toJSON(replies[at + 10]);

    // After a restart the mailbox is still sorted by keywords, descending; another mailbox keeps
    // the host's sort.
    auto again = run({"select \"INBOX\"", "sort", "select \"Work\"", "sort", "list", "quit"});
    for (size_t i = 1; i <= 5; ++i) ASSERT_TRUE(ok(again[i])) << i << ns::toJSON(again[i]);
    EXPECT_EQ(again[2]["result"]["identifier"], ns::Value()) << ns::toJSON(again[2]);
    EXPECT_EQ(again[4]["result"]["identifier"], ns::Value("CorvaneKeywords")) << ns::toJSON(again[4]);
    EXPECT_EQ(again[4]["result"]["ascending"], ns::Value(false));
    EXPECT_EQ(ids(again[5]), moved) << ns::toJSON(again[5]);
}

TEST_F(MessageListSortTest, SearchKeepsTheTagSort) {
    auto replies = run({"select \"Work\"", "sort by \"23\" ascending", "viewer search \"zzzz-no-such\"", "sort", "list",
                        "viewer search clear", "sort", "viewer search \"\"", "quit"});
    for (size_t i = 1; i <= 7; ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[4]["result"]["identifier"], ns::Value("CorvaneImportance")) << ns::toJSON(replies[4]);
    EXPECT_TRUE(replies[5]["result"]["rows"].asArray().empty()) << ns::toJSON(replies[5]);
    EXPECT_EQ(replies[7]["result"]["identifier"], ns::Value("CorvaneImportance")) << ns::toJSON(replies[7]);
    EXPECT_FALSE(ok(replies[8])) << ns::toJSON(replies[8]);
}

// The list's header carries the sort triangle in the sorted column, pointing the sort's way, for a
// tag column and a host column alike, and again after a restart.
TEST_F(MessageListSortTest, HeaderTriangleFollowsTheSort) {
    auto header = [](const ns::Value& reply) { return reply["result"]["header"]; };
    auto shows = [](const char* column, const char* way) {
        return ns::Value(ns::Dictionary{{"column", ns::Value(column)}, {"triangle", ns::Value(way)}});
    };
    auto replies = run({"select \"Work\"", "column \"21\" show", "sort", "sort by \"21\" descending", "sort by \"3\"",
                        "sort by \"21\" ascending", "quit"});
    for (size_t i = 1; i <= 6; ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(header(replies[3]), shows("3", "ascending")) << ns::toJSON(replies[3]);
    EXPECT_EQ(header(replies[4]), shows("21", "descending")) << ns::toJSON(replies[4]);
    EXPECT_EQ(header(replies[5]), shows("3", "ascending")) << ns::toJSON(replies[5]);
    EXPECT_EQ(header(replies[6]), shows("21", "ascending")) << ns::toJSON(replies[6]);

    auto again = run({"select \"Work\"", "sort", "quit"});
    ASSERT_TRUE(ok(again[2])) << ns::toJSON(again[2]);
    EXPECT_EQ(header(again[2]), shows("21", "ascending")) << ns::toJSON(again[2]);
}

// View ▸ Sort By: each item sorts the shown mailbox by its column (the plug-in's by the tags), in
// the list's direction, and Descending turns it round; "menus" shows the items enabled only while a
// mailbox is shown, as choosing them finds.
TEST_F(MessageListSortTest, EverySortByItemSortsTheShownMailbox) {
    auto first = run({"menus", "select \"Work\"", "list", "menus", "quit"});
    for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE(ok(first[i])) << i << ns::toJSON(first[i]);
    auto sortItems = [](const ns::Value& menus) {
        std::map<std::string, bool> enabled;
        for (const auto& menu : menus["result"]["items"].asArray())
            if (menu["title"].stringValue() == "View")
                for (const auto& item : menu["submenu"]["items"].asArray())
                    if (item["title"].stringValue() == "Sort By")
                        for (const auto& entry : item["submenu"]["items"].asArray())
                            if (!entry["separator"].boolValue())
                                enabled[entry["title"].stringValue()] = entry["enabled"].boolValue();
        return enabled;
    };
    const auto before = sortItems(first[1]), shown = sortItems(first[4]);
    for (const char* item :
         {"Keyword", "Project", "Due Date", "Priority", "Date", "From", "Subject", "Ascending", "Descending"}) {
        ASSERT_TRUE(before.count(item) && shown.count(item)) << item << " " << ns::toJSON(first[1]);
        EXPECT_FALSE(before.at(item)) << item << " with no mailbox shown";
        EXPECT_TRUE(shown.at(item)) << item << " with a mailbox shown";
    }

    // The rows by date received (the list's first sort), each given tags whose order differs from it
    // and from the others: keywords in reverse, projects and due dates turned round by one and two,
    // priorities with the first two swapped.
    const std::vector<int64_t> byDate = ids(first[3]);
    const size_t n = byDate.size();
    ASSERT_GE(n, 3u) << ns::toJSON(first[3]);
    ASSERT_LE(n, 5u) << "a priority for each row";
    std::map<int64_t, size_t> keyword, project, due, priority;
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i) {
        const std::string id = std::to_string(byDate[i]);
        keyword[byDate[i]] = n - 1 - i;
        project[byDate[i]] = (i + 1) % n;
        due[byDate[i]] = (i + 2) % n;
        priority[byDate[i]] = i < 2 ? 1 - i : i;
        lines.push_back("set \"Corvane Keywords\" of message " + id + " to [\"k" + std::to_string(keyword[byDate[i]]) +
                        "\"]");
        lines.push_back("set \"Corvane Project\" of message " + id + " to \"p" + std::to_string(project[byDate[i]]) +
                        "\"");
        lines.push_back("set \"corvane due date\" of message " + id + " to \"2031-05-0" +
                        std::to_string(due[byDate[i]] + 1) + "\"");
        lines.push_back("set \"corvane priority\" of message " + id + " to " + std::to_string(priority[byDate[i]] + 1));
    }
    lines.push_back("idle");
    lines.push_back("select \"Work\"");
    const size_t at = lines.size() + 1;  // the first reply of the choices (the run adds one line first)
    struct Choice {
        const char* item;
        int64_t column;
        bool ascending;
    };
    const Choice choices[] = {{"Keyword", 21, true},  {"Project", 25, true},    {"Due Date", 22, true},
                              {"Priority", 23, true}, {"Subject", 2, true},     {"From", 5, true},
                              {"Date", 3, true},      {"Descending", 3, false}, {"Keyword", 21, false},
                              {"Ascending", 21, true}};
    for (const Choice& c : choices) {
        lines.push_back("menu \"View\" \"Sort By\" \"" + std::string(c.item) + "\"");
        lines.push_back("sort");
        lines.push_back("list");
    }
    lines.push_back("quit");
    auto replies = run(lines);
    for (size_t i = 1; i + 1 < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);

    auto ordered = [&](const std::map<int64_t, size_t>& rank, bool ascending) {
        std::vector<int64_t> out = byDate;
        std::sort(out.begin(), out.end(),
                  [&](int64_t a, int64_t b) { return ascending ? rank.at(a) < rank.at(b) : rank.at(a) > rank.at(b); });
        return out;
    };
    auto lowered = [](std::string text) {
        for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return text;
    };
    std::vector<int64_t> previous = byDate;
    for (size_t k = 0; k < std::size(choices); ++k) {
        const Choice& c = choices[k];
        const ns::Value& state = replies[at + 3 * k + 1]["result"];
        const ns::Value& list = replies[at + 3 * k + 2];
        EXPECT_EQ(state["column"], ns::Value(c.column)) << c.item << " " << ns::toJSON(state);
        EXPECT_EQ(state["ascending"], ns::Value(c.ascending)) << c.item << " " << ns::toJSON(state);
        const std::vector<int64_t> rows = ids(list);
        const std::string item = c.item;
        const std::map<std::string, std::vector<int64_t>> expected{
            {"Keyword", ordered(keyword, c.ascending)},
            {"Project", ordered(project, true)},
            {"Due Date", ordered(due, true)},
            {"Priority", ordered(priority, true)},
            {"Date", byDate},
            {"Descending", std::vector<int64_t>(byDate.rbegin(), byDate.rend())},
            {"Ascending", ordered(keyword, true)}};
        if (expected.count(item)) {
            EXPECT_EQ(rows, expected.at(item)) << item << " " << ns::toJSON(list);
        } else {
            // The host's text order: letter case aside, each row's text at least its predecessor's.
            const std::string column = item == "Subject" ? "2" : "5";
            const ns::Array& shownRows = list["result"]["rows"].asArray();
            for (size_t r = 1; r < shownRows.size(); ++r)
                EXPECT_LE(lowered(shownRows[r - 1]["columns"][column].stringValue()),
                          lowered(shownRows[r]["columns"][column].stringValue()))
                    << item << " " << ns::toJSON(list);
        }
        // Every choice changes the order, so a choice that did nothing shows.
        EXPECT_NE(rows, previous) << item << " left the order as it was";
        previous = rows;
    }
}

}  // namespace
