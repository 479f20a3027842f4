// The token field, its shared editor and the completion pop-up, driven by keys and clicks as a
// person would, with a delegate that records every call.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/appkit/Driver.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/ScrollView.h"
#include "platform/foundation/StringCompare.h"
#include "src/controls/CVTokenField.h"
#include "src/controls/_CVTokenCompletionWindowController.h"
#include "src/controls/_CVTokenTextAttachment.h"
#include "src/controls/_CVTokenTextView.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace appkit;
using Tokens = std::vector<std::string>;

// The comma is added only once there is text, so an empty first title leaves no trace. A title
// holding a comma looks like two: {a, "p,q"} gives a,p,q, and tests that care also check the
// list's size.
std::string join(const Tokens& t) {
    std::string s;
    for (const auto& x : t) s += (s.empty() ? "" : ",") + x;
    return s;
}

// Calls are kept as strings in the order they arrive. The will and did entries also read the
// field's list at that moment, which shows whether the field stored the new list before or after
// telling the delegate.
struct Recorder : CVTokenFieldDelegate {
    std::vector<std::string> calls;
    bool accept = true;
    // Completions: the words containing the stem, case ignored; none when empty.
    std::vector<std::string> words;
    std::map<std::string, std::shared_ptr<Menu>> menus;
    std::optional<Color> color;
    std::optional<uint64_t> style;

    std::optional<std::vector<std::string>> tokenField_completionsForSubstring(CVTokenField&,
                                                                               const std::string& stem) override {
        calls.push_back("completions " + stem);
        if (words.empty()) return std::nullopt;
        std::vector<std::string> out;
        // The second test drops leading dots, hyphens and apostrophes and then wants a prefix, so
        // ".in" finds Invoice. A stem made only of such characters becomes empty and matches every
        // word.
        for (const auto& w : words)
            if (ns::toLower(w).find(ns::toLower(stem)) != std::string::npos ||
                ns::toLower(w).find(ns::toLower(std::string(stem).erase(0, stem.find_first_not_of(".-'")))) == 0)
                out.push_back(w);
        return out;
    }
    void tokenField_willChangeTokens(CVTokenField& f, const CVTokenArray& t) override {
        calls.push_back("will " + join(*t) + " (held " + join(*f.tokenArray()) + ")");
    }
    void tokenField_didChangeTokens(CVTokenField& f, const CVTokenArray& t) override {
        calls.push_back("did " + join(*t) + " (held " + join(*f.tokenArray()) + ")");
    }
    std::optional<bool> tokenField_shouldAddToken_atIndex(CVTokenField&, const std::string& s, size_t i) override {
        calls.push_back("should " + s + "@" + std::to_string(i));
        return accept;
    }
    std::optional<std::shared_ptr<Menu>> tokenField_menuForToken_atIndex(CVTokenField&, const std::string& s,
                                                                         size_t i) override {
        calls.push_back("menu " + s + "@" + std::to_string(i));
        auto it = menus.find(s);
        // A title without an entry gives a filled optional holding a null menu, not an empty
        // optional. That is an answer of "no menu", distinct from not answering.
        return it == menus.end() ? nullptr : it->second;
    }
    std::optional<Color> tokenField_colorForToken(CVTokenField&, const std::string&) override { return color; }
    std::optional<uint64_t> tokenField_styleForToken(CVTokenField&, const std::string&) override { return style; }
};

