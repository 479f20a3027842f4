// What a script adds through mailctl is refused when it could never work as written (a rule key no
// action reads, a criterion header in the wrong letter case, a qualifier the host lacks, a criterion
// without what it compares, a smart mailbox name that is blank, taken or told apart from a taken one
// only by letter case or blanks, a setting the plug-in does not read or a value of the wrong kind),
// and nothing changes; what the files already hold is read as it stands. Refusals name the word
// refused and what is taken instead. Tag mailboxes are listed, selected and counted in a script run
// without the sidebar.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class ScriptedAdditionsTest : public mailhosttest::SettledHomeTest {
protected:
    ScriptedAdditionsTest() : SettledHomeTest("cv-additions-") {}
};

using mailhosttest::contains;

TEST_F(ScriptedAdditionsTest, RulesAndSmartMailboxesThatCouldNeverWorkAreRefusedAndNothingChanges) {
    const std::string subject = R"("Criteria": [{"Header": "Subject", "Expression": "x"}])";
    auto keyword = [](const std::string& header, int qualifier) {
        return R"({"Header": ")" + header + R"(", "Qualifier": )" + std::to_string(qualifier) +
               R"(, "Expression": "Work"})";
    };
    const std::vector<std::pair<std::string, std::string>> refused{
        {"rule add {" + subject + R"(, "CorvaneAddKeyword": ["Urgent"]})",
         R"(no action "CorvaneAddKeyword"; its tag keys are "CorvaneShouldClearAll",)"},
        {"rule add {" + subject + R"(, "corvaneaddkeywords": ["Urgent"]})", R"("CorvaneAddKeywords")"},
        {R"(rule add {"Criteria": [)" + keyword("Corvane Keyword", 3) + R"(], "CorvanePriority": 5})",
         R"("Corvane Keyword" differs from the criterion "Corvane KeyWord" only in letter case)"},
        {R"(smart mailbox add "Work" )" + keyword("Corvane Keyword", 3),
         R"("Corvane Keyword" differs from the criterion "Corvane KeyWord" only in letter case)"},
        {R"(smart mailbox add "Work" )" + keyword("Corvane KeyWord", 42),
         R"("Qualifier" takes 0 Contains, 1 BeginsWith,)"},
        {R"(smart mailbox add "Work" {"Header": "Compound", "Criteria": [)" + keyword("Reply To", 0) + "]}",
         R"("Reply To" is no known criterion and no message header can carry it)"},
        {R"(smart mailbox add "   " )" + keyword("Corvane KeyWord", 3), "the name is blank"},
        {R"(smart mailbox add "Tagged" )" + keyword("Corvane KeyWord", 3),
         R"(a smart mailbox "Tagged" exists; a new one takes a name of its own)"},
        {R"(smart mailbox add "Tagged" in "Folder" )" + keyword("Corvane KeyWord", 3),
         R"(a smart mailbox "Tagged" exists)"},
        // A name inside a folder is taken as much as one beside it, and so is a name that only
        // letter case or blanks tell apart.
        {R"(smart mailbox add "Inner" )" + keyword("Corvane KeyWord", 3), R"(a smart mailbox "Inner" exists)"},
        {R"(smart mailbox add " inner  " )" + keyword("Corvane KeyWord", 3),
         R"(" inner  " differs from the smart mailbox "Inner" only in letter case or blanks)"},
        {R"(smart mailbox add "TAGGED" in "Folder" )" + keyword("Corvane KeyWord", 3),
         R"("TAGGED" differs from the smart mailbox "Tagged" only in letter case or blanks)"},
        // A criterion without what its kind compares would match every message, or a value
        // outside a tag's range none; a search judges a criterion as a smart mailbox does.
        {"rule add " + std::string(R"({"Criteria": [{"Header": "Subject"}], "CorvanePriority": 5})"),
         R"(a "Subject" criterion needs an "Expression")"},
        {R"(smart mailbox add "Top" {"Header": "Corvane Priority", "Qualifier": 3, "Expression": "9"})",
         R"("Corvane Priority" criterion's "Expression" takes a priority, "1" to "5")"},
        {R"(smart mailbox add "Read" {"Header": "Flag", "Qualifier": 3, "Expression": "Read"})",
         R"("Flag" criterion's "Expression" takes "MessageIsRead")"},
        {R"(search {"Header": "Corvane KeyWord", "Qualifier": 3})",
         R"("Corvane KeyWord" criterion needs an "Expression")"},
        {"search " + keyword("Corvane KeyWord", 9), R"("Qualifier" takes 0 Contains)"},
        {"search " + keyword("Corvane Keyword", 3),
         R"(differs from the criterion "Corvane KeyWord" only in letter case)"},
        // A key no rule reads would be kept and read by nobody.
        {"rule add {" + subject + R"(, "RuleNmae": "Boss", "CorvanePriority": 5})",
         R"(a rule reads no key "RuleNmae"; did you mean "RuleName")"},
    };
    std::vector<std::string> lines{R"(smart mailbox add "Tagged" )" + keyword("Corvane KeyWord", 3),
                                   R"(smart mailbox add "Headers" )" + keyword("X-Mailer", 0),
                                   R"(smart mailbox add "Inner" in "Folder" )" + keyword("Corvane KeyWord", 3)};
    for (const auto& [line, expected] : refused) lines.push_back(line);
    lines.insert(lines.end(), {"rules", "smart mailboxes"});
    const auto replies = run(lines);
    const size_t added = 3;
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << "a message header's name is a criterion: " << ns::toJSON(replies[1]);
    ASSERT_TRUE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);
    for (size_t i = 0; i < refused.size(); ++i) {
        const ns::Value& reply = replies[i + added];
        EXPECT_FALSE(reply["ok"].boolValue()) << refused[i].first;
        EXPECT_TRUE(contains(reply["error"].stringValue(), refused[i].second))
            << refused[i].first << ": " << ns::toJSON(reply);
    }
    EXPECT_EQ(replies[refused.size() + added]["result"], ns::Value(ns::Array{}));
    std::vector<std::string> names;
    for (const auto& box : replies[refused.size() + added + 1]["result"].asArray()) {
        names.push_back(box["name"].stringValue());
        for (const auto& inner : box["mailboxes"].isArray() ? box["mailboxes"].asArray() : ns::Array{})
            names.push_back(box["name"].stringValue() + "/" + inner["name"].stringValue());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Tagged", "Headers", "Folder", "Folder/Inner"}));

    // A rules file that already holds such a rule is read as it stands.
    const ns::Array stored{ns::Dictionary{
        {"RuleId", ns::Value("R1")},
        {"Criteria",
         ns::Value(ns::Array{ns::Dictionary{{"Header", ns::Value("Subject")}, {"Expression", ns::Value("x")}}})},
        {"CorvaneAddKeyword", ns::Value(ns::Array{ns::Value("Urgent")})}}};
    ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/V5/MailData/SyncedRules.plist", ns::Value(stored)));
    const auto again = run({"rules"});
    ASSERT_EQ(again[0]["result"].asArray().size(), 1u) << ns::toJSON(again[0]);
    EXPECT_EQ(again[0]["result"].asArray()[0]["RuleId"].stringValue(), "R1");
}

