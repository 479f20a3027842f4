// Tagging several selected messages on 10.8: the placeholder's button, the kept selection, the
// merged opening dictionary and what a close writes into every selected message.
#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/MultiSelectionPane.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/MessageViewingPaneController_CV.h"
#include "src/viewer/ui/CVColourBackgroundView.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

using appkit::makeRect;

namespace {

using Items = std::vector<std::shared_ptr<objc::Object>>;

// Fixture with one hooked pane of 600 by 400. The tests drive it through selection updates and tag
// actions, then read the results back from the pane, its placeholder, the tag window's controller
// and the messages.
class MultiSelectionPane : public viewertest::ViewerTest {
protected:
    std::string release() const override { return "10.8.5"; }
    void SetUp() override {
        mail::resetHostOSVersionForTesting();
        ViewerTest::SetUp();
        mail::registerMultiSelectionPaneClasses();
        CVInstallMultiSelectionHooks();
        pane = mail::MessageViewingPaneController::make(makeRect(0, 0, 600, 400));
    }
    void TearDown() override {
        pane.reset();
        ns::Clock::setNowForTesting(std::nullopt);
        CVUninstallMultiSelectionHooks();
        ViewerTest::TearDown();
        mail::resetHostOSVersionForTesting();
    }
    void select(const Items& items) { objc::send(pane, "updateSelectionDisplayWithMessages:", items); }
    // An empty optional means that no selection is kept at all, which is what selecting a single
    // message leaves behind.
    std::optional<mail::MessageList> kept() const {
        return objc::associatedValue<mail::MessageList>(pane.get(),
                                                        objc::sel_registerName("CorvaneMultipleSelectedMessages"));
    }
    std::shared_ptr<appkit::Button> button() const {
        return objc::send<std::shared_ptr<appkit::Button>>(pane->placeholder, "corvaneButton");
    }
    std::shared_ptr<CorvaneController> controller() const { return CVPaneTagController(pane.get()); }
    // Opens the pane's window for the kept messages, then closes it with the edits (code 1) or by Escape (0).
    void openAndClose(const ns::Dictionary& edits, int64_t code = 1) {
        objc::send(pane, "tagMessagesForIdentifiers:", std::vector<std::string>{});
        auto c = controller();
        // A failed ASSERT returns only from this helper, so the calling test still goes on to its
        // own checks.
        ASSERT_TRUE(c);
        // The edits go on top of the dictionary the window opened with. An untouched key therefore
        // comes back with its merged value, which may be the multiple marker, and a null edit
        // removes the key.
        ns::Dictionary current = c->initialTagDictionary();
        for (const auto& [key, value] : edits) {
            if (value.isNull())
                current.erase(key);
            else
                current[key] = value;
        }
        // Runs after the loop, so the clear key that the loop copied in goes too and the window
        // closes with an empty dictionary.
        if (edits.count("corvaneClearTags")) current.clear();
        c->setCurrentTagDictionary(current);
        // The dictionary must be set before this call, because the delegate is given only the
        // controller and the code.
        c->delegate()->tagsControllerDidCloseTagWindow(*c, code);
    }
    void settleAnimations() {
        // The clock moves first, so that the run loop then finds the animations due.
        ns::Clock::advanceForTesting(1.0);
        ns::RunLoop::main().runUntilIdle();
    }
    static Items items(const mail::MessageList& list) { return Items(list.begin(), list.end()); }

