// The tagging window opened in the host for the viewer's selection: edits made as a person makes
// them reach the tag rows, the message files and the scripting terms when the window saves (and the
// list files, even when the host ends at once), and nothing changes when it is dismissed.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

class TaggingWindowHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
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
    std::string tagRow(int id) {
        for (const auto& row :
             cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db",
                                "SELECT coalesce(tags, '') FROM tagdata WHERE libraryID = " + std::to_string(id),
                                SQLITE_OPEN_READONLY))
            return row[0];
        return "";
    }
    std::string messageFile(int id) {
        for (const auto& entry : fs::recursive_directory_iterator(mail_ + "/V5"))
            if (entry.path().filename() == std::to_string(id) + ".emlx") {
                std::ifstream in(entry.path());
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
        return "";
    }

    cvtest::TestHome home_;
    std::string mail_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

TEST_F(TaggingWindowHostTest, SavedEditsReachRowsFilesAndTerms) {
    auto replies = run(
        {"set \"corvane priority\" of message 2 to 2", "set \"corvane priority\" of message 4 to 5", "tag window",
         "select \"INBOX\" 2 4", "tag window", "tag window \"Priority\"", "tag window state",
         "choose \"Tagging Window\" \"priority\" \"Urgent\"", "click \"Tagging Window\" \"color-3\"", "key cmd+return",
         "idle", "get \"corvane priority\" of message 2", "get \"corvane priority\" of message 4", "tag window state"});
    for (size_t i : {1, 2, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14})
        EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_FALSE(ok(replies[3])) << "no selection yet";
    EXPECT_FALSE(ok(replies[6])) << "a window is open already";
    const ns::Value& opened = replies[7]["result"];
    EXPECT_TRUE(opened["open"].boolValue());
    EXPECT_EQ(opened["initial"]["corvanePriority"], ns::Value("<multiple>")) << ns::toJSON(opened);
    EXPECT_EQ(replies[12]["result"].integerValue(), 5);
    EXPECT_EQ(replies[13]["result"].integerValue(), 5);
    EXPECT_FALSE(replies[15]["result"]["open"].boolValue());
    for (int id : {2, 4}) {
        SCOPED_TRACE(id);
        EXPECT_NE(tagRow(id).find("255 255 204"), std::string::npos) << tagRow(id);
        EXPECT_NE(messageFile(id).find("255 255 204"), std::string::npos);
    }
}

TEST_F(TaggingWindowHostTest, EscapeChangesNothingAndAClickInTheViewerSaves) {
    auto replies =
        run({"set \"corvane priority\" of message 3 to 2", "select \"INBOX\" 3", "tag window",
             "choose \"Tagging Window\" \"priority\" \"High\"", "key escape", "idle",
             "get \"corvane priority\" of message 3", "tag window", "choose \"Tagging Window\" \"priority\" \"Normal\"",
             "click \"INBOX\" \"messageList\"", "idle", "get \"corvane priority\" of message 3"});
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[7]["result"].integerValue(), 2);
    EXPECT_EQ(replies[12]["result"].integerValue(), 3);
}

TEST_F(TaggingWindowHostTest, KeywordsTypedAndToggledReachTheRowAndTheFile) {
    auto replies = run({"select \"INBOX\" 3", "tag window \"Keywords\"", "type \"Pe\"", "key down", "key return",
                        "click \"Tagging Window\" \"Work\"", "tag window state",
                        "choose \"Tagging Window\" \"Work\" \"Remove “Work” from Preferences\"",
                        "choose \"Tagging Window\" \"Work\" \"Nothing Like It\"", "key cmd+return", "idle",
                        "get \"Corvane Keywords\" of message 3"});
    for (size_t i = 1; i < replies.size(); ++i) {
        if (i != 9) {
            EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
        }
    }
    EXPECT_FALSE(ok(replies[9])) << "the token's menu has no such entry";
    EXPECT_EQ(ns::toJSON(replies[7]["result"]["current"]["corvaneKeyWords"]), "[\"Personal\",\"Work\"]")
        << ns::toJSON(replies[7]);
    EXPECT_EQ(ns::toJSON(replies[12]["result"]), "[\"Personal\",\"Work\"]");
    EXPECT_NE(tagRow(3).find("\"Personal\",\"Work\""), std::string::npos) << tagRow(3);
    EXPECT_NE(messageFile(3).find("Personal"), std::string::npos);
    // The saving close made both recent, the last one added first.
    auto settings = ns::readPropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist");
    ASSERT_TRUE(settings);
    const ns::Value& recent = (*settings)["recentKeywords"];
    ASSERT_TRUE(recent.isArray());
    ASSERT_GE(recent.asArray().size(), 2u) << ns::toJSON(recent);
    EXPECT_EQ(recent.asArray()[0]["title"].stringValue(), "Work");
    EXPECT_EQ(recent.asArray()[1]["title"].stringValue(), "Personal");
}

