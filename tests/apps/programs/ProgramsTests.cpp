// Every program in build/bin answers --help and -h with its usage on standard output and exit
// status 0, an option it does not know with that option's name and its usage on standard error
// and exit status 2, and writes nothing: no file in the folder it runs in, its home or its
// temporary folder. cv-datesuggest says when it finds no date.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "tests/support/TestHome.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin";

// The programs in build/bin: every executable file there, so one added later is checked too.
std::vector<std::string> programs() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kBin))
        if (entry.is_regular_file() && ::access(entry.path().c_str(), X_OK) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Everything under a folder, as paths relative to it.
std::vector<std::string> contents(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(fs::relative(entry.path(), folder).string());
    std::sort(found.begin(), found.end());
    return found;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The program in a home of its own, started in an empty folder there, with an empty folder of
// its own for temporary files.
struct ProgramRun {
    ns::TaskResult result;
    std::vector<std::string> written;  // what is in the home afterwards, besides the two folders
};
ProgramRun runIn(const cvtest::TestHome& home, const std::string& program, const std::vector<std::string>& args) {
    const std::string work = home.path() + "/work", temporary = home.path() + "/tmp";
    fs::create_directories(work);
    fs::create_directories(temporary);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (const size_t eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home.path();
    env["TMPDIR"] = temporary;
    env.erase("XDG_DATA_HOME");
    env.erase("XDG_CONFIG_HOME");
    ns::TaskOptions options;
    options.env = env;
    options.cwd = work;
    // A bound for a program that would start its work instead (one serves until it is stopped),
    // not a measure: the answer comes at once.
    options.timeoutSeconds = 120;
    ProgramRun run;
    run.result = ns::Task::run(kBin + "/" + program, args, options);
    for (const auto& path : contents(home.path()))
        if (path != "work" && path != "tmp") run.written.push_back(path);
    return run;
}

TEST(Programs, HelpIsAnsweredWithStatus0AndAnUnknownOptionIsNamedWithStatus2AndNothingIsWritten) {
    const std::vector<std::string> names = programs();
    // The programs a build makes are all there (the table below is no smaller than the build).
    for (const char* expected :
         {"mailhost", "mailctl", "CVRebuildTool", "CorvaneHelper", "CorvaneHelperLauncher", "CorvaneUpdater",
          "cv-authenticated-copy", "cv-calendar-demo", "cv-calendar-item", "cv-datesuggest", "cv-emlx-gen",
          "cv-tag-mailboxes-demo", "cv-task-app", "cv-ui-gallery", "cv-update-sign"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " is not in " << kBin;
    for (const std::string& program : names) {
        for (const std::string option : {"--help", "-h", "--no-such-option"}) {
            SCOPED_TRACE(program + " " + option);
            const bool help = option != "--no-such-option";
            cvtest::TestHome home("cv-programs-");
            const ProgramRun run = runIn(home, program, {option});
            EXPECT_FALSE(run.result.timedOut) << "it did not answer";
            EXPECT_FALSE(run.result.signalled);
            EXPECT_EQ(run.result.exitStatus, help ? 0 : 2) << run.result.stdout << run.result.stderr;
            // The usage asked for is the answer; the usage after a mistake is part of the complaint.
            const std::string& answer = help ? run.result.stdout : run.result.stderr;
            EXPECT_NE(lower(answer).find("usage"), std::string::npos) << run.result.stdout << run.result.stderr;
            if (!help) {
                EXPECT_NE(run.result.stderr.find(option), std::string::npos)
                    << "the unknown option is not named: " << run.result.stderr;
            }
            EXPECT_EQ(run.written, std::vector<std::string>{});
        }
    }
}

TEST(Programs, DateSuggestionsSayWhenThereIsNoDate) {
    cvtest::TestHome home("cv-programs-");
    const std::vector<std::string> now{"--now", "2025-05-14T10:30", "--locale", "en_US", "--tz", "UTC"};
    for (const std::string text : {"31 February", "blah"}) {
        SCOPED_TRACE(text);
        auto args = now;
        args.push_back(text);
        const ProgramRun run = runIn(home, "cv-datesuggest", args);
        EXPECT_EQ(run.result.exitStatus, 1);
        EXPECT_EQ(run.result.stdout, "");
        EXPECT_EQ(run.result.stderr, "cv-datesuggest: no date in \"" + text + "\"\n");
    }
    auto args = now;
    args.push_back("tomorrow");
    const ProgramRun found = runIn(home, "cv-datesuggest", args);
    EXPECT_EQ(found.result.exitStatus, 0) << found.result.stderr;
    EXPECT_NE(found.result.stdout.find("2025-05-15"), std::string::npos) << found.result.stdout;
}

// A program used wrongly says what is wrong in words of its own: a missing file or folder is called
// missing (before a host starts on the library, and without the log's line prefixes), an option
// without its value is named, and a program that cannot work from where it was started prints
// its usage.
TEST(Programs, MisuseNamesWhatIsMissingAndWhatTheProgramTakes) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string says;
    };
    cvtest::TestHome home("cv-programs-");
    const std::vector<Case> cases{
        {"mailhost", {"--script"}, "--script needs a file"},
        {"mailhost", {"--script", home.path() + "/no-script.txt"}, "no-script.txt is missing"},
        // The home has no mail library: the tool names the folder that is missing.
        {"CVRebuildTool",
         {"-db", home.path() + "/work/new.db", home.path() + "/work"},
         " is missing: the mail library"},
        {"CVRebuildTool",
         {"-db", home.path() + "/work/new.db", home.path() + "/nowhere"},
         "the folder to scan is missing"},
        {"CorvaneUpdater", {}, "usage: CorvaneUpdater"},
        {"CorvaneUpdater",
         {"-bundlePath", home.path() + "/nowhere/Corvane.mailbundle"},
         "-bundlePath " + home.path() + "/nowhere/Corvane.mailbundle is missing"},
        // Option bits are a whole number from 0 up: the usage follows the word that is wrong.
        {"CVRebuildTool",
         {"-options", "abc", "-db", home.path() + "/work/new.db", home.path() + "/work"},
         "-options takes the option bits as a whole number from 0 up"},
        {"CVRebuildTool", {"-options", "-1", "-db", home.path() + "/work/new.db", home.path() + "/work"}, "not \"-1\""},
        // Bits that have no effect are named, and the run goes on to the next thing it lacks.
        {"CVRebuildTool",
         {"-options", "99", "-db", home.path() + "/work/new.db", home.path() + "/work"},
         "Warning: -options bits 1, 32, 64 have no effect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
        const ProgramRun run = runIn(home, c.program, c.args);
        EXPECT_NE(run.result.exitStatus, 0);
        EXPECT_NE(run.result.stderr.find(c.says), std::string::npos) << run.result.stderr;
        const bool usage = c.args.size() > 1 && c.args[0] == "-options" && c.args[1] != "99";
        if (c.program == "CVRebuildTool" && !usage) {
            for (size_t start = 0; start < run.result.stderr.size();) {
                const size_t end = run.result.stderr.find('\n', start);
                EXPECT_TRUE(run.result.stderr.compare(start, 7, "Error: ") == 0 ||
                            run.result.stderr.compare(start, 9, "Warning: ") == 0)
                    << run.result.stderr;
                start = end == std::string::npos ? run.result.stderr.size() : end + 1;
            }
        }
        if (usage) {
            EXPECT_EQ(run.result.exitStatus, 2);
            EXPECT_NE(run.result.stderr.find("usage: CVRebuildTool"), std::string::npos) << run.result.stderr;
        }
        if (c.program == "mailhost") {
            EXPECT_EQ(run.written, std::vector<std::string>{}) << "the host started";
        }
    }
}

}  // namespace

namespace {

// scripts/test and scripts/demo answer --help with their usage, in a clone of their own whose
// setup, format check and build leave a mark when they run: nothing is installed, built or run.
TEST(Programs, TheScriptsAnswerHelpWithTheirUsageAndDoNothingElse) {
    cvtest::TestHome home("cv-programs-");
    const std::string clone = home.path() + "/clone";
    fs::create_directories(clone + "/scripts");
    for (const char* script : {"test", "demo"})
        fs::copy_file(std::string(CORVANE_SOURCE_DIR) + "/scripts/" + script, clone + "/scripts/" + script);
    for (const char* script : {"setup", "format-check", "build"}) {
        const std::string path = clone + "/scripts/" + script;
        ASSERT_TRUE(ns::writeFileAtomically(
            path, "#!/bin/sh\ntouch \"$(dirname \"$0\")/../" + std::string(script) + "-ran\"\nexit 1\n"));
        fs::permissions(path, fs::perms::owner_all);
    }
    for (const std::string script : {"test", "demo"}) {
        for (const std::string option : {"--help", "-h"}) {
            SCOPED_TRACE("scripts/" + script + " " + option);
            ns::TaskOptions options;
            options.timeoutSeconds = 120;  // a bound for a script that would start its work instead
            const ns::TaskResult run = ns::Task::run(clone + "/scripts/" + script, {option}, options);
            EXPECT_FALSE(run.timedOut);
            EXPECT_EQ(run.exitStatus, 0) << run.stdout << run.stderr;
            EXPECT_EQ(run.stdout.rfind("usage: scripts/" + script, 0), 0u) << run.stdout << run.stderr;
            EXPECT_EQ(contents(clone),
                      (std::vector<std::string>{"scripts", "scripts/build", "scripts/demo", "scripts/format-check",
                                                "scripts/setup", "scripts/test"}));
        }
    }
    // A misused option is refused before any work, naming what went wrong.
    struct Misuse {
        std::string script;
        std::vector<std::string> args;
        std::string says;
    };
    for (const Misuse& m : std::vector<Misuse>{
             {"test", {"--hlep"}, "unknown option --hlep"},
             {"test", {"help"}, "\"help\" is no option"},
             {"test", {"--output-on-failure", "-R"}, "no value after -R"},
             {"demo", {"--no-build"}, "holds none"},
         }) {
        SCOPED_TRACE("scripts/" + m.script + " " + m.args.back());
        ns::TaskOptions options;
        options.timeoutSeconds = 120;
        const ns::TaskResult run = ns::Task::run(clone + "/scripts/" + m.script, m.args, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 2) << run.stdout << run.stderr;
        EXPECT_NE(run.stderr.find(m.says), std::string::npos) << run.stderr;
        EXPECT_EQ(contents(clone), (std::vector<std::string>{"scripts", "scripts/build", "scripts/demo",
                                                             "scripts/format-check", "scripts/setup", "scripts/test"}));
    }
}

// The other scripts, and a benchmark through the helper they share, answer --help with their
// heading, in a clone of their own that they leave as it was: nothing is installed, built or run.
TEST(Programs, TheOtherScriptsAnswerHelpWithTheirHeadingAndDoNothingElse) {
    cvtest::TestHome home("cv-programs-");
    const std::string clone = home.path() + "/clone";
    const std::vector<std::string> scripts = {
        "scripts/build", "scripts/format-check", "scripts/fuzz",          "scripts/sanitize",
        "scripts/setup", "scripts/target-map",   "bench/support/peer.sh", "bench/counts/run-interval-bench"};
    for (const std::string& script : scripts) {
        fs::create_directories(fs::path(clone + "/" + script).parent_path());
        fs::copy_file(std::string(CORVANE_SOURCE_DIR) + "/" + script, clone + "/" + script);
    }
    const std::vector<std::string> before = contents(clone);
    for (const std::string& script : scripts) {
        if (script == "bench/support/peer.sh") continue;  // sourced, not run
        SCOPED_TRACE(script);
        ns::TaskOptions options;
        options.timeoutSeconds = 120;  // a bound for a script that would start its work instead
        const ns::TaskResult run = ns::Task::run(clone + "/" + script, {"--help"}, options);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 0) << run.stdout << run.stderr;
        EXPECT_FALSE(run.stdout.empty()) << run.stderr;
        EXPECT_EQ(contents(clone), before);
    }
}

}  // namespace
