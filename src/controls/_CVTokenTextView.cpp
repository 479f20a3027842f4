/*
 * Edits the content of a token field: attachments, which are the finished tokens, mixed with plain
 * text still being typed. Typed text goes to the shared completion pop-up, which keeps it as the
 * raw stem and may write a completion into the run around the caret. A tokenizing character,
 * Return, a move left out of a run or the loss of focus turns plain text into a token, unless the
 * field refuses it. The editor is shared as well, so field() is looked up at each use to find whom
 * it serves.
 */
#include "src/controls/_CVTokenTextView.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/_CVTokenCompletionWindowController.h"
#include "src/controls/_CVTokenTextAttachment.h"
#include "src/foundation/settings/CVPluginBundle.h"

using namespace appkit;

namespace {
_CVTokenCompletionWindowController& tokenTextViewPopup() {
    return *_CVTokenCompletionWindowController::sharedController();
}

// The start of the composed character sequence before a UTF-16 index.
size_t previousCharacterStart(const std::string& text, size_t index) {
    // Text is stored as UTF-8 but indexed in UTF-16 units, hence the conversions. In an "a"
    // followed by an emoji of two units, index 3 is byte 5; the loop passes the continuation bytes
    // 4, 3 and 2 and stops at byte 1, which is index 1, so a surrogate pair is not split.
    size_t byte = utf8OffsetOfUtf16Index(text, index);
    if (byte == 0) return 0;
    do --byte;
    while (byte > 0 && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80);
    return utf16IndexOfUtf8Offset(text, byte);
}
}  // namespace

objc::Class _CVTokenTextView::cls() {
    // The static makes the registration happen once. pasteTokens: has to be registered here
    // because the context menu item sends it by selector to this view.
    static objc::Class cls =
        objc::ClassBuilder("_CVTokenTextView", TextView::cls())
            .instancesAre<_CVTokenTextView>()
            .method("pasteTokens:", [](_CVTokenTextView* self, objc::Object*) { self->pasteTokens(); })
            .registerClass();
    return cls;
}

std::shared_ptr<_CVTokenTextView> _CVTokenTextView::shared() {
    // The pointer is held on the heap and not deleted, so the editor is not destroyed among the
    // static objects at exit.
    static auto* editor = new std::shared_ptr<_CVTokenTextView>([] {
        auto e = objc::createInstance<_CVTokenTextView>(cls());
        e->setFieldEditor(true);
        e->setFont(Font::systemFontOfSize(11));
        return e;
    }());
    return *editor;
}

_CVTokenTextView::_CVTokenTextView(objc::Class cls) : TextView(cls) {
    // abandonCompletion() uses these attributes when it puts the raw stem back, so restored text
    // has the font that shared() gives the editor.
    nibAttributes_.font = Font::systemFontOfSize(11);
}

std::shared_ptr<CVTokenField> _CVTokenTextView::field() const {
    // Null when the client is no token field or there is none. The callers below take that as
    // nobody to ask, so a token is then made without a veto.
    return std::dynamic_pointer_cast<CVTokenField>(fieldEditorClient());
}

// ---- Tokens ------------------------------------------------------------------------------------------

bool _CVTokenTextView::isTokenAt(size_t index) const {
    // Any attachment counts here, while tokenArray() collects titles from token attachments alone.
    const TextRun* run = textStorage().runAtIndex(index);
    return run && run->attachment;
}

std::vector<std::string> _CVTokenTextView::tokenArray() const {
    std::vector<std::string> titles;
    for (const TextRun& run : textStorage().runs())
        if (auto token = std::dynamic_pointer_cast<_CVTokenTextAttachment>(run.attachment))
            titles.push_back(token->title());
    return titles;
}

void _CVTokenTextView::setTokenArray(const std::vector<std::string>& tokens) {
    // The whole content is replaced, so plain text that was not yet a token is gone afterwards.
    AttributedString text;
    for (const std::string& title : tokens) text.append(tokenForString(title));
    setAttributedString(text);
}

AttributedString _CVTokenTextView::tokenForString(const std::string& title) const {
    auto attachment = _CVTokenTextAttachment::initWithTitle(title);
    auto f = field();
    // The delegate may leave either answer out; the attachment then keeps its own default, which
    // is no colour or style 0.
    if (auto d = f ? f->delegate() : nullptr) {
        if (auto color = d->tokenField_colorForToken(*f, title)) attachment->setColor(*color);
        if (auto style = d->tokenField_styleForToken(*f, title)) attachment->setStyle(*style);
    }
    TextAttributes attributes;
    attributes.baselineOffset = 0;
    return AttributedString::attachment(attachment, attributes);
}

