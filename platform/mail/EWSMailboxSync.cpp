/*
 * Supplies the runtime classes and store methods through which fetched Exchange items and new
 * messages meet the library, and the functions that drive them. Each driver registers the classes,
 * builds a task, batch or operation and sends it the selector in question, so a replaced method
 * sees the same arguments as the built-in one. The built-in methods mostly do nothing or give
 * fixed answers; the store's sync-state updates are the ones with an effect, as they add new
 * messages. Those updates need the class MFEWSStore, which may appear later than the others.
 */
#include "platform/mail/EWSMailboxSync.h"

#include <mutex>

#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// The mailbox may be null, in which case -mailboxURL answers an empty string.
class MFEWSMailboxSyncTask : public objc::Object {
public:
    explicit MFEWSMailboxSyncTask(objc::Class c) : Object(c) {}
    MailboxRef mailbox;
};

// Holds a list of pairs and not a map, so the items keep their order and two entries with the same
// id both stay.
class MFEWSFetchMessageMetadataBatch : public objc::Object {
public:
    explicit MFEWSFetchMessageMetadataBatch(objc::Class c) : Object(c) {}
    EWSFetchedItems items;
};

// The new messages of a sync join the library with the store.
bool addSyncedMessages(MFMessageStore* self, const MessageList& fresh) {
    // An empty list sends nothing and still counts as success. The store must be owned by a
    // shared_ptr, because shared_from_this throws otherwise.
    if (!fresh.empty())
        objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", fresh,
                   std::static_pointer_cast<objc::Object>(self->shared_from_this()));
    return true;
}

// The store's sync-state updates, added once the store class exists (it is made with the other
// store classes, which register this file's classes on their way).
void addStoreSyncMethods() {
    // The class is looked up before call_once, so a call made too early does not use up the flag
    // and a later one can still add the methods.
    static std::once_flag once;
    objc::Class store = objc::objc_getClass("MFEWSStore");
    if (!store) return;
    std::call_once(once, [store] {
        using Ids = std::vector<std::string>;
        // All three selectors are added whatever the release, and each checks the release when it
        // is called. The numbers are the first and last minor version, here 10.10 to 10.11.
        objc::addMethod(
            store,
            "updateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:flagChanges:",
            [](MFMessageStore* self, ObjectRef, MessageList fresh, MessageList, Ids, MessageList, ObjectRef) {
                requireHostOS("updateWithSyncState:...flagChanges:", 10, 11);
                return addSyncedMessages(self, fresh);
            });
        objc::addMethod(
            store,
            "updateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:"
            "flagChanges:isFinalBatch:",
            [](MFMessageStore* self, ObjectRef, MessageList fresh, MessageList, Ids, MessageList, ObjectRef, bool) {
                // Limited to 10.11, where the shorter selector above is accepted too.
                requireHostOS("updateWithSyncState:...flagChanges:isFinalBatch:", 11, 11);
                return addSyncedMessages(self, fresh);
            });
        objc::addMethod(
            store,
            "updateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:"
            "flagsByMessages:isFinalBatch:",
            [](MFMessageStore* self, ObjectRef, MessageList fresh, MessageList, Ids, MessageList, ObjectRef, bool) {
                // Only a lower bound: this form holds from 10.12 on.
                requireHostOS("updateWithSyncState:...flagsByMessages:isFinalBatch:", 12);
                return addSyncedMessages(self, fresh);
            });
    });
}

}  // namespace

