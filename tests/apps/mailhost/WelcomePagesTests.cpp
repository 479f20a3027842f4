// The welcome pages over four starts of the host on one fresh home: the first-run page answered by
// clicks, the OS-upgrade page once, then none, then again under its test switch.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

// Both the bundle and the preferences live under `home_`, which lasts for the whole test, so what
// one start writes is what the next start reads. The order of the `run` calls therefore matters.
class WelcomePagesTest : public ::testing::Test {
protected:
    void SetUp() override { mailhosttest::installBundle(home_.path() + "/Library/Mail"); }

    // Each call is a new start of the host. The replies match the script lines by index from 0,
    // with no lines added: `first[5]` answers the second "windows".
    std::vector<ns::Value> run(const std::vector<std::string>& lines, std::vector<std::string> arguments = {}) {
        return mailhosttest::scriptReplies(home_.path(), lines, std::move(arguments));
    }
    static std::vector<std::string> titles(const ns::Value& reply) {
        std::vector<std::string> out;
        for (const auto& w : reply["result"].asArray()) out.push_back(w["title"].stringValue());
        return out;
    }
    // Reads the file as raw text, so a comparison catches any change in it, not just changed keys.
    // A file that can't be opened gives an empty string.
    std::string preferences(const std::string& name) const {
        std::ifstream in(home_.file("Library/Preferences/" + name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    cvtest::TestHome home_{"cv-welcome-"};
};

TEST_F(WelcomePagesTest, FirstRunThenOnceAfterTheUpgradeThenOnlyUnderTheTestSwitch) {
    const std::string welcome = "\"Welcome to Corvane\"";
    // The box has to be clicked before "startButton", because that click closes the window. The
    // click on "nobody" after it must then fail, and the second "windows" must list nothing.
    auto first = run({"windows", "page " + welcome, "click " + welcome + " \"updater\"",
                      "click " + welcome + " \"startButton\"", "click " + welcome + " \"nobody\"", "windows", "quit"});
    EXPECT_EQ(titles(first[0]), std::vector<std::string>{"Welcome to Corvane"});
    EXPECT_EQ(first[1]["result"]["path"].stringValue(),
              home_.file("Library/Mail/Bundles/Corvane.mailbundle/Contents/Resources/en.lproj/Welcome.html"));
    // The angle brackets pin the label as the whole text of an element, so a longer text
    // containing it doesn't match.
    EXPECT_NE(first[1]["result"]["html"].stringValue().find(">Check for updates automatically<"), std::string::npos)
        << "the page as localised";
    EXPECT_EQ(first[1]["result"]["frame"]["width"].doubleValue(), 560);
    EXPECT_TRUE(first[2]["ok"].boolValue());
    EXPECT_TRUE(first[3]["ok"].boolValue());
    EXPECT_FALSE(first[4]["ok"].boolValue()) << "the window is gone";
    EXPECT_TRUE(titles(first[5]).empty());
    auto settings = ns::readPropertyListFile(home_.file("Library/Preferences/quenbry.Corvane.plist"));
    ASSERT_TRUE(settings);
    // The type is checked as well, so the false expected next is a stored boolean and not just an
    // absent key.
    EXPECT_TRUE((*settings)["checkForUpdates"].isBool());
    EXPECT_FALSE((*settings)["checkForUpdates"].boolValue()) << "the box was cleared";
    EXPECT_TRUE((*settings)["UPHasLaunchedBefore"].boolValue());

    // The emulated host is build 3445.9.1: the OS-upgrade page shows at the next start only.
    auto second = run({"windows", "quit"});
    EXPECT_EQ(titles(second[0]), std::vector<std::string>{"Corvane on macOS Mojave"});
    auto shared = ns::readPropertyListFile(home_.file("Library/Preferences/pellmar.pluginSuite.plist"));
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)["MojaveWelcomeVersion"].integerValue(), 3446);
    EXPECT_TRUE(titles(run({"windows", "quit"})[0]).empty());

    // Taken after the third start, so the comparison at the end covers the fourth start alone.
    const std::string before = preferences("pellmar.pluginSuite.plist");
    auto tested = run({"windows", "quit"}, {"-PXTestMojaveWelcome", "YES"});
    EXPECT_EQ(titles(tested[0]), std::vector<std::string>{"Corvane on macOS Mojave"});
    EXPECT_EQ(preferences("pellmar.pluginSuite.plist"), before) << "the test switch writes nothing";
}

}  // namespace
