/*
 * Keeps the field's tokens as a shared constant array and mirrors them as a text of attachments,
 * from which drawing and the token menu work. Editing goes through one text view shared by the
 * token fields: didLoadFieldEditor fills it from the array, and textView_didChangeTokens brings
 * its changes back between two delegate calls. Only one row of tokens is visible at a time;
 * shown() chooses it, and the drawing, the editor's position and the mark for hidden tokens all
 * follow from that choice.
 */
#include "src/controls/CVTokenField.h"

#include <cmath>
#include <tuple>

#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/StringCompare.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/_CVTokenTextAttachment.h"
#include "src/controls/_CVTokenTextView.h"
#include "src/foundation/settings/CVLogger.h"

using namespace appkit;

CVTokenArray CVMakeTokenArray(std::vector<std::string> tokens) {
    return std::make_shared<const std::vector<std::string>>(std::move(tokens));
}

// ---- Counting tokens ---------------------------------------------------------------------------------

namespace {
// Null both for an index without a run and for ordinary typed text, so callers can use it as the
// test for a token.
std::shared_ptr<_CVTokenTextAttachment> tokenAt(const AttributedString& text, size_t index) {
    const TextRun* run = text.runAtIndex(index);
    return run ? std::dynamic_pointer_cast<_CVTokenTextAttachment>(run->attachment) : nullptr;
}
}  // namespace

// Walks the runs with a running UTF-16 offset and adds the length of token runs that start in the
// range. For "ab" followed by two one-unit tokens, the range {0, 3} skips "ab", counts the token
// at 2 and stops at 3, giving 1. With a range of {0, index} the result is the index of the token
// at that character.
size_t countOfCVTokensInRange(const AttributedString& text, Range range) {
    if (range.length == 0) return 0;
    size_t count = 0, at = 0;
    for (const TextRun& run : text.runs()) {
        size_t length = ns::utf16Length(run.text);
        if (at >= range.end()) break;
        if (std::dynamic_pointer_cast<_CVTokenTextAttachment>(run.attachment) && at >= range.location) count += length;
        at += length;
    }
    return count;
}

std::optional<std::string> tokenStringAtIndex(const AttributedString& text, size_t index) {
    if (index >= text.length()) return std::nullopt;
    auto token = tokenAt(text, index);
    if (!token) return std::nullopt;
    return token->title();
}

// ---- The cell ----------------------------------------------------------------------------------------

std::shared_ptr<_CVTokenTextView> CVTokenFieldCell::fieldEditorForView(View*) const {
    return _CVTokenTextView::shared();
}

// Set again at each load, because the same editor object serves one field after another.
void CVTokenFieldCell::setUpFieldEditorAttributes(_CVTokenTextView& editor) const {
    editor.setFont(Font::systemFontOfSize(11));
}

void CVTokenFieldCell::selectWithFrame(CVTokenField& field, _CVTokenTextView& editor) const {
    // The array is dereferenced unchecked, so it must not be null; both setters put an empty array
    // in place of null.
    editor.setTokenArray(*field.tokenArray());
    // An empty selection at the end: typing adds after the last token instead of replacing the
    // tokens.
    editor.setSelectedRange({editor.length(), 0});
}

// ---- The field ---------------------------------------------------------------------------------------

objc::Class CVTokenField::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVTokenField", TextField::cls()).instancesAre<CVTokenField>().registerClass();
    return cls;
}

std::shared_ptr<CVTokenField> CVTokenField::make(Rect frame) {
    auto field = objc::createInstance<CVTokenField>(cls());
    field->setFrame(frame);
    field->setEditable(true);
    return field;
}

CVTokenField::CVTokenField(objc::Class cls) : TextField(cls) { TextField::setFont(Font::systemFontOfSize(11)); }

bool CVTokenField::isBeingEdited() const {
    auto editor = _CVTokenTextView::shared();
    // The editor is shared, so only the identity of its client tells whether this field is the one
    // being edited.
    return editor->fieldEditorClient().get() == this;
}

// The entry for changes from outside: it also refills the editor when this field is being edited.
// Changes that start in the editor go straight to _setTokenArray, which does not write back to it.
void CVTokenField::setTokenArray(CVTokenArray tokens) {
    if (!tokens) tokens = CVMakeTokenArray({});
    // Compares the pointers, not the strings: a new array with equal tokens still counts as a
    // change.
    if (tokens == tokenArray_) return;
    _setTokenArray(tokens);
    if (isBeingEdited()) _CVTokenTextView::shared()->setTokenArray(*tokens);
}