std::vector<std::string> _CVTokenTextView::getCompletionsForStem(const std::string& stem) const {
    auto f = field();
    auto d = f ? f->delegate() : nullptr;
    if (!d) return {};
    return d->tokenField_completionsForSubstring(*f, stem).value_or(std::vector<std::string>{});
}

Range _CVTokenTextView::rangeForCompletion() const {
    // Finds the unbroken stretch of plain text on both sides of the caret. With tokens at 0 and 4,
    // "abc" between them and the caret at 2, the result is {1, 3}. Directly between two tokens it
    // is empty.
    size_t caret = std::min(selectedRange().location, length());
    size_t start = caret, end = caret;
    while (start > 0 && !isTokenAt(start - 1)) --start;
    while (end < length() && !isTokenAt(end)) ++end;
    return {start, end - start};
}

Range _CVTokenTextView::completionRange() const {
    size_t caret = std::min(selectedRange().location, length());
    size_t start = caret;
    while (start > 0 && !isTokenAt(start - 1)) --start;
    size_t end = caret;
    // Marked text is not part of the stem, so the range stops where it begins. Without marked text
    // it stops at the caret: for "abc" starting at 1 and the caret at 2 the range is {1, 1} and
    // the stem is "a". The max keeps the length from wrapping below zero when the marked text
    // begins before the run.
    if (hasMarkedText() && markedRange().location <= length()) end = std::max(start, markedRange().location);
    return {start, end - start};
}

std::string _CVTokenTextView::completionStem() const {
    Range r = completionRange();
    return r.length ? substringWithRange(string(), r) : std::string();
}

size_t _CVTokenTextView::countOfTokensInRange(Range range) const {
    return countOfCVTokensInRange(textStorage(), range);
}

void _CVTokenTextView::reportTokens() {
    if (auto f = field()) f->textView_didChangeTokens(*this, CVMakeTokenArray(tokenArray()));
}

// ---- Typing ------------------------------------------------------------------------------------------

bool _CVTokenTextView::inTokenizingSet(const std::string& text) const {
    std::u16string units = ns::utf8ToUtf16(text);
    auto f = field();
    // Exactly one UTF-16 unit can match, so longer strings and characters outside the basic plane
    // go in as ordinary text.
    return units.size() == 1 && f && f->tokenizingCharacterSet().contains(units[0]);
}

void _CVTokenTextView::standardInsert(const std::string& text, Range range) { replaceCharactersInRange(range, text); }

void _CVTokenTextView::tokenizingCharacterTyped() {
    Range r = completionRange();
    // With no stem there is nothing to turn into a token, and the typed character is dropped. It
    // is not inserted in the other cases either: it merely ends the token.
    if (r.length == 0) return;
    auto f = field();
    std::string stem = completionStem();
    if (f && !f->shouldAddToken_atTokenIndex(stem, countOfTokensInRange({0, selectedRange().location}))) return;
    replaceCharactersInRange(r, tokenForString(stem));
}

void _CVTokenTextView::insertText(const std::string& text) {
    // The order of these tests matters. Marked text is replaced first, since an input method is
    // still composing it. An open pop-up comes next, so that the text extends its raw stem. Only
    // after both can a character count as tokenizing.
    if (hasMarkedText() && markedRange().length > 0) {
        insertText_replacementRange_andBeginCompletion(text, markedRange(), true);
        return;
    }
    if (tokenTextViewPopup().isDisplayingCompletions()) {
        insertText_replacementRange_andBeginCompletion(text, selectedRange(), true);
        return;
    }
    size_t caret = selectedRange().location;
    auto f = field();
    if (caret == NotFound || caret > length()) {
        reportTokens();
        TextView::insertText(text);
        return;
    }
    if (inTokenizingSet(text)) {
        tokenizingCharacterTyped();
        return;
    }
    if (f) tokenTextViewPopup().setTokenizingCharacterSet(f->tokenizingCharacterSet());
    insertText_replacementRange_andBeginCompletion(text, selectedRange(), true);
}

