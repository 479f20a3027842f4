// The date field, its shared editor and the date pop-up, driven by keys and clicks as a person
// would, with a delegate that lists fixed suggestions and records what it is told.
#include <gtest/gtest.h>

#include "platform/appkit/Driver.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/StringCompare.h"
#include "src/controls/CVDateField.h"
#include "src/controls/_CVAutocompletingDateTextView.h"
#include "src/controls/_CVDateCompletionWindowController.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"

namespace {

using namespace appkit;

const ns::Date kNow = ns::Date::fromUnix(1795000000);  // 2026-11-18 UTC

// Whole days of 86400 seconds keep the time of day here, because the fixture sets the zone to UTC.
// The delegate's report divides by the same number, so day(7) is recorded as 7.
ns::Date day(int n) { return ns::Date{kNow.seconds + n * 86400.0}; }

// Depends on the tags that SetUp assigns; any tag other than 1 reads as "two".
std::string name(const CVDateField& f) { return f.tag() == 1 ? "one" : "two"; }

// One instance serves both fields, so each recorded call begins with the name of the field it came
// from.
struct Recorder : CVAutocompletingDateFieldDelegate {
    std::vector<std::string> calls;
    // Suggestions whose text starts with the stem, case ignored, in this order.
    std::vector<DateSuggestion> all = {
        DateSuggestion::dateSuggestionWithDisplayString("NOVEMBER", std::nullopt),
        DateSuggestion::dateSuggestionWithDisplayString("NEXT WEEK", day(7)),
        DateSuggestion::dateSuggestionWithDisplayString("NEXT MONTH", day(30)),
        DateSuggestion::dateSuggestionWithDisplayString("NEXT YEAR", day(365)),
        DateSuggestion::dateSuggestionWithDisplayString("NOW", day(0)),
        DateSuggestion::dateSuggestionWithDisplayString("TOMORROW", day(1)),
        DateSuggestion::dateSuggestionWithDisplayString("TODAY", day(0)),
    };
    // Filters without sorting, so the order of the list decides which row comes first. The stem
    // "n" gives five rows starting with NOVEMBER, and "no" leaves NOVEMBER and NOW. An empty stem
    // gives none, although every text starts with it.
    std::vector<DateSuggestion> autocompletingDateField_completionsForSubstring(CVDateField& f,
                                                                                const std::string& stem) override {
        std::vector<DateSuggestion> out;
        for (const auto& s : all)
            if (!stem.empty() && ns::toLower(s.displayString).rfind(ns::toLower(stem), 0) == 0) out.push_back(s);
        (void)f;
        return out;
    }
    void autocompletingDateField_didCompleteDate(CVDateField& f, ns::Date date) override {
        calls.push_back(name(f) + " date " + std::to_string(long((date.seconds - kNow.seconds) / 86400)));
    }
    // Returning false reports the text as not understood; the key table expects "nz" to stay in
    // the field after Return.
    bool autocompletingDateField_didParseText(CVDateField& f, const std::string& text) override {
        calls.push_back(name(f) + " parse '" + text + "'");
        return false;
    }
    void completionEditor_didCompleteWithObject(TextView&, ns::Date) override {}
};

// The editor and the pop-up are shared objects that outlive a single test, so the fixture has to
// bring them back to a known state around each one.
class DateFieldTest : public CVTestEnvironment {
protected:
    void SetUp() override {
        CVTestEnvironment::SetUp();
        resetApplicationStateForTesting();
        ns::Locale::setCurrentForTesting("en_US");
        ns::TimeZone::setCurrentForTesting("UTC");
        window_ = Window::make(makeRect(100, 500, 400, 120), "Dates");
        other_window_ = Window::make(makeRect(100, 200, 400, 120), "Other dates");
        field_ = CVDateField::make(makeRect(10, 80, 380, 22));
        other_ = CVDateField::make(makeRect(10, 80, 380, 22));
        plain_ = TextField::make("", true);
        plain_->setFrame(makeRect(10, 10, 380, 22));
        field_->setTag(1);
        other_->setTag(2);
        window_->contentView()->addSubview(field_);
        window_->contentView()->addSubview(plain_);
        other_window_->contentView()->addSubview(other_);
        // The two fields form a closed loop, so Tab and Shift-Tab from the date field both lead to
        // the plain one.
        field_->setNextKeyView(plain_);
        plain_->setNextKeyView(field_);
        field_->setDelegate(delegate_);
        other_->setDelegate(delegate_);
        window_->makeKeyAndOrderFront();
    }
    // Undoes SetUp from the inside out: the pop-up closes first, then both windows give up their
    // first responder while they still exist, and the base class finishes last.
    void TearDown() override {
        popup().tearDownWindow();
        window_->makeFirstResponder(nullptr);
        other_window_->makeFirstResponder(nullptr);
        ns::Locale::setCurrentForTesting(std::nullopt);
        ns::TimeZone::setCurrentForTesting(std::nullopt);
        resetApplicationStateForTesting();
        CVTestEnvironment::TearDown();
    }
    static _CVDateCompletionWindowController& popup() { return *_CVDateCompletionWindowController::sharedController(); }
    static _CVAutocompletingDateTextView& editor() { return *_CVAutocompletingDateTextView::shared(); }
    // Gives each table row the same start. The field takes the focus before the shared editor is
    // emptied, and the recorded calls are dropped last, so anything reported during these steps is
    // not counted.
    void edit() {
        ASSERT_TRUE(window_->makeFirstResponder(field_));
        editor().setString("");
        delegate_->calls.clear();
    }
    // "<" Backspace, "v" Down, "^" Up, ">" Right, "[" Left, "\n" Return, "E" keypad Enter,
    // "\x1b" Escape, "\t" Tab; anything else is typed.
    static void keys(const std::string& keys) {
        // Goes byte by byte and sends a separate key event for each, so the field can react
        // between letters. Texts must be ASCII, and the characters used as codes, such as "v" and
        // "E", cannot be typed as letters.
        for (char c : keys) {
            switch (c) {
                case '<':
                    Driver::key("delete");
                    break;
                case 'v':
                    Driver::key("down");
                    break;
                case '^':
                    Driver::key("up");
                    break;
                case '>':
                    Driver::key("right");
                    break;
                case '[':
                    Driver::key("left");
                    break;
                case '\n':
                    Driver::key("return");
                    break;
                case 'E':
                    Driver::key("enter");
                    break;
                case '\x1b':
                    Driver::key("escape");
                    break;
                case '\t':
                    Driver::key("tab");
                    break;
                default:
                    Driver::type(std::string(1, c));
            }
        }
    }
    // Reading also clears the record, so each check sees only the calls made since the last one.
    std::string calls() {
        std::string s;
        for (const auto& x : delegate_->calls) s += (s.empty() ? "" : " | ") + x;
        delegate_->calls.clear();
        return s;
    }
    // The text with the selection shown as [selected] or | for the caret.
    static std::string shown() {
        std::string t = editor().string();
        Range r = editor().selectedRange();
        if (r.length == 0) return t.substr(0, r.location) + "|" + t.substr(r.location);
        // For "NOVEMBER" with location 1 and length 7 the result is N[OVEMBER]: the typed stem
        // stays outside the brackets and the suggested rest is inside.
        return t.substr(0, r.location) + "[" + t.substr(r.location, r.length) + "]" + t.substr(r.end());
    }
    static long row() { return popup().isDisplayingCompletions() ? popup().tableView()->selectedRow() : -1; }

