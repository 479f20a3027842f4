#pragma once
// The host's queued IMAP work as the plug-in reaches it, added to the account's IMAPTaskManager
// (ServerAccounts.h):
//   -taskList → IMAPTaskList; -[IMAPTaskList copyOfListForKey:] (string) → TaskList, a copy of
//     the tasks under that key ("networkPriority" holds the local actions waiting for the server)
//   -connectToServer → bool: connects the account's IMAP connection (IMAPConnection.h) with the
//     account's host, port, user and owner-only "passwordFile"; -isConnected follows it
//   IMAPLocalActionSyncTask   -messageActions → TaskList
//   IMAPCopyMessageAction     -destinationMessagesBySourceUIDs / -setDestinationMessagesBySourceUIDs:
//                             (DestinationsByUID: source UID → destination message)
//   IMAPFlagChangeMessageAction  -uids / -setUids: (UIDSet)
//   MFIMAPLibraryInterface    +compactMailbox: (string, a mailbox's fullPath): the host's compaction of
//                             the mailbox (recorded: compactedMailboxPaths)
//   MFLibraryIMAPStore        -compactMessages: (MessageList; up to 10.11) and -compactMailbox:
//                             (MailboxRef; 10.12 on): the store's compaction (recorded:
//                             compactedMessages, compactedMailboxPaths)
//   +[MFMailbox mailboxFromPath:] (string) → MailboxRef: the accounts' mailbox of that fullPath
// A plug-in replaces whole collections on the actions, never changes them in place.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mail/IMAPCommands.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

using TaskList = std::vector<std::shared_ptr<objc::Object>>;
using DestinationsByUID = std::map<uint32_t, std::shared_ptr<objc::Object>>;

class IMAPConnection;

// The account's connection, made and logged in at first use (and again once dropped or ended by
// the server): host, port, user and the password read from the account's "passwordFile", which
// must belong to this user and be readable by nobody else. Null with *why on failure. Not for the
// main thread's interface work: it waits on the network.
std::shared_ptr<IMAPConnection> connectedAccountConnection(objc::Object* account, std::string* why);
// A second connection of the account's, of the caller's alone (it reads what the server holds
// without disturbing the account's own selection). Null with *why on failure.
std::shared_ptr<IMAPConnection> separateAccountConnection(objc::Object* account, std::string* why);
// The account's connection as it is (null before the first connect).
std::shared_ptr<IMAPConnection> accountConnection(objc::Object* account);

// Registers the classes and adds the methods above (idempotent).
void registerIMAPTaskClasses();

// At launch: each active IMAP account's task manager connects to its server (-connectToServer), so
// the account counts as connected from the start, as the host's accounts do.
void connectIMAPAccounts();

std::vector<std::string> compactedMailboxPaths();
// What the stores' -compactMessages: received, in order.
MessageList compactedMessages();
void clearCompactedMailboxPaths();  // and the compacted messages

// The account's queued tasks under a key (for the host's own queueing and for tests).
void addQueuedTask(objc::Object* account, const std::string& key, std::shared_ptr<objc::Object> task);
std::shared_ptr<objc::Object> makeLocalActionTask(TaskList actions);
std::shared_ptr<objc::Object> makeCopyMessageAction(DestinationsByUID destinations);
std::shared_ptr<objc::Object> makeFlagChangeMessageAction(UIDSet uids);

}  // namespace mail
