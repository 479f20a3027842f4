// What a person finds through mailctl with the bundle loaded: values a term does not take are refused
// and change nothing, menu choices that reach no one say so, help lists commands and terms, the
// library's mailboxes and messages are listed, and tags go out to an export and come back from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

// Each test sends mailctl lines through run() and reads the answers by position: replies[i]
// belongs to line i, "idle" included. Adding or removing a line therefore shifts the indices in
// the checks below it. A later run() in the same test is a new start of the host on the same home,
// which is how the tests tell stored values from values held in memory.
class TermsAndListsTest : public mailhosttest::SettledHomeTest {
protected:
    TermsAndListsTest() : SettledHomeTest("cv-terms-") {}
};

std::string errorOf(const ns::Value& reply) { return reply["error"].stringValue(); }
using mailhosttest::contains;

// The first run stores good values. The second sends the refused lines together with the reads
// that follow them, so a refused line that still wrote something would show up in those reads.
TEST_F(TermsAndListsTest, ValuesATermDoesNotTakeAreRefusedAndTheStoredOnesStay) {
    auto replies = run({"set \"corvane priority\" of message 4 to 2",
                        "set \"corvane due date\" of message 4 to \"2031-05-06\"", "idle"});
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);

    const std::string priorityTakes = "\"corvane priority\" takes an integer from 1 (very low) to 5 (urgent)";
    // Each line is paired with a piece of the error it must give. 2.7 would become the stored 2 if
    // it were cut to an integer, so there only the refusal itself tells the difference.
    // "2031-13-01" has the right shape but a thirteenth month, so the shape alone is not enough.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"set \"corvane priority\" of message 4 to 9", priorityTakes},
        {"set \"corvane priority\" of message 4 to 0", priorityTakes},
        {"set \"corvane priority\" of message 4 to 2.7", priorityTakes},
        {"set \"corvane priority\" of message 4 to \"high\"", priorityTakes},
        {"set \"corvane due date\" of message 4 to \"next week\"", "\"YYYY-MM-DD\" (local midnight)"},
        {"set \"corvane due date\" of message 4 to \"2031-13-01\"", "\"YYYY-MM-DD\" (local midnight)"},
        {"set \"corvane colour\" of message 4 to 1", "known: \"subject\","},
        {"get \"corvane colour\" of message 4", "\"corvane priority\""},
    };
    std::vector<std::string> lines;
    for (const auto& [line, expected] : refused) lines.push_back(line);
    // These three follow the eight refused lines, so "idle" answers at index 8, the priority at 9
    // and the due date at 10.
    lines.insert(lines.end(),
                 {"idle", "get \"corvane priority\" of message 4", "get \"corvane due date\" of message 4"});
    replies = run(lines);
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << refused[i].first;
        EXPECT_TRUE(contains(errorOf(replies[i]), refused[i].second))
            << refused[i].first << ": " << errorOf(replies[i]);
    }
    EXPECT_EQ(ns::toJSON(replies[refused.size() + 1]["result"]), "2");
    // The first 19 characters are the date and the time of day; whatever follows them is not
    // compared. A date given without a time is read back as midnight.
    EXPECT_EQ(replies[refused.size() + 2]["result"].stringValue().substr(0, 19), "2031-05-06 00:00:00");

    // And after a new start, from the tag database.
    replies = run({"idle", "get \"corvane priority\" of message 4"});
    EXPECT_EQ(ns::toJSON(replies[1]["result"]), "2");
}

TEST_F(TermsAndListsTest, MenuChoicesThatReachNoOneAnswerAnErrorThatSaysWhy) {
    // No line before these opens a window or selects a message, so the choices find no one to act
    // on. The first two items can be chosen but their action finds no taker; the last two are
    // refused earlier, as disabled.
    const auto replies =
        run({"menu \"Message\" \"Corvane\" \"Priority\" \"High\"", "menu \"Message\" \"Corvane\" \"Clear All Tags\"",
             "menu \"Edit\" \"Undo\"", "menu \"View\" \"Columns\""});
    // Entry i is the reason expected for line i above, so the two lists must stay in the same
    // order and of the same length.
    const std::vector<std::string> why{"did nothing: no window in front takes its action corvaneSubMenuItemAction:",
                                       "did nothing: no window in front takes its action corvaneClearAll:",
                                       "is disabled: nothing takes its action undo:", "is disabled: it has no action"};
    for (size_t i = 0; i < why.size(); ++i) {
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << i;
        EXPECT_TRUE(contains(errorOf(replies[i]), why[i])) << errorOf(replies[i]);
    }
}

TEST_F(TermsAndListsTest, HelpListsTheCommandsAndTheTermsWithWhatTheyTake) {
    const auto replies = run({"help"});
    ASSERT_TRUE(replies[0]["ok"].boolValue());
    const ns::Value& help = replies[0]["result"];
    // Each usage gets a closing line break, so a fragment that ends in "\n" must match up to the
    // end of a usage. The "get" fragment has none because its usage goes on after "of".
    std::string commands;
    for (const auto& usage : help["commands"].asArray()) commands += usage.stringValue() + "\n";
    for (const char* usage : {"mailboxes\n", "messages \"<mailbox>\"\n", "export tags \"<path>\"\n",
                              "import mailbox \"<path>\" | import tags \"<path>\"\n", "get \"<term>\" of"})
        EXPECT_TRUE(contains(commands, usage)) << usage << " in\n" << commands;
    // Keyed by term name. The count() checks come before the reads with [], because [] on a
    // std::map inserts an entry for a missing name and would make it look listed.
    std::map<std::string, ns::Value> terms;
    for (const auto& term : help["terms"]["message"]["properties"].asArray()) terms[term["term"].stringValue()] = term;
    for (const char* name : {"subject", "flag colour", "Corvane Keywords", "Corvane Project", "corvane due date",
                             "corvane note", "corvane priority"})
        EXPECT_TRUE(terms.count(name)) << name;
    EXPECT_EQ(terms["corvane priority"]["type"].stringValue(), "number");
    EXPECT_EQ(terms["corvane priority"]["accepts"].stringValue(),
              "an integer from 1 (very low) to 5 (urgent), or null to clear it");
    EXPECT_TRUE(contains(terms["corvane due date"]["accepts"].stringValue(), "\"YYYY-MM-DD\""));
    EXPECT_EQ(terms["Corvane Keywords"]["type"].stringValue(), "list of text");
    EXPECT_EQ(terms["message id"]["access"].stringValue(), "get");
    EXPECT_EQ(terms["flag colour"]["accepts"].stringValue(), "an integer from -1 (no flag) to 6");
    std::string messageCommands;
    for (const auto& command : help["terms"]["message"]["commands"].asArray())
        messageCommands += command.stringValue() + ";";
    // Joining the commands into one text checks their names, their order and that there are no
    // others, all in one comparison.
    EXPECT_EQ(messageCommands, "clear all tags;clear due date;");
}

