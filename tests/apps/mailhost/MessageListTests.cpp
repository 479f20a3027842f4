// The viewer's message list in the host: tags set over the control channel show in the tag columns,
// the host's column machinery shows and hides them and keeps that over a restart, and the list
// draws them; a mailbox left keeps its open conversations.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/appkit/Image.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class MessageListHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        mailhosttest::installBundle(mail_);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        return mailhosttest::scriptReplies(home_.path(), lines);
    }
    // The row of the list reply for a library id.
    static ns::Value rowOf(const ns::Value& list, int64_t id) {
        for (const auto& row : list["result"]["rows"].asArray())
            if (row["id"].integerValue() == id) return row;
        return {};
    }

    cvtest::TestHome home_;
    std::string mail_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

// The list organised by conversation stays so over a restart, also when the host was killed right
// after the choice: the mailbox keeps it at once, as it keeps its sort.
TEST_F(MessageListHostTest, ThreadsOnSurvivesAKilledHost) {
    auto first = run(
        {R"(set "subject" of message 1 to "Plans")", R"(set "subject" of message 4 to "Re: Plans")", "idle", "quit"});
    for (size_t i = 1; i <= 3; ++i) ASSERT_TRUE(ok(first[i])) << i << ns::toJSON(first[i]);
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    ASSERT_TRUE(host.launch());
    {
        mailhosttest::HostGuard guard(host);
        const auto chosen = mailhosttest::runMailctl(
            options, {"complete deferred account initialization", "select row \"INBOX\" 0", "threads on"});
        const auto replies = mailhosttest::parseReplies(chosen.stdout);
        ASSERT_EQ(replies.size(), 3u) << chosen.stdout << chosen.stderr;
        ASSERT_TRUE(ok(replies[2])) << ns::toJSON(replies[2]);
        ASSERT_TRUE(replies[2]["result"]["threaded"].boolValue());
        ASSERT_FALSE(replies[2]["result"]["conversations"].asArray().empty()) << ns::toJSON(replies[2]);
        host.terminate();
        host.waitUntilExit();
    }
    auto again = run({"select row \"INBOX\" 0", "list", "quit"});
    ASSERT_TRUE(ok(again[2])) << ns::toJSON(again[2]);
    std::vector<int64_t> ids;
    for (const auto& row : again[2]["result"]["rows"].asArray()) ids.push_back(row["id"].integerValue());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1) + std::count(ids.begin(), ids.end(), 4), 1)
        << "one row for the conversation of messages 1 and 4: " << ns::toJSON(again[2]);
}

TEST_F(MessageListHostTest, TagColumnsShowTagsAndKeepTheirVisibility) {
    const std::string png = home_.file("list.png");
    // INBOX shows messages 1 and 4; 4 gets the tags.
    auto replies =
        run({R"(set "Corvane Keywords" of message 4 to ["alpha", "beta", "alpha"])",
             R"(set "Corvane Project" of message 4 to "Home")", "set \"corvane priority\" of message 4 to 4",
             "set \"corvane due date\" of message 4 to \"2031-05-06 07:08:09 +0000\"", "idle", "select \"INBOX\" 4",
             "column \"21\" show", "column \"22\" show", "column \"23\" show", "column \"24\" show",
             "column \"25\" show", "list", "column \"23\" hide", "list 0 1", "snapshot \"INBOX\" \"" + png + "\"",
             "column \"99\" show", "list 99", "select \"Nowhere\"", "quit"});
    for (size_t i = 1; i <= 15; ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    for (size_t i : {16, 17, 18}) EXPECT_FALSE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const ns::Value tagged = rowOf(replies[12], 4)["columns"];
    ASSERT_FALSE(tagged.isNull()) << ns::toJSON(replies[12]);
    EXPECT_EQ(tagged["21"], ns::Value("alpha, beta")) << ns::toJSON(tagged);
    EXPECT_EQ(tagged["25"], ns::Value("Home"));
    EXPECT_FALSE(tagged["23"].stringValue().empty());
    EXPECT_FALSE(tagged["22"].stringValue().empty());
    EXPECT_EQ(tagged["24"], ns::Value("<icon>"));
    // Message 1 keeps the tags it was generated with and has no project: nothing in that column.
    EXPECT_EQ(rowOf(replies[12], 1)["columns"]["25"], ns::Value(""));
    EXPECT_EQ(replies[14]["result"]["rows"].asArray().size(), 1u);
    EXPECT_FALSE(replies[14]["result"]["rows"].asArray().at(0)["columns"].asDictionary().count("23"));

    // The host keeps the hidden column over a restart.
    auto again = run({"select \"INBOX\"", "columns", "quit"});
    ASSERT_TRUE(ok(again[2])) << ns::toJSON(again[2]);
    std::map<std::string, bool> visible;
    for (const auto& c : again[2]["result"].asArray())
        visible[c["identifier"].stringValue()] = c["visible"].boolValue();
    EXPECT_FALSE(visible.at("23"));
    EXPECT_TRUE(visible.at("21"));
    EXPECT_TRUE(visible.at("25"));

    // The picture has ink in each tag column's cell of the tagged row.
    auto image = appkit::Image::imageWithContentsOfFile(png);
    ASSERT_TRUE(image);
    std::map<std::string, double> widths;
    for (const auto& c : again[2]["result"].asArray()) widths[c["identifier"].stringValue()] = c["width"].doubleValue();
    const int64_t row = rowOf(replies[12], 4)["row"].integerValue();
    auto inked = [&](double left, double width) {
        for (int x = static_cast<int>(left) + 1; x < static_cast<int>(left + width) - 1; ++x)
            for (int top = static_cast<int>(row * 19) + 2; top < static_cast<int>(row * 19) + 17; ++top) {
                const appkit::Pixel p = image->pixelAt(x, image->pixelsHigh() - 1 - top);
                if (p.alpha > 0 && p.red + p.green + p.blue < 3 * 200) return true;
            }
        return false;
    };
    double x = 0;
    for (const auto& id : replies[14]["result"]["columns"].asArray()) {
        const std::string column = id.stringValue();
        if (column >= "21" && column <= "25") {
            EXPECT_TRUE(inked(x, widths[column])) << "column " << column;
        }
        x += widths[column] + 3;
    }
}

TEST_F(MessageListHostTest, RichLayoutRowGrowsByItsTagRow) {
    // The layout is the host's own setting, read when the list first asks for it.
    auto switched = run({"layout rich", "layout sideways", "quit"});
    EXPECT_TRUE(ok(switched[1])) << ns::toJSON(switched[1]);
    EXPECT_FALSE(ok(switched[2])) << ns::toJSON(switched[2]);
    auto replies = run({R"(setting "messageListAttributes" to ["Keywords", "Project", "TickleDate", "Priority"])",
                        R"(set "Corvane Keywords" of message 4 to ["alpha"])",
                        R"(set "Corvane Project" of message 4 to "Home")", "idle", "select \"INBOX\" 4", "list",
                        "select row \"INBOX\" 1", "select row \"INBOX\" 2", "select row \"Nowhere\" 0", "quit"});
    for (size_t i = 1; i <= 6; ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    // Keywords and a project stand one above the other: two tag lines of 19 points and a 2-point margin
    // below the host's own rich row (two snippet lines: 71 points).
    EXPECT_EQ(rowOf(replies[6], 4)["height"].doubleValue(), 71.0 + 40.0) << ns::toJSON(replies[6]);
    // INBOX shows two rows; a row past them, or a mailbox that is not there, is refused.
    ASSERT_TRUE(ok(replies[7])) << ns::toJSON(replies[7]);
    const ns::Array selected = replies[7]["result"]["selection"].asArray();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], replies[6]["result"]["rows"].asArray().at(1)["id"]);
    EXPECT_FALSE(ok(replies[8])) << ns::toJSON(replies[8]);
    EXPECT_FALSE(ok(replies[9])) << ns::toJSON(replies[9]);
}

// A mailbox long enough to scroll, shown in the rich layout.
class RichListHostTest : public MessageListHostTest {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX", "Work"}, 30));
        mailhosttest::installBundle(mail_);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
};

// In the rich layout a keyword added over mailctl grows its row by 21 points once the host is idle
// and the row's tag row shows it; removing it shrinks the row back. The tagging window opened on a
// row stays with it while the list scrolls, and closes once the row has left the list.
TEST_F(RichListHostTest, TagRowGrowsShrinksAndTheWindowFollowsItsRow) {
    // Only keywords make the tag row here, so the message's generated project or dates do not count.
    auto first = run({"layout rich", R"(setting "messageListAttributes" to ["Keywords"])", "select row \"INBOX\" 2",
                      "list 2 1", "quit"});
    for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE(ok(first[i])) << i << ns::toJSON(first[i]);
    const std::string id = std::to_string(first[4]["result"]["rows"].asArray().at(0)["id"].integerValue());
    const std::string keywords = R"(set "Corvane Keywords" of message )" + id + " to ";

    auto replies = run({keywords + "[]", "idle", "select row \"INBOX\" 2", "list 2 1", keywords + R"(["alpha"])",
                        "idle", "list 2 1", keywords + "[]", "idle", "list 2 1", "tag window", "scroll 1",
                        "tag window state", "scroll 12", "idle", "tag window state", "scroll 999", "quit"});
    for (size_t i = 1; i <= 16; ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    auto row = [&](size_t reply) { return replies[reply]["result"]["rows"].asArray().at(0); };
    const double native = row(4)["height"].doubleValue();
    EXPECT_EQ(row(4)["tagRow"], ns::Value("")) << ns::toJSON(row(4));
    EXPECT_EQ(row(7)["height"].doubleValue(), native + 21) << ns::toJSON(row(7));
    EXPECT_NE(row(7)["tagRow"].stringValue().find("alpha"), std::string::npos) << ns::toJSON(row(7));
    EXPECT_EQ(row(10)["height"].doubleValue(), native) << ns::toJSON(row(10));
    EXPECT_EQ(row(10)["tagRow"], ns::Value("")) << ns::toJSON(row(10));
    EXPECT_TRUE(replies[13]["result"]["open"].boolValue()) << "row 2 is still in sight: " << ns::toJSON(replies[12]);
    EXPECT_FALSE(replies[16]["result"]["open"].boolValue()) << "row 2 left the list: " << ns::toJSON(replies[14]);
    EXPECT_FALSE(ok(replies[17])) << ns::toJSON(replies[17]);
}

// A mailbox long enough to scroll, in the mail folder of an emulated release, its first starts
// settled.
class RichListOnEachReleaseTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string version = GetParam();
        const std::string folder = version.rfind("10.11.", 0) == 0   ? "V3"
                                   : version.rfind("10.13.", 0) == 0 ? "V5"
                                                                     : "V2";
        const std::string mail = home_.path() + "/Library/Mail";
        auto options = storeOptions(mail);
        options.outputFolder = mail + "/" + folder;
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        root_ = home_.path() + "/system-root";
        std::filesystem::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root_,
                              std::filesystem::copy_options::recursive);
        const std::string info = root_ + "/System/Library/CoreServices/SystemVersion.plist";
        auto plist = ns::readPropertyListFile(info);
        ASSERT_TRUE(plist);
        ns::Dictionary dictionary = plist->asDictionary();
        dictionary["ProductVersion"] = ns::Value(version);
        dictionary["ProductUserVisibleVersion"] = ns::Value(version);
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dictionary)));
        // The first start makes the tag database; the second reads the message files, waited for to
        // its end so that no tag change of the test races with it.
        run({"idle"});
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {},
                      mailhosttest::hostTaskOptions(home_.path(), root_));
        ASSERT_TRUE(host.launch());
        EXPECT_TRUE(mailhosttest::waitForTagRowsOfEveryMessage(home_.path(), folder));
        ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"quit"},
                      mailhosttest::hostTaskOptions(home_.path(), root_));
        host.waitUntilExit();
    }
    virtual emlxgen::Options storeOptions(const std::string& mail) const {
        return mailhosttest::mailStoreOptions(mail, {"INBOX", "Work"}, 30);
    }
    // One host run of the lines once the accounts have loaded, then quit: the lines' replies.
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        lines.push_back("quit");
        auto replies = mailhosttest::scriptReplies(home_.path(), lines, {}, root_);
        return {replies.begin() + 1, replies.end() - 1};
    }

    cvtest::TestHome home_;
    std::string root_;
};

