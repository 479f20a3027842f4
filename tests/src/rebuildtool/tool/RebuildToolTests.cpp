// The built rebuild tool run as a child process on generated mail folders: its progress lines in
// order, its exit status and the rows it wrote.
#include "corvane/BuildPaths.h"
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "src/database/DisembodiedMessage.h"
#include "src/rebuildtool/CVRebuildTool.h"
#include "tests/src/rebuildtool/RebuildTestSupport.h"

// POSIX leaves this declaration to the program. toolEnvironment walks the array, which ends with a
// null pointer.
extern char** environ;

namespace rebuildtest {
namespace {

// Filled from ns::Task::run in RebuildToolTest::run, and by hand in runHeldAtFirstLine, which sets
// launched, signalled, exitStatus and the two texts but not timedOut.
struct ToolRun {
    ns::TaskResult result;
    std::vector<std::string> lines;  // standard output cut at "\n" (a final empty piece dropped)
};

// std::getline yields nothing after a final "\n", but an empty line in front of it is kept:
// "recoveryCount: 0\n\n" gives "recoveryCount: 0" and "". That is why a full run's list ends with
// an empty string.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Adds the running of the tool to the home fixture. Tests lay out mail files first and then call
// rebuild() for the usual arguments or run() for their own. Both pass through wrapper_, so a
// wrapper set early in a test holds for each later run of that test.
class RebuildToolTest : public RebuildHomeTest {
public:
    // This process's environment with HOME at the test's home and the given entries.
    std::map<std::string, std::string> toolEnvironment(const std::map<std::string, std::string>& extraEnv = {}) const {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // Cut at the first "=", so a value may itself contain "=". An entry without one is
            // left out.
            auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // HOME points the child at the test's folders instead of those of the user running the
        // tests. The order matters: extraEnv is merged last, so a test can still override HOME or
        // bring back the erased variable.
        env["HOME"] = home_;
        // Dropped so that a setting in the calling shell does not reach the tool; some tests
        // compare the whole of standard error or its first characters.
        env.erase("CORVANE_SYSLOG_STDERR");
        for (auto& [k, v] : extraEnv) env[k] = v;
        return env;
    }

    ToolRun run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extraEnv = {}) {
        ns::TaskOptions options;
        options.env = toolEnvironment(extraEnv);
        // A bound in seconds for a tool that hangs. The test with the FIFO checks timedOut, so
        // there a hang shows up as a failure instead of blocking the suite.
        options.timeoutSeconds = 300;
        ToolRun out;
        std::string tool = std::string(CORVANE_BINARY_DIR) + "/bin/CVRebuildTool";
        if (wrapper_.empty()) {
            out.result = ns::Task::run(tool, arguments, options);
        } else {
            // The wrapper's first entry becomes the program, and its other entries come before the
            // tool's path and arguments: setpriv, its options, "--", the tool, then "-options",
            // "0" and so on.
            std::vector<std::string> wrapped(wrapper_.begin() + 1, wrapper_.end());
            wrapped.push_back(tool);
            wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
            out.result = ns::Task::run(wrapper_[0], wrapped, options);
        }
        // EXPECT and not ASSERT, because the fatal form returns without a value and so works only
        // in void functions. The caller gets the result even when the launch failed.
        EXPECT_TRUE(out.result.launched) << out.result.error.message;
        out.lines = splitLines(out.result.stdout);
        return out;
    }
    // threads: the launch argument -CVRebuildThreads when not empty.
    ToolRun rebuild(const std::string& options = "0", const std::map<std::string, std::string>& extraEnv = {},
                    const std::string& threads = "") {
        // The mail folder is the one argument without an option name and stands last. Tests that
        // need another order or a missing part build their own list for run().
        std::vector<std::string> arguments{"-options", options, "-db", database_, mailFolder_};
        // Inserted at the front, so a call with threads "8" passes -CVRebuildThreads 8 -options 0
        // -db and the rest.
        if (!threads.empty()) arguments.insert(arguments.begin(), {"-CVRebuildThreads", threads});
        return run(arguments, extraEnv);
    }

    std::vector<std::string> wrapper_;  // program and arguments the tool is started through

    // Makes later runs unable to bypass file permissions, as an ordinary user's process. As root,
    // the tool is started through setpriv without the two capabilities that let root read anything;
    // false when that is not possible here.
    bool runWithoutPermissionBypass() {
        // An ordinary user is bound by file modes already, so no wrapper is set.
        if (::geteuid() != 0) return true;
        if (::access("/usr/bin/setpriv", X_OK) != 0) return false;
        // When root executes a program, its capabilities are limited by the bounding set. Taking
        // the two out there therefore holds for the tool that setpriv starts. The "--" ends
        // setpriv's own options, so the tool's arguments are not taken for them.
        wrapper_ = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
        return true;
    }

    // Must come before the run that is to use the list. The path lies under home_, which the tool
    // gets as HOME. A failed ASSERT here leaves only this helper: the test goes on without the
    // list, though it is marked as failed.
    void writeKeywordList(const ns::Array& keywords) {
        std::string folder = ns::appendPathComponent(home_, "Library/Mail/Quenbry");
        ASSERT_TRUE(ns::createDirectory(folder, true));
        ASSERT_TRUE(
            ns::writePropertyListFile(ns::appendPathComponent(folder, "CorvaneKeywords.plist"), ns::Value(keywords)));
    }
};

ns::Dictionary keywordEntry(const std::string& title, int64_t source) {
    return {{"title", ns::Value(title)}, {"source", ns::Value(source)}};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The closing lines of a run that restored nothing. The last entry is the empty line made by the
// second "\n" of the output. Tests with messages append this list to their expected progress
// lines.
const std::vector<std::string> kEmptyRunLines = {"progressComplete", "recoveryCount: 0", ""};

// A folder without messages gives an empty database, said in a warning; the tool leaves nothing
// beside the database (its lock, a first-reading mark).
TEST_F(RebuildToolTest, EmptyFolderWritesOnlyTheClosingLines) {
    ToolRun r = rebuild();
    EXPECT_EQ(r.result.exitStatus, 0);
    EXPECT_FALSE(r.result.signalled);
    // The whole text is compared, not the split lines, so the exact line ends are pinned down here
    // as well. No progressMaxValue line appears when there is nothing to read.
    EXPECT_EQ(r.result.stdout, "progressComplete\nrecoveryCount: 0\n\n");
    EXPECT_TRUE(contains(r.result.stderr, "Warning: no message files (.emlx) under " + mailFolder_)) << r.result.stderr;
    EXPECT_FALSE(ns::fileExists(database_ + ".lock"));
    EXPECT_FALSE(ns::fileExists(database_ + kCVFirstReadingMarkSuffix));
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), "0");
    // The properties are written even though there are no rows.
    EXPECT_EQ(scalar(database_, "select value from properties where key = 'databaseUUID'"), kUUID);
    EXPECT_EQ(scalar(database_, "select value from properties where key = 'version'"), "12");
}