// A reply's compose window: its tagging window shows the composer options, edits reach the draft,
// and "tag original" gives the message replied to the draft's tags, without the composer option.
TEST_F(TaggingWindowHostTest, ComposerWindowTagsTheDraftAndTheOriginal) {
    auto replies = run({"set \"Corvane Keywords\" of message 3 to [\"Old\"]",
                        R"(compose {"to": "you@example.com", "subject": "Re: Plans", "original": 3})", "tag window",
                        "type \"Zephyr\"", "key return", "click \"Tagging Window\" \"tagOriginal\"", "tag window state",
                        "key cmd+return", "idle", "get \"Corvane Keywords\" of message 3",
                        "get \"Corvane Keywords\" of outgoing message 1", "tag window state",
                        R"(compose {"subject": "x", "original": 99999})"});
    for (size_t i = 1; i + 2 < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_FALSE(ok(replies[13])) << "no such message";
    EXPECT_TRUE(replies[3]["result"]["open"].boolValue());
    EXPECT_EQ(replies[3]["result"]["initial"]["corvaneComposerOptions"], ns::Value(false)) << ns::toJSON(replies[3]);
    // A reply starts with the replied message's keywords (the setting's default copies them).
    EXPECT_EQ(ns::toJSON(replies[3]["result"]["initial"]["corvaneKeyWords"]), "[\"Old\"]") << ns::toJSON(replies[3]);
    EXPECT_EQ(ns::toJSON(replies[7]["result"]["current"]["corvaneKeyWords"]), "[\"Old\",\"Zephyr\"]")
        << ns::toJSON(replies[7]);
    EXPECT_EQ(ns::toJSON(replies[10]["result"]), "[\"Old\",\"Zephyr\"]");
    EXPECT_EQ(ns::toJSON(replies[11]["result"]), "[\"Old\",\"Zephyr\"]");
    EXPECT_FALSE(replies[12]["result"]["open"].boolValue());
    EXPECT_NE(tagRow(3).find("Zephyr"), std::string::npos) << tagRow(3);
    EXPECT_EQ(tagRow(3).find("corvaneComposerOptions"), std::string::npos) << tagRow(3);
}

// Three messages with different lists: the window shows the add and remove fields; "Travel" is added
// where missing and "Work" (typed in another case) is removed from every message.
TEST_F(TaggingWindowHostTest, SeveralMessagesAddAndRemoveKeywords) {
    auto replies =
        run({"set \"Corvane Keywords\" of message 2 to [\"Work\", \"Home\"]",
             "set \"Corvane Keywords\" of message 3 to [\"Travel\"]",
             "set \"Corvane Keywords\" of message 4 to [\"Home\", \"Work\", \"Travel\"]", "select \"INBOX\" 2 3 4",
             "tag window \"Keywords\" \"Notes\"", "tag window state", "click \"Tagging Window\" \"addKeywords\"",
             "type \"Travel\"", "key return", "click \"Tagging Window\" \"removeKeywords\"", "type \"Work\"",
             "key return", "key cmd+return", "idle", "get \"Corvane Keywords\" of message 2",
             "get \"Corvane Keywords\" of message 3", "get \"Corvane Keywords\" of message 4"});
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(ns::toJSON(replies[6]["result"]["initial"]["corvaneKeyWords"]), "[\"Work\",\"Home\",\"Travel\"]");
    EXPECT_EQ(ns::toJSON(replies[15]["result"]), "[\"Home\",\"Travel\"]");
    EXPECT_EQ(ns::toJSON(replies[16]["result"]), "[\"Travel\"]");
    EXPECT_EQ(ns::toJSON(replies[17]["result"]), "[\"Home\",\"Travel\"]");
    EXPECT_EQ(tagRow(2).find("Work"), std::string::npos) << tagRow(2);
    EXPECT_NE(messageFile(2).find("Travel"), std::string::npos);
}

// A typed project, a note and a typed "+3d" all land when the window saves.
TEST_F(TaggingWindowHostTest, TypedProjectNoteAndOffsetLand) {
    auto replies = run({"select \"INBOX\" 3", "tag window \"Project\" \"Notes\" \"TickleDate\"",
                        "choose \"Tagging Window\" \"project\" \"Other...\"", "type \"Zephyr\"", "key return",
                        "click \"Tagging Window\" \"note\"", "type \"call back\"",
                        "click \"Tagging Window\" \"tickleDateField\"", "type \"+3d\"", "key return",
                        "tag window state", "key cmd+return", "idle", "get \"corvane project\" of message 3",
                        "get \"corvane note\" of message 3", "get \"corvane due date\" of message 3"});
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[14]["result"], ns::Value("Zephyr"));
    EXPECT_EQ(replies[15]["result"], ns::Value("call back"));
    EXPECT_FALSE(replies[16]["result"].isNull()) << ns::toJSON(replies[16]);
    EXPECT_NE(tagRow(3).find("Zephyr"), std::string::npos) << tagRow(3);
    EXPECT_NE(tagRow(3).find("call back"), std::string::npos) << tagRow(3);
    EXPECT_NE(messageFile(3).find("Zephyr"), std::string::npos);
}

