// The host at the system's limits. Under a small limit on the threads it may have (RLIMIT_NPROC, as
// `prlimit --nproc` sets) it never aborts for a thread it cannot start: it runs its script with the
// work on the threads it has, each "ok" a change made, or says why it cannot run and ends with an
// error. A quit whose waits do not end ends at its one bound, as a kill would, and the next start
// has the work answered before it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/HostAsUser.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

struct LimitedRun {
    bool ended = false;  // false: still running at the give-up (then killed)
    int status = 0;      // waitpid's
    std::string out, err;
};

// Runs mailhost on home with the script under a limit of `threads` threads (none: RLIM_INFINITY),
// with `env` added to its environment. The kernel does not hold root to the limit: run as root, the
// host runs as "nobody" on a home given to it.
LimitedRun runLimited(const std::string& home, const std::vector<std::string>& lines, rlim_t threads,
                      const std::map<std::string, std::string>& env = {}) {
    const std::string script = home + "/script.txt";
    {
        std::ofstream out(script);
        for (const auto& line : lines) out << line << "\n";
    }
    uid_t uid = 0;
    gid_t gid = 0;
    const bool root = ::geteuid() == 0;
    if (!mailhosttest::giveHomeToHostUser(home, uid, gid)) return {};
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home);
    (*options.env)["CORVANE_SYSLOG_STDERR"] = "1";
    options.env->erase("DBUS_SESSION_BUS_ADDRESS");  // the bus is the test user's, not the host's
    for (const auto& [name, value] : env) (*options.env)[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : *options.env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = std::string(CORVANE_BINARY_DIR) + "/bin/mailhost";
    std::string scriptFlag = "--script", scriptPath = script;
    char* argv[] = {program.data(), scriptFlag.data(), scriptPath.data(), nullptr};
    const std::string outPath = home + "/out.txt", errPath = home + "/err.txt";
    const int outFD = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFD = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls safe after a fork in a process with threads.
        const rlimit limit{threads, threads};
        if (::dup2(outFD, STDOUT_FILENO) < 0 || ::dup2(errFD, STDERR_FILENO) < 0) ::_exit(126);
        if (root && !mailhosttest::becomeUserWhoCanReachTheBuild(uid, gid)) ::_exit(126);
        if (threads != RLIM_INFINITY && ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(outFD);
    ::close(errFD);
    LimitedRun run;
    if (pid < 0) return run;
    // Generous: a host that works through its script on the few threads it has is slow, not stuck.
    for (int turn = 0; turn < 3000 && !run.ended; ++turn) {
        if (::waitpid(pid, &run.status, WNOHANG) == pid)
            run.ended = true;
        else
            ::usleep(50 * 1000);
    }
    if (!run.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
    }
    run.out = ns::readFile(outPath).value_or("");
    run.err = ns::readFile(errPath).value_or("");
    return run;
}

// The built bundle, copied once and moved from one case's home to the next (a rename: the copy is
// large, and a fresh home per case would otherwise copy it each time); it waits in a folder of its
// own between cases, and goes with that folder.
class CarriedBundle {
public:
    void moveInto(const std::string& mail) {
        const std::string to = mail + "/Bundles/Corvane.mailbundle";
        fs::create_directories(mail + "/Bundles");
        if (fs::exists(kept()))
            fs::rename(kept(), to);
        else
            fs::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle", to, fs::copy_options::recursive);
    }
    void takeBack(const std::string& mail) {
        std::error_code ec;
        fs::rename(mail + "/Bundles/Corvane.mailbundle", kept(), ec);
    }

    CarriedBundle() = default;
    CarriedBundle(const CarriedBundle&) = delete;
    CarriedBundle& operator=(const CarriedBundle&) = delete;
    ~CarriedBundle() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

private:
    std::string kept() const { return folder_ + "/Corvane.mailbundle"; }
    std::string folder_ = cvtest::makeFolderUnderTmp("cv-nproc-bundle-");
};

// One run of a tag change and a copy of the message on a home of its own, short of threads as
// `threads` and `env` say, with `more` lines after them: the host either says at its start that it
// cannot run (status 1, before answering any line) or answers every line; a change it answers "ok"
// is in the tag database and in the message's file once the host has ended, and a copy answered
// "ok" carries the tags. The helper the host started goes before the home does.
void expectTheHostEndsWell(CarriedBundle& bundle, const std::string& label, rlim_t threads,
                           const std::map<std::string, std::string>& env, const std::vector<std::string>& more = {}) {
    SCOPED_TRACE(label);
    cvtest::ShortTestHome home("cv-nproc-");
    const std::string mail = home.path() + "/Library/Mail";
    const auto messages = emlxgen::generate(mailhosttest::mailStoreOptions(mail));
    ASSERT_GE(messages.size(), 3u);
    bundle.moveInto(mail);
    std::vector<std::string> lines{"set \"Corvane Keywords\" of message 3 to [\"Limited\"]",
                                   "copy message 3 to \"Work\""};
    lines.insert(lines.end(), more.begin(), more.end());
    lines.insert(lines.end(), {"idle", "quit"});
    const LimitedRun run = runLimited(home.path(), lines, threads, env);
    struct EndHelpers {
        CarriedBundle& bundle;
        std::string home;
        ~EndHelpers() {
            EXPECT_TRUE(mailhosttest::endHelpersOf(home));
            bundle.takeBack(home + "/Library/Mail");
        }
    } endHelpers{bundle, home.path()};
    ASSERT_TRUE(run.ended) << "still running at the give-up\n" << run.err;
    ASSERT_FALSE(WIFSIGNALED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n" << run.err;
    ASSERT_TRUE(WIFEXITED(run.status));
    if (WEXITSTATUS(run.status) != 0) {
        // No run: said so at the start, before answering any line; never a second host's status.
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.err;
        EXPECT_NE(run.err.find("mailhost: cannot start: "), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << run.err;
        return;
    }
    const auto replies = mailhosttest::parseReplies(run.out);
    ASSERT_EQ(replies.size(), lines.size()) << run.out << run.err;
    for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(replies[i]["ok"].boolValue()) << lines[i] << run.out;
    if (!replies[0]["ok"].boolValue()) return;  // refused with an error: no change answered
    std::vector<std::vector<std::string>> tagged{{"3"}};
    if (replies[1]["ok"].boolValue())
        for (const auto& copy : replies[1]["result"].asArray()) tagged.push_back({std::to_string(copy.integerValue())});
    const auto rows = cvtest::sqliteRows(mail + "/Quenbry/Corvane5Data.db",
                                         "SELECT LibraryID FROM Keywords WHERE keyword = 'Limited' ORDER BY LibraryID",
                                         SQLITE_OPEN_READONLY);
    EXPECT_EQ(rows, tagged) << run.out << run.err;
    EXPECT_NE(ns::readFile(messages[2].path).value_or("").find("Limited"), std::string::npos)
        << messages[2].path << "\n"
        << run.err;
}

// Under a real limit the threads refused differ from run to run with what ends when; each limit has a
// home of its own, so that only a change made at that limit answers for it.
TEST(ThreadLimit, TheHostNeverAbortsForAThreadItCannotStart) {
    // From too few for a start to run at all up to enough for some of the host's queues.
    CarriedBundle bundle;
    for (const rlim_t threads : {1, 4, 8, 10, 11, 12, 13, 14, 15, 16})
        expectTheHostEndsWell(bundle, "at most " + std::to_string(threads) + " threads", threads, {});
}

// The same made certain: each case refuses the starts of one of the host's threads by name, or every
// start from the Nth on, as the limit does once the process has its N - 1 threads.
TEST(ThreadLimit, EachThreadTheHostCannotStartIsDoneWithoutOrRefused) {
    // Smart mailboxes added one by one, each followed by idle: an addition has the count engine's
    // thread collect its stores again; a collection refused its thread is left to the main thread,
    // and the test's switch holds it until idle waits for the collections, which must run it there.
    std::vector<std::string> smartMailboxes;
    for (int n = 1; n <= 10; ++n)
        smartMailboxes.insert(smartMailboxes.end(),
                              {"smart mailbox add \"Limited " + std::to_string(n) +
                                   "\" {\"Header\": \"Corvane KeyWord\", \"Qualifier\": 3, \"Expression\": \"K" +
                                   std::to_string(n) + "\"}",
                               "idle"});
    struct Refusal {
        std::string refused;
        std::vector<std::string> more;
        std::map<std::string, std::string> env;
    };
    const std::vector<Refusal> refusals{
        // the smart mailboxes' collections, which idle waits for
        {"spotlight.gathering", smartMailboxes, {{"CORVANE_HOLD_GATHERINGS", "1"}}},
        {"quenbry.Corvane.dbOperationQueue", {}, {}},  // the tag database's operations, which the saves wait for
        {"quenbry.Corvane.SaveTagDataQueue", {}, {}},  // the saves, which a change's answer waits for
        {"MFLibraryThread", {}, {}},                   // the library's worker, which writes the copy
        {"#2-", {}, {}},                               // all but the first: everything on the main thread
        {"#8-", {}, {}}};
    CarriedBundle bundle;
    for (const auto& [refused, more, env] : refusals) {
        std::map<std::string, std::string> all = env;
        all["CORVANE_REFUSE_THREADS"] = refused;
        expectTheHostEndsWell(bundle, "threads refused: " + refused, RLIM_INFINITY, all, more);
    }
}

// Without a thread for its control channel the host can serve no one: it says that it cannot start
// and ends with status 1, not with the status of a second host refused (2).
TEST(ThreadLimit, AHostWithoutAThreadForItsControlChannelCannotStart) {
    cvtest::TestHome home("cv-chan-");
    emlxgen::generate(mailhosttest::mailStoreOptions(home.path() + "/Library/Mail"));
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home.path());
    (*options.env)["CORVANE_REFUSE_THREADS"] = "control channel";
    const ns::TaskResult run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    EXPECT_EQ(run.exitStatus, 1) << run.stderr;
    EXPECT_NE(run.stderr.find("mailhost: cannot start: no thread for the control channel"), std::string::npos)
        << run.stderr;
    EXPECT_FALSE(ns::fileExists(home.path() + "/Library/Mail/mailhost.sock"));
}

// A SIGTERM to a host whose main thread is held for good (the test's switch holds it once the host
// has started) ends the host at the quit's bound: the signal's own thread starts the bound, since
// the held main thread never turns to the quit.
TEST(QuitBound, ASignalEndsAHostWhoseMainThreadIsHeld) {
    cvtest::TestHome home("cv-held-");
    emlxgen::generate(mailhosttest::mailStoreOptions(home.path() + "/Library/Mail"));
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home.path());
    (*options.env)["CORVANE_SYSLOG_STDERR"] = "1";
    (*options.env)["CORVANE_QUIT_SECONDS"] = "1";
    (*options.env)["CORVANE_HOLD_MAIN_THREAD"] = "1";
    mailhosttest::HostErrors errors;
    ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {}, options);
    host.onStderrLine([&errors](const std::string& line) { errors.addLine(line); });
    ASSERT_TRUE(host.launch());
    // Past the bound's time with room for a loaded machine; a host still running then is killed.
    const auto waitFor = [&](const std::function<bool()>& done) {
        for (int turn = 0; turn < 1200 && !done(); ++turn) ::usleep(25 * 1000);
        return done();
    };
    struct KillIfRunning {
        ns::Task& host;
        ~KillIfRunning() {
            if (!host.isRunning()) return;
            ::kill(host.processIdentifier(), SIGKILL);
            host.waitUntilExit();
        }
    } killIfRunning{host};
    ASSERT_TRUE(waitFor([&] { return errors.text().find("the main thread is held") != std::string::npos; })) << errors;
    ASSERT_EQ(::kill(host.processIdentifier(), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return !host.isRunning(); })) << "still running after SIGTERM\n" << errors;
    host.waitUntilExit();
    EXPECT_FALSE(host.terminatedBySignal()) << errors;
    EXPECT_NE(errors.text().find("the quit ran past its bound"), std::string::npos) << errors;
}

