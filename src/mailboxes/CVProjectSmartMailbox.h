#pragma once
// A smart mailbox for one project, made from the preference pane's project table: it goes into the
// smart-mailbox folder named with the localized "Projects" (made when the host's list has none),
// once per title, and the host writes its list when anything was added.
#include <string>

#include "platform/mail/MFMailbox.h"

// A new smart mailbox that finds the project's messages outside junk, trash and sent mail.
mail::MailboxRef CVCreateSmartMailBoxForProject(const std::string& title);
// Puts the project's smart mailbox into the projects folder; false when the host has no mailbox
// class or mailboxes controller (nothing changes then).
bool CVAddProjectSmartMailbox(const std::string& title);
