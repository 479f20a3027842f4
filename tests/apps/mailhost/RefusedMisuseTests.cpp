// A command that no action, criterion or setting could carry out as meant is refused with what is
// taken, and nothing changes: no tag, rule, smart mailbox, setting, message or window. What is taken
// still works: a rule's due date written as a date text gives that date, not the moment it ran.
// Numbers out of range say which range is taken; misleading words say what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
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
                                        "corvaneProject", "corvaneShowNoteAsSubject", "replyState", "tags"}))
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

// Through mailctl, from a folder other than the host's: what was taken and done wrong is refused in
// words or done as meant, every answer says what went wrong, names the word or file, and a log line
// it points to is there; a relative file name is the caller's. No log line a person reads names code.
TEST_F(RefusedMisuseTest, AnswersSayWhatWentWrongAndRelativeFilesAreTheCallers) {
    // An accounts file with one entry of a kind the host does not know.
    ASSERT_TRUE(ns::writePropertyListFile(
        mail_ + "/V5/MailData/Accounts.plist",
        ns::Value(ns::Array{ns::Value(ns::Dictionary{{"kind", ns::Value("POP")}, {"name", ns::Value("Old")}})})));
    const std::string caller = home_.path() + "/caller", hostFolder = home_.path() + "/host";
    std::filesystem::create_directories(caller);
    std::filesystem::create_directories(hostFolder);
    const std::string exported = home_.path() + "/tags.json";

    struct Case {
        std::string line;
        bool ok;
        std::string says;  // in the error, or in the result's JSON
    };
    const std::vector<Case> cases{
        {"complete deferred account initialization", true, ""},
        // A mailbox's viewer is drawn by the name of its window, once the viewer shows it.
        {R"(snapshot "INBOX" "early.png")", false,
         R"(no window "INBOX": no mailbox is shown; select "INBOX" shows that mailbox, then snapshot "INBOX" )"
         R"(<file.png> draws its viewer)"},
        {R"(select "INBOX" 3)", true, ""},
        {R"(snapshot "Work" "w.png")", false,
         R"(no window "Work": the viewer shows "INBOX"; select "Work" shows that mailbox, then snapshot "Work" )"},
        {R"(snapshot "Nowhere" "n.png")", false, R"(no window "Nowhere" ("windows" lists the windows to draw))"},
        // Accepted and done wrong before.
        {R"(rename mailbox "Work" to "   ")", false, R"(the new name "   " is blank; a mailbox takes a name to show)"},
        {R"(smart mailbox add "P0" {"Header": "Corvane Priority", "Qualifier": 5, "Expression": "0"})", false,
         R"("Expression" takes a priority, "1" to "5" (very low to urgent), or "0" for none (not with )"
         R"("Qualifier" 5, less than); "0" is not one.)"},
        {R"(setting "messageListAttributes" to ["Nope"])", false,
         R"(the setting "messageListAttributes" takes a list of "Keywords", "Project", "TickleDate" or "Priority"; )"
         R"("Nope" is not one)"},
        {R"(snapshot "INBOX" "x.jpg")", false,
         R"(only PNG pictures are written: the file must end in .png, not "x.jpg")"},
        {R"(set "Corvane Keywords" of message 3 to ["\u00e9t\u00e9","e\u0301te\u0301"])", true, ""},
        {R"(get "Corvane Keywords" of message 3)", true, "[\"\u00e9t\u00e9\"]"},
        {R"(snapshot "INBOX" "rel2.png")", true, caller + "/rel2.png"},
        {R"(snapshot "INBOX" "no-such-folder/x.png")", false,
         "cannot write \"" + caller + "/no-such-folder/x.png\": No such file or directory"},
        // A blank command is answered, and the lines after it are still run.
        {"", false, "empty command: each line holds one command"},
        {"   ", false, "empty command"},
        {R"(close "")", false, R"(close takes a window's title, not "")"},
        {R"(rules editor open "")", false, R"(expected a rule id after "open", not "")"},
        {R"(rename mailbox "INBOX" to "Inbox2")", false,
         "the INBOX cannot be renamed: its account's new mail arrives there"},
        // Menus: said where the path went wrong; titles in other letter case name their item.
        {R"(menu "View" "Sort By" "Keyword" "Extra")", false,
         R"(menu item "Keyword" has no submenu: the path goes no further than it)"},
        {R"(menu "View" "Sotr By" "Keyword")", false, R"(no menu item "Sotr By" in "View" (did you mean "Sort By"?))"},
        {R"(menu "view" "sort by" "keyword")", true, ""},
        // Answers that said nothing or misled.
        {R"(smart mailbox editor open "Nope")", false,
         R"(no smart mailbox "Nope"; there is none yet. A new one is made with smart mailbox editor open new "Nope")"},
        // Removal takes an id; a name given instead is answered with the id it has.
        {R"(smart mailbox add "C unread" {"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "C"})", true, ""},
        {R"(smart mailbox remove "C unread")", false,
         R"(no smart mailbox with the id "C unread"; remove takes a smart mailbox's id: the one named "C unread" has )"
         R"(the id ")"},
        {R"(move message 3 to "Work" "INBOX")", false,
         R"(move takes one mailbox after "to", not "Work" "INBOX": a message leaves whichever mailbox holds it)"},
        {R"(account "Old")", false,
         R"(the accounts file (MailData/Accounts.plist) has entries left out (see the log): account "Old" has )"
         R"(unknown kind "POP")"},
        {R"(compose {"to": "ann@example.org", "subject": "Minutes", "body": "Attached."})", true, ""},
        {"send 1", false,
         R"(the message "Minutes" was delivered, but its account has no Sent mailbox, so no copy of it was kept )"
         R"((the host keeps sent copies in a mailbox named "Sent Messages" or "Sent", and has none))"},
        {"remote disable", true, R"("serverWrites":"held: no tag is written to a server until one \"remote enable\"")"},
        {"remote enable", true, R"("serverWrites":"going: waiting tag writes go to their servers")"},
        {"export tags " + ns::toJSON(ns::Value(exported)), true, ""},
        {"import tags " + ns::toJSON(ns::Value(exported)), true, ""},
        {"log 5000", true, ""},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(c.line);
    lines.push_back("quit");

    ns::TaskOptions hostOptions = mailhosttest::hostTaskOptions(home_.path());
    hostOptions.cwd = hostFolder;
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, hostOptions);
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    ns::TaskOptions callerOptions = mailhosttest::hostTaskOptions(home_.path());
    callerOptions.cwd = caller;
    const ns::TaskResult run = mailhosttest::runMailctl(callerOptions, lines);
    const auto replies = mailhosttest::parseReplies(run.stdout);
    ASSERT_EQ(replies.size(), lines.size()) << run.stdout << run.stderr;  // else the guard ends the host
    host.waitUntilExit();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ns::Value& reply = replies[i];
        EXPECT_EQ(reply["ok"].boolValue(), c.ok) << c.line << ": " << ns::toJSON(reply);
        const std::string said = c.ok ? ns::toJSON(reply["result"]) : reply["error"].stringValue();
        EXPECT_TRUE(contains(said, c.says)) << c.line << ": " << ns::toJSON(reply);
    }

    // The picture is in the caller's folder, a PNG; none in the host's.
    EXPECT_EQ(ns::readFile(caller + "/rel2.png").value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_TRUE(std::filesystem::is_empty(hostFolder));

    // The log holds the lines the answers point to, and names no code (a function, a line number).
    std::string log;
    for (const auto& line : replies[cases.size() - 1]["result"].asArray()) log += line.stringValue() + "\n";
    EXPECT_TRUE(contains(log, R"(entries left out: account "Old" has unknown kind "POP")")) << log;
    EXPECT_TRUE(contains(log, R"(the message "Minutes" was delivered, but its account has no Sent mailbox)")) << log;
    EXPECT_TRUE(contains(log, "Tags to save: none\n")) << log;
    const std::regex codeName(R"((\{anonymous\}::|[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_~][A-Za-z0-9_]*:[0-9]+))");
    std::smatch found;
    EXPECT_FALSE(std::regex_search(log, found, codeName)) << found.str() << " in\n" << log;
}