void CVTokenField::_setTokenArray(CVTokenArray tokens) {
    if (!tokens) tokens = CVMakeTokenArray({});
    if (tokens == tokenArray_) return;
    CVLogBug(1218, "newTokenArray: %p  oldTokenArray:%p", static_cast<const void*>(tokens.get()),
             static_cast<const void*>(tokenArray_.get()));
    tokenArray_ = tokens;
    // Rebuilt whole in array order, so counting the attachments before a character gives that
    // token's index in the array.
    AttributedString value;
    TextAttributes attributes;
    attributes.baselineOffset = 0;
    for (const std::string& token : *tokens) {
        value.append(AttributedString::attachment(_CVTokenTextAttachment::initWithTitle(token), attributes));
        setNeedsDisplay();
    }
    displayValue_ = value;
}

bool CVTokenField::shouldAddToken_atTokenIndex(const std::string& token, size_t index) {
    auto d = delegate();
    if (!d) return true;
    // The delegate may leave the question open; like a missing delegate, that accepts the token.
    return d->tokenField_shouldAddToken_atIndex(*this, token, index).value_or(true);
}

void CVTokenField::textView_didChangeTokens(_CVTokenTextView&, CVTokenArray tokens) {
    // Holds the field through both delegate calls, either of which could drop the last other
    // reference to it. The delegate is fetched anew for the second call for the same reason.
    // During the first call tokenArray() still gives the old tokens, while the argument holds the
    // new ones.
    auto keep = shared_from_this();
    if (auto d = delegate()) d->tokenField_willChangeTokens(*this, tokens);
    _setTokenArray(tokens);
    if (auto d = delegate()) d->tokenField_didChangeTokens(*this, tokens);
}

std::shared_ptr<Menu> CVTokenField::textView_menuForToken_atIndex(_CVTokenTextView&, const std::string& token,
                                                                  size_t index) {
    auto d = delegate();
    if (!d) return nullptr;
    return d->tokenField_menuForToken_atIndex(*this, token, index).value_or(nullptr);
}

std::shared_ptr<TextView> CVTokenField::fieldEditorForEditing() { return cell_.fieldEditorForView(this); }

void CVTokenField::didLoadFieldEditor(TextView& editor) {
    auto* tokens = dynamic_cast<_CVTokenTextView*>(&editor);
    // An editor of another class is left as it came.
    if (!tokens) return;
    cell_.setUpFieldEditorAttributes(*tokens);
    cell_.selectWithFrame(*this, *tokens);
    // The shared editor may come scrolled from another field's row.
    tokens->setBoundsOrigin({0, 0});
}

// The superclass decides first; the delegate hears of the focus only once it has really been
// taken. Resigning below follows the same order.
bool CVTokenField::becomeFirstResponder() {
    if (!TextField::becomeFirstResponder()) return false;
    if (auto d = delegate()) d->controlDidBecomeFirstResponder(*this);
    return true;
}

bool CVTokenField::resignFirstResponder() {
    if (!TextField::resignFirstResponder()) return false;
    if (auto d = delegate()) d->controlDidResignFirstResponder(*this);
    return true;
}

namespace {
// The private layout of the field's value, as it is drawn.
struct MenuLayout {
    std::unique_ptr<TextLayout> layout;
};
// One layout serves all fields and is replaced at the next right click, so no reference to it may
// be kept between calls.
MenuLayout& menuLayout() {
    static MenuLayout* shared = new MenuLayout;  // kept for the life of the process
    return *shared;
}
}  // namespace

