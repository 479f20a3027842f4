/*
 * Runs the completion list of a token field, drawing each row as the token it would become.
 * displayCompletionsForStem opens, refills or closes the list for a stem, and displayCompletion
 * puts the best completion into the text with the untyped tail selected. While the list is open,
 * handleEvent takes the keys that choose or move and hands other typing to the editor. rawStem_
 * holds the characters as typed, so the text can be put back; tearDownWindow clears it, so it must
 * be used before that call.
 */
#include "src/controls/_CVTokenCompletionWindowController.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/CollationSearch.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/_CVTokenTextAttachment.h"
#include "src/controls/_CVTokenTextView.h"
#include "src/foundation/settings/CVLogger.h"

using namespace appkit;

// ---- The table ---------------------------------------------------------------------------------------

objc::Class _CVTokenCompletionTableView::cls() {
    static objc::Class cls = objc::ClassBuilder("_CVTokenCompletionTableView", TableView::cls())
                                 .instancesAre<_CVTokenCompletionTableView>()
                                 .registerClass();
    return cls;
}

void _CVTokenCompletionTableView::reloadData() {
    // The base class reloads first, so the height below is worked out from the new number of rows.
    TableView::reloadData();
    resetWindowFrame();
}

void _CVTokenCompletionTableView::resetWindowFrame() {
    auto w = window();
    if (!w) return;
    // At most ten rows are shown at once; a longer list scrolls.
    long rows = std::min(rowCount(), 10L);
    double height = rows * (rowHeight() + intercellSpacing().height);
    Rect f = w->frame();
    // Keeps the top edge in place, as the list hangs below the text: a frame at y 100 and 60 high
    // has its top at 160, and at a new height of 40 it moves to y 120.
    w->setFrame(makeRect(f.origin.x, f.maxY() - height, f.size.width, height));
    if (auto content = w->contentView()) content->setNeedsDisplay();
}

// ---- The controller ----------------------------------------------------------------------------------

objc::Class _CVTokenCompletionWindowController::cls() {
    using C = _CVTokenCompletionWindowController;
    static objc::Class cls =
        objc::ClassBuilder("_CVTokenCompletionWindowController", "NSObject")
            .instancesAre<C>()
            .method("tableViewClicked:", [](C* self, objc::Object* sender) { self->tableViewClicked(sender); })
            .method("tableAction:", [](C* self, objc::Object* sender) { self->tableAction(sender); })
            .method("noResponderFor:", [](C*, objc::Object*) {})
            .registerClass();
    return cls;
}

std::shared_ptr<_CVTokenCompletionWindowController> _CVTokenCompletionWindowController::sharedController() {
    // Never deleted, so the controller is still there while other statics are destroyed at exit.
    static auto* shared = new std::shared_ptr<_CVTokenCompletionWindowController>(
        objc::createInstance<_CVTokenCompletionWindowController>(cls()));
    return *shared;
}

_CVTokenCompletionWindowController::_CVTokenCompletionWindowController(objc::Class cls)
    : CVCompletionWindowController(cls) {}

void _CVTokenCompletionWindowController::insertText(const std::string& text) {
    // Characters add up while the list is open; without a list they start a new stem, so nothing
    // from an earlier session carries over.
    if (window_)
        rawStem_ += text;
    else
        rawStem_ = text;
}

void _CVTokenCompletionWindowController::setupWindow() {
    auto window = Window::make(makeRect(0, 0, 200, 100), WindowStyleMaskBorderless, "");
    auto table = objc::createInstance<_CVTokenCompletionTableView>(_CVTokenCompletionTableView::cls());
    table->setFrame(makeRect(0, 0, 200, 100));
    table->addTableColumn({"completions", "", 200});
    table->setAutoresizingMask(ViewWidthSizable | ViewHeightSizable);
    // Weak, because the controller holds the table and the table holds these closures; a strong
    // pointer would keep all of them alive for good.
    std::weak_ptr<_CVTokenCompletionWindowController> weak =
        std::static_pointer_cast<_CVTokenCompletionWindowController>(shared_from_this());
    table->stringValue = [weak](const TableColumn&, long row) {
        auto self = weak.lock();
        return self && row >= 0 && row < self->numberOfRowsInTableView() ? self->completions_[row] : std::string();
    };
    // Each row shows its completion drawn as a token, with the delegate's colour and style.
    table->cellDrawer = [weak](const TableColumn&, long row, const Rect& cell) {
        auto self = weak.lock();
        auto editor = self ? self->textView() : nullptr;
        auto* context = GraphicsContext::current();
        if (!editor || !context || row < 0 || row >= self->numberOfRowsInTableView()) return;
        AttributedString token = editor->tokenForString(self->completions_[row]);
        auto attachment = token.runs().empty() ? nullptr : token.runs().front().attachment;
        // The cast is unchecked and relies on tokenForString giving its attachment a
        // _CVTokenTextAttachmentCell. A token without attachment, cell or image leaves the row
        // blank.
        auto image = attachment && attachment->attachmentCell()
                         ? std::static_pointer_cast<_CVTokenTextAttachmentCell>(attachment->attachmentCell())->image()
                         : nullptr;
        if (!image) return;
        Size s = image->size();
        // Drawn at its own size, 2 pt in from the left and centred in height: an image 16 high in
        // a row of 20 gets 2 pt above and below.
        context->drawImage(
            *image, makeRect(cell.origin.x + 2, cell.origin.y + (cell.size.height - s.height) / 2, s.width, s.height));
    };
    setUpWindow(window, table, makeRect(0, 0, 200, 100));
}

