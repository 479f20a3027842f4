/*
 * Runs one completion session between a date field's editor and the suggestion list.
 * displayCompletionsForStem opens the session, then handleEvent feeds keys through the key
 * interpretation into insertText and handleCommand, which change the stem, fetch suggestions again
 * and rewrite the text through displayCompletion. The session rests on completionIndex_, where the
 * completed text starts, completionStem_, what the user typed, and completions_, the rows on show.
 * The field's text from the index to the end of the selection belongs to the session and is
 * replaced as a whole.
 */
#include "src/controls/_CVDateCompletionWindowController.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Text.h"
#include "platform/foundation/CollationSearch.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/_CVAutocompletingDateTextView.h"

using namespace appkit;

objc::Class _CVDateCompletionWindow::cls() {
    static objc::Class cls = objc::ClassBuilder("_CVDateCompletionWindow", Window::cls())
                                 .instancesAre<_CVDateCompletionWindow>()
                                 .registerClass();
    return cls;
}

objc::Class _CVDateCompletionTableView::cls() {
    static objc::Class cls = objc::ClassBuilder("_CVDateCompletionTableView", TableView::cls())
                                 .instancesAre<_CVDateCompletionTableView>()
                                 .registerClass();
    return cls;
}

objc::Class _CVDateCompletionWindowController::cls() {
    using C = _CVDateCompletionWindowController;
    // Registered once, on the first call. The selectors let messages sent by name reach the C++
    // members.
    static objc::Class cls =
        objc::ClassBuilder("_CVDateCompletionWindowController", Responder::cls())
            .instancesAre<C>()
            .method("tableViewClicked:", [](C* self, objc::Object* sender) { self->tableViewClicked(sender); })
            .method("tableAction:", [](C* self, objc::Object* sender) { self->tableAction(sender); })
            .method("noResponderFor:", [](C* self, objc::Object* sender) { self->noResponderFor(sender); })
            .registerClass();
    return cls;
}

std::shared_ptr<_CVDateCompletionWindowController> _CVDateCompletionWindowController::sharedController() {
    // Held through a pointer that is never deleted, so the controller is not destroyed with the
    // other statics at exit.
    static auto* shared = new std::shared_ptr<_CVDateCompletionWindowController>(
        objc::createInstance<_CVDateCompletionWindowController>(cls()));
    return *shared;
}

_CVDateCompletionWindowController::_CVDateCompletionWindowController(objc::Class cls)
    : CVCompletionWindowController(cls) {}

void _CVDateCompletionWindowController::setupWindow() {
    const Rect content = makeRect(0, 0, 250, 100);
    auto window = objc::createInstance<_CVDateCompletionWindow>(_CVDateCompletionWindow::cls());
    window->setFrame(content);
    window->setStyleMask(WindowStyleMaskBorderless);

    auto table = objc::createInstance<_CVDateCompletionTableView>(_CVDateCompletionTableView::cls());
    table->setFrame(content);
    table->setAutoresizingMask(ViewWidthSizable | ViewHeightSizable);
    table->addTableColumn({"completions", "", content.size.width - 100});
    table->addTableColumn({"objectValue", "", 95});
    // The table keeps these closures and the controller keeps the table, so a strong pointer here
    // would tie both into a cycle that is never freed.
    std::weak_ptr<_CVDateCompletionWindowController> weak =
        std::static_pointer_cast<_CVDateCompletionWindowController>(shared_from_this());
    table->stringValue = [weak](const TableColumn& column, long row) {
        auto self = weak.lock();
        return self ? self->objectValueForTableColumn(column.identifier, row).string() : std::string();
    };
    table->cellDrawer = [weak](const TableColumn& column, long row, const Rect& cell) {
        auto self = weak.lock();
        auto* context = GraphicsContext::current();
        if (!self || !context) return;
        // The date column keeps its width: when the scroller narrows the list, the text column gives
        // way, so the date stays whole beside the scroller.
        Rect r = cell;
        // The amount over is how far the cell reaches past the visible right edge: a cell ending
        // at 248 with the edge at 233 gives 15. Zero or less leaves the cell as it is.
        if (auto clip = std::dynamic_pointer_cast<ClipView>(self->table_->superview()))
            if (double over = r.maxX() - clip->documentVisibleRect().maxX(); over > 0) {
                if (column.identifier == "objectValue")
                    r.origin.x -= over;
                else
                    r.size.width = std::max(0.0, r.size.width - over);
            }
        // The line in the middle of its row, so that a row lower than the line still shows its
        // letters whole.
        const AttributedString text = self->objectValueForTableColumn(column.identifier, row);
        // The font is needed only to find the height of the line; text that is empty or carries no
        // font is measured as 12 pt system text.
        const Font font = !text.runs().empty() && text.runs().front().attributes.font
                              ? *text.runs().front().attributes.font
                              : Font::systemFontOfSize(12);
        context->drawString(text, lineRectCentredIn(r, font, context->isFlipped()));
    };
    setUpWindow(window, table, content);
}

