/*
 * Turns flag changes on Exchange messages into UpdateItem requests and runs them one at a time on
 * their own queue. The gateway builds a request on the calling thread from the messages' remote
 * ids, the flags and the folder's URL, then queues it. On the queue the request prepares its item
 * changes, gives them to the process-wide server function or else to the folder's account, and
 * hands a response message for each answered item to its response operation. A request can be
 * archived and rebuilt, but a rebuilt one runs only once it is queued. The classes must be
 * registered before they are looked up by name.
 */
#include "platform/mail/EWSUpdateItem.h"

#include <mutex>

#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/UncaughtException.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ews/EWSSchema.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ObjectList = std::vector<ObjectRef>;

// The state of one request. prepare fills prepared in the order of itemIds, and the answered codes
// are matched to itemIds by position, so the two lists must keep the same order. folder holds a
// mailbox URL and is used to find the account when no server function is set.
class MFEWSUpdateItemRequestOperation : public objc::Object {
public:
    explicit MFEWSUpdateItemRequestOperation(objc::Class c) : Object(c) {}
    std::vector<std::string> itemIds;
    ns::Dictionary flags;
    std::string folder;
    ObjectRef response;
    std::vector<EWSItemUpdate> prepared;
};

class MFEWSResponseOperation : public objc::Object {
public:
    explicit MFEWSResponseOperation(objc::Class c) : Object(c) {}
    std::vector<std::string> itemIds;
};

// The outcome for one item. code starts as the other-error value, so a message that was not filled
// in does not read as a success.
class EWSUpdateItemResponseMessageType : public objc::Object {
public:
    explicit EWSUpdateItemResponseMessageType(objc::Class c) : Object(c) {}
    int64_t code = kEWSResponseOtherError;
    std::string codeName;
    ObjectList items;
};

// values is the output of encoding and the input of decoding: archiving reads it after the request
// has encoded itself, unarchiving fills it before the request is initialised.
class EWSKeyedCoder : public objc::Object {
public:
    explicit EWSKeyedCoder(objc::Class c) : Object(c) {}
    ns::Dictionary values;
};

// Only the address matters, as the key of the store's associated gateway; the value is not read.
const char kGatewayKey = 0;

// Guards gUpdateItemServer, which is set on a caller's thread and read on the request queue.
std::mutex gEWSUpdateItemLock;
EWSUpdateItemServer gUpdateItemServer;

// The queue is made on first use and never deleted, so a request still running at process exit
// does not meet a destroyed queue. With a limit of one operation, two requests never run side by
// side.
ns::OperationQueue& requestQueue() {
    static auto* queue = [] {
        auto* q = new ns::OperationQueue();
        q->setMaxConcurrentOperationCount(1);
        q->setName("EWS requests");
        return q;
    }();
    return *queue;
}

ObjectRef newResponseOperation(const std::vector<std::string>& itemIds) {
    auto response = objc::createInstance<MFEWSResponseOperation>(objc::objc_getClass("MFEWSResponseOperation"));
    response->itemIds = itemIds;
    return response;
}

// Initialises a request operation: its items, flags and its response operation.
ObjectRef commonInit(MFEWSUpdateItemRequestOperation* self, std::vector<std::string> ids, int64_t, ns::Dictionary flags,
                     ObjectRef) {
    self->itemIds = std::move(ids);
    self->flags = std::move(flags);
    // Passes the member, because ids has already been moved from at this point.
    self->response = newResponseOperation(self->itemIds);
    return self->shared_from_this();
}

// Builds one update per item id, each on a fresh message object that carries nothing but the id;
// the changes come from the flags. Clearing first keeps a request that is prepared twice from
// sending its items twice. Answers false for a request without items, which makes runRequest stop
// before it contacts a server.
bool prepare(MFEWSUpdateItemRequestOperation* self) {
    self->prepared.clear();
    for (const auto& id : self->itemIds) {
        auto item = std::make_shared<ews::EWSMessageType>();
        item->ItemId = std::make_shared<ews::EWSItemIdType>();
        item->ItemId->Id = id;
        auto changes = objc::send<ObjectList>(objc::objc_getClass("MFEWSMessage"),
                                              "updatesForEWSItem:applyingFlags:", ObjectRef(item), self->flags);
        self->prepared.push_back({id, std::move(changes)});
    }
    return !self->prepared.empty();
}

// Names other than the two known ones collapse into code 3, so "ErrorAccessDenied" gives 3; the
// response message keeps the full name next to the code.
int64_t codeOf(const std::string& name) {
    if (name == "NoError") return kEWSResponseNoError;
    if (name == "ErrorItemNotFound") return kEWSResponseErrorItemNotFound;
    return kEWSResponseOtherError;
}