TEST_F(TermsAndListsTest, MailboxesAndTheirMessagesAreListedWithTheirTags) {
    // Replies 0 to 2 answer the setup, 3 is the mailbox list, 4 the messages of INBOX, 5 an
    // unknown mailbox and 6 the command without its mailbox name.
    const auto replies =
        run({"set \"Corvane Keywords\" of message 2 to [\"Work\"]", "set \"corvane priority\" of message 2 to 4",
             "idle", "mailboxes", "messages \"INBOX\"", "messages \"Nowhere\"", "messages"});
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    // The library's mailboxes, then the tag mailboxes on show.
    std::vector<std::string> boxes;
    // This count is also the check on order: once it is above zero, a library mailbox that comes
    // later fails the expectation in the loop.
    size_t tagMailboxes = 0;
    for (const auto& box : replies[3]["result"].asArray()) {
        // A tag type above zero marks a tag mailbox. It is known by its address, which must equal
        // its persistent id, while a library mailbox must have an id above zero.
        if (box["tagType"].integerValue() > 0) {
            ++tagMailboxes;
            EXPECT_EQ(box["address"], box["persistentId"]) << ns::toJSON(box);
            continue;
        }
        EXPECT_EQ(tagMailboxes, 0u) << "a library mailbox after a tag mailbox: " << ns::toJSON(replies[3]);
        boxes.push_back(box["name"].stringValue() + ":" + std::to_string(box["messages"].integerValue()));
        EXPECT_GT(box["id"].integerValue(), 0);
    }
    // Each entry is the name and the message count, so "INBOX:5" is INBOX with five messages.
    // Comparing vectors fixes the order of the mailboxes too.
    EXPECT_EQ(boxes, (std::vector<std::string>{"INBOX:5", "Work:5"}));
    EXPECT_GT(tagMailboxes, 0u) << ns::toJSON(replies[3]);

    ASSERT_TRUE(replies[4]["ok"].boolValue()) << ns::toJSON(replies[4]);
    const ns::Array& inbox = replies[4]["result"].asArray();
    ASSERT_EQ(inbox.size(), 5u);
    for (size_t i = 0; i < inbox.size(); ++i) {
        // The listing runs by id from 1, so inbox[i] is message i + 1. The tag checks below rely
        // on it: inbox[1] is message 2, which was tagged above.
        EXPECT_EQ(inbox[i]["id"].integerValue(), static_cast<int64_t>(i + 1));
        EXPECT_FALSE(inbox[i]["subject"].stringValue().empty());
    }
    // The whole object is compared as text, so a tag that message 2 should not have fails here as
    // well as a missing one.
    EXPECT_EQ(ns::toJSON(inbox[1]["tags"]), R"({"Corvane Keywords":["Work"],"corvane priority":4})");
    // The generated store tags some messages in their files (message 1), others not at all (3).
    EXPECT_EQ(ns::toJSON(inbox[0]["tags"]["Corvane Keywords"]), R"(["Invoice","Follow up"])");
    EXPECT_EQ(ns::toJSON(inbox[2]["tags"]), "{}");
    EXPECT_EQ(errorOf(replies[5]), "no mailbox \"Nowhere\"");
    // "messages" without a mailbox name is refused; it does not fall back to listing some default
    // mailbox.
    EXPECT_FALSE(replies[6]["ok"].boolValue());
}

TEST_F(TermsAndListsTest, TagsGoOutToAnExportAndComeBackFromIt) {
    const std::string exported = home_.path() + "/tags.json";
    // toJSON of the path gives a quoted and escaped string, which is the form the export and
    // import commands take for a path.
    auto replies =
        run({"set \"Corvane Keywords\" of message 2 to [\"Work\",\"Home\"]",
             "set \"corvane priority\" of message 7 to 3", "idle", "export tags " + ns::toJSON(ns::Value(exported))});
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    EXPECT_EQ(replies[3]["result"]["path"].stringValue(), exported);
    // A file that cannot be read becomes empty text, which is not JSON, so the test stops at the
    // assertion below and does not use a missing value.
    auto file = ns::parseJSON(ns::readFile(exported).value_or(""));
    ASSERT_TRUE(file) << "the export is JSON";
    // Every tagged message is in it, the one tagged here among those tagged in their files.
    const size_t records = (*file)["tagdata"].asArray().size();
    std::string message2;
    for (const auto& entry : (*file)["tagdata"].asArray())
        if (entry["libId"].stringValue() == "2") message2 = ns::toJSON(entry["tags"]);
    // The export has its own key names: the term "Corvane Keywords" is written as
    // "corvaneKeyWords". The exact text also shows that message 2 has no other tag. If no record
    // had libId 2, the text would be empty and the comparison would fail.
    EXPECT_EQ(message2, R"({"corvaneKeyWords":["Work","Home"]})") << ns::toJSON(*file);

    // The tags change, then the export puts them back.
    replies = run({"do \"clear all tags\" message 2", "set \"corvane priority\" of message 7 to 5", "idle",
                   "import tags " + ns::toJSON(ns::Value(exported)), "get \"Corvane Keywords\" of message 2",
                   "get \"corvane priority\" of message 7"});
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    // All records are read, but "updated" is 2: a record whose tags equal what the message already
    // has is not counted as a change.
    EXPECT_EQ(ns::toJSON(replies[3]["result"]), R"({"records":)" + std::to_string(records) +
                                                    R"(,"skipped":0,"skippedValues":[],"unmatched":0,"updated":2})");
    EXPECT_EQ(ns::toJSON(replies[4]["result"]), R"(["Work","Home"])");
    EXPECT_EQ(ns::toJSON(replies[5]["result"]), "3");

    // An export of another library's messages matches none here, and the answer says so.
    const std::string foreign = home_.path() + "/foreign.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import below opens it.
    std::ofstream(foreign) << R"({"tagdata": [{"cvId": "AAAAAAAAAAAAAAAAAA", "tags": {"corvanePriority": 2}},)"
                           << R"( {"cvId": "BBBBBBBBBBBBBBBBBB", "tags": {"corvanePriority": 3}}]})";
    replies = run({"import tags " + ns::toJSON(ns::Value(foreign))});
    // Neither tag id belongs to a message here. The import still answers ok, with both records
    // under "unmatched" and none under "skipped", which is for values it would not take.
    EXPECT_EQ(ns::toJSON(replies[0]),
              R"({"ok":true,"result":{"records":2,"skipped":0,"skippedValues":[],"unmatched":2,"updated":0}})");

    // Refusals change nothing and say why.
    const std::string notExport = home_.path() + "/not-an-export.json";
    std::ofstream(notExport) << "{\"tags\": []}";
    // The cases cover a JSON file of the wrong kind, a missing file, a relative path, a folder
    // that does not exist, a missing argument and a wrong word after "export". As before, each
    // line goes with a part of its expected error.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"import tags " + ns::toJSON(ns::Value(notExport)), "is not a tag export"},
        {"import tags " + ns::toJSON(ns::Value(home_.path() + "/missing.json")),
         "cannot read " + home_.path() + "/missing.json: the file is missing"},
        {"import tags \"tags.json\"", "the path must be absolute"},
        // The folder that is missing is named, not left to the log.
        {"export tags " + ns::toJSON(ns::Value(home_.path() + "/no/such/folder/tags.json")),
         "tags not exported: cannot write " + home_.path() + "/no/such/folder/tags.json: there is no folder " +
             home_.path() + "/no/such/folder"},
        {"export tags", "expected a quoted string"},
        {"export mailbox \"/tmp/x\"", "expected \"tags\""},
    };
    std::vector<std::string> lines;
    for (const auto& [line, why] : refused) lines.push_back(line);
    // Sent last, so its reply stands at refused.size() and shows the tags after all the refusals
    // have run.
    lines.push_back("get \"Corvane Keywords\" of message 2");
    replies = run(lines);
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << refused[i].first;
        EXPECT_TRUE(contains(errorOf(replies[i]), refused[i].second))
            << refused[i].first << ": " << errorOf(replies[i]);
    }
    EXPECT_EQ(ns::toJSON(replies[refused.size()]["result"]), R"(["Work","Home"])");
    // The failed export leaves no file behind, and has not made the missing folders on its way.
    EXPECT_FALSE(ns::fileExists(home_.path() + "/no/such/folder/tags.json"));
}

