#pragma once
// The host's UpdateItem requests of older builds (below 3207): flag changes go through the store's
// gateway, which makes one request operation for the messages on the calling thread and runs it on
// the Exchange request queue (one at a time).
//   MFEWSStore   -_gateway (one per store), -folderIdString and -folderId (the mailbox's URL string)
//   MFEWSGateway -setFlagsFromDictionary:forMessages:inFolderWithEWSIdString:errorHandler:
//                (ns::Dictionary, MessageList, std::string, ObjectRef): allocates an
//                MFEWSUpdateItemRequestOperation and sends it
//                -_ewsUpdateItemRequestOperationCommonInitWithEWSItemIds:messageType:flags:errorHandler:
//                (item ids, int64_t, flags, handler) there and then.
//   MFEWSUpdateItemRequestOperation  -itemIds, -flags, -responseOperation, -prepareRequest (→ BOOL;
//                the item changes from +[MFEWSMessage updatesForEWSItem:applyingFlags:]),
//                -encodeWithCoder: / -initWithCoder: (an EWSKeyedCoder; → the operation or null)
//   MFEWSResponseOperation  -itemIds (the request's), -handleResponseMessage: (→ BOOL), called with
//                each response message in the order of the request's items
//   EWSUpdateItemResponseMessageType  -ResponseCode (1 NoError, 2 ErrorItemNotFound, 3 another
//                error), -ResponseCodeName ("NoError" …), -Items (EWSMessageType with their ids; only
//                on success)
//   EWSKeyedCoder  -encodeObject:forKey: (ns::Value) / -decodeObjectForKey: (→ ns::Value): keyed
//                archiving into a property-list dictionary
// A prepared request goes to the UpdateItem server of the process when one is set (tests), else to
// the server of the folder's account; a transport failure hands no response message on.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/EWSFlagSync.h"

namespace mail {

inline constexpr int64_t kEWSResponseNoError = 1;
inline constexpr int64_t kEWSResponseErrorItemNotFound = 2;
inline constexpr int64_t kEWSResponseOtherError = 3;

// Takes a request's items; answers one response code name per item ("NoError", "ErrorItemNotFound",
// …), or an empty list for a request that never got an answer.
using EWSUpdateItemServer = std::function<std::vector<std::string>(const std::vector<EWSItemUpdate>&)>;
void setEWSUpdateItemServer(EWSUpdateItemServer server);

// Registers the classes above and the store's methods (idempotent; registerMessageAndStoreClasses
// calls it).
void registerEWSUpdateItemClasses();

// Waits until every queued UpdateItem request has run.
void waitForEWSUpdateItemRequests();

// The request archived as a property list, and a request made again from one (null when the
// archive is not one).
ns::Dictionary archiveEWSUpdateItemRequest(const std::shared_ptr<objc::Object>& request);
std::shared_ptr<objc::Object> unarchiveEWSUpdateItemRequest(const ns::Dictionary& archive);
// Queues a request (an unarchived one) on the Exchange request queue.
void runEWSUpdateItemRequest(const std::shared_ptr<objc::Object>& request);

}  // namespace mail
