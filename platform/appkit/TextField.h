#pragma once
// A text field or label (class "NSTextField"): its text, font, alignment and colours, whether the
// user may edit or select it, a placeholder, and a target and action sent when an edit ends with
// Return. Editing goes through the window's field editor (TextView.h): when the field takes the
// focus, the editor takes the text and the focus; when the editor gives it up, the field takes the
// edited text back.
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/View.h"

namespace appkit {

class TextView;

enum class TextMovement { Other = 0, Return = 0x10, Tab = 0x11, Backtab = 0x12, Cancel = 0x17 };

class TextField : public View {
public:
    static objc::Class cls();
    static std::shared_ptr<TextField> make(std::string text = {}, bool editable = false, long tag = 0);
    // A label: not editable, not selectable, no bezel or background.
    static std::shared_ptr<TextField> labelWithString(std::string text);
    // A label whose text wraps at its width, its lines from the top of the field (a dialog's
    // question and explanation).
    static std::shared_ptr<TextField> wrappingLabelWithString(std::string text);

    explicit TextField(objc::Class cls);

    // While the field editor edits the field, its text.
    std::string stringValue() const;
    void setStringValue(std::string text);
    bool isEditable() const { return editable_; }
    void setEditable(bool editable) { editable_ = editable; }
    bool isSelectable() const { return selectable_ || editable_; }
    void setSelectable(bool on) { selectable_ = on; }
    const std::string& placeholderString() const { return placeholder_; }
    void setPlaceholderString(std::string text) { placeholder_ = std::move(text); }
    const Font& font() const { return font_; }
    void setFont(const Font& font) { font_ = font; }
    TextAlignment alignment() const { return alignment_; }
    void setAlignment(TextAlignment a) { alignment_ = a; }
    const Color& textColor() const { return textColor_; }
    void setTextColor(const Color& c) { textColor_ = c; }
    bool isBezeled() const { return bezeled_; }
    void setBezeled(bool on) { bezeled_ = on; }
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool on) { drawsBackground_ = on; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }
    // Whether the text wraps at the field's width (else one line, clipped).
    bool wraps() const { return wraps_; }
    void setWraps(bool on) { wraps_ = on; }
    // How a line that does not wrap ends when it is wider than the field: clipped, or cut with an
    // ellipsis by a truncating mode.
    LineBreakMode lineBreakMode() const { return wraps_ ? LineBreakMode::WordWrapping : lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode) { lineBreakMode_ = mode; }

    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    // The field editor while this field is being edited.
    std::shared_ptr<TextView> currentEditor() const;
    // Where the field editor lies in the field while it edits (its text a line padding further in).
    Rect fieldEditorFrame() const;
    // Ends an edit: takes the editor's text, removes the editor, then Return sends the action and
    // Tab/Backtab move along the key-view loop.
    void endEditing(TextMovement movement);
    std::function<void(TextField&)> textDidChange;
    std::function<void(TextField&, TextMovement)> textDidEndEditing;

    // The editor this field edits through (the window's field editor unless a subclass lends
    // another), and what the field does once the editor holds its text and the focus.
    virtual std::shared_ptr<TextView> fieldEditorForEditing();
    virtual void didLoadFieldEditor(TextView& editor) {}

    bool acceptsFirstResponder() const override { return isSelectable() && enabled_; }
    bool becomeFirstResponder() override;
    std::shared_ptr<Responder> focusTarget() override;

    Size intrinsicContentSize() const override;
    double lastBaselineOffsetFromBottom() const override;
    void drawRect(const Rect& dirty) override;

private:
    std::string text_;
    std::string placeholder_;
    bool editable_ = false;
    bool selectable_ = false;
    bool bezeled_ = true;
    bool drawsBackground_ = true;
    bool enabled_ = true;
    bool wraps_ = false;
    LineBreakMode lineBreakMode_ = LineBreakMode::Clipping;
    Font font_ = Font::systemFontOfSize(13);
    TextAlignment alignment_ = TextAlignment::Natural;
    Color textColor_ = Color::blackColor();
    std::weak_ptr<objc::Object> target_;
    std::string action_;
    std::weak_ptr<TextView> editor_;
};

}  // namespace appkit