// The colour an export brings is the message's own colour in the home it is imported into, as the
// tagging window makes it: its term and its list row show it, after a new start too.
TEST_F(TermsAndListsTest, AColourAnImportBringsIsTheMessagesOwnColour) {
    const std::string exported = home_.path() + "/tags.json";
    // The colour is set through the tagging window: select message 4, open the window, click a
    // colour and confirm with the key. "idle" comes before the export, and all six replies must be
    // ok before the file is used.
    auto replies = run({"select \"INBOX\" 4", "tag window", "click \"Tagging Window\" \"color-2\"", "key cmd+return",
                        "idle", "export tags " + ns::toJSON(ns::Value(exported))});
    for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);

    // Another home of the same messages, so of the same tag ids.
    cvtest::TestHome other("cv-terms-other-");
    const std::string mail = other.path() + "/Library/Mail";
    // Both mailboxes hold five messages, hence ten. The store has to be generated before the
    // bundle is installed into it, and the first starts have to settle before any command is sent
    // to this home.
    ASSERT_EQ(emlxgen::generate(mailhosttest::mailStoreOptions(mail)).size(), 10u);
    mailhosttest::installBundle(mail);
    ASSERT_TRUE(mailhosttest::settleFirstStarts(other.path()));
    // Gives a default Value when the list has no row for message 4, so the colour comparison that
    // uses it cannot match by accident.
    const auto rowOf4 = [](const ns::Value& list) {
        for (const auto& row : list["rows"].asArray())
            if (row["id"].integerValue() == 4) return row;
        return ns::Value();
    };
    // "list" comes after the select because it shows the rows of the mailbox selected before it.
    // The term and the row are two separate ways to the same colour, and both must give it.
    replies = mailhosttest::repliesAfterAccountsLoad(
        other.path(), {"import tags " + ns::toJSON(ns::Value(exported)), "get \"message colour\" of message 4",
                       "select \"INBOX\"", "list"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    // A lower bound, because the export holds other tagged messages as well and this test does not
    // fix how many of those change.
    EXPECT_GE(replies[0]["result"]["updated"].integerValue(), 1) << ns::toJSON(replies[0]);
    EXPECT_EQ(replies[1]["result"].stringValue(), "255,229,204") << ns::toJSON(replies[1]);
    EXPECT_EQ(rowOf4(replies[3]["result"])["messageColour"].stringValue(), "255,229,204") << ns::toJSON(replies[3]);

    // This start imports nothing, so the colour can only come from what the start before it
    // stored. There is one line fewer, so the list is now at index 2.
    replies = mailhosttest::repliesAfterAccountsLoad(
        other.path(), {"get \"message colour\" of message 4", "select \"INBOX\"", "list"});
    EXPECT_EQ(replies[0]["result"].stringValue(), "255,229,204") << ns::toJSON(replies[0]);
    EXPECT_EQ(rowOf4(replies[2]["result"])["messageColour"].stringValue(), "255,229,204") << ns::toJSON(replies[2]);
    // The second home was made by this test and not by the fixture, so the test ends its helpers
    // itself.
    EXPECT_TRUE(mailhosttest::endHelpersOf(other.path()));
}

// An export reads the tag database, not the records in memory: a set whose reply still waits for its
// commit while the next line runs is committed before the export reads. Lines sent together on one
// connection, and on several side by side, each find in their export the value they set just before.
TEST_F(TermsAndListsTest, AnExportHoldsTheChangesSetBeforeIt) {
    // The host is started here and not through run(), because several clients have to talk to the
    // same running host.
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    // Declared after the host and so destroyed before it, on every way out of the test, including
    // an ASSERT that returns early.
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    // The host must have finished setting up its accounts before the first set, so this is sent
    // alone and must succeed.
    ASSERT_EQ(mailhosttest::runMailctl(options, {"complete deferred account initialization"}).exitStatus, 0);
    // One shape of load: how many clients run side by side, and how many pairs of a set and an
    // export each of them sends.
    struct Round {
        int connections;
        int setsEach;
    };
    // First one connection with 12 pairs, which is 24 lines in a row, then four connections with 6
    // pairs each, sending at the same time.
    for (const Round round : {Round{1, 12}, Round{4, 6}}) {
        SCOPED_TRACE(std::to_string(round.connections) + " connections");
        // Unique across rounds, connections and sets: set 5 of connection 2 out of four is
        // "c4-2-5". A value left over from an earlier set or round can therefore not pass for the
        // one expected.
        auto value = [&](int connection, int set) {
            return "c" + std::to_string(round.connections) + "-" + std::to_string(connection) + "-" +
                   std::to_string(set);
        };
        // One file for each set, so later exports do not overwrite the one to be checked.
        auto exportPath = [&](int connection, int set) {
            return home_.path() + "/" + value(connection, set) + ".json";
        };
        std::vector<std::vector<std::string>> lines(static_cast<size_t>(round.connections));
        for (int c = 0; c < round.connections; ++c)
            for (int i = 0; i < round.setsEach; ++i) {
                // Connection c writes message c + 1 and no other, so clients that run side by side
                // do not change each other's keywords.
                lines[static_cast<size_t>(c)].push_back("set \"Corvane Keywords\" of message " + std::to_string(c + 1) +
                                                        " to [\"" + value(c, i) + "\"]");
                // Follows its set directly, with no "idle" between them. An "idle" here would give
                // the commit time to finish and the test would no longer check the order it is
                // about.
                lines[static_cast<size_t>(c)].push_back("export tags " + ns::toJSON(ns::Value(exportPath(c, i))));
            }
        // Through standard input, so each client sends its lines without waiting for their replies.
        std::vector<ns::TaskResult> runs(lines.size());
        {
            // Each thread writes its own element of runs, which has its full size before the first
            // thread starts, so no lock is needed and no element moves.
            std::vector<std::thread> clients;
            for (size_t c = 0; c < lines.size(); ++c)
                clients.emplace_back([&, c] {
                    // Each client needs its own copy of the options, as each has its own standard
                    // input.
                    ns::TaskOptions piped = options;
                    for (const auto& line : lines[c]) piped.stdinData += line + "\n";
                    runs[c] = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"--wait", "60"}, piped);
                });
            // All clients must be done before runs is read, and a std::thread destroyed without a
            // join would end the program.
            for (auto& client : clients) client.join();
        }
        for (int c = 0; c < round.connections; ++c) {
            const auto replies = mailhosttest::parseReplies(runs[static_cast<size_t>(c)].stdout);
            // One reply for each line, two for each set. The count is checked first, so that a
            // client that stopped early shows its output here.
            ASSERT_EQ(replies.size(), lines[static_cast<size_t>(c)].size()) << runs[static_cast<size_t>(c)].stdout;
            for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
            for (int i = 0; i < round.setsEach; ++i) {
                // Stays empty when the file is missing, is not JSON or has no record of this
                // message. The expected text is never empty, so each of those cases fails below.
                std::string exported;
                if (auto file = ns::parseJSON(ns::readFile(exportPath(c, i)).value_or("")))
                    for (const auto& entry : (*file)["tagdata"].asArray())
                        if (entry["libId"].stringValue() == std::to_string(c + 1))
                            exported = ns::toJSON(entry["tags"]["corvaneKeyWords"]);
                // Export i must hold the value of set i exactly: the value of set i - 1 would mean
                // a read before the commit, that of set i + 1 a read too late.
                EXPECT_EQ(exported, "[\"" + value(c, i) + "\"]") << exportPath(c, i);
            }
        }
    }
    // The host has to be told to quit before the wait, since nothing else here ends it. Its
    // helpers are ended after it has exited.
    ASSERT_EQ(mailhosttest::runMailctl(options, {"quit"}).exitStatus, 0);
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

// The library ids a reply lists: plain numbers, or messages with their "id".
std::set<int64_t> messagesOf(const ns::Value& list) {
    // Anything but an array gives the empty set, so an empty result alone does not prove that a
    // read worked. foundIn below therefore asks for an ok reply too.
    std::set<int64_t> ids;
    if (list.isArray())
        for (const auto& m : list.asArray()) ids.insert(m.isDictionary() ? m["id"].integerValue() : m.integerValue());
    return ids;
}