// A keyword mailbox named right after a start, while a long keyword list is still being read, is
// found once the list has loaded, not answered as missing.
TEST_F(RefusedMisuseTest, AKeywordMailboxNamedJustAfterAStartIsFoundOnceTheListHasLoaded) {
    ns::Array keywords{ns::Value(ns::Dictionary{{"title", ns::Value("Work")}, {"preferred", ns::Value(true)}})};
    for (int i = 0; i < 3000; ++i) keywords.emplace_back(ns::Dictionary{{"title", ns::Value("K" + std::to_string(i))}});
    ASSERT_TRUE(ns::writePropertyListFile(mail_ + "/Quenbry/CorvaneKeywords.plist", ns::Value(keywords)));
    const auto replies = mailhosttest::scriptReplies(
        home_.path(), {R"(mailbox "CVKeyword://Work")", R"(select "CVKeyword://Work")", "quit"});
    EXPECT_EQ(replies[0]["result"]["address"].stringValue(), "CVKeyword://Work") << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[1]["result"]["mailbox"].stringValue(), "Work") << ns::toJSON(replies[1]);
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// Files a person may have edited by hand are read by the rules a script's set follows: a keyword
// list entry no script could set is left out with a log line, and a settings file cut short is set
// aside with a log line, the settings it still holds kept.
TEST_F(RefusedMisuseTest, HandEditedListsAndADamagedSettingsFileKeepWhatTheUserChose) {
    const auto entry = [](const std::string& title) {
        return ns::Value(ns::Dictionary{{"title", ns::Value(title)}, {"preferred", ns::Value(true)}});
    };
    ASSERT_TRUE(
        ns::writePropertyListFile(mail_ + "/Quenbry/CorvaneKeywords.plist",
                                  ns::Value(ns::Array{entry(""), entry(" Lead"), entry("Two\nlines"), entry("Good")})));
    // The user turned the helper's login item off; then the file was cut short within a later key.
    const std::string settingsPath = home_.path() + "/Library/Preferences/quenbry.Corvane.plist";
    auto settings = ns::readPropertyListFile(settingsPath);
    ASSERT_TRUE(settings && settings->isDictionary());
    ns::Dictionary chosen = settings->asDictionary();
    chosen["launchCorvaneHelperAtLogin"] = ns::Value(false);
    ASSERT_TRUE(ns::writePropertyListFile(settingsPath, ns::Value(chosen)));
    std::string text = ns::readFile(settingsPath).value_or("");
    const size_t cut = text.rfind("<key>");
    ASSERT_GT(cut, text.find("<key>launchCorvaneHelperAtLogin</key>"));
    ASSERT_TRUE(ns::writeFileAtomically(settingsPath, text.substr(0, cut + 8)));

    const auto replies = run({"mailboxes", "log 5000"});
    std::vector<std::string> keywordMailboxes;
    for (const auto& box : replies[0]["result"].asArray())
        if (box["url"].stringValue().rfind("CVKeyword://", 0) == 0)
            keywordMailboxes.push_back(box["url"].stringValue());
    EXPECT_EQ(keywordMailboxes, (std::vector<std::string>{"CVKeyword://Preferred Keywords", "CVKeyword://Good"}));
    std::string log;
    for (const auto& line : replies[1]["result"].asArray()) log += line.stringValue() + "\n";
    for (const char* why : {R"("" is an empty keyword)", R"(" Lead" is a keyword with blanks or invisible characters)",
                            R"("Two\nlines" is a keyword holding a line break)"})
        EXPECT_TRUE(contains(
            log, "CorvaneKeywords.plist: an entry left out, as a script could not set it: " + std::string(why)))
            << why << "\n"
            << log;

    // The damaged file is set aside, and the file read again keeps the setting the user chose.
    std::vector<std::string> aside;
    for (const auto& name : ns::contentsOfDirectory(home_.path() + "/Library/Preferences"))
        if (name.rfind("quenbry.Corvane.plist.damaged-", 0) == 0) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ns::readFile(home_.path() + "/Library/Preferences/" + aside[0]).value_or(""), text.substr(0, cut + 8));
    EXPECT_TRUE(contains(log, "The settings file " + settingsPath + " is damaged")) << log;
    EXPECT_TRUE(contains(log, "it was set aside as " + settingsPath.substr(0, settingsPath.rfind('/') + 1) + aside[0]))
        << log;
    const auto read = ns::readPropertyListFile(settingsPath);
    ASSERT_TRUE(read && read->isDictionary());
    EXPECT_EQ((*read)["launchCorvaneHelperAtLogin"], ns::Value(false)) << ns::toJSON(*read);
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// A settings file that is a folder stores nothing: a setting is refused with why, and the log says
// so once, not at every read.
TEST_F(RefusedMisuseTest, ASettingsFileThatIsAFolderRefusesSettingsAndIsToldOnce) {
    const std::string settingsPath = home_.path() + "/Library/Preferences/quenbry.Corvane.plist";
    ASSERT_TRUE(ns::removeItem(settingsPath));
    ASSERT_TRUE(ns::createDirectory(settingsPath, false));
    const auto replies =
        run({R"(setting "recentKeywordsLimit" to 7)", "idle", R"(setting "recentKeywordsLimit" to 8)", "log 5000"});
    for (size_t i : {0u, 2u}) {
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << ns::toJSON(replies[i]);
        EXPECT_TRUE(contains(replies[i]["error"].stringValue(),
                             "the settings file " + settingsPath + " is not a file but a folder"))
            << ns::toJSON(replies[i]);
    }
    std::string log;
    for (const auto& line : replies[3]["result"].asArray()) log += line.stringValue() + "\n";
    size_t told = 0;
    for (size_t at = log.find(settingsPath + " is not a file"); at != std::string::npos;
         at = log.find(settingsPath + " is not a file", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << log;
    EXPECT_FALSE(contains(log, "could not be set aside")) << log;
    EXPECT_TRUE(std::filesystem::is_directory(settingsPath));
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace
