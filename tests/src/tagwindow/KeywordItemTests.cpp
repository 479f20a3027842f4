// The keyword item: its tag data, toggles from the area with the insertion point, completions,
// accepted tokens, the sizes of its view and its tokenizing characters.
#include "platform/appkit/TextView.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVKeywordController.h"
#include "tests/src/tagwindow/TaggingWindowSupport.h"

using cvtest::TaggingWindowTest;

namespace {

// Keeps the order of the list, so comparing against the result also checks the order of the
// keywords.
ns::Value titles(std::vector<std::string> list) {
    ns::Array out;
    for (auto& t : list) out.emplace_back(t);
    return ns::Value(out);
}

// Looks in the current tagging window, so open() with "Keywords" has to come first. The result is
// null if the item found is of another class.
std::shared_ptr<CVKeywordController> keywordItem(const std::shared_ptr<CorvaneController>& controller) {
    return std::dynamic_pointer_cast<CVKeywordController>(
        controller->taggingWindowController()->itemControllerForIdentifier("Keywords"));
}

TEST_F(TaggingWindowTest, KeywordItemOpensWithTheMessagesKeywords) {
    open({"Keywords"}, {{"corvaneKeyWords", titles({"Work", "Home"})}});
    auto item = keywordItem(controller);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->tagData().at("corvaneKeyWords"), titles({"Work", "Home"}));
    // tokenArray returns a pointer, so it is checked before the next line dereferences it.
    ASSERT_TRUE(item->keywordTokenField->tokenArray());
    EXPECT_EQ(*item->keywordTokenField->tokenArray(), (std::vector<std::string>{"Work", "Home"}));
}

