#pragma once
// A push button whose action is a stored block: used for the buttons of the plug-in's input sheet.
// setActionBlock makes the button its own target with the action "callActionBlock:".
#include <functional>
#include <memory>

#include "platform/appkit/Button.h"

class CVBlockButton : public appkit::Button {
public:
    using ActionBlock = std::function<void(objc::Object* sender)>;

    static objc::Class cls();  // "CVBlockButton", a subclass of NSButton
    static std::shared_ptr<CVBlockButton> make();

    explicit CVBlockButton(objc::Class cls);
    ~CVBlockButton() override;

    void setActionBlock(ActionBlock block);
    // Calls the stored block with the sender when there is one.
    void callActionBlock(objc::Object* sender);

    const ActionBlock& _actionBlock() const { return actionBlock_; }
    void set_actionBlock(ActionBlock block) { actionBlock_ = std::move(block); }

private:
    ActionBlock actionBlock_;
};
