/*
 * Implements the host's notification controller as a runtime class whose decisions are sent by
 * selector, so that replaced methods take effect. A new message goes through the should-send
 * method and, if accepted, to the default notification center; a click comes back through the
 * did-activate method and is stored. The watched mailbox and the stored clicks share the
 * instance's lock, while the shared controller pointer has a global lock of its own.
 */
#include "platform/mail/UserNotificationCenterController.h"

#include "platform/mail/DockCountController.h"
#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Guards which controller is shared, not what it holds; that is the job of the controller's own
// lock_.
std::mutex gSharedLock;
std::shared_ptr<UserNotificationCenterController> gShared;

}  // namespace

objc::Class UserNotificationCenterController::cls() {
    // The static's initializer runs once even when threads race here, so the class is registered a
    // single time and later calls answer the same one.
    static objc::Class cls = [] {
        // +[MFMailbox smartMailboxWithIdentifier:], which the launch restore asks.
        registerDockCountController();
        return objc::ClassBuilder("UserNotificationCenterController", "NSObject")
            .instancesAre<UserNotificationCenterController>()
            .method("init",
                    [](UserNotificationCenterController* self) -> ObjectRef { return self->shared_from_this(); })
            .method("_setUserNotificationMailbox:",
                    [](UserNotificationCenterController* self, MailboxRef mailbox) {
                        self->setStoredNotificationMailbox(std::move(mailbox));
                    })
            .method("userNotificationCenter:didActivateNotification:",
                    [](UserNotificationCenterController* self, ns::UserNotification notification) {
                        // Clicks are appended in order of arrival and stay for the controller's
                        // lifetime.
                        std::lock_guard guard(self->lock_);
                        self->activated_.push_back(std::move(notification));
                    })
            .method("_shouldSendUserNotificationForMessage:inMailbox:",
                    [](UserNotificationCenterController* self, MessageRef message, MailboxRef mailbox) {
                        // A null or deleted message is refused before the mailbox matters, even
                        // when no mailbox is stored.
                        if (!message || (message->messageFlags() & kMessageFlagDeleted)) return false;
                        const MailboxRef watched = self->notificationMailbox();
                        return !watched || watched == mailbox;
                    })
            .registerClass();
    }();
    return cls;
}

// The result is what init answers, not the allocated object; an answer of another class becomes
// null through the cast.
std::shared_ptr<UserNotificationCenterController> UserNotificationCenterController::make() {
    auto made = objc::createInstance<UserNotificationCenterController>(cls());
    return std::dynamic_pointer_cast<UserNotificationCenterController>(objc::send<ObjectRef>(made, "init"));
}

std::shared_ptr<UserNotificationCenterController> UserNotificationCenterController::shared() {
    std::lock_guard guard(gSharedLock);
    return gShared;
}

void UserNotificationCenterController::setShared(std::shared_ptr<UserNotificationCenterController> controller) {
    std::lock_guard guard(gSharedLock);
    gShared = std::move(controller);
}

MailboxRef UserNotificationCenterController::notificationMailbox() const {
    std::lock_guard guard(lock_);
    return mailbox_;
}

void UserNotificationCenterController::setStoredNotificationMailbox(MailboxRef mailbox) {
    std::lock_guard guard(lock_);
    mailbox_ = std::move(mailbox);
}

// Answers a copy, so a caller can walk it while further clicks arrive.
std::vector<ns::UserNotification> UserNotificationCenterController::activatedNotifications() const {
    std::lock_guard guard(lock_);
    return activated_;
}

bool UserNotificationCenterController::announceNewMessage(const MessageRef& message, const MailboxRef& mailbox) {
    // Below minor version 9 the selector is not sent: on 8 a deleted message is announced too, on
    // 9 the method above refuses it unless a replacement decides otherwise.
    const bool send =
        hostOSMinorVersion() < 9
            ? true
            : objc::send<bool>(this, "_shouldSendUserNotificationForMessage:inMailbox:", message, mailbox);
    if (!send) return false;
    ns::UserNotification note;
    // A null message can get this far on the older path or when a replacement accepts it; it then
    // has an empty title and the identifier "message-".
    note.title = message ? message->subject() : "";
    note.identifier = "message-" + (message ? message->messageID() : std::string());
    ns::UserNotificationCenter::defaultUserNotificationCenter().deliverNotification(note);
    return true;
}

void registerUserNotificationClasses() { UserNotificationCenterController::cls(); }

}  // namespace mail