// A day clicked in the follow-up calendar becomes the message's follow-up date.
TEST_F(TaggingWindowHostTest, ClickedCalendarDaySetsTheFollowUpDate) {
    auto replies = run({"select \"INBOX\" 4", "tag window \"TickleDate\"", "click \"Tagging Window\" \"showCalendar\"",
                        "click \"Follow-up Calendar\" \"1\"", "click \"Follow-up Calendar\" \"32\"", "key cmd+return",
                        "idle", "get \"corvane due date\" of message 4"});
    for (size_t i : {1, 2, 3, 4, 6, 7, 8}) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_FALSE(ok(replies[5])) << "no 32nd day";
    EXPECT_FALSE(replies[8]["result"].isNull()) << ns::toJSON(replies[8]);
}

// The keyword editor renames "plans" to "Plans" in every message that carries it, in any case.
TEST_F(TaggingWindowHostTest, KeywordEditorAppliesARenameToEveryMessage) {
    auto replies =
        run({"select \"INBOX\" 2", "tag window \"Keywords\"", "type \"plans\"", "key return", "key cmd+return", "idle",
             "set \"Corvane Keywords\" of message 4 to [\"Home\", \"PLANS\", \"Work\"]",
             "set \"Corvane Keywords\" of message 3 to [\"Work\"]", "idle", "keyword editor \"Nothing Like It\"",
             "keyword editor \"plans\"", "key cmd+a", "type \"Plans\"", "click \"Keyword Editor\" \"applyChangeToAll\"",
             "idle", "keyword editor state", "get \"Corvane Keywords\" of message 2",
             "get \"Corvane Keywords\" of message 3", "get \"Corvane Keywords\" of message 4"});
    for (size_t i = 1; i < replies.size(); ++i) {
        if (i == 10) continue;
        EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    }
    EXPECT_FALSE(ok(replies[10])) << "an unknown title";
    EXPECT_EQ(replies[11]["result"]["title"], ns::Value("plans")) << ns::toJSON(replies[11]);
    EXPECT_EQ(replies[16]["result"]["title"], ns::Value("Plans")) << ns::toJSON(replies[16]);
    EXPECT_EQ(ns::toJSON(replies[17]["result"]), "[\"Plans\"]");
    EXPECT_EQ(ns::toJSON(replies[18]["result"]), "[\"Work\"]");
    EXPECT_EQ(ns::toJSON(replies[19]["result"]), "[\"Home\",\"Plans\",\"Work\"]");
    EXPECT_NE(tagRow(4).find("\"Plans\""), std::string::npos) << tagRow(4);
    EXPECT_NE(messageFile(4).find("Plans"), std::string::npos);
    EXPECT_EQ(messageFile(4).find("PLANS"), std::string::npos);
}

