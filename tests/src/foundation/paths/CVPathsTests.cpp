/*
 * Checks the folder paths worked out below a home folder: their text, which lookups also create
 * the folder on disk, and when an earlier answer is reused. Expected paths are built from home_,
 * which the base fixture supplies, while some tests change HOME, the branch or the emulated system
 * root under the code. Lookups keep their answers, so a test that changes such an input halfway
 * calls CVResetRememberedPathsForTesting() before it asks again, unless keeping the answer is the
 * very thing it checks.
 */
#include <unistd.h>

#include "src/foundation/settings/CVPaths.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"

namespace {

class CVPathsTest : public CVTestEnvironment {
protected:
    void TearDown() override {
        // The variable belongs to the whole process, so without this a later test would read its
        // system version from a root below this test's home.
        unsetenv("CORVANE_SYSTEM_ROOT");
        CVTestEnvironment::TearDown();
    }
    std::string library() const { return home_ + "/Library"; }
    bool isFolder(const std::string& path) {
        bool dir = false;
        // Existence alone is not enough: a plain file at the path must give false, so the flag
        // filled in by the call is checked too.
        return ns::fileExists(path, &dir) && dir;
    }
    // A failing ASSERT here returns from this helper only, so the calling test carries on. Each
    // version gets a root of its own, for example home_/root-10.13.
    void emulateSystem(const std::string& productVersion) {
        std::string root = home_ + "/root-" + productVersion;
        ASSERT_TRUE(ns::createDirectory(root + "/System/Library/CoreServices", true));
        ASSERT_TRUE(ns::writePropertyListFile(root + "/System/Library/CoreServices/SystemVersion.plist",
                                              ns::Value(ns::Dictionary{{"ProductVersion", productVersion}})));
        setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
        // Without the reset, a mail folder remembered for the previous version could answer for
        // this one.
        CVResetRememberedPathsForTesting();
    }
};

TEST_F(CVPathsTest, FoldersUnderTheUserLibrary) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> path;
        std::string expected;  // below Library
        bool made;
    };
    const Case cases[] = {
        {"database", [] { return CVdatabasePathCreateIfNeeded(); }, "/Mail/Quenbry", true},
        {"support", [] { return CVquenbryPathCreateIfNeeded(); }, "/Mail/Quenbry", true},
        {"viewing attributes", [] { return CVsmartMailboxViewingAttributesPath(); },
         "/Mail/Quenbry/SmartMailboxViewingAttributes", true},
        {"sync backup", [] { return CVsyncBackupPathCreateIfNeeded(); }, "/Mail/Quenbry/CVSettingsBackup", true},
        {"sync settings", [] { return CVquenbrySyncSettingsPathCreateIfNeeded(); }, "/Mail/Quenbry/SettingsSync", true},
        {"external projects", [] { return CVexternalProjectPathCreateIfNeeded(); }, "/Mail/Quenbry/ExternalProjects",
         true},
        {"file-tag drop folder", [] { return CVopenMetaPathCreateIfNeeded(); }, "/Mail/Quenbry/OpenMetaUpdates", true},
        {"mail folder", [] { return CVmailV2Path(); }, "/Mail/V5", false},
        {"mail data", [] { return CVmailV2MailDataPath(); }, "/Mail/V5/MailData", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup has to run before the folder check, since it is the lookup that creates the
        // folder in the rows marked as made.
        EXPECT_EQ(c.path(), std::optional<std::string>(library() + c.expected));
        EXPECT_EQ(isFolder(library() + c.expected), c.made);
    }
}

TEST_F(CVPathsTest, MailFoldersFollowTheSystemVersion) {
    struct Case {
        const char* version;
        const char* folder;
    };
    // The patch number plays no part: 10.13.6 and 10.13 both give V5. V2 is expected on both sides
    // of the known range, for 10.10.5 as well as 10.14.6 and 11.2, so it is a fallback and not the
    // oldest step of a scale.
    for (const Case& c : {Case{"10.13.6", "V5"}, Case{"10.13", "V5"}, Case{"10.12.4", "V4"}, Case{"10.11.1", "V3"},
                          Case{"10.14.6", "V2"}, Case{"10.10.5", "V2"}, Case{"11.2", "V2"}}) {
        SCOPED_TRACE(c.version);
        emulateSystem(c.version);
        EXPECT_EQ(CVmailV2Path(), library() + "/Mail/" + c.folder);
        EXPECT_EQ(CVmailV2MailDataPath(), library() + "/Mail/" + c.folder + "/MailData");
    }
}

TEST_F(CVPathsTest, PathsAreRememberedExceptViewingAttributes) {
    std::string first = *CVquenbryPathCreateIfNeeded();
    // No reset follows, so a path worked out afresh would start with home_/elsewhere and fail the
    // comparison.
    setenv("HOME", (home_ + "/elsewhere").c_str(), 1);
    EXPECT_EQ(CVquenbryPathCreateIfNeeded(), std::optional<std::string>(first));
    setenv("HOME", home_.c_str(), 1);
    CVsmartMailboxViewingAttributesPath();
    ASSERT_TRUE(ns::removeItem(first + "/SmartMailboxViewingAttributes"));
    CVsmartMailboxViewingAttributesPath();
    EXPECT_TRUE(isFolder(first + "/SmartMailboxViewingAttributes"));  // made again on every call
}

