// Application entries: the Exec line quoted and read back by the desktop-entry quoting rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/foundation/FileManager.h"
#include "platform/launchservices/LaunchServices.h"
#include "tests/support/TestHome.h"

namespace {

using Command = std::vector<std::string>;
using launchservices::desktopExecValue;
using launchservices::parseDesktopExecValue;

// Checks both directions per row. Two layers of escaping stack up: inside quotes, a quote, dollar,
// backtick or backslash gets a backslash, then every backslash is doubled for the file's string
// format. One backslash in an argument therefore becomes four. A percent sign is doubled because a
// single one starts a field code.
TEST(ApplicationEntry, ExecValuesQuoteWhatMustBeQuotedAndReadBackUnchanged) {
    const std::vector<std::pair<Command, std::string>> cases = {
        {{"/usr/bin/mailhost"}, "/usr/bin/mailhost"},
        {{"/opt/My Mail/host", "-x"}, "\"/opt/My Mail/host\" -x"},
        {{"/h", "a\"b", "$HOME", "`id`"}, "/h \"a\\\\\"b\" \"\\\\$HOME\" \"\\\\`id\\\\`\""},
        {{"/h", "back\\slash"}, "/h \"back\\\\\\\\slash\""},
        {{"/h", "100%"}, "/h 100%%"},
        {{"/h", ""}, "/h \"\""},
        {{"/h", "two\nlines"}, "/h \"two\\nlines\""},
    };
    for (const auto& [command, value] : cases) {
        EXPECT_EQ(desktopExecValue(command), value);
        EXPECT_EQ(parseDesktopExecValue(value), command) << value;
    }
}

// Known field codes such as %U are dropped from the command. An unclosed quote, an unknown code or
// a line that leaves no program gives nullopt rather than a partial command.
TEST(ApplicationEntry, ExecValuesFromOtherWritersAreReadOrRefused) {
    const std::vector<std::pair<std::string, std::optional<Command>>> cases = {
        {"/usr/bin/host %U", Command{"/usr/bin/host"}},
        {"/usr/bin/host  --flag\\s\\sx", Command{"/usr/bin/host", "--flag", "x"}},  // "\s" is a blank too
        {"/usr/bin/host \"unclosed", std::nullopt},
        {"/usr/bin/host 50%x", std::nullopt},
        {"", std::nullopt},
        {"%f", std::nullopt},
    };
    for (const auto& [value, command] : cases) EXPECT_EQ(parseDesktopExecValue(value), command) << value;
}

TEST(ApplicationEntry, EntriesLiveUnderTheDataHomeAndNameAnAbsoluteProgram) {
    cvtest::TestHome home("cv-entries-");
    // Without the variable, entries fall back to .local/share under the temporary home, which the
    // path below expects.
    unsetenv("XDG_DATA_HOME");
    const Command command{"/opt/Mail Host/mailhost", "-a"};
    ASSERT_TRUE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", command));
    EXPECT_EQ(launchservices::applicationEntryPath("com.apple.mail"),
              home.path() + "/.local/share/applications/com.apple.mail.desktop");
    EXPECT_EQ(launchservices::LSApplicationEntryCommand("com.apple.mail"), command);

    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    // The variable is read again on each call, so the entry written under the old folder is no
    // longer found.
    EXPECT_EQ(launchservices::LSApplicationEntryCommand("com.apple.mail"), std::nullopt);
    // Refused in turn: a program without an absolute path, an identifier that would climb out of
    // the folder, and an empty command.
    EXPECT_FALSE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", {"mailhost"}));
    EXPECT_FALSE(launchservices::LSRegisterApplicationEntry("../x", "Mail", command));
    EXPECT_FALSE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", {}));
    EXPECT_FALSE(ns::fileExists(home.file("data/applications/com.apple.mail.desktop")));
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