AttributedString _CVDateCompletionWindowController::objectValueForTableColumn(const std::string& column,
                                                                              long row) const {
    // Deleting a character replaces completions_ before the table reloads, so the table may still
    // ask for a row of the longer old list. Such a row comes out empty instead of being read past
    // the end.
    if (row < 0 || row >= numberOfRowsInTableView()) return {};
    const DateSuggestion& s = completions_[row];
    TextAttributes a;
    if (column == "completions") {
        bool selected = table_ && table_->selectedRowIndexes().count(row);
        a.foregroundColor = Color::calibratedWhite(selected ? 1 : 0);
        return AttributedString(s.displayString + (s.representedDate ? "" : "\u2026"), a);
    }
    if (column == "objectValue" && s.representedDate) {
        a.foregroundColor = Color::calibratedWhite(0.7);
        a.paragraphStyle = ParagraphStyle{TextAlignment::Right};
        // Made for the locale in force, so a change of locale shows at once.
        return AttributedString(ns::shortDateText(*s.representedDate, ns::Locale::current(), ns::TimeZone::current()),
                                a);
    }
    return {};
}

// The part of the text the session owns: typed characters plus the selected tail. With index 0 and
// "tomorrow" shown for "tom", the selection is {3, 5} and the result {0, 8}. If the selection ends
// before the index the length is 0, since the unsigned difference would wrap.
Range _CVDateCompletionWindowController::replacedRange(const _CVAutocompletingDateTextView& editor) const {
    size_t end = editor.selectedRange().end();
    return {completionIndex_, end >= completionIndex_ ? end - completionIndex_ : 0};
}

void _CVDateCompletionWindowController::displayCompletionsForStem(const std::string& stem,
                                                                  _CVAutocompletingDateTextView& editor, Range range) {
    auto keep = shared_from_this();
    // Only the start of the range is kept; the end is read from the selection at each replacement,
    // because the text grows and shrinks during the session.
    completionIndex_ = range.location;
    completionStem_ = stem;
    textView_ = std::static_pointer_cast<_CVAutocompletingDateTextView>(editor.shared_from_this());
    completions_ = editor.getCompletionsForStem(stem);
    // The window has to exist before displayCompletion, which sizes and shows it, and the monitor
    // starts last, when there is a list for it to serve.
    if (!completions_.empty() && !window_) {
        setupWindow();
        table_->reloadData();
        displayCompletion(completions_.front(), editor);
        startMonitoring(kMonitorMask);
        return;
    }
    tearDownWindow();
    // The stem goes in as an undated suggestion. It matches itself in full, so nothing stays
    // selected and the insertion point ends up behind it.
    displayCompletion(DateSuggestion::dateSuggestionWithDisplayString(stem, std::nullopt), editor);
}

void _CVDateCompletionWindowController::displayCompletion(const DateSuggestion& suggestion,
                                                          _CVAutocompletingDateTextView& editor) {
    const std::string& display = suggestion.displayString;
    if (display.empty()) return;
    // The match ignores case and accents and may lie inside the suggestion. For "next tuesday" and
    // the stem "tue" it is {5, 3}: of the 12 units the last 4 are selected, starting 8 after the
    // index. Without a match the selection is left as the replacement made it.
    auto found = ns::findIgnoringCaseAndDiacritics(display, completionStem_);
    editor.replaceCharactersInRange(replacedRange(editor), editor.typingAttributedString(display));
    size_t total = ns::utf16Length(display);
    if (found) {
        size_t from = std::min(found->location + found->length, total);
        editor.setSelectedRange({completionIndex_ + from, total - from});
    }
    if (!window_) return;
    Rect editorFrame = editor.frame();
    // The frame, though it lies in the superview's coordinates, is converted from the editor's own:
    // the pop-up's offsets below are measured against that rectangle.
    Rect rs = editor.convertRectToView(editorFrame, nullptr);
    // The conversion to a null view gives window coordinates; without a window they are used
    // unchanged.
    if (auto w = editor.window()) rs = w->convertRectToScreen(rs);
    Rect glyphs = editor.rectForCharacterRange({completionIndex_, total});
    // Three rows give 57 pt; five would need 95 and are held to 85, so the list scrolls from the
    // fifth row on.
    double height = std::min(kRowPitch * numberOfRowsInTableView(), kMaxHeight);
    // Set at each display, since the number of rows and with it the height changes as the stem
    // does. Screen coordinates grow upwards, so the list's own height is subtracted to get its
    // lower left corner.
    window_->setFrame(makeRect(rs.origin.x + glyphs.origin.x - 2, rs.origin.y - editorFrame.size.height - height + 2,
                               window_->frame().size.width, height));
    // Applies to the first display only; later ones keep the row the user has moved to.
    if (!window_->isVisible()) {
        table_->selectRowIndexes({0}, false);
        orderFrontOver(editor);
    }
}

void _CVDateCompletionWindowController::chooseCompletion(const DateSuggestion& suggestion,
                                                         _CVAutocompletingDateTextView& editor) {
    editor.chooseCompletion(suggestion, completionIndex_);
}

void _CVDateCompletionWindowController::tearDownWindow() { closeWindow(); }

