/*
 * Holds an attributed text, its selection and a cached layout, and turns keys, clicks and commands
 * into changes of them. Keys pass from keyDown to interpretKeyEvents and come back as insertText
 * or handleCommand. Edits meet in replaceCharactersInRange, which rebuilds the text, drops the
 * layout and fits the height; the next query or drawing lays the text out again through layout().
 * Ranges count UTF-16 units, and layout rectangles are shifted by kLinePadding to become view
 * coordinates. As a field editor, the view hands Return, Tab and the loss of focus to its
 * TextField client.
 */
#include "platform/appkit/TextView.h"

#include <algorithm>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class TextView::cls() {
    static objc::Class cls = objc::ClassBuilder("NSTextView", View::cls()).instancesAre<TextView>().registerClass();
    return cls;
}

std::shared_ptr<TextView> TextView::make(Rect frame) {
    auto view = objc::createInstance<TextView>(cls());
    view->setFrame(frame);
    return view;
}

TextView::TextView(objc::Class cls) : View(cls) {}
// Defined here because the header only declares TextLayout, and the unique_ptr needs the complete
// type to delete layout_.
TextView::~TextView() = default;

AttributedString TextView::styled(const std::string& text) const {
    TextAttributes a;
    a.font = font_;
    a.foregroundColor = textColor_;
    return AttributedString(text, a);
}

// Needed after a change to text_: layout() notices a new width by itself, but not new text.
void TextView::invalidateLayout() {
    layout_.reset();
    setNeedsDisplay();
}

double TextView::containerWidth() const {
    // A 200 wide frame leaves 190 for the text. Frames narrower than the padding give 0, so that
    // they are not mistaken for -1, the value for a container that does not track the view.
    return widthTracksView_ ? std::max(0.0, frame().size.width - 2 * kLinePadding) : -1;
}

const TextLayout& TextView::layout() const {
    double width = containerWidth();
    // Comparing the width catches a changed frame or tracking flag without an explicit
    // invalidation. The returned reference lasts only until the layout is next dropped or rebuilt.
    if (!layout_ || layoutWidth_ != width) {
        layout_ = std::make_unique<TextLayout>(text_, width);
        layoutWidth_ = width;
    }
    return *layout_;
}

void TextView::setString(const std::string& text) {
    text_ = styled(text);
    // The marked range indexes the old text, so it is forgotten. The selection is kept but clamped
    // again below: {8, 4} becomes {8, 2} in a text of length 10. Neither shouldChangeText nor
    // didChangeText is asked or told here.
    marked_ = {NotFound, 0};
    invalidateLayout();
    setSelectedRanges(selected_);
    sizeToFit();
}

void TextView::setAttributedString(const AttributedString& text) {
    text_ = text;
    marked_ = {NotFound, 0};
    invalidateLayout();
    setSelectedRanges(selected_);
    sizeToFit();
}

void TextView::setFont(const Font& font) {
    font_ = font;
    // Restyles the text already stored; font_ alone would reach only text styled later.
    text_.addFont(font);
    invalidateLayout();
    sizeToFit();
}

Size TextView::textSize() const { return layout().size(); }

void TextView::sizeToFit() {
    if (!verticallyResizable_) return;
    // The minimum height must not exceed the maximum, as std::clamp requires.
    double height = std::clamp(textSize().height, minSize_.height, maxSize_.height);
    if (height != frame().size.height) setFrameSize({frame().size.width, height});
}

void TextView::resizeSubviewsWithOldSize(Size oldSize) {
    View::resizeSubviewsWithOldSize(oldSize);
    // Only the width affects wrapping. Ignoring height changes also keeps the resize made by
    // sizeToFit from starting another round.
    if (oldSize.width != frame().size.width) {
        invalidateLayout();
        sizeToFit();
    }
}

// ---- Selection -----------------------------------------------------------------------------------

