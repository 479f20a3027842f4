#pragma once
// The context menus of tag mailboxes, on the host's mailboxes controller:
//   CVmenuForMailbox:isContextMenu:  a keyword mailbox's menu ("REMOVE_FROM_PREFERRED_KEYWORDS"), a
//       project mailbox's ("REMOVE_FROM_PREFERRED_PROJECTS"), a follow-up date mailbox's
//       ("EDIT_TICKLE_MAILBOX_OPTIONS"), each built once; any other mailbox keeps the host's menu,
//       without a Gmail label item where the account is not Gmail. Mailboxes that test tags get the
//       debug items "Corvane Debug: Recount Messages", "… Log Search Results", "… Log Messages For
//       Count" (removed elsewhere).
//   CVvalidateMenuItem:  the plug-in's items enabled; the rest the host's.
// An action whose mailbox has gone since the menu opened logs a line and does nothing.
void CVInstallMailboxesControllerMenus();
void CVUninstallMailboxesControllerMenus();
