/*
 * Carries a change of message flags from a runtime call to an UpdateItem batch. Creating an action
 * records it in a shared list and queues an operation; the queue later turns the action's messages
 * into items, asks MFEWSMessage for each item's changes and hands the batch to the installed
 * server function or to the account's own server. The steps between are runtime sends, so a
 * replaced method takes part. One mutex guards the server function and the list. Registration must
 * come first, and it also covers the items made for outgoing messages.
 */
#include "platform/mail/EWSFlagSync.h"

#include <mutex>

#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UncaughtException.h"
#include "platform/foundation/Value.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/ews/EWSSchema.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using ObjectList = std::vector<ObjectRef>;

// One recorded request. The fields are filled in before the operation is queued and then read on
// the queue without a lock, so they must not change after that.
class MFEWSFlagChangeAction : public objc::Object {
public:
    explicit MFEWSFlagChangeAction(objc::Class c) : Object(c) {}
    MessageList messages;
    std::string mailbox;
    int64_t flags = 0;
    int64_t mask = 0;
};

// Shares ownership of its action. The action is null until the init method has run, and stays null
// when that was given an object of another class.
class MFEWSFlagChangeSyncOperation : public objc::Object {
public:
    explicit MFEWSFlagChangeSyncOperation(objc::Class c) : Object(c) {}
    std::shared_ptr<MFEWSFlagChangeAction> action;
};

// Guards gServer and gActions. It is not recursive, so no callback may run while it is held.
std::mutex gEWSFlagSyncLock;
EWSUpdateServer gServer;
std::vector<ObjectRef> gActions;

// The queue is allocated once and not deleted, so it is still there for operations that run while
// static objects are being destroyed. The limit of one keeps two flag changes from being sent at
// the same time.
ns::OperationQueue& flagQueue() {
    static auto* queue = [] {
        auto* q = new ns::OperationQueue();
        q->setMaxConcurrentOperationCount(1);
        q->setName("EWS flag changes");
        return q;
    }();
    return *queue;
}

// The item for a message: an EWSMessageType with the message's server id.
ObjectRef itemFor(const MessageRef& message) {
    // The message is used without a check; runOperation drops null entries before it calls this.
    auto item = std::make_shared<ews::EWSMessageType>();
    item->ItemId = std::make_shared<ews::EWSItemIdType>();
    item->ItemId->Id = message->remoteID();
    return item;
}

// The folder is a mailbox URL and matters only when no server function is installed. The unnamed
// message type is ignored.
bool batch(MFEWSFlagChangeSyncOperation*, ObjectList items, std::string folder, int64_t, ns::Dictionary flagChanges,
           ns::Error* error) {
    std::vector<EWSItemUpdate> updates;
    for (const auto& item : items) {
        auto changes = objc::send<ObjectList>(objc::objc_getClass("MFEWSMessage"),
                                              "updatesForEWSItem:applyingFlags:", item, flagChanges);
        // An item that is no EWSMessageType, or has no id, still gets an entry with an empty id,
        // so the batch keeps one entry per item in the order given.
        auto* message = dynamic_cast<ews::EWSMessageType*>(item.get());
        updates.push_back({message && message->ItemId ? message->ItemId->Id : "", std::move(changes)});
    }
    EWSUpdateServer server;
    {
        // The function is copied under the lock and called outside it. A server function that
        // itself calls ewsFlagChangeActions or setEWSUpdateServer would otherwise block on the
        // same mutex.
        std::lock_guard guard(gEWSFlagSyncLock);
        server = gServer;
    }
    if (server) return server(updates);
    // No test server: the batch goes to the server of the mailbox's account.
    return ewsSendUpdates(ewsMailboxForURL(folder), updates, error);
}

// Sends the batch selector to the operation instead of calling batch directly, so a replacement of
// that method is the one that runs. An operation without an action does nothing.
void runOperation(const ObjectRef& operation) {
    auto* op = dynamic_cast<MFEWSFlagChangeSyncOperation*>(operation.get());
    if (!op || !op->action) return;
    ObjectList items;
    for (const auto& m : op->action->messages)
        if (m) items.push_back(itemFor(m));
    // The test reads as (flags & mask & 1), with bit 0 standing for the read state: flags 1 and
    // mask 1 give true, flags 0 and mask 1 give false.
    ns::Dictionary flagChanges{{"read", op->action->flags & op->action->mask & 1 ? true : false}};
    ns::Error error;
    (void)objc::send<bool>(operation, "_batchedSetFlagsForItems:inFolder:messageType:flagChanges:error:", items,
                           op->action->mailbox, int64_t{0}, flagChanges, &error);
}

}  // namespace

