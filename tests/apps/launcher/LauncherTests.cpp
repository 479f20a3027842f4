// The launcher script, run as the plug-in runs it: an argument vector, a home of the test's own,
// one JSON object on standard output for the sync verbs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "platform/launchservices/LaunchServices.h"
#include "tests/support/HomeProcesses.h"
#include "tests/support/TestHome.h"

namespace {

using Names = std::vector<std::string>;
// File name behind the "keywords" identifier: the verbs are given the identifier, while their
// answers list this name.
constexpr const char* kKeywords = "CorvaneKeywords.plist";

// This build's copy, wherever the test program runs from.
std::string launcherPath() { return std::string(CORVANE_BINARY_DIR) + "/bin/CorvaneHelperLauncher"; }

// A connection on the listening socket, or -1 once `done` is set (the launcher has ended) or the
// seconds have passed: a launcher that never connects fails the test instead of holding it.
int acceptUnless(int listener, const std::atomic<bool>& done, int seconds = 300) {
    // Each pass polls for up to 50 ms, so 20 passes make one second and the default of 300 gives
    // 6000 passes.
    for (int waited = 0; waited < seconds * 20; ++waited) {
        // The flag has to be read before the poll. A launcher that connects and ends during the
        // wait leaves its connection queued on the listener, and reading the flag afterwards could
        // break out of the loop without accepting it.
        const bool last = done;  // one more look after the launcher ended
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 50) == 1) return ::accept(listener, nullptr, nullptr);
        if (last) break;
    }
    return -1;
}

