#pragma once
// The host's mailbox sync as far as a plug-in meets it: each step is a runtime method, so a
// replacement sees every sync.
//   IMAPFetchDataItem       -commandString → string ("UID", "FLAGS", "X-GM-MSGID", ...);
//                           +gmailLabelsDataItem → the one "X-GM-LABELS" item
//   IMAPFetchBodyDataItem   (an IMAPFetchDataItem) -initWithHeaderFieldNames: (vector<string>) → bool;
//                           -fieldNames → vector<string>
//   IMAPFetchCommand        -dataItems → FetchDataItems; -setDataItems: (FetchDataItems);
//                           -addDataItem: (item); -addMessageSkeletonDataItems (UID, FLAGS,
//                           RFC822.SIZE, INTERNALDATE and the headers the host lists, through
//                           -initWithHeaderFieldNames:); -addMessageUidsAndFlagsDataItems (UID, FLAGS)
//   IMAPSyncSkeletonsOperation  -delegate → its IMAPMailboxSyncTask; -uids → UIDSet;
//                           -main: one UID FETCH of its UIDs with a command built by
//                           -addMessageSkeletonDataItems; -fetchResponses → FetchResults
//   IMAPMailboxSyncTask     -mailboxName, -dataSource (the mailbox's store), -isGmail;
//                           -_uidsNeedingSkeletons / -_setUidsNeedingSkeletons: (UIDSet: the
//                           server's UIDs the library lacks), -_uidsToDelete / -_setUidsToDelete:;
//                           -_nextNetworkPriorityAndOperation:reservedNetworkPriority:
//                           (int64_t*, int64_t) → the skeleton operation for the UIDs still needing
//                           skeletons (null when none);
//                           -syncSkeletonsOperationFinished:withFetchResponses:serverInterface:
//                           (operation, FetchResults, connection): each result becomes a new
//                           message (-[IMAPMessage initWithFlags:size:uid:]), kept in -newMessages
//   IMAPMessage             -initWithFlags:size:uid: (uint64_t, uint32_t, uint32_t) → bool; -uid
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mail/IMAPCommands.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/runtime/Runtime.h"

namespace mail {

using FetchDataItems = std::vector<std::shared_ptr<objc::Object>>;
using FetchResults = std::vector<FetchResultRef>;

// Registers the classes above (idempotent).
void registerIMAPSyncClasses();

// A plain item of that command string.
std::shared_ptr<objc::Object> makeFetchDataItem(const std::string& commandString);
// What a fetch command's items ask the connection for.
IMAPFetchItems fetchItemsOfCommand(const std::shared_ptr<objc::Object>& command);

// A sync task of the account's mailbox (the mailbox's store as its data source), on a connection
// that has the mailbox selected.
std::shared_ptr<objc::Object> makeMailboxSyncTask(const std::shared_ptr<objc::Object>& account,
                                                  const std::string& mailboxName,
                                                  const std::shared_ptr<objc::Object>& store,
                                                  const IMAPConnectionRef& connection);

// The skeleton sync of the task: the operation chosen, run, and its results handed back.
// Answers the new messages' UIDs (in the server's order).
std::vector<uint32_t> runSkeletonSync(const std::shared_ptr<objc::Object>& task);

}  // namespace mail