// Registers first because the class is looked up by name. The item is read back from the operation
// only after prepareRequest has answered true, so whatever a replaced method left in that field is
// what the caller gets. The disposition is merely stored for those who ask -_disposition.
std::shared_ptr<objc::Object> prepareEWSCreateItem(const MessageRef& message, int64_t disposition) {
    registerEWSFlagSyncClasses();
    auto operation = objc::createInstance<MFEWSCreateMessageRequestOperation>(
        objc::objc_getClass("MFEWSCreateMessageRequestOperation"));
    operation->message = message;
    operation->disposition = disposition;
    if (!objc::send<bool>(operation, "prepareRequest")) return nullptr;
    return operation->item;
}

// An empty function sends later batches to the account's server again. A batch that has already
// copied the former function finishes with it.
void setEWSUpdateServer(EWSUpdateServer server) {
    std::lock_guard guard(gEWSFlagSyncLock);
    gServer = std::move(server);
}

// The initialiser of the static runs once, and threads that arrive meanwhile wait for it, so
// callers may register as often as they like.
void registerEWSFlagSyncClasses() {
    static bool done = [] {
        ews::registerSchemaClasses();
        objc::ClassBuilder("MFEWSFlagChangeAction", "NSObject")
            .instancesAre<MFEWSFlagChangeAction>()
            .method("messages", [](MFEWSFlagChangeAction* self) { return self->messages; })
            .method("mailbox", [](MFEWSFlagChangeAction* self) { return self->mailbox; })
            .method("flags", [](MFEWSFlagChangeAction* self) { return self->flags; })
            .method("mask", [](MFEWSFlagChangeAction* self) { return self->mask; })
            .registerClass();
        objc::ClassBuilder("MFEWSFlagChangeSyncOperation", "NSObject")
            .instancesAre<MFEWSFlagChangeSyncOperation>()
            .method("initWithMessageAction:",
                    [](MFEWSFlagChangeSyncOperation* self, ObjectRef action) {
                        // The cast yields null for an object of another class, and runOperation
                        // then returns early.
                        self->action = std::dynamic_pointer_cast<MFEWSFlagChangeAction>(action);
                        return self->shared_from_this();
                    })
            .method("_batchedSetFlagsForItems:inFolder:messageType:flagChanges:error:", &batch)
            .registerClass();
        objc::ClassBuilder("MFEWSLibraryInterface", "NSObject")
            .classMethod(
                "createFlagChangeActionForMessages:mailbox:flags:mask:",
                [](objc::Class, MessageList messages, std::string mailbox, int64_t flags, int64_t mask) {
                    auto action =
                        objc::createInstance<MFEWSFlagChangeAction>(objc::objc_getClass("MFEWSFlagChangeAction"));
                    action->messages = std::move(messages);
                    action->mailbox = std::move(mailbox);
                    action->flags = flags;
                    action->mask = mask;
                    {
                        // Recorded before the operation is queued, so the list shows the action
                        // even while its batch is still waiting.
                        std::lock_guard guard(gEWSFlagSyncLock);
                        gActions.push_back(action);
                    }
                    auto operation = objc::class_createInstance(objc::objc_getClass("MFEWSFlagChangeSyncOperation"));
                    // The operation is replaced by what the init method returns, since an init may
                    // answer with a different object.
                    operation = objc::send<ObjectRef>(
                        operation, "initWithMessageAction:", std::static_pointer_cast<objc::Object>(action));
                    // The lambda owns the operation, which owns the action, so both live until the
                    // run is over even if the list is cleared in between.
                    flagQueue().addOperation([operation] {
                        // Replaced methods run in here and may throw; the exception is logged and
                        // goes no further than this operation.
                        try {
                            runOperation(operation);
                        } catch (...) {
                            ns::logUncaughtException("EWS flag change sync");
                        }
                    });
                    return std::static_pointer_cast<objc::Object>(action);
                })
            .registerClass();
        // A message turned into a new item: the host passes its categories on.
        objc::Class ewsMessage = objc::objc_getClass("MFEWSMessage");
        // The enclosing block runs only once, so MFEWSMessage has to exist by the first
        // registration; a later call does not add these methods.
        if (ewsMessage)
            objc::addClassMethod(
                ewsMessage,
                "newEWSItemFromMessage:data:flags:sender:recipientsByHeaderKey:categories:existingProperties:"
                "useSenderInsteadOfFrom:",
                [](objc::Class, MessageRef message, ns::Data, int64_t, std::string, ns::Dictionary,
                   std::vector<std::string> categories, ObjectList, bool) {
                    auto item = std::make_shared<ews::EWSMessageType>();
                    item->ItemId = std::make_shared<ews::EWSItemIdType>();
                    // The id is made up locally from the message's header: "x1" gives "temp-x1",
                    // and a null message gives just "temp-".
                    item->ItemId->Id = "temp-" + (message ? message->messageIDHeader() : std::string());
                    // Without categories the field keeps its default instead of receiving an empty
                    // list.
                    if (!categories.empty()) item->Categories = std::move(categories);
                    return std::static_pointer_cast<objc::Object>(item);
                });
        // A message object made from a fetched item: its server id.
        if (ewsMessage)
            objc::addClassMethod(ewsMessage, "newMessageWithEWSItemType:", [](objc::Class cls, ObjectRef item) {
                auto message = objc::createInstance<MCMessage>(cls);
                auto* ews = dynamic_cast<ews::EWSMessageType*>(item.get());
                // An item of another class, or one without an id, still yields a message, but its
                // remote id is not set.
                if (message && ews && ews->ItemId) message->setRemoteID(ews->ItemId->Id);
                return message;
            });
        objc::ClassBuilder("MFEWSCreateMessageRequestOperation", "NSObject")
            .instancesAre<MFEWSCreateMessageRequestOperation>()
            .method("_disposition", [](MFEWSCreateMessageRequestOperation* self) { return self->disposition; })
            .method("prepareRequest",
                    [](MFEWSCreateMessageRequestOperation* self) {
                        // Goes through the runtime so that a replaced item maker is used. Success
                        // means only that an item came back.
                        self->item = objc::send<ObjectRef>(
                            objc::objc_getClass("MFEWSMessage"),
                            "newEWSItemFromMessage:data:flags:sender:recipientsByHeaderKey:categories:"
                            "existingProperties:useSenderInsteadOfFrom:",
                            self->message, ns::Data{}, int64_t{0}, std::string(), ns::Dictionary{},
                            std::vector<std::string>{}, ObjectList{}, false);
                        return self->item != nullptr;
                    })
            .registerClass();
        // The host's own change of an item: its read state.
        objc::Class message = objc::objc_getClass("MFEWSMessage");
        if (message)
            objc::addClassMethod(message,
                                 "updatesForEWSItem:applyingFlags:", [](objc::Class, ObjectRef item, ns::Dictionary) {
                                     // One change per item, with a path for the field and the item
                                     // as carrier of the value. The cast leaves Item null when the
                                     // item is no EWSMessageType.
                                     auto change = std::make_shared<ews::EWSSetItemFieldType>();
                                     change->Path = std::make_shared<ews::EWSPathToUnindexedFieldType>();
                                     change->Item = std::dynamic_pointer_cast<ews::EWSMessageType>(item);
                                     return ObjectList{change};
                                 });
        return true;
    }();
    (void)done;
}

// Must not be called from within a flag operation, which would then wait for its own end.
void waitForEWSFlagChangeSyncs() { flagQueue().waitUntilAllOperationsAreFinished(); }

// Returns a copy of the list, but the actions in it are shared with the operations.
std::vector<std::shared_ptr<objc::Object>> ewsFlagChangeActions() {
    std::lock_guard guard(gEWSFlagSyncLock);
    return gActions;
}

// Forgets only the records. Operations still queued hold their own action and run as before.
void clearEWSFlagChangeActions() {
    std::lock_guard guard(gEWSFlagSyncLock);
    gActions.clear();
}

}  // namespace mail