// An earlier tag database, or an empty file, at the path is replaced.
TEST_F(RebuildToolTest, ReplacesAnExistingTagDatabaseAtTheDatabasePath) {
    ASSERT_EQ(rebuild().result.exitStatus, 0);
    ASSERT_EQ(scalar(database_, "select count(*) from tagdata"), "0");
    generate({"INBOX"}, 3);
    ToolRun r = rebuild();
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.stderr;
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), "3");
    // Leaves a file of zero bytes at the path. The tool must take that as replaceable, while a
    // file with other contents is refused in
    // PathsThatWouldLoseDataStopTheRunBeforeAnythingIsRemoved.
    ASSERT_TRUE(ns::writeFileAtomically(database_, ""));
    r = rebuild();
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.stderr;
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), "3");
}

TEST_F(RebuildToolTest, OneMailboxOfMoreThan2000FilesIsWrittenAcrossTwoTransactions) {
    auto messages = generate({"INBOX"}, 2600, 1, 0.2);
    ToolRun r = rebuild();
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.stderr;

    std::vector<std::string> expected = {"progressMaxValue: 2600", "progressValue: 0",
                                         "progressMessage: INBOX (2600 Messages)"};
    // A value line comes after each 250 files: 250, 500 and so on to 2500 make ten lines. The rest
    // of 100 files is reported once by the closing 2600.
    for (int n = 250; n <= 2500; n += 250) expected.push_back("progressValue: " + std::to_string(n));
    expected.push_back("progressValue: 2600");
    expected.insert(expected.end(), kEmptyRunLines.begin(), kEmptyRunLines.end());
    EXPECT_EQ(r.lines, expected);

    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), "2600");
    size_t tagged = 0, gmail = 0;
    // The expected counts come from the generated messages themselves, so the checks hold however
    // the tags happened to be spread. Tags in the header or in the property list make a message
    // tagged, and one with both counts once.
    for (const auto& m : messages) {
        tagged += (m.headerTags || m.plistTags) ? 1 : 0;
        // The reader parses the property list only when it holds tags.
        gmail += (m.gmailID && m.plistTags) ? 1 : 0;
    }
    // An untagged message stores an empty string, not null, so this condition splits the tagged
    // from the untagged rows.
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata where tags != ''"), std::to_string(tagged));
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata where GMailMsgID != 0"), std::to_string(gmail));
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata where length(CorvaneID) = 18"), "2600");
    // Message 2600 is the last of the second transaction.
    EXPECT_EQ(scalar(database_, "select messageID from tagdata where LibraryID = 2600"), messages.back().messageID);
}

TEST_F(RebuildToolTest, OneAndEightReaderThreadsWriteTheSameRowsAndProgressLines) {
    // Without a keyword list entry for "Urgent", the label check at the end of the test would have
    // nothing to find. The messages spell it "urgent", and the label must take the list's
    // spelling.
    writeKeywordList({keywordEntry("Urgent", 4)});
    generate({"INBOX"}, 2600, 1, 0.2);
    {
        emlxgen::Options options;
        options.outputFolder = mailFolder_;
        options.mailboxes = {"Archive", "Sent"};
        options.messagesPerMailbox = 300;
        // Keeps these 600 messages clear of INBOX's ids 1 to 2600 and of the hand-made 9000 and
        // 9100. An accidental overlap would replace rows and spoil the total.
        options.firstLibraryID = 5001;
        options.gmailShare = 0.5;
        options.partialShare = 0.1;
        options.seed = 7;
        ns::Error error;
        ASSERT_FALSE(emlxgen::generate(options, &error).empty()) << error.message;
    }
    // A library id met twice in one mailbox (the later file wins), a file that cannot be read and a
    // name that is no library id.
    ns::Dictionary urgent{{"corvaneKeyWords", ns::Value(ns::Array{"urgent"})}};
    // Both names stand for library id 9100, so the two files compete for one row. Only the second
    // carries tags and a Gmail id, which makes the winner visible in tagdata and in GmailLabels.
    writeMessage("Sent", {.name = "9100.emlx", .messageID = "<first@example.org>"});
    writeMessage("Sent",
                 {.name = "9100.partial.emlx", .messageID = "<again@example.org>", .plistTags = urgent, .gmailID = 77});
    // A message file whose contents do not parse. It gives no row, but the run still ends with
    // status 0, unlike a file that the system refuses to open.
    ASSERT_TRUE(emlxgen::writeFixtureFile(messagesFolder("Sent") + "/9000.emlx", "no length line"));
    writeMessage("Sent", {.name = "draft.emlx", .messageID = "<draft@example.org>"});

    // Each query sorts its rows, so the comparison does not depend on the order in which SQLite
    // returns them. The properties are compared too, so none of them may differ between two runs
    // over the same files.
    const char* const tables[] = {
        "select * from tagdata order by LibraryID",        "select * from Keywords order by LibraryID, keyword",
        "select * from GmailLabels order by GMailMsgID",   "select * from Projects order by LibraryID, project",
        "select LibraryID, Note from Notes order by 1, 2", "select * from DueDates order by LibraryID, date",
        "select * from ICalUids order by LibraryID, uid",  "select * from properties order by key"};
    std::map<std::string, ToolRun> runs;
    std::map<std::string, std::vector<std::vector<std::vector<std::string>>>> contents;
    for (const std::string threads : {"1", "8"}) {
        // Each run writes a database of its own. The fixture's path stays changed after the loop,
        // so the single checks further down read the file of the run with eight threads.
        database_ = ns::appendPathComponent(home_, "Rebuilt-" + threads + ".db");
        runs[threads] = rebuild("0", {}, threads);
        ASSERT_EQ(runs[threads].result.exitStatus, 0) << runs[threads].result.stderr;
        // Appended in the order of the tables array, so equal positions in the two lists hold the
        // same query's rows.
        for (const char* sql : tables) contents[threads].push_back(rows(database_, sql));
    }
    EXPECT_EQ(runs["1"].lines, runs["8"].lines);
    EXPECT_EQ(contents["1"], contents["8"]);
    // Equal lists could also both be empty or lack the mailbox, so one known line is looked for in
    // addition.
    EXPECT_NE(std::find(runs["8"].lines.begin(), runs["8"].lines.end(), "progressMessage: INBOX (2600 Messages)"),
              runs["8"].lines.end());
    // 2600 in INBOX, 600 in Archive and Sent, and one for 9100. The unparsable 9000.emlx and
    // draft.emlx add nothing.
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), "3201");
    EXPECT_EQ(scalar(database_, "select messageID from tagdata where LibraryID = 9100"), "<again@example.org>");
    // Id 77 belongs to the later of the two files for 9100, so this row also shows that the
    // secondary tables follow the winning file.
    EXPECT_EQ(column(database_, "select label from GmailLabels where GMailMsgID = 77"),
              std::vector<std::string>{"Urgent"});
}

