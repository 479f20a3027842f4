/*
 * Splits typed text between a plain edit and the start of a completion. Typed text goes through
 * insertText_replacementRange: while the shared pop-up shows its list, or with the insertion point
 * inside the text, it ends in plainInsert. At the end of the text the stem plus the new characters
 * goes to the pop-up, which asks back through getCompletionsForStem and writes the result itself.
 * A chosen suggestion returns through chooseCompletion, which replaces the typed part and reports
 * its date.
 */
#include "src/controls/_CVAutocompletingDateTextView.h"

#include "platform/appkit/Window.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/_CVDateCompletionWindowController.h"

using namespace appkit;

namespace {
_CVDateCompletionWindowController& popup() { return *_CVDateCompletionWindowController::sharedController(); }
}  // namespace

objc::Class _CVAutocompletingDateTextView::cls() {
    static objc::Class cls = objc::ClassBuilder("_CVAutocompletingDateTextView", TextView::cls())
                                 .instancesAre<_CVAutocompletingDateTextView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<_CVAutocompletingDateTextView> _CVAutocompletingDateTextView::shared() {
    static auto* editor = new std::shared_ptr<_CVAutocompletingDateTextView>([] {
        auto e = objc::createInstance<_CVAutocompletingDateTextView>(cls());
        e->setFieldEditor(true);
        e->setFont(Font::systemFontOfSize(11));
        return e;
    }());
    return *editor;
}

_CVAutocompletingDateTextView::_CVAutocompletingDateTextView(objc::Class cls) : TextView(cls) {}

std::shared_ptr<CVDateField> _CVAutocompletingDateTextView::field() const {
    // Null when the client is no CVDateField; the callers test for that before they use the field
    // or its delegate.
    return std::dynamic_pointer_cast<CVDateField>(fieldEditorClient());
}

std::vector<DateSuggestion> _CVAutocompletingDateTextView::getCompletionsForStem(const std::string& stem) const {
    auto f = field();
    auto d = f ? f->delegate() : nullptr;
    return d ? d->autocompletingDateField_completionsForSubstring(*f, stem) : std::vector<DateSuggestion>{};
}

Range _CVAutocompletingDateTextView::completionRange() const {
    // Unconfirmed input-method text never joins the stem.
    if (hasMarkedText()) return {0, std::min(markedRange().location, length())};
    return {0, length()};
}

std::string _CVAutocompletingDateTextView::completionStem() const {
    return substringWithRange(string(), completionRange());
}

void _CVAutocompletingDateTextView::plainInsert(const std::string& text, Range range) {
    // A range without a usable start is left to the base class. The qualified call matters: this
    // class's own insertText would lead back here.
    if (range.location == NotFound || range.location > length()) return TextView::insertText(text);
    // The start is within the text by now, so the subtraction cannot wrap: {3, 10} in a text of 5
    // becomes {3, 2}.
    range.length = std::min(range.length, length() - range.location);
    replaceCharactersInRange(range, typingAttributedString(text));
    setSelectedRange({range.location + ns::utf16Length(text), 0});
}

void _CVAutocompletingDateTextView::chooseCompletion(const DateSuggestion& suggestion, size_t index) {
    size_t end = selectedRange().end();
    // Covers the typed part and the selected tail: index 4 with selection {6, 5} ends at 11 and
    // gives {4, 7}. A selection ending before the index gives an empty range, not a wrapped
    // length.
    Range replaced{index, end >= index ? end - index : 0};
    auto f = field();
    if (suggestion.representedDate) {
        plainInsert(suggestion.displayString, replaced);
        auto d = f ? f->delegate() : nullptr;
        if (d) d->autocompletingDateField_didCompleteDate(*f, *suggestion.representedDate);
    } else {
        plainInsert(suggestion.displayString + " ", replaced);
    }
}

void _CVAutocompletingDateTextView::insertText_replacementRange_andBeginCompletion(const std::string& text, Range range,
                                                                                   bool begin) {
    Range sel = selectedRange();
    if (!begin || popup().isDisplayingCompletions() || sel.location == NotFound) return plainInsert(text, range);
    // Only a bare insertion point at the end qualifies; a selection that merely reaches the end
    // starts earlier and is replaced plainly.
    if (sel.location == length()) {
        // The pop-up writes the first suggestion, or the new stem, from the completion index on.
        auto keep = shared_from_this();
        // The new text is not inserted first: with "tom" in the field and "o" typed, the pop-up
        // gets the stem "tomo" and writes from position 0 over what is there.
        popup().displayCompletionsForStem(completionStem() + text, *this, completionRange());
        return;
    }
    plainInsert(text, range.location == NotFound ? sel : range);
}

void _CVAutocompletingDateTextView::insertText_replacementRange(const std::string& text, Range range) {
    if (popup().isDisplayingCompletions()) return plainInsert(text, range);
    insertText_replacementRange_andBeginCompletion(text, range, true);
}

void _CVAutocompletingDateTextView::insertText(const std::string& text) {
    // Marked text comes before the selection, so a confirmed composition replaces its own
    // provisional characters.
    insertText_replacementRange(text, hasMarkedText() ? markedRange() : selectedRange());
}

bool _CVAutocompletingDateTextView::handleCommand(const std::string& selector) {
    if (selector == "insertTab:" || selector == "insertBacktab:") {
        auto f = field();
        auto w = f ? f->window() : nullptr;
        // The command counts as handled even without a field or window, so the base class does not
        // get the tab.
        if (w) w->makeFirstResponder(selector == "insertTab:" ? f->nextValidKeyView() : f->previousValidKeyView());
        return true;
    }
    if (selector == "insertNewline:") {
        if (auto f = field()) f->askDelegateToParseText(string());
        return true;
    }
    return TextView::handleCommand(selector);
}