// Every command that answers from the tag database's rows sees a change set just before it on the
// same connection, whose reply may still be waiting for its commit when the read runs. Each case
// changes a message of its own, round by round, and reads it back at once.
TEST_F(TermsAndListsTest, ReadsOfTheTagDatabaseHoldTheChangesSetBeforeThem) {
    // The keyword list is written before the host starts, so that the host finds it there when it
    // loads.
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    // A tag mailbox and the keyword editor need their keyword in the list.
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Dune"}, {"preferred", true}},
                                                    ns::Dictionary{{"title", "Elm"}, {"preferred", true}}}));
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, mailhosttest::hostTaskOptions(home_.path()));
    mailhosttest::HostGuard guard(host);
    ASSERT_TRUE(host.launch());
    const ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
    ASSERT_EQ(mailhosttest::runMailctl(options, {"complete deferred account initialization"}).exitStatus, 0);

    // The keyword is pasted in without escaping, so it must contain no quotation mark or
    // backslash; the words used here are plain.
    auto leaf = [](const std::string& keyword) {
        return R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": ")" + keyword + "\"}";
    };
    // One command under test. In every round the keyword is set on the case's message, the read is
    // sent as the very next line, and holds() judges the read's reply.
    struct Case {
        std::string name;
        int message;
        std::vector<std::string> before;  // once, before the rounds
        // The round's keyword ("" in a round that clears the message's keywords), the read, and
        // whether its reply holds the round's change.
        std::function<std::string(int)> keyword;
        std::function<std::string(int)> read;
        std::function<bool(const ns::Value&, int)> holds;
    };
    // Set in even rounds, cleared in odd ones, so a read that misses the change answers the round before.
    auto everyOther = [](const std::string& keyword) {
        return [keyword](int round) { return round % 2 == 0 ? keyword : std::string(); };
    };
    // Even rounds expect the message in the list and odd rounds expect it gone. The ok check
    // matters in the odd rounds, where a refused read with no list would otherwise look right.
    // message and field are copied into the result, which outlives this call.
    auto foundIn = [](int message, auto field) {
        return [=](const ns::Value& reply, int round) {
            return reply["ok"].boolValue() && messagesOf(field(reply)).count(message) == (round % 2 == 0 ? 1u : 0u);
        };
    };
    // "tag query" answers with the ids themselves, while searches and selections put their
    // messages one level deeper. The two pickers let foundIn serve both shapes.
    auto result = [](const ns::Value& reply) { return reply["result"]; };
    auto listed = [](const ns::Value& reply) { return reply["result"]["messages"]; };
    // Gives a new word each round, as in "Fern0" to "Fern7", for reads where a word of an earlier
    // round could still turn up and must not count.
    auto numbered = [](const std::string& stem) { return [stem](int round) { return stem + std::to_string(round); }; };
    // Some of these functions refer to leaf by reference, so leaf has to live as long as the cases
    // do. Every case has a message number of its own, since all cases run against the same host
    // and database.
    const std::vector<Case> cases{
        {"search", 1, {}, everyOther("Amber"), [&](int) { return "search " + leaf("Amber"); }, foundIn(1, listed)},
        {"tag query",
         2,
         {},
         everyOther("Birch"),
         [&](int) { return "tag query " + leaf("Birch"); },
         foundIn(2, result)},
        {"select a smart mailbox",
         3,
         {"smart mailbox add \"Cedars\" " + leaf("Cedar")},
         everyOther("Cedar"),
         [](int) { return std::string("select \"Cedars\""); },
         foundIn(3, listed)},
        {"select a tag mailbox",
         4,
         {},
         everyOther("Dune"),
         [](int) { return std::string("select \"CVKeyword://Dune\""); },
         foundIn(4, listed)},
        {"keyword editor",
         5,
         {"keyword editor \"Elm\""},
         everyOther("Elm"),
         [](int) { return std::string("keyword editor state"); },
         [](const ns::Value& reply, int round) {
             // The spaces around the digit keep a count such as 10 or 11 from passing as 1. The
             // count is 1 in the rounds that set "Elm" and 0 in those that clear it.
             return contains(reply["result"]["count"].stringValue(), round % 2 == 0 ? " 1 " : " 0 ");
         }},
        {"suggest",
         6,
         {"select \"INBOX\""},
         numbered("Fern"),
         [](int round) { return "suggest \"Fern" + std::to_string(round) + "\""; },
         [](const ns::Value& reply, int round) {
             // The name must be this round's word in full, and the entry must be a keyword and not
             // a raw one, so a suggestion that just repeats the typed text is not enough.
             for (const auto& s : reply["result"]["suggestions"].asArray())
                 if (s["title"].stringValue() == "Keyword" && !s["raw"].boolValue() &&
                     s["name"].stringValue() == "Fern" + std::to_string(round))
                     return true;
             return false;
         }},
        {"search tokens",
         7,
         {"select \"INBOX\""},
         numbered("Gale"),
         [](int round) { return R"(search tokens [{"keyword": "Gale)" + std::to_string(round) + "\"}]"; },
         [=](const ns::Value& reply, int) {
             // The same answer is expected in every round, because the keyword searched for is new
             // each time: in round 3 message 7 is found by "Gale3", which no earlier round has
             // set.
             return reply["ok"].boolValue() && messagesOf(listed(reply)).count(7) == 1;
         }},
    };
    // Eight rounds give four that set and four that clear for the cases that take turns.
    constexpr int kRounds = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Through standard input, so that the client sends each line without waiting for the reply before.
        ns::TaskOptions piped = options;
        // The preparation comes first in the same input, so it runs once, on the connection that
        // the rounds then use.
        for (const auto& line : c.before) piped.stdinData += line + "\n";
        for (int round = 0; round < kRounds; ++round) {
            const std::string keyword = c.keyword(round);
            // An empty keyword is sent as "[]", which clears the list; [""] would be a list with
            // an empty keyword in it, which is something else.
            piped.stdinData += "set \"Corvane Keywords\" of message " + std::to_string(c.message) + " to " +
                               (keyword.empty() ? "[]" : "[\"" + keyword + "\"]") + "\n" + c.read(round) + "\n";
        }
        const ns::TaskResult run =
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"--wait", "60"}, piped);
        const auto replies = mailhosttest::parseReplies(run.stdout);
        // One reply for each preparation line and two for each round: 16 for "search", 17 for a
        // case with one line before. The indices below depend on this count.
        ASSERT_EQ(replies.size(), c.before.size() + 2 * kRounds) << run.stdout;
        for (size_t i = 0; i < c.before.size(); ++i)
            ASSERT_TRUE(replies[i]["ok"].boolValue()) << ns::toJSON(replies[i]);
        for (int round = 0; round < kRounds; ++round) {
            // The set's reply, with the read's reply right after it. With one preparation line,
            // round 3 has them at 7 and 8.
            const size_t at = c.before.size() + 2 * static_cast<size_t>(round);
            ASSERT_TRUE(replies[at]["ok"].boolValue()) << ns::toJSON(replies[at]);
            EXPECT_TRUE(c.holds(replies[at + 1], round)) << "round " << round << ": " << ns::toJSON(replies[at + 1]);
        }
    }
    ASSERT_EQ(mailhosttest::runMailctl(options, {"quit"}).exitStatus, 0);
    host.waitUntilExit();
    EXPECT_TRUE(mailhosttest::endHelpersOf(home_.path()));
}

}  // namespace