// Whether the child ended (and was reaped) within the seconds; one still running then is killed.
bool reapedWithin(pid_t child, int seconds) {
    // One check every 50 ms: a limit of 10 seconds is 200 checks. waitpid with WNOHANG answers 0
    // while the process runs, and it works only for a child of this process.
    for (int waited = 0; waited < seconds * 20; ++waited) {
        if (::waitpid(child, nullptr, WNOHANG) == child) return true;
        ::usleep(50'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The blocking wait after SIGKILL has reaped the child, so no zombie stays behind; false still
    // tells the caller that it did not end by itself.
    return false;
}

// Keeps the order of the list, so comparing the result with an expected Names also checks the
// order in which the launcher reported the files.
Names names(const ns::Value& list) {
    Names out;
    for (const auto& item : list.asArray()) out.push_back(item.stringValue());
    return out;
}

// Creates the parent folders first, so a test can name a path deep inside a bundle at once. A
// failed ASSERT_ returns from this helper only: the failure is recorded, but the calling test goes
// on.
void writeExecutable(const std::string& path, const std::string& text) {
    ASSERT_TRUE(ns::createDirectory(ns::deletingLastPathComponent(path), true));
    ASSERT_TRUE(ns::writeFileAtomically(path, text));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// A program that writes its arguments, one a line, to <home>/<marker>.
std::string recorder(const std::string& marker) {
    // The lines go to a ".part" file that is then renamed, so the marker appears only when it is
    // complete and recorded() can wait for its mere existence. Run without arguments, the loop
    // still creates an empty file, which keeps "started with no arguments" apart from "never
    // started".
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/" + marker + ".part\"\nmv \"$HOME/" +
           marker + ".part\" \"$HOME/" + marker + "\"\n";
}

// Gives each test a fresh home with the local settings folder and a sync folder already made.
// sync() builds on runLauncher() and is for the verbs that answer with JSON; the other verbs go
// through runLauncher() and are judged by exit status and by what the started programs recorded.
class LauncherTest : public ::testing::Test {
protected:
    // The checks here are EXPECT_ because the ASSERT_ macros return from the enclosing function,
    // which does not compile in a constructor.
    LauncherTest() {
        unsetenv("XDG_DATA_HOME");  // application entries under the test's home
        local = home.path() + "/Library/Mail/Quenbry/SettingsSync";
        // The space in the name is deliberate work for the launcher: a path split at blanks would
        // no longer name this folder.
        folder = home.path() + "/Sync folder";
        EXPECT_TRUE(ns::createDirectory(local, true));
        EXPECT_TRUE(ns::createDirectory(folder, true));
    }
    // The programs the launcher started from this home (helpers) end with the test.
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the home and its path still
        // exist while the processes are looked up.
        EXPECT_TRUE(cvtest::endProcessesRunningFrom(home.path())) << "a program the launcher started outlived the test";
    }

    // A run that blocks is stopped rather than left to hold the test.
    ns::TaskResult runLauncher(const Names& arguments, ns::TaskOptions options = {}) {
        // Replaces whatever limit the caller set; the options are a copy, so the caller's own stay
        // unchanged.
        options.timeoutSeconds = 300;
        return ns::Task::run(launcherPath(), arguments, options);
    }

    // The answer of a sync verb, which must be one JSON object.
    ns::Dictionary sync(const Names& arguments, const ns::TaskOptions& options = {}) {
        // Also used for requests the launcher refuses, so exit status 0 is demanded there too: a
        // refusal shows in the answer, not in the status. The checks are EXPECT_ because the
        // function returns a value, and an unusable answer becomes an empty dictionary.
        const ns::TaskResult result = runLauncher(arguments, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 0) << result.stderr;
        const auto answer = ns::parseJSON(result.stdout);
        EXPECT_TRUE(answer && answer->isDictionary()) << result.stdout;
        return answer && answer->isDictionary() ? answer->asDictionary() : ns::Dictionary{};
    }

    // An empty optional means the file must not exist, so a table of cases can describe "missing"
    // and "has these bytes" in one field. The result of the removal is not checked, as the file
    // may already be gone.
    static void put(const std::string& path, const std::optional<std::string>& bytes) {
        if (bytes)
            ASSERT_TRUE(ns::writeFileAtomically(path, *bytes));
        else
            ns::removeItem(path);
    }
    // The counterpart of put(): a missing file is expected to read as an empty optional, so a
    // case's field can be compared with the result directly.
    static std::optional<std::string> contents(const std::string& path) { return ns::readFile(path); }

    // This process's environment with `key` set to `value`.
    static std::map<std::string, std::string> environmentWith(const std::string& key, const std::string& value) {
        // Split at the first "=", so a value may contain more of them: "A=b=c" gives the key "A"
        // and the value "b=c".
        std::map<std::string, std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (const size_t eq = entry.find('='); eq != std::string::npos)
                environment[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // Set after the copy, so it wins over a value inherited from the shell that runs the
        // tests.
        environment[key] = value;
        return environment;
    }

    // Reads a recorder's lines once it has written them.
    std::optional<Names> recorded(const std::string& marker) {
        // Waits up to 400 times 25 ms, which is 10 seconds, because the started program may still
        // be running when the launcher has returned. An empty optional means the marker never
        // came.
        const std::string path = home.file(marker);
        for (int i = 0; i < 400 && !ns::fileExists(path); ++i) ::usleep(25'000);
        auto text = ns::readFile(path);
        if (!text) return std::nullopt;
        Names lines;
        size_t start = 0;
        // Takes only lines closed by a newline and keeps empty ones: "a\n\nb\n" gives "a", "" and
        // "b". An empty argument therefore survives, while an argument with a newline inside would
        // come back as two.
        for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text->substr(start, end - start));
        return lines;
    }

    // Constructed before the constructor's body, which derives both folders from its path.
    cvtest::TestHome home{"cv-launcher-"};
    std::string local, folder;
};

// Runs every case with each of the three verbs and from a clean state, so CHECK's verdict and the
// copying of PULL and PUSH are tested against the same starting point.
TEST_F(LauncherTest, SyncVerbsCompareBothSidesWithTheLastSyncedBytes) {
    struct Case {
        const char* what;
        std::optional<std::string> synced;  // both sides held these bytes at the last run
        std::optional<std::string> here, there;
        // The lists CHECK must answer with. PULL and PUSH are not judged by them: what those must
        // do follows from the bytes on the two sides.
        Names needsPull, needsPush, conflicts;
    };
    // The side that differs from the synced bytes is the one that changed. With "A" synced, "A"
    // here and "B" there only the folder moved, so a pull is needed; "B" here and "C" there is a
    // conflict. Without synced bytes, two different files conflict as well. A file deleted there
    // is not taken as a deletion to carry over: the local copy is offered for a push.
    const std::vector<Case> cases = {
        {"new here", std::nullopt, "A", std::nullopt, {}, {kKeywords}, {}},
        {"new there", std::nullopt, std::nullopt, "B", {kKeywords}, {}, {}},
        {"identical", std::nullopt, "A", "A", {}, {}, {}},
        {"first run, different", std::nullopt, "A", "B", {}, {}, {kKeywords}},
        {"changed there", "A", "A", "B", {kKeywords}, {}, {}},
        {"changed here", "A", "B", "A", {}, {kKeywords}, {}},
        {"changed on both sides", "A", "B", "C", {}, {}, {kKeywords}},
        {"deleted there", "A", "A", std::nullopt, {}, {kKeywords}, {}},
        {"missing on both sides", std::nullopt, std::nullopt, std::nullopt, {}, {}, {}},
    };
    for (const Case& c : cases) {
        for (const char* verb : {"CHECK", "PULL", "PUSH"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + verb);
            // Without this the bytes remembered from the round before would decide this one, and
            // the first-run cases would not be first runs.
            ns::removeItem(home.path() + "/Library/Mail/Quenbry/SettingsSyncState.json");
            const std::string here = local + "/" + kKeywords, there = folder + "/" + kKeywords;
            // The state is made by a real PUSH into an empty side, so the test needs no knowledge
            // of the state file's format. The copy must be reported, or the case would go on
            // without any synced bytes.
            if (c.synced) {
                put(here, c.synced);
                put(there, std::nullopt);
                ASSERT_EQ(names(sync({"-d", folder, "PUSH", "keywords"})["changedFiles"]), Names{kKeywords});
            }
            // Only now do the sides get the bytes under test, replacing what the preparing PUSH
            // left.
            put(here, c.here);
            put(there, c.there);
            const ns::Dictionary answer = sync({"-d", folder, verb, "keywords"});
            EXPECT_TRUE(answer.count("log"));
            // CHECK only reports: it has no changedFiles list, and both sides must still hold
            // exactly what was put there.
            if (std::string(verb) == "CHECK") {
                EXPECT_EQ(names(answer.at("needsPull")), c.needsPull);
                EXPECT_EQ(names(answer.at("needsPush")), c.needsPush);
                EXPECT_EQ(names(answer.at("conflicts")), c.conflicts);
                EXPECT_FALSE(answer.count("changedFiles"));
                EXPECT_EQ(contents(here), c.here);
                EXPECT_EQ(contents(there), c.there);
                continue;
            }
            // PULL makes the local copy the folder's (when there is one); PUSH the other way.
            const bool pull = std::string(verb) == "PULL";
            // The verb alone sets the direction, even for a conflict: with "B" here and "C" there,
            // PULL leaves "C" on both sides and PUSH leaves "B".
            const auto& from = pull ? c.there : c.here;
            const auto& to = pull ? c.here : c.there;
            // A missing source copies nothing, and equal bytes are not reported as a change. For
            // "deleted there", PULL has no source, so changedFiles is empty and the local "A"
            // stays.
            const bool copies = from && from != to;
            EXPECT_EQ(names(answer.at("changedFiles")), copies ? Names{kKeywords} : Names{});
            EXPECT_EQ(contents(pull ? here : there), from ? from : to);
            EXPECT_EQ(contents(pull ? there : here), from) << "the source side is left as it was";
        }
    }
}

// Uses one state across several runs, where the table test clears it each time: keywords are
// synced by the PUSH, projects by the PULL, and the CHECK must remember both.
TEST_F(LauncherTest, AfterAPullOrPushBothSidesCountAsSynced) {
    put(local + "/" + kKeywords, "A");
    // Exists only in the folder, so the PUSH has nothing to copy for it and the PULL fetches it;
    // keywords are by then equal on both sides and stay out of the PULL's list.
    put(folder + "/CorvaneProjects.plist", "P");
    const ns::Dictionary pushed = sync({"-d", folder, "PUSH", "keywords", "projects"});
    EXPECT_EQ(names(pushed.at("changedFiles")), Names{kKeywords});
    const ns::Dictionary pulled = sync({"-d", folder, "PULL", "keywords", "projects"});
    EXPECT_EQ(names(pulled.at("changedFiles")), Names{"CorvaneProjects.plist"});
    put(folder + "/" + kKeywords, "B");
    // Local keywords are still the synced "A" and the folder has "B", so this is a plain pull. If
    // the spelling with the slash were taken for a different folder, there would be no synced
    // bytes for it and the same pair would be a conflict.
    const ns::Dictionary check = sync({"-d", folder + "/", "CHECK", "keywords", "projects"});
    EXPECT_EQ(names(check.at("needsPull")), Names{kKeywords}) << "a trailing \"/\" names the same folder";
    EXPECT_EQ(names(check.at("conflicts")), Names{});
    // No temporary file is left behind in either folder.
    EXPECT_EQ(ns::contentsOfDirectory(folder).size(), 2u);
    // The two settings files and nothing else; the state file lies one level up, beside this
    // folder, and does not count.
    EXPECT_EQ(ns::contentsOfDirectory(local).size(), 2u);
}

// The two sides hold different bytes, so a copy in either direction would show in the checks
// below.
TEST_F(LauncherTest, RefusedRequestsAnswerWithALogAndTouchNothing) {
    put(local + "/" + kKeywords, "A");
    put(folder + "/" + kKeywords, "B");
    // Used only to have an ordinary file at that path; its text and its execute permission play no
    // part.
    writeExecutable(home.file("not-a-folder"), "x");
    // The first case puts a valid identifier before the unknown one: the whole request is refused,
    // so keywords must not be pulled either.
    const std::vector<std::pair<const char*, Names>> cases = {
        {"unknown identifier", {"-d", folder, "PULL", "keywords", "../../etc"}},
        {"no identifier", {"-d", folder, "PUSH"}},
        {"relative folder", {"-d", "Sync folder", "PULL", "keywords"}},
        {"missing folder", {"-d", home.file("gone"), "PULL", "keywords"}},
        {"file, not folder", {"-d", home.file("not-a-folder"), "PULL", "keywords"}},
        {"-d without folder", {"-d"}},
        {"no -d and no syncFolderPath", {"PULL", "keywords"}},
    };
    for (const auto& [what, arguments] : cases) {
        SCOPED_TRACE(what);
        const ns::Dictionary answer = sync(arguments);
        EXPECT_TRUE(answer.count("log"));
        EXPECT_EQ(answer.size(), 1u) << "an answer without its verb's lists counts as a failed run";
        EXPECT_EQ(contents(local + "/" + kKeywords), "A");
        EXPECT_EQ(contents(folder + "/" + kKeywords), "B");
        // A refused request must not leave a state behind, since the next run would compare
        // against it.
        EXPECT_FALSE(ns::fileExists(home.path() + "/Library/Mail/Quenbry/SettingsSyncState.json"));
    }
}

// What the sync folder holds comes from other programs and computers: an entry that is not a
// plain settings file of this user is neither read nor written over, no run waits on it, and the
// other files of the run are synced all the same.
TEST_F(LauncherTest, SyncFolderEntriesThatAreNoPlainFileOfTheUserAreSkipped) {
    const std::string here = local + "/" + kKeywords, there = folder + "/" + kKeywords;
    const std::string secret = home.file("private");
    put(secret, "private bytes");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // Each make function creates its entry at the path of the folder's keywords file and hands
    // back the result of the system call. The reason is the wording expected in the log, and the
    // type is what must still be there afterwards.
    struct Case {
        const char* what;
        std::function<int()> make;  // 0 when made
        const char* reason;
        mode_t type;
    };
    // The limit is 16 << 20, or 16777216 bytes; one byte more must be refused. Growing the file
    // with truncate gives it that length without writing the data.
    std::vector<Case> cases = {
        {"a FIFO", [&] { return ::mkfifo(there.c_str(), 0600); }, "is not a regular file", S_IFIFO},
        {"a link to an endless device", [&] { return ::symlink("/dev/zero", there.c_str()); }, "is a symbolic link",
         S_IFLNK},
        {"a link to a private file", [&] { return ::symlink(secret.c_str(), there.c_str()); }, "is a symbolic link",
         S_IFLNK},
        {"a file over the size limit", [&] { return ::truncate((put(there, "x"), there).c_str(), (16 << 20) + 1); },
         "is larger than 16777216 bytes", S_IFREG},
        {"a folder", [&] { return ::mkdir(there.c_str(), 0700); }, "is not a regular file", S_IFDIR},
        {"a socket", [&] { return ::mknod(there.c_str(), S_IFSOCK | 0600, 0); }, "is not a regular file", S_IFSOCK},
    };
    // Only root may give a file to another user, so this case is left out of an ordinary run.
    if (::geteuid() == 0)
        cases.push_back({"another user's file",
                         [&] { return ::chown((put(there, "theirs"), there).c_str(), 65534, 0); },
                         "is owned by user 65534", S_IFREG});
    constexpr const char* kProjects = "CorvaneProjects.plist";
    for (const Case& c : cases) {
        for (const char* verb : {"PULL", "PUSH", "CHECK"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + verb);
            // Clears what the round before left, which may be a link, a FIFO or a folder; the
            // calls that make the next entry fail if the path is taken.
            ns::removeItem(there);
            put(here, "mine");
            ASSERT_EQ(c.make(), 0);
            // The project list, on the side its verb copies from, is synced all the same.
            const bool push = std::string(verb) == "PUSH";
            // The other side is emptied, so there is always exactly one copy due: from here for
            // PUSH, from the folder for PULL and CHECK.
            put(local + "/" + kProjects, push ? std::optional<std::string>("projects") : std::nullopt);
            put(folder + "/" + kProjects, push ? std::nullopt : std::optional<std::string>("projects"));
            ns::Dictionary answer = sync({"-d", folder, verb, "keywords", "projects"});
            EXPECT_NE(answer["log"].stringValue().find(std::string(kKeywords) +
                                                       ": skipped, its copy in the sync folder " + c.reason),
                      std::string::npos)
                << answer["log"].stringValue();
            // The project list exists only in the folder during a CHECK, so it belongs under
            // needsPull; for the two copying verbs it must be under changedFiles.
            const std::string syncedList = std::string(verb) == "CHECK" ? "needsPull" : "changedFiles";
            // A run that gave up altogether would answer with the log alone, so the list has to
            // exist before its content means anything.
            ASSERT_TRUE(answer.count(syncedList)) << answer["log"].stringValue();
            // Lists the verb does not answer with are passed over. The others must be empty, so
            // the skipped keywords file is not reported as changed, needed or in conflict.
            for (const char* list : {"changedFiles", "needsPull", "needsPush", "conflicts"}) {
                if (answer.count(list)) {
                    EXPECT_EQ(names(answer.at(list)), list == syncedList ? Names{kProjects} : Names{}) << list;
                }
            }
            // Looks at the side the project list would be copied to. For CHECK that is the local
            // folder, where it must still be missing.
            EXPECT_EQ(contents((push ? folder : local) + "/" + kProjects),
                      std::string(verb) == "CHECK" ? std::nullopt : std::optional<std::string>("projects"));
            EXPECT_EQ(contents(here), "mine");
            // lstat describes the link itself, where stat would follow it to its target. Only the
            // type is compared, because reading a FIFO or an endless device would hold the test.
            struct stat entry {};
            ASSERT_EQ(::lstat(there.c_str(), &entry), 0);
            EXPECT_EQ(entry.st_mode & S_IFMT, c.type) << "left as it was";
        }
    }
    // Writing through the link would have put "mine" here during a PUSH.
    EXPECT_EQ(contents(secret), "private bytes");
}

// A settings file the user cannot open (another user's private file, or their own without read
// permission) is skipped and named; the files around it are synced, listed and remembered.
TEST_F(LauncherTest, AnUnreadableSettingsFileIsSkippedAndTheOthersAreSynced) {
    // Root reads every file: the runs are then made as a plain user, in a home made theirs.
    const bool root = ::geteuid() == 0;
    // For root, the id handed to setpriv below; otherwise the user who runs the tests.
    const uid_t user = root ? 65534 : ::geteuid();
    // The user runs a copy in their home: the checkout's folders may be closed to them.
    const std::string launcher = home.path() + "/launcher-copy";
    ASSERT_TRUE(ns::copyItem(launcherPath(), launcher));
    // Takes the place of sync() here, because the command may have to go through setpriv, which
    // changes user and group, drops the supplementary groups and then runs the launcher copy.
    auto run = [&](const Names& arguments) {
        Names command;
        if (root) command = {"--reuid=65534", "--regid=65534", "--clear-groups", launcher};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ns::TaskOptions options;
        options.timeoutSeconds = 300;
        const ns::TaskResult result = ns::Task::run(root ? "/usr/bin/setpriv" : launcher, command, options);
        EXPECT_EQ(result.exitStatus, 0) << result.stderr;
        const auto answer = ns::parseJSON(result.stdout);
        EXPECT_TRUE(answer && answer->isDictionary()) << result.stdout << result.stderr;
        return answer && answer->isDictionary() ? answer->asDictionary() : ns::Dictionary{};
    };
    constexpr const char* kProjects = "CorvaneProjects.plist";
    constexpr const char* kInbox = "CorvaneInboxRules.plist";
    const std::string unreadable = folder + "/" + kProjects;
    // The owner and mode are given to the folder's project list just before the runs; the reason
    // is what the log must say about it.
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::string reason;
    };
    // Mode 0 keeps out an ordinary owner but not root, which is why root's runs have to change
    // user for this case to mean anything.
    std::vector<Case> cases{{"the user's own file without read permission", user, 0, "is unreadable"}};
    if (root) cases.push_back({"another user's private file", 0, 0600, "is owned by user 0"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second case must not find the files the first one pulled, nor its state: equal files
        // would leave changedFiles empty.
        for (const char* name : {kKeywords, kProjects, kInbox}) ns::removeItem(local + "/" + name);
        ns::removeItem(home.path() + "/Library/Mail/Quenbry/SettingsSyncState.json");
        put(folder + "/" + kKeywords, "keywords");
        put(folder + "/" + kInbox, "inbox");
        put(unreadable, "projects");
        // The files were just written by root, and the launcher running as the plain user must be
        // able to read and replace them. This has to come before the project list gets its owner,
        // which the loop would otherwise overwrite.
        if (root) {
            ASSERT_EQ(::chown(home.path().c_str(), user, user), 0);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
                ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
        }
        ASSERT_EQ(::chown(unreadable.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(unreadable.c_str(), c.mode), 0);

        // The unreadable file stands between two good ones, so pulling the inbox rules shows that
        // the run went on after the skip. No file was made for "smbs", and it must not turn up in
        // any list.
        ns::Dictionary answer = run({"-d", folder, "PULL", "keywords", "projects", "inbox", "smbs"});
        const std::string skipped = std::string(kProjects) + ": skipped, its copy in the sync folder " + c.reason;
        EXPECT_NE(answer["log"].stringValue().find(skipped), std::string::npos) << answer["log"].stringValue();
        EXPECT_EQ(names(answer["changedFiles"]), (Names{kKeywords, kInbox})) << answer["log"].stringValue();
        EXPECT_EQ(contents(local + "/" + kKeywords), "keywords");
        EXPECT_EQ(contents(local + "/" + kInbox), "inbox");
        EXPECT_FALSE(contents(local + "/" + kProjects));

        // The pull was remembered: a change here since is a plain push, not a conflict.
        put(local + "/" + kKeywords, "keywords, changed here");
        // Written by root a moment ago, so it has to be handed over again or the launcher might
        // find a file it may not use.
        if (root) {
            ASSERT_EQ(::lchown((local + "/" + kKeywords).c_str(), user, user), 0);
        }
        // Keywords changed here while the folder still has the pulled bytes, hence needsPush
        // alone. Had the skipped file kept the state from being saved, the same two files would be
        // a conflict.
        answer = run({"-d", folder, "CHECK", "keywords", "projects", "inbox", "smbs"});
        EXPECT_NE(answer["log"].stringValue().find(skipped), std::string::npos) << answer["log"].stringValue();
        EXPECT_EQ(names(answer["needsPush"]), Names{kKeywords}) << answer["log"].stringValue();
        EXPECT_EQ(names(answer["needsPull"]), Names{});
        EXPECT_EQ(names(answer["conflicts"]), Names{});
    }
}

// One run at a time holds the lock; one that cannot have it in time answers that it did nothing.
TEST_F(LauncherTest, ARunWaitsForTheLockOnlyUntilItsDeadline) {
    put(folder + "/" + kKeywords, "theirs");
    const std::string lockPath = home.path() + "/Library/Mail/Quenbry/.SettingsSync.lock";
    // A flock lock belongs to the open file, so the launcher's own open of this path has to
    // compete for it. O_CLOEXEC keeps the descriptor out of started programs, where a copy would
    // hold the lock even after the close below.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    ns::TaskOptions options;
    // One second instead of the usual wait, so that the refusal comes quickly.
    options.env = environmentWith("CORVANE_SYNC_LOCK_WAIT", "1");
    ns::Dictionary refused = sync({"-d", folder, "PULL", "keywords"}, options);
    EXPECT_EQ(refused.size(), 1u) << "no lists: the run counts as failed";
    EXPECT_NE(refused["log"].stringValue().find("another settings synchronisation still runs"), std::string::npos);
    EXPECT_FALSE(ns::fileExists(local + "/" + kKeywords));
    ::close(lock);
    // The same request with the same short wait now succeeds, so the held lock was the only thing
    // in its way.
    EXPECT_EQ(names(sync({"-d", folder, "PULL", "keywords"}, options)["changedFiles"]), Names{kKeywords});
}

// A run stuck past its deadline (here on a state file that never answers) ends with a log that
// says so, copies nothing and lets the next run have the lock.
TEST_F(LauncherTest, ARunStuckPastItsDeadlineEndsWithItsMessage) {
    put(folder + "/" + kKeywords, "theirs");
    const std::string state = home.path() + "/Library/Mail/Quenbry/SettingsSyncState.json";
    ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);  // opening it waits for a writer that never comes
    ns::TaskOptions options;
    // The number comes back in the message checked below, "within 1 seconds", which shows that
    // this limit ended the run and not the test's own 300 seconds.
    options.env = environmentWith("CORVANE_SYNC_RUN_SECONDS", "1");
    ns::Dictionary stuck = sync({"-d", folder, "PULL", "keywords"}, options);
    EXPECT_EQ(stuck.size(), 1u) << "no lists: the run counts as failed";
    EXPECT_NE(stuck["log"].stringValue().find("PULL did not end within 1 seconds"), std::string::npos)
        << stuck["log"].stringValue();
    EXPECT_FALSE(ns::fileExists(local + "/" + kKeywords));
    // Has to go before the second run, which would otherwise block on the same FIFO. That run then
    // gets through only if the stuck one gave up the lock.
    ns::removeItem(state);
    EXPECT_EQ(names(sync({"-d", folder, "PULL", "keywords"}, options)["changedFiles"]), Names{kKeywords});
}

TEST_F(LauncherTest, WithoutDashDTheSettingNamesTheFolderContainerFirst) {
    put(folder + "/" + kKeywords, "B");
    // A legal folder name full of shell syntax. It must be used as plain text; if a shell
    // evaluated it, the touch would run and the folder would not be found.
    const std::string other = home.file("Other; $(touch injected)");
    ASSERT_TRUE(ns::createDirectory(other, true));
    put(other + "/" + kKeywords, "C");
    // The path goes into the XML as it is, so a path used here must not contain "&" or "<".
    auto settings = [](const std::string& path) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>syncFolderPath</key>"
               "<string>" +
               path + "</string></dict></plist>\n";
    };
    ASSERT_TRUE(ns::createDirectory(home.path() + "/Library/Preferences", true));
    put(home.path() + "/Library/Preferences/quenbry.Corvane.plist", settings(folder));
    // Only the settings in the home's own Preferences exist at this point, so "B" can come from no
    // other folder.
    EXPECT_EQ(names(sync({"PULL", "keywords"})["changedFiles"]), Names{kKeywords});
    EXPECT_EQ(contents(local + "/" + kKeywords), "B");

    const std::string container = home.path() + "/Library/Containers/com.apple.mail/Data/Library/Preferences";
    ASSERT_TRUE(ns::createDirectory(container, true));
    // Both settings files exist now and name different folders; pulling "C" over the local "B"
    // shows that the container's one is preferred.
    put(container + "/quenbry.Corvane.plist", settings(other));
    EXPECT_EQ(names(sync({"PULL", "keywords"})["changedFiles"]), Names{kKeywords});
    EXPECT_EQ(contents(local + "/" + kKeywords), "C");
    EXPECT_FALSE(ns::fileExists(home.file("injected")));
}

TEST_F(LauncherTest, RelaunchReplacesTheRunningHelperAndPassesLogSwitchesAsCVArguments) {
    const std::string programs = home.path() + "/Library/Mail/Bundles/Corvane.mailbundle/Contents/Resources";
    // The launcher finds its helper in the mail bundle under the home, so a recorder placed there
    // is started in the helper's place.
    writeExecutable(programs + "/CorvaneHelper.app/Contents/MacOS/CorvaneHelper", recorder("helper-args"));
    // A helper that is already running, as the workspace lists it.
    const pid_t running = ::fork();
    // A plain sleep serves as the old helper; left alone it would last 60 seconds. The child
    // leaves through _exit if exec fails, so it never runs on as a second copy of the test
    // program.
    ASSERT_GE(running, 0);
    if (running == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("quenbry.CorvaneHelper", running));

    const ns::TaskResult result = runLauncher({"relaunch", "-logOpenMeta", "YES", "-LOGSettingsSync", "1"});
    // As the sleep is a child of the test, the test must reap it; that also proves it has really
    // ended.
    EXPECT_TRUE(reapedWithin(running, 10)) << "the running helper was not ended";
    EXPECT_EQ(result.exitStatus, 0) << result.stderr;
    // "CV" goes in right after the dash and the rest keeps its case: "-logOpenMeta" becomes
    // "-CVlogOpenMeta". The values pass through unchanged.
    EXPECT_EQ(recorded("helper-args"), (Names{"-CVlogOpenMeta", "YES", "-CVLOGSettingsSync", "1"}));

    writeExecutable(programs + "/CorvaneUpdater.app/Contents/MacOS/CorvaneUpdater", recorder("updater-args"));
    EXPECT_EQ(runLauncher({"updater", "-background"}).exitStatus, 0);
    EXPECT_EQ(recorded("updater-args"), Names{"-background"});
    // Otherwise recorded() would find the earlier marker at once and return the lines of the
    // previous start.
    ns::removeItem(home.file("updater-args"));
    EXPECT_EQ(runLauncher({"updater"}).exitStatus, 0);
    // An empty list, not an empty optional: the updater must have been started, but without
    // arguments.
    EXPECT_EQ(recorded("updater-args"), Names{});
    EXPECT_NE(runLauncher({"updater", "-now"}).exitStatus, 0);
}

// The plug-in may ask for relaunches at once (its start-up and a changed setting): they take turns,
// each seeing the helper the one before started, so one helper runs afterwards. The entry a killed
// helper left is removed on the way.
TEST_F(LauncherTest, RelaunchesAtOnceLeaveOneHelperRunning) {
    // This helper removes its own entry on SIGTERM, so one that was replaced properly leaves
    // neither a process nor an entry to be counted at the end.
    const std::string programs = home.path() + "/Library/Mail/Bundles/Corvane.mailbundle/Contents/Resources";
    // A helper that lists itself as running until SIGTERM ends it, as the real one does.
    writeExecutable(programs + "/CorvaneHelper.app/Contents/MacOS/CorvaneHelper",
                    "#!/usr/bin/python3\nimport os, signal\n"
                    "folder = os.path.join(os.environ['HOME'], 'Library/Caches/corvane-running-applications')\n"
                    "os.makedirs(folder, exist_ok=True)\n"
                    "entry = os.path.join(folder, 'quenbry.CorvaneHelper@%d' % os.getpid())\n"
                    "signal.signal(signal.SIGTERM, lambda *_: (os.unlink(entry), os._exit(0)))\n"
                    "open(entry, 'w').write(str(os.getpid()))\n"
                    "while True:\n    signal.pause()\n");
    // Waiting for the program to end leaves a process id that no longer runs, which is what a
    // helper killed without clean-up leaves in the registry.
    ns::Task killed("/bin/true", {});
    ASSERT_TRUE(killed.launch());
    killed.waitUntilExit();
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("quenbry.CorvaneHelper", killed.processIdentifier()));
    const std::string killedEntry =
        ns::Workspace::registryFolder() + "/quenbry.CorvaneHelper@" + std::to_string(killed.processIdentifier());

    std::vector<std::unique_ptr<ns::Task>> relaunches;
    // All four are launched before any is waited for, so that they overlap; runLauncher() would
    // wait for each and never put them in competition.
    for (int i = 0; i < 4; ++i) {
        ns::TaskOptions options;
        options.timeoutSeconds = 300;
        relaunches.push_back(std::make_unique<ns::Task>(launcherPath(), Names{"relaunch"}, options));
        ASSERT_TRUE(relaunches.back()->launch());
    }
    for (const auto& relaunch : relaunches) {
        relaunch->waitUntilExit();
        EXPECT_EQ(relaunch->terminationStatus(), 0);
    }
    EXPECT_FALSE(ns::fileExists(killedEntry));
    // Counts real processes first, then compares them with the registry: the one helper that runs
    // must also be the only one listed, under the same process id.
    const std::vector<int> helpers = cvtest::processesRunningFrom(home.path());
    ASSERT_EQ(helpers.size(), 1u) << "helpers running for one home";
    std::vector<int> listed;
    for (const auto& app : ns::Workspace::runningApplications())
        if (app.bundleIdentifier == "quenbry.CorvaneHelper") listed.push_back(app.processIdentifier);
    EXPECT_EQ(listed, helpers);
}

TEST_F(LauncherTest, RelaunchMailQuitsTheHostAndStartsItFromItsApplicationEntry) {
    // The entry names a program with awkward characters in its path and arguments; the launcher
    // must read back exactly what the entry's writer quoted.
    const std::string program = home.file("Mail $HOME `x` \"q\" 100%/host");
    writeExecutable(program, recorder("host-args"));
    // Covers a blank, a backslash, a percent sign, an empty argument and a tab, each of which can
    // be lost or altered when a command line is quoted into an entry and read back.
    const Names arguments = {"--a b", "back\\slash", "50%", "", "tab\there"};
    Names command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", command));

    // The running host: a child that ends when its control socket is told "quit".
    const std::string socketPath = home.path() + "/Library/Mail/mailhost.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The home's path must be short enough for sun_path, since snprintf cuts off what does not
    // fit.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // The socket listens before the launcher starts, so its connection is queued even if the
    // server thread has not reached its accept yet.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail", host));
    std::string request;
    std::atomic<bool> launcherEnded = false;
    // A thread of its own, because the test itself is blocked in runLauncher() while the launcher
    // waits for the reply.
    std::thread server([&] {
        const int peer = acceptUnless(listener, launcherEnded);
        char buffer[64];
        const ssize_t n = peer < 0 ? -1 : ::read(peer, buffer, sizeof buffer);
        if (n > 0) request.assign(buffer, static_cast<size_t>(n));
        ::kill(host, SIGTERM);
        ::waitpid(host, nullptr, 0);
        // By now the host has been ended and reaped, with or without a request, so a launcher that
        // never connects leaves no child behind. The reply is sent only after that, when the
        // host's process id is already gone.
        if (peer < 0) return;
        const char reply[] = "{\"ok\":true}\n";
        (void)!::write(peer, reply, sizeof reply - 1);
        ::close(peer);
    });
    const ns::TaskResult result = runLauncher({"relaunchMail"});
    // Set before the join: if the launcher never connected, the thread would otherwise go on
    // polling for its full 300 seconds. The request is read only after the join, so the two
    // threads never use it at once.
    launcherEnded = true;
    server.join();
    ::close(listener);
    EXPECT_EQ(result.exitStatus, 0) << result.stderr;
    EXPECT_EQ(request, "quit\n");
    // Every argument must come back unchanged and in order, including the empty one, which the
    // recorder writes as an empty line.
    EXPECT_EQ(recorded("host-args"), arguments);
}

TEST_F(LauncherTest, ConsoleLogWritesTheHostsRecentLinesAndRefusesBadArguments) {
    // The host: a socket that answers "log <n>" with two lines; this process stands for it.
    const std::string socketPath = home.path() + "/Library/Mail/mailhost.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Given no process id, unlike the other tests; the test program itself is the host, so its own
    // id is what consoleLog is asked about below.
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail"));
    std::string request;
    std::atomic<bool> launcherEnded = false;
    std::thread server([&] {
        const int peer = acceptUnless(listener, launcherEnded);
        if (peer < 0) return;
        char buffer[64];
        const ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n > 0) request.assign(buffer, static_cast<size_t>(n));
        // Each string of the result array must become one line of the log file.
        const char reply[] = "{\"ok\":true,\"result\":[\"com.apple.mail [NSLog] one\",\"two\"]}\n";
        (void)!::write(peer, reply, sizeof reply - 1);
        ::close(peer);
    });
    const std::string out = home.file("MailConsole.log");
    const std::string self = std::to_string(::getpid());
    // The process ids are joined by "|". The second is meant to match no running process, so one
    // call covers both kinds of section.
    const ns::TaskResult result = runLauncher({"consoleLog", self + "|999999999", out});
    launcherEnded = true;
    server.join();
    ::close(listener);
    ns::Workspace::unregisterRunningApplication("com.apple.mail");
    EXPECT_EQ(result.exitStatus, 0) << result.stderr;
    EXPECT_EQ(request, "log 1000\n");
    // One heading per requested id, in the order given; the id that is not running gets its
    // heading but no lines.
    EXPECT_EQ(ns::readFile(out), "==== com.apple.mail (" + self +
                                     ") ====\ncom.apple.mail [NSLog] one\ntwo\n==== not running (999999999) ====\n");

    // In turn: an output path that is not absolute, an output folder that does not exist, an id
    // that is not a number, and no output path at all.
    const Names refused[] = {{"consoleLog", self, "relative.log"},
                             {"consoleLog", self, home.file("missing folder/x.log")},
                             {"consoleLog", "12;rm", home.file("x.log")},
                             {"consoleLog", self}};
    for (const Names& arguments : refused) {
        EXPECT_NE(runLauncher(arguments).exitStatus, 0) << arguments.back();
        EXPECT_FALSE(ns::fileExists(home.file("x.log")));
    }
}

TEST_F(LauncherTest, UnknownVerbsAndAMissingHelperFail) {
    // Nothing was installed in this home, so relaunch finds no helper and relaunchMail no
    // application entry; the first two fail for want of a known verb.
    for (const Names& arguments : {Names{}, Names{"launch"}, Names{"relaunch"}, Names{"relaunchMail"}}) {
        const ns::TaskResult result = runLauncher(arguments);
        EXPECT_NE(result.exitStatus, 0) << (arguments.empty() ? "" : arguments[0]);
        // Unlike a refused sync request, which exits with 0 and a JSON log, these failures show in
        // the exit status and leave standard output empty.
        EXPECT_TRUE(result.stdout.empty());
    }
}

}  // namespace
