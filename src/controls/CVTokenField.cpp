#include "src/controls/CVTokenField.h"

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
std::shared_ptr<_CVTokenTextAttachment> tokenAt(const AttributedString& text, size_t index) {
    const TextRun* run = text.runAtIndex(index);
    return run ? std::dynamic_pointer_cast<_CVTokenTextAttachment>(run->attachment) : nullptr;
}
}  // namespace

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

void CVTokenFieldCell::setUpFieldEditorAttributes(_CVTokenTextView& editor) const {
    editor.setFont(Font::systemFontOfSize(11));
}

void CVTokenFieldCell::selectWithFrame(CVTokenField& field, _CVTokenTextView& editor) const {
    editor.setTokenArray(*field.tokenArray());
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
    return editor->fieldEditorClient().get() == this;
}

void CVTokenField::setTokenArray(CVTokenArray tokens) {
    if (!tokens) tokens = CVMakeTokenArray({});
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
    return d->tokenField_shouldAddToken_atIndex(*this, token, index).value_or(true);
}

void CVTokenField::textView_didChangeTokens(_CVTokenTextView&, CVTokenArray tokens) {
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
    if (!tokens) return;
    cell_.setUpFieldEditorAttributes(*tokens);
    cell_.selectWithFrame(*this, *tokens);
}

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
    Point p = convertPointFromView(event.locationInWindow(), nullptr);
    // The layout runs downwards from the top of the rectangle the value is drawn in.
    Point inLayout{p.x - shown.minX(), isFlipped() ? p.y - shown.minY() : shown.maxY() - p.y};
    // The glyph under the point, else the nearest one (right of the last token: the last token).
    size_t index = displayValue_.length();
    double best = 1e300;
    for (size_t i = 0; i < displayValue_.length(); ++i) {
        Rect r = ml.layout->rectForCharacterAtIndex(i);
        double dx = inLayout.x < r.origin.x  ? r.origin.x - inLayout.x
                    : inLayout.x >= r.maxX() ? inLayout.x - r.maxX() + 0.5
                                             : 0;
        double dy = inLayout.y < r.origin.y  ? r.origin.y - inLayout.y
                    : inLayout.y >= r.maxY() ? inLayout.y - r.maxY()
                                             : 0;
        if (dx + dy < best) best = dx + dy, index = i;
    }
    if (index < displayValue_.length()) {
        if (auto token = tokenAt(displayValue_, index)) {
            size_t tokenIndex = countOfCVTokensInRange(displayValue_, {0, index});
            if (auto d = delegate()) {
                auto cell = token->tokenCell();
                std::string title = cell && cell->tokenTitle() ? *cell->tokenTitle() : token->title();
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

void CVTokenField::drawRect(const Rect& dirty) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    Rect b = bounds();
    if (drawsBackground()) context->fillRect(b, Color::whiteColor());
    if (isBezeled()) context->frameRect(b, Color::calibratedWhite(0.6));
    if (currentEditor()) return;  // the editor draws the tokens
    // Inside the border: a token never covers it.
    context->saveGState();
    context->clipToRect(isBezeled() ? b.insetBy(1, 1) : b);
    context->drawString(displayValue_, valueRect());
    context->restoreGState();
}
