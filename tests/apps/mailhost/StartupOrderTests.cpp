// The real bundle in mailhost through start-up: the steps in their order, the helper and update
// launcher argument vectors, the "message" handler, the welcome step, the once-only steps, the
// rebuild windows by database status, the drop folder, clicked links and toolbars.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

// Each test gets a fresh home holding a small generated mail store, a private copy of the built
// bundle and a shell script in place of the launcher. A test prepares files, runs mailhost once or
// more through runScript or run, then judges the JSON replies, the "log" lines and what is left on
// disk. Nothing is reset between runs of one test, so a later host finds the database, settings
// and launcher records of the earlier ones.
class StartupOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::Options options;
        options.outputFolder = mail_ + "/V5";
        options.mailboxes = {"INBOX"};
        // Two messages are the least the drop folder test can do with: it needs a second message
        // whose file must stay unstamped.
        options.messagesPerMailbox = 2;
        options.seed = 17;
        options.envelopeIndex = true;
        messages_ = emlxgen::generate(options);
        const std::string bundle = mail_ + "/Bundles/Corvane.mailbundle";
        fs::create_directories(mail_ + "/Bundles");
        // A copy rather than a link, because SetUp and setBuildBranch rewrite Info.plist inside it
        // and the built bundle must stay as it is for other tests.
        fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", bundle, fs::copy_options::recursive);
        // A build made for bug 1359 writes the launch and accounts steps to the log.
        const std::string info = bundle + "/Contents/Info.plist";
        ns::Dictionary dictionary = ns::readPropertyListFile(info)->asDictionary();
        dictionary["QUENBRYBuildBranch"] = ns::Value("bugs/#1359_startup");
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dictionary)));
        info_ = info;
        // The launcher stand-in records each argument vector on one line.
        const std::string scripts = home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts";
        fs::create_directories(scripts);
        recorder_ = home_.path() + "/launcher-calls.txt";
        std::ofstream launcher(scripts + "/CorvaneHelperLauncher");
        // "$*" joins the arguments with spaces, so the vector relaunch, -logSQLUpdates, YES
        // becomes the line "relaunch -logSQLUpdates YES". Appending with >> keeps the records of
        // every call, including those from several hosts run in one test.
        launcher << "#!/bin/sh\necho \"$*\" >> '" << recorder_ << "'\n";
        launcher.close();
        // A file made by ofstream has no execute permission, and the host could not start the
        // script without it.
        fs::permissions(scripts + "/CorvaneHelperLauncher", fs::perms::owner_all);
    }

    // Runs one mailhost process to its end on a script file and appends a value to replies for
    // each output line that parses as JSON; other lines are dropped. A reply's index matches its
    // command's index only while each command gives one reply, so callers check the size before
    // they index. The exit status is returned unchecked.
    ns::TaskResult runScript(const std::vector<std::string>& arguments, const std::vector<std::string>& lines,
                             std::vector<ns::Value>* replies) {
        const std::string script = home_.path() + "/script.txt";
        std::ofstream out(script);
        for (const auto& line : lines) out << line << "\n";
        // Closing writes out the buffered lines; the host started below would otherwise find a
        // short or empty script.
        out.close();
        ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path());
        std::vector<std::string> argv{"--script", script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ns::TaskResult result = ns::Task::run(kBin + "mailhost", argv, options);
        std::istringstream in(result.stdout);
        for (std::string line; std::getline(in, line);)
            if (auto value = ns::parseJSON(line)) replies->push_back(*value);
        return result;
    }

    // Gives an empty list while the record file does not exist yet, since getline fails at once on
    // an unopened stream. That lets the tests poll it before the launcher has run.
    std::vector<std::string> launcherCalls() const {
        std::vector<std::string> calls;
        std::ifstream in(recorder_);
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        return calls;
    }

    // Changes one key and keeps the rest of Info.plist. Call it before starting the host that
    // should see the branch. A failed assertion here leaves only this helper, not the calling
    // test.
    void setBuildBranch(const std::string& branch) {
        ns::Dictionary dictionary = ns::readPropertyListFile(info_)->asDictionary();
        dictionary["QUENBRYBuildBranch"] = ns::Value(branch);
        ASSERT_TRUE(ns::writePropertyListFile(info_, ns::Value(dictionary)));
    }

    // The script's replies; the system log lines from a "log" reply at logReply (default: none).
    std::vector<ns::Value> run(const std::vector<std::string>& lines, std::vector<std::string>* log = nullptr,
                               size_t logReply = 0) {
        std::vector<ns::Value> replies;
        const auto result = runScript({}, lines, &replies);
        // Fatal assertions need a function that returns void, so these two only record the failure
        // and a short list can still be returned.
        EXPECT_EQ(result.exitStatus, 0) << result.stderr;
        EXPECT_EQ(replies.size(), lines.size()) << result.stdout << result.stderr;
        // logReply is the position of the "log" command in lines, counted from 0: "log 1000" as
        // the sixth command is 5. If the host gave too few replies, log stays empty instead of
        // being read past the end.
        if (log && logReply < replies.size())
            for (const auto& line : replies[logReply]["result"].asArray()) log->push_back(line.stringValue());
        return replies;
    }

    cvtest::TestHome home_{"cv-startup-"};
    std::string mail_;
    std::string recorder_;
    // Info.plist of the copied bundle, kept for setBuildBranch.
    std::string info_;
    std::vector<emlxgen::Message> messages_;
};