// Runs on the request queue. An object that is not an update request, or one that has nothing to
// send, is dropped without a response message.
void runRequest(const ObjectRef& request) {
    auto* op = dynamic_cast<MFEWSUpdateItemRequestOperation*>(request.get());
    if (!op || !objc::send<bool>(request, "prepareRequest")) return;
    EWSUpdateItemServer server;
    {
        // Copies the function under the lock and calls it after the lock is released. Calling it
        // while holding the lock would block setEWSUpdateItemServer for the whole request, and
        // would deadlock if the function called that setter itself.
        std::lock_guard guard(gEWSUpdateItemLock);
        server = gUpdateItemServer;
    }
    // Stays empty when the account gave no readable answer; the loop below then does nothing.
    std::vector<std::string> codes;
    if (server) {
        codes = server(op->prepared);
    } else if (auto answered = ewsSendUpdateItems(ewsMailboxForURL(op->folder), op->prepared)) {
        codes = std::move(*answered);
    }
    // Code i belongs to item id i. Both bounds are needed because a server function may answer
    // fewer or more codes than items: with 3 ids and 2 codes, the third item gets no response
    // message.
    for (size_t i = 0; i < codes.size() && i < op->itemIds.size(); ++i) {
        auto message = objc::createInstance<EWSUpdateItemResponseMessageType>(
            objc::objc_getClass("EWSUpdateItemResponseMessageType"));
        message->codeName = codes[i];
        message->code = codeOf(codes[i]);
        if (message->code == kEWSResponseNoError) {
            auto item = std::make_shared<ews::EWSMessageType>();
            item->ItemId = std::make_shared<ews::EWSItemIdType>();
            item->ItemId->Id = op->itemIds[i];
            message->items.push_back(item);
        }
        (void)objc::send<bool>(op->response, "handleResponseMessage:", ObjectRef(message));
    }
}

// The first call for a store creates its gateway and attaches it to the store; later calls find it
// there.
ObjectRef gatewayOf(MFMessageStore* store) {
    if (auto gateway = objc::associatedValue<ObjectRef>(store, &kGatewayKey)) return *gateway;
    auto gateway = objc::class_createInstance(objc::objc_getClass("MFEWSGateway"));
    objc::objc_setAssociatedObject(store, &kGatewayKey, gateway);
    return gateway;
}

// The "folder id" here is the mailbox's URL string, which is the form runRequest needs to find the
// mailbox again through ewsMailboxForURL. Empty when the store has no mailbox.
std::string folderOf(MFMessageStore* store) {
    auto mailbox = store->mailbox();
    return mailbox ? mailbox->URLString() : std::string();
}

}  // namespace

void setEWSUpdateItemServer(EWSUpdateItemServer server) {
    std::lock_guard guard(gEWSUpdateItemLock);
    gUpdateItemServer = std::move(server);
}

