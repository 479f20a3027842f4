/*
 * Implements the colour well and the application's single colour panel, which share one pattern: a
 * pick stores the colour first, then sends the action to a weakly held target with the picking
 * object as sender. The panel also posts a notification after its action, whether or not there was
 * a target. Only the well draws itself.
 */
#include "platform/appkit/ColorWell.h"

#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

objc::Class ColorWell::cls() {
    static objc::Class cls = objc::ClassBuilder("NSColorWell", View::cls()).instancesAre<ColorWell>().registerClass();
    return cls;
}

std::shared_ptr<ColorWell> ColorWell::make(Rect frame) {
    auto well = objc::createInstance<ColorWell>(cls());
    well->setFrame(frame);
    return well;
}

void ColorWell::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

void ColorWell::pickColor(const Color& color) {
    color_ = color;
    auto target = target_.lock();
    if (target && !action_.empty()) {
        // Holds the well until the send returns, since the action may release its last other
        // owner.
        auto keep = shared_from_this();
        objc::send<void>(target, action_, static_cast<objc::Object*>(this));
    }
}

void ColorWell::drawRect(const Rect&) {
    auto* context = GraphicsContext::current();
    if (!context) return;
    const Rect b = bounds();
    context->fillRect(b, Color::calibratedWhite(0.6));
    // Leaves a grey border three points wide; a well with no colour shows white inside.
    Rect inner = makeRect(b.origin.x + 3, b.origin.y + 3, b.size.width - 6, b.size.height - 6);
    context->fillRect(inner, color_.value_or(Color::whiteColor()));
}

objc::Class ColorPanel::cls() {
    static objc::Class cls = objc::ClassBuilder("NSColorPanel", "NSObject").instancesAre<ColorPanel>().registerClass();
    return cls;
}

ColorPanel& ColorPanel::sharedColorPanel() {
    // The static shared_ptr keeps the panel alive for the rest of the program, so the returned
    // reference stays valid, and it provides the ownership shared_from_this needs in pickColor.
    static std::shared_ptr<ColorPanel> shared = objc::createInstance<ColorPanel>(cls());
    return *shared;
}

void ColorPanel::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

void ColorPanel::pickColor(const Color& color) {
    color_ = color;
    // Declared outside the condition because the notification below needs it too, as its object.
    auto keep = shared_from_this();
    if (auto target = target_.lock(); target && !action_.empty())
        objc::send<void>(target, action_, static_cast<objc::Object*>(this));
    ns::NotificationCenter::defaultCenter().post(kColorPanelColorDidChangeNotification,
                                                 ns::Value::object(std::static_pointer_cast<objc::Object>(keep)));
}

void ColorPanel::resetForTesting() {
    // The shared panel outlives each test, so its fields are put back instead of making a new one.
    color_ = Color::whiteColor();
    visible_ = false;
    target_.reset();
    action_.clear();
}

}  // namespace appkit
