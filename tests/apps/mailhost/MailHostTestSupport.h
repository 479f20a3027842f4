#pragma once
// What the mailhost process tests share: the environment a host started on a test home gets, the
// generated mail store they start from and the installed bundle.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "tests/support/HomeProcesses.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

extern char** environ;

namespace mailhosttest {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A host's standard error as its task's reader thread delivers it, line by line, readable from the
// test's thread at any time (streams into a failure message as its text so far).
class HostErrors {
public:
    void addLine(const std::string& line) {
        std::lock_guard hold(lock_);
        text_ += line + "\n";
    }
    std::string text() const {
        std::lock_guard hold(lock_);
        return text_;
    }
    friend std::ostream& operator<<(std::ostream& out, const HostErrors& errors) { return out << errors.text(); }

private:
    mutable std::mutex lock_;
    std::string text_;
};

// This process's environment with HOME set to `home`, no bundle override, and the system root
// `systemRoot` (none: the default emulated system).
inline ns::TaskOptions hostTaskOptions(const std::string& home, const std::string& systemRoot = "") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home;
    env.erase("XDG_DATA_HOME");  // application entries and login items go under the test's home
    env.erase("XDG_CONFIG_HOME");
    env.erase("CORVANE_PLUGIN_BUNDLE");
    if (systemRoot.empty())
        env.erase("CORVANE_SYSTEM_ROOT");
    else
        env["CORVANE_SYSTEM_ROOT"] = systemRoot;
    ns::TaskOptions options;
    options.env = env;
    return options;
}

// The store the host tests generate under "<mail>/V5", with its Envelope Index: by default the
// mailboxes INBOX and Work of five messages each, seed 16.
inline emlxgen::Options mailStoreOptions(const std::string& mail,
                                         std::vector<std::string> mailboxes = {"INBOX", "Work"},
                                         std::size_t messagesPerMailbox = 5, uint64_t seed = 16) {
    emlxgen::Options options;
    options.outputFolder = mail + "/V5";
    options.mailboxes = std::move(mailboxes);
    options.messagesPerMailbox = messagesPerMailbox;
    options.seed = seed;
    options.envelopeIndex = true;
    return options;
}

// The built bundle copied into "<mail>/<folder>", where the host looks for bundles.
inline void installBundle(const std::string& mail, const std::string& folder = "Bundles") {
    std::filesystem::create_directories(mail + "/" + folder);
    std::filesystem::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle",
                          mail + "/" + folder + "/Corvane.mailbundle", std::filesystem::copy_options::recursive);
}

// The home's only account: `account` with its port set to `port` (a fault proxy's, say).
inline bool writeAccountAtPort(const std::string& mail, ns::Dictionary account, int port) {
    account["port"] = ns::Value(static_cast<int64_t>(port));
    return ns::writePropertyListFile(mail + "/V5/MailData/Accounts.plist", ns::Value(ns::Array{ns::Value(account)}));
}

// The replies of a run, one JSON value per line (a line that is not one fails the test).
inline std::vector<ns::Value> parseReplies(const std::string& text) {
    std::vector<ns::Value> replies;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto value = ns::parseJSON(line);
        EXPECT_TRUE(value) << "not one JSON reply per line: " << line;
        if (value) replies.push_back(*value);
    }
    return replies;
}

// Runs mailhost on `home` with `lines` as its script ("<home>/script.txt") and `arguments` after it.
inline ns::TaskResult runScript(const std::string& home, const std::vector<std::string>& lines,
                                std::vector<std::string> arguments = {}, const std::string& systemRoot = "") {
    const std::string script = home + "/script.txt";
    std::ofstream out(script);
    for (const auto& line : lines) out << line << "\n";
    out.close();
    arguments.insert(arguments.begin(), {"--script", script});
    return ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", arguments,
                         hostTaskOptions(home, systemRoot));
}

// mailctl with commands for a host started on its own: it waits up to a minute for the host to
// answer (a sanitized host under load starts slowly).
inline ns::TaskResult runMailctl(const ns::TaskOptions& options, const std::vector<std::string>& commands) {
    std::vector<std::string> arguments{"--wait", "60"};
    arguments.insert(arguments.end(), commands.begin(), commands.end());
    return ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", arguments, options);
}

// Ends a host the test started, when the scope ends with the host still running: a step that
// failed (an assertion, a mailctl that gave up waiting for the host) must neither leave it running
// nor keep the test waiting for a "quit" it never got.
class HostGuard {
public:
    explicit HostGuard(ns::Task& host) : host_(host) {}
    ~HostGuard() {
        if (!host_.isRunning()) return;
        host_.terminate();
        host_.waitUntilExit();
    }
    HostGuard(const HostGuard&) = delete;
    HostGuard& operator=(const HostGuard&) = delete;

private:
    ns::Task& host_;
};