    std::shared_ptr<mail::MessageViewingPaneController> pane;
};

TEST_F(MultiSelectionPane, KeepsTheSelectionAndShowsTheButtonOverThePlaceholder) {
    auto a = message(1), b = message(2), c = message(3), d = message(4), e = message(5);
    select({mail::MFMessageThread::make({a, b, c}), mail::MFMessageThread::make({d, e})});
    // Each conversation is replaced by its messages, in order, so two selected items give five
    // kept messages.
    EXPECT_EQ(kept(), (mail::MessageList{a, b, c, d, e})) << "conversations of 3 and 2";
    auto made = button();
    ASSERT_TRUE(made);
    // Centred across the pane: (600 - 120) / 2 is 240.
    EXPECT_EQ(made->frame(), makeRect(240, 300, 120, 40));
    EXPECT_EQ(made->title(), "Tag Messages");
    EXPECT_EQ(made->target(), pane.get());
    EXPECT_EQ(made->action(), "tagMessages:");
    EXPECT_EQ(made->superview(), pane->placeholder);
    EXPECT_FALSE(made->isHidden());
    EXPECT_FALSE(pane->placeholder->isHidden()) << "the host's own display ran";
    // One message after two: the button hides and the selection is forgotten; two again reuse it.
    select({a});
    // The local made holds the first button, so the comparison below can show that it is reused
    // and not replaced by a second one.
    EXPECT_TRUE(made->isHidden());
    EXPECT_FALSE(kept());
    select(items({a, b}));
    EXPECT_EQ(button(), made);
    EXPECT_FALSE(made->isHidden());
    // A tall pane: the button stops at y 425.
    auto tall = mail::MessageViewingPaneController::make(makeRect(0, 0, 600, 900));
    objc::send(tall, "updateSelectionDisplayWithMessages:", items({a, b}));
    EXPECT_EQ(objc::send<std::shared_ptr<appkit::Button>>(tall->placeholder, "corvaneButton")->frame().origin.y, 425);
}

TEST_F(MultiSelectionPane, ButtonFollowsThePlaceholdersHeight) {
    select(items({message(1), message(2)}));
    // Each offset is added to half the height, so 240 gives 120 + 30 = 150. The -1 is no offset
    // but marks the capped case, where half of 1000 is already past 425.
    const struct { double height, offset; } cases[] = {{200, 20}, {240, 30}, {280, 74}, {400, 110}, {1000, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        pane->placeholder->setFrame(makeRect(0, 0, 600, c.height));
        const double expected = c.offset < 0 ? 425 : c.height / 2 + c.offset;
        EXPECT_NEAR(button()->frame().origin.y, expected, 1e-9);
        EXPECT_EQ(button()->frame().origin.x, 240);
    }
    // The placeholder's watch of its own frame goes with it.
    std::weak_ptr<appkit::View> placeholder = pane->placeholder;
    pane.reset();
    EXPECT_TRUE(placeholder.expired());
}

TEST_F(MultiSelectionPane, OpensWithOneDictionaryForAllSelectedMessages) {
    const ns::Value multiple = CorvaneData::multiple();
    // Keywords merge into a union in order of first appearance, with B listed once, and the third
    // message's lack of them changes nothing. The other keys here keep a value only when all three
    // messages share it, as with priority 2; one absence is enough for the multiple marker.
    auto merged = CVMergedPaneTagDictionary(
        {{{"corvaneKeyWords", strings({"A", "B"})},
          {"corvaneProject", ns::Value("X")},
          {"corvanePriority", ns::Value(int64_t{2})}},
         {{"corvaneKeyWords", strings({"B", "C"})}, {"corvanePriority", ns::Value(int64_t{2})}},
         {{"corvaneAnnotation", ns::Value("late")}, {"corvanePriority", ns::Value(int64_t{2})}}});
    EXPECT_EQ(merged["corvaneKeyWords"], strings({"A", "B", "C"}));
    EXPECT_EQ(merged["corvaneProject"], multiple) << "the second lacks it";
    EXPECT_EQ(merged["corvanePriority"], ns::Value(int64_t{2}));
    EXPECT_EQ(merged["corvaneAnnotation"], multiple) << "earlier messages lacked it";
    // The window of the pane: no calendar, the multi-message keyword item, no panel items.
    auto a = message(1, {{"corvaneKeyWords", strings({"A", "B"})}, {"corvaneProject", ns::Value("X")}});
    auto b = message(2, {{"corvaneKeyWords", strings({"B", "C"})}});
    select(items({a, b}));
    objc::send(pane, "tagMessages:", static_cast<objc::Object*>(button().get()));
    auto c = controller();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isPopupWindowVisible());
    EXPECT_EQ(c->initialTagDictionary().at("corvaneKeyWords"), strings({"A", "B", "C"}));
    EXPECT_EQ(c->initialTagDictionary().at("corvaneProject"), multiple);
    const auto ids = c->windowItemIdentifiers();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "Calendar"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "MultiMessageKeywords"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "Keywords"), 0);
    EXPECT_EQ(c->delegate()->panelItemIdentifiers(), std::vector<std::string>{});
    // Slid up in a white container, leaving room for the window below.
    auto container = std::dynamic_pointer_cast<CVColourBackgroundView>(pane->placeholder->superview());
    ASSERT_TRUE(container);
    EXPECT_EQ(container->superview(), pane->pane);
    settleAnimations();
    // Read only after the animations have settled. The placeholder ends with its origin at y 170,
    // which is the room left for the window.
    EXPECT_EQ(pane->placeholder->frame(), makeRect(0, 170, 600, 250));
}