// Each refusal names the word it refused and what would be taken, and changes nothing: no setting
// is stored beside the one meant, no window is left on screen. A setting the plug-in reads without
// an initial value is taken. The tagging window answers once it is there, with the preferences key.
TEST_F(ScriptedAdditionsTest, RefusalsNameTheWordAndWhatWouldBeTakenAndChangeNothing) {
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"(setting "checkForUpdate" to false)",
         R"(the plug-in reads no setting "checkForUpdate"; did you mean "checkForUpdates")"},
        {R"(setting "launchCorvaneHelperAtLogin" to "no")",
         R"(the setting "launchCorvaneHelperAtLogin" takes true or false, not "no")"},
        {R"(setting "countInterval" to "30")", R"(the setting "countInterval" takes a whole number)"},
        {R"(sort by "21" sideways)", R"(expected ascending or descending, not "sideways")"},
        {R"(account "Nope" off)", R"(expected "active" after the account's name, not "off")"},
        {R"(account "Nope")", R"(no account "Nope";)"},
        {R"(count "Urgent unread")", "count takes a mailbox's persistent id"},
        {R"(select "CVKeyword://Zeta")", "no tag mailbox is on show at that address"},
        {"preferences Generl", R"(no tab "Generl" in the preference pane; did you mean "General")"},
    };
    std::vector<std::string> lines{"select row \"INBOX\" 0"};
    for (const auto& [line, expected] : refused) lines.push_back(line);
    lines.insert(lines.end(), {"windows", R"(setting "traceAccountCommunication" to "Office")",
                               R"(setting "checkForUpdates" to false)", "preferences", "select \"INBOX\" 2",
                               "tag window", "click \"Tagging Window\" \"color-3\""});
    const auto replies = run(lines);
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    for (size_t i = 0; i < refused.size(); ++i) {
        const ns::Value& reply = replies[i + 1];
        EXPECT_FALSE(reply["ok"].boolValue()) << refused[i].first;
        EXPECT_TRUE(contains(reply["error"].stringValue(), refused[i].second))
            << refused[i].first << ": " << ns::toJSON(reply);
    }
    for (const auto& window : replies[refused.size() + 1]["result"].asArray())
        EXPECT_FALSE(window["title"].stringValue() == "Preferences" && window["visible"].boolValue())
            << "a refused tab leaves the preferences window open: " << ns::toJSON(window);
    for (size_t i = refused.size() + 2; i < lines.size(); ++i)
        EXPECT_TRUE(replies[i]["ok"].boolValue()) << lines[i] << ": " << ns::toJSON(replies[i]);

    const auto stored = ns::readPropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist");
    ASSERT_TRUE(stored && stored->isDictionary());
    EXPECT_FALSE(stored->asDictionary().count("checkForUpdate"));
    EXPECT_NE((*stored)["launchCorvaneHelperAtLogin"], ns::Value("no"));
    EXPECT_EQ((*stored)["checkForUpdates"], ns::Value(false));
    EXPECT_EQ((*stored)["traceAccountCommunication"], ns::Value("Office"));
}

