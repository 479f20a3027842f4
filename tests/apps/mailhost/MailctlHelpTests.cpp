// "mailctl help" against a running host: at a terminal a person reads lines, one command a line with
// its forms and what it does, grouped; a pipe (or --json) gets the host's JSON reply as it came; and
// every command the host has is in a group with a description.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

const std::string kMailctl = std::string(CORVANE_BINARY_DIR) + "/bin/mailctl";

struct TerminalRun {
    int status = -1;
    std::vector<std::string> lines;
};

// mailctl with its standard output on a terminal of its own, as a person runs it.
TerminalRun onTerminal(const std::string& home, const std::vector<std::string>& args) {
    TerminalRun run;
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(kMailctl.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(kMailctl.c_str(), argv.data());
        ::_exit(127);
    }
    std::string text;
    char chunk[4096];
    // The terminal reports an error (EIO) once mailctl has ended and its side is closed.
    for (ssize_t n; (n = ::read(terminal, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run.lines.push_back(line);
    }
    return run;
}

class MailctlHelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string mail = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail, {"INBOX"}, 2));
        mailhosttest::installBundle(mail);
        host_ = std::make_unique<ns::Task>(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost",
                                           std::vector<std::string>{}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host_->launch());
        ASSERT_EQ(mailhosttest::runMailctl(options(), {"idle"}).exitStatus, 0);
    }
    void TearDown() override {
        if (!host_) return;
        ns::Task::run(kMailctl, {"--wait", "10", "quit"}, options());
        host_->waitUntilExit();
    }
    ns::TaskOptions options() const { return mailhosttest::hostTaskOptions(home_.path()); }

    cvtest::TestHome home_{"cv-mailctl-help-"};
    std::unique_ptr<ns::Task> host_;
};

TEST_F(MailctlHelpTest, APersonReadsLinesAScriptTheHostsJSON) {
    // Through a pipe: the host's reply, one JSON line, every command in a group with a description.
    const ns::TaskResult piped = ns::Task::run(kMailctl, {"help"}, options());
    ASSERT_EQ(piped.exitStatus, 0) << piped.stderr;
    ASSERT_EQ(std::count(piped.stdout.begin(), piped.stdout.end(), '\n'), 1) << piped.stdout;
    ns::Error error;
    const auto reply = ns::parseJSON(piped.stdout, &error);
    ASSERT_TRUE(reply) << error.message;
    const ns::Value& result = (*reply)["result"];
    const ns::Array described = result["described"].asArray();
    EXPECT_EQ(described.size(), result["commands"].asArray().size());
    const std::vector<std::string> groups{"messages", "tags",   "windows", "rules and mailboxes",
                                          "sync",     "helper", "host"};
    size_t group = 0;
    for (const auto& command : described) {
        const std::string name = command["name"].stringValue();
        EXPECT_FALSE(command["description"].stringValue().empty()) << name << " has no description";
        while (group < groups.size() && command["group"].stringValue() != groups[group]) ++group;
        EXPECT_LT(group, groups.size()) << name << " is in the group \"" << command["group"].stringValue()
                                        << "\", out of order or unknown";
        EXPECT_EQ(command["usage"].stringValue().rfind(name, 0), 0u) << name;
    }
    EXPECT_TRUE(result["terms"]["message"]["properties"].isArray());

    // At a terminal: the groups in order as titles, a line per command, the terms after them.
    const TerminalRun shown = onTerminal(home_.path(), {"help"});
    ASSERT_EQ(shown.status, 0);
    std::vector<std::string> titles;
    size_t commandLines = 0;
    bool terms = false, keywordsTerm = false, mailboxesLine = false;
    for (const auto& line : shown.lines) {
        EXPECT_NE(line.rfind("{", 0), 0u) << line;
        terms = terms || line.rfind("Scripting terms", 0) == 0;
        if (!terms && !line.empty() && line[0] != ' ') titles.push_back(line);
        if (!terms && line.rfind("  ", 0) == 0) ++commandLines;
        keywordsTerm = keywordsTerm || (terms && line.rfind("  \"Corvane Keywords\"  list of text", 0) == 0);
        mailboxesLine = mailboxesLine || (line.rfind("  mailboxes ", 0) == 0 &&
                                          line.find("the mailboxes with their ids") != std::string::npos);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Messages", "Tags", "Windows", "Rules and mailboxes", "Sync", "Helper",
                                                "Host"}));
    EXPECT_EQ(commandLines, described.size());
    EXPECT_TRUE(keywordsTerm);
    EXPECT_TRUE(mailboxesLine);

    // One command, by its name (the words after it are its forms'), and --json for the reply itself.
    const TerminalRun one = onTerminal(home_.path(), {"help", "tag", "window"});
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(one.lines.size(), 2u);
    EXPECT_EQ(one.lines[0], "tag (tags)");
    EXPECT_NE(one.lines[1].find("tag window [\"<identifier>\"...] | tag window state"), std::string::npos);
    const TerminalRun json = onTerminal(home_.path(), {"--json", "help"});
    ASSERT_EQ(json.status, 0);
    ASSERT_EQ(json.lines.size(), 1u);
    EXPECT_EQ(json.lines[0] + "\n", piped.stdout);
    // A command it does not have: a sentence for a person, with the commands meant where it finds
    // them; the host's JSON reply for a script.
    const TerminalRun unknown = onTerminal(home_.path(), {"help", "nothing"});
    EXPECT_EQ(unknown.status, 1);
    ASSERT_EQ(unknown.lines.size(), 1u);
    EXPECT_EQ(unknown.lines[0], R"(mailctl: no command "nothing"; help lists them)");
    const TerminalRun cutShort = onTerminal(home_.path(), {"help", "sett"});
    EXPECT_EQ(cutShort.status, 1);
    ASSERT_EQ(cutShort.lines.size(), 1u);
    EXPECT_EQ(cutShort.lines[0].rfind(R"(mailctl: no command "sett" (did you mean )", 0), 0u) << cutShort.lines[0];
    EXPECT_NE(cutShort.lines[0].find(R"("set")"), std::string::npos) << cutShort.lines[0];
    EXPECT_NE(cutShort.lines[0].find(R"("setting")"), std::string::npos) << cutShort.lines[0];
    const ns::TaskResult mistyped = ns::Task::run(kMailctl, {"gte \"subject\" of message 1"}, options());
    EXPECT_EQ(mistyped.exitStatus, 1);
    EXPECT_EQ(mistyped.stdout,
              R"({"ok":false,"error":"unknown command \"gte\" (did you mean \"get\"?); help lists the commands"})"
              "\n");
}

}  // namespace
