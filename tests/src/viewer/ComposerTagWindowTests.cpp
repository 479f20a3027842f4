// The compose window's tagging window: its items, the draft's dictionary kept on the back end as the
// window edits it, and the tags given to the message replied to.
#include "platform/appkit/Animation.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/ui/ComposeViewController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagwindow/CVComposerItems.h"
#include "src/tagwindow/CVKeywordController.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/ComposeViewController_CV.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

using TagDictionary = std::optional<ns::Dictionary>;
using viewertest::ViewerTest;

// Drives the tagging window of a single draft under a test clock, so that opening and closing
// advance just when a test calls settle.
class ComposerTagWindow : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        appkit::Screen::setScreensForTesting({{appkit::makeRect(0, 0, 1000, 800), appkit::makeRect(0, 40, 1000, 740)}});
        // Time stands still at 1000 until settle moves it, which keeps timed steps from depending
        // on real time.
        ns::Clock::setNowForTesting(ns::Date{1000});
        // The host has its compose window classes before the plug-in's hooks go in.
        mail::ComposeViewController::cls();
        CVInstallComposerHooks();
    }
    void TearDown() override {
        // The window goes first and settle then lets pending work finish. That has to happen
        // before the clock is handed back below, because settle advances the test clock.
        window_.reset();
        appkit::resetApplicationStateForTesting();
        settle();
        appkit::Screen::setScreensForTesting({});
        ns::Clock::setNowForTesting(std::nullopt);
        ViewerTest::TearDown();
    }
    // The clock moves before the loop is drained, so work that falls due within that step runs in
    // the same call.
    static void settle() {
        ns::Clock::advanceForTesting(1);
        ns::RunLoop::main().runUntilIdle();
    }
    // A draft with an original is opened as type 2, one without as type 1. The fixture holds one
    // window, so a second call replaces the first. The run loop is not drained here; a test that
    // needs a later turn calls settle.
    std::shared_ptr<mail::ComposeViewController> compose(const mail::MessageRef& original = nullptr) {
        window_ = mail::openComposeWindow(nullptr, {{"subject", ns::Value("Re: Plans")}}, original, original ? 2 : 1);
        return window_->contentViewController;
    }
    static TagDictionary saved(const std::shared_ptr<mail::ComposeViewController>& composer) {
        return objc::send<TagDictionary>(composer, "_savedTagDictionary");
    }
    static std::shared_ptr<CorvaneController> controllerOf(const std::shared_ptr<mail::ComposeViewController>& c) {
        return std::dynamic_pointer_cast<CorvaneController>(
            objc::send<std::shared_ptr<objc::Object>>(c, "tagWindowController"));
    }

private:
    std::shared_ptr<mail::ComposeWindowController> window_;
};

TEST_F(ComposerTagWindow, ComposerOptionsComeJustBeforeClearAll) {
    using Ids = std::vector<std::string>;
    // The options item goes directly before ClearTags wherever that stands, even in first place.
    // Without ClearTags it goes to the end, and an empty list yields the options item alone.
    EXPECT_EQ(CVComposerWindowItemIdentifiers({"Keywords", "Priority", "ClearTags"}),
              (Ids{"Keywords", "Priority", "ComposerOptions", "ClearTags"}));
    EXPECT_EQ(CVComposerWindowItemIdentifiers({"ClearTags", "Keywords"}),
              (Ids{"ComposerOptions", "ClearTags", "Keywords"}));
    EXPECT_EQ(CVComposerWindowItemIdentifiers({"Keywords", "Calendar"}),
              (Ids{"Keywords", "Calendar", "ComposerOptions"}));
    EXPECT_EQ(CVComposerWindowItemIdentifiers({}), (Ids{"ComposerOptions"}));
}