void _CVDateCompletionWindowController::chooseSelectedRow() {
    // Without a table the row is -1: nothing is chosen, but the session still ends.
    long row = table_ ? table_->selectedRow() : -1;
    auto editor = textView();
    // The suggestion is passed as a reference into completions_, so it is put into the text before
    // the list is torn down.
    if (editor && row >= 0 && row < numberOfRowsInTableView()) chooseCompletion(completions_[row], *editor);
    tearDownWindow();
}

void _CVDateCompletionWindowController::selectRow(long row) {
    // Rows beyond either end are refused, so the selection stops at the first and last row and
    // does not wrap round.
    if (row < 0 || row >= numberOfRowsInTableView()) return;
    Rect r = table_->rectOfRow(row);
    if (auto clip = std::dynamic_pointer_cast<ClipView>(table_->superview())) clip->scrollRectToVisible(r);
    table_->selectRowIndexes({row}, false);
}

void _CVDateCompletionWindowController::insertText(const std::string& text) {
    auto keep = shared_from_this();
    auto editor = textView();
    if (!editor || !window_) return;
    // The typed text goes into the stem, not into the field; displayCompletion then rewrites the
    // field from the new stem.
    completionStem_ += text;
    completions_ = editor->getCompletionsForStem(completionStem_);
    table_->reloadData();
    if (completions_.empty()) {
        // No suggestion is left: the stem replaces the last one in the text, so the user keeps
        // exactly what was typed.
        displayCompletion(DateSuggestion::dateSuggestionWithDisplayString(completionStem_, std::nullopt), *editor);
        tearDownWindow();
        return;
    }
    displayCompletion(completions_.front(), *editor);
    // The reload drops a selected row past the new end; a row stays selected while the list shows.
    if (table_->selectedRow() < 0) table_->selectRowIndexes({0}, false);
}

bool _CVDateCompletionWindowController::handleCommand(const std::string& selector) {
    auto keep = shared_from_this();
    auto editor = textView();
    if (!editor || !window_) return true;
    long row = table_->selectedRow();
    if (selector == "cancelOperation:") {
        // Escape takes back the whole suggestion, including its spelling of the typed part, and
        // leaves the insertion point behind the stem.
        editor->replaceCharactersInRange(replacedRange(*editor), editor->typingAttributedString(completionStem_));
        editor->setSelectedRange({completionIndex_ + ns::utf16Length(completionStem_), 0});
        tearDownWindow();
    } else if (selector == "moveDown:" || selector == "moveDownAndModifySelection:") {
        selectRow(row + 1);
    } else if (selector == "moveUp:" || selector == "moveUpAndModifySelection:") {
        selectRow(row - 1);
    } else if (selector == "moveRight:") {
        chooseSelectedRow();
    } else if (selector == "deleteBackward:") {
        if (completionStem_.empty()) return true;
        std::u16string stem = ns::utf8ToUtf16(completionStem_);
        stem.pop_back();
        completionStem_ = ns::utf16ToUtf8(stem);
        // While some stem is left, the selected suggestion stays in the text and only its selected
        // tail grows: with "tomorrow", going from "tomo" to "tom" selects 5 units instead of 4.
        if (row >= 0 && row < numberOfRowsInTableView() && !completionStem_.empty()) {
            // A copy, because the next statement replaces the list this element lives in.
            DateSuggestion kept = completions_[row];
            completions_ = editor->getCompletionsForStem(completionStem_);
            displayCompletion(kept, *editor);
            table_->reloadData();
            if (table_->selectedRow() < 0) table_->selectRowIndexes({0}, false);
        } else {
            // Empty text over the owned range removes the typed part and the tail together.
            // Passing false makes it a plain edit that cannot start a new completion.
            editor->insertText_replacementRange_andBeginCompletion("", replacedRange(*editor), false);
            tearDownWindow();
        }
    } else {
        // The list closes first, so the editor carries out the command with the session over and
        // the shown text in place.
        tearDownWindow();
        editor->doCommandBySelector(selector);
    }
    return true;
}

// Returning the event lets it go on to its window; returning null consumes it.
std::shared_ptr<Event> _CVDateCompletionWindowController::handleEvent(std::shared_ptr<Event> event) {
    auto keep = shared_from_this();
    if (!window_) return event;
    // The mask admits mouse downs besides keys. A click in the list goes on to the table; one
    // elsewhere ends the session and still acts where it landed.
    if (event->type() != EventType::KeyDown) {
        if (event->window() == window_) return event;
        tearDownWindow();
        return event;
    }
    if (event->modifierFlags() & EventModifierFlagCommand) {
        tearDownWindow();
        return event;
    }
    // Caught by key code, before interpretation: as a command, Return would reach the last branch
    // of handleCommand, which closes the list without choosing.
    if (event->keyCode() == KeyCode::Return || event->keyCode() == KeyCode::KeypadEnter) {
        chooseSelectedRow();
        return nullptr;
    }
    // Comes back into this object as insertText or handleCommand; the key is consumed whatever
    // they do with it.
    interpretKeyEvents(*event);
    return nullptr;
}
