#pragma once
// CVContextualMenuController: the owner of the tag menu and the target of its items. It does no tag
// work: each item's action goes to whichever object of the application takes it now (the front
// viewer or compose window, the open tagging window); when none does, nothing changes and the
// choice is reported as not taken. The controller is in no responder chain, so forwarding never
// comes back to it. The plug-in object makes one when the accounts have loaded, as the owner of its
// tag menu, and keeps it for the life of the process.
//
//   menu → the tag menu; delegate, setDelegate: (not retained)
//   corvaneForwardAction:from: (action, sender)
//   corvaneTagMessage:, corvaneTogglePanel:, corvaneEditDueDate:, corvaneSetNote:,
//   corvaneSetKeywords:, corvaneClearAll:, corvaneSetShowAsSubject:, corvaneSaveIMAPTags:,
//   corvaneSubMenuItemAction:, corvaneSetPriority: (sender) — forwarded
#include <memory>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/runtime/Runtime.h"

class CVContextualMenuController : public objc::Object {
public:
    static objc::Class cls();
    static std::shared_ptr<CVContextualMenuController> make(std::shared_ptr<appkit::Menu> menu);
    // The owner of a loaded tag menu: its delegate set, and the target of every item with an action.
    static std::shared_ptr<CVContextualMenuController> owningMenu(std::shared_ptr<appkit::Menu> menu,
                                                                  objc::Object* delegate);
    explicit CVContextualMenuController(objc::Class cls) : Object(cls) {}

    const std::shared_ptr<appkit::Menu>& menu() const { return corvaneMenu_; }
    objc::Object* delegate() const { return delegate_.lock().get(); }
    void setDelegate(objc::Object* delegate) {
        delegate_ = delegate ? delegate->weak_from_this() : std::weak_ptr<objc::Object>();
    }
    // True when some object took the action.
    bool forwardAction(const std::string& action, objc::Object* sender);

private:
    std::shared_ptr<appkit::Menu> corvaneMenu_;
    std::weak_ptr<objc::Object> delegate_;
};