TEST_F(RebuildToolTest, TwoMailboxesWriteTagsAndEverySecondaryTable) {
    // "Work" and "WORK" differ only in case. Message 2 has the keyword "work" and a Gmail id, so
    // its label shows which entry is chosen.
    writeKeywordList({ns::Value(keywordEntry("Work", 4)), ns::Value(keywordEntry("WORK", 4)),
                      ns::Value(keywordEntry("Urgent", 4)), ns::Value(keywordEntry("home", 17))});
    const ns::Date due{790000000};  // whole seconds
    // One day after due, one hour after that, and two days after due. Four distinct values show
    // which date ended up in which row.
    const ns::Date taskDue{790086400}, taskDone{790090000}, eventStart{790172800};

    // The path is kept because the expected CorvaneID is computed from the file itself further
    // down.
    std::string onePath =
        writeMessage("INBOX", {.name = "1.emlx",
                               .messageID = "<one@example.org>",
                               .plistTags = ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"Urgent", "home"})},
                                                           {"corvaneProject", ns::Value("Alpha")},
                                                           {"corvanePriority", ns::Value(4)},
                                                           {"corvaneAnnotation", ns::Value("call back")},
                                                           {"corvaneDueDate", ns::Value(due)}}});
    // The header's keywords replace the property list's; its other keys stay.
    writeMessage("INBOX", {.name = "2.emlx",
                           .messageID = "<two@example.org>",
                           .headerTags = ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"work"})}},
                           .plistTags = ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"old"})},
                                                       {"corvaneProject", ns::Value("P")}},
                           .gmailID = 777});
    // Given without angle brackets and without tags. The stored messageID is expected with the
    // brackets, and the tags as an empty string.
    writeMessage("INBOX", {.name = "3.emlx", .messageID = "plain@example.org"});
    // The completion date makes this task a finished one, which is what completionState 1 stands
    // for in the row expected below.
    ns::Dictionary task{
        {"uid", ns::Value("t1")}, {"dueDate", ns::Value(taskDue)}, {"completionDate", ns::Value(taskDone)}};
    ns::Dictionary event{{"uid", ns::Value("e1")}, {"startDate", ns::Value(eventStart)}};
    // A partial file with two projects, a task and an event, so one message has to give several
    // rows in the secondary tables. The mailbox name also takes a non-ASCII letter through the
    // progress output.
    std::string tenPath = writeMessage(
        "Entwürfe", {.name = "10.partial.emlx",
                     .messageID = "<ten@example.org>",
                     .plistTags = ns::Dictionary{{"corvaneProject", ns::Value(ns::Array{"P1", "P2"})},
                                                 {"corvaneICalToDos", ns::Value(ns::Array{ns::Value(task)})},
                                                 {"corvaneICalEvents", ns::Value(ns::Array{ns::Value(event)})}}});

    ToolRun r = rebuild();
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.stderr;
    // Mailboxes come in the byte order of their folder paths.
    std::vector<std::string> expected = {"progressMaxValue: 4",
                                         "progressValue: 0",
                                         "progressMessage: Entwürfe (1 Messages)",
                                         "progressValue: 1",
                                         "progressMessage: INBOX (3 Messages)",
                                         "progressValue: 4"};
    expected.insert(expected.end(), kEmptyRunLines.begin(), kEmptyRunLines.end());
    EXPECT_EQ(r.lines, expected);

    auto tagdata = rows(database_,
                        "select LibraryID, GMailMsgID, priority, notes, messageID, serverTagState, length(CorvaneID) "
                        "from tagdata order by LibraryID");
    std::vector<std::vector<std::string>> expectedTagdata = {
        {"1", "0", "4", "call back", "<one@example.org>", "0", "18"},
        {"2", "777", "<null>", "<null>", "<two@example.org>", "0", "18"},
        {"3", "0", "<null>", "<null>", "<plain@example.org>", "0", "18"},
        {"10", "0", "<null>", "<null>", "<ten@example.org>", "0", "18"},
    };
    EXPECT_EQ(tagdata, expectedTagdata);

    // The id is computed again from the file through DisembodiedMessage, so the tool and the
    // library code must agree on it. One whole and one partial message file are covered.
    for (auto [id, path] : {std::pair{"1", onePath}, std::pair{"10", tenPath}})
        EXPECT_EQ(scalar(database_, std::string("select CorvaneID from tagdata where LibraryID = ") + id),
                  DisembodiedMessage::initWithPath(path)->corvaneId());

    // The stored tags hold the merged result: "work" from the header has replaced "old", while the
    // project is taken from the property list.
    ns::Dictionary stored =
        dictionaryWithCorvaneJSON(scalar(database_, "select tags from tagdata where LibraryID = 2"));
    EXPECT_EQ(ns::Value(stored["corvaneKeyWords"]), ns::Value(ns::Array{"work"}));
    EXPECT_EQ(ns::Value(stored["corvaneProject"]), ns::Value("P"));
    EXPECT_EQ(scalar(database_, "select tags from tagdata where LibraryID = 3"), "");
    ns::Dictionary first = dictionaryWithCorvaneJSON(scalar(database_, "select tags from tagdata where LibraryID = 1"));
    // The date has to come back unchanged from its JSON form.
    EXPECT_EQ(ns::Value(first["corvaneDueDate"]), ns::Value(due));

    using Rows = std::vector<std::vector<std::string>>;
    // SQLite's default order compares bytes, so "Urgent" with its capital letter comes before
    // "home". Here the keywords keep the message's own spelling; the keyword list is applied to
    // the Gmail labels.
    EXPECT_EQ(rows(database_, "select LibraryID, keyword from Keywords order by LibraryID, keyword"),
              (Rows{{"1", "Urgent"}, {"1", "home"}, {"2", "work"}}));
    // Spelled as in the keyword list, first entry wins; none for a message without a Gmail id.
    EXPECT_EQ(rows(database_, "select GMailMsgID, label from GMailLabels"), (Rows{{"777", "Work"}}));
    EXPECT_EQ(rows(database_, "select LibraryID, project from Projects order by LibraryID, project"),
              (Rows{{"1", "Alpha"}, {"2", "P"}, {"10", "P1"}, {"10", "P2"}}));
    EXPECT_EQ(rows(database_, "select libraryID, note from Notes"), (Rows{{"1", "call back"}}));
    // DueDates holds whole Unix seconds, so the expected dates are converted and their fraction is
    // cut off before they become text.
    auto unix = [](ns::Date d) { return std::to_string(static_cast<int64_t>(d.toUnix())); };
    // A message's own due date, a task's due date and an event's start each give a row. The task's
    // completion date gives none.
    EXPECT_EQ(rows(database_, "select LibraryID, date from DueDates order by LibraryID, date"),
              (Rows{{"1", unix(due)}, {"10", unix(taskDue)}, {"10", unix(eventStart)}}));
    // Type 0 is the task and type 1 the event. The completed task has completionState 1 and the
    // event 0.
    EXPECT_EQ(rows(database_, "select LibraryID, uid, type, completionState from IcalUIDs order by type"),
              (Rows{{"10", "t1", "0", "1"}, {"10", "e1", "1", "0"}}));
}

