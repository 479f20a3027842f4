#pragma once
// UserNotificationCenterController_CV: the plug-in's side of the host's notification controller.
//   - When the host makes the controller (10.9 on) and "notifyOfTickleItems" is on, the daily
//     due-date notifications start (TickleDateManager::notifyOfTodaysTickles).
//   - A click on a due-date notification (user info "Tickle": "TickleToday", "TicklePast" or
//     "TickleTodayAndPast") selects the follow-up mailboxes in the front viewer, the first one
//     revealed, and removes the notification; every other click is the host's.
//   - No new message is announced on a thread that has saved tag data in the background (thread
//     dictionary "BackgroundSaveTagDataThread"); with "logUserNotifications" on, each answer of the
//     host is logged.
//   - The host's own notification mailbox preference ("MailUserNotificationMailbox"), read when the
//     hooks install, is given back once its smart mailbox exists: the first
//     _setUserNotificationMailbox: that finds it passes it instead, and the General preferences'
//     notification pop-up is set up again.
// Added: _CV_setUserNotificationMailboxUUID: (std::string) restores a given identifier the same way.
#include <string>

#include "platform/runtime/Runtime.h"

// The mailbox addresses a click on a due-date notification selects; empty for other values.
std::vector<std::string> CVTickleMailboxAddressesForNotificationValue(const std::string& value);

void CVInstallNotificationHooks();
void CVUninstallNotificationHooks();
