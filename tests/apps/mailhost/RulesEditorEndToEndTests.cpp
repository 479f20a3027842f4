// The rules editor in the host: a rule made in its edit sheet with a criterion row and tag action
// rows lands in the plug-in's rules file, and new mail that matches it is tagged.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

// Works the rule sheet and the smart-mailbox sheet through scripted commands that name the sheet,
// a row and a control's tag, then compares what the sheet shows with what was stored. The fixture
// prepares a settled home and gives the plug-in one keyword and one project to offer. Commands in
// one run() share an open sheet, so their order matters and row numbers follow the adds and
// removes before them. Another run() starts a new session, which knows just what was saved.
class RulesEditorEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        ASSERT_EQ(emlxgen::generate(mailhosttest::mailStoreOptions(mail_)).size(), 10u);
        mailhosttest::installBundle(mail_);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
        // The titles are the ones the tests pick or expect by name: "Urgent" as a keyword and
        // "Alpha" as a project. They are written after the settling starts, for the next session
        // to read.
        const ns::Array keywords{ns::Dictionary{{"title", "Urgent"}, {"source", 1}}};
        const ns::Array projects{ns::Dictionary{{"title", "Alpha"}}};
        ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/Quenbry/CorvaneKeywords.plist", keywords));
        ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/Quenbry/CorvaneProjects.plist", projects));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        return mailhosttest::repliesAfterAccountsLoad(home_.path(), std::move(lines));
    }
    // The name and the sender vary while subject and body are the same in each file, so a rule
    // cannot tell two messages apart by their text.
    std::string messageFile(const std::string& name, const std::string& from) {
        const std::string path = home_.path() + "/" + name;
        std::ofstream(path) << "From: " << from << "\nTo: me@example.org\nSubject: Figures\nMessage-ID: <" << name
                            << "@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\nNumbers.\n";
        return path;
    }

    cvtest::TestHome home_{"cv-ruleseditor-"};
    std::string mail_;
};

