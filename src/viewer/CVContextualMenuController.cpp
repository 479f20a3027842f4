/*
 * Registers a runtime class whose action methods all pass their own selector name to
 * forwardAction, which looks up the current taker and sends it the same action. owningMenu makes
 * the controller and aims the menu's items at it, so a chosen item arrives here first and is then
 * sent on.
 */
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
        // A menu action missing from this list has no method here, so an item aimed at the
        // controller with it would not be forwarded.
        for (const char* action :
             {"corvaneTagMessage:", "corvaneTogglePanel:", "corvaneEditDueDate:", "corvaneSetNote:",
              "corvaneSetKeywords:", "corvaneClearAll:", "corvaneSetShowAsSubject:", "corvaneSaveIMAPTags:",
              "corvaneSubMenuItemAction:", "corvaneSetPriority:"}) {
            const std::string name = action;
            // The name is captured by value because the method outlives the loop; each one needs
            // its own copy to know what to forward.
            builder.method(name, [name](CVContextualMenuController* self, objc::Object* sender) {
                // Nothing is done, but a choice that reached nobody must not pass for done.
                if (!self->forwardAction(name, sender))
                    appkit::reportActionNotTaken("no window in front takes " + name);
            });
        }
        return builder.registerClass();
    }();
    return cls;
}

namespace {

// The owner of the menu file is the target of every item that has an action, at every level.
void aimItemsAt(const std::shared_ptr<appkit::Menu>& menu, objc::Object* owner) {
    // Ends the recursion: an item without a submenu passes null.
    if (!menu) return;
    for (const auto& item : menu->itemArray()) {
        if (!item->isSeparatorItem() && !item->action().empty()) item->setTarget(owner);
        aimItemsAt(item->submenu(), owner);
    }
}

}  // namespace

std::shared_ptr<CVContextualMenuController> CVContextualMenuController::make(std::shared_ptr<appkit::Menu> menu) {
    auto controller = objc::createInstance<CVContextualMenuController>(cls());
    controller->corvaneMenu_ = std::move(menu);
    return controller;
}

// Menu items do not retain their target, so the caller must keep the returned controller for as
// long as the menu is in use.
std::shared_ptr<CVContextualMenuController> CVContextualMenuController::owningMenu(std::shared_ptr<appkit::Menu> menu,
                                                                                   objc::Object* delegate) {
    auto controller = make(std::move(menu));
    controller->setDelegate(delegate);
    aimItemsAt(controller->menu(), controller.get());
    return controller;
}

bool CVContextualMenuController::forwardAction(const std::string& action, objc::Object* sender) {
    auto target = appkit::targetForAction(action);
    // Sending to itself would run the registered method, which calls forwardAction again without
    // end. The selector check keeps an object that lacks the method from being sent it. True means
    // delivered, not that a tag changed.
    if (!target || target.get() == this || !objc::respondsToSelector(target, action)) return false;
    objc::send(target, action, sender);
    return true;
}