class TokenFieldTest : public CVTestEnvironment {
protected:
    // The shared state is reset before any window exists, so leftovers from an earlier test cannot
    // reach the new views. The captured log is cleared too, so a logged() check sees only this
    // test's messages.
    void SetUp() override {
        CVTestEnvironment::SetUp();
        resetApplicationStateForTesting();
        Pasteboard::general().resetForTesting();
        Menu::resetContextMenusForTesting();
        ns::SystemLog::clearCaptured();
        window_ = Window::make(makeRect(100, 500, 400, 120), "Tokens");
        field_ = CVTokenField::make(makeRect(10, 80, 380, 22));
        other_ = CVTokenField::make(makeRect(10, 50, 380, 22));
        plain_ = TextField::make("", true);
        plain_->setFrame(makeRect(10, 10, 380, 22));
        for (auto v : std::vector<std::shared_ptr<View>>{field_, other_, plain_}) window_->contentView()->addSubview(v);
        // Tab goes from field_ to plain_ and back. other_ is left out of this loop, so a test has
        // to focus it directly.
        field_->setNextKeyView(plain_);
        plain_->setNextKeyView(field_);
        for (auto f : {field_, other_}) {
            // Only the comma ends a token here; a typed space stays in the text.
            f->setTokenizingCharacterSet(ns::CharacterSet::characters(std::string_view(",")));
            f->setDelegate(delegate_);
        }
        window_->makeKeyAndOrderFront();
    }
    // The pop-up and the editor are shared objects that outlive the fixture. The pop-up goes first
    // and then editing ends, while the window, the fields and the delegate still exist to receive
    // the resulting calls.
    void TearDown() override {
        popup().tearDownWindow();
        window_->makeFirstResponder(nullptr);
        Screen::setScreensForTesting({});
        resetApplicationStateForTesting();
        CVTestEnvironment::TearDown();
    }
    static _CVTokenCompletionWindowController& popup() {
        return *_CVTokenCompletionWindowController::sharedController();
    }
    static _CVTokenTextView& editor() { return *_CVTokenTextView::shared(); }
    // The list is set before the field takes focus, so editing begins from these tokens. The log
    // is emptied last and then holds only what the test's own keys cause. A failed ASSERT_TRUE
    // leaves this helper but not the calling test.
    void edit(const Tokens& tokens, const std::shared_ptr<CVTokenField>& f = nullptr) {
        auto target = f ? f : field_;
        target->setTokenArray(CVMakeTokenArray(tokens));
        ASSERT_TRUE(window_->makeFirstResponder(target));
        delegate_->calls.clear();
    }
    // The editor's text with tokens as [title].
    static std::string text() {
        std::string s;
        for (const auto& run : editor().textStorage().runs()) {
            if (auto t = std::dynamic_pointer_cast<_CVTokenTextAttachment>(run.attachment))
                s += "[" + t->title() + "]";
            else
                s += run.text;
        }
        return s;
    }
    // The calls since the last look; the requests for completions only when asked for.
    std::string calls(bool completions = false) {
        std::string s;
        for (const auto& x : delegate_->calls)
            if (completions || x.rfind("completions ", 0) != 0) s += (s.empty() ? "" : " | ") + x;
        delegate_->calls.clear();
        return s;
    }
    static Range sel() { return editor().selectedRange(); }

    // GoogleTest builds a new fixture for each test, so words, menus, colour and style start empty
    // and accept starts true.
    std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
    std::shared_ptr<Window> window_;
    std::shared_ptr<CVTokenField> field_, other_;
    std::shared_ptr<TextField> plain_;
};

// ---- Typing, deleting, Return, Left, Tab --------------------------------------------------------------

