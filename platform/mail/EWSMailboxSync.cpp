#include "platform/mail/EWSMailboxSync.h"

#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

class MFEWSMailboxSyncTask : public objc::Object {
public:
    explicit MFEWSMailboxSyncTask(objc::Class c) : Object(c) {}
    MailboxRef mailbox;
};

class MFEWSFetchMessageMetadataBatch : public objc::Object {
public:
    explicit MFEWSFetchMessageMetadataBatch(objc::Class c) : Object(c) {}
    EWSFetchedItems items;
};

}  // namespace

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
                             if (itemClass == ews::EWSMessageType::cls())
                                 paths.push_back(std::make_shared<ews::EWSPathToUnindexedFieldType>());
                             return paths;
                         })
            .registerClass();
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
        objc::ClassBuilder("MFEWSFetchMessageMetadataBatch", "NSObject")
            .instancesAre<MFEWSFetchMessageMetadataBatch>()
            .method("fetchedItemsByID", [](MFEWSFetchMessageMetadataBatch* self) { return self->items; })
            .registerClass();
        return true;
    }();
    (void)done;
}

void syncEWSMailboxMetadata(const MailboxRef& mailbox, const std::vector<std::shared_ptr<ews::EWSMessageType>>& items) {
    registerEWSMailboxSyncClasses();
    auto task = objc::createInstance<MFEWSMailboxSyncTask>(objc::objc_getClass("MFEWSMailboxSyncTask"));
    task->mailbox = mailbox;
    auto batch =
        objc::createInstance<MFEWSFetchMessageMetadataBatch>(objc::objc_getClass("MFEWSFetchMessageMetadataBatch"));
    for (const auto& item : items)
        if (item && item->ItemId) batch->items.emplace_back(item->ItemId->Id, item);
    objc::send(task, "fetchMessageMetadataOperation:didPopulateBatch:", ObjectRef(),
               std::static_pointer_cast<objc::Object>(batch));
}

bool updateEWSLibraryMessage(const MessageRef& message, const std::shared_ptr<ews::EWSMessageType>& item) {
    registerEWSMailboxSyncClasses();
    auto operation = objc::class_createInstance(objc::objc_getClass("MFEWSLibraryUpdateOperation"));
    return objc::send<bool>(operation, "_headersNeedUpdateForLibraryMessage:withEWSItemType:", message,
                            std::static_pointer_cast<objc::Object>(item));
}

std::vector<std::shared_ptr<objc::Object>> ewsLibraryUpdateProperties(objc::Class itemClass) {
    registerEWSMailboxSyncClasses();
    auto operation = objc::class_createInstance(objc::objc_getClass("MFEWSLibraryUpdateOperation"));
    return objc::send<std::vector<ObjectRef>>(operation, "_propertiesForItemClass:", itemClass);
}

}  // namespace mail