void _CVTokenTextView::insertAttributedText(const AttributedString& text, Range replacement) {
    size_t caret = selectedRange().location;
    bool atEnd = caret == length();
    if (replacement.length > 0 && !hasMarkedText()) {
        if (tokenTextViewPopup().isDisplayingCompletions()) {
            // The run's text lives in the raw stem too: change both at the same place.
            Range run = rangeForCompletion();
            replaceCharactersInRange(replacement, text.string());
            std::string raw = tokenTextViewPopup().rawStem();
            if (replacement.location >= run.location) {
                // The raw stem starts where the run starts, so the run's location is subtracted: a
                // replacement at {4, 1} in a run starting at 2 is {2, 1} in the raw stem. These
                // are UTF-16 positions and become byte offsets before the string is changed.
                Range inRaw{replacement.location - run.location, replacement.length};
                size_t from = utf8OffsetOfUtf16Index(raw, inRaw.location);
                size_t to = utf8OffsetOfUtf16Index(raw, inRaw.end());
                raw.replace(from, to - from, text.string());
                tokenTextViewPopup().setRawStem(raw);
            }
            tokenTextViewPopup().displayCompletionsForStem(tokenTextViewPopup().rawStem(), *this, completionRange());
            return;
        }
        if (atEnd) {
            setSelectedRange(replacement);
            return;
        }
    }
    // Styled text without a replacement range goes in as typed text rather than vanishing.
    insertText(text.string());
}

void _CVTokenTextView::insertText_replacementRange(const std::string& text, Range range) {
    if (tokenTextViewPopup().isDisplayingCompletions()) {
        Range m = markedRange();
        ns::SystemLog::log("CV", "tokens",
                           "3 MarkedRange: {" + std::to_string(m.location == NotFound ? -1 : (long)m.location) + ", " +
                               std::to_string(m.length) + "}");
    }
    insertText_replacementRange_andBeginCompletion(text, range, true);
}

void _CVTokenTextView::insertText_replacementRange_andBeginCompletion(const std::string& text, Range range, bool) {
    size_t caret = selectedRange().location;
    if (caret == NotFound) return standardInsert(text, range);
    auto& p = tokenTextViewPopup();
    // Noted before the pop-up is called, because displayCompletionsForStem() may open or close the
    // window, and the test at the end needs the earlier state.
    bool windowExisted = p.completionWindow() != nullptr;
    if (windowExisted) {
        p.insertText(text);
    } else {
        Range run = rangeForCompletion();
        std::string runText = substringWithRange(string(), run);
        size_t offset = utf8OffsetOfUtf16Index(runText, std::min(caret, run.end()) - run.location);
        // What the run would hold with the text typed over the selection.
        size_t selEnd = utf8OffsetOfUtf16Index(runText, std::min(selectedRange().end(), run.end()) - run.location);
        // With "abde" starting at 1, "d" selected as {3, 1} and "c" typed, the offsets are 2 and 3
        // and the run becomes "abce". A selection that reaches past the run is cut at the run's
        // end. The text view is not touched yet; this is a preview for the pop-up.
        runText.replace(offset, selEnd - offset, text);
        p.insertText(runText);
    }
    if (caret <= length()) {
        if (auto f = field()) p.setTokenizingCharacterSet(f->tokenizingCharacterSet());
        p.displayCompletionsForStem(p.rawStem(), *this, completionRange());
        // With completions the pop-up has put the first one (or, when they ran out, the typed text)
        // in place of the run; otherwise the text goes in as typed.
        if (p.completionsArray().empty() && !windowExisted) standardInsert(text, range);
        return;
    }
    standardInsert(text, range);
}

void _CVTokenTextView::insertTokenForText_replacementRange(const std::string& title, Range range) {
    auto f = field();
    // The index passed to the field is the number of tokens before the range, not a character
    // position. A refusal leaves the text as it is and reports nothing.
    if (f && !f->shouldAddToken_atTokenIndex(title, countOfTokensInRange({0, range.location}))) return;
    replaceCharactersInRange(range, tokenForString(title));
    reportTokens();
}

void _CVTokenTextView::abandonCompletion() {
    auto& p = tokenTextViewPopup();
    // The raw stem is also set by typing that opened no window. Without this test such a stem
    // could overwrite the text around the caret.
    if (!p.isDisplayingCompletions()) return;
    Range run = rangeForCompletion();
    replaceCharactersInRange(run, AttributedString(p.rawStem(), nibAttributes_));
    size_t end = run.location + ns::utf16Length(p.rawStem());
    // Moves one place beyond the restored text, or to the end of the content when nothing follows
    // it.
    setSelectedRange({std::min(end + 1, length()), 0});
    p.tearDownWindow();
}