TEST_F(TokenFieldTest, KeysTypedGiveTextTokensSelectionAndCalls) {
    // The caret counts a token as one character: "[a][b]red" ends at 2 + 3 = 5. A comma makes the
    // token with just a should call, while Return also stores the list and so brings will and did.
    // In "abcd^^" the caret stands after "ab", so Return turns only that part into a token and
    // "cd" stays text. A comma with no text before it disappears.
    struct Row {
        Tokens start;
        bool accept;
        std::string keys;  // "<" Backspace, "^" Left, "\n" Return
        std::string text;
        size_t caret;
        std::string calls;
    } rows[] = {
        {{"a", "b"}, true, "red,", "[a][b][red]", 3, "should red@2"},
        {{"a", "b"}, false, "red,", "[a][b]red", 5, "should red@2"},
        {{"a"}, true, ",", "[a]", 1, ""},
        {{"a", "b"}, true, "<", "[a]", 1, "will a (held a,b) | did a (held a)"},
        {{"a"}, true, "xy<", "[a]x", 2, ""},
        {{}, true, "<", "", 0, ""},
        {{"a"}, true, "xy\n", "[a][xy]", 2, "should xy@1 | will a,xy (held a) | did a,xy (held a,xy)"},
        {{"a"}, true, "\n", "[a]", 1, ""},
        {{"a"}, true, "abcd^^\n", "[a][ab]cd", 2, "should ab@1 | will a,ab (held a) | did a,ab (held a,ab)"},
        {{"a"}, true, "q r", "[a]q r", 4, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        delegate_->accept = r.accept;
        edit(r.start);
        for (char c : r.keys) {
            if (c == '<')
                Driver::key("delete");
            else if (c == '^')
                Driver::key("left");
            else if (c == '\n')
                Driver::key("return");
            else
                Driver::type(std::string(1, c));
        }
        EXPECT_EQ(text(), r.text);
        EXPECT_EQ(sel(), (Range{r.caret, 0}));
        // This is read before focus is dropped, because the end of editing reports will and did
        // itself.
        EXPECT_EQ(calls(), r.calls);
        EXPECT_EQ(window_->firstResponder(), _CVTokenTextView::shared());
        // Ending the edit here makes the next row start a fresh session in the shared editor.
        window_->makeFirstResponder(nullptr);
    }
}

// Left makes a token only when typed text starts right at a caret that follows a token. In the
// first half [b] comes after the caret, so the key merely moves it from 1 to 0 and "xy" stays
// text. The Left keys inside "abcd" in the table above make no token either.
TEST_F(TokenFieldTest, LeftArrowAfterATokenMakesTheTypedTextAToken) {
    edit({"a", "b"});
    Driver::type("xy");
    editor().setSelectedRange({1, 0});  // between [a] and [b]: no text run there
    Driver::key("left");
    EXPECT_EQ(text(), "[a][b]xy");
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(sel(), (Range{0, 0}));
    edit({"a"});
    Driver::type("xy");
    editor().setSelectedRange({1, 0});  // right after [a], the typed text after the caret
    Driver::key("left");
    EXPECT_EQ(text(), "[a][xy]");
    EXPECT_EQ(sel(), (Range{0, 0}));
    EXPECT_EQ(calls(), "should xy@1 | will a,xy (held a) | did a,xy (held a,xy)");
}

// The leading space is kept as part of the title, hence the two spaces in "should  lead@1".
TEST_F(TokenFieldTest, EndOfEditingTokenizesEveryRunAndReportsAlways) {
    edit({"a"});
    Driver::type(" lead");
    Driver::key("tab");
    EXPECT_EQ(window_->firstResponder(), plain_->currentEditor());
    EXPECT_EQ(join(*field_->tokenArray()), "a, lead");
    EXPECT_EQ(calls(), "should  lead@1 | will a, lead (held a) | did a, lead (held a, lead)");

    // A refused run is dropped from the list when editing ends. The will and did calls still come,
    // although the list is a before and after.
    delegate_->accept = false;
    edit({"a"});
    Driver::type("no");
    window_->makeFirstResponder(nullptr);
    EXPECT_EQ(calls(), "should no@1 | will a (held a) | did a (held a)");
}

TEST_F(TokenFieldTest, EditingStartsWithTheCaretAfterTheLastToken) {
    edit({"a", "b", "c"});
    EXPECT_EQ(sel(), (Range{3, 0}));
    window_->makeFirstResponder(nullptr);
    // The editor is shared between sessions, so an empty list must also clear the three tokens
    // shown before.
    edit({});
    EXPECT_EQ(text(), "");
    EXPECT_EQ(sel(), (Range{0, 0}));
}

// ---- The list --------------------------------------------------------------------------------------

TEST_F(TokenFieldTest, SetTokenArrayKeepsTheArrayObjectAndReachesOnlyItsOwnEditor) {
    // The list is compared by pointer. Setting the same object again keeps the attachments already
    // shown, while a different object with equal titles makes new ones.
    auto list = CVMakeTokenArray({"a", "b"});
    field_->setTokenArray(list);
    EXPECT_EQ(field_->tokenArray(), list);
    auto shown = field_->attributedStringValue().runs().front().attachment;
    field_->setTokenArray(list);
    EXPECT_EQ(field_->attributedStringValue().runs().front().attachment, shown);
    field_->setTokenArray(CVMakeTokenArray({"a", "b"}));
    EXPECT_NE(field_->attributedStringValue().runs().front().attachment, shown);

    // other_ now has the shared editor. A new list for field_ must not change the editor's text,
    // but one for other_ must replace it at once.
    edit({"x"}, other_);
    field_->setTokenArray(CVMakeTokenArray({"c"}));
    EXPECT_EQ(text(), "[x]");
    other_->setTokenArray(CVMakeTokenArray({"y", "z"}));
    EXPECT_EQ(text(), "[y][z]");
    // Lists set from code are not reported to the delegate; edit() cleared the log before both of
    // these calls.
    EXPECT_EQ(calls(), "");
}

TEST_F(TokenFieldTest, CountingTokensInAttributedStrings) {
    edit({"a"});
    Driver::type("xy");
    // The storage is now [a], x, y, [b] at positions 0 to 3. A range of length 3 therefore stops
    // just short of the second token and counts one, and length 4 counts two. Position 1 is plain
    // text and 9 is past the end, and both give no title.
    editor().replaceCharactersInRange({3, 0}, editor().tokenForString("b"));
    const AttributedString& s = editor().textStorage();
    EXPECT_EQ(countOfCVTokensInRange(s, {0, 0}), 0u);
    EXPECT_EQ(countOfCVTokensInRange(s, {0, 3}), 1u);
    EXPECT_EQ(countOfCVTokensInRange(s, {0, 4}), 2u);
    EXPECT_EQ(tokenStringAtIndex(s, 3), "b");
    EXPECT_EQ(tokenStringAtIndex(s, 1), std::nullopt);
    EXPECT_EQ(tokenStringAtIndex(s, 9), std::nullopt);
}

// The delegate's colour and style reach the tokens in the editor but not those the field draws
// itself, which keep style 0 and no colour.
TEST_F(TokenFieldTest, EditorTokensTakeTheDelegatesColourAndStyle) {
    delegate_->color = Color::calibratedRGB(1, 0, 0);
    delegate_->style = 2;
    edit({"a"});
    auto t = std::dynamic_pointer_cast<_CVTokenTextAttachment>(editor().textStorage().runs()[0].attachment);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->style(), 2u);
    EXPECT_TRUE(t->color());
    auto shown =
        std::dynamic_pointer_cast<_CVTokenTextAttachment>(field_->attributedStringValue().runs()[0].attachment);
    EXPECT_EQ(shown->style(), 0u);
    EXPECT_FALSE(shown->color());
}

