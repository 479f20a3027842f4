#include "src/viewer/CVContextualMenuController.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

objc::Class CVContextualMenuController::cls() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("CVContextualMenuController", "NSObject");
        builder.instancesAre<CVContextualMenuController>()
            .method("menu", [](CVContextualMenuController* self) { return self->menu(); })
            .method("corvaneForwardAction:from:", [](CVContextualMenuController* self, std::string action,
                                                     objc::Object* sender) { self->forwardAction(action, sender); });
        for (const char* action :
             {"corvaneTagMessage:", "corvaneTogglePanel:", "corvaneEditDueDate:", "corvaneSetNote:",
              "corvaneSetKeywords:", "corvaneClearAll:", "corvaneSetShowAsSubject:", "corvaneSaveIMAPTags:",
              "corvaneSubMenuItemAction:", "corvaneSetPriority:"}) {
            const std::string name = action;
            builder.method(name, [name](CVContextualMenuController* self, objc::Object* sender) {
                self->forwardAction(name, sender);
            });
        }
        return builder.registerClass();
    }();
    return cls;
}

std::shared_ptr<CVContextualMenuController> CVContextualMenuController::make(std::shared_ptr<appkit::Menu> menu) {
    auto controller = objc::createInstance<CVContextualMenuController>(cls());
    controller->corvaneMenu_ = std::move(menu);
    return controller;
}

bool CVContextualMenuController::forwardAction(const std::string& action, objc::Object* sender) {
    auto target = appkit::targetForAction(action);
    if (!target || target.get() == this || !objc::respondsToSelector(target, action)) return false;
    objc::send(target, action, sender);
    return true;
}