// Index of the first log line containing the text, or -1.
long indexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    // Lower than any real index, so a comparison such as "greater than the step before" fails for
    // a missing line even when nothing came before it.
    return -1;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1.
long countOf(const std::vector<std::string>& lines, const std::string& text) {
    long n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

TEST_F(StartupOrderTest, RunsItsStepsInOrderAndTheHostsMomentsOnce) {
    // The host's application entry, as a start outside a script leaves it: the "message" handler
    // names it.
    const std::string applications = home_.path() + "/.local/share/applications";
    ASSERT_TRUE(ns::createDirectory(applications, true));
    ASSERT_TRUE(ns::writeFileAtomically(applications + "/com.apple.mail.desktop",
                                        "[Desktop Entry]\nType=Application\nName=Mail\nExec=" + kBin + "mailhost\n"));
    std::vector<ns::Value> replies;
    // Both arguments start with -CV, but the helper call expected below is "relaunch
    // -logSQLUpdates YES": the log setting is passed on without its CV, and -CVother is left out.
    // "log 1000" comes after the other two commands so that its reply includes what they logged.
    const auto run =
        runScript({"-CVlogSQLUpdates", "YES", "-CVother", "x"},
                  {"complete deferred account initialization",
                   "post \"MVMailApplicationDidFinishLaunchingNotification\" from background", "log 1000", "quit"},
                  &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 4u) << run.stdout;
    EXPECT_EQ(replies[0]["result"].integerValue(), 2);  // the host's own step ran twice
    std::vector<std::string> log;
    for (const auto& line : replies[2]["result"].asArray()) log.push_back(line.stringValue());

    const std::vector<std::string> order{"Loaded Corvane Bundle", "Mail did finish loading",
                                         "Mail accounts have finished loading"};
    // Starting at -1 makes the first comparison check presence too: a missing step is also -1, and
    // -1 is not greater than -1.
    long previous = -1;
    for (const auto& step : order) {
        const long at = indexOf(log, step);
        EXPECT_GT(at, previous) << step << "\n" << run.stderr;
        previous = at;
    }
    // The welcome step is queued after the menus; the new database's rebuild window turns the run
    // loop in its modal session, so the step may run before the accounts step has ended.
    EXPECT_GT(indexOf(log, "showing the first-run welcome"), indexOf(log, "Mail did finish loading"));
    // The first command made the host's own step run a second time (the 2 checked above), yet the
    // plug-in's accounts step must appear once.
    EXPECT_EQ(countOf(log, "Mail accounts have finished loading"), 1);
    // The router's replacements are installed there (the start-up fills that seam).
    EXPECT_EQ(countOf(log, "installMessageRouter absent"), 0);
    // Once at launch, once more for the notification posted from another thread (run on the main thread).
    EXPECT_EQ(countOf(log, "Mail did finish loading"), 2);

    // The helper got only the log setting; one silent update check at start-up and, with
    // "checkForUpdates" on by default, the first of the daily ones when the accounts loaded. The
    // launcher runs beside the host, so its records come in any order.
    ns::RunLoop::main().runUntil([this] { return launcherCalls().size() >= 3; }, 30);
    auto calls = launcherCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"relaunch -logSQLUpdates YES", "updater -background", "updater -background"}));

    const auto handlers = ns::readFile(home_.path() + "/.config/mimeapps.list");
    ASSERT_TRUE(handlers);
    // The line breaks on both sides make this match a whole line, so a longer value or a key with
    // a prefix does not pass.
    EXPECT_NE(handlers->find("\nx-scheme-handler/message=com.apple.mail.desktop\n"), std::string::npos) << *handlers;
    auto settings = ns::readPropertyListFile(home_.path() + "/Library/Preferences/quenbry.Corvane.plist");
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["seenWelcomeVersion"].integerValue(), 5);
}

