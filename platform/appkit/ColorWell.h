#pragma once
// A colour well (class "NSColorWell") and the shared colour panel (class "NSColorPanel"), headless.
//
// A well holds a colour (none until set), a tag and a target and action. Program changes
// (setColor) send nothing; a person's pick (pickColor, what choosing a colour for an active well
// does) stores the colour and sends the action with the well as sender.
//
// The colour panel is one object for the application: its colour, whether it is ordered front, and
// a target and action. A person's pick (pickColor) stores the colour, sends the action when there
// is one and posts "NSColorPanelColorDidChangeNotification" (object: the panel) on the default
// centre. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Color.h"
#include "platform/appkit/View.h"

namespace appkit {

inline constexpr const char* kColorPanelColorDidChangeNotification = "NSColorPanelColorDidChangeNotification";

class ColorWell : public View {
public:
    static objc::Class cls();  // "NSColorWell", a subclass of NSView
    static std::shared_ptr<ColorWell> make(Rect frame = {});
    explicit ColorWell(objc::Class cls) : View(cls) {}

    const std::optional<Color>& color() const { return color_; }
    void setColor(std::optional<Color> color) { color_ = std::move(color); }
    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    // A person's pick: the colour, then the action.
    void pickColor(const Color& color);
    void drawRect(const Rect& dirty) override;

private:
    std::optional<Color> color_;
    std::weak_ptr<objc::Object> target_;
    std::string action_;
};

class ColorPanel : public objc::Object {
public:
    static objc::Class cls();  // "NSColorPanel"
    static ColorPanel& sharedColorPanel();
    explicit ColorPanel(objc::Class cls) : objc::Object(cls) {}

    const Color& color() const { return color_; }
    void setColor(const Color& color) { color_ = color; }
    bool isVisible() const { return visible_; }
    void orderFront() { visible_ = true; }
    void orderOut() { visible_ = false; }
    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    // A person's pick in the panel.
    void pickColor(const Color& color);
    // Back to white, hidden, no target (tests).
    void resetForTesting();

private:
    Color color_ = Color::whiteColor();
    bool visible_ = false;
    std::weak_ptr<objc::Object> target_;
    std::string action_;
};

}  // namespace appkit