TEST_F(TaggingWindowTest, KeywordItemTagData) {
    // Missing and null keywords both give null, not an empty array. The bytes EF BF BC are U+FFFC
    // in UTF-8, the character text views use for an attachment; it is removed from inside the
    // title, so x and y join up.
    struct Case {
        const char* name;
        ns::Dictionary tags;
        ns::Value expected;
    } cases[] = {
        {"none", {}, ns::Value()},
        {"null", {{"corvaneKeyWords", ns::Value()}}, ns::Value()},
        {"titles in order", {{"corvaneKeyWords", titles({"b", "a"})}}, titles({"b", "a"})},
        {"object replacement characters dropped", {{"corvaneKeyWords", titles({"x\xEF\xBF\xBCy"})}}, titles({"xy"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = std::static_pointer_cast<CVKeywordController>(
            CVInterfaceItemController::make(CVKeywordController::cls(), controller, CVItemLocationWindow, c.tags));
        EXPECT_EQ(item->tagData().at("corvaneKeyWords"), c.expected);
    }
}

// Clicking an area token toggles its keyword at the field's insertion point.
TEST_F(TaggingWindowTest, KeywordToggleFollowsTheInsertionPoint) {
    // One click with the tokens and insertion point expected after it. Steps of a case build on
    // each other.
    struct Step {
        const char* click;
        std::vector<std::string> tokens;
        size_t caret;
    };
    // caret counts tokens, one position each. In "a b c" with caret 1, "d" goes in after "a" and
    // the caret moves to 2; "b", now just behind the caret, is then removed and the caret stays at
    // 2. Removing "a", which lies before caret 2, pulls it back to 1.
    struct Case {
        const char* name;
        size_t caret;
        std::vector<Step> steps;
    } cases[] = {
        {"insert, then remove at the point", 1, {{"d", {"a", "d", "b", "c"}, 2}, {"b", {"a", "d", "c"}, 2}}},
        {"remove before the point", 2, {{"a", {"b", "c"}, 1}}},
        {"remove at the point", 2, {{"c", {"a", "b"}, 2}}},
        {"append at the end", 3, {{"e", {"a", "b", "c", "e"}, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open({"Keywords"}, {{"corvaneKeyWords", titles({"a", "b", "c"})}});
        auto item = keywordItem(controller);
        auto bubble = controller->taggingWindowController()->window();
        // The insertion point belongs to the field's editor, so the field must be first responder
        // before currentEditor is asked for.
        ASSERT_TRUE(bubble->makeFirstResponder(item->keywordTokenField));
        auto editor = item->keywordTokenField->currentEditor();
        ASSERT_TRUE(editor);
        editor->setSelectedRange({c.caret, 0});
        for (const auto& step : c.steps) {
            // A separate button carrying the title is enough, as the toggle is called directly.
            // Its selected state must follow the outcome: on after "d" is inserted, off after "b"
            // is removed.
            auto button = CVTokenButton::tokenButtonWithTitle(step.click);
            item->toggleKeywordOnWindow(button.get());
            EXPECT_EQ(*item->keywordTokenField->objectValue(), step.tokens);
            EXPECT_EQ(item->keywordTokenField->currentEditor()->selectedRange().location, step.caret);
            EXPECT_EQ(button->isSelected(),
                      std::find(step.tokens.begin(), step.tokens.end(), step.click) != step.tokens.end());
        }
        // The tag data must agree with the field after the last step, so the toggles may not
        // change the display alone.
        EXPECT_EQ(item->tagData().at("corvaneKeyWords"), titles(c.steps.back().tokens));
        controller->closeBubble(nullptr);
        run(1);
    }
}

TEST_F(TaggingWindowTest, KeywordCompletionsAndAcceptedTokens) {
    auto& manager = KeywordManager::sharedInstance();
    manager.waitForInitialization();
    // "work" names the same keyword as "Work".
    manager.addPreferredKeywordsWithTitles({"Work"});
    // "Work" was added first and keeps its spelling, so "work" never shows up in the completions
    // below. "#work" and "Wörk" remain keywords of their own.
    manager.addPreferredKeywordsWithTitles({"work", "#work", "Wörk", "WORKING", "Home", "!!"});
    open({"Keywords"}, {{"corvaneKeyWords", titles({"Home"})}});
    auto item = keywordItem(controller);
    auto& field = *item->keywordTokenField;
    // Sorting both sides leaves the order of the completions out of the check.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // A leading # in the typed text is ignored, so "#wo" finds the same four as "Wo". Case and the
    // accent in "Wörk" do not matter for matching either, while "Home" and "!!" stay out.
    EXPECT_EQ(sorted(*item->tokenField_completionsForSubstring(field, "#wo")),
              sorted({"Work", "#work", "Wörk", "WORKING"}));
    EXPECT_EQ(sorted(*item->tokenField_completionsForSubstring(field, "Wo")),
              sorted({"Work", "#work", "Wörk", "WORKING"}));
    EXPECT_TRUE(item->tokenField_completionsForSubstring(field, "Ho")->empty());  // already in the field
    // A token already in the field is refused; the same word in another case is taken and remembered.
    EXPECT_FALSE(*item->tokenField_shouldAddToken_atIndex(field, "Home", 1));
    EXPECT_TRUE(*item->tokenField_shouldAddToken_atIndex(field, "home", 1));
    EXPECT_TRUE(*item->tokenField_shouldAddToken_atIndex(field, "Brand new", 1));
    // So is a blank one, and one a search for the word shown would miss (blanks or an invisible character
    // around it).
    for (const char* refused : {"", "   ", " \t", " Work", "Work\u200b"})
        EXPECT_FALSE(*item->tokenField_shouldAddToken_atIndex(field, refused, 1)) << refused;
    // Eight tokens were offered and two accepted, "home" and then "Brand new", so the count also
    // shows that refused tokens are not remembered.
    ASSERT_EQ(item->recentlyAddedKeywords().size(), 2u);
    EXPECT_EQ(item->recentlyAddedKeywords().back()->title(), "Brand new");
}

TEST_F(TaggingWindowTest, KeywordItemHeightsAndTokenizingCharacters) {
    // Set before open() so that the new field picks it up. The value replaces the comma instead of
    // adding to it.
    CVDefaults::sharedDefaults().setVolatileDefault(ns::Value("|"), "tokenizingCharacters");
    open({"Keywords"});
    auto item = keywordItem(controller);
    EXPECT_TRUE(item->keywordTokenField->tokenizingCharacterSet().contains(u'|'));
    EXPECT_FALSE(item->keywordTokenField->tokenizingCharacterSet().contains(u','));
    // Expanded: the area's content decides; an area without keywords gives 60.
    const double h = item->windowTokenArea->tiledHeight();
    EXPECT_EQ(item->windowItemView->frame().height(), std::min(h, 136.0) + 60);
    EXPECT_EQ(item->windowScrollView->frame().height(), std::min(h, 136.0));
    EXPECT_EQ(item->windowTokenArea->frame().height(), std::max(h, 1.0));
    // An area taller than 136 points scrolls: the scroll view stays 136 high, the item 196.
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i) many.push_back("Kw" + std::to_string(1000 + i));
    KeywordManager::sharedInstance().waitForInitialization();
    KeywordManager::sharedInstance().addPreferredKeywordsWithTitles(many);
    controller->closeBubble(nullptr);
    run(1);
    open({"Keywords"});
    // The window was closed and opened again to lay out the added keywords, so the item has to be
    // fetched anew; the old pointer belongs to the earlier window.
    item = keywordItem(controller);
    const double tall = item->windowTokenArea->tiledHeight();
    // Stops the test if the keywords do not overflow the limit, since the fixed heights below
    // would then prove nothing.
    ASSERT_GT(tall, 136);
    EXPECT_EQ(item->windowScrollView->frame().height(), 136);
    EXPECT_EQ(item->windowTokenArea->frame().height(), tall);
    EXPECT_EQ(item->windowItemView->frame().height(), 196);
    // Collapsed: 35.
    click(item->expandedViewDisclosureArrow);
    EXPECT_TRUE(item->expandedView->isHidden());
    EXPECT_EQ(item->windowItemView->frame().height(), 35);
}

TEST_F(TaggingWindowTest, GmailSystemLabelsStayOutOfAnAllGmailWindow) {
    const auto tags = ns::Dictionary{{"corvaneKeyWords", titles({"Work", "QUENBRY_testSystemLabel"})}};
    // The system label is dropped only if there are details and each one is marked as Gmail. A
    // single dictionary without the key keeps it, and so does an empty list, which does not count
    // as all Gmail.
    struct Case {
        const char* name;
        ns::Array details;
        ns::Value expected;
    } cases[] = {
        {"all Gmail", {ns::Value(ns::Dictionary{{"gmailMessage", ns::Value(true)}})}, titles({"Work"})},
        {"one not Gmail",
         {ns::Value(ns::Dictionary{{"gmailMessage", ns::Value(true)}}), ns::Value(ns::Dictionary{})},
         titles({"Work", "QUENBRY_testSystemLabel"})},
        {"no details", {}, titles({"Work", "QUENBRY_testSystemLabel"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->setMessageDetails(c.details);
        auto item = std::static_pointer_cast<CVKeywordController>(
            CVInterfaceItemController::make(CVKeywordController::cls(), controller, CVItemLocationWindow, tags));
        EXPECT_EQ(item->tagData().at("corvaneKeyWords"), c.expected);
    }
}

TEST_F(TaggingWindowTest, RecentKeywordsOnlyAfterASavingClose) {
    auto& manager = KeywordManager::sharedInstance();
    manager.waitForInitialization();
    manager.clearRecentKeywords();
    // The dismissed round has to come first: after a saved one, "Groceries" would already be among
    // the recent keywords and the check for its absence would fail.
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "saved" : "dismissed");
        open({"Keywords"});
        auto item = keywordItem(controller);
        auto& field = *item->keywordTokenField;
        // Plays the steps of entering a token by hand: ask whether it may be added, which
        // remembers it in the item, put it in the field, then report the change.
        ASSERT_TRUE(*item->tokenField_shouldAddToken_atIndex(field, "Groceries", 0));
        field.setTokenArray(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Groceries"}));
        item->tokenField_didChangeTokens(field, field.tokenArray());
        // Command-Return closes with saving and plain Escape without, and only the first may pass
        // the remembered keyword on to the manager.
        appkit::sendEvent(appkit::Event::keyDown(save ? appkit::KeyCode::Return : appkit::KeyCode::Escape,
                                                 save ? appkit::EventModifierFlagCommand : 0));
        const auto recent = manager.recentKeywords();
        const bool recorded =
            std::any_of(recent.begin(), recent.end(), [](const auto& k) { return k->title() == "Groceries"; });
        EXPECT_EQ(recorded, save);
        run(1);
    }
}

}  // namespace