TEST_F(StartupOrderTest, AMissingLauncherScriptIsLoggedAndStartUpGoesOn) {
    fs::remove(home_.path() + "/Library/Application Scripts/com.apple.mail/QuenbryScripts/CorvaneHelperLauncher");
    std::vector<ns::Value> replies;
    const auto run = runScript({}, {"log 1000", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 2u);
    std::vector<std::string> log;
    for (const auto& line : replies[0]["result"].asArray()) log.push_back(line.stringValue());
    // Needed before the last check: a missing line gives -1, and any accounts line would then
    // count as coming after it.
    EXPECT_GE(indexOf(log, "Couldn't Launch CorvaneHelper"), 0);
    EXPECT_GE(indexOf(log, "Couldn't check for Corvane Updates - Could not find CorvaneUpdaterLauncher"), 0);
    EXPECT_GT(indexOf(log, "Mail accounts have finished loading"), indexOf(log, "Couldn't Launch CorvaneHelper"));
}

TEST_F(StartupOrderTest, OneSharedInstanceHoweverOftenAsked) {
    std::vector<std::string> log;
    const auto replies = run({"shared instance \"CorvaneBundle\"", "shared instance \"CorvaneBundle\"",
                              "complete deferred account initialization", "shared instance \"CorvaneBundle_CV\"",
                              "shared instance \"CorvaneBundle\"", "log 1000", "quit"},
                             &log, 5);
    ASSERT_EQ(replies.size(), 7u);
    const ns::Value first = replies[0]["result"];
    EXPECT_EQ(first["class"].stringValue(), "CorvaneBundle");
    // Reply 2 is left out because it answers the accounts command, not a "shared instance" one.
    // Reply 3 asked under the name CorvaneBundle_CV and must still give the same object.
    for (size_t i : {1, 3, 4})
        EXPECT_EQ(replies[i]["result"]["object"].stringValue(), first["object"].stringValue()) << i;
    EXPECT_EQ(countOf(log, "Loaded Corvane Bundle"), 1);
    EXPECT_EQ(countOf(log, "Mail accounts have finished loading"), 1);
    // The principal object's start-up launched the helper once.
    ns::RunLoop::main().runUntil([this] { return launcherCalls().size() >= 3; }, 30);
    const auto calls = launcherCalls();
    // rfind with position 0 tests for a prefix, so the update checks recorded beside the helper
    // call are not counted.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.rfind("relaunch", 0) == 0; }), 1);
}

// The cases share one home and depend on their order: the first host creates the database, the
// second finds it usable, and the third finds it after its version was set back to 1.
TEST_F(StartupOrderTest, ADatabaseThatMustBeBuiltOrUpdatedOpensTheRebuildWindowAndAUsableOneNone) {
    const std::string database = mail_ + "/Quenbry/Corvane5Data.db";
    struct Case {
        const char* name;
        // Runs while no host is running, so it can change the database file directly.
        std::function<void()> before;
        // Titles of the modal windows expected in the log, in order; empty when none may open.
        std::vector<std::string> windows;
    };
    const std::vector<Case> cases = {
        {"none yet (1)", [] {}, {"Build the Corvane Database"}},
        {"made by the first launch (0)", [] {}, {}},
        {"an older version (3)",
         [&] {
             cvtest::sqliteRows(database, "update properties set value = 1 where key = 'version'",
                                SQLITE_OPEN_READWRITE);
         },
         {"Update the Corvane Database"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        std::vector<std::string> log;
        run({"log 1000", "quit"}, &log);
        std::vector<std::string> windows;
        // The marker modal window " is 14 characters long, so the title starts at at + 14 and ends
        // before the last quote on the line. With the marker at 0 and the last quote at 40, the
        // length is 40 - 0 - 14 = 26, which is "Build the Corvane Database".
        for (const auto& line : log)
            if (const auto at = line.find("modal window \""); at != std::string::npos)
                windows.push_back(line.substr(at + 14, line.rfind('"') - at - 14));
        EXPECT_EQ(windows, c.windows);
        // Only the "Update" title, known by its first letter U, goes with this log line; "Build"
        // expects 0. The size is tested first because windows may be empty.
        EXPECT_EQ(countOf(log, "Database Needs Updating"), c.windows.size() == 1 && c.windows[0][0] == 'U' ? 1 : 0);
    }
}

TEST_F(StartupOrderTest, DropFolderFilesSetKeywordsStampTheMessageAndGoWhileUnsafeOnesChangeNothing) {
    const std::string drop = mail_ + "/Quenbry/OpenMetaUpdates";
    fs::create_directories(drop);
    auto write = [](const std::string& path, uint64_t id, const std::string& filePath) {
        ASSERT_TRUE(ns::writePropertyListFile(
            path, ns::Value(ns::Dictionary{{"LibraryID", ns::Value(std::to_string(id))},
                                           {"Tags", ns::Value(ns::Array{ns::Value(std::string("Work"))})},
                                           {"FilePath", ns::Value(filePath)}})));
    };
    // Library ids start at 1 and the vector at 0, so id 2 is messages_[1]. The assertion below
    // guards the start of that numbering.
    const auto path = [this](uint64_t id) { return messages_.at(id - 1).path; };
    ASSERT_EQ(messages_.at(0).libraryID, 1u);
    write(drop + "/good", 1, path(1));
    // Unsafe: another message's file, a file outside the mail folder, a link to a drop file kept
    // elsewhere, a folder, and something that is no property list.
    write(drop + "/other-file", 1, path(2));
    const std::string outside = home_.path() + "/2.emlx";
    std::ofstream(outside) << "x";
    write(drop + "/outside", 2, outside);
    // The content is a valid request for message 2, so the link is the only thing wrong with it.
    // Had the host followed the link, message 2 would carry the stamp checked below.
    write(home_.path() + "/elsewhere", 2, path(2));
    fs::create_symlink(home_.path() + "/elsewhere", drop + "/link");
    fs::create_directories(drop + "/folder");
    std::ofstream(drop + "/junk") << "not a property list";

    std::vector<std::string> log;
    run({"log 1000", "quit"}, &log);
    const auto stamped = [](const std::string& file) {
        return ns::FileManager::getXattr(file, "com.apple.metadata:kMDItemCorvaneTimeStamp").has_value();
    };
    EXPECT_TRUE(stamped(path(1)));
    EXPECT_FALSE(stamped(path(2)));
    EXPECT_FALSE(stamped(outside));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(drop)) left.push_back(entry.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"folder", "link"}));
    // The good file's keywords went through the message's own setter into the tag database.
    EXPECT_EQ(countOf(log, "setMessageKeywords absent"), 0);
    // group_concat puts all keywords of the message in one string, so plain "Work" also shows that
    // no other keyword is stored for it.
    EXPECT_EQ(
        cvtest::sqliteRows(mail_ + "/Quenbry/Corvane5Data.db",
                           "select group_concat(keyword) from Keywords where LibraryID = 1", SQLITE_OPEN_READONLY),
        (std::vector<std::vector<std::string>>{{"Work"}}));
    // The two are the link and the folder, which also stay on disk. The good file and the three
    // other bad ones are gone from the drop folder.
    EXPECT_EQ(countOf(log, "drop folder: left alone"), 2);
}