// Every keyword of the list opens in the keyword editor, whatever its source: one the list window
// shows (preferred) and those it leaves out (only local, a Finder tag).
TEST_F(TaggingWindowHostTest, TheKeywordEditorOpensEveryListedKeyword) {
    const std::string list = mail_ + "/Quenbry/CorvaneKeywords.plist";
    auto keywords = ns::readPropertyListFile(list);
    ASSERT_TRUE(keywords && keywords->isArray()) << list;
    ns::Array entries = keywords->asArray();
    const std::vector<std::pair<std::string, int64_t>> added{{"Preferred One", 17}, {"Invoice", 16}, {"Finder One", 2}};
    for (const auto& [title, source] : added)
        entries.emplace_back(ns::Dictionary{{"title", ns::Value(title)}, {"source", ns::Value(source)}});
    ASSERT_TRUE(ns::writePropertyListFile(list, ns::Value(entries)));
    std::vector<std::string> lines{"keyword editor state"};
    for (const auto& [title, source] : added) {
        lines.push_back("keyword editor " + ns::toJSON(ns::Value(title)));
        lines.push_back("keyword editor state");
        lines.push_back("key escape");
    }
    const auto replies = run(lines);
    const std::string listed = ns::toJSON(replies[1]["result"]["keywords"]);
    for (size_t i = 0; i < added.size(); ++i) {
        const std::string& title = added[i].first;
        SCOPED_TRACE(title);
        EXPECT_NE(listed.find(ns::toJSON(ns::Value(title))), std::string::npos) << listed;
        const ns::Value& opened = replies[2 + 3 * i];
        EXPECT_TRUE(ok(opened)) << ns::toJSON(opened);
        EXPECT_EQ(replies[3 + 3 * i]["result"]["title"], ns::Value(title)) << ns::toJSON(replies[3 + 3 * i]);
    }
}

// Whether the list file of the support folder holds an entry whose `key` is `value`.
bool listHolds(const std::string& mail, const std::string& file, const std::string& key, const std::string& value) {
    auto list = ns::readPropertyListFile(mail + "/Quenbry/" + file);
    if (!list || !list->isArray()) return false;
    for (const auto& entry : list->asArray())
        if (entry[key].stringValue() == value) return true;
    return false;
}

