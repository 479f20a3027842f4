#pragma once
// The host's Dock badge controller, extended so that the badge may count a tag mailbox or a smart
// mailbox: every choice of scope and mailbox is also kept in the plug-in's settings ("MailDockBadge",
// "MailDockBadgeMailbox" = the mailbox's URLString, removed without a mailbox), and 2 seconds (of the
// platform clock, on the main queue) after the extension is installed the choice is set again,
// when the tag mailboxes exist:
//   CVsetMailBadgeScope:mailbox:   replaces setMailBadgeScope:mailbox: (host's first, then the settings)
//   _CV_setMailBadgeMailboxUUID:   the restore: the plug-in's settings win over the given string
//                                  (then the scope is theirs, else 4); a mailbox found by
//                                  +[MFMailbox smartMailboxWithIdentifier:] is set on the controller
//                                  and the General preferences' Dock pop-up is set up again; a
//                                  mailbox not found changes nothing
#include "platform/runtime/Runtime.h"

// On the host's "DockCountController", or on the given class (tests). Schedules the restore.
void CVInstallDockCountExtension(objc::Class host = nullptr);
void CVUninstallDockCountExtension();
