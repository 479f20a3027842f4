/*
 * Shows a string and borrows the window's field editor, a TextView, to edit it in place.
 * becomeFirstResponder loads the text and style into that editor and adds it as a subview; while
 * the editor names this field as its client, its string is the field's value. endEditing copies
 * the string back to text_ and detaches the editor before it reports the end, sends the action or
 * moves the focus. drawRect paints the text itself only while no editor is attached.
 */
#include "platform/appkit/TextField.h"

#include <cmath>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

objc::Class TextField::cls() {
    static objc::Class cls = objc::ClassBuilder("NSTextField", View::cls()).instancesAre<TextField>().registerClass();
    return cls;
}

std::shared_ptr<TextField> TextField::make(std::string text, bool editable, long tag) {
    auto field = objc::createInstance<TextField>(cls());
    field->setStringValue(std::move(text));
    field->setEditable(editable);
    field->setTag(tag);
    return field;
}

std::shared_ptr<TextField> TextField::labelWithString(std::string text) {
    auto field = make(std::move(text));
    field->bezeled_ = false;
    field->drawsBackground_ = false;
    return field;
}

std::shared_ptr<TextField> TextField::wrappingLabelWithString(std::string text) {
    auto field = labelWithString(std::move(text));
    field->wraps_ = true;
    return field;
}

TextField::TextField(objc::Class cls) : View(cls) {}

std::string TextField::stringValue() const {
    if (auto editor = currentEditor()) return editor->string();
    return text_;
}

void TextField::setStringValue(std::string text) {
    text_ = std::move(text);
    // An open edit must change too, or endEditing would copy the editor's old string over the new
    // text_.
    if (auto editor = currentEditor()) editor->setString(text_);
    setNeedsDisplay();
}

void TextField::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

// editor_ may still point to an editor that has gone to another field, so the editor's own client
// decides.
std::shared_ptr<TextView> TextField::currentEditor() const {
    auto editor = editor_.lock();
    if (editor && editor->fieldEditorClient().get() == this) return editor;
    return nullptr;
}

// Two points in on each side, clamped at zero: a 100 by 22 field gives 96 by 18.
Rect TextField::fieldEditorFrame() const {
    return makeRect(2, 2, std::max(0.0, frame().size.width - 4), std::max(0.0, frame().size.height - 4));
}

bool TextField::becomeFirstResponder() {
    auto w = window();
    if (!w) return false;
    auto editor = fieldEditorForEditing();
    if (!editor) return false;
    // The editor serves one field at a time, so the previous one must take its text back before
    // setString replaces it. Other makes it end without sending its action or moving the focus.
    if (auto other = std::dynamic_pointer_cast<TextField>(editor->fieldEditorClient()); other && other.get() != this)
        other->endEditing(TextMovement::Other);
    auto self = std::static_pointer_cast<TextField>(shared_from_this());
    editor->setFieldEditorClient(self);
    editor->setEditable(editable_);
    editor->setSelectable(true);
    editor->setDrawsBackground(false);
    editor->setVerticallyResizable(false);
    editor->setFont(font_);
    editor->setTextColor(textColor_);
    editor->setFrame(fieldEditorFrame());
    editor->setString(text_);
    editor->selectAll();
    // The editor can outlive the field, so the callback holds it weakly.
    editor->didChangeText = [weak = std::weak_ptr<TextField>(self)] {
        if (auto f = weak.lock(); f && f->textDidChange) f->textDidChange(*f);
    };
    addSubview(editor);
    editor_ = editor;
    didLoadFieldEditor(*editor);
    return true;
}

std::shared_ptr<TextView> TextField::fieldEditorForEditing() {
    auto w = window();
    return w ? w->fieldEditor() : nullptr;
}

std::shared_ptr<Responder> TextField::focusTarget() { return currentEditor(); }

void TextField::endEditing(TextMovement movement) {
    auto editor = currentEditor();
    if (!editor) return;
    // Callbacks below may release the field's last owner; this keeps it alive until the method
    // returns.
    auto keep = shared_from_this();
    text_ = editor->string();
    // Once the client is cleared, currentEditor returns null: stringValue in a callback reads
    // text_, and a nested endEditing returns at once.
    editor->setFieldEditorClient(nullptr);
    editor->didChangeText = nullptr;
    editor->removeFromSuperview();
    editor_.reset();
    if (textDidEndEditing) textDidEndEditing(*this, movement);
    auto w = window();
    auto self = std::static_pointer_cast<View>(keep);
    if (movement == TextMovement::Return) {
        if (auto t = target_.lock(); t && !action_.empty()) objc::send<void, objc::Object*>(t, action_, this);
    } else if (w && movement == TextMovement::Tab) {
        w->selectKeyViewFollowingView(self);
    } else if (w && movement == TextMovement::Backtab) {
        w->selectKeyViewPrecedingView(self);
    }
    // Still focused (Return, or no other view to go to): the field edits again, its text selected.
    auto focus = w ? w->firstResponder() : nullptr;
    // Focus counts as lost when it fell back to the window or stayed on an editor without a
    // client. After a Tab into another text field the same editor has that field as client, so
    // nothing is taken back.
    bool lost = focus && (focus.get() == w.get() || (focus == editor && !editor->fieldEditorClient()));
    if (w && movement != TextMovement::Other && lost) {
        w->makeFirstResponder(nullptr);
        w->makeFirstResponder(self);
    }
}

Size TextField::intrinsicContentSize() const {
    // A line height of 16.3 gives 23 with a bezel and 19 without.
    double height = std::ceil(font_.lineHeight()) + (bezeled_ ? 6 : 2);
    if (editable_) return {ViewNoIntrinsicMetric, height};
    return {std::ceil(sizeOfString(text_, font_).width) + 4, height};
}

double TextField::lastBaselineOffsetFromBottom() const {
    double inset = (frame().size.height - font_.lineHeight()) / 2;
    return inset - font_.descender();
}

void TextField::drawRect(const Rect&) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    Rect b = bounds();
    if (drawsBackground_) context->fillRect(b, Color::whiteColor());
    if (bezeled_) context->frameRect(b, Color::calibratedWhite(0.6));
    if (currentEditor()) return;  // the editor draws the text
    TextAttributes a;
    a.font = font_;
    ParagraphStyle ps;
    ps.alignment = alignment_;
    ps.lineBreakMode = lineBreakMode();
    a.paragraphStyle = ps;
    bool placeholder = text_.empty() && !placeholder_.empty();
    // The placeholder's grey wins over the disabled grey.
    a.foregroundColor = placeholder ? Color::calibratedWhite(0.6) : enabled_ ? textColor_ : Color::calibratedWhite(0.5);
    double lh = font_.lineHeight();
    const double inset = 2 + (bezeled_ ? 2 : 0);
    // One line, centred vertically: a bezeled 100 by 22 field with line height 16 gives x 4, y 3,
    // width 92.
    Rect textRect = makeRect(inset, (b.size.height - lh) / 2, std::max(0.0, b.size.width - 2 * inset), lh);
    // Wrapped lines hang from the top.
    if (wraps_) textRect = makeRect(inset, 0, std::max(0.0, b.size.width - 2 * inset), b.size.height);
    context->drawString(AttributedString(placeholder ? placeholder_ : text_, a), textRect);
}

}  // namespace appkit