    std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
    std::shared_ptr<Window> window_, other_window_;
    std::shared_ptr<CVDateField> field_, other_;
    std::shared_ptr<TextField> plain_;
};

// Completion rewrites the stem in the suggestion's letter case, and "nz", which matches nothing,
// brings back the typed one. Up and Down stop at the ends of the list, so seven Downs rest on row
// 4 of five. Return on a suggestion with a date reports that date; NOVEMBER has none and only
// gains a space. In "nvo" the text shows NOVEMBER but row 1 is NOW, and Return takes the row.
TEST_F(DateFieldTest, KeysTypedGiveTextPopUpAndReports) {
    struct Row {
        std::string keys;
        std::string shown;
        long row;  // -1: pop-up closed
        std::string calls;
    } rows[] = {
        {"n", "N[OVEMBER]", 0, ""},
        {"no", "NO[VEMBER]", 0, ""},
        {"nz", "nz|", -1, ""},
        {"n\x1b", "n|", -1, ""},
        {"no\x1b", "no|", -1, ""},
        {"n<", "|", -1, ""},
        {"ne<", "N[EXT WEEK]", 0, ""},
        {"n^", "N[OVEMBER]", 0, ""},
        {"nv", "N[EXT WEEK]", 1, ""},
        {"nvvvvvvv", "N[OW]", 4, ""},
        {"nvv^", "N[EXT WEEK]", 1, ""},
        {"nv\n", "NEXT WEEK|", -1, "one date 7"},
        {"nvE", "NEXT WEEK|", -1, "one date 7"},
        {"nv>", "NEXT WEEK|", -1, "one date 7"},
        {"n\n", "NOVEMBER |", -1, ""},
        // The selected row stays while typing writes the new first suggestion.
        {"nvo", "NO[VEMBER]", 1, ""},
        // A selected row past the narrowed list falls back to row 0.
        {"nvvvvo", "NO[VEMBER]", 0, ""},
        {"nvo\n", "NOW|", -1, "one date 0"},
        {"\n", "|", -1, "one parse ''"},
        {"nz\n", "nz|", -1, "one parse 'nz'"},
        {"nz[q", "nq|z", -1, ""},
        {"n[", "N|OVEMBER", -1, ""},
        {"tom\n", "TOMORROW|", -1, "one date 1"},
    };
    for (const Row& r : rows) {
        // Adds the keys to each failure message, since all rows run through the same checks.
        SCOPED_TRACE(r.keys);
        edit();
        keys(r.keys);
        EXPECT_EQ(shown(), r.shown);
        EXPECT_EQ(row(), r.row);
        // The event monitor must exist exactly as long as the pop-up is open; one left behind
        // would go on seeing events after it closed.
        EXPECT_EQ(popup().hasEventMonitor(), r.row >= 0);
        EXPECT_EQ(calls(), r.calls);
        // Some rows end with the pop-up open, which would otherwise carry over into the next one.
        popup().tearDownWindow();
    }
}

// Five suggestions make the pop-up scroll, and the two for "to" need only 38 points, so the height
// follows the list up to a limit.
TEST_F(DateFieldTest, PopUpWindowRowsAndHeight) {
    edit();
    keys("n");
    auto w = popup().completionWindow();
    ASSERT_TRUE(w);
    EXPECT_DOUBLE_EQ(w->alphaValue(), 0.85);
    EXPECT_EQ(w->level(), 101);
    EXPECT_DOUBLE_EQ(w->frame().size.width, 250);
    EXPECT_DOUBLE_EQ(w->frame().size.height, 85);  // five rows: four and a half show
    EXPECT_EQ(w->parentWindow(), window_);
    // Under the typed text: the editor's frame converted from its own coordinates to the screen,
    // the glyphs' x added, 2 points to the left and 2 points up.
    Rect frame = editor().frame();
    ASSERT_NE(frame.origin, (Point{0, 0})) << "the frame's origin must count";
    Rect rs = window_->convertRectToScreen(editor().convertRectToView(frame, nullptr));
    // Characters 0 to 8 are the whole of NOVEMBER, the text that completion has put into the
    // editor.
    Rect glyphs = editor().rectForCharacterRange({0, 8});
    EXPECT_DOUBLE_EQ(w->frame().origin.x, rs.origin.x + glyphs.origin.x - 2);
    // Screen y grows upwards and a window's origin is its lower edge, so the pop-up's own 85
    // points are taken off as well.
    EXPECT_DOUBLE_EQ(w->frame().origin.y, rs.origin.y - frame.size.height - 85 + 2);
    // The ellipsis marks a suggestion without a date, one that still needs more typing; its date
    // column is empty.
    EXPECT_EQ(popup().objectValueForTableColumn("completions", 0).string(), "NOVEMBER\u2026");
    EXPECT_EQ(popup().objectValueForTableColumn("objectValue", 0).string(), "");
    EXPECT_EQ(popup().objectValueForTableColumn("completions", 1).string(), "NEXT WEEK");
    AttributedString date = popup().objectValueForTableColumn("objectValue", 1);
    // Seven days after 18 November 2026, in the short American form that the fixture's locale
    // calls for.
    EXPECT_EQ(date.string(), "11/25/26");
    const TextAttributes& a = date.runs().front().attributes;
    EXPECT_EQ(a.paragraphStyle->alignment, TextAlignment::Right);
    EXPECT_EQ(*a.foregroundColor, Color::calibratedWhite(0.7));
    // Row 0 is selected and drawn in white, while the unselected row 1 is black.
    EXPECT_EQ(*popup().objectValueForTableColumn("completions", 0).runs().front().attributes.foregroundColor,
              Color::calibratedWhite(1));
    EXPECT_EQ(*popup().objectValueForTableColumn("completions", 1).runs().front().attributes.foregroundColor,
              Color::calibratedWhite(0));
    popup().tearDownWindow();

    edit();
    keys("to");
    ASSERT_TRUE(popup().completionWindow());
    EXPECT_DOUBLE_EQ(popup().completionWindow()->frame().size.height, 38);
}

// Leaving the field by Tab or by a click elsewhere drops the suggestion: the field's value stays
// empty and the delegate hears nothing. A click on a row accepts it, just as Return does.
TEST_F(DateFieldTest, TabClicksAndCommandKeysClose) {
    edit();
    keys("n\t");
    EXPECT_FALSE(popup().completionWindow());
    // While a text field is being edited the first responder is its editor, not the field itself.
    EXPECT_EQ(window_->firstResponder(), plain_->currentEditor());
    EXPECT_EQ(field_->stringValue(), "");
    EXPECT_EQ(calls(), "");

    // Without the pop-up too: Tab and Shift-Tab move the focus and parse nothing.
    for (const char* key : {"tab", "shift+tab"}) {
        SCOPED_TRACE(key);
        edit();
        keys("nz");
        Driver::key(key);
        EXPECT_EQ(window_->firstResponder(), plain_->currentEditor());
        EXPECT_EQ(field_->stringValue(), "");
        EXPECT_EQ(calls(), "");
    }

    edit();
    keys("n");
    // The nullptr view stands for the window, so the point is in the window coordinates that a
    // mouse event carries.
    sendEvent(Event::mouseEvent(EventType::LeftMouseDown, plain_->convertPointToView({5, 5}, nullptr), 0, window_));
    EXPECT_FALSE(popup().completionWindow());
    EXPECT_EQ(window_->firstResponder(), plain_->currentEditor());
    EXPECT_EQ(field_->stringValue(), "");
    EXPECT_EQ(calls(), "");

    edit();
    keys("n");
    Driver::key("cmd+a");
    EXPECT_FALSE(popup().completionWindow());
    EXPECT_EQ(calls(), "");

    edit();
    keys("n");
    auto table = popup().tableView();
    Rect row1 = table->rectOfRow(1);
    // Converted to the coordinates of the pop-up's own window, which is also the window the event
    // is sent to.
    Point inPopUp = table->convertPointToView({row1.midX(), row1.midY()}, nullptr);
    sendEvent(Event::mouseEvent(EventType::LeftMouseDown, inPopUp, 0, popup().completionWindow()));
    EXPECT_FALSE(popup().completionWindow());
    EXPECT_EQ(shown(), "NEXT WEEK|");
    EXPECT_EQ(calls(), "one date 7");
}

// Editing starts in the first field and moves to the second, so a report still tied to the former
// owner would read "one".
TEST_F(DateFieldTest, TwoFieldsShareOneEditor) {
    edit();
    other_window_->makeKeyAndOrderFront();
    ASSERT_TRUE(other_window_->makeFirstResponder(other_));
    EXPECT_EQ(other_->currentEditor(), _CVAutocompletingDateTextView::shared());
    keys("nv\n");
    EXPECT_EQ(calls(), "two date 7");
}

TEST_F(DateFieldTest, MarkedTextStaysOutOfTheStem) {
    edit();
    editor().setString("ab");
    editor().setSelectedRange({2, 0});
    // Marked text is what an input method is still composing. The "c" is placed after "ab" with
    // the caret behind it, yet the stem has to end at 2, where the composition begins.
    editor().setMarkedText("c", {1, 0});
    EXPECT_EQ(editor().completionRange().length, 2u);
    EXPECT_EQ(editor().completionStem(), "ab");
}

TEST_F(DateFieldTest, WithoutADelegateTheFieldStillEdits) {
    // Only the field loses its delegate. The fixture still holds the object, so edit() can go on
    // clearing its calls.
    field_->setDelegate(nullptr);
    edit();
    keys("n\n");
    EXPECT_EQ(shown(), "n|");
    EXPECT_FALSE(popup().completionWindow());
    // With nobody to ask, the answer is false, the same as from a delegate that cannot read the
    // text.
    EXPECT_FALSE(field_->askDelegateToParseText("x"));
}

}  // namespace
