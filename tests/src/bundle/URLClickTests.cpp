// The plug-in's URL schemes as a click reads them, and the log switches of "corvanelog" links.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/Thread.h"

#include "platform/mail/MFLibraryMessages.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVURLClick.h"
#include "src/foundation/settings/CVDefaults.h"
#include "tests/support/TestHome.h"

namespace {

// The settings the clicks read and write are the test's own.
class URLClickTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so every test has a TestHome of its own
    // that lives until its body has ended.
    cvtest::TestHome home_;
};

// Kind and value are checked apart: a URL whose scheme is known but whose text can't be used keeps
// its kind and has no value, which sets it apart from a URL of kind Other.
TEST_F(URLClickTest, ReadsEachScheme) {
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
    // Log links carry their content in logSwitches and not in value. Pairs keep the link's order
    // and spelling, "1" reads as true and "0" as false, and "junk", having no "=", gives no pair.
    const auto switches = CVReadClickedURL("corvaneLog://logA=1&logB=0&junk").logSwitches;
    EXPECT_EQ(switches, (std::vector<std::pair<std::string, bool>>{{"logA", true}, {"logB", false}}));
}

// The first link turns keys on and the second turns the same keys off, so the later checks depend
// on the state left by the earlier ones.
TEST_F(URLClickTest, SwitchesEveryKeyTheLinkNames) {
    ns::Thread::markMainThread();
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    // The run-time log-key set keeps "log" followed by the key in lower case.
    const auto on = [&](const std::string& lowerKey) { return defaults.shouldLogForKey("log" + lowerKey); };
    // The second argument lists the known log keys. "SQLUpdates" is switched under the known
    // "logSQLUpdates", and a key missing from the list is switched all the same. "YES" counts as
    // on, like "1".
    const auto switched = CVSwitchLogKeys(
        CVReadClickedURL("corvaneLog://SQLUpdates=1&logB=0&UnknownKey=YES&junk").logSwitches, {"logSQLUpdates"});
    // The answer names the keys as the link spells them and in its order, whether they were turned
    // on or off.
    EXPECT_EQ(switched, (std::vector<std::string>{"SQLUpdates", "logB", "UnknownKey"}));
    EXPECT_TRUE(on("sqlupdates"));
    EXPECT_FALSE(on("logb"));
    EXPECT_TRUE(on("unknownkey"));
    // Nothing is written to the settings.
    EXPECT_TRUE(defaults.objectForKey("SQLUpdates").isNull());
    // Both keys were on before this call, so finding them off shows that "0" takes a key out
    // again.
    CVSwitchLogKeys(CVReadClickedURL("corvaneLog://SQLUpdates=0&UnknownKey=0").logSwitches, {"logSQLUpdates"});
    EXPECT_FALSE(on("sqlupdates"));
    EXPECT_FALSE(on("unknownkey"));
}

// The keys come back with their "log" prefix, the form in which CVSwitchLogKeys is handed its
// known keys above. One key is looked up instead of comparing the whole list, so other keys in the
// resource may change without failing this test.
TEST_F(URLClickTest, KnownLogKeysComeFromTheSettingsResource) {
    const auto known = CVKnownLogKeys();
    EXPECT_NE(std::find(known.begin(), known.end(), "logSQLUpdates"), known.end());
}

// Each click is judged by four things: the answer, the searches made, the messages shown and
// whether the host was asked.
TEST_F(URLClickTest, ClicksActOrGoToTheHost) {
    mail::LibraryMessages::registerClasses();
    // Messages 8 and 9 share an identifier and 8 is deleted, so a click on <abc@x> has to pass
    // over 8 and show 9. <gone@x> has a deleted message and no other.
    const std::vector<mail::LibraryMessageRef> held = {
        mail::LibraryMessages::addMessage({7, "<gone@x>", "s", mail::kMessageFlagDeleted}),
        mail::LibraryMessages::addMessage({8, "<abc@x>", "s", mail::kMessageFlagDeleted}),
        mail::LibraryMessages::addMessage({9, "<abc@x>", "s", 0})};
    std::vector<std::string> searched;
    std::vector<uint64_t> shown;
    // The slot outlives this test and the new functions capture locals by reference, so the
    // previous services are kept here and must be put back before the body ends.
    const auto previous = CVBundleServicesSlot().update([&](CVBundleServices& s) {
        s.searchInFrontViewer = [&](bool project, const std::string& text) {
            searched.push_back((project ? "project " : "keyword ") + text);
        };
        s.showSingleMessageViewer = [&](const mail::LibraryMessageRef& m) { shown.push_back(m->libraryID()); };
    });
    struct Case {
        const char* url;
        bool answer;
        std::vector<std::string> searched;
        std::vector<uint64_t> shown;
        bool hostAsked;
    };
    const std::vector<Case> cases = {
        {"corvanekeyword://Work", true, {"keyword Work"}, {}, false},
        {"corvaneproject://Big%20Plan", true, {"project Big Plan"}, {}, false},
        {"corvanekeyword://", false, {}, {}, false},
        {"message:///%3Cabc@x%3E", true, {}, {9}, false},
        {"message://nobody@x", true, {}, {}, false},
        {"message://gone@x", false, {}, {}, false},
        {"corvaneLog://logA=1", true, {}, {}, false},
        {"https://example.com", false, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The recorders are shared by all cases, so they are emptied first; otherwise the search
        // from the first case would show up in the second.
        searched.clear();
        shown.clear();
        bool hostAsked = false;
        // The comma expression notes that the host was asked and then answers false for it. EXPECT
        // is used and not ASSERT, so a failing case can't leave the body before the services are
        // restored.
        EXPECT_EQ(CVHandleClickOnURL(c.url, [&] { return hostAsked = true, false; }), c.answer);
        EXPECT_EQ(searched, c.searched);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(hostAsked, c.hostAsked);
    }
    CVBundleServicesSlot().restore(previous);
    mail::LibraryMessages::reset();
}

}  // namespace
