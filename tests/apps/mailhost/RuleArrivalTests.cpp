// New mail meets the rules: "receive" puts message files into a local account's INBOX and the
// host's router applies the rules in use to them, with the plug-in's tag actions saved before the
// answer (tag row, message file) and kept across a restart.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

// Writes message files and rules into a settled home, drives the host with command lists and
// compares its replies with what lies on disk. Replies are matched to commands by index. Each
// further run() in a test is a new host session, so what it reports has to come from stored data
// and not from the memory of the session before. The generated store starts with five messages in
// the INBOX and five in "Work", and the counts in the checks build on that.
class RuleArrivalTest : public mailhosttest::SettledHomeTest {
protected:
    RuleArrivalTest() : SettledHomeTest("cv-arrival-") {}

    // The name serves as file name, as the local part of the Message-ID and in the body, so two
    // messages need two names; a repeated name overwrites the earlier file. The stream is a
    // temporary that closes at the end of its statement, so the file is complete before its path
    // is handed out.
    std::string messageFile(const std::string& name, const std::string& from, const std::string& subject) {
        const std::string path = home_.path() + "/" + name;
        std::ofstream(path) << "From: " << from << "\nTo: me@example.org\nSubject: " << subject << "\nMessage-ID: <"
                            << name << "@example.org>\nDate: Mon, 7 Dec 2026 09:00:00 +0000\n\n"
                            << "Body of " << name << ".\n";
        return path;
    }

    // The message file of a library id (its ".emlx" under the mail folder), "" when there is none.
    std::string libraryFile(int64_t id) const {
        const std::string name = std::to_string(id) + ".emlx";
        // The tree is walked as a whole because the folder that holds the file depends on the
        // mailbox. The full file name is compared, so id 1 does not match "11.emlx".
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mail_ + "/V5"))
            if (entry.path().filename() == name) return entry.path().string();
        return "";
    }
};

// Quotes a path as one command argument. Nothing is escaped, so the text itself must not contain a
// double quote.
std::string q(const std::string& text) { return "\"" + text + "\""; }

TEST_F(RuleArrivalTest, ReceivedMailIsTaggedByTheMatchingRuleBeforeTheAnswer) {
    // The adjacent raw strings join into one line of JSON, since each command is a single script
    // line. The criterion looks at the sender, which is what separates the two messages below.
    const std::string rule =
        R"({"RuleName": "from boss", "Criteria": [{"Header": "From", "Expression": "boss@example.org"}],)"
        R"( "CorvaneAddKeywords": ["Urgent"], "CorvanePriority": 5, "CorvaneDueDateOffset": 2})";
    const std::string boss = messageFile("boss.eml", "The Boss <boss@example.org>", "Quarterly figures");
    const std::string other = messageFile("other.eml", "A Friend <friend@example.org>", "Lunch");
    auto first = run({"rule add " + rule, "receive \"Local\" " + q(boss) + " " + q(other)});
    ASSERT_TRUE(first[0]["ok"].boolValue()) << ns::toJSON(first[0]);
    ASSERT_TRUE(first[1]["ok"].boolValue()) << ns::toJSON(first[1]);
    const ns::Array& received = first[1]["result"]["received"].asArray();
    ASSERT_EQ(received.size(), 2u) << ns::toJSON(first[1]);
    // Ids are taken in the order the paths were given: index 0 is boss.eml, which the rule
    // matches, and index 1 is other.eml, which it does not.
    const std::string tagged = std::to_string(received[0].integerValue());
    const std::string untagged = std::to_string(received[1].integerValue());

    // Saved when the answer came: the tag row and the message file's tag headers.
    const auto rows =
        cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db",
                           "SELECT coalesce(tags, '') FROM tagdata WHERE LibraryID = " + tagged, SQLITE_OPEN_READONLY);
    // Exactly one row must exist for the id. The query's coalesce turns a NULL into empty text, so
    // a row without tags fails at the search for the keyword with a readable message.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0].find("Urgent"), std::string::npos) << rows[0][0];
    std::string file;
    ASSERT_TRUE(ns::fileExists(libraryFile(received[0].integerValue())));
    {
        std::ifstream in(libraryFile(received[0].integerValue()));
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The headers end at the first blank line. An .emlx file begins with a line holding a byte
    // count, so even the first header follows a newline and the search for a newline plus the
    // header name can find it at the top.
    const std::string headers = file.substr(0, file.find("\n\n"));
    EXPECT_NE(headers.find("\nX-Corvane: "), std::string::npos) << headers;
    EXPECT_NE(headers.find("Subject: Quarterly figures"), std::string::npos) << headers;

    // After a restart, from the tag database: the rule's tags on the boss's message only.
    auto second =
        run({"get \"Corvane Keywords\" of message " + tagged, "get \"corvane priority\" of message " + tagged,
             "get \"corvane due date\" of message " + tagged, "get \"Corvane Keywords\" of message " + untagged,
             "get \"subject\" of message " + untagged, "rules"});
    EXPECT_EQ(ns::toJSON(second[0]["result"]), R"(["Urgent"])");
    EXPECT_EQ(ns::toJSON(second[1]["result"]), "5");
    // The rule gives an offset of 2 and not a fixed date, so the test asks just for a due date to
    // be there.
    EXPECT_FALSE(second[2]["result"].isNull()) << ns::toJSON(second[2]);
    EXPECT_EQ(ns::toJSON(second[3]["result"]), "[]");
    EXPECT_EQ(second[4]["result"].stringValue(), "Lunch");
    ASSERT_EQ(second[5]["result"].asArray().size(), 1u) << "the rule comes back from the plug-in's file";
}