// ---- Right clicks ----------------------------------------------------------------------------------

TEST_F(TokenFieldTest, RightClicksOnTheFieldAskForTheTokensMenu) {
    auto menu = Menu::make();
    menu->addItemWithTitle("Remove b", "");
    delegate_->menus["b"] = menu;
    auto standard = Menu::make();
    // The field has a menu of its own, so the clicks below can tell it apart from a token's menu
    // and from none.
    field_->setMenu(standard);
    field_->setTokenArray(CVMakeTokenArray({"a", "b", "c"}));
    auto click = [&](double x) {
        Point inWindow = field_->convertPointToView({x, 11}, nullptr);
        return field_->menuForEvent(*Event::mouseEvent(EventType::RightMouseDown, inWindow, 0, window_));
    };
    // Tokens sit side by side, so the first cell's width plus half the second's lands in the
    // middle of b.
    auto cell = [&](size_t i) {
        return std::dynamic_pointer_cast<_CVTokenTextAttachment>(field_->attributedStringValue().runs()[i].attachment)
            ->tokenCell()
            ->cellSize()
            .width;
    };
    EXPECT_EQ(click(cell(0) + cell(1) / 2), menu);
    EXPECT_EQ(calls(), "menu b@1");
    EXPECT_EQ(click(370), nullptr);  // the nearest glyph: the last token, whose menu is none
    EXPECT_EQ(calls(), "menu c@2");
    field_->setTokenArray(CVMakeTokenArray({}));
    // With no tokens there is no glyph to ask about: the field's own menu comes back and the
    // delegate is not called.
    EXPECT_EQ(click(20), standard);
    EXPECT_EQ(calls(), "");
}

TEST_F(TokenFieldTest, EditorContextMenuHasTokenItemsAndPasteKeywords) {
    auto menu = Menu::make();
    menu->addItemWithTitle("Remove a", "");
    delegate_->menus["a"] = menu;
    edit({"a", "b"});
    // The first character is the whole token a, so the middle of its rectangle is sure to hit it.
    Rect first = editor().rectForCharacterRange({0, 1});
    auto at = [&](Point p) {
        return editor().menuForEvent(
            *Event::mouseEvent(EventType::RightMouseDown, editor().convertPointToView(p, nullptr), 0, window_));
    };
    auto m = at({first.midX(), first.midY()});
    EXPECT_EQ(m->itemAtIndex(0)->title(), "Remove a");
    EXPECT_TRUE(m->itemAtIndex(1)->isSeparatorItem());
    EXPECT_EQ(calls(), "menu a@0");
    // The pasteboard is still empty after SetUp, so Paste Keywords is missing here and appears
    // only once a string has been put there.
    m = at({300, 8});  // outside the text
    EXPECT_EQ(m->indexOfItemWithTitle("Remove a"), -1);
    EXPECT_EQ(m->indexOfItemWithTitle("Paste Keywords"), -1);
    EXPECT_EQ(calls(), "");

    Pasteboard::general().declareTypes({PasteboardTypeString}, nullptr);
    Pasteboard::general().setString("x,y", PasteboardTypeString);
    m = at({300, 8});
    // A missing title gives -1, so this check must pass before paste + 1 is used as an index.
    int64_t paste = m->indexOfItemWithTitle("Paste");
    ASSERT_GE(paste, 0);
    auto keywords = m->itemAtIndex(paste + 1);
    EXPECT_EQ(keywords->title(), "Paste Keywords");
    EXPECT_TRUE(m->performActionForItemAtIndex(paste + 1));
    EXPECT_EQ(text(), "[a][b][x][y]");
    // Both keywords arrive as one change with a single will and did pair, and without should
    // calls.
    EXPECT_EQ(calls(), "will a,b,x,y (held a,b) | did a,b,x,y (held a,b,x,y)");
}