// The new database is filled before some of its indexes are made: they must all be there at the end,
// as the schema makes them, and a library id met twice must still replace its secondary rows.
TEST_F(RebuildToolTest, ALibraryIDMetTwiceKeepsTheLaterRowAndTheDatabaseHasEveryIndex) {
    // Mailbox A is read before B, so its row is the one to be replaced. It has a project and a
    // note that B's message lacks: those rows must be deleted, as no newer value would overwrite
    // them.
    writeMessage("A", {.name = "5.emlx",
                       .messageID = "<first@example.org>",
                       .plistTags = ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"old"})},
                                                   {"corvaneProject", ns::Value("Old")},
                                                   {"corvanePriority", ns::Value(2)},
                                                   {"corvaneAnnotation", ns::Value("old note")}}});
    writeMessage("B", {.name = "5.emlx",
                       .messageID = "<second@example.org>",
                       .plistTags = ns::Dictionary{{"corvaneKeyWords", ns::Value(ns::Array{"new"})},
                                                   {"corvanePriority", ns::Value(5)}}});
    ToolRun r = rebuild();
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.stderr;

    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(rows(database_, "select LibraryID, priority, messageID from tagdata"),
              (Rows{{"5", "5", "<second@example.org>"}}));
    EXPECT_EQ(rows(database_, "select LibraryID, keyword from Keywords"), (Rows{{"5", "new"}}));
    // Both tables would still hold a row for id 5 if only the row in tagdata were replaced.
    EXPECT_EQ(scalar(database_, "select count(*) from Projects"), "0");
    EXPECT_EQ(scalar(database_, "select count(*) from Notes"), "0");

    std::vector<std::string> expected;
    // Taken by value because the statement is edited below; the schema's own text stays as it is.
    for (std::string statement : CVDBSchema::indexStatements()) {
        // SQLite keeps the statement without its "IF NOT EXISTS".
        statement.replace(statement.find("IF NOT EXISTS "), 14, "");
        expected.push_back(statement);
    }
    // std::sort orders strings by bytes, as SQLite's default collation does in the query below, so
    // the two lists line up.
    std::sort(expected.begin(), expected.end());
    // The indexes SQLite makes by itself for primary keys and unique columns have no SQL text.
    // They are left out because the schema's list does not name them.
    EXPECT_EQ(column(database_, "select sql from sqlite_master where type = 'index' and sql is not null order by sql"),
              expected);
    // Among other things this check compares each index with its table, which matters for indexes
    // made after the rows were written.
    EXPECT_EQ(scalar(database_, "pragma integrity_check"), "ok");
}

TEST_F(RebuildToolTest, RestoresUntaggedFilesFromAnOlderDatabaseWithoutChangingIt) {
    ns::Dictionary oldOne{{"corvaneKeyWords", ns::Value(ns::Array{"Restored"})}};
    ns::Dictionary oldTwo{{"corvaneProject", ns::Value("ByMessageID")}};
    ns::Dictionary own{{"corvaneProject", ns::Value("Own")}};
    // These first versions of the files exist to fill the older database. Writing the same names
    // again below replaces them, so the second run sees the files without their earlier tags.
    writeMessage("INBOX", {.name = "1.emlx", .messageID = "<one@example.org>", .plistTags = oldOne});
    writeMessage("INBOX", {.name = "2.emlx", .messageID = "two@example.org", .plistTags = oldTwo});
    writeMessage("INBOX", {.name = "3.emlx", .messageID = "<three@example.org>", .plistTags = oldOne});
    ASSERT_EQ(rebuild().result.exitStatus, 0);
    std::string older = ns::appendPathComponent(home_, "Older.db");
    // Moved away rather than copied, so the second run starts without a database at its -db path
    // and reads the first one through -restorePath.
    ASSERT_TRUE(ns::moveItem(database_, older));
    // Kept to compare the whole file afterwards: reading from the older database must not alter a
    // byte of it.
    std::string olderBytes = ns::readFile(older).value_or("");

    // The tags are lost from the files: 1 keeps its headers (same tag id), 2 gets another subject
    // (another tag id) and keeps its Message-ID, 3 has tags of its own.
    writeMessage("INBOX", {.name = "1.emlx", .messageID = "<one@example.org>"});
    writeMessage("INBOX", {.name = "2.emlx", .messageID = "<two@example.org>", .subject = "Changed"});
    writeMessage("INBOX", {.name = "3.emlx", .messageID = "<three@example.org>", .plistTags = own});
    writeMessage("INBOX", {.name = "4.emlx", .messageID = "<four@example.org>"});

    ToolRun r = run({"-options", "14", "-restorePath", older, "-db", database_, mailFolder_});
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.stderr;
    // The next check indexes from the end of the list, so a shorter one must stop the test here.
    ASSERT_GE(r.lines.size(), 2u);
    // The last line is the empty one, so the count stands second from the end. It is 2 for files 1
    // and 2: file 3 has tags of its own, and the older database knows nothing of file 4.
    EXPECT_EQ(r.lines[r.lines.size() - 2], "recoveryCount: 2");

    auto tagsOf = [&](int id) {
        return dictionaryWithCorvaneJSON(
            scalar(database_, "select tags from tagdata where LibraryID = " + std::to_string(id)));
    };
    EXPECT_EQ(tagsOf(1), oldOne);
    EXPECT_EQ(tagsOf(2), oldTwo);
    EXPECT_EQ(tagsOf(3), own);
    EXPECT_TRUE(tagsOf(4).empty());
    // Restored tags fill the secondary tables as well. One row is left, from message 1, since the
    // older keyword of message 3 must not come back over its own project.
    EXPECT_EQ(column(database_, "select keyword from Keywords"), std::vector<std::string>{"Restored"});
    EXPECT_EQ(ns::readFile(older).value_or(""), olderBytes);
}

TEST_F(RebuildToolTest, HelpOrNoArgumentsPrintTheUsageAndTouchNothing) {
    generate({"INBOX"}, 2);
    // Help that was asked for goes to standard output with status 0. A call without arguments is a
    // usage error: the same text on standard error with status 2. The other stream stays empty in
    // both cases.
    for (bool help : {true, false}) {
        SCOPED_TRACE(help ? "--help" : "no arguments");
        ToolRun r = run(help ? std::vector<std::string>{"--help"} : std::vector<std::string>{});
        EXPECT_EQ(r.result.exitStatus, help ? 0 : 2);
        EXPECT_FALSE(r.result.signalled);
        const std::string& shown = help ? r.result.stdout : r.result.stderr;
        // rfind with position 0 can match only at the start of the text, so a result of 0 means
        // that the text begins with these words. Other tests here use the same form.
        EXPECT_EQ(shown.rfind("usage: CVRebuildTool -options <bits>", 0), 0u) << shown;
        EXPECT_NE(shown.find("~/Library/Mail/V5"), std::string::npos) << shown;
        EXPECT_EQ((help ? r.result.stderr : r.result.stdout), "");
    }
    EXPECT_FALSE(ns::fileExists(database_));
}