void TextView::setSelectedRanges(std::vector<Range> ranges) {
    size_t len = length();
    for (auto& r : ranges) {
        // The location is clamped first so that the subtraction cannot wrap around. In a text of
        // length 10, {8, 5} becomes {8, 2} and {12, 3} becomes {10, 0}.
        r.location = std::min(r.location, len);
        r.length = std::min(r.length, len - r.location);
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.location < b.location; });
    std::vector<Range> merged;
    for (const auto& r : ranges) {
        // Ranges that overlap or merely touch are joined, so {0, 3} and {3, 2} become {0, 5}. An
        // insertion point at the edge of a selection is absorbed by it, while two insertion points
        // are not joined here.
        if (!merged.empty() && r.location <= merged.back().end() && (r.length > 0 || merged.back().length > 0)) {
            merged.back().length = std::max(merged.back().end(), r.end()) - merged.back().location;
            continue;
        }
        merged.push_back(r);
    }
    // Insertion points only count when there is nothing else.
    std::vector<Range> out;
    for (const auto& r : merged)
        if (r.length > 0 || merged.size() == 1) out.push_back(r);
    // Several insertion points alone reduce to the first one, and an empty list puts the insertion
    // point at the end of the text. This keeps selected_ non-empty, which selectedRange() relies
    // on.
    if (out.empty()) out.push_back(merged.empty() ? Range{len, 0} : merged.front());
    selected_ = out;
    setNeedsDisplay();
    if (didChangeSelection) didChangeSelection();
}

void TextView::selectAll() { setSelectedRange({0, length()}); }

void TextView::setMarkedText(const std::string& text, Range within) {
    if (!editable_) return;
    // A composition in progress is replaced as a whole by its next version; otherwise the new one
    // takes the place of the selection.
    Range target = hasMarkedText() ? marked_ : selectedRange();
    if (!replaceCharactersInRange(target, text)) return;
    size_t len = ns::utf16Length(text);
    marked_ = len ? Range{target.location, len} : Range{NotFound, 0};
    // The inner range counts from the start of the marked text. With three units marked at 4, an
    // inner range of {3, 0} puts the insertion point at 7.
    setSelectedRange({target.location + std::min(within.location, len), std::min(within.length, len)});
}

// Forgets only the range; the composed characters stay in the text.
void TextView::unmarkText() { marked_ = {NotFound, 0}; }

// ---- Layout queries --------------------------------------------------------------------------------

Rect TextView::rectForCharacterRange(Range range) const {
    Rect out;
    bool first = true;
    auto rects = layout().rectsForRange(range);
    // An empty range may have no rectangles, so the place of its character stands in for it.
    if (rects.empty()) rects.push_back(layout().rectForCharacterAtIndex(range.location));
    for (const auto& r : rects) {
        Rect moved = r.offsetBy(kLinePadding, 0);
        // The first rectangle replaces the default one, which would otherwise enter the union.
        out = first ? moved : out.unionWith(moved);
        first = false;
    }
    return out;
}

size_t TextView::characterIndexForPoint(Point p) const {
    return layout().characterIndexForPoint({p.x - kLinePadding, p.y});
}

Rect TextView::firstRectForCharacterRange(Range range) const {
    auto rects = layout().rectsForRange(range);
    Rect r = rects.empty() ? layout().rectForCharacterAtIndex(range.location) : rects.front();
    r = r.offsetBy(kLinePadding, 0);
    Rect inWindow = convertRectToView(r, nullptr);
    auto w = window();
    // Without a window the rectangle stays in window coordinates.
    return w ? w->convertRectToScreen(inWindow) : inWindow;
}

void TextView::scrollRangeToVisible(Range range) {
    // Works only when the view lies directly in a ClipView; otherwise nothing scrolls.
    auto clip = std::dynamic_pointer_cast<ClipView>(superview());
    if (!clip) return;
    Rect r = rectForCharacterRange(range);
    if (r.size.height == 0) r.size.height = font_.lineHeight();
    clip->scrollRectToVisible(r);
}

// ---- Editing ---------------------------------------------------------------------------------------

bool TextView::replaceCharactersInRange(Range range, const std::string& text) {
    return replaceCharactersInRange(range, styled(text));
}

