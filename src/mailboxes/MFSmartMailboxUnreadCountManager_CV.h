#pragma once
// The host's smart-mailbox unread counting, extended: smart mailboxes that test tags (and those of
// their descendants that do) are handed to the count engine and no longer counted by the host; the
// host's own Spotlight unread counts wait until the plug-in's rules have been read.
#include "platform/mail/MFMailbox.h"

// On the host's "MFSmartMailboxUnreadCountManager", or on the given class (tests).
void CVInstallSmartMailboxUnreadCountExtension(objc::Class host = nullptr);
void CVUninstallSmartMailboxUnreadCountExtension();

namespace MFSmartMailboxUnreadCountManager_CV {
// Every descendant of a mailbox, depth first: each child followed by its own descendants.
mail::MailboxList collectChildrenOfMailbox(const mail::MailboxRef& mailbox);
}  // namespace MFSmartMailboxUnreadCountManager_CV