// ---- Clipboard -------------------------------------------------------------------------------------

TEST_F(TokenFieldTest, CopyTakesOnlyTokensAndPasteInsertsThem) {
    // The selection also takes in the typed "zz", which must reach neither pasteboard type. The
    // string form joins titles with commas, and the property list keeps them as an array.
    edit({"a", "b"});
    Driver::type("zz");
    editor().selectAll();
    Driver::key(KeyCode::C, EventModifierFlagCommand);
    auto& pb = Pasteboard::general();
    EXPECT_EQ(pb.types(), (std::vector<std::string>{PasteboardTypeString, "quenbry.keywordTokens"}));
    EXPECT_EQ(pb.stringForType(PasteboardTypeString), "a,b");
    EXPECT_EQ(pb.propertyListForType("quenbry.keywordTokens"), ns::Value(ns::Array{"a", "b"}));
    window_->makeFirstResponder(nullptr);

    edit({"x", "y", "z"});
    // The caret stands between y and z. Pasting two tokens moves it from 2 to 4, so the second
    // paste goes in after the first one and not before it.
    editor().setSelectedRange({2, 0});
    Driver::key(KeyCode::V, EventModifierFlagCommand);
    EXPECT_EQ(text(), "[x][y][a][b][z]");
    EXPECT_EQ(sel(), (Range{4, 0}));
    Driver::key(KeyCode::V, EventModifierFlagCommand);
    EXPECT_EQ(text(), "[x][y][a][b][a][b][z]");
    EXPECT_EQ(calls(),
              "will x,y,a,b,z (held x,y,z) | did x,y,a,b,z (held x,y,a,b,z) | "
              "will x,y,a,b,a,b,z (held x,y,a,b,z) | did x,y,a,b,a,b,z (held x,y,a,b,a,b,z)");

    // The range covers x and y, one position each. Cut puts them on the pasteboard in place of the
    // earlier a,b.
    editor().setSelectedRange({0, 2});
    Driver::key(KeyCode::X, EventModifierFlagCommand);
    EXPECT_EQ(text(), "[a][b][a][b][z]");
    EXPECT_EQ(pb.stringForType(PasteboardTypeString), "x,y");
}

TEST_F(TokenFieldTest, PasteOfPlainTextAndPasteTokens) {
    auto& pb = Pasteboard::general();
    pb.declareTypes({PasteboardTypeString}, nullptr);
    pb.setString("p,q", PasteboardTypeString);
    edit({"a"});
    Driver::key(KeyCode::V, EventModifierFlagCommand);
    // An ordinary paste stays text even though it holds the tokenizing comma.
    EXPECT_EQ(text(), "[a]p,q");
    window_->makeFirstResponder(nullptr);
    EXPECT_EQ(join(*field_->tokenArray()), "a,p,q");
    // The end of editing makes one token titled "p,q". The joined string above looks like three
    // tokens, so the size is what shows there are two.
    EXPECT_EQ(field_->tokenArray()->size(), 2u);

    pb.setString(",x,,y,", PasteboardTypeString);  // empty pieces would be invisible tokens
    edit({"a"});
    editor().pasteTokens();
    EXPECT_EQ(text(), "[a][x][y]");
    pb.clearContents();
    // This selects [x]. With nothing on the pasteboard, pasteTokens still removes the selection.
    editor().setSelectedRange({1, 1});
    editor().pasteTokens();
    EXPECT_EQ(text(), "[a][y]");
    EXPECT_EQ(sel(), (Range{2, 0}));
}