// An option the tool does not read is named, and nothing is done.
TEST_F(RebuildToolTest, AnOptionTheToolDoesNotReadIsNamed) {
    generate({"INBOX"}, 2);
    ToolRun r = run({"-x", "1", "-db", database_, mailFolder_});
    EXPECT_EQ(r.result.exitStatus, kCVRebuildExitUsage);
    EXPECT_EQ(r.result.stderr.rfind("CVRebuildTool: unknown option -x (it takes -options, -restorePath and -db)\n", 0),
              0u)
        << r.result.stderr;
    // Checked before the next run, which is a valid one and does create the database.
    EXPECT_FALSE(ns::fileExists(database_));
    // A launch-argument setting is taken.
    EXPECT_EQ(run({"-CVRebuildThreads", "2", "-options", "0", "-db", database_, mailFolder_}).result.exitStatus, 0);
    // A run that read every file leaves no lock and no first-reading mark beside the database.
    EXPECT_FALSE(ns::fileExists(database_ + ".lock"));
    EXPECT_FALSE(ns::fileExists(database_ + kCVFirstReadingMarkSuffix));
}

// A mail folder elsewhere is read with its own library's identifier, not the home's.
TEST_F(RebuildToolTest, AMailFolderElsewhereIsReadWithItsOwnLibrarysIdentifier) {
    const std::string other = home_ + "/Elsewhere/V5";
    // Differs from kUUID, so the stored databaseUUID shows which library the identifier was read
    // from. The home keeps its own index during the run.
    const std::string otherUUID = "0B0B0B0B-1111-2222-3333-444444444444";
    ASSERT_TRUE(mail::createEnvelopeIndex(mail::envelopeIndexPath(other + "/MailData"), otherUUID, {{1, 1, "first"}}));
    emlxgen::Options options;
    options.outputFolder = other;
    options.mailboxes = {"INBOX"};
    options.messagesPerMailbox = 2;
    options.libraryUUID = otherUUID;
    options.headerTagShare = 1;
    // The count at the end expects a row for each generated message, so none may be marked as
    // deleted.
    options.noDeleted = true;
    ns::Error error;
    ASSERT_EQ(emlxgen::generate(options, &error).size(), 2u) << error.message;
    // The run uses the test's own HOME while its root lies in the other library. The identifier
    // has to be found from the root's folder.
    ToolRun r = run({"-options", "0", "-db", database_, other});
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.stderr;
    EXPECT_EQ(scalar(database_, "select value from properties where key = 'databaseUUID'"), otherUUID);
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), "2");
}

// The cases run in the order given and build on one another: the first two damage the home's
// Envelope Index, and the third writes it again with kUUID. The last two then fail for their own
// reasons. Moving a case can change which error it meets.
TEST_F(RebuildToolTest, FailuresBeforeTheScanAreReportedWithAnErrorLine) {
    struct Case {
        const char* name;
        // A function instead of a ready list, so that a case changes the files just before its own
        // run and not while the table is being built.
        std::function<std::vector<std::string>()> setUp;
    };
    const std::vector<Case> cases = {
        {"no library identifier",
         [&] {
             writeEnvelopeIndex(std::nullopt);
             return std::vector<std::string>{"-options", "0", "-db", database_, mailFolder_};
         }},
        {"no Envelope Index",
         [&] {
             ns::removeItem(mail::envelopeIndexPath(CVmailV2MailDataPath()));
             return std::vector<std::string>{"-options", "0", "-db", database_, mailFolder_};
         }},
        {"restore path naming no file",
         [&] {
             writeEnvelopeIndex(kUUID);
             return std::vector<std::string>{"-options", "0",       "-restorePath", home_ + "/missing.db",
                                             "-db",      database_, mailFolder_};
         }},
        {"database that cannot be created",
         [&] {
             return std::vector<std::string>{"-options", "0", "-db", home_ + "/no/such/folder/x.db", mailFolder_};
         }},
        {"no database path",
         [&] {
             return std::vector<std::string>{"-options", "0", mailFolder_};
         }},
    };
    generate({"INBOX"}, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = run(c.setUp());
        EXPECT_NE(r.result.exitStatus, 0);
        EXPECT_FALSE(r.result.signalled);
        EXPECT_NE(r.result.stderr.find("Error: "), std::string::npos) << r.result.stderr;
        // No progress line may have come out, which shows that the run stopped before its scan.
        EXPECT_EQ(r.result.stdout, "");
    }
    EXPECT_FALSE(ns::fileExists(database_));
}

TEST_F(RebuildToolTest, FileNamesThatAreNoLibraryIDsAreSkipped) {
    writeMessage("INBOX", {.name = "5.emlx", .messageID = "<five@example.org>"});
    writeMessage("INBOX", {.name = "abc.emlx", .messageID = "<abc@example.org>"});
    // Begins with a digit, so a conversion that stops at the first other character would take it
    // for id 7. The whole name before the suffix must be a number.
    writeMessage("INBOX", {.name = "7x.partial.emlx", .messageID = "<x@example.org>"});
    ToolRun r = rebuild();
    // Skipped names are reported as errors on standard error, but they do not fail the run.
    ASSERT_EQ(r.result.exitStatus, 0);
    EXPECT_NE(r.result.stderr.find("Error: " + messagesFolder("INBOX") + "/abc.emlx"), std::string::npos)
        << r.result.stderr;
    EXPECT_NE(r.result.stderr.find("Error: " + messagesFolder("INBOX") + "/7x.partial.emlx"), std::string::npos);
    EXPECT_EQ(column(database_, "select LibraryID from tagdata"), std::vector<std::string>{"5"});
    // Every listed file is handled and counted.
    EXPECT_EQ(r.lines[0], "progressMaxValue: 3");
}

