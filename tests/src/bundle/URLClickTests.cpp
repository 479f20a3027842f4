// The plug-in's URL schemes as a click reads them, and the log switches of "corvanelog" links.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/Thread.h"

#include "src/bundle/CVURLClick.h"
#include "src/foundation/settings/CVDefaults.h"

namespace {

TEST(URLClickTest, ReadsEachScheme) {
    struct Case {
        const char* url;
        CVURLKind kind;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"corvanekeyword:Work", CVURLKind::Keyword, "rk"},  // the fixed-length cut
        {"corvanekeyword://Work", CVURLKind::Keyword, "Work"},
        {"CorvaneKeyword://Caf%C3%A9", CVURLKind::Keyword, "Caf\xC3\xA9"},
        {"corvanekeyword://", CVURLKind::Keyword, std::nullopt},
        {"corvanekeyword://%ZZ", CVURLKind::Keyword, std::nullopt},
        {"corvanekeyword://%FF", CVURLKind::Keyword, std::nullopt},
        {"corvaneproject://Big%20Plan", CVURLKind::Project, "Big Plan"},
        {"message:///%3Cabc@x%3E", CVURLKind::Message, "<abc@x>"},
        {"message:abc@x", CVURLKind::Message, "<abc@x>"},
        {"message://%3Cabc@x%3E", CVURLKind::Message, "<abc@x>"},
        {"message://%", CVURLKind::Message, std::nullopt},
        {"corvaneLog://logA=1&logB=0&junk", CVURLKind::Log, std::nullopt},
        {"https://example.com", CVURLKind::Other, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const CVClickedURL clicked = CVReadClickedURL(c.url);
        EXPECT_EQ(clicked.kind, c.kind);
        EXPECT_EQ(clicked.value, c.value);
    }
    const auto switches = CVReadClickedURL("corvaneLog://logA=1&logB=0&junk").logSwitches;
    EXPECT_EQ(switches, (std::vector<std::pair<std::string, bool>>{{"logA", true}, {"logB", false}}));
}

TEST(URLClickTest, SwitchesOnlyKnownLogKeys) {
    ns::Thread::markMainThread();
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    // The run-time log-key set keeps "log" followed by the key in lower case.
    const auto on = [&](const std::string& lowerKey) { return defaults.shouldLogForKey("log" + lowerKey); };
    const auto switched =
        CVSwitchLogKeys(CVReadClickedURL("corvaneLog://logA=1&logB=0&logUnknownKey=1&junk").logSwitches,
                        {"logA", "logB"});
    EXPECT_EQ(switched, (std::vector<std::string>{"logA", "logB"}));
    EXPECT_TRUE(on("loga"));
    EXPECT_FALSE(on("logb"));
    EXPECT_FALSE(on("logunknownkey"));
    defaults.removeLogKey("logA");
}

TEST(URLClickTest, KnownLogKeysComeFromTheSettingsResource) {
    const auto known = CVKnownLogKeys();
    EXPECT_NE(std::find(known.begin(), known.end(), "logSQLUpdates"), known.end());
}

}  // namespace