// A quit whose waits do not end (here a write held up for good) ends at its bound as a kill would;
// the next start has every change answered before it: the tags in the database and in the
// message files, no work left in the library's journal.
TEST(QuitBound, AQuitHeldUpEndsAtItsBoundAndTheNextStartKeepsTheWork) {
    cvtest::TestHome home("cv-quit-");
    const std::string mail = home.path() + "/Library/Mail";
    const auto messages = emlxgen::generate(mailhosttest::mailStoreOptions(mail));
    mailhosttest::installBundle(mail);
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home.path());
    (*options.env)["CORVANE_SYSLOG_STDERR"] = "1";
    ns::TaskOptions held = options;
    (*held.env)["CORVANE_QUIT_SECONDS"] = "1";
    (*held.env)["CORVANE_QUIT_HOLDS_WRITES"] = "1";
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/bin/";
    mailhosttest::HostErrors errors;
    ns::Task host(bin + "mailhost", {}, held);
    host.onStderrLine([&errors](const std::string& line) { errors.addLine(line); });
    ASSERT_TRUE(host.launch());
    mailhosttest::HostGuard guard(host);
    std::vector<std::string> commands;
    for (size_t id = 1; id <= messages.size(); ++id)
        commands.push_back("set \"Corvane Keywords\" of message " + std::to_string(id) + " to [\"Held\"]");
    const ns::TaskResult set = mailhosttest::runMailctl(options, commands);
    ASSERT_EQ(set.exitStatus, 0) << set.stdout << set.stderr << errors;
    for (const auto& reply : mailhosttest::parseReplies(set.stdout)) ASSERT_TRUE(reply["ok"].boolValue()) << set.stdout;

    ASSERT_EQ(::kill(host.processIdentifier(), SIGTERM), 0);
    host.waitUntilExit();
    EXPECT_FALSE(host.terminatedBySignal()) << errors;
    EXPECT_NE(errors.text().find("the quit ran past its bound"), std::string::npos) << errors;
    EXPECT_EQ(errors.text().find("] ended"), std::string::npos) << "cut short: " << errors;

    const auto run = mailhosttest::runScript(home.path(), {"idle", "quit"});
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    const auto tagged =
        cvtest::sqliteRows(mail + "/Quenbry/Corvane5Data.db", "SELECT count(*) FROM Keywords WHERE keyword = 'Held'",
                           SQLITE_OPEN_READONLY);
    EXPECT_EQ(tagged, (std::vector<std::vector<std::string>>{{std::to_string(messages.size())}}));
    for (const auto& message : messages)
        EXPECT_NE(ns::readFile(message.path).value_or("").find("Held"), std::string::npos) << message.path;
    EXPECT_EQ(cvtest::sqliteRows(mail + "/V5/MailData/Envelope Index", "SELECT count(*) FROM mailhost_journal",
                                 SQLITE_OPEN_READONLY),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

}  // namespace