// Sends five commands that fail for different reasons and then lists the INBOX in the same
// session. The third pairs a readable file with a missing one: the readable one must not be
// delivered either, so a refusal covers the whole command.
TEST_F(RuleArrivalTest, ReceiveRefusesWhatItCannotDeliverAndAddsNothing) {
    const std::string good = messageFile("good.eml", "someone@example.org", "Fine");
    // A folder with a message file's name exists on disk but cannot be read as a message, which is
    // a different case from the missing path.
    std::filesystem::create_directories(home_.path() + "/folder.eml");
    auto replies =
        run({"receive \"Nobody\" " + q(good), "receive \"Local\" \"relative.eml\"",
             "receive \"Local\" " + q(good) + " " + q(home_.path() + "/missing.eml"),
             "receive \"Local\" " + q(home_.path() + "/folder.eml"), "receive \"Local\"", "messages \"INBOX\""});
    const std::vector<std::string> why{"no account \"Nobody\" with an INBOX", "the path must be absolute",
                                       "cannot read", "cannot read", "usage: receive"};
    // The bound is the number of expected reasons, 5, so the sixth reply, the listing, stays out
    // of the loop.
    for (size_t i = 0; i < why.size(); ++i) {
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
        std::string error = replies[i]["error"].stringValue();
        EXPECT_NE(error.find(why[i]), std::string::npos) << i << ": " << ns::toJSON(replies[i]);
        for (char& c : error) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(error.find(why[i], error.find(why[i]) + 1), std::string::npos) << i << " says it twice: " << error;
    }
    ASSERT_TRUE(replies[5]["ok"].boolValue()) << ns::toJSON(replies[5]);
    EXPECT_EQ(replies[5]["result"].asArray().size(), 5u) << "nothing was added to the INBOX";
}