// Edits of the lists made just before an orderly quit or a SIGTERM (a keyword typed here, a project
// added to the preferred ones, a smart mailbox, a tag mailbox's user info) are in their files when
// the host has ended (the keyword list's own write would come 5 seconds after the change), and the
// next start has them.
TEST_F(TaggingWindowHostTest, ListChangesMadeJustBeforeTheEndAreInTheirFiles) {
    const struct {
        const char* keyword;
        const char* project;
        const char* smartMailbox;
        const char* sortOrder;
        bool sigterm;
    } ends[] = {
        {"Zebrafish", "Apollo", "Zebras", "date-sent", false},
        {"Yak", "Borealis", "Yaks", "subject", true},
    };
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    for (const auto& end : ends) {
        SCOPED_TRACE(end.keyword);
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
        ASSERT_TRUE(host.launch());
        mailhosttest::HostGuard guard(host);
        const std::string keyword = end.keyword, project = end.project;
        const auto changed = mailhosttest::runMailctl(
            options,
            {"complete deferred account initialization", "select \"INBOX\" 3", "tag window \"Keywords\"",
             "type \"" + keyword + "\"", "key return", "key cmd+return", "tag window \"Project\"",
             "choose \"Tagging Window\" \"project\" \"Other...\"", "type \"" + project + "\"",
             "click \"Tagging Window\" \"addToPreferences\"", "key return", "key cmd+return",
             "smart mailbox add \"" + std::string(end.smartMailbox) +
                 "\" {\"Header\": \"Corvane KeyWord\", \"Qualifier\": 3, \"Expression\": \"" + keyword + "\"}",
             "set user info \"SortOrder\" of mailbox \"CVKeyword://Work\" to \"" + std::string(end.sortOrder) + "\""});
        const auto replies = mailhosttest::parseReplies(changed.stdout);
        ASSERT_EQ(replies.size(), 14u) << changed.stdout << changed.stderr;
        for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        // At once: the keyword list's own write would come 5 seconds after the change.
        if (end.sigterm)
            host.terminate();
        else
            mailhosttest::runMailctl(options, {"quit"});
        host.waitUntilExit();
        EXPECT_FALSE(host.terminatedBySignal());
        EXPECT_EQ(host.terminationStatus(), 0);

        EXPECT_TRUE(listHolds(mail_, "CorvaneKeywords.plist", "title", keyword));
        EXPECT_TRUE(listHolds(mail_, "CorvaneProjects.plist", "title", project));
        EXPECT_TRUE(listHolds(mail_, "CorvaneSmartMailboxes.plist", "MailboxName", end.smartMailbox));
        auto info = ns::readPropertyListFile(mail_ + "/Quenbry/CorvaneMailboxInfo.plist");
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["CVKeyword://Work"]["SortOrder"].stringValue(), end.sortOrder);
    }

    // The next start reads them.
    const auto again = mailhosttest::scriptReplies(
        home_.path(), {"keyword editor \"Zebrafish\"", "key escape", "keyword editor \"Yak\"", "key escape", "quit"});
    EXPECT_TRUE(again[0]["ok"].boolValue()) << ns::toJSON(again[0]);
    EXPECT_TRUE(again[2]["ok"].boolValue()) << ns::toJSON(again[2]);
}

// A colour is the message's after a new start: in its term and in its list row, whether the
// tagging window gave it (a colour tag) or the host's own colour command did.
TEST_F(TaggingWindowHostTest, ColoursGivenOutliveANewStart) {
    auto replies = run({"select \"INBOX\" 4", "tag window", "click \"Tagging Window\" \"color-2\"", "key cmd+return",
                        "idle", "color message 5 \"0,128,0\"", "get \"message colour\" of message 4",
                        "get \"message colour\" of message 5"});
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    EXPECT_EQ(replies[7]["result"].stringValue(), "255,229,204");
    EXPECT_EQ(replies[8]["result"].stringValue(), "0,128,0");
    EXPECT_NE(tagRow(4).find("255 229 204"), std::string::npos) << tagRow(4);

    replies =
        run({"get \"message colour\" of message 4", "get \"message colour\" of message 5", "select \"INBOX\"", "list"});
    EXPECT_EQ(replies[1]["result"].stringValue(), "255,229,204");
    EXPECT_EQ(replies[2]["result"].stringValue(), "0,128,0");
    ns::Value row;
    for (const auto& r : replies[4]["result"]["rows"].asArray())
        if (r["id"].integerValue() == 4) row = r;
    EXPECT_EQ(row["colour"].stringValue(), "255 229 204") << ns::toJSON(replies[4]);
}