TEST_F(RulesEditorEndToEndTest, ARuleMadeInTheEditorIsSavedAndTagsTheNextMatchingMessage) {
    const std::string boss = messageFile("boss.eml", "The Boss <boss@example.org>");
    const std::string other = messageFile("other.eml", "A Friend <friend@example.org>");
    // In an action row the control tagged 10000 picks the kind of action and 11000 its value, so
    // the kind comes first. The click on 5000 adds a row, without which "row 1" could not be
    // addressed. The commands for row 7 and tag 424242 miss on purpose.
    auto replies = run({
        "rules editor open new",
        R"(type "boss" "criterion 0 tag 102")",
        R"(choose "Edit Rule" "row 0 tag 10000" "Set Keyword")",
        R"(choose "Edit Rule" "row 0 tag 11000" "Urgent")",
        R"(click "Edit Rule" "row 0 tag 5000")",
        R"(choose "Edit Rule" "row 1 tag 10000" "Set Project")",
        R"(choose "Edit Rule" "row 1 tag 11000" "Alpha")",
        R"(choose "Edit Rule" "row 7 tag 11000" "Alpha")",
        R"(choose "Edit Rule" "row 0 tag 424242" "Alpha")",
        "editor rows",
        R"(click "Edit Rule" "OK")",
        "receive \"Local\" \"" + boss + "\" \"" + other + "\"",
    });
    // Indexes 7 and 8 are left out because those two commands have to fail. The later ones
    // succeeding shows that a missed control does not disturb the open sheet.
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 9, 10, 11})
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << ns::toJSON(replies[i]);
    EXPECT_NE(replies[7]["error"].stringValue().find("no row 7"), std::string::npos) << ns::toJSON(replies[7]);
    EXPECT_NE(replies[8]["error"].stringValue().find("no control tagged 424242"), std::string::npos);
    const ns::Value& rows = replies[9]["result"];
    EXPECT_EQ(rows["criteria"].asArray().at(0)["expression"].stringValue(), "boss");
    // The rows report the chosen action as a number: 1900 for "Set Keyword" and 1408 for "Set
    // Project", in the order the rows were made.
    EXPECT_EQ(ns::toJSON(rows["actions"].asArray().at(0)["tag"]), "1900");
    EXPECT_EQ(ns::toJSON(rows["actions"].asArray().at(1)["tag"]), "1408");

    // The file is read directly, so this check does not lean on the host's own account of its
    // rules.
    auto file = ns::readPropertyListFile(mail_ + "/Quenbry/CorvaneInboxRules.plist");
    ASSERT_TRUE(file);
    std::string stored = ns::toJSON(*file);
    EXPECT_NE(stored.find(R"("CorvaneAddKeywords":["Urgent"])"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("CorvaneProject":"Alpha")"), std::string::npos) << stored;

    // The ids follow the order of the paths in the receive command: index 0 is the boss's message
    // and index 1 the friend's, which must come out without keywords.
    const ns::Array& received = replies[11]["result"]["received"].asArray();
    ASSERT_EQ(received.size(), 2u);
    auto tags = run({"get \"Corvane Keywords\" of message " + std::to_string(received[0].integerValue()),
                     "get \"Corvane Project\" of message " + std::to_string(received[0].integerValue()),
                     "get \"Corvane Keywords\" of message " + std::to_string(received[1].integerValue())});
    EXPECT_EQ(ns::toJSON(tags[0]["result"]), R"(["Urgent"])");
    EXPECT_EQ(tags[1]["result"].stringValue(), "Alpha");
    EXPECT_EQ(ns::toJSON(tags[2]["result"]), "[]");
}

// Picks an action kind but no value for it, then presses OK. The editor rows and the rule list are
// asked for in the same session, to see both that the sheet is still there and that no rule came
// into use.
TEST_F(RulesEditorEndToEndTest, OkWithAKeywordRowWithoutAKeywordIsRefusedAndWritesNothing) {
    auto replies = run({"rules editor open new", R"(type "boss" "criterion 0 tag 102")",
                        R"(choose "Edit Rule" "row 0 tag 10000" "Set Keyword")", R"(click "Edit Rule" "OK")",
                        "editor rows", "rules"});
    ASSERT_TRUE(replies[2]["ok"].boolValue()) << ns::toJSON(replies[2]);
    EXPECT_FALSE(replies[3]["ok"].boolValue());
    EXPECT_EQ(replies[3]["error"].stringValue(), "You need to select a keyword for the set keyword action");
    EXPECT_TRUE(replies[4]["ok"].boolValue()) << "the sheet stays open";
    EXPECT_EQ(replies[5]["result"].asArray().size(), 0u) << ns::toJSON(replies[5]);
    // No rule has been saved in this home before, so the file must still be absent, not just
    // empty.
    EXPECT_FALSE(ns::fileExists(mail_ + "/Quenbry/CorvaneInboxRules.plist"));
}

TEST_F(RulesEditorEndToEndTest, ASmartMailboxMadeInItsEditorWithATagRowIsCounted) {
    // Counts are published at once (countInterval 0) so that "idle" finds them done.
    auto replies = run({"setting \"countInterval\" to 0", R"(smart mailbox editor open new "Due today")",
                        R"(choose "Edit Smart Mailbox" "criterion 0 tag 100" "Corvane Due Date")",
                        R"(type "Today" "criterion 0 tag 102")", "editor rows", R"(click "Edit Smart Mailbox" "OK")",
                        "idle", "counts"});
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
    const ns::Value& row = replies[4]["result"]["criteria"].asArray().at(0);
    // The script chose the criterion type and typed the expression but never touched the
    // comparison, so the 3 is what the row holds by itself.
    EXPECT_EQ(ns::toJSON(row["type"]), "4002");
    EXPECT_EQ(ns::toJSON(row["qualifier"]), "3");
    EXPECT_EQ(row["expression"].stringValue(), "Today");
    std::string names;
    // Each name gets a closing semicolon, so the search for "Due today;" cannot be met by a longer
    // name that merely begins the same way.
    for (const auto& entry : replies[7]["result"].asArray()) names += entry["name"].stringValue() + ";";
    EXPECT_NE(names.find("Due today;"), std::string::npos) << names;
    // A new session lists the mailbox again, which shows that OK stored it under the criterion's
    // header name.
    auto again = run({"smart mailboxes"});
    EXPECT_NE(ns::toJSON(again[0]).find(R"("Corvane Due Date")"), std::string::npos) << ns::toJSON(again[0]);
}

// The smart-mailbox editor grows and shrinks by its rows' add and remove buttons (one row always
// stays) and stores several rows as one criterion that needs all (or any) of them.
TEST_F(RulesEditorEndToEndTest, ASmartMailboxOfSeveralRowsNeedsAllOfThem) {
    // The row count runs 1, 2, 3 with the two adds and back to 2 when row 2 is removed. After both
    // rows are filled, removing row 1 leaves one. The next remove, on row 0, is accepted but keeps
    // the row, and the one on row 1 fails for want of such a row. A last add makes 2 again before
    // OK.
    auto replies = run({
        R"(smart mailbox editor open new "Due figures")",
        R"(click "Edit Smart Mailbox" "criterion 0 tag 5000")",
        R"(click "Edit Smart Mailbox" "criterion 0 tag 5000")",
        R"(click "Edit Smart Mailbox" "criterion 2 tag 4000")",
        R"(choose "Edit Smart Mailbox" "criterion 0 tag 100" "Corvane Due Date")",
        R"(type "Today" "criterion 0 tag 102")",
        R"(choose "Edit Smart Mailbox" "criterion 1 tag 100" "Subject")",
        R"(type "Figures" "criterion 1 tag 102")",
        R"(choose "Edit Smart Mailbox" "matchPopUp" "all")",
        "editor rows",
        R"(click "Edit Smart Mailbox" "criterion 1 tag 4000")",
        R"(click "Edit Smart Mailbox" "criterion 0 tag 4000")",
        R"(click "Edit Smart Mailbox" "criterion 1 tag 4000")",
        "editor rows",
        R"(click "Edit Smart Mailbox" "criterion 0 tag 5000")",
        R"(choose "Edit Smart Mailbox" "criterion 1 tag 100" "Subject")",
        R"(type "Figures" "criterion 1 tag 102")",
        R"(click "Edit Smart Mailbox" "OK")",
        "smart mailboxes",
    });
    for (size_t i = 0; i < replies.size(); ++i) {
        // Command 12 is the remove aimed at a second row that is already gone, and its error text
        // is checked below.
        if (i == 12) continue;
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
    }
    // The reply at 9 was taken while two rows stood and the one at 13 after the removals, so the
    // two show the same sheet at different moments.
    const ns::Value two = replies[9]["result"];
    EXPECT_EQ(two["match"].stringValue(), "all");
    ASSERT_EQ(two["criteria"].asArray().size(), 2u) << ns::toJSON(two);
    EXPECT_EQ(ns::toJSON(two["criteria"].asArray()[0]["type"]), "4002");
    EXPECT_EQ(two["criteria"].asArray()[0]["expression"].stringValue(), "Today");
    EXPECT_EQ(two["criteria"].asArray()[1]["expression"].stringValue(), "Figures");
    EXPECT_EQ(replies[12]["error"].stringValue(), "no criterion 1 in \"Edit Smart Mailbox\"")
        << "the last row stays: there is no second one";
    const ns::Value one = replies[13]["result"];
    ASSERT_EQ(one["criteria"].asArray().size(), 1u) << ns::toJSON(one);
    EXPECT_EQ(one["criteria"].asArray()[0]["expression"].stringValue(), "Today") << "the removed row was the second";

    ns::Value stored;
    // The mailbox is looked up by name, as the list may hold others. Without a match the value
    // stays null and the next check stops the test.
    for (const auto& box : replies[18]["result"].asArray())
        if (box["name"].stringValue() == "Due figures") stored = box["criterion"];
    ASSERT_FALSE(stored.isNull()) << ns::toJSON(replies[18]);
    // "all" was chosen before the rows shrank to one and grew again, so the choice has to outlast
    // those changes.
    EXPECT_TRUE(stored["AllCriteriaMustBeSatisfied"].boolValue()) << ns::toJSON(stored);
    ASSERT_EQ(stored["Criteria"].asArray().size(), 2u) << ns::toJSON(stored);
    EXPECT_EQ(stored["Criteria"].asArray()[0]["Expression"].stringValue(), "Today");
    EXPECT_EQ(stored["Criteria"].asArray()[1]["Header"].stringValue(), "Subject");
    EXPECT_EQ(stored["Criteria"].asArray()[1]["Expression"].stringValue(), "Figures");
}

// Opened on a smart mailbox's name, the editor shows that mailbox's criteria; OK gives the mailbox
// what the rows say, under its own id, or answers why not and leaves the mailbox as it was.
TEST_F(RulesEditorEndToEndTest, ASmartMailboxOpensOnItsOwnCriteriaAndOkSavesThemOrSaysWhyNot) {
    // The refused OK at index 4 leaves the sheet open, which is why the script can type a new
    // expression and press OK again without opening the editor a second time. The list is asked
    // for after each OK, at 5 and 8, to compare the two outcomes.
    auto replies = run({
        R"(smart mailbox add "Figures" {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
        R"({"Header": "Subject", "Expression": "Figures"},)"
        R"( {"Header": "Corvane Due Date", "Qualifier": 3, "Expression": "Today"}]})",
        R"(smart mailbox editor open "Figures")",
        "editor rows",
        R"(type "" "criterion 0 tag 102")",
        R"(click "Edit Smart Mailbox" "OK")",
        "smart mailboxes",
        R"(type "Quarterly" "criterion 0 tag 102")",
        R"(click "Edit Smart Mailbox" "OK")",
        "smart mailboxes",
    });
    for (size_t i = 0; i < replies.size(); ++i) {
        if (i == 4) continue;  // the refused OK
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
    }
    // The id given by the add command is the yardstick: the editor must open on it, and the saved
    // mailbox must still carry it.
    const std::string id = replies[0]["result"]["id"].stringValue();
    EXPECT_EQ(replies[1]["result"]["mailbox"].stringValue(), id) << ns::toJSON(replies[1]);
    const ns::Value shown = replies[2]["result"];
    EXPECT_EQ(shown["name"].stringValue(), "Figures");
    EXPECT_EQ(shown["match"].stringValue(), "all");
    ASSERT_EQ(shown["criteria"].asArray().size(), 2u) << ns::toJSON(shown);
    EXPECT_EQ(shown["criteria"].asArray()[0]["expression"].stringValue(), "Figures");
    EXPECT_EQ(ns::toJSON(shown["criteria"].asArray()[1]["type"]), "4002");
    EXPECT_EQ(shown["criteria"].asArray()[1]["expression"].stringValue(), "Today");

    // OK with a row that compares nothing says so, and the mailbox stays as it was.
    EXPECT_NE(replies[4]["error"].stringValue().find(R"(a "Subject" criterion needs an "Expression")"),
              std::string::npos)
        << ns::toJSON(replies[4]);
    // Takes the first criterion of the first mailbox. That is enough here because the test makes a
    // single mailbox and its Subject criterion comes first.
    const auto subjectOf = [](const ns::Value& list) {
        return list["result"].asArray().at(0)["criterion"]["Criteria"].asArray().at(0)["Expression"].stringValue();
    };
    EXPECT_EQ(subjectOf(replies[5]), "Figures") << ns::toJSON(replies[5]);

    // OK with the rows complete: the same mailbox, with the rows' criteria.
    ASSERT_EQ(replies[8]["result"].asArray().size(), 1u) << ns::toJSON(replies[8]);
    // With one mailbox in the list, OK has replaced the criteria and not added a second mailbox of
    // the same name.
    const ns::Value box = replies[8]["result"].asArray()[0];
    EXPECT_EQ(box["id"].stringValue(), id);
    EXPECT_EQ(box["name"].stringValue(), "Figures");
    EXPECT_TRUE(box["criterion"]["AllCriteriaMustBeSatisfied"].boolValue()) << ns::toJSON(box);
    EXPECT_EQ(subjectOf(replies[8]), "Quarterly") << ns::toJSON(box);
    // The second row was never touched, so its criterion has to be stored again as it was shown.
    EXPECT_EQ(box["criterion"]["Criteria"].asArray().at(1)["Expression"].stringValue(), "Today") << ns::toJSON(box);
}

// Opened on a stored smart mailbox, each row shows its criterion as it is (the read/unread flag
// among them; one no entry edits by its name, and its comparison whole beside it), and OK without a
// change stores every criterion unchanged.
TEST_F(RulesEditorEndToEndTest, OkWithoutAChangeKeepsEveryStoredCriterion) {
    // The members point at text they do not own. Some point into the strings built below, so those
    // strings must live, unchanged, for as long as the cases are used.
    struct Case {
        const char* name;
        const char* criterion;
        const char* entry;                 // what the first row's type pop-up shows
        const char* comparison = nullptr;  // what a kept criterion's row shows beside it
    };
    const std::string unread = R"({"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"})";
    const std::string urgent = R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Urgent"})";
    const std::string compound =
        R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)" + urgent + ", " + unread + "]}";
    // A compound of a single criterion: it must come back as a compound with its false value, not
    // reduced to the flag inside. One literal is wrapped in std::string because two plain literals
    // cannot be joined with a plus.
    const std::string oneOfAny =
        R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": false, "Criteria": [)" +
        std::string(R"({"Header": "Flag", "Qualifier": 3, "Expression": "MessageIsFlagged"})") + "]}";
    // The order counts: the checks at the end of the test address "unread" as case 0 and "flagged,
    // any" as case 7. New cases therefore belong at the end.
    const Case cases[] = {
        {"unread", unread.c_str(), "Message is Unread"},
        {"keyword", urgent.c_str(), "Corvane Keyword"},
        {"project", R"({"Header": "Corvane Project", "Qualifier": 3, "Expression": "Alpha"})", "Corvane Project"},
        {"priority", R"({"Header": "Corvane Priority", "Qualifier": 6, "Expression": "3"})", "Corvane Priority"},
        {"due today", R"({"Header": "Corvane Due Date", "Qualifier": 3, "Expression": "Today"})", "Corvane Due Date"},
        {"due within", R"({"Header": "Corvane Due Date", "Qualifier": 5, "Expression": "7"})", "Corvane Due Date"},
        {"urgent unread", compound.c_str(), "Corvane Keyword"},
        {"flagged, any", oneOfAny.c_str(), "Message is Flagged"},
        {"to", R"({"Header": "To", "Qualifier": 1, "Expression": "me@"})", "To", R"(begins with "me@")"},
        {"pdf", R"({"Header": "AnyAttachment", "Qualifier": 0, "Expression": "pdf"})", "AnyAttachment",
         R"(contains "pdf")"},
    };
    // The script is one add per case, one listing, three commands per case and a closing listing.
    // With 10 cases the first listing is reply 10, and case 0 has its open, rows and OK at 11, 12
    // and 13.
    std::vector<std::string> lines;
    for (const Case& c : cases)
        lines.push_back("smart mailbox add " + ns::toJSON(ns::Value(c.name)) + " " + c.criterion);
    lines.push_back("smart mailboxes");
    for (const Case& c : cases) {
        lines.push_back("smart mailbox editor open " + ns::toJSON(ns::Value(c.name)));
        lines.push_back("editor rows");
        lines.push_back(R"(click "Edit Smart Mailbox" "OK")");
    }
    lines.push_back("smart mailboxes");
    auto replies = run(lines);
    // The checks below compute their indexes from the script's layout, so a missing reply has to
    // stop the test here.
    ASSERT_EQ(replies.size(), lines.size());
    for (size_t i = 0; i < replies.size(); ++i)
        EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
    // Gives a null value when no mailbox has the name, which the caller checks before it compares
    // anything.
    auto stored = [](const ns::Value& list, const std::string& name) {
        for (const auto& box : list["result"].asArray())
            if (box["name"].stringValue() == name) return box["criterion"];
        return ns::Value();
    };
    const size_t n = std::size(cases);
    for (size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        const ns::Value before = stored(replies[n], c.name);
        ASSERT_FALSE(before.isNull()) << c.name;
        // The n adds and the listing come first, then three replies per case with the rows in the
        // middle. With n = 10, case 0 is at 12 and case 7 at 10 + 2 + 21 = 33.
        const ns::Value rows = replies[n + 2 + 3 * i]["result"]["criteria"];
        EXPECT_EQ(rows.asArray().at(0)["entry"].stringValue(), c.entry) << c.name << " " << ns::toJSON(rows);
        // Just the cases that give a comparison are checked for it; for the others the pointer is
        // null.
        if (c.comparison) {
            EXPECT_EQ(rows.asArray().at(0)["shown"]["103"].stringValue(), c.comparison)
                << c.name << " " << ns::toJSON(rows);
        }
        // Criteria are compared as JSON text between the listing before any editor was opened and
        // the one after the last OK, so a change to a header, qualifier or expression shows.
        EXPECT_EQ(ns::toJSON(stored(replies.back(), c.name)), ns::toJSON(before)) << c.name;
    }
    // The any/all pop-up reads inside its sentence.
    EXPECT_EQ(replies[n + 2 + 3 * 7]["result"]["matchSentence"].stringValue(),
              "Contains messages that match any of the following conditions:");
    // The flag row reads as the flag it is.
    const ns::Value flag = replies[n + 2]["result"]["criteria"].asArray().at(0);
    // The row gives the flag criterion's type as 27, and its qualifier is the 7 stored in the
    // unread criterion above.
    EXPECT_EQ(ns::toJSON(flag["type"]), "27");
    EXPECT_EQ(ns::toJSON(flag["qualifier"]), "7");
}

}  // namespace