TEST_F(TokenFieldTest, StyledTextWithoutAReplacementRangeGoesInAsTyped) {
    edit({"a"});
    editor().insertAttributedText(AttributedString("hi"));
    EXPECT_EQ(text(), "[a]hi");
    // Given an explicit range, the call inserts nothing and only selects that range.
    editor().insertAttributedText(AttributedString("zz"), {1, 2});
    EXPECT_EQ(text(), "[a]hi");
    EXPECT_EQ(sel(), (Range{1, 2}));
}

// ---- The completion pop-up -------------------------------------------------------------------------

TEST_F(TokenFieldTest, ThreeCompletionsShowUnderTheTextWithTheFirstInline) {
    delegate_->words = {"Invoice", "Invited", "Inventory"};
    edit({"a"});
    Driver::type("in");
    auto w = popup().completionWindow();
    ASSERT_TRUE(w);
    EXPECT_TRUE(popup().isDisplayingCompletions());
    EXPECT_EQ(w->level(), 101);
    EXPECT_DOUBLE_EQ(w->alphaValue(), 0.85);
    EXPECT_EQ(w->styleMask(), 0u);
    EXPECT_DOUBLE_EQ(w->frame().size.width, 200);
    EXPECT_DOUBLE_EQ(w->frame().size.height, 3 * 19);
    EXPECT_EQ(w->parentWindow(), window_);
    Rect run = editor().firstRectForCharacterRange(editor().rangeForCompletion());
    // Screen coordinates grow upwards, so the window's top edge lies 5 below the bottom of the
    // text.
    EXPECT_DOUBLE_EQ(w->frame().maxY(), run.origin.y - 5);
    EXPECT_DOUBLE_EQ(w->frame().origin.x, run.origin.x);
    EXPECT_EQ(text(), "[a]Invoice");
    EXPECT_EQ(sel(), (Range{3, 5}));
    // Completions are requested anew for every letter typed.
    EXPECT_EQ(calls(true), "completions i | completions in");

    Driver::type("v");
    EXPECT_EQ(popup().completionsArray().size(), 3u);
    // The stem is now "invo", which leaves one word and shrinks the same window to one row. The
    // selection moves to 1 + 4 = 5 and covers "ice".
    Driver::type("o");
    EXPECT_EQ(popup().completionsArray().size(), 1u);
    EXPECT_DOUBLE_EQ(w->frame().size.height, 19);
    EXPECT_EQ(text(), "[a]Invoice");
    EXPECT_EQ(sel(), (Range{5, 3}));
    // What returns is the text as typed, in lower case, not the capital taken from Invoice. The
    // event monitor and the link to the parent window must go along with the pop-up.
    Driver::type("x");  // nothing matches: the typed text comes back
    EXPECT_FALSE(popup().completionWindow());
    EXPECT_EQ(text(), "[a]invox");
    EXPECT_FALSE(popup().hasEventMonitor());
    EXPECT_TRUE(window_->childWindows().empty());
}

