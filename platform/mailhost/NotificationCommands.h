#pragma once
// The host's notification controller and the notifications a person sees and clicks:
//   notification list                   the delivered notifications: identifier, title, text, user info
//   notification click "<identifier>"   a click on the delivered notification with that identifier,
//                                       or on the latest one whose "Tickle" value is that text
//                                       (handed to the controller's
//                                       userNotificationCenter:didActivateNotification:); an error
//                                       when none is delivered
//   viewer mailboxes                    the viewer's selected mailboxes and the one last revealed
// The host's viewer answers selectedMailboxes (its list's mailbox), revealMailbox: and
// setSelectedMailboxes:scrollToVisible: (the first mailbox opens through the opener the program sets).
#include <functional>

#include "platform/mail/MFMailbox.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

// Makes the controller as the host does once launched (its init, then its notification mailbox).
void startNotificationController();
void setViewerMailboxOpener(std::function<void(const mail::MailboxRef&)> opener);
void addNotificationCommands(CommandRegistry& commands);

}  // namespace mailhost