std::shared_ptr<Menu> CVTokenField::menuForEvent(const Event& event) {
    if (event.type() != EventType::RightMouseDown) return TextField::menuForEvent(event);
    MenuLayout& ml = menuLayout();
    const Rect shown = valueRect();
    ml.layout = std::make_unique<TextLayout>(displayValue_, shown.size.width);
    // The layout counts y downwards from the top of the value. In an unflipped field whose
    // rectangle ends at y 20, a click at 15 becomes 5.
    Point p = convertPointFromView(event.locationInWindow(), nullptr);
    // The layout runs downwards from the top of the rectangle the value is drawn in.
    Point inLayout{p.x - shown.minX(), isFlipped() ? p.y - shown.minY() : shown.maxY() - p.y};
    // The glyph under the point, else the nearest one (right of the last token: the last token).
    size_t index = displayValue_.length();
    double best = 1e300;
    for (size_t i = 0; i < displayValue_.length(); ++i) {
        Rect r = ml.layout->rectForCharacterAtIndex(i);
        // The right edge belongs to the next glyph. With tokens at 0 to 30 and 30 to 60, a click
        // at x 30 is 0.5 from the first and 0 from the second, so the second wins; without the 0.5
        // the two would tie and the earlier one would be kept.
        double dx = inLayout.x < r.origin.x  ? r.origin.x - inLayout.x
                    : inLayout.x >= r.maxX() ? inLayout.x - r.maxX() + 0.5
                                             : 0;
        double dy = inLayout.y < r.origin.y  ? r.origin.y - inLayout.y
                    : inLayout.y >= r.maxY() ? inLayout.y - r.maxY()
                                             : 0;
        if (dx + dy < best) best = dx + dy, index = i;
    }
    // With no tokens the index stays equal to the length, and the superclass's menu is used.
    if (index < displayValue_.length()) {
        if (auto token = tokenAt(displayValue_, index)) {
            size_t tokenIndex = countOfCVTokensInRange(displayValue_, {0, index});
            if (auto d = delegate()) {
                auto cell = token->tokenCell();
                std::string title = cell && cell->tokenTitle() ? *cell->tokenTitle() : token->title();
                // An answer ends the search even when the menu in it is null, which means no menu
                // at all; only a missing answer falls through to the superclass.
                if (auto answer = d->tokenField_menuForToken_atIndex(*this, title, tokenIndex)) return *answer;
            }
        }
    }
    return TextField::menuForEvent(event);
}

Rect CVTokenField::valueRect() const {
    // Where the field editor lays the tokens out while the field is edited (its frame inside the
    // field, then its line padding), so the tokens stay in place when the field loses focus.
    const Rect editor = fieldEditorFrame();
    return makeRect(editor.minX() + TextView::kLinePadding, editor.minY(),
                    std::max(0.0, editor.size.width - 2 * TextView::kLinePadding), editor.size.height);
}

// Groups characters into rows by the top of their first box. Tops of 0, 0 and 18 give the ranges
// {0, 2} and {2, 1}. Each box is compared with the last row only, which relies on the layout going
// down the rows in text order.
std::vector<CVTokenRow> CVTokenRowsOf(const AttributedString& text, const TextLayout& layout) {
    std::vector<CVTokenRow> rows;
    for (size_t i = 0; i < text.length(); ++i) {
        const auto boxes = layout.rectsForRange({i, 1});
        if (boxes.empty()) continue;
        const Rect& box = boxes.front();
        if (!rows.empty() && std::abs(rows.back().top - box.minY()) < 0.5) {
            // Measured from the row's start to i, so a character without a box that was skipped in
            // between is still covered.
            rows.back().range.length = i + 1 - rows.back().range.location;
            rows.back().height = std::max(rows.back().height, box.size.height);
            continue;
        }
        rows.push_back({{i, 1}, box.minY(), box.size.height});
    }
    return rows;
}

namespace {
// Room at the field's right end for the mark of hidden rows.
constexpr double kHiddenMarkWidth = 24;

TextAttributes hiddenMarkAttributes() {
    TextAttributes a;
    a.font = Font::systemFontOfSize(10);
    a.foregroundColor = Color::calibratedWhite(0.35);
    return a;
}
}  // namespace