// The replies of a script that must end well and answer each of its lines (as many values as lines,
// so a test can index them).
inline std::vector<ns::Value> scriptReplies(const std::string& home, const std::vector<std::string>& lines,
                                            std::vector<std::string> arguments = {},
                                            const std::string& systemRoot = "") {
    const ns::TaskResult run = runScript(home, lines, std::move(arguments), systemRoot);
    EXPECT_EQ(run.exitStatus, 0) << run.stderr;
    auto replies = parseReplies(run.stdout);
    EXPECT_EQ(replies.size(), lines.size()) << run.stdout << run.stderr;
    replies.resize(lines.size());
    return replies;
}

// One host run of the lines once the accounts have loaded, then "idle" and "quit": the replies to
// the lines themselves.
inline std::vector<ns::Value> repliesAfterAccountsLoad(const std::string& home, std::vector<std::string> lines) {
    lines.insert(lines.begin(), "complete deferred account initialization");
    lines.insert(lines.end(), {"idle", "quit"});
    auto replies = scriptReplies(home, lines);
    return {replies.begin() + 1, replies.end() - 2};
}

// Waits until the running host's plug-in has a tag row for every message of the library: a
// start scans the files of messages it has no row for in the background, and a tag change racing
// with that scan is not what a test of the change means to exercise. Bounded; false on time-out.
inline bool waitForTagRowsOfEveryMessage(const std::string& home, const std::string& mailFolder = "V5") {
    const std::string mail = home + "/Library/Mail";
    auto ids = [](const std::string& path, const std::string& sql) {
        std::set<std::string> out;
        for (const auto& row : cvtest::sqliteRows(path, sql, SQLITE_OPEN_READONLY)) out.insert(row[0]);
        return out;
    };
    for (int turn = 0; turn < 300; ++turn) {
        ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"--wait", "60", "idle"},
                      hostTaskOptions(home));
        const auto messages = ids(mail + "/" + mailFolder + "/MailData/Envelope Index", "SELECT ROWID FROM messages");
        const auto tagged = ids(mail + "/Quenbry/Corvane5Data.db", "SELECT LibraryID FROM tagdata");
        if (std::includes(tagged.begin(), tagged.end(), messages.begin(), messages.end())) return true;
        ::usleep(100 * 1000);
    }
    return false;
}

// Live processes whose command line names something inside folder (a program or script there).
inline std::vector<int> processesRunningFrom(const std::string& folder) {
    std::vector<int> pids;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (cvtest::procFileText("/proc/" + name + "/cmdline").find(folder + "/") == std::string::npos) continue;
        const std::string stat = cvtest::procFileText("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// Ends the helpers hosts of this home started. A host starts its helper through a launcher that
// outlives it and ends any helper already running; one still on its way when a test's host starts
// would end that host's helper. So wait for every launcher run to end, then end the helpers.
inline bool endHelpersOf(const std::string& home) {
    const auto launchersEnded = [&] { return processesRunningFrom(home + "/Library/Application Scripts").empty(); };
    const auto helpers = [&] { return processesRunningFrom(home + "/Library/Mail/Bundles"); };
    for (int turn = 0; turn < 600 && !launchersEnded(); ++turn) ::usleep(100 * 1000);
    if (!launchersEnded()) return false;
    for (int pid : helpers()) ::kill(pid, SIGTERM);
    for (int turn = 0; turn < 600 && !helpers().empty(); ++turn) ::usleep(100 * 1000);
    return helpers().empty();
}

// The first two starts of a fresh home, done before a test's own: the first builds the tag database,
// the second scans the message files it has no tag rows for, waited for to its end, so that no change
// a test makes races with that scan. The helpers they started are ended, so that the only helper a
// test's host finds is its own. False when the scan did not end in time.
inline bool settleFirstStarts(const std::string& home) {
    scriptReplies(home, {"idle", "quit"});
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, hostTaskOptions(home));
    if (!host.launch()) return false;
    const bool scanned = waitForTagRowsOfEveryMessage(home);
    ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"quit"}, hostTaskOptions(home));
    host.waitUntilExit();
    return endHelpersOf(home) && scanned;
}

// A home of ten generated messages in INBOX and Work with the bundle installed, whose first
// starts have settled; run() is one host run of the lines after the accounts have loaded, then idle
// and quit, and gives their replies.
class SettledHomeTest : public ::testing::Test {
protected:
    explicit SettledHomeTest(const std::string& prefix) : home_(prefix) {}
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        ASSERT_EQ(emlxgen::generate(mailStoreOptions(mail_)).size(), 10u);
        installBundle(mail_);
        EXPECT_TRUE(settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        return repliesAfterAccountsLoad(home_.path(), std::move(lines));
    }

    cvtest::TestHome home_;
    std::string mail_;
};

}  // namespace mailhosttest
