#pragma once
// What the host's server accounts (MFIMAPAccount, MFEWSAccount of "Accounts.plist") answer to the
// plug-in's server road, added to the runtime classes:
//   -isOffline                      NO unless set (setServerAccountOffline)
//   -taskManager                    the account's IMAPTaskManager (one per account, made on first
//                                   use), which answers -isConnected (NO until a connection is made;
//                                   setTaskManagerConnected sets it until the host connects)
//   -_URLPersistenceHostname        the entry's "host"
//   -displayName                    the entry's "name"
//   -allMailMailbox                 the mailbox named "[Gmail]/All Mail" or "[Google Mail]/All Mail",
//                                   else one marked as All Mail; null for none
//   -mailboxForName: (10.11 on), -_mailboxForName: (10.9, 10.10), -_mailboxUidForName: (to 10.8)
//                                   the account's mailbox of that name, or null
//   -isGmailAccount (IMAP)          once the task manager is connected and the server's capabilities
//                                   are known: whether they hold "X-GM-EXT-1"; before that the
//                                   host-name test (gmail.com, googlemail.com)
// An account's mailboxes named "Trash" or "Deleted Messages" are its trash, "Drafts" its drafts:
// +trashMailboxes/+trashMailboxUids and +draftMailboxes/+draftMailboxUids of MFMailAccount answer
// them for every active account (with the trash set by setAccountTrashMailboxes).
#include <memory>

#include "platform/runtime/Runtime.h"

namespace mail {

// Adds the methods above (idempotent; registerMessageAndStoreClasses calls it).
void registerServerAccountMethods();

void setServerAccountOffline(objc::Object* account, bool offline);
// The account's task manager (made on first use).
std::shared_ptr<objc::Object> taskManagerOfAccount(objc::Object* account);
void setTaskManagerConnected(objc::Object* account, bool connected);
// The account a task manager belongs to (null once the account is gone).
std::shared_ptr<objc::Object> accountOfTaskManager(objc::Object* manager);

}  // namespace mail
