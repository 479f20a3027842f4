#pragma once
// A button, headless: a title, a tag, a state, a kind (push, check box, radio), a target and an
// action selector. Pressing it (performClick) first moves a check box's or radio button's state
// as the platform does (a check box toggles, a radio button turns on), then sends the action to the
// target with the button as the sender, through the runtime, as the platform's controls do. The
// target is not owned (the platform keeps it weakly); buttons and targets are shared objects (made
// with objc::class_createInstance or make()). A button is a view, so windows can hold it.
#include <memory>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/appkit/View.h"
#include "platform/runtime/Runtime.h"

namespace appkit {

enum class ButtonType { MomentaryPushIn, Switch, Radio };
// What a pressed button shows (its cell's highlights-by mask): the face pushed in, the contents
// changed, the face lit (gray or background changed). A push button starts with push-in and lit.
enum CellMask : uint64_t {
    CellNoMask = 0,
    CellPushIn = 1,
    CellContents = 2,
    CellChangeGray = 4,
    CellChangeBackground = 8
};

class Image;

// Where a button's image goes against its title; a control's size (its font and metrics).
enum class ImagePosition { NoImage = 0, ImageOnly = 1, ImageLeft = 2 };
enum class ControlSize { Regular = 0, Small = 1, Mini = 2 };

enum class BezelStyle {
    Rounded = 1,
    RegularSquare = 2,
    ShadowlessSquare = 6,
    SmallSquare = 10,
    Inline = 15,
    Recessed = 13
};

class Button : public View {
public:
    static objc::Class cls();  // "NSButton", a subclass of "NSView"
    static std::shared_ptr<Button> make();
    // A button of the kind with its title, tag, target and action.
    static std::shared_ptr<Button> make(ButtonType type, std::string title, long tag = 0,
                                        objc::Object* target = nullptr, std::string action = {});

    explicit Button(objc::Class cls);

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    ButtonType buttonType() const { return type_; }
    void setButtonType(ButtonType type) { type_ = type; }
    ControlState state() const { return state_; }
    void setState(ControlState state) { state_ = state; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    // The action's selector; it takes the sender: void(objc::Object*).
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    // Moves the state (check box, radio) and sends the action to the target; false when the button
    // is disabled or there is no target or action (the state still moves when enabled).
    bool performClick();

    // The key that presses the button ("\r" for Return) and the modifiers it needs (device-
    // independent flags, without the function, numeric-pad and caps-lock ones).
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    uint64_t keyEquivalentModifierMask() const { return keyMask_; }
    void setKeyEquivalentModifierMask(uint64_t mask) { keyMask_ = mask; }
    BezelStyle bezelStyle() const { return bezel_; }
    void setBezelStyle(BezelStyle style) { bezel_ = style; }
    const Font& font() const { return font_; }
    void setFont(const Font& font) { font_ = font; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on) { highlighted_ = on; }
    uint64_t highlightsBy() const { return highlightsBy_; }
    void setHighlightsBy(uint64_t mask) { highlightsBy_ = mask; }
    // A borderless push button draws its title only.
    bool isBordered() const { return bordered_; }
    void setBordered(bool on) { bordered_ = on; }
    // The button's image, drawn centred for ImageOnly (no title), left of the title for
    // ImageLeft; NoImage draws the title alone.
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }
    ImagePosition imagePosition() const { return imagePosition_; }
    void setImagePosition(ImagePosition position) { imagePosition_ = position; }
    ControlSize controlSize() const { return controlSize_; }
    void setControlSize(ControlSize size) { controlSize_ = size; }

    // A visible, enabled button whose key equivalent matches the key is pressed.
    bool performKeyEquivalent(const Event& event) override;
    // A click: highlighted while the mouse is down, pressed when it goes up inside.
    void mouseDown(const Event& event) override;
    void mouseUp(const Event& event) override;
    Size intrinsicContentSize() const override;
    double lastBaselineOffsetFromBottom() const override;
    void drawRect(const Rect& dirty) override;

private:
    std::string title_;
    ButtonType type_ = ButtonType::MomentaryPushIn;
    ControlState state_ = ControlState::Off;
    bool enabled_ = true;
    std::weak_ptr<objc::Object> target_;
    std::string action_;
    std::string keyEquivalent_;
    uint64_t keyMask_ = 0;
    BezelStyle bezel_ = BezelStyle::Rounded;
    Font font_ = Font::systemFontOfSize(13);
    bool highlighted_ = false;
    uint64_t highlightsBy_ = CellPushIn | CellChangeGray;
    bool bordered_ = true;
    std::shared_ptr<Image> image_;
    ImagePosition imagePosition_ = ImagePosition::NoImage;
    ControlSize controlSize_ = ControlSize::Regular;
};

}  // namespace appkit
