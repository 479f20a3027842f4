// What the viewer's close handler writes to messages: the changed keys of the closed window.
#include <gtest/gtest.h>

#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVTaggingWindowClasses.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/MessageViewer_CV.h"

namespace {

// Checks which edits CVTagEditsOfController derives from the two dictionaries a controller holds,
// the initial and the current one. The delegate ignores change notices, so the outcome rests on
// those dictionaries. Each table row sets both on one shared controller and compares the whole
// result, so an extra key fails just as a missing one does.
class NoHost : public CorvaneControllerDelegate {
public:
    void corvaneControllerDidChangeTagDictionary(CorvaneController&, const ns::Dictionary&) override {}
};

TEST(ViewerTagEdits, ChangedKeysOnly) {
    CVRegisterTaggingWindowClasses();
    auto host = std::make_shared<NoHost>();
    auto controller = CorvaneController::make(host);
    // A null in the edits means "clear this key" and differs from an absent key, which means
    // "leave it alone": priority 2 and then no priority gives a null entry, while 2 and 2 gives no
    // entry.
    const ns::Value two(int64_t{2}), five(int64_t{5}), null;
    // The mixed marker counts as untouched only when it stands on both sides; replaced by 5 it
    // becomes an edit. The added and removed keyword lists are passed on even when empty, as the
    // row with nothing removed shows.
    struct Case {
        const char* name;
        ns::Dictionary initial, current, edits;
    } cases[] = {
        {"a changed value", {{"corvanePriority", two}}, {{"corvanePriority", five}}, {{"corvanePriority", five}}},
        {"an unchanged value", {{"corvanePriority", two}}, {{"corvanePriority", two}}, {}},
        {"a removed key is cleared", {{"corvanePriority", two}}, {}, {{"corvanePriority", null}}},
        {"still mixed: skipped",
         {{"corvanePriority", CorvaneData::multiple()}},
         {{"corvanePriority", CorvaneData::multiple()}},
         {}},
        {"mixed made one value",
         {{"corvanePriority", CorvaneData::multiple()}},
         {{"corvanePriority", five}},
         {{"corvanePriority", five}}},
        {"a mixed key that was cleared",
         {{"corvaneMessageColor", CorvaneData::multiple()}},
         {},
         {{"corvaneMessageColor", null}}},
        {"unknown keys are left alone", {}, {{"corvaneComposerOptions", ns::Value(true)}, {"x", two}}, {}},
        {"several messages' keywords: added and removed, the list itself left out",
         {{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("a"), ns::Value("b")})}},
         {{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("a"), ns::Value("b")})},
          {"MultiMessagesAddedKeywords", ns::Value(ns::Array{ns::Value("x")})},
          {"MultiMessagesRemovedKeywords", ns::Value(ns::Array{})}},
         {{"MultiMessagesAddedKeywords", ns::Value(ns::Array{ns::Value("x")})},
          {"MultiMessagesRemovedKeywords", ns::Value(ns::Array{})}}},
        {"a note appended to each message's",
         {{"corvaneAnnotation", CorvaneData::multiple()}},
         {{"corvaneAnnotation", ns::Value("later")}, {"appendNote", ns::Value(true)}},
         {{"corvaneAnnotation", ns::Value("later")}, {"appendNote", ns::Value(true)}}},
        {"a clear-all empties every key",
         {{"corvaneProject", ns::Value("Home")}, {"corvanePriority", two}},
         {},
         {{"corvaneProject", null}, {"corvanePriority", null}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The controller is reused, so both dictionaries are replaced for each row and nothing of
        // the row before takes part.
        controller->setInitialTagDictionary(c.initial);
        controller->setCurrentTagDictionary(c.current);
        EXPECT_EQ(CVTagEditsOfController(*controller), c.edits);
    }
}

}  // namespace