// Does not look at editable_: insertText, setMarkedText and handleCommand check it before they
// edit. Replacing {1, 3} of "hello" with "ipp" joins "h", "ipp" and "o", and leaves the insertion
// point at 4.
bool TextView::replaceCharactersInRange(Range range, const AttributedString& replacement) {
    const std::string text = replacement.string();
    // The callback sees the range as passed, before clamping. A refusal leaves text and selection
    // untouched.
    if (shouldChangeText && !shouldChangeText(range, text)) return false;
    size_t len = length();
    range.location = std::min(range.location, len);
    range.length = std::min(range.length, len - range.location);
    AttributedString next = text_.attributedSubstring({0, range.location});
    next.append(replacement);
    next.append(text_.attributedSubstring({range.end(), len - range.end()}));
    text_ = next;
    invalidateLayout();
    // Set directly, so didChangeSelection is not called for an edit. It comes before
    // didChangeText, so that the callback already sees the new insertion point.
    selected_ = {Range{range.location + ns::utf16Length(text), 0}};
    sizeToFit();
    if (didChangeText) didChangeText();
    return true;
}

void TextView::insertText(const std::string& text) {
    if (!editable_) {
        beep();
        return;
    }
    if (fieldEditor_ && (text == "\r" || text == "\n")) {
        handleCommand("insertNewline:");
        return;
    }
    // The target is taken before the mark is cleared, since it may be the marked range itself.
    Range target = hasMarkedText() ? marked_ : selectedRange();
    marked_ = {NotFound, 0};
    replaceCharactersInRange(target, text);
    scrollRangeToVisible(selectedRange());
}

// Only the sign of delta counts: each call moves by one character. The delete commands also use
// it, with extend, to select the character they remove.
void TextView::moveSelection(long delta, bool extend) {
    Range r = selectedRange();
    std::string s = string();
    auto step = [&](size_t at, long d) -> size_t {
        // Whole characters: a surrogate pair is one step.
        size_t byte = utf8OffsetOfUtf16Index(s, at);
        if (d < 0) {
            if (byte == 0) return 0;
            do --byte;
            while (byte > 0 && (static_cast<unsigned char>(s[byte]) & 0xC0) == 0x80);
        } else {
            if (byte >= s.size()) return at;
            // UTF-8 continuation bytes have the top bits 10 and are skipped. In "a😀b", a step
            // right from index 1 goes from byte 1 to byte 5, which is index 3.
            do ++byte;
            while (byte < s.size() && (static_cast<unsigned char>(s[byte]) & 0xC0) == 0x80);
        }
        return utf16IndexOfUtf8Offset(s, byte);
    };
    if (extend) {
        // Left moves the start and right moves the end, so {4, 2} becomes {3, 3} or {4, 3}.
        size_t end = step(delta < 0 ? r.location : r.end(), delta);
        if (delta < 0)
            setSelectedRange({end, r.end() - end});
        else
            setSelectedRange({r.location, end - r.location});
        return;
    }
    // A selection collapses to its edge without a further step: {4, 2} goes to 4 or 6.
    if (r.length > 0)
        setSelectedRange({delta < 0 ? r.location : r.end(), 0});
    else
        setSelectedRange({step(r.location, delta), 0});
}

