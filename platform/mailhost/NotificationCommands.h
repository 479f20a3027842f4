#pragma once
// The host's notification controller and the notifications a person sees and clicks:
//   notification list                   the delivered notifications: identifier, title, text, user info
//   notification click "<identifier>"   a click on the delivered notification with that identifier,
//                                       or on the latest one whose "Tickle" value is that text
//                                       (handed to the controller's
//                                       userNotificationCenter:didActivateNotification:); an error
//                                       when none is delivered
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// Makes the controller as the host does once launched (its init, then its notification mailbox).
void startNotificationController();
void addNotificationCommands(CommandRegistry& commands);

}  // namespace mailhost