// Answers whether a list is open afterwards. With no completions and no open list the text is left
// untouched.
bool _CVTokenCompletionWindowController::displayCompletionsForStem(const std::string& stem, _CVTokenTextView& editor,
                                                                   Range range) {
    completionIndex_ = range.location;
    completionStem_ = stem;
    textView_ = std::static_pointer_cast<_CVTokenTextView>(editor.shared_from_this());
    completions_ = editor.getCompletionsForStem(completionStem_);
    if (!completions_.empty() && window_) {
        table_->reloadData();
        // Each new stem moves the selection back to the first row, the completion that goes into
        // the text.
        table_->selectRowIndexes({0}, false);
        displayCompletion(completions_.front(), editor);
    } else if (!completions_.empty()) {
        openWindow(editor);
    } else if (window_) {
        // The typed characters go back in before the teardown, which empties rawStem_.
        editor.replaceCharactersInRange(editor.rangeForCompletion(), rawStem_);
        tearDownWindow();
    }
    return window_ != nullptr;
}

void _CVTokenCompletionWindowController::placeWindow(_CVTokenTextView& editor) {
    Rect text = editor.firstRectForCharacterRange(editor.rangeForCompletion());
    // Puts the top of the list 5 pt below the text. This point also decides which screen's bounds
    // apply.
    Point lowered{text.origin.x, text.origin.y - 5};
    // Off every screen, the main screen's visible frame still bounds the pop-up.
    Rect visible = Screen::mainScreen().visibleFrame;
    for (const Screen& screen : Screen::screens())
        if (screen.visibleFrame.contains(lowered)) {
            visible = screen.visibleFrame;
            break;
        }
    // Moves the list left when it would cross the right edge: text at x 1400 on a screen ending at
    // 1440 puts a list 200 wide at 1240.
    double x = std::min(text.origin.x, visible.maxX() - window_->frame().size.width);
    Rect f = window_->frame();
    window_->setFrameOrigin({x, lowered.y - f.size.height});
}

void _CVTokenCompletionWindowController::openWindow(_CVTokenTextView& editor) {
    setupWindow();
    // Reloading also fits the window's height to the rows, which has to happen before placeWindow
    // reads the frame.
    table_->reloadData();
    orderFrontOver(editor);
    table_->selectRowIndexes({0}, false);
    displayCompletion(completions_.front(), editor);
    // Placed once the completion is in the text: the run's rectangle is then that of the text shown.
    placeWindow(editor);
    startMonitoring(eventMaskFromType(EventType::KeyDown) | eventMaskFromType(EventType::LeftMouseDown) |
                    eventMaskFromType(EventType::RightMouseDown));
}

void _CVTokenCompletionWindowController::displayCompletion(const std::string& completion, _CVTokenTextView& editor) {
    editor.replaceCharactersInRange(editor.rangeForCompletion(), completion);
    if (!completionStem_.empty()) {
        // The stem is looked for as it stands, ignoring case and accents. If that fails it is
        // tried without the characters at its ends that are neither letters nor digits, so "#gro"
        // still matches "Groceries". If both fail, no selection is set here.
        std::string matched = completionStem_;
        auto found = ns::findIgnoringCaseAndDiacritics(completion, matched);
        if (!found) {
            std::u16string trimmed =
                ns::trimmingCharacters(ns::utf8ToUtf16(completionStem_), ns::CharacterSet::alphanumerics().inverted());
            matched = ns::utf16ToUtf8(trimmed);
            found = ns::findIgnoringCaseAndDiacritics(completion, matched);
        }
        if (found) {
            size_t n = ns::utf16Length(matched), total = ns::utf16Length(completion);
            // Counted from the part that matched, not from the whole stem: "gro" in "Groceries"
            // gives 3 of 9 units, so the last 6 are selected and the next typed character replaces
            // them.
            size_t typed = std::min(found->location + n, total);
            editor.setSelectedRange({completionIndex_ + typed, total - typed});
        }
    }
    if (window_ && !window_->isVisible()) {
        table_->selectRowIndexes({0}, false);
        // Shown again: under the typed text, as when it opened.
        placeWindow(editor);
        orderFrontOver(editor);
    }
}

