// scripts/demo, told against this build: the story holds together. The first start does not claim
// a build the database does not show, every error reply is one the story says it expects, no line
// runs past the width and every reply shows whole, no program it started is left running, and the
// closing summary names a home and a pictures folder that exist, with every picture in it. Its
// build half prints a line per phase and keeps the tools' output in a log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"

namespace {

constexpr size_t kWidth = 100;  // the demo's own width for what it prints

struct DemoRun {
    std::vector<std::string> lines;
    int status = -1;
};

DemoRun runDemo() {
    const std::string command = "CORVANE_BUILD_DIR='" + std::string(CORVANE_BINARY_DIR) + "' '" +
                                std::string(CORVANE_SOURCE_DIR) + "/scripts/demo' --no-build 2>&1";
    DemoRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    run.status = ::pclose(pipe);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        run.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return run;
}

size_t characters(const std::string& line) {
    size_t count = 0;
    for (unsigned char c : line) count += (c & 0xC0) != 0x80;
    return count;
}

// The first capture of the first line matching the pattern; empty when none does.
std::string find(const std::vector<std::string>& lines, const std::regex& pattern, size_t* at = nullptr) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        if (std::regex_search(lines[i], match, pattern)) {
            if (at) *at = i;
            return match[1];
        }
    }
    return "";
}

TEST(Demo, TellsOneStoryWithoutContradictions) {
    const DemoRun run = runDemo();
    std::string all;
    for (const auto& line : run.lines) all += line + "\n";
    ASSERT_EQ(run.status, 0) << all;

    const std::string home = find(run.lines, std::regex("^demo: the sample home is (/\\S+)$"));
    ASSERT_FALSE(home.empty()) << all;
    struct RemoveHome {
        std::string path;
        ~RemoveHome() { ns::removeItem(path); }
    } removeHome{home};

    // The first start: a claim of building is never followed by an empty database, and an empty
    // database is explained as not built.
    size_t countLine = 0;
    const std::string tagged = find(run.lines, std::regex("holds (\\d+) tagged messages"), &countLine);
    ASSERT_FALSE(tagged.empty()) << all;
    if (tagged == "0") {
        bool saysNotBuilt = false;
        for (size_t i = 0; i <= countLine; ++i) {
            EXPECT_EQ(run.lines[i].find("builds the"), std::string::npos) << "claims a build: " << run.lines[i];
            saysNotBuilt = saysNotBuilt || run.lines[i].find("not built") != std::string::npos;
        }
        EXPECT_TRUE(saysNotBuilt) << all;
    }

    // Replies: every error is labelled as intended, with its reason; nothing went otherwise.
    const std::regex errorReply("\"ok\":\\s*false|\"error\"");
    int intended = 0;
    for (const auto& line : run.lines) {
        EXPECT_EQ(line.find("UNEXPECTED"), std::string::npos) << line;
        if (!std::regex_search(line, errorReply)) continue;
        EXPECT_TRUE(std::regex_search(line, std::regex("^ +intended error: [^{]+: \\{"))) << line;
        ++intended;
    }
    EXPECT_GE(intended, 2) << all;

    for (const auto& line : run.lines) EXPECT_LE(characters(line), kWidth) << line;

    // Every reply shows whole: a reply's line and the lines that go on from it (two blanks further
    // in) put together are the JSON the host answered.
    const std::regex replyLine("^     (?:intended error: [^{]+: )?(\\{\"ok\":.*)$");
    int replies = 0;
    for (size_t i = 0; i < run.lines.size(); ++i) {
        std::smatch match;
        if (!std::regex_match(run.lines[i], match, replyLine)) continue;
        std::string reply = match[1];
        for (size_t next = i + 1;
             !ns::parseJSON(reply) && next < run.lines.size() && run.lines[next].rfind("       ", 0) == 0; ++next)
            reply += run.lines[next].substr(7);
        EXPECT_TRUE(ns::parseJSON(reply)) << "a reply cut short: " << run.lines[i];
        ++replies;
    }
    EXPECT_GT(replies, 10) << all;

    // The closing summary names the home and the pictures folder; every picture is there.
    size_t summary = 0;
    find(run.lines, std::regex("^== (Summary)$"), &summary);
    ASSERT_GT(summary, 0u) << all;
    const std::vector<std::string> closing(run.lines.begin() + static_cast<long>(summary), run.lines.end());
    EXPECT_EQ(find(closing, std::regex("The home is left at (/\\S+):")), home);
    // It looked for programs it started that still run in its homes (the updated host's second
    // start among them), and found none.
    EXPECT_EQ(find(closing, std::regex("^ +(No program the story started is still running\\.)$")),
              "No program the story started is still running.")
        << all;
    const std::string pictures = find(closing, std::regex("The pictures are in (/\\S+):"));
    ASSERT_EQ(pictures, home + "/gallery") << all;
    for (const char* name : {"console", "debug-window", "bubble-none", "bubble-left", "bubble-top", "bubble-right",
                             "bubble-bottom", "colour-buttons", "tokens", "token-completion", "date-popup"}) {
        const std::string path = pictures + "/" + name + ".png";
        const std::string bytes = ns::readFile(path).value_or("");
        EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
        EXPECT_NE(all.find("wrote " + std::string(name) + ".png: "), std::string::npos) << name << " has no caption";
    }
}

