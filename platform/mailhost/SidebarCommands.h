#pragma once
// The host's mailbox sidebar and Dock badge, driven from the control channel:
//   sidebar                         the visible sections in order, each {"item", "title", "expanded",
//                                   "rows": [{"title", "address", "count"}]} (count: the number the
//                                   row shows, -1 for none)
//   context-menu mailbox "<address>" ["<title>" …]   the sidebar's context menu of the mailbox
//                                   (as `menus` shows one), or the choice of an item by its titles
//   dock                            {"scope", "mailbox" (its address, or null), "badge"}
//   set dock badge none|inbox|all | set dock badge mailbox "<address or uuid>"
//                                   through the Dock badge controller's setMailBadgeScope:mailbox:
// The sidebar's drops: `drop message … on "<address>"` onto a mailbox that is not one of the
// library's own goes through dropOnSidebarRow (the host's message-drag type on the drag pasteboard).
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

class HostLibrary;

void addSidebarCommands(HostLibrary& library);
// A drop of the messages on the mailbox's sidebar row; whether it was accepted.
bool dropOnSidebarRow(const mail::MessageList& messages, const mail::MailboxRef& mailbox);

}  // namespace mailhost