TEST_F(ScriptedAdditionsTest, TagMailboxesAreListedSelectedAndCountedInAScriptRun) {
    // The new keyword's mailbox joins the list once the save has settled, and the tag mailboxes'
    // counts are published at once (countInterval 0): "idle" waits for both.
    const auto replies = run({"setting \"countInterval\" to 0", "set \"Corvane Keywords\" of message 3 to [\"Work\"]",
                              "idle", "mailboxes", "select \"CVKeyword://Work\" 3", "count \"CVTickle://today\""});
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const ns::Array& listed = replies[3]["result"].asArray();
    ASSERT_GE(listed.size(), 3u) << ns::toJSON(replies[3]);
    EXPECT_EQ(listed[0]["name"].stringValue(), "INBOX");
    EXPECT_EQ(listed[1]["name"].stringValue(), "Work");
    bool work = false;
    for (size_t i = 2; i < listed.size(); ++i) {
        EXPECT_GT(listed[i]["tagType"].integerValue(), 0) << ns::toJSON(listed[i]);
        work = work || listed[i]["address"].stringValue() == "CVKeyword://Work";
    }
    EXPECT_TRUE(work) << ns::toJSON(replies[3]);
    EXPECT_EQ(replies[4]["result"]["selection"], ns::Value(ns::Array{int64_t{3}})) << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[4]["result"]["mailbox"].stringValue(), "Work") << ns::toJSON(replies[4]);
    EXPECT_EQ(replies[5]["result"]["count"].integerValue(), 0) << ns::toJSON(replies[5]);
}