// Goes through three states in order: the rule's mailbox exists, then it has been renamed, then
// the rules file cannot be written. Each stage builds on the store the one before left behind.
TEST_F(RuleArrivalTest, ARuleMovesReceivedMailWithItsTagsAndRefusedRuleWritesChangeNothing) {
    const std::string rule = R"({"RuleId": "R1", "Criteria": [{"Header": "Subject", "Expression": "invoice"}],)"
                             R"( "CorvaneProject": "Bills", "Mailbox": "Work"})";
    const std::string invoice = messageFile("invoice.eml", "shop@example.org", "Your invoice");
    auto replies =
        run({"rule add " + rule, "receive \"Local\" " + q(invoice), "messages \"Work\"", "messages \"INBOX\""});
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    const ns::Array& work = replies[2]["result"].asArray();
    // Five generated messages plus the moved one make 6, and the newcomer is listed last. Since
    // work is a reference, its checks have to come before replies is assigned anew.
    ASSERT_EQ(work.size(), 6u) << ns::toJSON(replies[2]);
    EXPECT_EQ(work.back()["subject"].stringValue(), "Your invoice");
    EXPECT_NE(ns::toJSON(work.back()["tags"]).find("Bills"), std::string::npos) << ns::toJSON(work.back());
    EXPECT_EQ(replies[3]["result"].asArray().size(), 5u) << "moved out of the INBOX";

    // The rule's mailbox gone: the message is received all the same, and the failed move is a
    // warning beside it (a caller who repeats a failure would receive it twice).
    const std::string second = messageFile("invoice2.eml", "shop@example.org", "Another invoice");
    // The rename leaves the rule pointing at a name that no longer exists. The message then stays
    // where it was received, so the INBOX goes from 5 to 6.
    replies = run({"rename mailbox \"Work\" to \"Done\"", "receive \"Local\" " + q(second), "messages \"INBOX\""});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[1]["result"]["received"].asArray().size(), 1u) << ns::toJSON(replies[1]);
    EXPECT_EQ(replies[1]["warning"].stringValue(),
              "received 1 message, but a rule's action failed: a rule's mailbox \"Work\" does not exist");
    EXPECT_EQ(replies[2]["result"].asArray().size(), 6u) << ns::toJSON(replies[2]);

    // The plug-in's rules file cannot be replaced (a folder in its place): the rule commands say so
    // and the rules in use stay as they were.
    const std::string file = mail_ + "/Quenbry/CorvaneInboxRules.plist";
    // The file has to go first, as a folder cannot be created under its name. The inner "blocked"
    // folder keeps that folder from being empty, so it cannot be replaced by a file or removed by
    // a plain delete.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file + "/blocked");
    // A tag action the plug-in could not carry out is refused before anything is written.
    replies = run({R"(rule add {"RuleId": "R3", "Criteria": [{"Header": "Subject", "Expression": "x"}],)"
                   R"( "CorvaneAddKeywords": [""]})",
                   R"(rule add {"RuleId": "R2", "Criteria": [{"Header": "Subject", "Expression": "x"}],)"
                   R"( "MarkFlagged": true})",
                   "rule active \"R1\" false", "rules"});
    // This error speaks of the value and not of writing: the empty keyword is found before the
    // blocked file matters. The next two commands are well formed and so get as far as the write.
    EXPECT_EQ(
        replies[0]["error"].stringValue(),
        R"("CorvaneAddKeywords" takes a list of keywords, none empty or blank, nor with blanks around it, a line break )"
        R"(or a control character; "" is an empty keyword.)");
    EXPECT_EQ(replies[1]["error"].stringValue(), "the rules could not be written; see the log");
    EXPECT_EQ(replies[2]["error"].stringValue(), "the rules could not be written; see the log");
    // One rule in the list shows that R2 was not added, and its Active value shows that switching
    // R1 off had no effect.
    ASSERT_EQ(replies[3]["result"].asArray().size(), 1u) << ns::toJSON(replies[3]);
    EXPECT_TRUE(replies[3]["result"].asArray()[0]["Active"].boolValue());
}

TEST_F(RuleArrivalTest, ApplyRulesTagsMessagesBroughtInByAnImport) {
    const std::string mbox = home_.path() + "/Imported.mbox";
    // In an mbox file a line starting with "From " and no colon opens a message; the "From:" line
    // after it is the header the rule reads. The blank line before the second separator closes the
    // first message.
    std::ofstream(mbox) << "From boss@example.org Mon Dec  7 09:00:00 2026\nFrom: boss@example.org\n"
                           "Subject: Budget\nMessage-ID: <budget@example.org>\n\nNumbers.\n\n"
                           "From friend@example.org Mon Dec  7 10:00:00 2026\nFrom: friend@example.org\n"
                           "Subject: Lunch\nMessage-ID: <lunch@example.org>\n\nNoon?\n";
    const std::string rule = R"({"Criteria": [{"Header": "From", "Expression": "boss@"}], "CorvanePriority": 4})";
    auto first = run({"rule add " + rule, "import mailbox " + q(mbox), "messages \"Imported\""});
    ASSERT_TRUE(first[1]["ok"].boolValue()) << ns::toJSON(first[1]);
    const ns::Array& imported = first[2]["result"].asArray();
    ASSERT_EQ(imported.size(), 2u) << ns::toJSON(first[2]);
    // Ids are sorted by subject, so the order in which the import lists its messages does not
    // matter. The joined text starts with a space and can follow the mailbox name directly: ids 11
    // and 12 would give " 11 12".
    std::string ids, boss, friendly;
    for (const auto& m : imported) {
        const std::string id = std::to_string(m["id"].integerValue());
        ids += " " + id;
        (m["subject"].stringValue() == "Budget" ? boss : friendly) = id;
    }
    // An import routes nothing: the rule applies when the person chooses Apply Rules.
    auto second = run({"get \"corvane priority\" of message " + boss, "select \"Imported\"" + ids,
                       "menu \"Message\" \"Apply Rules\"", "get \"corvane priority\" of message " + boss,
                       "get \"corvane priority\" of message " + friendly});
    // The priority is read once before the menu command and once after it, so the change from null
    // to 4 can be put down to Apply Rules. The friend's message is selected too and stays null
    // because its sender does not match.
    EXPECT_TRUE(second[0]["result"].isNull()) << ns::toJSON(second[0]);
    ASSERT_TRUE(second[2]["ok"].boolValue()) << ns::toJSON(second[2]);
    EXPECT_EQ(ns::toJSON(second[3]["result"]), "4");
    EXPECT_TRUE(second[4]["result"].isNull()) << ns::toJSON(second[4]);
}

}  // namespace