// The host's own rich list draws a tagged row's tag row as the gallery's list does, on every
// release whose list the plug-in asks in its own way (the content controller from 10.12, the mall
// on 10.10 and 10.11): the tagged message's own row grows by its two tag lines and shows its
// project, keywords, due date and priority there, in ink; the untagged row keeps its height and
// shows nothing in that band.
TEST_P(RichListOnEachReleaseTest, TheLiveRichListDrawsEachTaggedRowsTagRow) {
    const std::string png = home_.path() + "/rich.png";
    auto first =
        run({"layout rich", R"(setting "messageListAttributes" to ["Keywords", "Project", "TickleDate", "Priority"])",
             "select row \"INBOX\" 0", "list 0 3"});
    for (size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(ok(first[i])) << i << ns::toJSON(first[i]);
    const ns::Array listed = first[3]["result"]["rows"].asArray();
    ASSERT_EQ(listed.size(), 3u) << ns::toJSON(first[3]);
    const int64_t tagged = listed[1]["id"].integerValue(), plain = listed[2]["id"].integerValue();
    const std::string taggedText = std::to_string(tagged);
    // Tagged while the list shows them.
    auto replies = run({"select row \"INBOX\" 0",
                        R"(set "Corvane Keywords" of message )" + taggedText + R"( to ["alpha", "beta"])",
                        R"(set "Corvane Project" of message )" + taggedText + R"( to "Home")",
                        R"(set "Corvane Priority" of message )" + taggedText + " to 5",
                        R"(set "Corvane Due Date" of message )" + taggedText + R"( to "2031-05-14")",
                        "do \"clear all tags\" message " + std::to_string(plain), "idle", "list 0 3",
                        "snapshot \"INBOX\" " + ns::toJSON(ns::Value(png))});
    for (size_t i = 0; i < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const ns::Array rows = replies[7]["result"]["rows"].asArray();
    ASSERT_EQ(rows.size(), 3u);
    // The rows stay where they were; each row's height, colour and tag row are its own message's.
    EXPECT_EQ(rows[1]["id"].integerValue(), tagged) << ns::toJSON(replies[7]);
    EXPECT_EQ(rows[2]["id"].integerValue(), plain) << ns::toJSON(replies[7]);
    EXPECT_EQ(rows[1]["tagRow"], ns::Value("Home; alpha, beta; 2031-05-14; Urgent")) << ns::toJSON(rows[1]);
    EXPECT_EQ(rows[2]["tagRow"], ns::Value("")) << ns::toJSON(rows[2]);
    EXPECT_EQ(rows[1]["height"].doubleValue(), rows[2]["height"].doubleValue() + 40) << ns::toJSON(replies[7]);
    EXPECT_FALSE(rows[1]["colour"].isNull()) << "the priority's colour: " << ns::toJSON(rows[1]);
    EXPECT_TRUE(rows[2]["colour"].isNull()) << ns::toJSON(rows[2]);
    auto image = appkit::Image::imageWithContentsOfFile(png);
    ASSERT_TRUE(image);
    // The rows stand top down from the picture's top; a row's tag band is its bottom 40 points
    // (two tag lines), above a 2-point margin.
    auto inkIn = [&](double top, double height) {
        int inked = 0;
        const int width = static_cast<int>(image->size().width);
        for (int y = static_cast<int>(top); y < static_cast<int>(top + height); ++y)
            for (int x = 24; x < width - 24; ++x) {
                const appkit::Pixel p = image->pixelAt(x, image->pixelsHigh() - 1 - y);
                if (p.alpha > 0 && p.red + p.green + p.blue < 3 * 160) ++inked;
            }
        return inked;
    };
    const double top1 = rows[0]["height"].doubleValue(), height1 = rows[1]["height"].doubleValue();
    const double top2 = top1 + height1, height2 = rows[2]["height"].doubleValue();
    EXPECT_GT(inkIn(top1 + height1 - 42, 40), 60) << "the tagged row's tag row is empty: " << png;
    EXPECT_LT(inkIn(top2 + height2 - 22, 20), inkIn(top1 + height1 - 42, 40) / 4) << png;
}

INSTANTIATE_TEST_SUITE_P(Releases, RichListOnEachReleaseTest,
                         ::testing::Values("10.13.6", "10.11.6", "10.10.5", "10.9.5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "macOS_" + name;
                         });

// A few untagged messages, all of them rows of the list.
class SortByOnEachReleaseTest : public RichListOnEachReleaseTest {
protected:
    emlxgen::Options storeOptions(const std::string& mail) const override {
        auto options = mailhosttest::mailStoreOptions(mail, {"INBOX"}, 6);
        options.headerTagShare = options.plistTagShare = 0;
        options.noDeleted = true;
        return options;
    }
};

// Each item View ▸ Sort By shows enabled sorts the list by its key, in the list's direction, in
// either layout, on each release's road (the content controller from 10.12, the mall on 10.10 and
// 10.11, the mega mall's mini mall up to 10.9, where only the host's own columns sort and a tag item
// is refused, the sort staying), and `sort` names that key; `sort by` of a name no column has is
// refused, naming what it takes, and the sort stays. Each message is tagged by the id `list` shows.
TEST_P(SortByOnEachReleaseTest, EachSortByItemSortsTheListByItsKeyAndTheAnswerNamesIt) {
    const bool tagSorts = std::string(GetParam()).rfind("10.9.", 0) != 0;
    auto first = run({"select row \"INBOX\" 0", "sort by \"3\" ascending", "list"});
    for (size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(ok(first[i])) << i << ns::toJSON(first[i]);
    std::vector<std::string> byDate, dates;
    for (const auto& row : first[2]["result"]["rows"].asArray()) {
        byDate.push_back(std::to_string(row["id"].integerValue()));
        dates.push_back(row["columns"]["3"].stringValue());
    }
    ASSERT_GE(byDate.size(), 5u) << ns::toJSON(first[2]);
    EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end())) << "not in date order: " << ns::toJSON(first[2]);
    // Four tagged messages, in date order; the fifth keeps no tag. Each key puts them in an order
    // of its own, none the reverse of another's.
    const std::vector<std::string> tagged(byDate.begin(), byDate.begin() + 4);
    const char* keywords[] = {"delta", "alpha", "charlie", "bravo"};
    const char* projects[] = {"Beta", "Delta", "Alpha", "Charlie"};
    const char* priorities[] = {"4", "1", "2", "5"};
    const char* dueDates[] = {"2031-03-01", "2031-05-01", "2031-01-01", "2031-02-01"};
    std::vector<std::string> tagging;
    for (size_t i = 0; i < tagged.size(); ++i) {
        const std::string of = " of message " + tagged[i] + " to ";
        tagging.push_back("set \"Corvane Keywords\"" + of + "[\"" + keywords[i] + "\"]");
        tagging.push_back("set \"Corvane Project\"" + of + "\"" + projects[i] + "\"");
        tagging.push_back("set \"Corvane Priority\"" + of + priorities[i]);
        tagging.push_back("set \"Corvane Due Date\"" + of + "\"" + dueDates[i] + "\"");
    }
    tagging.push_back("idle");
    for (const auto& id : tagged) tagging.push_back("get \"Corvane Keywords\" of message " + id);
    auto set = run(tagging);
    for (size_t i = 0; i < set.size(); ++i) ASSERT_TRUE(ok(set[i])) << tagging[i] << ns::toJSON(set[i]);
    for (size_t i = 0; i < tagged.size(); ++i)
        EXPECT_EQ(ns::toJSON(set[set.size() - tagged.size() + i]["result"]),
                  ns::toJSON(ns::Value(ns::Array{ns::Value(keywords[i])})))
            << "message " << tagged[i];

    struct Item {
        const char* title;
        int64_t column;
        const char* sortOrder;
        bool tag;                       // a tag sort: its save name is also the sort identifier
        std::vector<size_t> ascending;  // the tagged messages in ascending order; empty: by the column's text
        const char* textColumn;
    };
    const std::vector<Item> items{
        {"Date", 3, "received-date", false, {0, 1, 2, 3}, nullptr},
        {"From", 5, "from", false, {}, "5"},
        {"Subject", 2, "subject", false, {}, "2"},
        {"Keyword", 21, "CorvaneKeywords", true, {1, 3, 2, 0}, nullptr},
        {"Project", 25, "CorvaneProject", true, {2, 0, 3, 1}, nullptr},
        {"Due Date", 22, "CorvaneTickleDate", true, {2, 3, 0, 1}, nullptr},
        {"Priority", 23, "CorvaneImportance", true, {1, 2, 0, 3}, nullptr},
    };
    for (const std::string layout : {"classic", "rich"}) {
        SCOPED_TRACE(layout);
        std::vector<std::string> lines{"layout " + layout, "select row \"INBOX\" 0", "menus"};
        for (const auto& item : items) {
            lines.push_back(std::string("menu \"View\" \"Sort By\" \"") + item.title + "\"");
            lines.push_back("sort");
            lines.push_back("list");
        }
        lines.insert(lines.end(), {"sort by \"21\" descending", "sort by \"Keyword\"", "sort", "list"});
        const auto replies = run(lines);
        for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(ok(replies[i])) << lines[i] << ns::toJSON(replies[i]);
        // The table holds every item the menu shows enabled to sort by.
        std::vector<int64_t> shown;
        for (const auto& menu : replies[2]["result"]["items"].asArray())
            if (menu["title"] == ns::Value("View"))
                for (const auto& entry : menu["submenu"]["items"].asArray())
                    if (entry["title"] == ns::Value("Sort By"))
                        for (const auto& sortItem : entry["submenu"]["items"].asArray())
                            if (sortItem["action"] == ns::Value("sortByTagOfSender:") &&
                                sortItem["enabled"].boolValue())
                                shown.push_back(sortItem["tag"].integerValue());
        std::vector<int64_t> known;
        for (const auto& item : items) known.push_back(item.column);
        std::sort(shown.begin(), shown.end());
        std::sort(known.begin(), known.end());
        EXPECT_EQ(shown, known) << ns::toJSON(replies[2]);

        for (size_t n = 0; n < items.size(); ++n) {
            const Item& item = items[n];
            SCOPED_TRACE(item.title);
            const ns::Value& chosen = replies[3 + 3 * n];
            const ns::Value& state = replies[4 + 3 * n];
            const ns::Value& list = replies[5 + 3 * n];
            if (item.tag && !tagSorts) {
                EXPECT_FALSE(ok(chosen)) << ns::toJSON(chosen);
                EXPECT_NE(chosen["error"].stringValue().find("cannot sort by column"), std::string::npos)
                    << ns::toJSON(chosen);
                EXPECT_EQ(ns::toJSON(state), ns::toJSON(replies[1 + 3 * n])) << "the sort stays";
                continue;
            }
            ASSERT_TRUE(ok(chosen) && ok(state) && ok(list)) << ns::toJSON(chosen) << ns::toJSON(state);
            EXPECT_EQ(state["result"]["column"].integerValue(), item.column) << ns::toJSON(state);
            EXPECT_EQ(ns::toJSON(state["result"]["sortOrder"]), ns::toJSON(ns::Value(item.sortOrder)));
            EXPECT_EQ(ns::toJSON(state["result"]["identifier"]),
                      ns::toJSON(item.tag ? ns::Value(item.sortOrder) : ns::Value()));
            const bool ascending = state["result"]["ascending"].boolValue();
            const ns::Array rows = list["result"]["rows"].asArray();
            ASSERT_EQ(rows.size(), byDate.size()) << ns::toJSON(list);
            if (item.textColumn) {
                std::vector<std::string> texts;
                for (const auto& row : rows) texts.push_back(row["columns"][item.textColumn].stringValue());
                if (!ascending) std::reverse(texts.begin(), texts.end());
                EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end())) << ns::toJSON(list);
                continue;
            }
            std::vector<std::string> order;
            for (const auto& row : rows) {
                const std::string id = std::to_string(row["id"].integerValue());
                if (std::find(tagged.begin(), tagged.end(), id) != tagged.end()) order.push_back(id);
            }
            std::vector<std::string> expected;
            for (size_t i : item.ascending) expected.push_back(tagged[i]);
            if (!ascending) std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(order, expected) << (ascending ? "ascending " : "descending ") << ns::toJSON(list);
        }
        const size_t tail = 3 + 3 * items.size();
        if (tagSorts) {
            ASSERT_TRUE(ok(replies[tail])) << ns::toJSON(replies[tail]);
            EXPECT_EQ(ns::toJSON(replies[tail]["result"]["sortOrder"]), "\"CorvaneKeywords\"");
        } else {
            EXPECT_FALSE(ok(replies[tail])) << ns::toJSON(replies[tail]);
        }
        const ns::Value& before = tagSorts ? replies[tail] : replies[tail - 2];
        // A column title is not a sort name: refused with the names that are, and nothing changes.
        ASSERT_FALSE(ok(replies[tail + 1])) << ns::toJSON(replies[tail + 1]);
        const std::string error = replies[tail + 1]["error"].stringValue();
        EXPECT_NE(error.find("\"21\" or \"CorvaneKeywords\" (Keyword)"), std::string::npos) << error;
        EXPECT_NE(error.find("\"3\" or \"received-date\""), std::string::npos) << error;
        EXPECT_EQ(ns::toJSON(replies[tail + 2]), ns::toJSON(before));

        // The mailbox keeps its sort: shown again by the next host run, its tagged messages come in
        // that order (messages that rank the same may stand either way).
        const auto again = run({"select row \"INBOX\" 0", "sort", "list"});
        ASSERT_TRUE(ok(again[1]) && ok(again[2])) << ns::toJSON(again[1]) << ns::toJSON(again[2]);
        EXPECT_EQ(ns::toJSON(again[1]), ns::toJSON(replies[tail + 2]));
        auto ids = [&](const ns::Value& list) {
            std::vector<std::string> out;
            for (const auto& row : list["result"]["rows"].asArray()) {
                const std::string id = std::to_string(row["id"].integerValue());
                if (std::find(tagged.begin(), tagged.end(), id) != tagged.end()) out.push_back(id);
            }
            return out;
        };
        EXPECT_EQ(ids(again[2]), ids(replies[tail + 3])) << ns::toJSON(again[2]);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, SortByOnEachReleaseTest,
                         ::testing::Values("10.13.6", "10.11.6", "10.10.5", "10.9.5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "macOS_" + name;
                         });

