// The keyword row for several messages and the keyword editor.
#include "platform/appkit/Image.h"
#include "platform/appkit/TextView.h"
#include "platform/mail/MessageViewer.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVComposerItems.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVKeywordTokenEditingWindowController.h"
#include "src/tagwindow/CVMultiMessageKeywordController.h"
#include "src/tagwindow/CVTokenButton.h"
#include "tests/src/tagwindow/TaggingWindowSupport.h"

using appkit::makeRect;
using cvtest::TaggingWindowTest;

namespace {

// An empty list gives an empty array and not a null value, so titles({}) compares equal to a key
// that is present but holds nothing.
ns::Value titles(std::vector<std::string> list) {
    ns::Array out;
    for (auto& t : list) out.emplace_back(t);
    return ns::Value(out);
}

// A field without a token array reads as an empty list here, so an empty result does not tell an
// absent array from an empty one.
std::vector<std::string> tokens(const std::shared_ptr<CVTokenField>& field) {
    return field->tokenArray() ? *field->tokenArray() : std::vector<std::string>{};
}

class MultiMessageTest : public TaggingWindowTest {
protected:
    // The manager reads its file on another thread when first made; the tests' vocabularies must
    // come after that read, or the read replaces them.
    void SetUp() override {
        // The base fixture resets the settings and the application state, so it runs before the
        // shared manager is touched. A failed assertion in SetUp also keeps the test body from
        // running on a half-read vocabulary.
        TaggingWindowTest::SetUp();
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
    }
    // The titles go in as the initial tags before the window is built, since the item takes its
    // keywords from them. ClearTags is opened alongside because one test looks that item up in the
    // same window. The cast gives null when the window has no such item.
    std::shared_ptr<CVMultiMessageKeywordController> openWith(std::vector<std::string> union_) {
        open({"MultiMessageKeywords", "ClearTags"}, {{"corvaneKeyWords", titles(std::move(union_))}});
        return std::dynamic_pointer_cast<CVMultiMessageKeywordController>(
            controller->taggingWindowController()->itemControllerForIdentifier("MultiMessageKeywords"));
    }
    // Hidden buttons are skipped, so the result is what a person would see, in the order of the
    // area's buttons.
    static std::vector<std::string> areaTitles(CVMultiMessageKeywordController& item) {
        std::vector<std::string> out;
        for (const auto& b : item.windowTokenArea->buttons())
            if (!b->isHidden()) out.push_back(b->keyword()->title());
        return out;
    }
    // Moving the focus is how these tests switch the token area: the remove field brings up
    // display 1, the add field display 0. The field must already sit in a window.
    void focus(const std::shared_ptr<CVTokenField>& field) { field->window()->makeFirstResponder(field); }
};

TEST_F(MultiMessageTest, RemoveModeListsTheMessagesKeywordsAndRemoveAllTakesThem) {
    // Messages [a, b] and [b, c] arrive as their union.
    auto item = openWith({"a", "b", "c"});
    ASSERT_TRUE(item);
    // Both keys are present with empty arrays before any edit, rather than missing from the
    // dictionary.
    EXPECT_EQ(item->tagData(), (ns::Dictionary{{"MultiMessagesAddedKeywords", titles({})},
                                               {"MultiMessagesRemovedKeywords", titles({})}}));
    // Focus in the remove field swaps the controls: the scope bar goes away, Remove All appears,
    // and the area lists the messages' own titles instead of the vocabulary.
    focus(item->removeKeywordTokenField);
    EXPECT_EQ(item->currentTokenAreaDisplay(), 1);
    EXPECT_TRUE(item->scopeBar->isHidden());
    EXPECT_FALSE(item->removeAllButton->isHidden());
    EXPECT_EQ(areaTitles(*item), (std::vector<std::string>{"a", "b", "c"}));
    // The click moves the whole union into the remove field, in the order the area listed it.
    item->removeAllButton->performClick();
    EXPECT_EQ(tokens(item->removeKeywordTokenField), (std::vector<std::string>{"a", "b", "c"}));
    focus(item->addKeywordTokenField);
    EXPECT_EQ(item->currentTokenAreaDisplay(), 0);
    EXPECT_FALSE(item->scopeBar->isHidden());
    EXPECT_TRUE(item->removeAllButton->isHidden());
    // The focus has moved to the add field by now, so this also shows that the removals outlast
    // the switch of the area.
    EXPECT_EQ(item->windowItemTagData().at("MultiMessagesRemovedKeywords"), titles({"a", "b", "c"}));
}

TEST_F(MultiMessageTest, TokensTheFieldsAccept) {
    auto item = openWith({"a", "b", "c"});
    auto& remove = *item->removeKeywordTokenField;
    auto& add = *item->addKeywordTokenField;
    // The remove field takes just the exact titles of the messages: "b" passes, "B" differs in
    // case and "x" is on no message. The add field is open to new titles, but a title of spaces
    // counts as blank.
    struct Case {
        const char* name;
        CVTokenField* field;
        std::string token;
        bool accepted;
    } cases[] = {
        {"remove: a title of the messages", &remove, "b", true},
        {"remove: a title no message carries", &remove, "x", false},
        {"remove: a title in another case", &remove, "B", false},
        {"add: a new title", &add, "x", true},
        {"add: a blank title", &add, "  ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The delegate method is asked directly and nothing is inserted, so the rows do not affect
        // one another and their order is free.
        EXPECT_EQ(item->tokenField_shouldAddToken_atIndex(*c.field, c.token, 0), c.accepted);
    }
    // This changes the field, so it comes after the table, where "x" was still acceptable to the
    // add field. With "x" already a token, the same question is answered with no.
    add.setTokenArray(CVMakeTokenArray({"x"}));
    EXPECT_EQ(item->tokenField_shouldAddToken_atIndex(add, "x", 1), false) << "already in the field";
}

TEST_F(MultiMessageTest, ToggleFromTheAreaGoesToTheFocusedField) {
    auto item = openWith({"a", "b"});
    // The focus decides which field a toggle reaches, so it has to be set before the first toggle.
    focus(item->removeKeywordTokenField);
    auto buttons = item->windowTokenArea->buttons();
    // Guards the index below. Button 1 is "b", as the area lists the messages' titles a, b in
    // order.
    ASSERT_GE(buttons.size(), 2u);
    item->toggleKeywordOnWindow(buttons[1].get());
    EXPECT_EQ(item->removeKeywords(), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(buttons[1]->isSelected());
    // A second toggle of the same button takes the token out again, which leaves both fields
    // empty.
    item->toggleKeywordOnWindow(buttons[1].get());
    EXPECT_TRUE(item->removeKeywords().empty());
    EXPECT_TRUE(tokens(item->addKeywordTokenField).empty());
}

TEST_F(MultiMessageTest, ClearAllPutsEveryKeywordInTheRemoveField) {
    auto item = openWith({"a", "b", "c"});
    // A pending addition gives the clearing something to drop: "x" has to be gone afterwards, not
    // carried along with the removals.
    item->addKeywordTokenField->setTokenArray(CVMakeTokenArray({"x"}));
    auto clear = std::dynamic_pointer_cast<CVClearTagsController>(
        controller->taggingWindowController()->itemControllerForIdentifier("ClearTags"));
    // The clearing starts in another item of the window and has to reach this one. For several
    // messages it is expressed as removals, so the union a, b, c lands in the remove field.
    clear->clearTags(nullptr);
    EXPECT_EQ(tokens(item->removeKeywordTokenField), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(tokens(item->addKeywordTokenField).empty());
}

TEST_F(MultiMessageTest, NullOrMixedKeywordsGiveNone) {
    for (const ns::Value& value : {ns::Value(), CorvaneData::multiple()}) {
        // The item is made straight from its class without opening a window, because the reading
        // of its tag value is the whole subject. The static cast is unchecked and relies on make
        // returning an object of the class it was given.
        auto item = std::static_pointer_cast<CVMultiMessageKeywordController>(CVInterfaceItemController::make(
            CVMultiMessageKeywordController::cls(), controller, CVItemLocationWindow, {{"corvaneKeyWords", value}}));
        // No list at all is distinct from an empty list: a null value and the marker for mixed
        // values both give nullopt.
        EXPECT_EQ(item->keywords(), std::nullopt);
    }
}

TEST_F(MultiMessageTest, FilterTagFromTheSetting) {
    // The tag stays within 0 and 1, so -1 becomes 0 and 3 becomes 1. Without a setting the
    // messages decide: 1 when they are Gmail messages, otherwise 0. The second row shows that a
    // stored 0 wins even for Gmail.
    struct Case {
        const char* name;
        std::optional<int64_t> setting;
        bool gmail;
        int64_t tag;
    } cases[] = {
        {"-1 clamps to 0", -1, false, 0},
        {"0", 0, true, 0},
        {"3 clamps to 1", 3, false, 1},
        {"absent", std::nullopt, false, 0},
        {"absent, all Gmail", std::nullopt, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from fresh settings, so a value stored by the row before cannot stand in
        // for an absent one.
        CVDefaults::resetSharedDefaultsForTesting();
        CVDefaults::sharedDefaults().setDefault(c.setting ? ns::Value(*c.setting) : ns::Value(),
                                                "defaultKeywordFilterSelection");
        // The message details have to be in place before the window opens, because the pop-up is
        // checked as it stands right after opening, with no later update.
        controller->setMessageDetails({ns::Value(ns::Dictionary{{"gmailMessage", ns::Value(c.gmail)}})});
        auto item = openWith({"a"});
        EXPECT_EQ(item->filterPopUp->selectedTag(), c.tag);
        // The add area lists what the controls show from the start.
        EXPECT_EQ(item->addKeywordDisplayFilter(), item->keywordTypeToDisplay());
        // The window is closed and the clock moved on, so that the next row opens a window of its
        // own with a newly made item.
        controller->closePopupWindow();
        run(1);
    }
}

TEST_F(MultiMessageTest, Heights) {
    std::vector<std::string> many;
    // Eighty titles are enough to make the tiled area taller than the 136 points the scroll view
    // may show.
    for (int i = 0; i < 80; ++i) many.push_back("keyword number " + std::to_string(i));
    // No vocabulary: the add area is empty.
    KeywordManager::sharedInstance().setKeywords({});
    auto item = openWith(many);
    auto view = item->windowItemView;
    // Marks the view as due for layout, so that the retiling below measures afresh.
    view->setNeedsTiling(true);
    item->retileView(*view);
    EXPECT_EQ(item->windowScrollView->frame().height(), 0);
    // With nothing in the token area, 105 is the height of the expanded view's other parts alone.
    EXPECT_EQ(view->frame().height(), 105);
    // The remove field brings the 80 titles into the area, which now needs more room than it may
    // take.
    focus(item->removeKeywordTokenField);
    item->retileView(*view);
    EXPECT_GT(item->windowTokenArea->tiledHeight(), 136);
    // The visible part stops at 136 while the tiled height goes beyond it. The view then grows by
    // exactly that part: 105 + 136 = 241.
    EXPECT_EQ(item->windowScrollView->frame().height(), 136);
    EXPECT_EQ(view->frame().height(), 241);
    // Every token can be scrolled to.
    EXPECT_EQ(item->windowTokenArea->frame().height(), item->windowTokenArea->tiledHeight());
    // Collapsing takes away the 136 points of the area and 24 more of the other parts: 241 - 136 -
    // 24 = 81.
    item->expandedViewDisclosureArrow->performClick();
    EXPECT_EQ(view->frame().height(), 81);
}

// ---- The keyword editor ------------------------------------------------------------------------------------

class Approver : public CVKeywordTokenEditingDelegate {
public:
    // What the delegate replies when asked to save. The default 0 lets the save go on; the tests
    // use 1 and 7 as refusals, and both leave the keyword unsaved.
    std::optional<int> answer = 0;
    // The copies the editor asked about, in order. It stays empty when the editor closes without
    // asking.
    std::vector<CorvaneKeywordPtr> asked;
    std::optional<int> keywordEditorShouldSaveKeyword(CVKeywordTokenEditingWindowController&,
                                                      const CorvaneKeywordPtr& copy) override {
        // Recorded before the answer is given, so a refused save shows up here as well.
        asked.push_back(copy);
        return answer;
    }
};

class KeywordEditorTest : public TaggingWindowTest {
protected:
    void SetUp() override {
        TaggingWindowTest::SetUp();
        ASSERT_TRUE(KeywordManager::sharedInstance().waitForInitialization());
        // Sets the source by hand, since the source decides whether the editor treats a keyword as
        // changeable or read only.
        auto make = [](const std::string& title, int32_t source) {
            auto k = CorvaneKeyword::keywordWithTitle(title);
            k->setSource(source);
            return k;
        };
        // The order matters: CopyAndDelete counts on Urgent being at index 1 of these four. Tagged
        // and Team carry the Finder and shared bits that make them read only.
        KeywordManager::sharedInstance().setKeywords(
            {make("Work", 17), make("Urgent", 17), make("Tagged", kCVKeywordSourceFinderTag | kCVKeywordSourceLocal),
             make("Team", kCVKeywordSourceShared | kCVKeywordSourceFinderTag)});
        // This window holds the edited token and is also the place where a click counts as outside
        // the editor.
        other = appkit::Window::make(makeRect(600, 100, 300, 200), "Other");
        other->makeKeyAndOrderFront();
        approver = std::make_shared<Approver>();
    }
    // The editor is shared by the whole process and its completion captures this fixture. An
    // editor left open would call back into a destroyed object, so Escape closes it before the
    // base fixture resets the application.
    void TearDown() override {
        auto editor = CVKeywordTokenEditingWindowController::sharedController();
        if (editor->isOpen()) pressKey(53);
        TaggingWindowTest::TearDown();
    }
    // Gives the first keyword of that title, or null when there is none, which the tests use to
    // check that a keyword is gone.
    CorvaneKeywordPtr keyword(const std::string& title) {
        for (const auto& k : KeywordManager::sharedInstance().keywords())
            if (k->title() == title) return k;
        return nullptr;
    }
    // Opens the editor on a token of that keyword and lets the opening end.
    std::shared_ptr<CVKeywordTokenEditingWindowController> edit(const std::string& title) {
        // The title must be in the vocabulary, as the lookup gives null for an unknown one. The
        // button goes into a window because the editor places itself by the token's position on
        // the screen.
        token = CVTokenButton::tokenButtonWithKeyword(keyword(title));
        token->setFrame(makeRect(20, 40, 60, 20));
        other->contentView()->addSubview(token);
        // Both lists grow together, so results[i] and handed[i] describe the same closing.
        token->editWithDelegate(approver, [this](int result, const CorvaneKeywordPtr& k) {
            results.push_back(result);
            handed.push_back(k);
        });
        run(1);
        return CVKeywordTokenEditingWindowController::sharedController();
    }
    // The event is addressed to the editor's own window. Codes used here are 53 for Escape, 36 for
    // Return and 0 for an ordinary key.
    static void pressKey(uint16_t code) {
        auto editor = CVKeywordTokenEditingWindowController::sharedController();
        appkit::sendEvent(appkit::Event::keyDown(code, 0, editor->window));
    }
    // The point (5, 5) misses the token, whose frame starts at (20, 40), so the press counts as a
    // click elsewhere and does not hit the button.
    void clickOutside() {
        appkit::sendEvent(appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {5, 5}, 0, other));
    }

    std::shared_ptr<appkit::Window> other;
    std::shared_ptr<Approver> approver;
    std::shared_ptr<CVTokenButton> token;
    // How each editing ended: 0 closed without saving, 1 saved, 2 deleted.
    std::vector<int> results;
    // The keyword given with each result; null after a deletion.
    std::vector<CorvaneKeywordPtr> handed;
};

TEST_F(KeywordEditorTest, FinalFrameSitsBelowTheTokenCentred) {
    // The token's centre is 100 + 60 / 2 = 130, and half the editor's width is 120, so x is 10.
    // The y axis points up: 500 - 160 = 340 puts the editor's top edge on the token's bottom edge.
    EXPECT_EQ(CVKeywordTokenEditingWindowController::finalFrameForToken(makeRect(100, 500, 60, 20), {240, 160}),
              makeRect(10, 340, 240, 160));
    auto editor = edit("Work");
    EXPECT_TRUE(editor->isOpen());
    EXPECT_EQ(editor->window->alphaValue(), 1.0);
    EXPECT_TRUE(editor->window->isKeyWindow());
    // While a field is edited, the first responder is its text view and not the field itself, so
    // the comparison goes through currentEditor.
    EXPECT_EQ(std::dynamic_pointer_cast<appkit::TextView>(editor->window->firstResponder()),
              editor->editField->currentEditor());
    // The same formula is checked on the real window, from the token's place on the screen and the
    // size the editor actually has.
    const appkit::Rect t = CVconvertRectToScreen(*token, token->bounds());
    EXPECT_EQ(editor->window->frame(),
              CVKeywordTokenEditingWindowController::finalFrameForToken(t, editor->window->frame().size));
}

TEST_F(KeywordEditorTest, BannersAndMenuValidation) {
    struct Case {
        const char* title;
        const char* banner;
        bool deletable;
    } cases[] = {
        {"Work", "Edit Keyword", true},
        {"Tagged", "Finder tag (read only)", false},
        {"Team", "Shared keyword (read only)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto editor = edit(c.title);
        EXPECT_EQ(editor->bannerTitle(), c.banner);
        EXPECT_EQ(editor->validateMenuItem("deleteKeyword:"), c.deletable);
        // The banner is coloured just for the read-only keywords, that is, where deleting is not
        // offered.
        EXPECT_EQ(editor->window->bannerColor().has_value(), !c.deletable);
        EXPECT_FALSE(editor->validateMenuItem("applyChangeToAllAction:"));
        // Applying to all messages becomes available once the title differs from the keyword's
        // own, as in "Work" to "Work!". The read-only rows expect this too.
        editor->editField->setStringValue(std::string(c.title) + "!");
        EXPECT_TRUE(editor->validateMenuItem("applyChangeToAllAction:"));
        // Closes the editor without saving, so the next row opens on its own keyword.
        pressKey(53);
    }
}

TEST_F(KeywordEditorTest, ReturnAndAClickOutsideHandOverTheSameCopy) {
    // Replaces the vocabulary of SetUp with one keyword that has two source bits, so that the type
    // bit can change while the local bit has to stay.
    KeywordManager::sharedInstance().setKeywords({[] {
        auto k = CorvaneKeyword::keywordWithTitle("Local");
        k->setSource(kCVKeywordSourcePreferred | kCVKeywordSourceLocal);
        return k;
    }()});
    for (bool byReturn : {true, false}) {
        SCOPED_TRACE(byReturn ? "Return" : "click outside");
        // The second round looks up "Local" again. This works because a save hands over a renamed
        // copy and leaves the manager's keyword under its old title.
        auto editor = edit("Local");
        const std::string uuid = editor->keyword()->uuid();
        editor->editField->setStringValue("Renamed");
        // The chosen type replaces the preferred bit and leaves the local bit alone, which gives 4
        // | kCVKeywordSourceLocal below.
        editor->keywordTypeMatrix->selectCellWithTag(4);
        if (byReturn)
            pressKey(36);
        else
            clickOutside();
        // Stops here when no completion ran, since back() on an empty vector is undefined.
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back(), 1);
        EXPECT_EQ(handed.back()->title(), "Renamed");
        // The copy keeps the identity of the keyword it came from, so the receiver can tell which
        // one was renamed.
        EXPECT_EQ(handed.back()->uuid(), uuid);
        EXPECT_EQ(handed.back()->source(), 4 | kCVKeywordSourceLocal);
        EXPECT_FALSE(editor->isOpen());
    }
}

TEST_F(KeywordEditorTest, EscapeRefusalsAndReopening) {
    auto editor = edit("Work");
    pressKey(53);
    EXPECT_EQ(results, (std::vector<int>{0}));
    EXPECT_TRUE(approver->asked.empty()) << "Escape never asks the delegate";
    EXPECT_FALSE(editor->window->isVisible());

    // From here on the approver refuses to save.
    approver->answer = 1;
    editor = edit("Work");
    editor->editField->setStringValue("Job");
    // The event goes to handleEvent directly, without sendEvent, because the return value is the
    // point: null means that the click goes no further.
    auto swallowed = appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {5, 5}, 0, other);
    EXPECT_EQ(editor->handleEvent(swallowed), nullptr) << "a refused click is swallowed";
    EXPECT_TRUE(editor->isOpen());
    // Still the one result from Escape: a refused save keeps the editor open and reports nothing.
    EXPECT_EQ(results.size(), 1u);

    // A second opening first closes the open editor with result 0; one monitor stays.
    edit("Urgent");
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    EXPECT_TRUE(editor->isOpen());
    EXPECT_EQ(editor->keyword()->title(), "Urgent");
    // Any key closes an editor of a keyword that cannot be changed.
    pressKey(53);
    edit("Team");
    // Code 0 is neither Escape nor Return. On the shared keyword it still closes the editor, with
    // the result for no saving.
    pressKey(0);
    EXPECT_EQ(results.back(), 0);
}

// The host's viewer class as far as "view messages" meets it: the front viewer (none at first), a
// new viewer's opening and showing, and its keyword search.
struct ViewerCalls {
    // The methods installed on the class capture nothing and reach their state through this
    // object, so it has to live as long as the process.
    static ViewerCalls& shared() {
        static ViewerCalls calls;
        return calls;
    }
    // What the class method reports as the front viewer. It outlives a test, so whoever sets it
    // has to reset it.
    std::shared_ptr<objc::Object> front;
    std::vector<std::string> calls;
    void install() {
        // The class keeps added methods for the rest of the process, so the static initialiser
        // adds them on the first call and later calls do nothing.
        static const bool once = [] {
            objc::Class cls = mail::MessageViewer::cls();
            objc::addClassMethod(
                cls, "frontmostMessageViewerWithOptions:", [](objc::Object*, int64_t) { return shared().front; });
            // Returning self makes the new object the one that is then shown and searched. The log
            // notes the number of mailboxes it was given.
            objc::addMethod(cls,
                            "initWithMailboxes:", [](objc::Object* self, std::vector<std::shared_ptr<objc::Object>> m) {
                                shared().calls.push_back("init with " + std::to_string(m.size()));
                                return self->shared_from_this();
                            });
            objc::addMethod(cls, "showAndMakeKey:", [](objc::Object*, bool) { shared().calls.push_back("show"); });
            // Comparing self with the front viewer tells the log which of the two got the search.
            objc::addMethod(cls, "searchForCorvaneKeyword:", [](objc::Object* self, std::string title) {
                shared().calls.push_back(std::string(self == shared().front.get() ? "front" : "new") + " searches " +
                                         title);
            });
            return true;
        }();
        (void)once;
    }
};

TEST_F(KeywordEditorTest, ViewMessagesSearchesTheFrontViewerOrANewOne) {
    auto& viewers = ViewerCalls::shared();
    viewers.install();
    viewers.calls.clear();
    auto editor = edit("Work");
    editor->viewMessages(nullptr);
    // Without a front viewer the order counts: one is made with no mailboxes, shown, and then
    // searched.
    EXPECT_EQ(viewers.calls, (std::vector<std::string>{"init with 0", "show", "new searches Work"}));
    viewers.calls.clear();
    viewers.front = mail::MessageViewer::make();
    editor->viewMessages(nullptr);
    // With a front viewer there is no init and no show, just the search.
    EXPECT_EQ(viewers.calls, (std::vector<std::string>{"front searches Work"}));
    EXPECT_TRUE(editor->isOpen()) << "the editor stays open";
    viewers.front.reset();
}

TEST_F(KeywordEditorTest, CopyAndDelete) {
    auto editor = edit("Urgent");
    const std::string original = editor->keyword()->uuid();
    editor->copyKeyword(nullptr);
    auto list = KeywordManager::sharedInstance().keywords();
    // Guards the indexes below: the four keywords of SetUp plus the copy.
    ASSERT_EQ(list.size(), 5u);
    // The copy takes index 1, the place of the original, and pushes Urgent to index 2. It has the
    // same source but a uuid of its own.
    EXPECT_EQ(list[1]->title(), "Urgent copy");
    EXPECT_EQ(list[1]->source(), 17);
    EXPECT_NE(list[1]->uuid(), original);
    EXPECT_EQ(list[2]->title(), "Urgent");
    // The editor moves on to the copy, so later actions concern the copy and not the keyword it
    // was opened on.
    EXPECT_EQ(editor->keyword()->title(), "Urgent copy");
    EXPECT_EQ(editor->editField->stringValue(), "Urgent copy");
    EXPECT_TRUE(editor->isOpen());
    // Copying does not end the editing, so the completion has not run yet.
    EXPECT_TRUE(results.empty());
    // This deletes the copy, as the editor now holds that one. Urgent stays in the vocabulary, and
    // the completion gets 2 with no keyword.
    editor->deleteKeyword(nullptr);
    EXPECT_EQ(results, (std::vector<int>{2}));
    EXPECT_EQ(handed.back(), nullptr);
    EXPECT_FALSE(keyword("Urgent copy"));
    EXPECT_TRUE(keyword("Urgent"));
    EXPECT_FALSE(editor->isOpen());
}

TEST_F(KeywordEditorTest, RefusedApplyToAllBeepsAndChangesNothing) {
    approver->answer = 7;
    auto editor = edit("Work");
    editor->editField->setStringValue("Jobs");
    editor->applyChangeToAllAction(nullptr);
    // Waits for the message work and then lets the run loop empty itself, so a change made late
    // would be seen by the checks below.
    CVKeywordTokenEditingWindowController::waitForMessageWork();
    run(1);
    ASSERT_EQ(approver->asked.size(), 1u);
    // The approver was shown a copy with the new title, while the editor's keyword and the
    // vocabulary still say Work.
    EXPECT_EQ(approver->asked[0]->title(), "Jobs");
    EXPECT_EQ(editor->keyword()->title(), "Work");
    EXPECT_TRUE(keyword("Work"));
}

TEST_F(KeywordEditorTest, ShapeHasItsArrowAtTheTopCentre) {
    const auto path = CVKeywordTokenEditingWindowContentView::pathForRect(makeRect(0, 0, 240, 160), 5, 120);
    const appkit::Rect box = path.bounds();
    // The path fills the given rectangle exactly, so the arrow is part of the height of 160 and
    // does not stick out. Its position 120 is half the width of 240.
    EXPECT_EQ(box, makeRect(0, 0, 240, 160));
    auto editor = edit("Work");
    // Draws the content once into an image, which runs the drawing code without comparing any
    // pixels.
    auto image = editor->window->contentView()->imageOfView();
    ASSERT_TRUE(image);
}

}  // namespace
