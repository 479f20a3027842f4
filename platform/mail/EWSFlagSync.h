#pragma once
// The host's Exchange flag synchronisation, reduced to the road a flag change takes to the server:
//   +[MFEWSLibraryInterface createFlagChangeActionForMessages:mailbox:flags:mask:]
//       records an MFEWSFlagChangeAction (-messages, -flags, -mask, -mailbox) and queues an
//       MFEWSFlagChangeSyncOperation made with -initWithMessageAction: on the Exchange flag queue
//       (one operation at a time).
//   MFEWSFlagChangeSyncOperation -main sends the action's messages in one batch:
//       -_batchedSetFlagsForItems:inFolder:messageType:flagChanges:error: builds each item's
//       changes with +[MFEWSMessage updatesForEWSItem:applyingFlags:] (the host's own change sets
//       the read state) and hands the UpdateItem batch to the Exchange server of the process
//       (setEWSUpdateServer); YES when the server took it.
//   +[MFEWSMessage updatesForEWSItem:applyingFlags:] the host's item changes for one item.
//   +[MFEWSMessage newMessageWithEWSItemType:] a message object for a fetched item (its server id).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"

namespace mail {

// The CreateItem request of a message (MFEWSCreateMessageRequestOperation, -_disposition,
// -prepareRequest): the item +[MFEWSMessage newEWSItemFromMessage:data:flags:sender:
// recipientsByHeaderKey:categories:existingProperties:useSenderInsteadOfFrom:] makes of it.
// Disposition 3 is SendAndSaveCopy.
class MFEWSCreateMessageRequestOperation : public objc::Object {
public:
    explicit MFEWSCreateMessageRequestOperation(objc::Class c) : Object(c) {}
    MessageRef message;
    int64_t disposition = 0;
    std::shared_ptr<objc::Object> item;
};
// Prepares the request of a message; the new item, or null when preparation failed.
std::shared_ptr<objc::Object> prepareEWSCreateItem(const MessageRef& message, int64_t disposition);

// One item of an UpdateItem batch: its id and the changes to set (schema objects).
struct EWSItemUpdate {
    std::string itemId;
    std::vector<std::shared_ptr<objc::Object>> changes;
};
// Takes a batch; answers whether the server accepted it.
using EWSUpdateServer = std::function<bool(const std::vector<EWSItemUpdate>&)>;

// A server that takes the UpdateItem batches in place of the mailbox account's own (tests). Without
// one, a batch goes to the account's server (EWSServer.h) and fails when there is none.
void setEWSUpdateServer(EWSUpdateServer server);

// Registers the classes above (idempotent; registerMessageAndStoreClasses calls it).
void registerEWSFlagSyncClasses();

// Waits until every queued flag-change operation has run.
void waitForEWSFlagChangeSyncs();

// The flag-change actions made so far (newest last), and forgetting them (tests).
std::vector<std::shared_ptr<objc::Object>> ewsFlagChangeActions();
void clearEWSFlagChangeActions();

}  // namespace mail