// The classes are built once, in the initialiser of a static, while the store's methods are tried
// again on each call.
void registerEWSMailboxSyncClasses() {
    static bool done = [] {
        objc::ClassBuilder("MFEWSMailboxSyncTask", "NSObject")
            .instancesAre<MFEWSMailboxSyncTask>()
            .method("mailbox", [](MFEWSMailboxSyncTask* self) { return self->mailbox; })
            .method(
                "mailboxURL",
                [](MFEWSMailboxSyncTask* self) { return self->mailbox ? self->mailbox->URLString() : std::string(); })
            .method("fetchMessageMetadataOperation:didPopulateBatch:",
                    [](MFEWSMailboxSyncTask*, ObjectRef, ObjectRef) {})
            .registerClass();
        // The fields a metadata fetch asks for: the host's own paths (its flags field) for messages.
        objc::ClassBuilder("MFEWSFetchMessageMetadataOperation", "NSObject")
            .classMethod("_propertiesForItemClass:",
                         [](objc::Class, objc::Class itemClass) {
                             std::vector<ObjectRef> paths;
                             // Only EWSMessageType itself gets a path, as the classes are compared
                             // for identity; other item classes get an empty list. The list is
                             // made anew each time, so a caller may append to it.
                             if (itemClass == ews::EWSMessageType::cls())
                                 paths.push_back(std::make_shared<ews::EWSPathToUnindexedFieldType>());
                             return paths;
                         })
            .registerClass();
        // Here the properties selector is an instance method, unlike the class method of the fetch
        // operation above, so a replacement has to be installed for each of the two.
        objc::ClassBuilder("MFEWSLibraryUpdateOperation", "NSObject")
            .method("_propertiesForItemClass:",
                    [](objc::Object*, objc::Class itemClass) {
                        std::vector<ObjectRef> paths;
                        if (itemClass == ews::EWSMessageType::cls())
                            paths.push_back(std::make_shared<ews::EWSPathToUnindexedFieldType>());
                        return paths;
                    })
            .method("_headersNeedUpdateForLibraryMessage:withEWSItemType:",
                    [](objc::Object*, MessageRef, ObjectRef) { return false; })
            .registerClass();
        // The getter returns a copy of the list: changing it leaves the batch alone, while the
        // items themselves are shared.
        objc::ClassBuilder("MFEWSFetchMessageMetadataBatch", "NSObject")
            .instancesAre<MFEWSFetchMessageMetadataBatch>()
            .method("fetchedItemsByID", [](MFEWSFetchMessageMetadataBatch* self) { return self->items; })
            .registerClass();
        return true;
    }();
    (void)done;
    // Stands outside the static block because MFEWSStore may not exist at the first call; inside,
    // the methods would then never be added.
    addStoreSyncMethods();
}

// The task and the batch are made for this one call, so a method that needs them later must keep
// its own reference.
void syncEWSMailboxMetadata(const MailboxRef& mailbox, const std::vector<std::shared_ptr<ews::EWSMessageType>>& items) {
    registerEWSMailboxSyncClasses();
    auto task = objc::createInstance<MFEWSMailboxSyncTask>(objc::objc_getClass("MFEWSMailboxSyncTask"));
    task->mailbox = mailbox;
    auto batch =
        objc::createInstance<MFEWSFetchMessageMetadataBatch>(objc::objc_getClass("MFEWSFetchMessageMetadataBatch"));
    // The id is the key of an entry, so null items and items without an id are left out: of three
    // items with one lacking an id, the batch holds two.
    for (const auto& item : items)
        if (item && item->ItemId) batch->items.emplace_back(item->ItemId->Id, item);
    // No fetch operation exists here, so the first argument is null and a replacement must cope
    // with that.
    objc::send(task, "fetchMessageMetadataOperation:didPopulateBatch:", ObjectRef(),
               std::static_pointer_cast<objc::Object>(batch));
}

// Answers false unless the method was replaced, since the built-in one returns a fixed false.
bool updateEWSLibraryMessage(const MessageRef& message, const std::shared_ptr<ews::EWSMessageType>& item) {
    registerEWSMailboxSyncClasses();
    auto operation = objc::class_createInstance(objc::objc_getClass("MFEWSLibraryUpdateOperation"));
    return objc::send<bool>(operation, "_headersNeedUpdateForLibraryMessage:withEWSItemType:", message,
                            std::static_pointer_cast<objc::Object>(item));
}

// Asks a fresh operation each time, so the answer reflects whichever method is installed at that
// moment.
std::vector<std::shared_ptr<objc::Object>> ewsLibraryUpdateProperties(objc::Class itemClass) {
    registerEWSMailboxSyncClasses();
    auto operation = objc::class_createInstance(objc::objc_getClass("MFEWSLibraryUpdateOperation"));
    return objc::send<std::vector<ObjectRef>>(operation, "_propertiesForItemClass:", itemClass);
}

bool updateEWSStoreWithNewMessages(const StoreRef& store, const MessageList& messages) {
    // The store class is asked for before registration, because the sync-state methods can be
    // added only to a class that exists.
    hostClass("MFEWSStore");
    registerEWSMailboxSyncClasses();
    const int os = hostOSMinorVersion();
    const ObjectRef none;
    const std::vector<std::string> ids;
    // Picks the selector by minor version: 13 takes this form, 11 the next and 10 the last. The
    // closing true marks the batch as the final one, which the oldest form has no argument for.
    if (os >= 12)
        return objc::send<bool>(store,
                                "updateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:"
                                "deletedMessages:flagsByMessages:isFinalBatch:",
                                none, messages, MessageList{}, ids, MessageList{}, none, true);
    if (os == 11)
        return objc::send<bool>(store,
                                "updateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:"
                                "deletedMessages:flagChanges:isFinalBatch:",
                                none, messages, MessageList{}, ids, MessageList{}, none, true);
    return objc::send<bool>(store,
                            "updateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:"
                            "deletedMessages:flagChanges:",
                            none, messages, MessageList{}, ids, MessageList{}, none);
}

}  // namespace mail
