/*
 * Keeps delivered notifications in one process-wide list behind a mutex, and writes a log entry
 * for each.
 */
#include "platform/notifications/UserNotifications.h"

#include "platform/foundation/SystemLog.h"

namespace ns {

UserNotificationCenter& UserNotificationCenter::defaultUserNotificationCenter() {
    // Made on first use and never deleted, so code running during process exit can still use it.
    static auto* center = new UserNotificationCenter();
    return *center;
}

void UserNotificationCenter::deliverNotification(const UserNotification& notification) {
    {
        // The lock covers only the list; logging happens after it is released, so it doesn't hold
        // up readers.
        std::lock_guard guard(lock_);
        delivered_.push_back(notification);
    }
    std::string text = notification.informativeText;
    // Only the logged copy loses its line breaks; the recorded notification keeps them.
    for (auto& c : text)
        if (c == '\n') c = ' ';
    SystemLog::log("usernotifications", "delivery",
                   "delivered \"" + notification.title + "\": " + text + " [" + notification.identifier + "]");
}

std::vector<UserNotification> UserNotificationCenter::deliveredNotifications() const {
    std::lock_guard guard(lock_);
    return delivered_;
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
    std::lock_guard guard(lock_);
    delivered_.clear();
}

void UserNotificationCenter::removeDeliveredNotification(const UserNotification& notification) {
    std::lock_guard guard(lock_);
    // Deliveries sharing the identifier all go; with no match the list stays as it was.
    std::erase_if(delivered_, [&](const UserNotification& n) { return n.identifier == notification.identifier; });
}

NotificationCenter& workspaceNotificationCenter() {
    static auto* center = new NotificationCenter();
    return *center;
}

}  // namespace ns
