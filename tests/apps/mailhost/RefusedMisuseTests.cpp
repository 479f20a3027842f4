// A command that no action, criterion or setting could carry out as meant is refused with what is
// taken, and nothing changes: no tag, rule, smart mailbox, setting, message or window. What is taken
// still works: a rule's due date written as a date text gives that date, not the moment it ran.
// Numbers out of range say which range is taken; misleading words say what is wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

class RefusedMisuseTest : public mailhosttest::SettledHomeTest {
protected:
    RefusedMisuseTest() : SettledHomeTest("cv-misuse-") {}
};

using mailhosttest::contains;

TEST_F(RefusedMisuseTest, WhatNoActionCanTakeAsMeantIsRefusedWithWhatIsTakenAndNothingChanges) {
    const std::string subject = R"("Criteria": [{"Header": "Subject", "Expression": "Invoice"}])";
    // An export of one record whose values are all of the wrong kind: each is skipped and listed.
    const auto tagIDs = cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db",
                                           "select corvaneId from tagdata where LibraryID = 2", SQLITE_OPEN_READONLY);
    ASSERT_EQ(tagIDs.size(), 1u);
    const std::string wrongKinds = home_.path() + "/wrong-kinds.json";
    std::ofstream(wrongKinds) << R"({"tagdata": [{"cvId": ")" << tagIDs[0][0]
                              << R"(", "tags": {"corvaneKeyWords": ["a\u0000b"], "corvaneMessageColor": 5,)"
                              << R"( "corvaneShowNoteAsSubject": "yes", "replyState": "2", "corvaneICalToDos": "x",)"
                              << R"( "corvaneDueDate": "@0001-01-01 00:00:00 +0000@", "corvaneProject": " Garden"}}]})";
    const std::string invoice = home_.path() + "/invoice.eml";
    std::ofstream(invoice) << "From: billing@example.org\nTo: me@example.org\nSubject: Invoice 7\n"
                              "Message-ID: <invoice-7@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\nDue.\n";

    const std::vector<std::string> before{
        R"(set "Corvane Keywords" of message 3 to ["Work"])",
        R"(set "Corvane Project" of message 3 to "Garden")",
        R"(set "corvane note" of message 3 to "call back")",
        R"(set "corvane due date" of message 3 to "2030-01-02")",
        // A due date written as a date text is that date.
        "rule add {" + subject + R"(, "RuleId": "due", "CorvaneSetDueDate": "2031-05-06"})",
        R"(select "INBOX" 3)",
    };
    const std::string dueTakes = R"("CorvaneSetDueDate" takes a date in the years 1900 to 9999)";
    const std::string keywords = R"("Corvane Keywords" takes a list of texts (the keywords); [] or null clears them; )";
    const std::vector<std::pair<std::string, std::string>> refused{
        // Accepted and done wrong.
        {"rule add {" + subject + R"(, "CorvaneSetDueDate": "soon"})", dueTakes},
        {R"(smart mailbox add "Due" {"Header": "Corvane Due Date", "Qualifier": 3, "Expression": "2031-05-06"})",
         R"("Corvane Due Date" criterion's "Expression" takes "PastDue", "Today", "Upcoming")"},
        {R"(smart mailbox add "Soon" {"Header": "Corvane Due Date", "Qualifier": 6, "Expression": "soon"})",
         R"(takes a whole number of days from today with "Qualifier" 6; "soon" is not one)"},
        {R"(smart mailbox add "Empty" {"Header": "Compound", "Criteria": []})",
         R"(a "Compound" criterion needs "Criteria")"},
        {"rule add {" + subject + R"(, "RuleName": "", "CorvanePriority": 5})", "the rule name is empty"},
        {"rule add {" + subject + R"(, "RuleName": "  ", "CorvanePriority": 5})", "the rule name is blank"},
        // A keyword or project name is refused in the words of every road that takes one.
        {"rule add {" + subject + R"(, "CorvaneAddKeywords": [" Work "]})",
         R"("CorvaneAddKeywords" takes a list of keywords, none empty or blank, nor with blanks around it, a line )"
         R"(break or a control character; " Work " is a keyword with blanks or invisible characters around it.)"},
        {"rule add {" + subject + R"(, "CorvaneProject": "Garden "})",
         R"(; "Garden " is a project with blanks or invisible characters around it.)"},
        {R"(set "corvane due date" of message 3 to "0001-01-01")",
         R"("corvane due date" takes a date in the years 1900 to 9999, or null to clear it; 0001-01-01)"},
        {R"(set "corvane due date" of message 3 to "10000-01-01")", "in the years 1900 to 9999"},
        {R"(set "Corvane Keywords" of message 3 to [" Work "])",
         keywords + R"(" Work " is a keyword with blanks or invisible characters around it.)"},
        {R"(set "Corvane Keywords" of message 3 to ["Wo\nrk"])",
         keywords + R"("Wo\nrk" is a keyword holding a line break.)"},
        {R"(set "Corvane Keywords" of message 3 to ["\u200b"])", "is a keyword without a visible character."},
        {R"(set "Corvane Keywords" of message 3 to ["a\u0000b"])",
         "is a keyword holding a control character (U+0000)."},
        {R"(set "Corvane Project" of message 3 to " Garden")", "is a project with blanks or invisible characters"},
        {R"(set "corvane note" of message 3 to "call\u0001back")", "is a note holding a control character (U+0001)."},
        {R"(setting "recentKeywordsLimit" to -5)",
         R"(the setting "recentKeywordsLimit" takes a whole number from 1 up, not -5)"},
        {R"(setting "recentKeywordsLimit" to 0)", "takes a whole number from 1 up, not 0"},
        // Accepted and ignored, or refused yet acting.
        {"rule add {" + subject + "}", R"(the rule has no action; it takes one of the host's "MarkRead")"},
        {R"x(open url "javascript:alert(1)")x", R"(no application opens "javascript:" links; a link opens when)"},
        {R"(post "")", R"(post takes a notification's name)"},
        {R"(keyword editor "No Such Keyword")", R"(no keyword "No Such Keyword" in the keyword list)"},
        // Words that said something other than what is wrong.
        {R"(get "subject" of message -1)", R"(expected a whole number from 0 to 999999999999999999, not "-1")"},
        {"list 1 -2", R"(from 0 to 999999999999999999, not "-2")"},
        {"log 99999999999999999999", R"(from 0 to 999999999999999999, not "99999999999999999999")"},
        {"search tokens []", "the list of tokens is empty; search tokens takes a JSON list of one or more tokens"},
        {R"(account "Local")", R"("Local" is a folder of local mailboxes (receive delivers into its INBOX))"},
        {"rules editor new", "rules editor open new (a new rule) or rules editor open \"<RuleId>\""},
        // Last, so that on a host that takes them the rows above still meet message 3 and no
        // tagging window.
        {R"(tag window "Keyword")", R"(the tagging window has no item "Keyword"; did you mean "Keywords"?)"},
        {R"(move message 3 to "INBOX")", R"(message 3 is in "INBOX" already; a move takes it to another mailbox)"},
    };
    std::vector<std::string> lines = before;
    for (const auto& [line, expected] : refused) lines.push_back(line);
    const std::vector<std::string> after{
        "import tags " + ns::toJSON(ns::Value(wrongKinds)),
        R"(get "Corvane Keywords" of message 3)",
        R"(get "Corvane Project" of message 3)",
        R"(get "corvane note" of message 3)",
        R"(get "corvane due date" of message 3)",
        "rules",
        "smart mailboxes",
        "tag window state",
        "windows",
        "receive \"Local\" " + ns::toJSON(ns::Value(invoice)),
        R"(messages "INBOX")",
    };
    lines.insert(lines.end(), after.begin(), after.end());
    const auto replies = run(lines);
    for (size_t i = 0; i < before.size(); ++i) ASSERT_TRUE(replies[i]["ok"].boolValue()) << ns::toJSON(replies[i]);
    for (size_t i = 0; i < refused.size(); ++i) {
        const ns::Value& reply = replies[before.size() + i];
        EXPECT_FALSE(reply["ok"].boolValue()) << refused[i].first << ": " << ns::toJSON(reply);
        EXPECT_TRUE(contains(reply["error"].stringValue(), refused[i].second))
            << refused[i].first << ": " << ns::toJSON(reply);
    }
    const auto afterReply = [&](size_t i) -> const ns::Value& {
        const ns::Value& reply = replies[before.size() + refused.size() + i];
        EXPECT_TRUE(reply["ok"].boolValue()) << after[i] << ": " << ns::toJSON(reply);
        return reply["result"];
    };

    // The import took none of the wrong values, and listed every one.
    const ns::Value& imported = afterReply(0);
    EXPECT_EQ(imported["updated"].integerValue(), 0) << ns::toJSON(imported);
    std::vector<std::string> skipped;
    for (const auto& skip : imported["skippedValues"].asArray()) {
        skipped.push_back(skip["key"].stringValue());
        if (skipped.back() == "corvaneProject") {
            EXPECT_EQ(skip["why"].stringValue(),
                      R"(" Garden" is a project with blanks or invisible characters around it)");
        }
    }
    EXPECT_EQ(skipped,
              (std::vector<std::string>{"corvaneDueDate", "corvaneICalToDos", "corvaneKeyWords", "corvaneMessageColor",
                                        "corvaneProject", "corvaneShowNoteAsSubject", "replyState"}))
        << ns::toJSON(imported);

    // Message 3 kept its tags, its id and its mailbox.
    EXPECT_EQ(ns::toJSON(afterReply(1)), R"(["Work"])");
    EXPECT_EQ(afterReply(2).stringValue(), "Garden");
    EXPECT_EQ(afterReply(3).stringValue(), "call back");
    EXPECT_EQ(afterReply(4).stringValue().substr(0, 10), "2030-01-02");

    // No rule, smart mailbox or setting beyond the one rule taken; no window left by a refusal.
    std::vector<std::string> rules;
    for (const auto& rule : afterReply(5).asArray()) rules.push_back(rule["RuleId"].stringValue());
    EXPECT_EQ(rules, std::vector<std::string>{"due"}) << ns::toJSON(afterReply(5));
    EXPECT_EQ(afterReply(6), ns::Value(ns::Array{})) << ns::toJSON(afterReply(6));
    EXPECT_FALSE(afterReply(7)["open"].boolValue()) << ns::toJSON(afterReply(7));
    for (const auto& window : afterReply(8).asArray()) {
        const std::string title = window["title"].stringValue();
        EXPECT_FALSE(window["visible"].boolValue() && (title == "Keywords" || title == "Keyword Editor"))
            << "a refused command left a window: " << ns::toJSON(window);
    }
    const auto settings = ns::readPropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist");
    const ns::Value limit = settings ? (*settings)["recentKeywordsLimit"] : ns::Value();
    EXPECT_TRUE(limit.isNull() || limit.integerValue() > 0) << ns::toJSON(limit);

    // Message 3 is where it was, under its id; the rule's date text gave that date to the mail it
    // matched, not the moment it ran.
    const ns::Array& received = afterReply(9)["received"].asArray();
    ASSERT_EQ(received.size(), 1u) << ns::toJSON(afterReply(9));
    bool three = false;
    std::string due;
    for (const auto& message : afterReply(10).asArray()) {
        three = three || message["id"].integerValue() == 3;
        if (message["id"] == received[0]) due = message["tags"]["corvane due date"].stringValue();
    }
    EXPECT_TRUE(three) << ns::toJSON(afterReply(10));
    EXPECT_EQ(due.substr(0, 19), "2031-05-06 00:00:00") << ns::toJSON(afterReply(10));
}

}  // namespace
