/*
 * Adds to the General preferences a pop-up that picks the mailbox for new message notifications.
 * Setup finds or builds the control, fills it from the smart mailboxes and selects the
 * notification controller's current mailbox; a choice by the user comes back through the action
 * and is handed to that controller. Entries carry URL strings instead of mailbox objects, so a
 * choice is resolved to a mailbox when it is made.
 */
#include "platform/mail/ui/NotificationPreferences.h"

#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/UserNotificationCenterController.h"
#include "platform/mail/ui/Preferences.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

// All mailbox entries share the tag kSmartMailbox, so only the represented URL tells them apart.
constexpr long kAllMailboxes = 2, kSmartMailbox = 4;

// Flattens the tree: a folder is replaced by its children, at any depth, and is not listed itself.
// A, folder(B, C), D becomes A, B, C, D.
void collect(const MailboxList& boxes, MailboxList& out) {
    for (const auto& box : boxes) {
        if (!box) continue;
        // Asked first, so a box whose class lacks the selector counts as a plain mailbox.
        if (objc::respondsToSelector(box.get(), "isSmartMailboxFolder") &&
            objc::send<bool>(box, "isSmartMailboxFolder"))
            collect(objc::send<MailboxList>(box, "children"), out);
        else
            out.push_back(box);
    }
}

std::shared_ptr<appkit::PopUpButton> notificationPopup(GeneralPreferences* self) {
    auto view = self->preferencesView();
    if (!view) return nullptr;
    // Finding the control by its tag lets repeated setups reuse it, so the label and pop-up are
    // not added a second time.
    if (auto popup = std::dynamic_pointer_cast<appkit::PopUpButton>(view->viewWithTag(kNotificationPopupTag)))
        return popup;
    auto label = appkit::TextField::labelWithString("New message notifications:");
    label->setFrame(appkit::makeRect(20, 150, 170, 22));
    view->addSubview(label);
    auto popup = appkit::PopUpButton::make(appkit::makeRect(190, 146, 260, 26));
    popup->setTag(kNotificationPopupTag);
    popup->setIdentifier("notificationMailbox");
    popup->setTarget(self);
    popup->setAction("userNotificationMailboxChanged:");
    view->addSubview(popup);
    return popup;
}

void setupPopup(GeneralPreferences* self) {
    auto popup = notificationPopup(self);
    if (!popup) return;
    auto controller = UserNotificationCenterController::shared();
    const MailboxRef chosen = controller ? controller->notificationMailbox() : nullptr;
    auto menu = popup->popUpMenu();
    // Emptied on every setup; otherwise each display of the pane would add the same entries again.
    menu->removeAllItems();
    popup->addItem("All Mailboxes", kAllMailboxes);
    menu->addItem(appkit::MenuItem::separatorItem());
    MailboxList boxes;
    collect(MailboxesController::shared()->smartMailboxes(), boxes);
    const std::string chosenURL = chosen ? chosen->URLString() : std::string();
    bool listed = false;
    for (const auto& box : boxes) {
        auto item = popup->addItem(box->displayName(), kSmartMailbox);
        item->setRepresentedObject(ns::Value(box->URLString()));
        listed = listed || box->URLString() == chosenURL;
    }
    // The current mailbox may lie outside the smart mailboxes, and without an entry of its own it
    // could not be shown as selected.
    if (chosen && !listed) {
        auto item = popup->addItem(chosen->displayName(), kSmartMailbox);
        item->setRepresentedObject(ns::Value(chosenURL));
    }
    const int64_t index = chosen ? menu->indexOfItemWithRepresentedObject(ns::Value(chosenURL)) : -1;
    if (index >= 0)
        popup->selectItemAtIndex(index);
    else
        popup->selectItemWithTag(kAllMailboxes);
}

void mailboxChanged(GeneralPreferences* self) {
    auto popup = notificationPopup(self);
    auto item = popup ? popup->selectedItem() : nullptr;
    auto controller = UserNotificationCenterController::shared();
    if (!item || !controller) return;
    // Stays null for "All Mailboxes", and that null is passed on as the choice. Setup reads it
    // back the same way: no mailbox selects "All Mailboxes".
    MailboxRef box;
    if (item->tag() == kSmartMailbox && item->representedObject().isString())
        box = objc::send<MailboxRef>(MFMailbox::cls(),
                                     "smartMailboxWithIdentifier:", item->representedObject().asString());
    objc::send(controller, "_setUserNotificationMailbox:", box);
}

}  // namespace

// The static initialiser runs once, so repeated calls do not add the methods again. The
// preferences classes are registered first because the methods are attached to one of them.
void registerNotificationPreferences() {
    static const bool registered = [] {
        registerPreferencesClasses();
        objc::Class general = GeneralPreferences::cls();
        objc::addMethod(general, "_setupUserNotificationPopup", [](GeneralPreferences* self) { setupPopup(self); });
        objc::addMethod(general, "userNotificationMailboxChanged:", [](GeneralPreferences* self, objc::Object*) {
            mailboxChanged(self);
        });
        return true;
    }();
    (void)registered;
}

}  // namespace mail
