// The push that the list files ask of settings synchronisation, run through a launcher script of
// the test's own that records its arguments and answers with JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/foundation/FileManager.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVSettingSyncPush.h"
#include "tests/src/tagdata/ListFileTestSupport.h"

namespace {

using namespace listfiletest;

class SettingSyncPushTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<TemporaryHome>();
        // The home has to exist before this path is asked for, so that the script lands inside it.
        const std::string folder = *CVapplicationScriptsPath() + "/QuenbryScripts";
        ASSERT_TRUE(ns::createDirectory(folder, true));
        launcher = folder + "/CorvaneHelperLauncher";
        argsFile = home->path() + "/launcher-args";
        setAnswer("{\"changedFiles\": [\"CorvaneProjects.plist\"]}");
    }
    void setAnswer(const std::string& json) {
        // Writes one argument per line, replacing the record of any earlier run, then prints the
        // answer. The JSON stands between single quotes in the script, so it must not contain one
        // itself.
        const std::string script =
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/launcher-args\"\nprintf '%s' '" + json + "'\n";
        ASSERT_TRUE(ns::writeFileAtomically(launcher, script));
        // Repeated after each rewrite, because a newly written file is not executable by default.
        ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    }
    std::vector<std::string> launcherArguments() const {
        std::vector<std::string> lines;
        const auto text = ns::readFile(argsFile);
        // No record means that the launcher has not run, which reads as an empty list.
        if (!text) return lines;
        size_t start = 0;
        // Takes the text up to each newline, so "-d\nPUSH\n" gives two entries. An argument that
        // itself contained a newline would come back as two.
        for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text->substr(start, end - start));
        return lines;
    }
    struct Outcome {
        bool called = false;
        ns::Dictionary answer;
    };
    // The completion writes to a local by reference, so it has to run before
    // CVSettingSyncPushFiles returns; called later, it would touch an object that is gone.
    Outcome push(const std::vector<std::string>& ids) {
        Outcome outcome;
        CVSettingSyncPushFiles(ids, [&](const std::optional<ns::Error>&, const ns::Dictionary& answer) {
            outcome.called = true;
            outcome.answer = answer;
        });
        return outcome;
    }

    std::unique_ptr<TemporaryHome> home;
    std::string launcher, argsFile;
};

TEST_F(SettingSyncPushTest, PushRunsTheLauncherWithAnArgumentVector) {
    EXPECT_FALSE(push({"projects"}).called) << "without folder sync nothing runs";
    EXPECT_FALSE(ns::fileExists(argsFile));

    set("settingsSyncMethod", 2);
    // A shell would split this name at the space and run the command inside it. Passed as one
    // argument, it comes back unchanged as a single line.
    const std::string folder = home->path() + "/Sync folder; $(touch injected)";
    set("syncFolderPath", folder);
    const Outcome done = push({"keywords", "projects"});
    EXPECT_TRUE(done.called);
    EXPECT_EQ(done.answer.at("changedFiles"), ns::Value(ns::Array{"CorvaneProjects.plist"}));
    EXPECT_EQ(launcherArguments(), (std::vector<std::string>{"-d", folder, "PUSH", "keywords", "projects"}));
    EXPECT_FALSE(ns::fileExists(home->path() + "/injected")) << "the folder is an argument, never shell text";

    set("syncItemsForWrite", ns::Array{"projects"});
    // Without this, the record of the first push would still be there and hide whether the
    // launcher ran again.
    ns::removeItem(argsFile);
    // The filter allows only "projects", so no id is left, but the completion is still called,
    // with an empty answer.
    const Outcome filtered = push({"keywords"});
    EXPECT_TRUE(filtered.called);
    EXPECT_TRUE(filtered.answer.empty());
    EXPECT_FALSE(ns::fileExists(argsFile)) << "a filter that leaves nothing runs nothing";

    setAnswer("not json");
    // "projects" passes the filter, so this reaches the unreadable reply, which ends in an empty
    // answer and not in a missing call.
    const Outcome unparsable = push({"projects"});
    EXPECT_TRUE(unparsable.called);
    EXPECT_TRUE(unparsable.answer.empty());
}

}  // namespace
