#pragma once
// The least of a push button, headless: a title, a target and an action selector. Pressing it
// (performClick) sends the action to the target with the button as the sender, through the
// runtime, as the platform's controls do. The target is not owned (the platform keeps it weakly);
// buttons and targets are shared objects (made with objc::class_createInstance or make()).
#include <memory>
#include <string>

#include "platform/runtime/Runtime.h"

namespace appkit {

class Button : public objc::Object {
 public:
  static objc::Class cls();  // "NSButton"
  static std::shared_ptr<Button> make();

  explicit Button(objc::Class cls);

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  objc::Object* target() const { return target_.lock().get(); }
  void setTarget(objc::Object* target);
  // The action's selector; it takes the sender: void(objc::Object*).
  const std::string& action() const { return action_; }
  void setAction(std::string selector) { action_ = std::move(selector); }

  // Sends the action to the target; false when there is no target or action.
  bool performClick();

 private:
  std::string title_;
  std::weak_ptr<objc::Object> target_;
  std::string action_;
};

}  // namespace appkit