CVTokenField::Shown CVTokenField::shown() const {
    Shown out;
    // While the field is edited the editor's text is laid out, including what is typed but not yet
    // a token; otherwise the stored value is.
    auto editor = std::dynamic_pointer_cast<_CVTokenTextView>(currentEditor());
    out.text = editor ? editor->textStorage() : displayValue_;
    const Rect full = fieldEditorFrame();
    const double pad = TextView::kLinePadding;
    double width = full.size.width;
    // Gives the rows at a width together with the caret's box, taken from an empty range at the
    // start of the selection. The location is limited to the text's length, and an empty text has
    // no caret box.
    auto rowsAt = [&](double w) {
        const TextLayout layout(out.text, std::max(0.0, w - 2 * pad));
        return std::pair{
            CVTokenRowsOf(out.text, layout),
            out.text.length() > 0
                ? layout.rectsForRange({editor ? std::min(editor->selectedRange().location, out.text.length()) : 0, 0})
                : std::vector<Rect>{}};
    };
    auto [rows, caret] = rowsAt(width);
    // The mark takes room only when there is something to hide. The narrower width can move tokens
    // to other rows, so rows and caret are both computed again: a width of 200 becomes 176.
    if (rows.size() > 1) {
        width = std::max(0.0, width - kHiddenMarkWidth);
        std::tie(rows, caret) = rowsAt(width);
    }
    out.rows = std::move(rows);
    if (editor && !out.rows.empty()) {
        if (caret.empty()) {
            // The end of the text has no box of its own: the caret is on the last row.
            out.row = out.rows.size() - 1;
        } else {
            // The caret's row: the one whose top is nearest the caret's.
            double best = 1e300;
            // With row tops at 0 and 18 and a caret top of 17, the distances are 17 and 1, so the
            // second row is chosen.
            for (size_t i = 0; i < out.rows.size(); ++i)
                if (const double d = std::abs(out.rows[i].top - caret.front().minY()); d < best) best = d, out.row = i;
        }
    }
    // One row high, in the middle of the field, inside its border.
    const double inner = std::max(0.0, bounds().size.height - 2);
    // The 2 taken off leaves a point for the border above and below. In a field 22 high, a row of
    // 16 sits at y 3, and one of 30 is cut to 20 at y 1.
    const double height = out.rows.empty() ? full.size.height : std::min(out.rows[out.row].height, inner);
    out.box = makeRect(full.minX(), (bounds().size.height - height) / 2, width, height);
    return out;
}

std::string CVTokenField::hiddenMark() const {
    const Shown s = shown();
    if (s.rows.size() <= 1) return "";
    const Range row = s.rows[s.row].range;
    // The row lies inside the text, so the unsigned difference cannot wrap. Five tokens with two
    // on the shown row give "+3".
    const size_t hidden = countOfCVTokensInRange(s.text, {0, s.text.length()}) - countOfCVTokensInRange(s.text, row);
    // Zero hidden tokens with several rows means that the other rows hold only typed text; the
    // fixed string then stands in for a number.
    return hidden ? "+" + std::to_string(hidden) : "\xE2\x80\xA6";
}

// Lists the titles on the visible row only; characters that are typed text have no title and are
// left out.
std::vector<std::string> CVTokenField::shownTokens() const {
    const Shown s = shown();
    std::vector<std::string> out;
    if (s.rows.empty()) return out;
    const Range row = s.rows[s.row].range;
    for (size_t i = row.location; i < row.end(); ++i)
        if (auto title = tokenStringAtIndex(s.text, i)) out.push_back(*title);
    return out;
}

void CVTokenField::viewWillDraw() {
    TextField::viewWillDraw();
    auto editor = std::dynamic_pointer_cast<_CVTokenTextView>(currentEditor());
    if (!editor) return;
    const Shown s = shown();
    // The frame is one row high and the bounds origin scrolls the chosen row into it: a row top of
    // 18 moves the first row out of view. Done before each drawing, so the view follows the caret
    // from row to row.
    editor->setFrame(s.box);
    editor->setBoundsOrigin({0, s.rows.empty() ? 0 : s.rows[s.row].top});
}

void CVTokenField::drawRect(const Rect& dirty) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    Rect b = bounds();
    if (drawsBackground()) context->fillRect(b, Color::whiteColor());
    if (isBezeled()) context->frameRect(b, Color::calibratedWhite(0.6));
    const Shown s = shown();
    // Inside the border: a token never covers it.
    context->saveGState();
    // The clip lasts until restoreGState at the end, so a return added in between would leave it
    // in force.
    context->clipToRect(isBezeled() ? b.insetBy(1, 1) : b);
    // While edited the editor draws the tokens; else the row shown, whole.
    if (!currentEditor() && !s.rows.empty()) {
        // With no editor, shown() has laid out displayValue_, so the row's range is valid for that
        // text.
        const CVTokenRow& row = s.rows[s.row];
        context->drawString(displayValue_.attributedSubstring(row.range),
                            makeRect(s.box.minX() + TextView::kLinePadding, s.box.minY(),
                                     std::max(0.0, s.box.size.width - 2 * TextView::kLinePadding), s.box.size.height));
    }
    // Drawn while editing too. It is set against the right end, 4 points in, within the strip that
    // shown() takes off the row's width.
    if (const std::string mark = hiddenMark(); !mark.empty()) {
        const TextAttributes look = hiddenMarkAttributes();
        const AttributedString text(mark, look);
        const Size size = TextLayout(text).size();
        const double right = b.maxX() - 4;
        context->drawString(text,
                            makeRect(right - size.width, (b.size.height - size.height) / 2, size.width, size.height));
    }
    context->restoreGState();
}
