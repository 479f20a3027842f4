// The viewer's tag road in the host: a keyword added from the list's context menu to the
// selection, a drop onto a keyword mailbox that tags instead of moving, undo without redo, the
// message URL on the pasteboard, the tag command that toggles the tagging window, every road a
// person takes to the tagging window, the message colour the window's save sets, and the project
// and keyword searches that put their tokens into the toolbar search field.
#include <algorithm>

#include "platform/foundation/Bundle.h"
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

// A tagging-window save and a paste register no undo step of their own. An undo step of an earlier
// command would put back the tags from before it and so take their change back too, without a word:
// those steps go, and the change stays.
TEST_F(ViewerTagRoadTest, AnEarlierUndoNeverTakesBackATaggingWindowSaveOrAPaste) {
    const auto rows = inboxRows();
    ASSERT_GE(rows.size(), 2u);
    const std::string a = std::to_string(rows[0]), b = std::to_string(rows[1]);
    const std::string keywordsOfA = "get \"Corvane Keywords\" of message " + a;
    struct Road {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> kept;  // keywords a holds after the change, and still after the undo
    };
    const std::vector<Road> roads = {
        {"tagging window", {"tag window", "type \"Travel\"", "key return", "key cmd+return"}, {"Travel", "Work"}},
        {"paste",
         {"set \"Corvane Keywords\" of message " + b + " to [\"Travel\"]", "select \"INBOX\" " + b,
          "menu \"Edit\" \"Copy Corvane\"", "select \"INBOX\" " + a, "menu \"Edit\" \"Paste Corvane\""},
         {"Travel"}},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        std::vector<std::string> lines = {"select \"INBOX\" " + a, "context-menu \"INBOX\" 0 \"Add Keyword\" \"Work\""};
        lines.insert(lines.end(), road.lines.begin(), road.lines.end());
        lines.insert(lines.end(), {"idle", keywordsOfA, "undo", "idle", keywordsOfA});
        const auto replies = run(lines);
        ASSERT_EQ(replies.size(), lines.size() + 2);
        for (size_t i = 1; i + 4 < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
        const size_t changed = replies.size() - 5, undo = changed + 1, after = changed + 3;
        const auto holds = keywords(replies[changed]);
        for (const auto& keyword : road.kept)
            EXPECT_NE(std::find(holds.begin(), holds.end(), keyword), holds.end()) << ns::toJSON(replies[changed]);
        EXPECT_FALSE(ok(replies[undo])) << "the context menu's step is gone: " << ns::toJSON(replies[undo]);
        EXPECT_EQ(keywords(replies[after]), holds) << ns::toJSON(replies[after]);
    }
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

// The window of the "windows" reply with that title, or null.
ns::Value windowTitled(const ns::Value& reply, const std::string& title) {
    if (reply["result"].isArray())
        for (const auto& window : reply["result"].asArray())
            if (window["title"].stringValue() == title) return window;
    return ns::Value();
}

bool overlaps(const ns::Value& a, const ns::Value& b) {
    auto edge = [](const ns::Value& w, const char* origin, const char* size) {
        return std::pair{w["frame"][origin].doubleValue(),
                         w["frame"][origin].doubleValue() + w["frame"][size].doubleValue()};
    };
    auto [ax0, ax1] = edge(a, "x", "width");
    auto [ay0, ay1] = edge(a, "y", "height");
    auto [bx0, bx1] = edge(b, "x", "width");
    auto [by0, by1] = edge(b, "y", "height");
    return ax0 < bx1 && bx0 < ax1 && ay0 < by1 && by0 < ay1;
}

// Whether the window of a "windows" reply lies wholly within the visible frame of the host's one
// screen (1440×900 with menu bar and Dock taken off: 0, 70, 1440×807).
bool withinVisibleFrame(const ns::Value& window) {
    const double x = window["frame"]["x"].doubleValue(), y = window["frame"]["y"].doubleValue();
    return x >= 0 && y >= 70 && x + window["frame"]["width"].doubleValue() <= 1440 &&
           y + window["frame"]["height"].doubleValue() <= 70 + 807;
}

// Each way a person opens the tagging window for the selection: the menu bar's items, their key
// equivalents, the toolbar items, the header's tag button, the list's context menu and the tag
// menu's one-item commands. Each opens the window as a key window of its own size on screen, with
// the selected message's tags; taken again while the window is open it closes it and the edit made
// in it is saved.
TEST_F(ViewerTagRoadTest, EveryRoadOpensTheTaggingWindowAndClosesItSaving) {
    const auto rows = inboxRows();
    ASSERT_GE(rows.size(), 2u);
    const std::string a = std::to_string(rows[1]);
    // The tag command's title once the viewer has validated it, for one selected message.
    const std::string tagMessages = ns::Bundle(mail_ + "/Bundles/Corvane.mailbundle")
                                        .localizedString("TAG_MESSAGES_SINGULAR", "", "CorvaneStrings");
    struct Road {
        std::string name;
        std::string open, close;          // the road's command, taken to open and to close
        bool full;                        // the whole window, else one item of the tag menu's
        bool reopens;                     // a click outside the window saves it, then opens it anew
        std::vector<std::string> edit{};  // made in the open window (besides a full window's priority)
        std::string term{};               // what the saved edit sets
        ns::Value saved{};
    };
    const std::string corvane = "menu \"Message\" \"Corvane\" ";
    const std::vector<Road> roads = {
        {"the tag menu's item", corvane + "\"Tag Messages…\"", corvane + "\"" + tagMessages + "\"", true, false},
        {"Show Corvane Panel", "menu \"View\" \"Show Corvane Panel\"", "", true, false},
        {"Control-Command-M", "key ctrl+cmd+m", "", true, false},
        {"the tag menu item's key", "key ctrl+alt+cmd+t", "", true, false},
        {"the toolbar's panel item", "viewer toolbar click \"corvaneTogglePanel:\"", "", true, false},
        {"the toolbar's tag item", "viewer toolbar click \"Tag\"", "", true, false},
        {"the header's tag button", "click \"INBOX\" \"corvaneTagButton\"", "", true, true},
        {"the list's context menu", "context-menu \"INBOX\" 1 \"" + tagMessages + "\"", "", true, false},
        {"Set Note…",
         corvane + "\"Set Note…\"",
         "",
         false,
         false,
         {"type \"Call back\""},
         "corvane note",
         ns::Value("Call back")},
        {"Set Keywords…",
         corvane + "\"Set Keywords…\"",
         "",
         false,
         false,
         {"type \"Work\"", "key return"},
         "Corvane Keywords",
         ns::Value(ns::Array{ns::Value("Work")})},
        {"Edit Due Date…", corvane + "\"Edit Due Date…\"", "", false, false},
    };
    // A priority for each full window, each another than the one before (the message starts at 2).
    const std::vector<std::pair<int64_t, std::string>> priorities = {
        {4, "High"}, {5, "Urgent"}, {1, "Very Low"}, {3, "Normal"}};
    std::vector<std::string> lines = {"set \"corvane priority\" of message " + a + " to 2", "idle",
                                      "select \"INBOX\" " + a, "viewer toolbar click \"Nothing\""};
    struct Places {
        size_t open, windows, state, close, after, get;
    };
    std::vector<Places> places;
    std::vector<int64_t> chosen;
    // The reply to the next line (run() puts one line before them).
    auto reply = [&lines] { return lines.size() + 1; };
    for (const Road& road : roads) {
        Places at{};
        at.open = reply();
        lines.push_back(road.open);
        at.windows = reply();
        lines.push_back("windows");
        at.state = reply();
        lines.push_back("tag window state");
        if (road.full) {
            const auto& [value, title] = priorities[chosen.size() % priorities.size()];
            chosen.push_back(value);
            lines.push_back("choose \"Tagging Window\" \"priority\" \"" + title + "\"");
        }
        lines.insert(lines.end(), road.edit.begin(), road.edit.end());
        at.close = reply();
        lines.push_back(road.close.empty() ? road.open : road.close);
        at.after = reply();
        lines.push_back("tag window state");
        if (road.reopens) lines.push_back("key escape");
        lines.push_back("idle");
        at.get = reply();
        lines.push_back(road.full           ? "get \"corvane priority\" of message " + a
                        : road.term.empty() ? "windows"
                                            : "get \"" + road.term + "\" of message " + a);
        places.push_back(at);
    }
    const auto replies = run(lines);
    EXPECT_FALSE(ok(replies[4])) << "no such toolbar item";
    int64_t priority = 2;
    size_t full = 0;
    for (size_t i = 0; i < roads.size(); ++i) {
        const Road& road = roads[i];
        const Places& at = places[i];
        SCOPED_TRACE(road.name);
        for (size_t line = at.open; line <= at.get; ++line)
            EXPECT_TRUE(ok(replies[line])) << lines[line - 1] << " " << ns::toJSON(replies[line]);
        const ns::Value window = windowTitled(replies[at.windows], "Tagging Window");
        ASSERT_TRUE(window.isDictionary()) << ns::toJSON(replies[at.windows]);
        EXPECT_TRUE(window["visible"].boolValue() && window["key"].boolValue()) << ns::toJSON(window);
        EXPECT_GT(window["frame"]["width"].doubleValue(), 0) << ns::toJSON(window);
        EXPECT_GT(window["frame"]["height"].doubleValue(), 0) << ns::toJSON(window);
        // Placed at what it points at, in the viewer.
        EXPECT_TRUE(overlaps(window, windowTitled(replies[at.windows], "INBOX"))) << ns::toJSON(replies[at.windows]);
        EXPECT_TRUE(withinVisibleFrame(window)) << ns::toJSON(replies[at.windows]);
        const ns::Value& state = replies[at.state]["result"];
        EXPECT_TRUE(state["open"].boolValue()) << ns::toJSON(state);
        if (road.full) {
            EXPECT_EQ(state["initial"]["corvanePriority"].integerValue(), priority) << ns::toJSON(state);
        }
        // Taken again: closed and saved (a click outside saves, then opens it again with the saved tags).
        const ns::Value& after = replies[at.after]["result"];
        if (road.full) {
            priority = chosen[full++];
            EXPECT_EQ(after["open"].boolValue(), road.reopens) << ns::toJSON(after);
            if (road.reopens) {
                EXPECT_EQ(after["initial"]["corvanePriority"].integerValue(), priority);
            }
            EXPECT_EQ(replies[at.get]["result"].integerValue(), priority) << ns::toJSON(replies[at.get]);
        } else {
            EXPECT_FALSE(after["open"].boolValue()) << ns::toJSON(after);
            if (!road.term.empty()) {
                EXPECT_EQ(replies[at.get]["result"], road.saved) << ns::toJSON(replies[at.get]);
            }
        }
    }
}

// The colour a save of the tagging window gives the message is set on the host's worker thread.
// The host holds that work until someone waits for its worker, so "idle" answers only once the
// colour is there when it waits for every change of the save.
TEST_F(ViewerTagRoadTest, IdleWaitsForTheColourOfTheTaggingWindowsSave) {
    const auto rows = inboxRows();
    ASSERT_FALSE(rows.empty());
    const std::string a = std::to_string(rows[0]);
    const std::vector<std::string> lines = {"complete deferred account initialization",
                                            "select \"INBOX\" " + a,
                                            "tag window",
                                            "type \"Travel\"",
                                            "key return",
                                            "choose \"Tagging Window\" \"priority\" \"High\"",
                                            "click \"Tagging Window\" \"color-2\"",
                                            "key cmd+return",
                                            "idle",
                                            "get \"message colour\" of message " + a,
                                            "get \"corvane priority\" of message " + a,
                                            "get \"Corvane Keywords\" of message " + a};
    const std::string script = home_.file("colour-script.txt");
    std::ofstream out(script);
    for (const auto& line : lines) out << line << "\n";
    out.close();
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    (*options.env)["CORVANE_HOLD_WORKER_TASK"] =
        ns::Bundle(mail_ + "/Bundles/Corvane.mailbundle")
            .localizedString("SETTING_COLOR_INVOCATION_NAME", "", "CorvaneStrings");
    const ns::TaskResult result =
        ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {"--script", script}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.stderr;
    auto replies = mailhosttest::parseReplies(result.stdout);
    ASSERT_EQ(replies.size(), lines.size()) << result.stdout;
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << lines[i] << ns::toJSON(replies[i]);
    EXPECT_NE(replies[9]["result"].stringValue(), "") << "the colour is set before idle answers";
    EXPECT_EQ(replies[10]["result"].integerValue(), 4);
    const auto saved = keywords(replies[11]);
    EXPECT_NE(std::find(saved.begin(), saved.end(), "Travel"), saved.end()) << ns::toJSON(replies[11]);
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