namespace {

TEST_F(TermsAndListsTest, TagLeavesAnswerTheirRowsAndTagMailboxesKeepTheirUserInfo) {
    const std::string quenbry = mail_ + "/Quenbry";
    ASSERT_TRUE(ns::createDirectory(quenbry, true));
    ASSERT_TRUE(ns::writePropertyListFile(quenbry + "/CorvaneKeywords.plist",
                                          ns::Array{ns::Dictionary{{"title", "Work"}, {"preferred", true}}}));
    // The order gives the indices used below: 2 to 7 are the tag queries, 8 to 11 deal with tag
    // mailboxes, 12 lists all mailboxes and 13 is the search. Neighbouring literals without a
    // comma form one line, so the search on two source lines is one command.
    const auto replies = run({
        "set \"Corvane Keywords\" of message 2 to [\"Zephyr\"]",
        "idle",
        R"(tag query {"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "zephyr"})",
        R"(tag query {"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Nobody"})",
        R"(tag query {"Header": "Corvane Due Date", "Qualifier": 6, "Expression": "1 days')) union select LibraryID from tagData --"})",
        R"(tag query {"Header": "Corvane Comment", "Qualifier": 0, "Expression": "x\" OR \"y"})",
        R"(tag query {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"})",
        R"(tag query {"Header": "Corvane KeyWord", "Qualifier": "3"})",
        "mailbox \"CVKeyword://Work\"",
        "set user info \"SortOrder\" of mailbox \"CVKeyword://Work\" to \"date-sent\"",
        "idle",
        "mailbox \"CVKeyword://Nobody\"",
        "mailboxes",
        R"(search {"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
        R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Zephyr"}, {"CriterionType": 29}]} log)",
    });
    // The keyword was stored as "Zephyr" and is asked for as "zephyr", so the query finds it
    // whatever its case.
    EXPECT_EQ(ns::toJSON(replies[2]["result"]), "[2]") << ns::toJSON(replies[2]);
    // A keyword no message holds matches nothing: an empty list, not null.
    EXPECT_EQ(ns::toJSON(replies[3]), R"({"ok":true,"result":[]})");
    // Hostile text is a value: nothing matches it and the tag data is as it was.
    EXPECT_EQ(ns::toJSON(replies[4]["result"]), "[]") << ns::toJSON(replies[4]);
    EXPECT_EQ(ns::toJSON(replies[5]["result"]), "[]") << ns::toJSON(replies[5]);
    // "tag query" takes criteria on tags only. A criterion on a flag is refused, although a search
    // takes one, as the smart mailbox test below shows.
    EXPECT_TRUE(contains(errorOf(replies[6]), "not a tag criterion")) << ns::toJSON(replies[6]);
    // The qualifier is given as the text "3". It is refused and not converted, while the number 3
    // is taken in the queries above.
    EXPECT_TRUE(contains(errorOf(replies[7]), "\"Qualifier\" must be a whole number")) << ns::toJSON(replies[7]);

    const ns::Value& work = replies[8]["result"];
    ASSERT_TRUE(replies[8]["ok"].boolValue()) << ns::toJSON(replies[8]);
    // A mailbox made from a keyword has tag type 1, and both its address and its full path are the
    // CVKeyword address.
    EXPECT_EQ(work["tagType"].integerValue(), 1);
    EXPECT_EQ(work["address"].stringValue(), "CVKeyword://Work");
    EXPECT_EQ(work["fullPath"].stringValue(), "CVKeyword://Work");
    EXPECT_TRUE(work["hasCorvaneCriteria"].boolValue());
    EXPECT_TRUE(replies[9]["ok"].boolValue()) << ns::toJSON(replies[9]);
    EXPECT_EQ(errorOf(replies[11]), "no mailbox \"CVKeyword://Nobody\"");
    for (const auto& box : replies[12]["result"].asArray()) {
        EXPECT_EQ(box["persistentId"], box["url"]);
        // A library mailbox has no tag type; a tag mailbox is listed by its address.
        if (box["id"].integerValue() > 0)
            EXPECT_EQ(box["tagType"].integerValue(), 0);
        else
            EXPECT_EQ(box["address"], box["url"]) << ns::toJSON(box);
    }

    // A search mixing a tag leaf with "not in the trash" finds the tagged message and logs its tree.
    ASSERT_TRUE(replies[13]["ok"].boolValue()) << ns::toJSON(replies[13]);
    // Of the two criteria, only the keyword narrows the result here, and only message 2 has it.
    const ns::Array& found = replies[13]["result"]["messages"].asArray();
    ASSERT_EQ(found.size(), 1u) << ns::toJSON(replies[13]);
    EXPECT_EQ(found[0]["id"].integerValue(), 2);
    EXPECT_FALSE(found[0]["subject"].stringValue().empty());
    const ns::Array& log = replies[13]["result"]["log"].asArray();
    // The size is asserted first because the log lines are then read by position, with the
    // compound criterion on the first.
    ASSERT_EQ(log.size(), 4u) << ns::toJSON(replies[13]);
    EXPECT_TRUE(contains(log[0].stringValue(), "Compound Criterion: (AND)"));
    // "Not in the trash" is answered as all messages but those of the trash.
    EXPECT_TRUE(contains(log[2].stringValue(), "NOT In Trash")) << log[2].stringValue();
    EXPECT_TRUE(contains(log[3].stringValue(), "1 messages (1 NOT ")) << log[3].stringValue();

    // Read straight from the file after the run, so this shows that the setting was saved and
    // under which key: the address of the mailbox, then the name of the setting.
    auto info = ns::readPropertyListFile(quenbry + "/CorvaneMailboxInfo.plist");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["CVKeyword://Work"]["SortOrder"].stringValue(), "date-sent");
    // A new start reads the keyword again, after the queries with quotes and SQL in their text
    // have been through the database.
    auto tags = run({"get \"Corvane Keywords\" of message 2"});
    EXPECT_EQ(ns::toJSON(tags[0]["result"]), R"(["Zephyr"])");
}