void registerEWSUpdateItemClasses() {
    // The static initialiser runs the registration once, even if several threads arrive together;
    // later calls return at once.
    static const bool done = [] {
        ews::registerSchemaClasses();
        objc::ClassBuilder("EWSKeyedCoder", "NSObject")
            .instancesAre<EWSKeyedCoder>()
            .method("encodeObject:forKey:",
                    [](EWSKeyedCoder* self, ns::Value value, std::string key) { self->values[key] = std::move(value); })
            .method("decodeObjectForKey:",
                    [](EWSKeyedCoder* self, std::string key) {
                        auto found = self->values.find(key);
                        return found == self->values.end() ? ns::Value() : found->second;
                    })
            .registerClass();
        objc::ClassBuilder("EWSUpdateItemResponseMessageType", "NSObject")
            .instancesAre<EWSUpdateItemResponseMessageType>()
            .method("ResponseCode", [](EWSUpdateItemResponseMessageType* self) { return self->code; })
            .method("ResponseCodeName", [](EWSUpdateItemResponseMessageType* self) { return self->codeName; })
            .method("Items", [](EWSUpdateItemResponseMessageType* self) { return self->items; })
            .registerClass();
        objc::ClassBuilder("MFEWSResponseOperation", "NSObject")
            .instancesAre<MFEWSResponseOperation>()
            .method("itemIds", [](MFEWSResponseOperation* self) { return self->itemIds; })
            .method("handleResponseMessage:", [](MFEWSResponseOperation*, ObjectRef) { return true; })
            .registerClass();
        objc::ClassBuilder("MFEWSUpdateItemRequestOperation", "NSObject")
            .instancesAre<MFEWSUpdateItemRequestOperation>()
            .method("_ewsUpdateItemRequestOperationCommonInitWithEWSItemIds:messageType:flags:errorHandler:",
                    &commonInit)
            .method("itemIds", [](MFEWSUpdateItemRequestOperation* self) { return self->itemIds; })
            .method("flags", [](MFEWSUpdateItemRequestOperation* self) { return self->flags; })
            .method("responseOperation", [](MFEWSUpdateItemRequestOperation* self) { return self->response; })
            .method("prepareRequest", &prepare)
            .method("encodeWithCoder:",
                    [](MFEWSUpdateItemRequestOperation* self, ObjectRef coder) {
                        // The ids, flags and folder are enough to rebuild a request. The prepared
                        // changes are left out because prepareRequest derives them again from the
                        // ids and flags.
                        ns::Array ids(self->itemIds.begin(), self->itemIds.end());
                        objc::send(coder, "encodeObject:forKey:", ns::Value(ids), std::string("itemIds"));
                        objc::send(coder, "encodeObject:forKey:", ns::Value(self->flags), std::string("flags"));
                        objc::send(coder, "encodeObject:forKey:", ns::Value(self->folder), std::string("folder"));
                    })
            .method("initWithCoder:",
                    [](MFEWSUpdateItemRequestOperation* self, ObjectRef coder) -> ObjectRef {
                        // The ids are the one required entry: without an array here the result is
                        // null. Elements that are not strings are skipped, and flags that are not
                        // a dictionary leave the request with empty flags.
                        const auto ids = objc::send<ns::Value>(coder, "decodeObjectForKey:", std::string("itemIds"));
                        if (!ids.isArray()) return nullptr;
                        for (const auto& id : ids.asArray())
                            if (id.isString()) self->itemIds.push_back(id.asString());
                        const auto flags = objc::send<ns::Value>(coder, "decodeObjectForKey:", std::string("flags"));
                        if (flags.isDictionary()) self->flags = flags.asDictionary();
                        self->folder =
                            objc::send<ns::Value>(coder, "decodeObjectForKey:", std::string("folder")).stringValue();
                        // The response operation is not archived, so a new one is made, after the
                        // ids are complete because it takes its own copy of them.
                        self->response = newResponseOperation(self->itemIds);
                        return self->shared_from_this();
                    })
            .registerClass();
        objc::ClassBuilder("MFEWSGateway", "NSObject")
            .method(
                "setFlagsFromDictionary:forMessages:inFolderWithEWSIdString:errorHandler:",
                [](objc::Object*, ns::Dictionary flags, MessageList messages, std::string folder, ObjectRef handler) {
                    // Null messages and messages without a remote id are left out, as the server
                    // could not identify them. If none remain, the request is still queued but
                    // ends in prepareRequest without sending.
                    std::vector<std::string> ids;
                    for (const auto& m : messages)
                        if (m && !m->remoteID().empty()) ids.push_back(m->remoteID());
                    auto request = objc::class_createInstance(objc::objc_getClass("MFEWSUpdateItemRequestOperation"));
                    request = objc::send<ObjectRef>(
                        request,
                        "_ewsUpdateItemRequestOperationCommonInitWithEWSItemIds:messageType:flags:errorHandler:", ids,
                        int64_t{0}, flags, handler);
                    // The initialiser has no folder parameter, so the folder is set here. This
                    // must come before queueing, since the queue's thread may read it at once.
                    if (auto* op = dynamic_cast<MFEWSUpdateItemRequestOperation*>(request.get())) op->folder = folder;
                    runEWSUpdateItemRequest(request);
                })
            .registerClass();
        // MFEWSStore has to exist at the first call: this block does not run again, so a store
        // class registered later would not receive these methods.
        objc::Class store = objc::objc_getClass("MFEWSStore");
        if (store) {
            objc::addMethod(store, "_gateway", [](MFMessageStore* self) { return gatewayOf(self); });
            objc::addMethod(store, "folderIdString", [](MFMessageStore* self) { return folderOf(self); });
            objc::addMethod(store, "folderId", [](MFMessageStore* self) { return folderOf(self); });
        }
        return true;
    }();
    (void)done;
}

void waitForEWSUpdateItemRequests() { requestQueue().waitUntilAllOperationsAreFinished(); }

// Encodes through a message to the request, so the keys are those its encodeWithCoder: writes:
// "itemIds", "flags" and "folder".
ns::Dictionary archiveEWSUpdateItemRequest(const std::shared_ptr<objc::Object>& request) {
    registerEWSUpdateItemClasses();
    auto coder = objc::createInstance<EWSKeyedCoder>(objc::objc_getClass("EWSKeyedCoder"));
    objc::send(request, "encodeWithCoder:", ObjectRef(coder));
    return coder->values;
}

// The rebuilt request is only returned, not queued; pass it to runEWSUpdateItemRequest to send it.
// Check for null first, as initWithCoder: refuses an archive without an id array.
std::shared_ptr<objc::Object> unarchiveEWSUpdateItemRequest(const ns::Dictionary& archive) {
    registerEWSUpdateItemClasses();
    auto coder = objc::createInstance<EWSKeyedCoder>(objc::objc_getClass("EWSKeyedCoder"));
    coder->values = archive;
    auto request = objc::class_createInstance(objc::objc_getClass("MFEWSUpdateItemRequestOperation"));
    return objc::send<ObjectRef>(request, "initWithCoder:", ObjectRef(coder));
}

// Returns without waiting for the request. The operation holds its own reference, so the caller
// may let go of the request at once. Exceptions are caught and logged here, so they do not leave
// the operation and reach the queue.
void runEWSUpdateItemRequest(const std::shared_ptr<objc::Object>& request) {
    requestQueue().addOperation([request] {
        try {
            runRequest(request);
        } catch (...) {
            ns::logUncaughtException("EWS UpdateItem request");
        }
    });
}

}  // namespace mail
