#include "platform/appkit/Button.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

objc::Class Button::cls() {
  static objc::Class cls = objc::ClassBuilder("NSButton", "NSObject").instancesAre<Button>().registerClass();
  return cls;
}

std::shared_ptr<Button> Button::make() { return objc::createInstance<Button>(cls()); }

Button::Button(objc::Class cls) : Object(cls) {}

void Button::setTarget(objc::Object* target) {
  target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

bool Button::performClick() {
  std::shared_ptr<objc::Object> target = target_.lock();
  if (!target || action_.empty()) return false;
  objc::send<void, objc::Object*>(target, action_, this);
  return true;
}

}  // namespace appkit
