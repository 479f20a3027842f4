// The host at the system's limits. Under a small limit on the threads it may have (RLIMIT_NPROC, as
// `prlimit --nproc` sets) it never aborts for a thread it cannot start: it runs its script with the
// work on the threads it has, each "ok" a change made, or says why it cannot run and ends with an
// error. A quit whose waits do not end ends at its one bound, as a kill would, and the next start
// has the work answered before it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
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

// In a forked child of root: becomes uid/gid, keeping only the right to read and search folders of
// others (no more), so the build's programs are reached wherever the checkout lies (a folder only
// root may enter, as a temporary folder often is). The kernel still holds this user to the limit.
bool becomeUserWhoCanReachTheBuild(uid_t uid, gid_t gid) {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const unsigned bit = 1u << CAP_DAC_READ_SEARCH;  // below 32: in the first word
    data[0].effective = data[0].permitted = data[0].inheritable = bit;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    // Ambient: kept across the exec of a program that has no file capabilities of its own.
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) == 0;
}

// Runs mailhost on home with the script under a limit of `threads` threads. The kernel does not
// hold root to the limit: run as root, the host runs as "nobody" on a home given to it.
LimitedRun runLimited(const std::string& home, const std::vector<std::string>& lines, rlim_t threads) {
    const std::string script = home + "/script.txt";
    {
        std::ofstream out(script);
        for (const auto& line : lines) out << line << "\n";
    }
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    const bool root = ::geteuid() == 0;
    if (root) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) return {};
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        for (const auto& entry : fs::recursive_directory_iterator(home))
            if (::lchown(entry.path().c_str(), uid, gid) != 0) return {};
        if (::chown(home.c_str(), uid, gid) != 0) return {};
    }
    ns::TaskOptions options = mailhosttest::hostTaskOptions(home);
    (*options.env)["CORVANE_SYSLOG_STDERR"] = "1";
    options.env->erase("DBUS_SESSION_BUS_ADDRESS");  // the bus is the test user's, not the host's
    std::vector<std::string> envText;
    for (const auto& [name, value] : *options.env) envText.push_back(name + "=" + value);
    std::vector<char*> env;
    for (auto& entry : envText) env.push_back(entry.data());
    env.push_back(nullptr);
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
        if (root && !becomeUserWhoCanReachTheBuild(uid, gid)) ::_exit(126);
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
        ::execve(argv[0], argv, env.data());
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

TEST(ThreadLimit, TheHostNeverAbortsForAThreadItCannotStart) {
    cvtest::ShortTestHome home("cv-nproc-");
    const std::string mail = home.path() + "/Library/Mail";
    emlxgen::generate(mailhosttest::mailStoreOptions(mail));
    mailhosttest::installBundle(mail);
    const std::vector<std::string> lines{"set \"Corvane Keywords\" of message 3 to [\"Limited\"]", "idle", "quit"};
    // From too few for a start to run at all up to enough for some of the host's queues.
    for (const rlim_t threads : {rlim_t{1}, rlim_t{4}, rlim_t{8}, rlim_t{12}, rlim_t{16}}) {
        SCOPED_TRACE("at most " + std::to_string(threads) + " threads");
        const LimitedRun run = runLimited(home.path(), lines, threads);
        ASSERT_TRUE(run.ended) << run.err;
        ASSERT_FALSE(WIFSIGNALED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n" << run.err;
        ASSERT_TRUE(WIFEXITED(run.status));
        if (WEXITSTATUS(run.status) != 0) {
            // No run: said so at the start, before answering any line.
            EXPECT_NE(run.err.find("mailhost: cannot start: "), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "") << run.err;
            continue;
        }
        const auto replies = mailhosttest::parseReplies(run.out);
        ASSERT_EQ(replies.size(), lines.size()) << run.out << run.err;
        if (!replies[0]["ok"].boolValue()) continue;  // refused with an error: no change answered
        const auto rows =
            cvtest::sqliteRows(mail + "/Quenbry/Corvane5Data.db",
                               "SELECT LibraryID FROM Keywords WHERE keyword = 'Limited'", SQLITE_OPEN_READONLY);
        EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3"}})) << run.err;
    }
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
