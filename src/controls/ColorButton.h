#pragma once
// A colour button: a small square swatch showing one message colour, a rainbow when the selected
// messages have several colours (the tag model's "multiple" marker), or nothing (an ordinary
// borderless button). It clicks and takes the focus like a button; its owner sets its colour,
// target, action, tag and state, and redraws it after a change. ColorButtonCell draws it;
// ColorPickerView is a plain container for swatches.
#include <memory>
#include <optional>

#include "platform/appkit/Button.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/Value.h"

class ColorButton : public appkit::Button {
public:
    static objc::Class cls();  // "ColorButton", a subclass of NSButton
    // Borderless, momentary push-in, shadowless square, no title, default focus ring, no colour.
    static std::shared_ptr<ColorButton> make(appkit::Rect frame = {});
    static std::shared_ptr<ColorButton> make(appkit::Rect frame, const appkit::Color& color);
    static std::shared_ptr<ColorButton> make(appkit::Rect frame, const ns::Value& marker);
    explicit ColorButton(objc::Class cls);

    // The colour shown; none when the button shows the marker or nothing.
    const std::optional<appkit::Color>& color() const { return color_; }
    // Whether the value is the tag model's several-values marker.
    bool showsMultiple() const { return multiple_; }
    bool hasValue() const { return color_ || multiple_; }
    // Replace the value; no redraw is asked for (the owner redraws).
    void setColor(std::optional<appkit::Color> color);
    // The several-values marker (identified by identity); any other value means none.
    void setColor(const ns::Value& marker);

    bool acceptsFirstResponder() const override { return isEnabled(); }
    // Both mark the button for redrawing, so the focus ring comes and goes.
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void drawRect(const appkit::Rect& dirty) override;

private:
    std::optional<appkit::Color> color_;
    bool multiple_ = false;
};

// The drawing of a colour button.
class ColorButtonCell {
public:
    // Draws the swatch of the button in the frame (its bounds) into the current context.
    static void drawWithFrame(const appkit::Rect& cellFrame, ColorButton& controlView);
    // The rainbows: the hue circle at saturation 0.5, brightness 1 (normal) or 0.75 (pressed).
    // Made once and kept for the process.
    static const appkit::Gradient& normalGradient();
    static const appkit::Gradient& darkGradient();
};

class ColorPickerView : public appkit::View {
public:
    static objc::Class cls();  // "ColorPickerView", a subclass of NSView
    static std::shared_ptr<ColorPickerView> make(appkit::Rect frame = {});
    explicit ColorPickerView(objc::Class cls) : appkit::View(cls) {}
};
