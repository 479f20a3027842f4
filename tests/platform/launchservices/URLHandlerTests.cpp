// URL-scheme handlers in the desktop's mimeapps.list, where xdg-mime reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "platform/launchservices/LaunchServices.h"
#include "tests/support/TestHome.h"

namespace {

using launchservices::LSCopyDefaultHandlerForURLScheme;
using launchservices::LSSetDefaultHandlerForURLScheme;

// Walks one list file through lookup, replacement, refusal and read failure. The steps build on
// each other: later checks compare against the contents left by earlier ones.
TEST(URLHandler, TheDefaultsGroupGetsTheSchemeAndKeepsEverythingElse) {
    cvtest::TestHome home("cv-mimeapps-");
    // Both variables would override the folders under the temporary home, and the test would then
    // touch the real user's files.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    // Setting a handler requires an installed application entry, so this must come before the
    // first set call.
    ASSERT_TRUE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", {"/usr/bin/true"}));
    const std::string list = home.path() + "/.config/mimeapps.list";
    ASSERT_TRUE(ns::createDirectory(home.path() + "/.config", true));
    ASSERT_TRUE(ns::writeFileAtomically(list,
                                        "[Added Associations]\n"
                                        "x-scheme-handler/cvkw=other.desktop;\n"
                                        "[Default Applications]\n"
                                        "text/html=firefox.desktop\n"
                                        "x-scheme-handler/cvkw = old.desktop;older.desktop\n"));
    // Lookup ignores the Added Associations group, accepts blanks around "=", takes the first of
    // several entries and strips the .desktop suffix.
    EXPECT_EQ(LSCopyDefaultHandlerForURLScheme("cvkw"), "old") << "the first of the list";
    // The scheme is stored in lower case, and the new value replaces the whole old list,
    // older.desktop included. A scheme not yet listed, as in the next call, gets a new line in the
    // same group.
    EXPECT_EQ(LSSetDefaultHandlerForURLScheme("CVKW", "com.apple.mail"), 0);
    EXPECT_EQ(LSSetDefaultHandlerForURLScheme("corvanelog", "com.apple.mail"), 0);
    EXPECT_EQ(ns::readFile(list),
              "[Added Associations]\n"
              "x-scheme-handler/cvkw=other.desktop;\n"
              "[Default Applications]\n"
              "text/html=firefox.desktop\n"
              "x-scheme-handler/cvkw=com.apple.mail.desktop\n"
              "x-scheme-handler/corvanelog=com.apple.mail.desktop\n");
    EXPECT_EQ(LSCopyDefaultHandlerForURLScheme("cvKW"), "com.apple.mail");
    EXPECT_EQ(LSCopyDefaultHandlerForURLScheme("corvaneproject"), std::nullopt);

    // What would add a line or an entry of its own is refused, and nothing changes.
    const auto before = ns::readFile(list);
    // A newline could start a new line in the file and a semicolon a second list entry. A scheme
    // must also begin with a letter, and neither part may be empty.
    for (const auto& [scheme, id] :
         std::vector<std::pair<std::string, std::string>>{{"", "com.apple.mail"},
                                                          {"cv\nx-scheme-handler/http=evil", "com.apple.mail"},
                                                          {"9cv", "com.apple.mail"},
                                                          {"cv", "evil.desktop;x"},
                                                          {"cv", "a\nb"},
                                                          {"cv", ""}})
        EXPECT_EQ(LSSetDefaultHandlerForURLScheme(scheme, id), -1) << scheme << " " << id;
    EXPECT_EQ(ns::readFile(list), before);

    // A handler must be an application that exists, here or in the system's data folders.
    EXPECT_EQ(LSSetDefaultHandlerForURLScheme("corvaneproject", "org.example.gone"),
              launchservices::kLSApplicationNotFoundErr);
    EXPECT_EQ(ns::readFile(list), before);
    const std::string system = home.path() + "/system";
    ASSERT_TRUE(ns::createDirectory(system + "/applications", true));
    ASSERT_TRUE(ns::writeFileAtomically(system + "/applications/org.example.system.desktop",
                                        "[Desktop Entry]\nType=Application\nName=System\nExec=/usr/bin/true\n"));
    const char* dataDirs = getenv("XDG_DATA_DIRS");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> savedDataDirs = dataDirs ? std::optional<std::string>(dataDirs) : std::nullopt;
    // The first folder does not exist, so the search has to go on to the second to find the entry.
    setenv("XDG_DATA_DIRS", ("/nowhere:" + system).c_str(), 1);
    EXPECT_EQ(LSSetDefaultHandlerForURLScheme("corvaneproject", "org.example.system"), 0);
    // Restores the earlier state, unset being different from empty, so that later tests in this
    // process see the original folders.
    if (savedDataDirs)
        setenv("XDG_DATA_DIRS", savedDataDirs->c_str(), 1);
    else
        unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(LSCopyDefaultHandlerForURLScheme("corvaneproject"), "org.example.system");

    // A list that is there but cannot be read is not replaced by a new one.
    ASSERT_TRUE(ns::removeItem(list));
    // A directory at the list's path exists but cannot be read as a file, which stands for any
    // unreadable list.
    ASSERT_TRUE(ns::createDirectory(list, true));
    EXPECT_EQ(LSSetDefaultHandlerForURLScheme("cvkw", "com.apple.mail"), -1);
}

// Cross-checks the written file with the desktop's own tool, so the format is not judged only by
// the code that writes it.
TEST(URLHandler, XdgMimeNamesTheRegisteredApplication) {
    // The tool is optional on a build machine, so its absence skips the test instead of failing
    // it.
    if (!ns::fileExists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
    cvtest::TestHome home("cv-mimeapps-");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    // xdg-mime names only applications that have an entry, as the host writes at its start.
    ASSERT_TRUE(launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", {"/usr/bin/true"}));
    ASSERT_EQ(LSSetDefaultHandlerForURLScheme("cvkw", "com.apple.mail"), 0);
    const auto result = ns::Task::run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/cvkw"});
    // The tool prints the entry's file name with its suffix and a newline, unlike the lookup
    // function, which returns the bare identifier.
    EXPECT_EQ(result.stdout, "com.apple.mail.desktop\n") << result.stderr;
}

}  // namespace