TEST_F(CVPathsTest, DebugConfigurationMovesOnlyTheSupportFolders) {
    std::string configs = library() + "/Mail/DebugConfigs";
    ASSERT_TRUE(ns::createDirectory(configs + "/Template", true));
    ASSERT_TRUE(ns::writeFileAtomically(configs + "/Template/CorvaneKeywords.plist", "template"));
    // Only the number goes into the folder name: bugs/#1234_paths leads to CV_1234.
    setBranch("bugs/#1234_paths");
    setArguments({"-UseDebugConfigs", "YES"});

    std::string debug = configs + "/CV_1234";
    EXPECT_EQ(CVquenbryPathCreateIfNeeded(), std::optional<std::string>(debug));
    EXPECT_EQ(ns::readFile(debug + "/CorvaneKeywords.plist"), std::optional<std::string>("template"));
    // With the switch on, the sync settings live in the debug folder itself, without the
    // SettingsSync subfolder used otherwise, while the backup keeps its subfolder.
    EXPECT_EQ(CVquenbrySyncSettingsPathCreateIfNeeded(), std::optional<std::string>(debug));
    EXPECT_EQ(CVsyncBackupPathCreateIfNeeded(), std::optional<std::string>(debug + "/CVSettingsBackup"));
    EXPECT_EQ(CVdatabasePathCreateIfNeeded(), library() + "/Mail/Quenbry");
    EXPECT_EQ(CVexternalProjectPathCreateIfNeeded(), library() + "/Mail/Quenbry/ExternalProjects");
    EXPECT_EQ(CVopenMetaPathCreateIfNeeded(), library() + "/Mail/Quenbry/OpenMetaUpdates");

    // The template is copied only when the debug folder is missing.
    ASSERT_TRUE(ns::writeFileAtomically(debug + "/CorvaneKeywords.plist", "edited"));
    // A remembered path could be returned without going near the template, and the check below
    // would then prove nothing.
    CVResetRememberedPathsForTesting();
    CVquenbryPathCreateIfNeeded();
    EXPECT_EQ(ns::readFile(debug + "/CorvaneKeywords.plist"), std::optional<std::string>("edited"));

    // Without a bug number the switch changes nothing.
    setBranch("master");
    // The UseDebugConfigs argument is still YES here; only the branch has changed.
    CVResetRememberedPathsForTesting();
    EXPECT_EQ(CVquenbryPathCreateIfNeeded(), std::optional<std::string>(library() + "/Mail/Quenbry"));
}

TEST_F(CVPathsTest, LauncherPathResolvesLinksAndIsAbsentWhenMissing) {
    // Asked twice, then again once the link exists: a miss must not be remembered, because no
    // reset comes in between.
    EXPECT_FALSE(CVHelperLauncherPath());
    EXPECT_FALSE(CVHelperLauncherPath());

    std::string real = home_ + "/installed/CorvaneHelperLauncher";
    ASSERT_TRUE(ns::createDirectory(home_ + "/installed", true));
    ASSERT_TRUE(ns::writeFileAtomically(real, "#!/bin/sh\n"));
    std::string scripts = library() + "/Application Scripts/com.apple.mail/QuenbryScripts";
    ASSERT_TRUE(ns::createDirectory(scripts, true));
    ASSERT_EQ(symlink(real.c_str(), (scripts + "/CorvaneHelperLauncher").c_str()), 0);
    // The expected path is resolved as well, since the home folder may itself lie behind a link.
    EXPECT_EQ(CVHelperLauncherPath(), std::optional<std::string>(ns::resolveSymlinks(real)));
}

TEST_F(CVPathsTest, PlainFileWhereAFolderBelongsIsLeftAlone) {
    ASSERT_TRUE(ns::createDirectory(library() + "/Mail/Quenbry", true));
    ASSERT_TRUE(ns::writeFileAtomically(library() + "/Mail/Quenbry/OpenMetaUpdates", "a file"));
    // The path is returned even though a file stands there, so a caller cannot take the result as
    // proof of a folder.
    EXPECT_EQ(CVopenMetaPathCreateIfNeeded(), library() + "/Mail/Quenbry/OpenMetaUpdates");
    EXPECT_EQ(ns::readFile(library() + "/Mail/Quenbry/OpenMetaUpdates"), std::optional<std::string>("a file"));
}

TEST_F(CVPathsTest, NoHomeMeansNoSupportFolder) {
    unsetenv("HOME");
    EXPECT_FALSE(CVquenbryPathCreateIfNeeded());
    EXPECT_FALSE(CVsyncBackupPathCreateIfNeeded());
    EXPECT_FALSE(CVHelperLauncherPath());
    setenv("HOME", home_.c_str(), 1);
    EXPECT_TRUE(CVquenbryPathCreateIfNeeded());  // nothing was remembered
}

}  // namespace