// A row may show the colour of a tag ranked before the message colour (priority comes before it
// unless the settings say otherwise): the list says which colour the row shows and which is the
// message's own, the one its term reads.
TEST_F(TaggingWindowHostTest, TheListSaysTheRowsColourAndTheMessagesOwn) {
    auto replies = run({"select \"INBOX\" 4", "tag window", "choose \"Tagging Window\" \"priority\" \"High\"",
                        "click \"Tagging Window\" \"color-2\"", "key cmd+return", "idle", "select \"INBOX\"", "list",
                        "get \"message colour\" of message 4"});
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    ns::Value row;
    for (const auto& r : replies[8]["result"]["rows"].asArray())
        if (r["id"].integerValue() == 4) row = r;
    EXPECT_EQ(row["messageColour"].stringValue(), replies[9]["result"].stringValue()) << ns::toJSON(row);
    EXPECT_EQ(row["messageColour"].stringValue(), "255,229,204") << ns::toJSON(row);
    EXPECT_FALSE(row["colour"].isNull()) << ns::toJSON(row);
    EXPECT_NE(row["colour"].stringValue(), "255 229 204") << "priority High is ranked before the message colour";
}

// A keyword or project name typed in the tagging window or the keyword editor that the tags would
// not take (here with an invisible character beside the word, which a search for the word shown
// would miss) is refused in the words a script's set refuses it with: nothing of it is kept, the
// window beeps, and the editor's banner or else the log says why.
TEST_F(TaggingWindowHostTest, TypedNamesTheTagsWouldNotTakeAreRefusedAsASetRefusesThem) {
    ASSERT_TRUE(ns::createDirectory(mail_ + "/Quenbry", true));
    ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/Quenbry/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Work"}, {"preferred", true}}}));
    const std::string zeroWidth = "\u200b";
    auto around = [](const std::string& text, const char* what) {
        return ns::toJSON(ns::Value(text)) + " is a " + what + " with blanks or invisible characters around it";
    };
    struct Case {
        const char* road;
        std::vector<std::string> lines;  // after message 3 has the keyword "Work" and the project "Garden"
        std::string read;
        const char* kept;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"a keyword typed in the tagging window",
         {"select \"INBOX\" 3", "tag window \"Keywords\"", "type " + ns::toJSON(ns::Value(zeroWidth + "Zephyr")),
          "key return", "key cmd+return"},
         "get \"Corvane Keywords\" of message 3",
         R"(["Work"])",
         around(zeroWidth + "Zephyr", "keyword")},
        {"a project typed in the tagging window",
         {"select \"INBOX\" 3", "tag window \"Project\"", "choose \"Tagging Window\" \"project\" \"Other...\"",
          "type " + ns::toJSON(ns::Value("Zephyr" + zeroWidth)), "key return", "key cmd+return"},
         "get \"Corvane Project\" of message 3",
         R"("Garden")",
         around("Zephyr" + zeroWidth, "project")},
        {"a keyword renamed in the keyword editor",
         {"keyword editor \"Work\"", "key cmd+a", "type " + ns::toJSON(ns::Value("Work" + zeroWidth)),
          "click \"Keyword Editor\" \"applyChangeToAll\"", "key return"},
         "get \"Corvane Keywords\" of message 3",
         R"(["Work"])",
         around("Work" + zeroWidth, "keyword")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        std::vector<std::string> lines{R"(set "Corvane Keywords" of message 3 to ["Work"])",
                                       R"(set "Corvane Project" of message 3 to "Garden")"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        lines.insert(lines.end(), {"idle", c.read, "keyword editor state", "log 200"});
        const auto replies = run(lines);
        for (size_t i = 1; i + 1 < replies.size(); ++i) EXPECT_TRUE(ok(replies[i])) << lines[i - 1];
        const size_t read = lines.size() - 2;  // the first reply is the accounts' start
        EXPECT_EQ(ns::toJSON(replies[read]["result"]), c.kept);
        // The editor says why in its banner; the tagging window, which has no place for it, in the log.
        if (c.lines.front().starts_with("keyword editor")) {
            EXPECT_EQ(replies[read + 1]["result"]["banner"].stringValue(), c.refusal) << ns::toJSON(replies[read + 1]);
        } else {
            bool logged = false;
            for (const auto& line : replies[read + 2]["result"].asArray())
                logged = logged || mailhosttest::contains(line.stringValue(), "not taken: " + c.refusal);
            EXPECT_TRUE(logged) << c.refusal << "\n" << ns::toJSON(replies[read + 2]);
        }
    }
}

}  // namespace
