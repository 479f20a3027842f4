/*
 * Runs small real programs as child processes and checks what comes back, in two ways. Task::run
 * blocks and returns one result holding output, exit status, launch error and timeout flag. A Task
 * object is given its line and termination callbacks first, then launched, then waited for before
 * its status is read.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "tests/platform/foundation/threads/TestSupport.h"

using namespace ns;

namespace {

const std::string kSh = "/bin/sh";

TEST(Task, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    // printf reuses its format for each remaining argument, so four arguments give four pieces
    // ending in a bar; a shell would have split at the semicolon and expanded the last two.
    auto r = Task::run("/usr/bin/printf", {"%s|", "a b", "c; echo injected", "$(id)", "*"});
    ASSERT_TRUE(r.launched) << r.error.message;
    EXPECT_EQ(r.stdout, "a b|c; echo injected|$(id)|*|");
    EXPECT_EQ(r.exitStatus, 0);
}

TEST(Task, ReportsExitCodesSignalsAndStreamsApart) {
    struct Case {
        std::string script;
        int status;
        bool signalled;
        std::string out, err;
    };
    // In the last case the shell kills itself: exitStatus then holds the signal's number, 9, and
    // only signalled tells that from a plain exit 9.
    const Case cases[] = {
        {"exit 0", 0, false, "", ""},
        {"echo out; echo err >&2; exit 3", 3, false, "out\n", "err\n"},
        {"exit 255", 255, false, "", ""},
        {"kill -KILL $$", SIGKILL, true, "", ""},
    };
    for (const auto& c : cases) {
        auto r = Task::run(kSh, {"-c", c.script});
        ASSERT_TRUE(r.launched);
        EXPECT_EQ(r.exitStatus, c.status) << c.script;
        EXPECT_EQ(r.signalled, c.signalled) << c.script;
        EXPECT_EQ(r.stdout, c.out) << c.script;
        EXPECT_EQ(r.stderr, c.err) << c.script;
        EXPECT_FALSE(r.timedOut);
    }
}

TEST(Task, MissingProgramIsReportedNotLaunched) {
    auto r = Task::run("/nonexistent/program", {});
    EXPECT_FALSE(r.launched);
    EXPECT_EQ(r.error.code, ENOENT);
    EXPECT_FALSE(r.error.message.empty());

    Task t("/nonexistent/program", {});
    Error error;
    EXPECT_FALSE(t.launch(&error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(t.isRunning());
    t.waitUntilExit();  // returns at once for a task that never started
}

TEST(Task, StdinEnvironmentAndWorkingFolder) {
    std::string big(1 << 20, 'x');  // larger than a pipe: written in pieces
    TaskOptions withInput;
    // cat sends data back while its input is still arriving, so output has to be read while stdin
    // is written; otherwise both pipes fill and both processes block.
    withInput.stdinData = big;
    auto echo = Task::run("/bin/cat", {}, withInput);
    EXPECT_EQ(echo.stdout.size(), big.size());
    EXPECT_EQ(echo.stdout, big);

    TaskOptions onlyEnv;
    onlyEnv.env = std::map<std::string, std::string>{{"ONLY", "1 2"}};
    auto env = Task::run("/usr/bin/env", {}, onlyEnv);
    EXPECT_EQ(env.stdout, "ONLY=1 2\n");

    cvtest::TempHome dir;
    TaskOptions inDir;
    inDir.cwd = dir.path();
    auto pwd = Task::run("/bin/pwd", {}, inDir);
    // Drops pwd's newline and resolves both paths, since a temporary folder may be reached through
    // a symbolic link.
    EXPECT_EQ(std::filesystem::canonical(pwd.stdout.substr(0, pwd.stdout.size() - 1)),
              std::filesystem::canonical(dir.path()));
}

TEST(Task, TimeoutStopsTheProgramAndItsChildren) {
    TaskOptions bounded;
    bounded.timeoutSeconds = 0.2;
    // Stopping only the shell would leave the first script's background sleep holding the output
    // pipe for up to 60 seconds. In the second the streams end early, so the limit must cover the
    // process as well as the reading.
    for (std::string script : {"sleep 60 & sleep 60; wait",        // a child holds the output open
                               "exec >&- 2>&-; exec sleep 60"}) {  // output closed, still running
        auto r = Task::run(kSh, {"-c", script}, bounded);
        EXPECT_TRUE(r.launched);
        EXPECT_TRUE(r.timedOut) << script;
        EXPECT_TRUE(r.signalled) << script;
        EXPECT_EQ(r.exitStatus, SIGTERM) << script;
    }
}

struct Lines {
    std::mutex m;
    std::vector<std::string> out, err;
    std::atomic<bool> allOnMain{true};
};

TEST(Task, StreamsWholeLinesAcrossSplitWrites) {
    for (bool onMain : {false, true}) {
        Lines lines;
        std::atomic<bool> terminated{false};
        // Stdout comes as "ab", then "c" and "d" with newlines, giving abc and d. Stderr ends in a
        // "g" without a newline, which still counts as a line once the stream closes.
        Task t(kSh, {"-c", "printf ab; sleep 0.1; printf 'c\\nd\\n'; printf e >&2; sleep 0.1; printf 'f\\ng' >&2"});
        t.deliverOnMainRunLoop(onMain);
        t.onStdoutLine([&](const std::string& l) {
            std::lock_guard g(lines.m);
            lines.out.push_back(l);
            if (!Thread::isMainThread()) lines.allOnMain = false;
        });
        t.onStderrLine([&](const std::string& l) {
            std::lock_guard g(lines.m);
            lines.err.push_back(l);
        });
        t.onTermination([&] { terminated = true; });
        ASSERT_TRUE(t.launch());
        EXPECT_GT(t.processIdentifier(), 0);
        // Blocks the main thread, so with onMain set the wait itself must let the main loop
        // deliver the lines.
        t.waitUntilExit();
        EXPECT_TRUE(terminated) << "termination is reported before waitUntilExit returns";
        EXPECT_EQ(lines.out, (std::vector<std::string>{"abc", "d"})) << "onMain=" << onMain;
        EXPECT_EQ(lines.err, (std::vector<std::string>{"ef", "g"})) << "onMain=" << onMain;
        EXPECT_EQ(lines.allOnMain, onMain);
        EXPECT_EQ(t.terminationStatus(), 0);
        EXPECT_FALSE(t.isRunning());
    }
}

TEST(Task, TerminateStopsARunningProgram) {
    // exec puts sleep in the shell's own process, so SIGTERM ends it directly.
    Task t(kSh, {"-c", "echo started; exec sleep 60"});
    cvtest::Latch started;
    t.onStdoutLine([&](const std::string&) { started.open(); });
    ASSERT_TRUE(t.launch());
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(t.isRunning());
    t.terminate();
    t.waitUntilExit();
    EXPECT_TRUE(t.terminatedBySignal());
    EXPECT_EQ(t.terminationStatus(), SIGTERM);
}

}  // namespace