// A reply starts with the send-tags default and the replied message's keywords; live edits reach
// the back end at once; the tags go to the message replied to without the composer option; a
// saving close stores the final dictionary.
TEST_F(ComposerTagWindow, DraftKeepsTheWindowsEditsAndTagsTheOriginal) {
    CVDefaults::sharedDefaults().setBool(true, "corvaneEmbedOutgoingByDefault");
    CVDefaults::sharedDefaults().setBool(true, "corvaneCopyKeywordsInReply");
    auto original = message(7, {{"corvaneKeyWords", strings({"Old"})}});
    auto composer = compose(original);
    // Both settings are on, so the reply starts with the option set to true and with "Old" from
    // the original.
    const ns::Dictionary start{{"corvaneComposerOptions", ns::Value(true)}, {"corvaneKeyWords", strings({"Old"})}};
    EXPECT_EQ(saved(composer), start);
    auto controller = controllerOf(composer);
    EXPECT_EQ(controller->initialTagDictionary(), start);

    objc::send(composer, "corvaneTagMessage:", static_cast<objc::Object*>(nullptr));
    settle();
    ASSERT_TRUE(controller->isPopupWindowVisible());
    // Controllers that are not interface items are skipped, so the neighbour check below concerns
    // the items with an identifier.
    std::vector<std::string> shown;
    for (const auto& item : controller->taggingWindowController()->itemControllers())
        if (auto c = std::dynamic_pointer_cast<CVInterfaceItemController>(item)) shown.push_back(c->identifier());
    const auto options = std::find(shown.begin(), shown.end(), "ComposerOptions");
    // Both iterators are checked before the item after the options is dereferenced.
    ASSERT_NE(options, shown.end());
    ASSERT_NE(options + 1, shown.end());
    EXPECT_EQ(*(options + 1), "ClearTags");

    auto bubble = controller->taggingWindowController();
    auto keywords = std::dynamic_pointer_cast<CVKeywordController>(bubble->itemControllerForIdentifier("Keywords"));
    keywords->setKeywords(std::vector<std::string>{"Plans"});
    keywords->configureWindowItem();  // the token field shows them
    // There is no settle between the edit and this check, so an edit that reached the draft only
    // in a later turn would fail here.
    ASSERT_TRUE(saved(composer));
    EXPECT_EQ((*saved(composer))["corvaneKeyWords"], strings({"Plans"})) << "a live edit is stored at once";
    EXPECT_EQ((*saved(composer))["corvaneComposerOptions"], ns::Value(true));

    std::dynamic_pointer_cast<CVComposerOptionsController>(bubble->itemControllerForIdentifier("ComposerOptions"))
        ->tagOriginalButton->performClick();
    // The original had "Old" and now has just "Plans": its keywords are replaced, not merged.
    EXPECT_EQ(tag(original, "corvaneKeyWords"), strings({"Plans"})) << ns::toJSON(ns::Value(tagsOf(original)));
    // The option concerns the draft being sent, so it must not end up among the tags of a received
    // message.
    EXPECT_FALSE(tagsOf(original).count("corvaneComposerOptions"));

    // Command-Return is the saving close: afterwards the draft's dictionary must equal the one the
    // window's controller ended with.
    appkit::sendEvent(appkit::Event::keyEvent(appkit::EventType::KeyDown, appkit::KeyCode::Return, {},
                                              appkit::EventModifierFlagCommand));
    settle();
    EXPECT_FALSE(controller->isPopupWindowVisible());
    EXPECT_EQ(saved(composer), controller->currentTagDictionary());

    // The toggle opens, then closes.
    objc::send(composer, "corvaneTogglePanel:", static_cast<objc::Object*>(nullptr));
    // Opening is allowed to finish before the second toggle, so this covers the plain open and
    // close and not a toggle in the middle of the opening.
    settle();
    EXPECT_TRUE(controller->isPopupWindowVisible());
    objc::send(composer, "corvaneTogglePanel:", static_cast<objc::Object*>(nullptr));
    settle();
    EXPECT_FALSE(controller->isPopupWindowVisible());
}

TEST_F(ComposerTagWindow, NoOriginalNothingTaggedAndScriptedTagsGetTheOption) {
    CVDefaults::sharedDefaults().setBool(true, "corvaneShowPanelWhenComposing");
    auto composer = compose();
    // This test does not turn on the send-tags default, so the option starts as false.
    EXPECT_EQ(saved(composer), (ns::Dictionary{{"corvaneComposerOptions", ns::Value(false)}}));
    // The dictionary set from outside has no composer option. The draft adds it as false, and the
    // window's controller must receive the completed dictionary too, so that the two do not drift
    // apart.
    objc::send(composer, "setCorvaneDictionary:", TagDictionary(ns::Dictionary{{"corvaneProject", ns::Value("X")}}));
    const ns::Dictionary expected{{"corvaneProject", ns::Value("X")}, {"corvaneComposerOptions", ns::Value(false)}};
    EXPECT_EQ(saved(composer), expected);
    EXPECT_EQ(controllerOf(composer)->currentTagDictionary(), expected);
    // A draft without an original must take this call without failing and keep its own tags as
    // they were.
    objc::send(composer, "tagOriginal");  // nothing to tag
    EXPECT_EQ(saved(composer), expected);
}

}  // namespace