void _CVTokenTextView::tokenizeRemainingText() {
    auto f = field();
    // Works from the end to the start, because replacing a run with a single token shifts what
    // lies behind it. For "ab", a token and "cd", the run {3, 2} is converted first, the token at
    // 2 is skipped, and {0, 2} is still correct. A refused run stays as text, and the loop goes on
    // since i has already moved past it.
    size_t i = length();
    while (i > 0) {
        size_t end = i;
        bool token = isTokenAt(i - 1);
        while (i > 0 && isTokenAt(i - 1) == token) --i;
        if (token) continue;
        Range run{i, end - i};
        std::string text = substringWithRange(string(), run);
        if (!f || f->shouldAddToken_atTokenIndex(text, countOfTokensInRange({0, i})))
            replaceCharactersInRange(run, tokenForString(text));
    }
    reportTokens();
}

bool _CVTokenTextView::resignFirstResponder() {
    // Done before the base class gives up the focus, so the remaining text is reported as tokens
    // while the field can still be asked.
    tokenizeRemainingText();
    return TextView::resignFirstResponder();
}

// ---- Commands ----------------------------------------------------------------------------------------

void _CVTokenTextView::deleteBackward() {
    // Kept for comparison at the end, so that deleting plain text does not report a token change.
    std::vector<std::string> before = tokenArray();
    Range sel = selectedRange();
    if (sel.length > 0) {
        replaceCharactersInRange(sel, std::string());
        setSelectedRange({sel.location, 0});
        // While the pop-up is shown the selection is usually the part it suggested; this puts back
        // what was really typed and closes it. Without a pop-up the call does nothing.
        abandonCompletion();
    } else if (sel.location > 0) {
        if (isTokenAt(sel.location - 1)) {
            replaceCharactersInRange({sel.location - 1, 1}, std::string());
        } else {
            size_t start = previousCharacterStart(string(), sel.location);
            replaceCharactersInRange({start, sel.location - start}, std::string());
            tokenTextViewPopup().tearDownWindow();
        }
    }
    if (tokenArray() != before) reportTokens();
}

void _CVTokenTextView::moveLeft() {
    // Comes first because it can change both the text and the caret, from which the lines below
    // work.
    abandonCompletion();
    size_t caret = selectedRange().location;
    Range run = rangeForCompletion();
    // True when the caret stands between a token and the start of a run, so the move would leave
    // the run. With a token at 0, "ab" after it and the caret at 1, "ab" becomes a token, the
    // caret is set to 1 again, and the base class then moves it to 0.
    if (caret > 0 && caret < length() && isTokenAt(caret - 1) && run.length > 0) {
        std::string text = substringWithRange(string(), run);
        auto f = field();
        if (!f || f->shouldAddToken_atTokenIndex(text, countOfTokensInRange({0, caret}))) {
            replaceCharactersInRange(run, tokenForString(text));
            setSelectedRange({caret, 0});
            reportTokens();
        }
    }
    // Goes to the base class directly; this class's handleCommand() would call moveLeft() again
    // without end.
    TextView::handleCommand("moveLeft:");
}

void _CVTokenTextView::insertNewline() {
    std::string stem = completionStem();
    // Return does not insert a line break: with no stem it has no effect, otherwise it completes
    // the token.
    if (stem.empty()) return;
    Range r = completionRange();
    auto f = field();
    if (f && !f->shouldAddToken_atTokenIndex(stem, countOfTokensInRange({0, r.location}))) return;
    // Only the stem becomes the token; text after the caret stays as text after it.
    replaceCharactersInRange(r, tokenForString(stem));
    reportTokens();
}

bool _CVTokenTextView::handleCommand(const std::string& selector) {
    if (selector == "deleteBackward:") return deleteBackward(), true;
    if (selector == "moveLeft:") return moveLeft(), true;
    if (selector == "insertNewline:") return insertNewline(), true;
    if (selector == "insertTab:" || selector == "insertBacktab:") {
        auto f = field();
        auto w = f ? f->window() : nullptr;
        if (w) {
            // The neighbours are those of the field, since the editor merely stands in for it.
            // Changing the first responder makes this editor resign, which converts the remaining
            // text.
            auto next = selector == "insertTab:" ? f->nextValidKeyView() : f->previousValidKeyView();
            w->makeFirstResponder(next);
        }
        return true;
    }
    if (selector == "copy:") return copy(), true;
    if (selector == "cut:") return cut(), true;
    if (selector == "paste:") return paste(), true;
    if (selector == "pasteTokens:") return pasteTokens(), true;
    return TextView::handleCommand(selector);
}

// ---- Clipboard ---------------------------------------------------------------------------------------