TEST_F(TermsAndListsTest, SmartMailboxesAgreeWithTheSearchAcrossARestart) {
    // Both criteria must hold. With the read status set below, this gives messages 2 and 7 and
    // leaves out 3, which is read: the flag criterion with this qualifier selects messages that
    // are not read.
    const std::string workUnread = R"({"Header": "Compound", "AllCriteriaMustBeSatisfied": true, "Criteria": [)"
                                   R"({"Header": "Corvane KeyWord", "Qualifier": 3, "Expression": "Work"},)"
                                   R"( {"Header": "Flag", "Qualifier": 7, "Expression": "MessageIsRead"}]})";
    // Replies 0 to 6 are the setup, 7 and 8 add the smart mailboxes, 9 and 10 run the same
    // criteria as a search and as a mailbox, 11 lists the mailboxes, and 12 and 13 are refused.
    auto first = run({
        "set \"Corvane Keywords\" of message 2 to [\"Work\"]",
        "set \"Corvane Keywords\" of message 3 to [\"Work\"]",
        "set \"Corvane Keywords\" of message 7 to [\"Work\"]",
        "set \"read status\" of message 2 to false",
        "set \"read status\" of message 3 to true",
        "set \"read status\" of message 7 to false",
        "idle",
        "smart mailbox add \"Work unread\" " + workUnread,
        "smart mailbox add \"Tagged\" in \"Folder\" {\"Header\": \"Corvane KeyWord\", \"Qualifier\": 3, "
        "\"Expression\": \"Work\"}",
        "search " + workUnread,
        "select \"Work unread\" 7",
        "smart mailboxes",
        "smart mailbox add \"Broken\" {\"Header\": 3}",
        "smart mailbox add \"\" {}",
    });
    // With a key the entries are objects and the id is read from that field; with nullptr the
    // entries are the ids. Sorting makes the comparison independent of the order in which the
    // messages are listed.
    auto ids = [](const ns::Value& list, const char* key) {
        std::vector<int64_t> out;
        for (const auto& v : list.asArray()) out.push_back(key ? v[key].integerValue() : v.integerValue());
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_TRUE(first[7]["ok"].boolValue()) << ns::toJSON(first[7]);
    ASSERT_TRUE(first[8]["ok"].boolValue()) << ns::toJSON(first[8]);
    // The id is given by the host, so it is kept to find the mailbox in its folder and to remove
    // it after the restart.
    const std::string tagged = first[8]["result"]["id"].stringValue();
    EXPECT_EQ(ids(first[9]["result"]["messages"], "id"), (std::vector<int64_t>{2, 7})) << ns::toJSON(first[9]);
    ASSERT_TRUE(first[10]["ok"].boolValue()) << ns::toJSON(first[10]);
    EXPECT_EQ(ids(first[10]["result"]["messages"], nullptr), (std::vector<int64_t>{2, 7})) << ns::toJSON(first[10]);
    const ns::Array& listed = first[11]["result"].asArray();
    // Two entries at the top level: the first mailbox and the folder. "Tagged" was added inside
    // "Folder", so it stands under the folder and not beside it.
    ASSERT_EQ(listed.size(), 2u) << ns::toJSON(first[11]);
    EXPECT_EQ(listed[0]["name"].stringValue(), "Work unread");
    EXPECT_EQ(listed[1]["name"].stringValue(), "Folder");
    ASSERT_EQ(listed[1]["mailboxes"].asArray().size(), 1u);
    EXPECT_EQ(listed[1]["mailboxes"].asArray()[0]["id"].stringValue(), tagged);
    EXPECT_TRUE(contains(errorOf(first[12]), "not a criterion")) << ns::toJSON(first[12]);
    EXPECT_EQ(errorOf(first[13]), "the name is empty");

    // After a restart the host reads its file: the same list, the same messages.
    auto second = run({
        "smart mailboxes",
        "select \"Work unread\"",
        "select \"Tagged\"",
        "smart mailbox remove \"" + tagged + "\"",
        "smart mailbox remove \"" + tagged + "\"",
    });
    // The list in the first run was taken before the two refused additions. That it is the same
    // after a restart also shows that those additions stored nothing.
    EXPECT_EQ(ns::toJSON(second[0]["result"]), ns::toJSON(first[11]["result"]));
    EXPECT_EQ(ids(second[1]["result"]["messages"], nullptr), (std::vector<int64_t>{2, 7})) << ns::toJSON(second[1]);
    // "Tagged" asks for the keyword alone, so message 3 belongs here although it is read.
    EXPECT_EQ(ids(second[2]["result"]["messages"], nullptr), (std::vector<int64_t>{2, 3, 7})) << ns::toJSON(second[2]);
    EXPECT_TRUE(second[3]["ok"].boolValue()) << ns::toJSON(second[3]);
    // The same removal was sent twice. The first one worked, so the second finds no such id and
    // has to say so.
    EXPECT_EQ(errorOf(second[4]), "no smart mailbox with the id \"" + tagged +
                                      "\"; remove takes a smart mailbox's id (\"smart mailboxes\" lists them)");
    auto third = run({"smart mailboxes"});
    // Removing the last mailbox of a folder keeps the folder: there are still two entries, the
    // second now empty. This is a third start, so the removal was saved.
    ASSERT_EQ(third[0]["result"].asArray().size(), 2u);
    EXPECT_TRUE(third[0]["result"].asArray()[1]["mailboxes"].asArray().empty()) << ns::toJSON(third[0]);
}

TEST_F(TermsAndListsTest, RulesAreWrittenToThePluginsFileAndReadFromItAfterARestart) {
    // Given without a "RuleId", so the host has to make one; the second rule below brings its own,
    // "R2".
    const std::string boss =
        R"({"RuleName": "boss", "Criteria": [{"Header": "From", "Qualifier": 0, "Expression": "boss"}],)"
        R"( "MarkFlagged": true})";
    // Replies 0 and 1 are the rules that are taken. Then come refusals for empty criteria (2), an
    // id already in use (3) and a header that is no text (4), then the changes of state (5 to 7)
    // and the list (8).
    auto first = run({
        "rule add " + boss,
        R"(rule add {"RuleId": "R2", "Active": false, "Criteria": [{"Header": "Subject", "Expression": "x"}],)"
        R"( "MarkRead": true})",
        R"(rule add {"RuleName": "nothing", "Criteria": []})",
        R"(rule add {"RuleId": "R2", "Criteria": [{"Header": "Subject", "Expression": "y"}], "MarkRead": true})",
        R"(rule add {"Criteria": [{"Header": 5}]})",
        "rule active \"R2\" true",
        "rule active \"R2\" maybe",
        "rule remove \"nope\"",
        "rules",
    });
    ASSERT_TRUE(first[0]["ok"].boolValue()) << ns::toJSON(first[0]);
    EXPECT_FALSE(first[0]["result"]["RuleId"].stringValue().empty());
    EXPECT_TRUE(first[1]["ok"].boolValue()) << ns::toJSON(first[1]);
    EXPECT_TRUE(contains(errorOf(first[2]), "needs \"Criteria\"")) << ns::toJSON(first[2]);
    EXPECT_EQ(errorOf(first[3]), "a rule \"R2\" exists");
    EXPECT_TRUE(contains(errorOf(first[4]), "not a criterion")) << ns::toJSON(first[4]);
    EXPECT_TRUE(first[5]["ok"].boolValue()) << ns::toJSON(first[5]);
    EXPECT_EQ(errorOf(first[6]), "active is true or false");
    EXPECT_EQ(errorOf(first[7]), "no rule \"nope\"");
    // Of five additions two were taken, so the three refused ones left nothing in the list.
    ASSERT_EQ(first[8]["result"].asArray().size(), 2u) << ns::toJSON(first[8]);

    const std::string quenbry = mail_ + "/Quenbry";
    auto file = ns::readPropertyListFile(quenbry + "/CorvaneInboxRules.plist");
    ASSERT_TRUE(file);
    ASSERT_EQ((*file)["rules"].asArray().size(), 2u);
    // Whether a rule is active is not written into the rule itself, although "R2" was added with
    // an "Active" value. It is kept by rule id in the file of active states read below.
    EXPECT_FALSE((*file)["rules"].asArray()[1].asDictionary().count("Active"));
    EXPECT_TRUE(ns::fileExists(quenbry + "/CorvaneInboxRules.plist.backup"));
    // The copy under SettingsSync must have the same content as the rules file itself.
    EXPECT_EQ(ns::readPropertyListFile(quenbry + "/SettingsSync/CorvaneInboxRules.plist"), file);
    auto states = ns::readPropertyListFile(quenbry + "/CorvaneInboxRulesActiveStates.plist");
    ASSERT_TRUE(states);
    // "R2" was added as inactive and then switched on, so the file must hold the later state.
    EXPECT_TRUE((*states)["R2"].boolValue());

    // The host's own rules file gone, the rules still come from the plug-in's.
    std::filesystem::remove(mail_ + "/V5/MailData/SyncedRules.plist");
    auto second = run({"rules"});
    const ns::Array& rules = second[0]["result"].asArray();
    ASSERT_EQ(rules.size(), 2u) << ns::toJSON(second[0]);
    EXPECT_EQ(rules[1]["RuleId"].stringValue(), "R2");
    // The list joins the two files again: the rule comes from the rules file and its state from
    // the file of active states.
    EXPECT_TRUE(rules[1]["Active"].boolValue());
}

}  // namespace

