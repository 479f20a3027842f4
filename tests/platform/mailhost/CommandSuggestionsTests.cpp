// A mistyped command is refused with the names it may have meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/NearNames.h"
#include "tests/support/TestHome.h"

namespace {

using Names = std::vector<std::string>;

TEST(CommandSuggestions, NearNamesAreThoseCutShortMistypedOrOfTheSameStem) {
    const Names commands{"get", "set", "setting", "select", "help", "quit", "rules", "rule"};
    const Names swatches{"color-0", "color-1", "color-2", "color-multiple", "Save"};
    const struct {
        std::string word;
        Names names;
        Names near;
    } cases[] = {
        {"gte", commands, {"get"}},              // two letters swapped
        {"sett", commands, {"set", "setting"}},  // one letter extra; cut short
        {"RULS", commands, {"rules", "rule"}},   // case is no difference
        {"selcet", commands, {"select"}},
        {"frobnicate", commands, {}},
        {"", commands, {}},
        {"color-9", swatches, {"color-0", "color-1", "color-2", "color-multiple"}},  // the same stem
        {"save", swatches, {"Save"}},
    };
    // Whole lists are compared, so order counts too: "sett" must give "set" before "setting", as
    // in the list searched. The empty word gives nothing, although it begins every name.
    for (const auto& c : cases) EXPECT_EQ(mailhost::nearNames(c.word, c.names, 8), c.near) << c.word;
    EXPECT_EQ(mailhost::quotedChoice({"a", "b", "c"}), R"("a", "b" or "c")");
}

TEST(CommandSuggestions, AnUnknownCommandNamesTheOnesItMayHaveMeant) {
    cvtest::TestHome home("cv-suggestions-");
    // A registry of its own, not the shared one, so the suggestions can come only from the three
    // names added here.
    mailhost::CommandRegistry commands;
    int ran = 0;
    for (const char* name : {"get", "set", "help"})
        commands.add(name, name, [&ran](const mailhost::CommandLine&) {
            // One counter for all three handlers, so a run of any of them shows.
            ++ran;
            return mailhost::CommandResult::success();
        });
    const auto mistyped = commands.run("gte \"subject\" of message 1");
    EXPECT_FALSE(mistyped.ok);
    EXPECT_EQ(mistyped.error, R"(unknown command "gte" (did you mean "get"?); help lists the commands)");
    const auto unknown = commands.run("frobnicate");
    // With no near name the "did you mean" part is left out entirely.
    EXPECT_EQ(unknown.error, R"(unknown command "frobnicate"; help lists the commands)");
    // Neither line ran a handler: "get" is suggested for "gte" but not run in its place.
    EXPECT_EQ(ran, 0);
}

}  // namespace
