#pragma once
// The system's user notifications and the workspace's notification centre.
//
// UserNotificationCenter::defaultUserNotificationCenter() delivers a UserNotification (title,
// informative text, user info, identifier). Nothing is shown on Linux: each delivery is recorded,
// so tests and demos can read it, and written as one line to the system log. Thread safe.
//
// workspaceNotificationCenter() is the workspace's own centre, on which the system posts
// NSWorkspaceDidWakeNotification after the computer wakes from sleep (here: tests and demos post it).
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace ns {

inline constexpr const char* NSWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

struct UserNotification {
    std::string title;
    std::string informativeText;
    Dictionary userInfo;
    std::string identifier;
};

class UserNotificationCenter {
public:
    static UserNotificationCenter& defaultUserNotificationCenter();

    void deliverNotification(const UserNotification& notification);
    // Deliveries since start (or the last removal), oldest first.
    std::vector<UserNotification> deliveredNotifications() const;
    void removeAllDeliveredNotifications();
    // Removes the delivered notifications with that identifier.
    void removeDeliveredNotification(const UserNotification& notification);

private:
    mutable std::mutex lock_;
    std::vector<UserNotification> delivered_;
};

NotificationCenter& workspaceNotificationCenter();

}  // namespace ns