namespace {

TEST_F(TermsAndListsTest, ApplyRulesTagsTheSelectedMessagesThatMatchTheRules) {
    // The expression is written "photos, PART 3" and the subject is "Photos, part 3", so the match
    // must not depend on case. The three actions each set a different tag.
    const std::string rule =
        R"({"RuleName": "photos", "Criteria": [{"Header": "Subject", "Expression": "photos, PART 3"}],)"
        R"( "CorvaneAddKeywords": ["Urgent"], "CorvanePriority": 5, "CorvaneDueDateOffset": 2})";
    // The first "Apply Rules" comes after a selection of the mailbox alone, the second after
    // messages 4 and 5 are selected in it. One of those two matches the rule, so the other shows
    // that a message must match to be tagged.
    auto first = run({
        "rule add " + rule,
        "select \"INBOX\"",
        "menu \"Message\" \"Apply Rules\"",
        "select \"INBOX\" 4 5",
        "menu \"Message\" \"Apply Rules\"",
        "idle",
        "get \"subject\" of message 4",
        "get \"Corvane Keywords\" of message 4",
        "get \"corvane priority\" of message 4",
        "get \"corvane due date\" of message 4",
        "get \"subject\" of message 5",
        "get \"Corvane Keywords\" of message 5",
    });
    ASSERT_TRUE(first[0]["ok"].boolValue()) << ns::toJSON(first[0]);
    EXPECT_TRUE(contains(errorOf(first[2]), "did nothing: no messages selected")) << ns::toJSON(first[2]);
    ASSERT_TRUE(first[4]["ok"].boolValue()) << ns::toJSON(first[4]);
    EXPECT_EQ(first[6]["result"].stringValue(), "Photos, part 3");
    EXPECT_EQ(ns::toJSON(first[7]["result"]), R"(["Urgent"])");
    EXPECT_EQ(ns::toJSON(first[8]["result"]), "5");
    // The due date is counted from the day of the run, so the test checks only that there is one.
    EXPECT_FALSE(first[9]["result"].isNull()) << ns::toJSON(first[9]);
    // Checks the ground for the next expectation: message 5 has no keywords because its subject
    // does not match, not because it was passed over for some other reason.
    EXPECT_FALSE(contains(first[10]["result"].stringValue(), "part 3")) << "the other message does not match";
    EXPECT_EQ(ns::toJSON(first[11]["result"]), "[]");

    // Saved: a new start reads them from the tag database.
    auto second = run({"get \"Corvane Keywords\" of message 4", "get \"corvane priority\" of message 4"});
    EXPECT_EQ(ns::toJSON(second[0]["result"]), R"(["Urgent"])");
    EXPECT_EQ(ns::toJSON(second[1]["result"]), "5");
}

// An export edited by hand: the values the tags would not take are skipped, the messages keep their
// own, and the answer lists them and counts only the messages it changed.
TEST_F(TermsAndListsTest, AnImportSkipsValuesTheTagsWouldNotTakeAndSaysWhich) {
    const std::string exported = home_.path() + "/tags.json";
    auto replies =
        run({"set \"Corvane Keywords\" of message 2 to [\"Work\"]", "set \"corvane priority\" of message 7 to 3",
             "idle", "export tags " + ns::toJSON(ns::Value(exported))});
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    auto file = ns::parseJSON(ns::readFile(exported).value_or(""));
    ASSERT_TRUE(file);
    ns::Array records = (*file)["tagdata"].asArray();
    // From library id to tag id. The import's reply names a skipped record by its tag id, while
    // the test chooses its messages by library id.
    std::map<std::string, std::string> tagIDs;
    for (auto& entry : records) {
        // A copy, so the changes reach the list only through the assignment at the end of the
        // loop. Records other than those of messages 2 and 7 are left as exported and so bring no
        // change.
        ns::Dictionary record = entry.asDictionary();
        // Message 2 gets one good keyword and one empty one, which makes the whole list unfit.
        // Message 7 gets a priority out of range together with a good project, so one value of its
        // record can still be used.
        if (record["libId"].stringValue() == "2")
            record["tags"] =
                ns::Value(ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("Work"), ns::Value("")})}});
        else if (record["libId"].stringValue() == "7")
            record["tags"] = ns::Value(
                ns::Dictionary{{"corvanePriority", ns::Value(int64_t{9})}, {"corvaneProject", ns::Value("Garden")}});
        else
            continue;
        tagIDs[record["libId"].stringValue()] = record["cvId"].stringValue();
        entry = ns::Value(record);
    }
    // Both records must have been found and edited; otherwise the counts below would be about
    // another file.
    ASSERT_EQ(tagIDs.size(), 2u) << ns::toJSON(*file);
    // Starts from the exported object, so whatever else stands beside "tagdata" in the file is
    // kept.
    ns::Dictionary edited = file->asDictionary();
    edited["tagdata"] = ns::Value(records);
    ASSERT_TRUE(ns::writeFileAtomically(exported, ns::toJSON(ns::Value(edited))));

    replies = run({"import tags " + ns::toJSON(ns::Value(exported)), "get \"Corvane Keywords\" of message 2",
                   "get \"corvane priority\" of message 7", "get \"Corvane Project\" of message 7"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    const ns::Value& result = replies[0]["result"];
    // The one changed message is 7, through its project. Message 2 keeps what it had.
    EXPECT_EQ(result["updated"].integerValue(), 1) << ns::toJSON(result);
    // Message 2's record has no value left to import: it is skipped whole as well.
    EXPECT_EQ(result["skipped"].integerValue(), 3) << ns::toJSON(result);
    std::map<std::string, ns::Value> skipped;
    for (const auto& skip : result["skippedValues"].asArray()) {
        // The map holds one entry for each record, and message 2 has two. Leaving out "tags" keeps
        // the entry that names the value refused.
        if (skip["key"].stringValue() != "tags") skipped[skip["record"].stringValue()] = skip;
        EXPECT_FALSE(skip["why"].stringValue().empty()) << ns::toJSON(skip);
    }
    EXPECT_EQ(skipped[tagIDs["2"]]["key"].stringValue(), "corvaneKeyWords") << ns::toJSON(result);
    // The refused value is reported in full, with the good keyword in it: the import does not take
    // "Work" out of the list and drop the rest.
    EXPECT_EQ(ns::toJSON(skipped[tagIDs["2"]]["value"]), R"(["Work",""])");
    EXPECT_EQ(skipped[tagIDs["7"]]["key"].stringValue(), "corvanePriority") << ns::toJSON(result);
    EXPECT_EQ(ns::toJSON(skipped[tagIDs["7"]]["value"]), "9");
    EXPECT_EQ(ns::toJSON(replies[1]["result"]), R"(["Work"])");
    // Message 7 takes the new project and still keeps priority 3, so a skipped value leaves its
    // own tag alone even when the rest of the record is used.
    EXPECT_EQ(ns::toJSON(replies[2]["result"]), "3");
    EXPECT_EQ(replies[3]["result"].stringValue(), "Garden");
}

// A record the import cannot use changes nothing and is listed: one whose every value is refused
// (an unknown key) is not taken for an empty one, which clears; tags that are no object, and a
// second record of a tag id, are listed too. An empty object still clears, as a record's tags
// replace the message's whole.
TEST_F(TermsAndListsTest, AnImportRecordThatCannotBeUsedChangesNothingAndIsListed) {
    const std::string exported = home_.path() + "/tags.json";
    auto replies =
        run({"set \"Corvane Keywords\" of message 2 to [\"Work\"]", "set \"corvane priority\" of message 7 to 3",
             "set \"Corvane Keywords\" of message 4 to [\"Home\"]", "idle",
             "export tags " + ns::toJSON(ns::Value(exported)), "get \"corvane priority\" of message 2"});
    ASSERT_TRUE(replies[4]["ok"].boolValue()) << ns::toJSON(replies[4]);
    // Whatever priority message 2 has before the import, it must have the same after it, so the
    // value is read here and not written into the test.
    const std::string priorityOf2 = ns::toJSON(replies[5]["result"]);
    auto file = ns::parseJSON(ns::readFile(exported).value_or(""));
    ASSERT_TRUE(file);
    std::map<std::string, ns::Dictionary> byMessage;
    for (const auto& entry : (*file)["tagdata"].asArray())
        byMessage[entry["libId"].stringValue()] = entry.asDictionary();
    ASSERT_TRUE(byMessage.count("2") && byMessage.count("7") && byMessage.count("4")) << ns::toJSON(*file);
    // Takes the exported entry, with the tag id that ties it to its message, and replaces just its
    // tags. The ids used must be in byMessage, as asserted above, and the text must be valid JSON,
    // as the parse result is used unchecked.
    auto record = [&](const std::string& id, const char* tags) {
        ns::Dictionary entry = byMessage[id];
        entry["tags"] = *ns::parseJSON(tags);
        return ns::Value(entry);
    };
    // In order: an unknown key, tags that are a list, an empty object that clears message 4, a
    // second record for message 4 and a second one for message 2. The last is refused although the
    // first record of message 2 could not be used either.
    const ns::Array records{record("2", R"({"a":1})"), record("7", "[1]"), record("4", "{}"),
                            record("4", R"({"corvanePriority":5})"), record("2", R"({"corvanePriority":4})")};
    ns::Dictionary edited = file->asDictionary();
    edited["tagdata"] = ns::Value(records);
    ASSERT_TRUE(ns::writeFileAtomically(exported, ns::toJSON(ns::Value(edited))));

    replies = run({"import tags " + ns::toJSON(ns::Value(exported)), "get \"Corvane Keywords\" of message 2",
                   "get \"corvane priority\" of message 2", "get \"corvane priority\" of message 7",
                   "get \"Corvane Keywords\" of message 4", "get \"corvane priority\" of message 4"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    const ns::Value& result = replies[0]["result"];
    // Only message 4 changed (cleared by its empty record); nothing is counted as unmatched.
    EXPECT_EQ(result["updated"].integerValue(), 1) << ns::toJSON(result);
    EXPECT_EQ(result["unmatched"].integerValue(), 0) << ns::toJSON(result);
    std::vector<std::string> listed;  // entry:key
    for (const auto& skip : result["skippedValues"].asArray()) {
        // "entry" counts the records in the file from 1. Record 1 is listed twice, as "1:a" for
        // the unknown key and "1:tags" because nothing of it was left; record 3 is missing from
        // the list because it was used.
        listed.push_back(std::to_string(skip["entry"].integerValue()) + ":" + skip["key"].stringValue());
        EXPECT_FALSE(skip["why"].stringValue().empty()) << ns::toJSON(skip);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"1:a", "1:tags", "2:tags", "4:cvId", "5:cvId"})) << ns::toJSON(result);
    EXPECT_EQ(result["skipped"].integerValue(), 5);
    EXPECT_EQ(ns::toJSON(replies[1]["result"]), R"(["Work"])");
    // Neither record of message 2 counted, so the 4 in its second record has not been taken.
    EXPECT_EQ(ns::toJSON(replies[2]["result"]), priorityOf2);
    EXPECT_EQ(ns::toJSON(replies[3]["result"]), "3");
    // The empty object cleared the keyword "Home", and the null below shows that priority 5 from
    // the second record of message 4 was not added afterwards.
    EXPECT_EQ(ns::toJSON(replies[4]["result"]), "[]");
    EXPECT_TRUE(replies[5]["result"].isNull()) << ns::toJSON(replies[5]);
}

// Every value is checked as its scripting term checks it, type and range: a value of the wrong kind
// is skipped like one out of range, and the message keeps its own. A file that is no export at all
// is refused with its cause, not taken for a file of another kind.
TEST_F(TermsAndListsTest, AnImportChecksTheKindOfEveryValueAndNamesWhatBreaksAFile) {
    const std::string exported = home_.path() + "/tags.json";
    auto replies =
        run({"set \"Corvane Keywords\" of message 2 to [\"Work\"]", "set \"corvane priority\" of message 7 to 3",
             "idle", "export tags " + ns::toJSON(ns::Value(exported))});
    ASSERT_TRUE(replies[3]["ok"].boolValue()) << ns::toJSON(replies[3]);
    auto file = ns::parseJSON(ns::readFile(exported).value_or(""));
    ASSERT_TRUE(file);
    // Each record's tags as the file gives them, and which keys must be skipped (each record's
    // keywords and priority among them, so messages 2 and 7 keep theirs whichever records these are).
    const std::vector<std::pair<std::string, std::vector<std::string>>> edits{
        {R"({"corvaneKeyWords":{"a":1},"corvanePriority":true,"corvaneAnnotation":42,"corvaneDueDate":1e308,)"
         R"("corvaneProject":{"name":"Garden"}})",
         {"corvaneAnnotation", "corvaneDueDate", "corvaneKeyWords", "corvanePriority", "corvaneProject", "tags"}},
        {R"({"corvaneKeyWords":[[["a"]]],"corvanePriority":2.5})", {"corvaneKeyWords", "corvanePriority", "tags"}},
        {R"({"corvaneKeyWords":[1e308,{},null],"corvanePriority":"3","corvaneProject":"","corvaneAnnotation":" "})",
         {"corvaneAnnotation", "corvaneKeyWords", "corvanePriority", "corvaneProject", "tags"}},
    };
    ns::Array records = (*file)["tagdata"].asArray();
    // The edits go to the first records of the file, whichever messages those are, so there must
    // be at least as many records as edits.
    ASSERT_GE(records.size(), edits.size()) << ns::toJSON(*file);
    std::map<std::string, std::vector<std::string>> expected;  // tag id → keys skipped
    for (size_t i = 0; i < edits.size(); ++i) {
        ns::Dictionary record = records[i].asDictionary();
        record["tags"] = *ns::parseJSON(edits[i].first);
        expected[record["cvId"].stringValue()] = edits[i].second;
        records[i] = ns::Value(record);
    }
    ns::Dictionary edited = file->asDictionary();
    edited["tagdata"] = ns::Value(records);
    ASSERT_TRUE(ns::writeFileAtomically(exported, ns::toJSON(ns::Value(edited))));

    replies = run({"import tags " + ns::toJSON(ns::Value(exported)), "get \"Corvane Keywords\" of message 2",
                   "get \"corvane priority\" of message 7"});
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << ns::toJSON(replies[0]);
    std::map<std::string, std::vector<std::string>> skipped;
    for (const auto& skip : replies[0]["result"]["skippedValues"].asArray()) {
        // Keys are collected in the order of the reply, and the comparison below is exact, so the
        // expected lists must name them in that order, with "tags" last.
        skipped[skip["record"].stringValue()].push_back(skip["key"].stringValue());
        EXPECT_FALSE(skip["why"].stringValue().empty()) << ns::toJSON(skip);
    }
    // Comparing whole maps also fails when a value of an untouched record is skipped, since its
    // tag id is not expected.
    EXPECT_EQ(skipped, expected) << ns::toJSON(replies[0]["result"]);
    EXPECT_EQ(ns::toJSON(replies[1]["result"]), R"(["Work"])");
    EXPECT_EQ(ns::toJSON(replies[2]["result"]), "3");

    // Files that are no export, each refused with its cause; the tags stay.
    const std::vector<std::pair<std::string, std::string>> broken{
        {std::string("{\"tagdata\":[\"\xff\"]}"), "is not UTF-8 at byte 14"},
        {std::string("{\"tagdata\":[]}\0", 15), "is not JSON: a NUL byte at byte 15"},
        {std::string(100000, '[') + std::string(100000, ']'), "is not JSON: nested too deeply"},
        {R"({"tagdata":[{"cvId":"a","tags":{"corvanePriority":1)", "is not JSON: it ends too early"},
        {R"({"tagdata":[{"cvId":"a","tags":{"corvanePriority":1e400}}]})", "is not JSON: a number is out of range"},
        {R"([{"tagdata":[]}])", "is not a tag export: no JSON object with a \"tagdata\" list"},
    };
    // Bytes are counted from 1 in the errors: in the first file 13 characters come before the bad
    // one, hence byte 14. In the second, 14 characters of good JSON are followed by a NUL, hence
    // byte 15; the length is passed so that the string keeps that NUL.
    std::vector<std::string> lines;
    for (size_t i = 0; i < broken.size(); ++i) {
        const std::string path = home_.path() + "/broken-" + std::to_string(i) + ".json";
        // Binary mode writes the bytes as they are, the bad byte and the NUL included. The file is
        // closed at the end of the statement, before any import reads it.
        std::ofstream(path, std::ios::binary) << broken[i].first;
        lines.push_back("import tags " + ns::toJSON(ns::Value(path)));
    }
    // Placed after the broken files, so its reply at broken.size() shows the keywords once all of
    // them have been refused.
    lines.push_back("get \"Corvane Keywords\" of message 2");
    replies = run(lines);
    for (size_t i = 0; i < broken.size(); ++i) {
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << broken[i].second;
        // The error must name the file and then the cause, so that with several files it is clear
        // which one was refused and why.
        EXPECT_TRUE(
            contains(errorOf(replies[i]), home_.path() + "/broken-" + std::to_string(i) + ".json " + broken[i].second))
            << errorOf(replies[i]);
    }
    EXPECT_EQ(ns::toJSON(replies[broken.size()]["result"]), R"(["Work"])");
}

}  // namespace
