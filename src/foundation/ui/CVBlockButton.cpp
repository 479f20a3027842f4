/*
 * Registers a button class with the runtime whose action calls a stored std::function.
 */
#include "src/foundation/ui/CVBlockButton.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

objc::Class CVBlockButton::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVBlockButton", appkit::Button::cls())
            .instancesAre<CVBlockButton>()
            .method("callActionBlock:",
                    [](CVBlockButton* self, objc::Object* sender) { self->callActionBlock(sender); })
            .registerClass();
    return cls;
}

std::shared_ptr<CVBlockButton> CVBlockButton::make() { return objc::createInstance<CVBlockButton>(cls()); }

CVBlockButton::CVBlockButton(objc::Class cls) : Button(cls) {}

CVBlockButton::~CVBlockButton() { actionBlock_ = nullptr; }

void CVBlockButton::setActionBlock(ActionBlock block) {
    set_actionBlock(std::move(block));
    // Storing a block through set_actionBlock alone does not connect the button. An empty block
    // given here still connects it, and callActionBlock then does nothing when it is pressed.
    setTarget(this);
    setAction("callActionBlock:");
}

void CVBlockButton::callActionBlock(objc::Object* sender) {
    if (actionBlock_) actionBlock_(sender);
}