TEST_F(StartupOrderTest, ClickedLinksReachThePluginOrTheHostAndToolbarsOfferThePluginsItems) {
    setBuildBranch("bugs/#1354_links");
    std::vector<std::string> log;
    const auto replies =
        run({"open url \"corvanekeyword:Work\"", "open url \"message:///%3Cabc@x%3E\"",
             "open url \"corvaneLog://SQLUpdates=1&Bogus=1&junk\"", "open url \"https://example.com/\"",
             "toolbar \"MessageViewerTiger\"", "toolbar \"ComposeNewOrDraftTiger\"", "log 1000", "quit"},
            &log, 6);
    ASSERT_EQ(replies.size(), 8u);
    // Pairs of handled and byHost, in the order of the four links; only the https link is expected
    // to go to the host.
    const std::vector<std::pair<bool, bool>> clicks{{true, false}, {true, false}, {true, false}, {true, true}};
    for (size_t i = 0; i < clicks.size(); ++i) {
        EXPECT_EQ(replies[i]["result"]["handled"].boolValue(), clicks[i].first) << i;
        EXPECT_EQ(replies[i]["result"]["byHost"].boolValue(), clicks[i].second) << i;
    }
    EXPECT_EQ(countOf(log, "searchInFrontViewer absent"), 1);
    // The link carried %3Cabc@x%3E, so the line also shows that the percent escapes were decoded
    // to angle brackets.
    EXPECT_EQ(countOf(log, "Looking for message with ID header <abc@x>"), 1);
    EXPECT_EQ(countOf(log, "corvanelog: log key SQLUpdates on"), 1);
    EXPECT_EQ(countOf(log, "corvanelog: log key Bogus on (no log setting of that name)"), 1);
    // Keeps the order of the reply, so the comparisons below check where the plug-in's items stand
    // as well as that they are there.
    const auto items = [&](size_t i) {
        std::vector<std::string> ids;
        for (const auto& id : replies[i]["result"].asArray()) ids.push_back(id.stringValue());
        return ids;
    };
    EXPECT_EQ(items(4), (std::vector<std::string>{"delete_junk", "reply_replyAll_forward", "flag", "get_mail",
                                                  "CorvaneTagMessage", "CorvaneClearAll", "corvaneTogglePanel:"}));
    EXPECT_EQ(items(5), (std::vector<std::string>{"send", "attachment", "CorvaneTagMessage", "corvaneTogglePanel:"}));
}

}  // namespace

