#include "platform/appkit/Button.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

objc::Class Button::cls() {
    static objc::Class cls = objc::ClassBuilder("NSButton", View::cls()).instancesAre<Button>().registerClass();
    return cls;
}

std::shared_ptr<Button> Button::make() { return objc::createInstance<Button>(cls()); }

std::shared_ptr<Button> Button::make(ButtonType type, std::string title, long tag, objc::Object* target,
                                     std::string action) {
    auto button = make();
    button->setButtonType(type);
    button->setTitle(std::move(title));
    button->setTag(tag);
    button->setTarget(target);
    button->setAction(std::move(action));
    return button;
}

Button::Button(objc::Class cls) : View(cls) {}

void Button::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

bool Button::performClick() {
    if (!enabled_) return false;
    if (type_ == ButtonType::Switch) state_ = state_ == ControlState::On ? ControlState::Off : ControlState::On;
    if (type_ == ButtonType::Radio) state_ = ControlState::On;
    std::shared_ptr<objc::Object> target = target_.lock();
    if (!target || action_.empty()) return false;
    // The sender stays alive while its action runs, even if the action closes its window.
    auto self = shared_from_this();
    objc::send<void, objc::Object*>(target, action_, this);
    return true;
}

}  // namespace appkit