// The list starts on its first row, so d moves to Alps and ddd stops at the last of three rows,
// while u stays on the first. Return and the comma both make the token and store it in the field
// at once. Escape and Backspace bring back the typed "al", but Command-A closes the list and keeps
// the completed word as text.
TEST_F(TokenFieldTest, PopUpKeys) {
    delegate_->words = {"Alpha", "Alps", "Altitude"};
    struct Row {
        std::string keys;  // after typing "al": d down, u up, e escape, r return, c cmd-a, "," comma, t tab
        std::string text;
        bool shown;
        std::string tokens;  // the field's list afterwards
    } rows[] = {
        {"e", "[x]al", false, "x"},
        {"r", "[x][Alpha]", false, "x,Alpha"},
        {",", "[x][Alpha]", false, "x,Alpha"},
        {"dr", "[x][Alps]", false, "x,Alps"},
        {"ddd", "[x]Altitude", true, "x"},
        {"u", "[x]Alpha", true, "x"},
        {"c", "[x]Alpha", false, "x"},
        {"<", "[x]al", false, "x"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        edit({"x"});
        Driver::type("al");
        ASSERT_TRUE(popup().isDisplayingCompletions());
        for (char c : r.keys) {
            switch (c) {
                case 'e':
                    Driver::key("escape");
                    break;
                case 'r':
                    Driver::key("return");
                    break;
                case 'd':
                    Driver::key("down");
                    break;
                case 'u':
                    Driver::key("up");
                    break;
                case '<':
                    Driver::key("delete");
                    break;
                case 'c':
                    Driver::key(KeyCode::A, EventModifierFlagCommand);
                    break;
                // Just the comma comes here, sent as an ordinary typed character.
                default:
                    Driver::type(std::string(1, c));
            }
        }
        EXPECT_EQ(text(), r.text);
        EXPECT_EQ(popup().isDisplayingCompletions(), r.shown);
        // The list is read while editing is still on. Dropping focus first would turn leftover
        // text into a token and hide the difference between the rows.
        EXPECT_EQ(join(*field_->tokenArray()), r.tokens);
        // The rows "ddd" and "u" leave the pop-up open, and it must not carry over into the next
        // row.
        popup().tearDownWindow();
        window_->makeFirstResponder(nullptr);
    }
}

// One Tab does two things: it takes the selected completion as a token, then moves the focus on to
// plain_.
TEST_F(TokenFieldTest, TabChoosesAndMovesOn) {
    delegate_->words = {"Alpha"};
    edit({"x"});
    Driver::type("al");
    Driver::key("tab");
    EXPECT_FALSE(popup().completionWindow());
    EXPECT_EQ(join(*field_->tokenArray()), "x,Alpha");
    EXPECT_EQ(window_->firstResponder(), plain_->currentEditor());
}

TEST_F(TokenFieldTest, TwentyFiveCompletionsShowTenRowsAndAScroller) {
    for (int i = 0; i < 25; ++i) delegate_->words.push_back("tag" + std::to_string(100 + i));
    edit({});
    Driver::type("t");
    auto w = popup().completionWindow();
    ASSERT_TRUE(w);
    // The height stops at ten rows of 19, so 190, while the table inside keeps its full height and
    // scrolls.
    EXPECT_DOUBLE_EQ(w->frame().size.height, 190);
    auto scroll = std::dynamic_pointer_cast<ScrollView>(w->contentView());
    ASSERT_TRUE(scroll);
    EXPECT_GT(popup().tableView()->frame().size.height, scroll->contentSize().height);
    // Twelve steps from row 0 reach row 12, which holds tag112. Only rows 0 to 9 fit at first, so
    // the list must have scrolled.
    for (int i = 0; i < 12; ++i) Driver::key("down");
    EXPECT_EQ(popup().tableView()->selectedRow(), 12);
    EXPECT_GT(scroll->documentVisibleRect().origin.y, 0);
    EXPECT_EQ(text(), "tag112");
}

// The completion replaces the stem, dot included. The selection starts at 2, after "In", and not
// at 3, the length of the typed stem.
TEST_F(TokenFieldTest, StemWithLeadingPunctuationStillSelectsTheRest) {
    delegate_->words = {"Invoice"};
    edit({});
    Driver::type(".in");
    EXPECT_EQ(text(), "Invoice");
    EXPECT_EQ(sel(), (Range{2, 5}));
}

TEST_F(TokenFieldTest, PopUpStaysOnTheScreenAndFallsBackToTheMainScreen) {
    delegate_->words = {"Alpha"};
    // The second rectangle is narrower than the first, 480 against 600, and it sets the limit. The
    // text starts at 310 or further right, so a pop-up 200 wide would end at 510 or beyond and has
    // to move left.
    Screen::setScreensForTesting({{makeRect(0, 0, 600, 800), makeRect(0, 0, 480, 780)}});
    window_->setFrameOrigin({300, 500});
    edit({});
    Driver::type("a");
    ASSERT_TRUE(popup().completionWindow());
    EXPECT_DOUBLE_EQ(popup().completionWindow()->frame().maxX(), 480);
    popup().tearDownWindow();
    window_->makeFirstResponder(nullptr);

    // No screen holds the text now, so the main screen's limits apply and the right edge is again
    // 480.
    window_->setFrameOrigin({2000, 500});  // on no screen
    edit({});
    Driver::type("a");
    ASSERT_TRUE(popup().completionWindow());
    EXPECT_DOUBLE_EQ(popup().completionWindow()->frame().maxX(), 480);
}

// The two halves differ in what is kept. A click elsewhere gives up the completion, and the move
// of focus then turns the typed "al" into a token. A click on a row takes that row's word at once,
// without Return.
TEST_F(TokenFieldTest, ClicksWithThePopUpShown) {
    delegate_->words = {"Alpha", "Alps"};
    edit({"x"});
    Driver::type("al");
    // A click outside: the typed text comes back and the click still acts (here it focuses).
    sendEvent(Event::mouseEvent(EventType::LeftMouseDown, plain_->convertPointToView({5, 5}, nullptr), 0, window_));
    EXPECT_FALSE(popup().completionWindow());
    EXPECT_EQ(join(*field_->tokenArray()), "x,al");
    EXPECT_EQ(window_->firstResponder(), plain_->currentEditor());

    edit({"x"});
    Driver::type("al");
    auto table = popup().tableView();
    Rect row1 = table->rectOfRow(1);
    Point inPopUp = table->convertPointToView({row1.midX(), row1.midY()}, nullptr);
    // The event names the pop-up's own window, and its point is in that window's coordinates,
    // which is how it counts as a click inside.
    sendEvent(Event::mouseEvent(EventType::LeftMouseDown, inPopUp, 0, popup().completionWindow()));
    EXPECT_FALSE(popup().completionWindow());
    EXPECT_EQ(join(*field_->tokenArray()), "x,Alps");
}

TEST_F(TokenFieldTest, AChoiceWithoutASelectedRowLogsAndCloses) {
    delegate_->words = {"Alpha"};
    edit({"x"});
    Driver::type("al");
    // A lost selection closes the pop-up on its own; here the table loses it without telling.
    auto table = popup().tableView();
    // The callback has to be removed before deselectAll(), or the pop-up would close before Return
    // is pressed.
    table->selectionDidChange = nullptr;
    table->deselectAll();
    Driver::key("return");
    EXPECT_TRUE(cvtest::logged("Invalid Selected Row"));
    EXPECT_FALSE(popup().completionWindow());
    // The completed word stays as plain text, since without a row there was no choice to turn into
    // a token.
    EXPECT_EQ(text(), "[x]Alpha");
}

// Hiding the parent window hides the pop-up without tearing it down. Showing a completion again
// must reuse that same window at the same place and attach it to its parent once more.
TEST_F(TokenFieldTest, AHiddenPopUpComesBackUnderTheText) {
    delegate_->words = {"Alpha", "Alps"};
    edit({"x"});
    Driver::type("a");
    auto w = popup().completionWindow();
    Rect shown = w->frame();
    window_->orderOut();
    EXPECT_FALSE(popup().isDisplayingCompletions());
    window_->makeKeyAndOrderFront();
    popup().displayCompletion("Alps", editor());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->frame(), shown);
    EXPECT_EQ(w->parentWindow(), window_);
}

}  // namespace