namespace {

// The titles of a described menu's items ("---" for a separator).
std::vector<std::string> itemTitles(const ns::Value& menu) {
    std::vector<std::string> titles;
    for (const auto& item : menu["items"].asArray())
        titles.push_back(item["separator"].boolValue() ? "---" : item["title"].stringValue());
    return titles;
}

// Returns the submenu of the first item with this title, or a null value when no item has it.
ns::Value describedSubmenu(const ns::Value& menu, const std::string& title) {
    for (const auto& item : menu["items"].asArray())
        if (item["title"].stringValue() == title) return item["submenu"];
    return ns::Value();
}

}  // namespace

// Each case takes more away from the host's menus: the item follows "Mark" in the full layout,
// "Apply Rules" once 147 is left out, and is missing from "Message" when reapplySortingRules: is
// left out too.
TEST_F(StartupOrderTest, TheMenusCommandShowsTheCorvaneItemByTheHostsLayout) {
    struct Case {
        std::vector<std::string> arguments;
        const char* after;  // "" = the "Corvane" item is in no menu
    };
    const Case cases[] = {{{}, "Mark"},
                          {{"-MailHostMenuWithout", "147"}, "Apply Rules"},
                          {{"-MailHostMenuWithout", "147,reapplySortingRules:"}, ""}};
    for (const Case& c : cases) {
        // Declared inside the loop because runScript appends; replies of an earlier case would
        // shift the indexes used below.
        std::vector<ns::Value> replies;
        const auto run = runScript(c.arguments,
                                   {"complete deferred account initialization", "menus",
                                    "menu \"Message\" \"Corvane\" \"Clear All Tags\"", "quit"},
                                   &replies);
        ASSERT_EQ(run.exitStatus, 0) << run.stderr;
        ASSERT_EQ(replies.size(), 4u) << run.stdout;
        const ns::Value main = replies[1]["result"];
        const auto message = itemTitles(describedSubmenu(main, "Message"));
        auto at = std::find(message.begin(), message.end(), "Corvane");
        // Tests the first character, so the empty string selects the branch where the item must be
        // absent.
        if (*c.after) {
            ASSERT_NE(at, message.end()) << c.after;
            EXPECT_EQ(*(at - 1), c.after);
            // Chosen through the principal object, which finds no responder and says so.
            EXPECT_NE(replies[2]["error"].stringValue().find("did nothing: no window in front takes"),
                      std::string::npos)
                << ns::toJSON(replies[2]);
        } else {
            EXPECT_EQ(at, message.end());
            EXPECT_EQ(replies[2]["error"].stringValue().rfind("no menu item \"Corvane\" in \"Message\"", 0), 0u)
                << ns::toJSON(replies[2]);
        }
        // This build's branch is not a release one: the debug menu closes the menu bar.
        EXPECT_EQ(itemTitles(main).back(), "CV Debug");
        // Holds in all three cases: the "Corvane" item in the "Mail" menu stays second even when
        // the one in "Message" is missing.
        EXPECT_EQ(itemTitles(describedSubmenu(main, "Mail"))[1], "Corvane");
    }
}
