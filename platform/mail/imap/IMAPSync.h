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
//   IMAPSyncUIDsFlagsAndLabelsOperation  -delegate → its IMAPMailboxSyncTask; -main: one UID
//                           FETCH 1:* with a command built by -addMessageUidsAndFlagsDataItems (and,
//                           on Gmail, +gmailLabelsDataItem), each message's answer handed to
//                           -handleResponse:forCommand: (IMAPFetchResponse, command), then the
//                           task's -syncUIDsOperationFinished:… with the answers kept;
//                           -fetchResponses → FetchResults; -unansweredResponses → int64_t
//                           -handleResponse:forCommand: keeps an answer only when it carries every
//                           item of the command that the host reads (UID, FLAGS, X-GM-LABELS):
//                           an item it did not ask for itself (X-GM-MSGID) is never answered
//   IMAPSyncSkeletonsOperation  -delegate → its IMAPMailboxSyncTask; -uids → UIDSet;
//                           -main: one UID FETCH of its UIDs with a command built by
//                           -addMessageSkeletonDataItems, then (once the server answered it
//                           whole) the task's -syncSkeletonsOperationFinished:…;
//                           -fetchResponses → FetchResults
//   IMAPMailboxSyncTask     -mailboxName, -dataSource (the mailbox's store), -isGmail;
//                           -_uidsNeedingSkeletons / -_setUidsNeedingSkeletons: (UIDSet: the
//                           server's UIDs the library lacks), -_uidsToDelete / -_setUidsToDelete:;
//                           -_nextNetworkPriorityAndOperation:reservedNetworkPriority:
//                           (int64_t*, int64_t) → the skeleton operation for the UIDs still needing
//                           skeletons (null when none);
//                           -syncUIDsOperationFinished:withFetchResponses:vanishedUIDs: (operation,
//                           FetchResults, vector<uint32_t>): the UIDs answered that the library
//                           lacks become the UIDs needing skeletons;
//                           -syncSkeletonsOperationFinished:withFetchResponses:serverInterface:
//                           (operation, FetchResults, connection): each result becomes a new
//                           message (-[IMAPMessage initWithFlags:size:uid:], of the task's
//                           account), kept in -newMessages
//   IMAPMessage             -initWithFlags:size:uid: (uint64_t, uint32_t, uint32_t) → bool; -uid,
//                           -messageSize (the server's size)
// The operations call their task from their -main, so what a plug-in sets around -main still holds
// when the task takes the answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/mail/IMAPCommands.h"
#include "platform/mail/MCMessage.h"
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
// that has the mailbox selected; `known`: the UIDs the library holds of the mailbox.
std::shared_ptr<objc::Object> makeMailboxSyncTask(const std::shared_ptr<objc::Object>& account,
                                                  const std::string& mailboxName,
                                                  const std::shared_ptr<objc::Object>& store,
                                                  const IMAPConnectionRef& connection, const UIDSet& known = {});

// The UID, flags and labels sync of the task; false (and the error) when the server did not answer.
// `answers` (optional) takes the answers kept, so the caller can bring the flags other clients
// changed into the messages the library has.
bool runUIDsSync(const std::shared_ptr<objc::Object>& task, ns::Error* error = nullptr,
                 FetchResults* answers = nullptr);

// The skeleton sync of the task: the operation chosen and run. Answers the new messages
// (IMAPMessage, in the server's order); nullopt (and the error) when the server did not answer.
std::optional<MessageList> runSkeletonSync(const std::shared_ptr<objc::Object>& task, ns::Error* error = nullptr);

}  // namespace mail