void _CVTokenTextView::copy() {
    Range sel = selectedRange();
    std::vector<std::string> titles;
    ns::Array plist;
    std::string joined;
    for (size_t i = sel.location; i < sel.end() && i < length(); ++i) {
        const TextRun* run = textStorage().runAtIndex(i);
        auto token = run ? std::dynamic_pointer_cast<_CVTokenTextAttachment>(run->attachment) : nullptr;
        // Plain text in the selection is left out of both clipboard forms.
        if (!token) continue;
        if (!titles.empty()) joined += ",";
        joined += token->title();
        titles.push_back(token->title());
        plist.emplace_back(token->title());
    }
    auto& pb = Pasteboard::general();
    // The types have to be declared before their data is set. Titles "a" and "b" give the string
    // "a,b" for other programs, while the property list keeps them apart, so a title that contains
    // a comma survives a paste here.
    pb.declareTypes({PasteboardTypeString, CVKeywordTokensPasteboardType}, nullptr);
    pb.setString(joined, PasteboardTypeString);
    pb.setPropertyList(ns::Value(plist), CVKeywordTokensPasteboardType);
}

void _CVTokenTextView::cut() {
    Range sel = selectedRange();
    copy();
    if (sel.length) replaceCharactersInRange(sel, std::string());
    reportTokens();
}

namespace {
std::optional<std::vector<std::string>> pastedTokens() {
    auto plist = Pasteboard::general().propertyListForType(CVKeywordTokensPasteboardType);
    // No list at all differs from an empty one: without a list the callers turn to the plain text,
    // while an empty list is still passed to tokenPaste().
    if (!plist) return std::nullopt;
    std::vector<std::string> titles;
    for (const ns::Value& v : plist->asArray())
        if (v.isString()) titles.push_back(v.asString());
    return titles;
}
}  // namespace

void _CVTokenTextView::paste() {
    if (auto titles = pastedTokens()) return tokenPaste(*titles);
    TextView::handleCommand("paste:");
}