// The build half of scripts/demo in a clone of its own whose setup says what it would install and
// whose build folder cannot build: one line per phase, the tools' output kept in the log the build
// line names, and the log's end shown when the build fails.
TEST(Demo, BuildPhasesShowOneLineEachAndTheLogsEndOnFailure) {
    namespace fs = std::filesystem;
    const std::string clone = ns::makeTemporaryDirectory("cv-demo-phases-");
    struct RemoveClone {
        std::string path;
        ~RemoveClone() { fs::remove_all(path); }
    } removeClone{clone};
    fs::create_directories(clone + "/scripts");
    for (const char* script : {"demo", "build"})
        fs::copy_file(std::string(CORVANE_SOURCE_DIR) + "/scripts/" + script, clone + "/scripts/" + script);
    ASSERT_TRUE(
        ns::writeFileAtomically(clone + "/scripts/setup", "#!/bin/sh\necho 'setup: installing nothing-here'\n"));
    fs::permissions(clone + "/scripts/setup", fs::perms::owner_all);
    // Configured, as far as scripts/build can tell, but no CMake build folder.
    fs::create_directories(clone + "/build");
    ASSERT_TRUE(ns::writeFileAtomically(clone + "/build/build.ninja", "# not a build\n"));

    const ns::TaskResult run = ns::Task::run(clone + "/scripts/demo", {});
    EXPECT_EQ(run.exitStatus, 1) << run.stdout << run.stderr;
    const std::string log = "build/demo-build.log";
    EXPECT_EQ(run.stdout,
              "demo: 1/3 setup: the packages the build and the story need (scripts/setup)\n"
              "demo: 2/3 configure: build/ is configured already and keeps its settings\n"
              "demo: 3/3 build: the programs the story runs (scripts/build corvane_demo; compiler output in " +
                  log + ")\n");
    // The failure names the log and shows its end: what the tools said, the setup's line among it.
    EXPECT_EQ(run.stderr.rfind("demo: build failed; the end of " + log + ":\n", 0), 0u) << run.stderr;
    const std::string logged = ns::readFile(clone + "/" + log).value_or("");
    EXPECT_NE(logged.find("setup: installing nothing-here"), std::string::npos) << logged;
    EXPECT_GT(logged.size(), std::string("setup: installing nothing-here\n").size()) << "the build said nothing";
    EXPECT_NE(run.stderr.find(logged.substr(logged.rfind('\n', logged.size() - 2) + 1)), std::string::npos)
        << run.stderr;
}

}  // namespace
