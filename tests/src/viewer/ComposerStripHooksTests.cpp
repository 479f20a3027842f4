// The composer's tag strip in the compose window: the draft's starting tags, the strip put into
// the content stack, saves that keep the open tagging window's tags, and the composer's menus.
#include "platform/appkit/Animation.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/ui/ComposeViewController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/viewer/ComposeViewController_CV.h"
#include "src/viewer/strip/ui/CVComposerTagViewController.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

using TagDictionary = std::optional<ns::Dictionary>;
using StripRef = std::shared_ptr<CVComposerTagViewController>;

// Opens compose windows with the composer hooks installed and looks at the result through the
// selectors the composer answers. The windows stay open until TearDown, so the cases of a loop run
// beside the windows of earlier cases.
class ComposerStripHooks : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        // The second rectangle starts 40 above the bottom and ends 20 below the top (40 + 740 =
        // 780 of 800), so window placement does not depend on the machine's real screen.
        appkit::Screen::setScreensForTesting({{appkit::makeRect(0, 0, 1000, 800), appkit::makeRect(0, 40, 1000, 740)}});
        // The compose class is requested before the hooks go in, so that they find it in place.
        mail::ComposeViewController::cls();
        CVInstallComposerHooks();
    }
    void TearDown() override {
        // Order matters: the windows go first, then the application state, and the run loop is
        // drained while the test screen and the base fixture still exist, so queued work does not
        // run into the next test.
        windows_.clear();
        appkit::resetApplicationStateForTesting();
        ns::RunLoop::main().runUntilIdle();
        appkit::Screen::setScreensForTesting({});
        ViewerTest::TearDown();
    }
    std::shared_ptr<mail::ComposeViewController> compose(const mail::MessageRef& original = nullptr, int64_t type = 1) {
        windows_.push_back(mail::openComposeWindow(nullptr, {{"subject", ns::Value("Plans")}}, original, type));
        ns::RunLoop::main().runUntilIdle();  // the strip goes in at the next turn
        return windows_.back()->contentViewController;
    }
    // An empty optional means that no dictionary came back, which is different from a dictionary
    // without entries.
    static TagDictionary saved(const std::shared_ptr<mail::ComposeViewController>& c) {
        return objc::send<TagDictionary>(c, "_savedTagDictionary");
    }
    static StripRef strip(const std::shared_ptr<mail::ComposeViewController>& c) {
        return objc::send<StripRef>(c, "composerTagViewController");
    }
    // The strip counts as shown when its view is among the stack's arranged subviews. The
    // controller itself must exist even for a draft without a visible strip, because its view is
    // asked for either way.
    static bool stripShown(const std::shared_ptr<mail::ComposeViewController>& c) {
        auto s = strip(c);
        const auto& arranged = c->contentStack->arrangedSubviews();
        return std::find(arranged.begin(), arranged.end(), s->view()) != arranged.end();
    }
    static void set(const char* key, bool on) { CVDefaults::sharedDefaults().setBool(on, key); }

private:
    std::vector<std::shared_ptr<mail::ComposeWindowController>> windows_;
};

TEST_F(ComposerStripHooks, StartingTagsFollowTheSettingsAndTheSourceMessage) {
    // The source carries four tags so that a case can show which are taken over and which are left
    // behind.
    const ns::Dictionary sourceTags{{"corvaneKeyWords", strings({"Work"})},
                                    {"corvaneProject", ns::Value("Apollo")},
                                    {"corvaneAnnotation", ns::Value("call back")},
                                    {"corvaneMessageColor", ns::Value("255 0 0 100")}};
    struct Case {
        const char* name;
        bool copyKeywords, copyProject, showAlways, embed;
        bool reply;
        int64_t type;
        std::optional<ns::Dictionary> start;  // none: no strip, only the send-tags default
    };
    // In the first case the draft takes "Work" from the source, while the project, annotation and
    // colour stay behind. The option follows the embed setting in the replies of type 2: true in
    // the first case, false where the project is copied.
    const std::vector<Case> cases{
        {"reply copying keywords", true, false, false, true, true, 2,
         ns::Dictionary{{"corvaneComposerOptions", ns::Value(true)}, {"corvaneKeyWords", strings({"Work"})}}},
        {"reply copying nothing", false, false, false, true, true, 2, std::nullopt},
        {"reply copying the project", false, true, false, false, true, 2,
         ns::Dictionary{{"corvaneComposerOptions", ns::Value(false)}, {"corvaneProject", ns::Value("Apollo")}}},
        {"new message, strip always", false, false, true, false, false, 1,
         ns::Dictionary{{"corvaneComposerOptions", ns::Value(false)}}},
        {"compose type 4 takes every tag", false, false, false, true, true, 4,
         [&] {
             // All four source tags come over although both copy settings are off, and the option
             // is false although embed is true, so this type follows neither setting.
             ns::Dictionary all = sourceTags;
             all["corvaneComposerOptions"] = ns::Value(false);
             return all;
         }()},
    };
    for (const Case& c : cases) {
        set("corvaneCopyKeywordsInReply", c.copyKeywords);
        set("corvaneCopyProjectInReply", c.copyProject);
        set("corvaneShowPanelWhenComposing", c.showAlways);
        set("corvaneEmbedOutgoingByDefault", c.embed);
        // The address difference is the case's index, which works because the loop takes its cases
        // by reference. The source messages thus get distinct numbers, 10 for the first case and
        // 14 for the last.
        auto source = c.reply ? message(10 + static_cast<uint64_t>(&c - cases.data()), sourceTags) : nullptr;
        auto composer = compose(source, c.type);
        // Without starting tags the draft still holds a dictionary, but its single entry is the
        // option taken from the embed setting.
        if (!c.start) {
            EXPECT_EQ(saved(composer), (ns::Dictionary{{"corvaneComposerOptions", ns::Value(c.embed)}})) << c.name;
            EXPECT_FALSE(stripShown(composer)) << c.name;
            continue;
        }
        ASSERT_TRUE(saved(composer)) << c.name;
        ns::Dictionary got = *saved(composer);
        // The expected dictionaries do not name this key, so it is dropped before comparing; erase
        // does nothing when it is absent.
        got.erase("corvaneDueDateState");
        EXPECT_EQ(got, *c.start) << c.name << ": " << ns::toJSON(ns::Value(got));
        ASSERT_TRUE(stripShown(composer)) << c.name;
        EXPECT_EQ(
            strip(composer)->includeTagsInSentMessageSwitch()->state(),
            c.start->at("corvaneComposerOptions").boolValue() ? appkit::ControlState::On : appkit::ControlState::Off)
            << c.name;
        // Just before the body's area, as high as its tiling.
        const auto& arranged = composer->contentStack->arrangedSubviews();
        auto at = std::find(arranged.begin(), arranged.end(), strip(composer)->view());
        // stripShown has already proved that the strip is in the stack; this guards the
        // dereference of its successor below.
        ASSERT_NE(at + 1, arranged.end());
        EXPECT_EQ(*(at + 1), composer->findBarContainer->superview()) << c.name;
        EXPECT_EQ(strip(composer)->view()->frame().height(), strip(composer)->lastTiledHeight()) << c.name;
    }
}