void _CVTokenTextView::pasteTokens() {
    if (auto titles = pastedTokens()) return tokenPaste(*titles);
    std::vector<std::string> pieces;
    if (auto text = Pasteboard::general().stringForType(PasteboardTypeString)) {
        size_t from = 0;
        while (true) {
            size_t comma = text->find(',', from);
            // Pieces are kept as they are, spaces included: "a,,b, c" gives "a", "b" and " c". The
            // last piece has no comma after it and ends the loop.
            std::string piece = text->substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            // An empty piece would be a token with no image: nobody could see or delete it.
            if (!piece.empty()) pieces.push_back(piece);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    tokenPaste(pieces);
}

void _CVTokenTextView::tokenPaste(const std::vector<std::string>& titles) {
    Range sel = selectedRange();
    // Right behind plain text the caret is inside something still being typed, so the ordinary
    // paste is used instead.
    if (sel.location > 0 && !isTokenAt(sel.location - 1)) {
        TextView::handleCommand("paste:");
        return;
    }
    std::vector<std::string> next;
    size_t at = countOfTokensInRange({0, sel.location});
    size_t i = 0;
    for (const TextRun& run : textStorage().runs()) {
        auto token = std::dynamic_pointer_cast<_CVTokenTextAttachment>(run.attachment);
        size_t len = ns::utf16Length(run.text);
        // Tokens inside the selection are left out, which is how the paste replaces them. With A,
        // B and C, B selected and X and Y pasted, next holds A and C, at is 1, and the result is
        // A, X, Y, C with the caret at 3. Token index and character position agree there because
        // setTokenArray() leaves one character per token.
        if (token && !(i >= sel.location && i < sel.end())) next.push_back(token->title());
        i += len;
    }
    at = std::min(at, next.size());
    next.insert(next.begin() + static_cast<long>(at), titles.begin(), titles.end());
    setTokenArray(next);
    setSelectedRange({std::min(at + titles.size() + (titles.empty() ? 1 : 0), length()), 0});
    reportTokens();
}

// ---- Context menu ------------------------------------------------------------------------------------

std::shared_ptr<Menu> _CVTokenTextView::menuForEvent(const Event& event) {
    if (event.type() != EventType::RightMouseDown) return TextView::menuForEvent(event);
    auto menu = Menu::make();
    for (auto [title, action] : {std::pair{"Cut", "cut:"}, {"Copy", "copy:"}, {"Paste", "paste:"}})
        menu->addItemWithTitle(title, action);
    Point p = convertPointFromView(event.locationInWindow(), nullptr);
    // Limits the search to the area the text takes up, so a click in the empty part of the field
    // gets the plain menu.
    Rect used = makeRect(kLinePadding, 0, textSize().width, textSize().height);
    if (used.contains(p) && length() > 0) {
        size_t index = length();
        for (size_t i = 0; i < length(); ++i) {
            Rect r = rectForCharacterRange({i, 1});
            if (r.contains(p)) {
                index = i;
                break;
            }
        }
        const TextRun* run = index < length() ? textStorage().runAtIndex(index) : nullptr;
        auto token = run ? std::dynamic_pointer_cast<_CVTokenTextAttachment>(run->attachment) : nullptr;
        auto f = field();
        if (token && f) {
            auto cell = token->tokenCell();
            std::string title = cell && cell->tokenTitle() ? *cell->tokenTitle() : token->title();
            auto answer = f->textView_menuForToken_atIndex(*this, title, countOfTokensInRange({0, index}));
            if (answer && answer->numberOfItems() > 0) {
                // The separator goes in first and each delegate item is then inserted above it.
                // Items X and Y give X, Y, separator, Cut, Copy, Paste.
                menu->insertItem(MenuItem::separatorItem(), 0);
                size_t at = 0;
                for (const auto& item : answer->itemArray()) {
                    // A menu item can belong to one menu at a time, so the delegate's items are
                    // rebuilt rather than moved.
                    auto copy = MenuItem::make(item->title(), item->action(), item->keyEquivalent());
                    copy->setTarget(item->target());
                    copy->setTag(item->tag());
                    copy->setRepresentedObject(item->representedObject());
                    menu->insertItem(copy, at++);
                }
            }
        }
    }
    auto& pb = Pasteboard::general();
    auto plain = pb.stringForType(PasteboardTypeString);
    // With a token list on the clipboard the normal Paste already yields tokens, so the extra item
    // appears for non-empty plain text alone.
    if (!pb.propertyListForType(CVKeywordTokensPasteboardType) && plain && !plain->empty()) {
        for (size_t i = 0; i < menu->numberOfItems(); ++i) {
            auto item = menu->itemAtIndex(i);
            // The missing target tells the standard Paste item from one the delegate may have
            // supplied with the same action. The loop ends after the insertion, so the grown menu
            // is not walked further.
            if (item->action() == "paste:" && !item->target()) {
                auto keywords = MenuItem::make(CVPluginLocalizedString("Paste Keywords"), "pasteTokens:");
                keywords->setTarget(this);
                menu->insertItem(keywords, i + 1);
                break;
            }
        }
    }
    return menu;
}

// ---- Drawing -----------------------------------------------------------------------------------------

void _CVTokenTextView::drawRect(const Rect&) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    const Rect shown = bounds();
    if (drawsBackground()) context->fillRect(shown, backgroundColor());
    const double width = std::max(0.0, shown.size.width - 2 * kLinePadding);
    // Selection, rows and caret all use this one layout, which keeps them aligned; each is then
    // shifted right by the line padding.
    const TextLayout layout(textStorage(), width);
    auto w = window();
    const bool focused = w && w->firstResponder().get() == this;
    const Range selected = selectedRange();
    // Painted before the text, which would otherwise be covered by the highlight.
    if (selected.length > 0)
        for (const auto& box : layout.rectsForRange(selected))
            context->fillRect(box.offsetBy(kLinePadding, 0),
                              focused ? Color::calibratedRGB(0.70, 0.84, 1.0) : Color::calibratedWhite(0.86));
    // A row is drawn if it fits whole, within half a point. In bounds of height 22, a row at 16
    // with height 17 would end at 33 and is left out rather than shown cut off.
    for (const CVTokenRow& row : CVTokenRowsOf(textStorage(), layout))
        if (row.top >= shown.minY() - 0.5 && row.top + row.height <= shown.maxY() + 0.5)
            context->drawString(textStorage().attributedSubstring(row.range),
                                makeRect(kLinePadding, row.top, width, row.height));
    if (focused && isEditable() && selected.length == 0) {
        const Rect caret = layout.rectForCharacterAtIndex(selected.location).offsetBy(kLinePadding, 0);
        // The font's line height is the least the caret gets, so it stays visible where the layout
        // gives a lower rectangle or one without height.
        context->fillRect(makeRect(caret.origin.x, caret.origin.y, 1, std::max(caret.size.height, font().lineHeight())),
                          Color::blackColor());
    }
}