TEST_F(RebuildToolTest, OwnAttributeWritesDoNotQueueFilesAgain) {
    ns::Dictionary tags{{"corvaneKeyWords", ns::Value(ns::Array{"Blue"})}, {"corvanePriority", ns::Value(3)}};
    std::string path = writeMessage("INBOX", {.name = "1.emlx", .messageID = "<one@example.org>", .plistTags = tags});
    writeMessage("INBOX", {.name = "2.emlx", .messageID = "<two@example.org>", .plistTags = tags});
    // These options make the tool write attributes to the message files while its own watcher is
    // running. With the latency at 0 the events of those writes can arrive during the run.
    ToolRun r = rebuild("6", {{"CORVANE_FSEVENTS_LATENCY", "0"}});
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.stderr;
    // Each pass starts with a progressMaxValue line, so a second one would mean that the tool had
    // queued files because of its own writes.
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.rfind("progressMaxValue:", 0) == 0; }),
              1);
    // Shows that an attribute was in fact written. Without this the single pass above could also
    // come from a run that wrote none.
    EXPECT_TRUE(ns::getXattr(path, "com.apple.metadata:kMDItemKeywords").has_value());
}

// Runs the tool with its standard output pipe already full, so that it stops at its first progress
// line: after listing the root folder, starting its watcher and creating the database. `whileHeld`
// runs once the database file appears; then the pipe is drained and the run read to its end.
ToolRun runHeldAtFirstLine(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
                           const std::string& database, const std::function<void()>& whileHeld) {
    ToolRun out;
    // The watch is set up before the tool is spawned, so the creation of the database cannot be
    // missed.
    int watch = inotify_init1(IN_CLOEXEC);
    int outPipe[2], errPipe[2];
    // With O_CLOEXEC the child keeps only the copies made by dup2 below, which do not inherit the
    // flag. If the child also held a read end, the pipes would stay open in ways this function
    // does not control.
    if (watch < 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the run: " << strerror(errno);
        return out;
    }
    // The folder is watched because the database file does not exist yet.
    inotify_add_watch(watch, ns::deletingLastPathComponent(database).c_str(), IN_CREATE);

    // Fill the pipe, then make it blocking again: the tool shares this open file description.
    fcntl(outPipe[1], F_SETFL, O_NONBLOCK);
    // Linux writes up to 4096 bytes to a pipe in one piece or not at all, so the pipe fills with
    // whole blocks. At the usual capacity of 65536 bytes that takes sixteen writes.
    const std::string filler(4096, 'x');
    size_t filled = 0;
    // Ends when write returns -1 because the nonblocking pipe is full. The total is needed later
    // to cut the filler off the tool's output.
    for (ssize_t n; (n = ::write(outPipe[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
    fcntl(outPipe[1], F_SETFL, 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::string tool = std::string(CORVANE_BINARY_DIR) + "/bin/CVRebuildTool";
    std::vector<std::string> argvText{tool};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of argvText, so that vector must not change before the
    // spawn. envp depends on envText in the same way. Both arrays need the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    out.result.launched = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    // Wait (bounded) for the database file; the tool blocks on its output right after creating it.
    bool created = false;
    // The kernel fills the buffer with inotify_event records, which are read in place below, so
    // the buffer needs their alignment.
    alignas(inotify_event) char events[4096];
    while (out.result.launched && !created) {
        pollfd p{watch, POLLIN, 0};
        // Up to two minutes for each wait. A timeout or an error leaves created false, which is
        // reported after the loop.
        if (::poll(&p, 1, 120000) <= 0) break;
        ssize_t n = ::read(watch, events, sizeof events);
        // One read can return several events. Each takes the fixed header plus len bytes for the
        // name, so that sum is the step to the next one. A failed read gives -1 and skips the
        // loop.
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<inotify_event*>(events + at);
            // The name is padded with zero bytes, so it is compared as a C string and not by len.
            // The whole name must match: the lock file beside the database begins with the same
            // characters.
            if (event->len && ns::lastPathComponent(database) == event->name) created = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_TRUE(created) << "the tool never created its database";
    // When the database was not seen, the action is skipped but the output is still read and the
    // child waited for, so its messages reach the caller.
    if (created) whileHeld();

    std::string text[2];
    // Both pipes are read in one loop. Reading standard output to its end first could leave the
    // tool blocked on a full standard error pipe.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    char buffer[4096];
    // Ends when both pipes report their end. That needs the write ends closed in this process, as
    // done after the spawn, and the child gone.
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Any returned event counts, not just POLLIN: a closed pipe may report POLLHUP alone,
            // and the read that follows then returns 0.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                text[i].append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the finished pipe is not
                // reported again while the other is still open.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    out.result.signalled = WIFSIGNALED(status);
    // For a child ended by a signal this holds the signal's number, so read it together with
    // signalled.
    out.result.exitStatus = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    // The first filled bytes are the test's own filler. The minimum keeps substr from throwing
    // when less than that could be read.
    out.result.stdout = text[0].substr(std::min(filled, text[0].size()));
    out.result.stderr = text[1];
    out.lines = splitLines(out.result.stdout);
    return out;
}

// The parameter is the number of reader threads, as text for the -CVRebuildThreads argument.
class RebuildToolReaderThreadsTest : public RebuildToolTest, public testing::WithParamInterface<std::string> {};

TEST_P(RebuildToolReaderThreadsTest, AFileAddedDuringTheScanIsScannedInASecondPass) {
    writeMessage("INBOX", {.name = "10.emlx", .messageID = "<ten@example.org>"});
    ToolRun r = runHeldAtFirstLine({"-CVRebuildThreads", GetParam(), "-options", "0", "-db", database_, mailFolder_},
                                   toolEnvironment({{"CORVANE_FSEVENTS_LATENCY", "0"}}), database_, [&] {
                                       // At this point the tool has listed the root and started
                                       // its watcher, so the new file is missing from the first
                                       // list and can reach the tool only as a file event.
                                       writeMessage("INBOX", {.name = "60.emlx", .messageID = "<sixty@example.org>"});
                                   });
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.stderr;

    std::vector<std::string> maxima;
    for (const std::string& line : r.lines)
        if (line.rfind("progressMaxValue: ", 0) == 0) maxima.push_back(line);
    ASSERT_GE(maxima.size(), 2u) << r.result.stdout;
    // The first pass knows message 10 alone, which shows that the new file did not slip into the
    // first listing.
    EXPECT_EQ(maxima[0], "progressMaxValue: 1");
    // 18 is the length of "progressMaxValue: ", so the number is what remains. Only a lower bound
    // is checked here, and the same goes for the number of maxima.
    EXPECT_GE(std::stoi(maxima[1].substr(18)), 2);
    EXPECT_EQ(column(database_, "select LibraryID from tagdata order by LibraryID"),
              (std::vector<std::string>{"10", "60"}));
    EXPECT_EQ(scalar(database_, "select messageID from tagdata where LibraryID = 60"), "<sixty@example.org>");
}

INSTANTIATE_TEST_SUITE_P(OneAndEight, RebuildToolReaderThreadsTest, testing::Values("1", "8"));

// Entries of a folder (none when it is missing).
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // With an error code the iterator starts at its end when the folder cannot be opened, instead
    // of throwing.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename());
    return names;
}

TEST_F(RebuildToolTest, PathsThatWouldLoseDataStopTheRunBeforeAnythingIsRemoved) {
    generate({"INBOX"}, 2);
    ASSERT_EQ(rebuild().result.exitStatus, 0);
    std::string older = ns::appendPathComponent(home_, "Older.db");
    // The older database is a real tag database, which is a file the tool would replace if -db
    // alone named it. The cases that name it twice, or give a wrong root, must be refused for
    // those reasons.
    ASSERT_TRUE(ns::moveItem(database_, older));
    const std::string olderBytes = ns::readFile(older).value_or("");
    std::string keep = ns::appendPathComponent(home_, "Keep");
    ASSERT_TRUE(ns::createDirectory(keep, true));
    ASSERT_TRUE(ns::writeFileAtomically(keep + "/inside.txt", "kept"));
    std::string link = ns::appendPathComponent(home_, "link.db");
    ASSERT_EQ(::symlink(older.c_str(), link.c_str()), 0);
    std::string aFile = ns::appendPathComponent(home_, "plain.txt");
    ASSERT_TRUE(ns::writeFileAtomically(aFile, "plain"));
    const std::string envelopeIndex = mail::envelopeIndexPath(CVmailV2MailDataPath());
    const std::string envelopeBytes = ns::readFile(envelopeIndex).value_or("");
    // The loop compares with value_or(""), so an empty start value could not tell a kept file from
    // a removed one.
    ASSERT_FALSE(envelopeBytes.empty());

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    // Three cases name the older database for both reading and writing: by the same path, through
    // a symbolic link and through "Keep/..". Comparing the two paths as text would catch only the
    // first.
    const std::vector<Case> cases = {
        {"root that does not exist", {"-db", older, home_ + "/no-such-folder"}},
        {"root that is a file", {"-db", older, aFile}},
        {"-db naming a folder", {"-db", keep, mailFolder_}},
        {"-db naming the older database", {"-restorePath", older, "-db", older, mailFolder_}},
        {"-db naming the older database through a link", {"-restorePath", older, "-db", link, mailFolder_}},
        {"-db spelling the older database otherwise",
         {"-restorePath", home_ + "/Keep/../Older.db", "-db", older, mailFolder_}},
        {"-db naming a file that is no database", {"-db", aFile, mailFolder_}},
        {"-db naming the host's library", {"-db", envelopeIndex, mailFolder_}},
    };
    // The cases share their files, and all four are compared after each run. The trace names the
    // case that did the damage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"-options", "14"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ToolRun r = run(arguments);
        // These calls are well formed, so the failure status is expected and not the one for wrong
        // usage.
        EXPECT_EQ(r.result.exitStatus, kCVRebuildExitFailure);
        EXPECT_TRUE(contains(r.result.stderr, "Error: ")) << r.result.stderr;
        EXPECT_EQ(r.result.stdout, "");
        EXPECT_EQ(ns::readFile(older).value_or(""), olderBytes);
        EXPECT_EQ(ns::readFile(keep + "/inside.txt").value_or(""), "kept");
        EXPECT_EQ(ns::readFile(aFile).value_or(""), "plain");
        EXPECT_EQ(ns::readFile(envelopeIndex).value_or(""), envelopeBytes);
    }
}

// A tool writing a database holds "<database>.lock" for its run: a second one for the same path
// says so and stops before it removes anything, where it used to remove the first one's file and
// end with "database is locked".
TEST_F(RebuildToolTest, ASecondToolIntoTheSameDatabaseStopsWithWordsAndRemovesNothing) {
    generate({"INBOX"}, 2);
    ASSERT_EQ(rebuild().result.exitStatus, 0);
    const std::string before = ns::readFile(database_).value_or("");
    ASSERT_FALSE(before.empty());
    // The lock a first tool holds while it runs.
    const int first = ::open((database_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(first, 0);
    // flock belongs to the open file description, so the tool's own open of the same file meets
    // the lock. LOCK_NB makes the test fail at once instead of waiting if something else holds it.
    ASSERT_EQ(::flock(first, LOCK_EX | LOCK_NB), 0);
    ToolRun r = rebuild("14");
    EXPECT_EQ(r.result.exitStatus, kCVRebuildExitFailure);
    EXPECT_EQ(r.result.stderr.rfind("Error: another rebuild tool is writing ", 0), 0u) << r.result.stderr;
    EXPECT_TRUE(contains(r.result.stderr, "Rebuilt.db.lock); wait for it to end, or give another -db path\n"))
        << r.result.stderr;
    EXPECT_EQ(r.result.stdout, "");
    EXPECT_EQ(ns::readFile(database_).value_or(""), before);
    ::close(first);
    // The test closes its descriptor but does not remove the lock file. What counts is therefore
    // the lock and not the presence of the file.
    EXPECT_EQ(rebuild("14").result.exitStatus, 0) << "the lock goes with the tool that held it";
}

// Removes a chain of single folders too deep to be named by one path, innermost first.
void removeDeepChain(const std::string& top, const std::string& name, int depth) {
    // Entry i is the folder at depth i, with top at 0. Each one is opened relative to its parent,
    // so no long path is ever handed to the system. The descriptors all stay open until the way
    // back.
    std::vector<int> fds{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A failed open leaves -1 as the last entry and ends the descent; the steps below skip such
    // entries.
    for (int i = 0; i < depth && fds.back() >= 0; ++i)
        fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.back() >= 0) ::unlinkat(fds.back(), "1.emlx", 0);
    // From the inside out, since a folder must be empty before it can be removed. Each is closed
    // and then removed through its parent's descriptor; top itself stays.
    for (size_t i = fds.size() - 1; i > 0; --i) {
        if (fds[i] >= 0) ::close(fds[i]);
        if (fds[i - 1] >= 0) ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    if (fds[0] >= 0) ::close(fds[0]);
}

TEST_F(RebuildToolTest, APathTooLongFailsTheRunAndKeepsEveryOtherRow) {
    auto messages = generate({"INBOX", "Sent"}, 3);
    // A folder chain below the root whose path is longer than PATH_MAX, a message file at its end.
    const std::string name(200, 'd');
    // With a PATH_MAX of 4096 this is 20 + 1 = 21 folders. Each adds 201 characters with its
    // slash, which makes 4221 even without the root.
    const int depth = PATH_MAX / 200 + 1;
    std::string top = messagesFolder("Deep");
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Each folder is made and opened relative to the one above it, so the test itself does not run
    // into the limit it sets up.
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    int file = ::openat(fd, "1.emlx", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(file);
    ::close(fd);

    ToolRun r = rebuild();
    // Done before the checks, because the innermost folders cannot be reached by a full path when
    // the test's home is cleaned up.
    removeDeepChain(top, name, depth);
    EXPECT_EQ(r.result.exitStatus, kCVRebuildExitFailure);
    EXPECT_TRUE(contains(r.result.stderr, "File name too long")) << r.result.stderr;
    // The failure counts once, however many folders and files lie below the point where the path
    // became too long.
    EXPECT_TRUE(contains(r.result.stderr, "Error: 1 files or folders could not be read")) << r.result.stderr;
    // The scan runs to its end in spite of the error. The failure shows in the status and on
    // standard error, not in the progress lines.
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "progressComplete"), 1);
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), std::to_string(messages.size()));
}

TEST_F(RebuildToolTest, AnUnreadableFolderOrFileFailsTheRunAndKeepsEveryOtherRow) {
    if (!runWithoutPermissionBypass())
        GTEST_SKIP() << "running as root without setpriv: permissions cannot make a folder unreadable here";
    auto messages = generate({"INBOX", "Sent"}, 3);
    writeMessage("Locked", {.name = "50.emlx", .messageID = "<fifty@example.org>"});
    std::string lockedFolder = messagesFolder("Locked");
    std::string lockedFile = writeMessage("INBOX", {.name = "51.emlx", .messageID = "<fiftyone@example.org>"});
    // The modes are taken away after all files are written, since an ordinary user could not add a
    // message to the locked folder any more.
    ASSERT_EQ(::chmod(lockedFolder.c_str(), 0), 0);
    ASSERT_EQ(::chmod(lockedFile.c_str(), 0), 0);

    ToolRun r = rebuild();
    ::chmod(lockedFolder.c_str(), 0700);
    // The folder got its mode back right after the run, so that the cleanup of the test's home can
    // enter it. The file needs no such step: removing it depends on its folder's mode.
    EXPECT_EQ(r.result.exitStatus, kCVRebuildExitFailure);
    EXPECT_TRUE(contains(r.result.stderr, "Error: cannot list " + lockedFolder + ": Permission denied"))
        << r.result.stderr;
    EXPECT_TRUE(contains(r.result.stderr, "Error: cannot read " + lockedFile + ": Permission denied"));
    // One folder and one file. Message 50 inside the locked folder is not counted separately,
    // since the tool cannot list it.
    EXPECT_TRUE(contains(r.result.stderr, "Error: 2 files or folders could not be read"));
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "progressComplete"), 1);
    // messages holds the generated ones alone, without 50 and 51, so both the surviving rows and
    // the two gaps are covered.
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata"), std::to_string(messages.size()));
    EXPECT_EQ(scalar(database_, "select count(*) from tagdata where LibraryID in (50, 51)"), "0");
}

TEST_F(RebuildToolTest, HostileNamesNeitherInjectLinesNorHang) {
    // Printed as it stands, this folder name would add a false progressComplete and a false
    // maximum to output that is read line by line.
    std::string evil = "Evil\nprogressComplete\nprogressMaxValue: 99\r\x01";
    writeMessage(evil, {.name = "1.emlx", .messageID = "<one@example.org>"});
    writeMessage("INBOX", {.name = "2.emlx", .messageID = "<two@example.org>"});
    // Named like a message: opening it for reading would wait for a writer forever.
    std::string fifo = messagesFolder("INBOX") + "/3.emlx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    ToolRun r = rebuild();
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.stderr;
    EXPECT_FALSE(r.result.timedOut);
    // Whole lines are counted, so the same word inside the mailbox's message line does not add to
    // the number.
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "progressComplete"), 1);
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.rfind("progressMaxValue:", 0) == 0; }),
              1);
    const std::string mark = "\xEF\xBF\xBD";  // U+FFFD
    // Each control character becomes one U+FFFD: one for each of the two newlines, then two in a
    // row for the carriage return and the byte 1.
    EXPECT_TRUE(contains(r.result.stdout, "progressMessage: Evil" + mark + "progressComplete" + mark +
                                              "progressMaxValue: 99" + mark + mark + " (1 Messages)\n"))
        << r.result.stdout;
    // The FIFO is skipped with a message and does not count as a failure, so the status above is
    // 0.
    EXPECT_TRUE(contains(r.result.stderr, "Skipping " + fifo + ": not a regular file")) << r.result.stderr;
    EXPECT_EQ(column(database_, "select LibraryID from tagdata order by LibraryID"),
              (std::vector<std::string>{"1", "2"}));
}