TEST_F(ComposerStripHooks, ASaveStoresTheOpenWindowsTagsAndTheStripFollowsEdits) {
    set("corvaneShowPanelWhenComposing", true);
    auto composer = compose();
    // 25 is the height without tags, the baseline for the growth check further down.
    EXPECT_EQ(strip(composer)->tileForWidth(composer->contentStack->bounds().width()), 25) << "the empty strip";
    // A click on the strip opens the tagging window.
    strip(composer)->stripClicked();
    ns::RunLoop::main().runUntilIdle();
    auto controller = std::dynamic_pointer_cast<CorvaneController>(
        objc::send<std::shared_ptr<objc::Object>>(composer, "tagWindowController"));
    ASSERT_TRUE(controller->isPopupWindowVisible());
    // An edit not yet confirmed by closing: the save stores it.
    const ns::Dictionary edited{{"corvaneComposerOptions", ns::Value(false)}, {"corvaneKeyWords", strings({"Late"})}};
    // The dictionary is set on the controller with the window still open, so the draft can only
    // get it through the save below.
    controller->setCurrentTagDictionary(edited);
    // Comparing with the count before shows that the save ran exactly once: tags are stored, and
    // the document's own save is neither skipped nor doubled.
    const int before = composer->documentSaves;
    objc::send(composer, "saveDocument:", static_cast<objc::Object*>(nullptr));
    EXPECT_EQ(composer->documentSaves, before + 1);
    EXPECT_EQ(saved(composer), edited);
    // A live edit reaches the strip too; the switch sets the option of the window's tags.
    controller->delegate()->corvaneControllerDidChangeTagDictionary(*controller, edited);
    // The edit brought the keyword "Late", so the strip must now be taller than its empty 25.
    EXPECT_GT(strip(composer)->lastTiledHeight(), 25);
    auto sw = strip(composer)->includeTagsInSentMessageSwitch();
    // The option was false in the edited tags, so one click turns it on. Both the draft's stored
    // dictionary and the open window's tags must show the change, or a later save would bring the
    // old value back.
    sw->performClick();
    EXPECT_EQ((*saved(composer))["corvaneComposerOptions"], ns::Value(true));
    EXPECT_EQ(controller->currentTagDictionary().at("corvaneComposerOptions"), ns::Value(true));
}

// A second toggle while the tagging window still grows closes it: the close is not lost.
TEST_F(ComposerStripHooks, AToggleWhileTheWindowStillGrowsClosesIt) {
    set("corvaneShowPanelWhenComposing", true);
    auto composer = compose();
    auto controller = std::dynamic_pointer_cast<CorvaneController>(
        objc::send<std::shared_ptr<objc::Object>>(composer, "tagWindowController"));
    strip(composer)->stripClicked();
    ASSERT_TRUE(controller->isPopupWindowVisible());
    // The popup already counts as visible while its real window does not. No run loop turn has
    // passed since the click, so the next click falls into this gap.
    ASSERT_FALSE(controller->taggingWindowController()->window()->isVisible()) << "still growing";
    strip(composer)->stripClicked();
    // The close may finish in later turns, so the loop is drained before the state is checked.
    ns::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(controller->isPopupWindowVisible());
    strip(composer)->stripClicked();
    EXPECT_TRUE(controller->isPopupWindowVisible()) << "and the next toggle opens it again";
}

TEST_F(ComposerStripHooks, TagMenuItemsOfTheViewerAreOffInAComposer) {
    auto composer = compose();
    struct Case {
        const char* action;
        bool enabled;
    };
    // Clearing all and setting keywords are off, while toggling the panel and tagging stay on.
    // "paste:" stands for a command that has nothing to do with tags and must remain enabled with
    // the hooks installed.
    for (const Case& c : std::vector<Case>{{"corvaneTogglePanel:", true},
                                           {"corvaneTagMessage:", true},
                                           {"corvaneClearAll:", false},
                                           {"corvaneSetKeywords:", false},
                                           {"paste:", true}}) {
        auto item = appkit::MenuItem::make("x", c.action);
        EXPECT_EQ(objc::send<bool>(composer, "validateMenuItem:", static_cast<objc::Object*>(item.get())), c.enabled)
            << c.action;
    }
}

}  // namespace