TEST_F(MultiSelectionPane, CloseWritesIntoEverySelectedMessage) {
    const ns::Value multiple = CorvaneData::multiple();
    // Each row gives two messages' tags, the edits and one key to compare afterwards; a null
    // expected value means the tag is gone. Removing B and adding D turns {A, B} into {A, D} and
    // {B, C} into {C, D}, so the change applies to each message's own list, not to the merged one.
    struct Case {
        const char* name;
        // With no edits the window still closes with the merged keywords A and B, yet neither
        // message may gain the other's. Mixed projects X and Y come back as the multiple marker
        // and stay as they were. A common project opens as plain X, so its absence at the close
        // does mean removal.
        ns::Dictionary first, second, edits;
        const char* key;
        // Appending joins the texts without a separator: "a" and "x" give "ax", and a message with
        // no note gets just "x".
        ns::Value firstAfter, secondAfter;
    } cases[] = {
        {"remove B and add D",
         {{"corvaneKeyWords", strings({"A", "B"})}},
         {{"corvaneKeyWords", strings({"B", "C"})}},
         {{"MultiMessagesRemovedKeywords", strings({"B"})}, {"MultiMessagesAddedKeywords", strings({"D"})}},
         "corvaneKeyWords",
         strings({"A", "D"}),
         strings({"C", "D"})},
        {"an untouched close keeps keyword-only tags",
         {{"corvaneKeyWords", strings({"A"})}},
         {{"corvaneKeyWords", strings({"B"})}},
         {},
         "corvaneKeyWords",
         strings({"A"}),
         strings({"B"})},
        {"clear all clears every tag",
         {{"corvaneKeyWords", strings({"A"})}, {"corvaneProject", ns::Value("X")}},
         {{"corvaneKeyWords", strings({"B"})}},
         {{"corvaneClearTags", ns::Value(true)}},
         "corvaneKeyWords",
         ns::Value(),
         ns::Value()},
        {"an appended note follows each note",
         {{"corvaneAnnotation", ns::Value("a")}},
         {{"corvaneKeyWords", strings({"K"})}},
         {{"corvaneAnnotation", ns::Value("x")}, {"appendNote", ns::Value(true)}},
         "corvaneAnnotation",
         ns::Value("ax"),
         ns::Value("x")},
        {"a mixed project keeps each message's own",
         {{"corvaneProject", ns::Value("X")}},
         {{"corvaneProject", ns::Value("Y")}},
         {{"corvanePriority", ns::Value(int64_t{3})}},
         "corvaneProject",
         ns::Value("X"),
         ns::Value("Y")},
        {"a removed common project is cleared on both",
         {{"corvaneProject", ns::Value("X")}},
         {{"corvaneProject", ns::Value("X")}},
         {{"corvaneProject", ns::Value()}},
         "corvaneProject",
         ns::Value(),
         ns::Value()},
    };
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = message(id, c.first), second = message(id + 1, c.second);
        // Each row takes two fresh ids, so its messages are not those of the row before, although
        // all rows share the pane.
        id += 2;
        select(items({first, second}));
        openAndClose(c.edits);
        EXPECT_EQ(tag(first, c.key), c.firstAfter) << ns::toJSON(ns::Value(tagsOf(first)));
        EXPECT_EQ(tag(second, c.key), c.secondAfter) << ns::toJSON(ns::Value(tagsOf(second)));
    }
    (void)multiple;
}

TEST_F(MultiSelectionPane, EscapeWritesNothingAndThePlaceholderComesBack) {
    auto a = message(1, {{"corvaneProject", ns::Value("X")}}), b = message(2);
    select(items({a, b}));
    // The edited dictionary is set here too; the close code 0 is what keeps it from being written.
    openAndClose({{"corvaneProject", ns::Value("Changed")}}, 0);
    EXPECT_EQ(tag(a, "corvaneProject"), ns::Value("X"));
    EXPECT_EQ(tag(b, "corvaneProject"), ns::Value());
    // The placeholder is back in the pane at once, but its full size and the removal of the
    // container are checked only after the animation.
    EXPECT_EQ(pane->placeholder->superview(), pane->pane);
    settleAnimations();
    EXPECT_EQ(pane->placeholder->frame(), pane->pane->bounds());
    ASSERT_EQ(pane->pane->subviews().size(), 1u) << "the white container is gone";
    EXPECT_EQ(pane->pane->subviews().front(), pane->placeholder);
    // Without kept messages the identifiers' road opens nothing.
    select(items({a}));
    objc::send(pane, "tagMessagesForIdentifiers:", std::vector<std::string>{});
    // The controller outlives the close, so it can still be asked whether its window opened again.
    EXPECT_FALSE(controller()->isPopupWindowVisible());
}

}  // namespace