TEST_F(RebuildToolTest, TheRestoreCopyLivesOnlyInAPrivateFolderRemovedOnEveryWayOut) {
    writeMessage("INBOX", {.name = "1.emlx",
                           .messageID = "<one@example.org>",
                           .plistTags = ns::Dictionary{{"corvaneProject", ns::Value("Kept")}}});
    ASSERT_EQ(rebuild().result.exitStatus, 0);
    std::string older = ns::appendPathComponent(home_, "Older.db");
    ASSERT_TRUE(ns::moveItem(database_, older));
    std::string notADatabase = ns::appendPathComponent(home_, "NotADatabase.db");
    // Exists and can be read as a file, so this restore path gets further than a missing one would
    // and fails when its contents are used.
    ASSERT_TRUE(ns::writeFileAtomically(notADatabase, std::string(4096, 'z')));
    std::string tmp = ns::appendPathComponent(home_, "tmp");
    std::string cwd = ns::appendPathComponent(home_, "cwd");
    ASSERT_TRUE(ns::createDirectory(tmp, true));
    ASSERT_TRUE(ns::createDirectory(cwd, true));
    // A user's file with a likely name for such a copy, in the folder the tool is started from. It
    // must be neither overwritten nor removed.
    ASSERT_TRUE(ns::writeFileAtomically(cwd + "/restore.db", "mine"));

    struct Case {
        const char* name;
        std::string restorePath;
        std::optional<std::string> tmpdir;  // nullopt: TMPDIR unset
        int exitStatus;
    };
    const std::vector<Case> cases = {
        {"restored", older, tmp, 0},
        {"copy fails", notADatabase, tmp, kCVRebuildExitFailure},
        {"TMPDIR unset", older, std::nullopt, 0},
        {"TMPDIR naming no folder", older, home_ + "/missing", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the task directly, since run() offers no way to set the working directory or to
        // take a variable out of the environment.
        ns::TaskOptions options;
        options.env = toolEnvironment();
        if (c.tmpdir)
            (*options.env)["TMPDIR"] = *c.tmpdir;
        else
            options.env->erase("TMPDIR");
        options.cwd = cwd;
        ns::TaskResult r =
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/CVRebuildTool",
                          {"-options", "14", "-restorePath", c.restorePath, "-db", database_, mailFolder_}, options);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << r.stderr;
        // Checked after each case, also the failing one: whatever the tool made under TMPDIR must
        // be gone again.
        EXPECT_TRUE(folderEntries(tmp).empty());
        // With TMPDIR unset or naming no folder, the copy must not end up in the working directory
        // instead.
        EXPECT_EQ(folderEntries(cwd), std::vector<std::string>{"restore.db"});
        EXPECT_EQ(ns::readFile(cwd + "/restore.db").value_or(""), "mine");
    }
}

}  // namespace
}  // namespace rebuildtest