// "0" in a priority criterion stands for no priority: the messages without one (no value in their
// tag row, or no row at all) are found by a search, met by a rule and counted by a smart mailbox,
// and those with one are not.
TEST_F(ScriptedAdditionsTest, PriorityZeroFindsTheMessagesWithoutAPriority) {
    const std::string none = R"({"Header": "Corvane Priority", "Qualifier": 3, "Expression": "0"})";
    const std::string some = R"({"Header": "Corvane Priority", "Qualifier": 6, "Expression": "0"})";
    const std::string arrival = home_.path() + "/plain.eml";
    ASSERT_TRUE(emlxgen::writeFixtureFile(arrival,
                                          "From: A Friend <friend@example.org>\nTo: me@example.org\nSubject: Hello\n"
                                          "Message-ID: <plain@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\n"
                                          "Hi.\n"));
    auto replies = run({
        "set \"Corvane Priority\" of message 1 to 3",
        "set \"Corvane Priority\" of message 2 to 5",
        "set \"Corvane Priority\" of message 4 to 2",
        "set \"Corvane Priority\" of message 4 to null",
        "idle",
        "search " + none,
        "search " + some,
        "rule add {\"RuleName\": \"plain\", \"Criteria\": [" + none + R"(], "CorvaneAddKeywords": ["Plain"]})",
        "receive \"Local\" \"" + arrival + "\"",
        "setting \"countInterval\" to 0",
        "set \"read status\" of message 1 to false",
        "smart mailbox add \"Unread without priority\" {\"Header\": \"Compound\", \"AllCriteriaMustBeSatisfied\": "
        "true, \"Criteria\": [" +
            none + R"(, {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})",
        "idle",
        "counts",
        "set \"Corvane Priority\" of message 1 to null",
        "idle",
        "counts",
    });
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    auto ids = [](const ns::Value& reply) {
        std::set<int64_t> out;
        for (const auto& m : reply["result"]["messages"].asArray()) out.insert(m["id"].integerValue());
        return out;
    };
    // The generated library gives some messages a priority of its own: those with one and those
    // without split the ten between them, message 4, whose priority was taken away, among the latter.
    const std::set<int64_t> without = ids(replies[5]), with = ids(replies[6]);
    EXPECT_TRUE(with.count(1) && with.count(2) && !with.count(4)) << ns::toJSON(replies[6]);
    EXPECT_TRUE(without.count(4) && without.count(3)) << ns::toJSON(replies[5]);
    std::set<int64_t> all = without;
    all.insert(with.begin(), with.end());
    EXPECT_EQ(all.size(), without.size() + with.size()) << "a message both with and without a priority";
    EXPECT_EQ(all, (std::set<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // The smart mailbox of unread mail without a priority counts message 1 (unread) once its
    // priority is taken away.
    auto countIn = [](const ns::Value& list, const std::string& id) -> int64_t {
        for (const auto& entry : list["result"].asArray())
            if (entry["persistentId"].stringValue() == id) return entry["count"].integerValue();
        return -100;
    };
    const std::string url = replies[11]["result"]["url"].stringValue();
    const int64_t before = countIn(replies[13], url);
    ASSERT_GE(before, 0) << ns::toJSON(replies[13]);
    EXPECT_EQ(countIn(replies[16], url), before + 1) << ns::toJSON(replies[16]);
    // The message that arrived without a priority met the rule.
    const int64_t received = replies[8]["result"]["received"].asArray().at(0).integerValue();
    auto tags = run({"get \"Corvane Keywords\" of message " + std::to_string(received)});
    EXPECT_EQ(tags[0]["result"], ns::Value(ns::Array{ns::Value("Plain")})) << ns::toJSON(tags[0]);
}

// Ten messages, none marked deleted: a smart mailbox's count is then the number of its unread
// messages a search finds.
class SmartMailboxCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string mail = home_.path() + "/Library/Mail";
        emlxgen::Options options = mailhosttest::mailStoreOptions(mail);
        options.noDeleted = true;
        ASSERT_EQ(emlxgen::generate(options).size(), 10u);
        mailhosttest::installBundle(mail);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        return mailhosttest::repliesAfterAccountsLoad(home_.path(), std::move(lines));
    }

    cvtest::TestHome home_{"cv-counts-"};
};