namespace {

TEST_F(TokenFieldTest, InputMethodTextWhileThePopUpShowsIsLoggedAndCompleted) {
    delegate_->words = {"Alpha", "Alps"};
    edit({"x"});
    Driver::type("a");
    // After "a" the selection holds "lpha", so the new "l" replaces it and the stem becomes "al".
    // Completion then fills in "pha", three letters from position 3.
    editor().insertText_replacementRange("l", editor().selectedRange());
    EXPECT_TRUE(cvtest::logged("3 MarkedRange: "));
    EXPECT_EQ(popup().rawStem(), "al");
    EXPECT_EQ(text(), "[x]Alpha");
    EXPECT_EQ(sel(), (Range{3, 3}));
}

}  // namespace

namespace {

TEST_F(TokenFieldTest, TheBugBuildLogsEachNewListAndFocusIsTold) {
    // Only the focus callback is added, and the other calls are still recorded by the base. The
    // exact comparison below therefore also shows that taking focus causes no other recorded call.
    struct Focus : Recorder {
        void controlDidBecomeFirstResponder(CVTokenField&) override { calls.push_back("became"); }
    };
    auto focus = std::make_shared<Focus>();
    field_->setDelegate(focus);
    ASSERT_TRUE(window_->makeFirstResponder(field_));
    EXPECT_EQ(focus->calls, (std::vector<std::string>{"became"}));
    window_->makeFirstResponder(nullptr);

    // The quiet case has to come first: captured messages accumulate, so after the branch is set a
    // check for a missing message could no longer pass.
    field_->setTokenArray(CVMakeTokenArray({"a"}));
    EXPECT_FALSE(cvtest::logged("newTokenArray:"));
    setBranch("bugs/#1218_tokens");
    field_->setTokenArray(CVMakeTokenArray({"b"}));
    EXPECT_TRUE(cvtest::logged("newTokenArray: 0x"));
}

}  // namespace