// A few untagged messages, two of which the test tags.
class TagMailboxOnEachReleaseTest : public SortByOnEachReleaseTest {};

// A keyword's tag mailbox, selected in the viewer, shows the messages tagged with the keyword and
// lists them, on each release's road for opening a mailbox; the keyword list's own mailbox shows
// them too.
TEST_P(TagMailboxOnEachReleaseTest, SelectedKeywordMailboxShowsAndListsItsTaggedMessages) {
    auto first = run({"select row \"INBOX\" 0", "list"});
    for (size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(ok(first[i])) << i << ns::toJSON(first[i]);
    const ns::Array listed = first[1]["result"]["rows"].asArray();
    ASSERT_GE(listed.size(), 3u) << ns::toJSON(first[1]);
    const int64_t a = listed[0]["id"].integerValue(), b = listed[2]["id"].integerValue();
    auto replies =
        run({R"(set "Corvane Keywords" of message )" + std::to_string(a) + R"( to ["Follow Up"])",
             R"(set "Corvane Keywords" of message )" + std::to_string(b) + R"( to ["Follow Up"])", "idle",
             R"(select "CVKeyword://Follow Up")", "list", R"(select "CVKeyword://Preferred Keywords")", "list"});
    for (size_t i = 0; i < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    auto ids = [](const ns::Array& values, const char* key) {
        std::vector<int64_t> out;
        for (const auto& v : values) out.push_back(key ? v[key].integerValue() : v.integerValue());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<int64_t> tagged = a < b ? std::vector<int64_t>{a, b} : std::vector<int64_t>{b, a};
    for (size_t shown : {3, 5}) {
        EXPECT_EQ(ids(replies[shown]["result"]["messages"].asArray(), nullptr), tagged) << ns::toJSON(replies[shown]);
        EXPECT_EQ(ids(replies[shown + 1]["result"]["rows"].asArray(), "id"), tagged) << ns::toJSON(replies[shown + 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, TagMailboxOnEachReleaseTest, ::testing::Values("10.13.6", "10.11.6"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "macOS_" + name;
                         });

// With threads on, messages sharing a subject (reply marks aside) are one conversation row; opening
// it lists its other members below it as rows of their own, whose tag rows show their own tags.
TEST_F(RichListHostTest, OpenedConversationListsItsMembersWithTheirTagRows) {
    auto first = run({"layout rich", R"(setting "messageListAttributes" to ["Keywords"])", "select row \"INBOX\" 0",
                      "list 0 2", "quit"});
    for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE(ok(first[i])) << i << ns::toJSON(first[i]);
    const ns::Array listed = first[4]["result"]["rows"].asArray();
    ASSERT_EQ(listed.size(), 2u);
    const std::string a = std::to_string(listed[0]["id"].integerValue());
    const std::string b = std::to_string(listed[1]["id"].integerValue());

    auto replies = run({R"(set "subject" of message )" + a + R"( to "Plans")",
                        R"(set "subject" of message )" + b + R"( to "Re: Plans")",
                        R"(set "Corvane Keywords" of message )" + b + R"( to ["beta"])", "idle",
                        "select row \"INBOX\" 0", "threads on", "open thread 0", "list 0 2", "open thread 0",
                        "open thread 999", "threads sideways", "threads off", "quit"});
    for (size_t i = 1; i <= 8; ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const ns::Array conversations = replies[6]["result"]["conversations"].asArray();
    ASSERT_FALSE(conversations.empty()) << ns::toJSON(replies[6]);
    EXPECT_EQ(conversations[0]["row"].integerValue(), 0);
    EXPECT_EQ(replies[7]["result"]["members"].asArray().size(), 2u) << ns::toJSON(replies[7]);
    const ns::Array rows = replies[8]["result"]["rows"].asArray();
    ASSERT_EQ(rows.size(), 2u) << ns::toJSON(replies[8]);
    EXPECT_EQ(std::to_string(rows[1]["id"].integerValue()), b);
    EXPECT_LT(rows[1]["height"].doubleValue(), rows[0]["height"].doubleValue()) << "a member's row is smaller";
    EXPECT_NE(rows[1]["tagRow"].stringValue().find("beta"), std::string::npos) << ns::toJSON(rows[1]);
    EXPECT_NE(rows[0]["tagRow"].stringValue().find("beta"), std::string::npos)
        << "the conversation's row shows its members' tags: " << ns::toJSON(rows[0]);
    for (size_t i : {9, 10, 11}) EXPECT_FALSE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_TRUE(ok(replies[12])) << ns::toJSON(replies[12]);
}

// Up to 10.9 a mailbox keeps the ids of its open conversations with its list settings when another
// mailbox is shown, so it shows again as it was left.
TEST(OlderHostMessageListTest, AMailboxLeftKeepsItsOpenConversations) {
    cvtest::TestHome home;
    const std::string mail = home.path() + "/Library/Mail";
    auto generate = mailhosttest::mailStoreOptions(mail);
    generate.outputFolder = mail + "/V2";
    emlxgen::generate(generate);
    mailhosttest::installBundle(mail);
    const std::string root = home.path() + "/system-root";
    std::filesystem::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root,
                          std::filesystem::copy_options::recursive);
    const std::string info = root + "/System/Library/CoreServices/SystemVersion.plist";
    auto plist = ns::readPropertyListFile(info);
    ASSERT_TRUE(plist);
    ns::Dictionary version = plist->asDictionary();
    version["ProductVersion"] = ns::Value("10.9.5");
    version["ProductUserVisibleVersion"] = ns::Value("10.9.5");
    ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(version)));
    auto runHost = [&](const std::vector<std::string>& lines) {
        const std::string script = home.file("script.txt");
        {
            std::ofstream out(script);
            for (const auto& line : lines) out << line << "\n";
        }
        const ns::TaskResult result =
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {"--script", script},
                          mailhosttest::hostTaskOptions(home.path(), root));
        EXPECT_EQ(result.exitStatus, 0) << result.stderr;
        auto replies = mailhosttest::parseReplies(result.stdout);
        EXPECT_EQ(replies.size(), lines.size()) << result.stdout;
        replies.resize(lines.size());
        return replies;
    };
    const auto listed =
        runHost({"complete deferred account initialization", "select row \"INBOX\" 0", "list 0 2", "quit"});
    const ns::Array rows = listed[2]["result"]["rows"].asArray();
    ASSERT_EQ(rows.size(), 2u) << ns::toJSON(listed[2]);
    const std::string a = std::to_string(rows[0]["id"].integerValue());
    const std::string b = std::to_string(rows[1]["id"].integerValue());
    const auto replies =
        runHost({"complete deferred account initialization", R"(set "subject" of message )" + a + R"( to "Plans")",
                 R"(set "subject" of message )" + b + R"( to "Re: Plans")", "idle", "select row \"INBOX\" 0",
                 "threads on", "open thread 0", "select \"Work\"", "quit"});
    for (size_t i = 1; i + 1 < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const ns::Array members = replies[6]["result"]["members"].asArray();
    ASSERT_EQ(members.size(), 2u) << ns::toJSON(replies[6]);
    auto options = ns::readPropertyListFile(mail + "/V2/MailData/MailboxViewingOptions.plist");
    ASSERT_TRUE(options && options->isDictionary());
    ns::Value inbox;
    for (const auto& [key, entry] : options->asDictionary())
        if (key.size() >= 6 && key.compare(key.size() - 6, 6, "/INBOX") == 0) inbox = entry;
    EXPECT_EQ(inbox["//OpenThreadIDs//"], ns::Value(ns::Array{ns::Value(std::to_string(members[0].integerValue()))}))
        << ns::toJSON(*options);
}

}  // namespace