// A smart mailbox made of one bare tag leaf, outside any compound, depends on tags as much as one
// whose leaf stands in a compound: it counts the unread messages its search finds, and follows a
// tag change of an unread message.
TEST_F(SmartMailboxCountTest, ABareTagLeafSmartMailboxCountsWhatItsSearchFinds) {
    const std::vector<std::string> leaves{R"({"Header": "Corvane Priority", "Qualifier": 3, "Expression": "0"})",
                                          R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Work"})"};
    const std::string unread = R"({"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"})";
    std::vector<std::string> lines{"setting \"countInterval\" to 0", "set \"read status\" of message 1 to false",
                                   "set \"Corvane Priority\" of message 1 to null",
                                   "set \"Corvane Keywords\" of message 1 to []"};
    for (size_t i = 0; i < leaves.size(); ++i)
        lines.push_back("smart mailbox add \"Bare " + std::to_string(i) + "\" " + leaves[i]);
    // Before and after message 1 (unread) gets a priority and the keyword: the counts, then what a
    // search for each leaf's unread messages finds.
    auto measure = [&] {
        lines.push_back("idle");
        lines.push_back("counts");
        for (const auto& leaf : leaves)
            lines.push_back(R"(search {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)" +
                            leaf + ", " + unread + "]}");
    };
    measure();
    lines.push_back("set \"Corvane Priority\" of message 1 to 2");
    lines.push_back("set \"Corvane Keywords\" of message 1 to [\"Work\"]");
    measure();
    const auto replies = run(lines);
    for (size_t i = 0; i < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    auto countIn = [](const ns::Value& list, const std::string& id) -> int64_t {
        for (const auto& entry : list["result"].asArray())
            if (entry["persistentId"].stringValue() == id) return entry["count"].integerValue();
        return -100;
    };
    const size_t firstMeasure = 4 + leaves.size(), secondMeasure = firstMeasure + 2 + leaves.size() + 2;
    for (size_t i = 0; i < leaves.size(); ++i) {
        const std::string url = replies[4 + i]["result"]["url"].stringValue();
        for (size_t at : {firstMeasure, secondMeasure}) {
            const ns::Value& found = replies[at + 2 + i];
            EXPECT_EQ(countIn(replies[at + 1], url), static_cast<int64_t>(found["result"]["messages"].asArray().size()))
                << leaves[i] << ": " << ns::toJSON(replies[at + 1]) << " " << ns::toJSON(found);
        }
    }
    // The change moved message 1 out of the first mailbox and into the second.
    auto foundIds = [&](size_t at) {
        std::set<int64_t> out;
        for (const auto& m : replies[at]["result"]["messages"].asArray()) out.insert(m["id"].integerValue());
        return out;
    };
    EXPECT_TRUE(foundIds(firstMeasure + 2).count(1) && !foundIds(secondMeasure + 2).count(1));
    EXPECT_TRUE(!foundIds(firstMeasure + 3).count(1) && foundIds(secondMeasure + 3).count(1));
}

// A smart mailbox on a keyword, as `smart mailbox add` makes it from one bare leaf and as the editor
// makes it (the leaf and unread in a compound), counts what a search finds after each road a tag
// change comes into the process by: an import, a set, and the tag database read anew from the files
// (a reading held until the host is up, then let go).
TEST_F(SmartMailboxCountTest, AKeywordSmartMailboxCountsWhatItsSearchFindsAfterEachRoadATagComesBy) {
    const std::string leaf = R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Imported"})";
    const std::string both = R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)" + leaf +
                             R"(, {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    const std::string exported = home_.file("tags.json");
    auto keywords = [](int id, const std::string& list) {
        return "set \"Corvane Keywords\" of message " + std::to_string(id) + " to " + list;
    };
    // Messages 1 to 3 unread; 1 and 2 hold the keyword in the export, none in the database.
    const auto made = run({"setting \"countInterval\" to 0", "set \"read status\" of message 1 to false",
                           "set \"read status\" of message 2 to false", "set \"read status\" of message 3 to false",
                           keywords(1, "[\"Imported\"]"), keywords(2, "[\"Imported\"]"), "idle",
                           "export tags " + ns::toJSON(ns::Value(exported)), keywords(1, "[]"), keywords(2, "[]"),
                           "smart mailbox add \"Bare\" " + leaf, "smart mailbox add \"Both\" " + both});
    for (size_t i = 0; i < made.size(); ++i) ASSERT_TRUE(made[i]["ok"].boolValue()) << i << ns::toJSON(made[i]);
    const std::vector<std::string> urls{made[10]["result"]["url"].stringValue(),
                                        made[11]["result"]["url"].stringValue()};
    const std::vector<std::string> measure{"idle", "counts", "search " + both};
    // Each mailbox's count in the counts at `at` is what the search after them finds.
    auto countsMatchSearch = [&](const std::vector<ns::Value>& replies, size_t at) {
        const size_t found = replies[at + 2]["result"]["messages"].asArray().size();
        for (const auto& url : urls) {
            int64_t count = -1;
            for (const auto& entry : replies[at + 1]["result"].asArray())
                if (entry["persistentId"].stringValue() == url) count = entry["count"].integerValue();
            EXPECT_EQ(count, static_cast<int64_t>(found)) << url << ": " << ns::toJSON(replies[at + 1]);
        }
        return found;
    };

    struct Road {
        const char* name;
        std::vector<std::string> lines;  // the change, in a host that has counted before it
        bool readAnew;                   // the tag database removed: a held reading gives the tags back
        size_t found;                    // the unread messages with the keyword after the road
    };
    const std::vector<Road> roads{{"import tags", {"import tags " + ns::toJSON(ns::Value(exported))}, false, 2},
                                  {"set", {keywords(3, "[\"Imported\"]")}, false, 3},
                                  {"a held first reading", {}, true, 3}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        std::vector<std::string> lines = measure;
        std::vector<ns::Value> replies;
        if (!road.readAnew) {
            lines.insert(lines.end(), road.lines.begin(), road.lines.end());
            lines.insert(lines.end(), measure.begin(), measure.end());
            replies = run(lines);
        } else {
            ASSERT_TRUE(mailhosttest::endHelpersOf(home_.path()));
            const std::string tags = home_.path() + "/Library/Mail/Quenbry/Corvane5Data.db";
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(tags + suffix);
            const std::string hold = home_.file("hold-reading");
            ASSERT_TRUE(ns::writeFileAtomically(hold, "\n"));
            auto options = mailhosttest::hostTaskOptions(home_.path());
            (*options.env)["CORVANE_HOLD_FILE_READING"] = hold;
            ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
            ASSERT_TRUE(host.launch());
            mailhosttest::HostGuard guard(host);
            // Counts are refused while the reading is held: the counts after it are the first.
            const auto held = mailhosttest::parseReplies(mailhosttest::runMailctl(options, {"counts"}).stdout);
            ASSERT_EQ(held.size(), 1u);
            EXPECT_NE(held[0]["error"].stringValue().find("the tags are still being read"), std::string::npos)
                << ns::toJSON(held[0]);
            ns::removeItem(hold);
            lines.push_back("quit");
            replies = mailhosttest::parseReplies(mailhosttest::runMailctl(options, lines).stdout);
            host.waitUntilExit();
            ASSERT_EQ(replies.size(), lines.size());
            replies.pop_back();
        }
        for (size_t i = 0; i < replies.size(); ++i)
            ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
        if (!road.readAnew) countsMatchSearch(replies, 0);
        EXPECT_EQ(countsMatchSearch(replies, replies.size() - measure.size()), road.found);
    }
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace
