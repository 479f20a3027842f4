#pragma once
// The host's user-notification controller ("UserNotificationCenterController"): it announces new
// messages and receives clicks on notifications. Its methods, reached by selector so a plug-in's
// replacements change what the host does:
//   init → ObjectRef                                   the controller (the host makes one at launch)
//   _setUserNotificationMailbox: (MailboxRef)          the mailbox whose new messages are announced
//   userNotificationCenter:didActivateNotification: (ns::UserNotification)
//                                                      the host's handling of a click: the notification
//                                                      is kept in activatedNotifications()
//   _shouldSendUserNotificationForMessage:inMailbox: (MessageRef, MailboxRef) → bool (10.9 on)
//                                                      a message is announced when it is not deleted
//                                                      and the controller has no mailbox or the same one
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/notifications/UserNotifications.h"
#include "platform/runtime/Runtime.h"

namespace mail {

class UserNotificationCenterController : public objc::Object {
public:
    static objc::Class cls();
    explicit UserNotificationCenterController(objc::Class cls) : Object(cls) {}
    // Made through alloc/init (so a replaced init runs); the host keeps it for the process.
    static std::shared_ptr<UserNotificationCenterController> make();
    // The controller the host made at launch (none before).
    static std::shared_ptr<UserNotificationCenterController> shared();
    static void setShared(std::shared_ptr<UserNotificationCenterController> controller);

    MailboxRef notificationMailbox() const;
    void setStoredNotificationMailbox(MailboxRef mailbox);
    std::vector<ns::UserNotification> activatedNotifications() const;
    // Asks _shouldSendUserNotificationForMessage:inMailbox: (on 10.9 and later; before, every
    // message is announced) and, when YES, delivers a notification titled with the subject.
    bool announceNewMessage(const MessageRef& message, const MailboxRef& mailbox);

private:
    mutable std::mutex lock_;
    MailboxRef mailbox_;
    std::vector<ns::UserNotification> activated_;
};

void registerUserNotificationClasses();

}  // namespace mail