// Returns whether the command was taken. The order matters: commands of a field editor come first,
// then those that also work on read-only text, then the editable_ check, and edits last.
bool TextView::handleCommand(const std::string& sel) {
    auto field = std::dynamic_pointer_cast<TextField>(fieldEditorClient());
    if (fieldEditor_ && field) {
        if (sel == "insertNewline:") {
            field->endEditing(TextMovement::Return);
            return true;
        }
        if (sel == "insertTab:" || sel == "insertBacktab:") {
            field->endEditing(sel == "insertTab:" ? TextMovement::Tab : TextMovement::Backtab);
            return true;
        }
        if (sel == "cancelOperation:") return false;
    }
    size_t len = length();
    Range r = selectedRange();
    if (sel == "moveLeft:") return moveSelection(-1, false), true;
    if (sel == "moveRight:") return moveSelection(1, false), true;
    if (sel == "moveLeftAndModifySelection:") return moveSelection(-1, true), true;
    if (sel == "moveRightAndModifySelection:") return moveSelection(1, true), true;
    if (sel == "moveToBeginningOfLine:" || sel == "moveToBeginningOfDocument:" ||
        sel == "moveToBeginningOfParagraph:" || sel == "moveUp:")
        return setSelectedRange({0, 0}), true;
    if (sel == "moveToEndOfLine:" || sel == "moveToEndOfDocument:" || sel == "moveToEndOfParagraph:" ||
        sel == "moveDown:")
        return setSelectedRange({len, 0}), true;
    if (sel == "selectAll:") return selectAll(), true;
    if (sel == "copy:") {
        // Copying nothing counts as handled and leaves the pasteboard's contents alone.
        if (r.length == 0) return true;
        auto& pb = Pasteboard::general();
        pb.declareTypes({PasteboardTypeString}, nullptr);
        pb.setString(substringWithRange(string(), r), PasteboardTypeString);
        return true;
    }
    if (sel == "scrollToBeginningOfDocument:") return scrollRangeToVisible({0, 0}), true;
    if (sel == "scrollToEndOfDocument:") return scrollRangeToVisible({len, 0}), true;
    if (!editable_) {
        // A read-only view takes the editing commands only to refuse them.
        if (sel.rfind("delete", 0) == 0 || sel == "insertNewline:" || sel == "paste:" || sel == "cut:") {
            beep();
            return true;
        }
        // Other commands, such as insertTab:, are reported as not taken.
        return false;
    }
    if (sel == "insertNewline:") return insertText("\n"), true;
    if (sel == "insertTab:") return insertText("\t"), true;
    if (sel == "deleteBackward:") {
        if (r.length == 0) {
            if (r.location == 0) return beep(), true;
            // Selects the whole character before the insertion point, so a surrogate pair is
            // deleted at once.
            moveSelection(-1, true);
        }
        replaceCharactersInRange(selectedRange(), "");
        return true;
    }
    if (sel == "deleteForward:") {
        if (r.length == 0) {
            if (r.location >= len) return beep(), true;
            moveSelection(1, true);
        }
        replaceCharactersInRange(selectedRange(), "");
        return true;
    }
    if (sel == "deleteToBeginningOfLine:") return replaceCharactersInRange({0, r.end()}, ""), true;
    if (sel == "deleteToEndOfParagraph:") return replaceCharactersInRange({r.location, len - r.location}, ""), true;
    if (sel == "paste:") {
        if (auto s = Pasteboard::general().stringForType(PasteboardTypeString)) insertText(*s);
        return true;
    }
    if (sel == "cut:") {
        handleCommand("copy:");
        if (r.length) replaceCharactersInRange(r, "");
        return true;
    }
    return false;
}

void TextView::keyDown(const Event& event) {
    if (event.modifierFlags() & EventModifierFlagCommand) {
        const std::string& c = event.charactersIgnoringModifiers();
        if (c == "a") return (void)handleCommand("selectAll:");
        if (c == "c") return (void)handleCommand("copy:");
        if (c == "v") return (void)handleCommand("paste:");
        if (c == "x") return (void)handleCommand("cut:");
    }
    // Command combinations other than the four above also arrive here.
    interpretKeyEvents(event);
}

void TextView::mouseDown(const Event& event) {
    Point p = convertPointFromView(event.locationInWindow(), nullptr);
    setSelectedRange({characterIndexForPoint(p), 0});
}

bool TextView::resignFirstResponder() {
    if (fieldEditor_)
        if (auto field = std::dynamic_pointer_cast<TextField>(fieldEditorClient()))
            field->endEditing(TextMovement::Other);
    return true;
}

void TextView::drawRect(const Rect& dirty) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    if (drawsBackground_) context->fillRect(bounds(), backgroundColor_);
    auto w = window();
    bool focused = w && w->firstResponder().get() == this;
    // Highlights are filled before the text is drawn, so that they lie behind it; they turn grey
    // when the view lacks the focus.
    for (const auto& r : selected_) {
        if (r.length == 0) continue;
        for (const auto& box : layout().rectsForRange(r))
            context->fillRect(box.offsetBy(kLinePadding, 0),
                              focused ? Color::calibratedRGB(0.70, 0.84, 1.0) : Color::calibratedWhite(0.86));
    }
    context->drawString(text_, makeRect(kLinePadding, 0, std::max(0.0, bounds().size.width - 2 * kLinePadding),
                                        std::max(bounds().size.height, textSize().height)));
    if (focused && editable_ && selected_.size() == 1 && selected_[0].length == 0) {
        Rect caret = layout().rectForCharacterAtIndex(selected_[0].location).offsetBy(kLinePadding, 0);
        // At least one line high, so that the caret shows even where the layout gives a flatter
        // rectangle.
        context->fillRect(makeRect(caret.origin.x, caret.origin.y, 1, std::max(caret.size.height, font_.lineHeight())),
                          Color::blackColor());
    }
}

}  // namespace appkit