void _CVTokenCompletionWindowController::chooseCompletion(const std::string& completion, _CVTokenTextView& editor) {
    editor.insertTokenForText_replacementRange(completion, editor.rangeForCompletion());
}

void _CVTokenCompletionWindowController::chooseSelectedRow() {
    long row = table_ ? table_->selectedRow() : -1;
    auto editor = textView();
    if (editor && row >= 0 && row < numberOfRowsInTableView()) {
        chooseCompletion(completions_[row], *editor);
    } else {
        // Reached without an editor or a selected row; the text stays as it is and the list still
        // closes.
        CVLogAlways("Invalid Selected Row");
    }
    tearDownWindow();
}

void _CVTokenCompletionWindowController::moveSelection(long delta) {
    long row = table_->selectedRow(), next = row + delta;
    // A step past either end is ignored, so the selection does not wrap round.
    if (next < 0 || next >= numberOfRowsInTableView()) return;
    Rect r = table_->rectOfRow(next);
    if (auto clip = std::dynamic_pointer_cast<ClipView>(table_->superview())) {
        Rect visible = clip->documentVisibleRect();
        // Scrolls only for a row that is partly or wholly out of view, so the list stays still
        // while the selection moves among visible rows.
        if (r.origin.y < visible.origin.y || r.maxY() > visible.maxY()) clip->scrollRectToVisible(r);
    }
    table_->selectRowIndexes({next}, false);
}

std::shared_ptr<Event> _CVTokenCompletionWindowController::handleEvent(std::shared_ptr<Event> event) {
    auto keep = shared_from_this();
    auto editor = textView();
    // An event handed back goes on to its window; null means it was consumed here.
    if (!window_ || !editor) return event;
    if (event->type() != EventType::KeyDown) {
        if (event->window() == window_) return event;
        // A click elsewhere: the typed text comes back, and the click still acts.
        size_t end = editor->selectedRange().end();
        // Replaces typed part and selected tail together. The test keeps the unsigned difference
        // from wrapping when the selection ends before the completion.
        if (end >= completionIndex_)
            editor->replaceCharactersInRange({completionIndex_, end - completionIndex_}, rawStem_);
        tearDownWindow();
        return event;
    }
    if (event->modifierFlags() & EventModifierFlagCommand) {
        tearDownWindow();
        return event;
    }
    switch (event->keyCode()) {
        case KeyCode::Return:
        case KeyCode::KeypadEnter:
            chooseSelectedRow();
            return nullptr;
        case KeyCode::Tab: {
            // Taken before the choice, so that the Tab reaches this window even if choosing
            // changes where the editor is.
            auto parent = editor->window();
            chooseSelectedRow();
            // Sent on once the list is closed: one press takes the completion and still acts as
            // Tab.
            if (parent) parent->sendEvent(*event);
            return nullptr;
        }
        case KeyCode::Escape:
            // Handed to the editor whole; neither the text nor the list is changed at this point.
            editor->abandonCompletion();
            return nullptr;
        case KeyCode::DownArrow:
            moveSelection(1);
            return nullptr;
        case KeyCode::UpArrow:
            moveSelection(-1);
            return nullptr;
        case KeyCode::Delete:
        case KeyCode::ForwardDelete:
            // Marked text is accepted as ordinary text first; the key then falls through to the
            // editor like other typing.
            if (editor->hasMarkedText()) editor->unmarkText();
            break;
        default:
            break;
    }
    std::u16string chars = ns::utf8ToUtf16(event->characters());
    // Only the first character is tested. If the set holds a comma, typing one takes the selected
    // row, and the comma itself does not enter the text.
    if (!chars.empty() && tokenizingCharacterSet_.contains(chars[0])) {
        chooseSelectedRow();
        return nullptr;
    }
    // Typing goes on in the editor.
    editor->keyDown(*event);
    // The editor has already had the key; passing the event on would deliver it a second time.
    return nullptr;
}

void _CVTokenCompletionWindowController::tearDownWindow() {
    closeWindow();
    // The table goes too, so the next session builds a new one in setupWindow; until then
    // chooseSelectedRow finds no table and takes the row as -1.
    if (table_) table_->removeFromSuperview();
    table_.reset();
    completionStem_.clear();
    rawStem_.clear();
}
