// How a tag change of a message on an Exchange account reaches the server: the store's save entry
// points and send step, and the hooks that carry the tags on the host's flag-change batches
// (Mail builds 3207 and later) and on its item changes.
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/CVEWSTagProperty.h"
#include "src/remotesync/CVRemoteSync.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using ObjectList = std::vector<ObjectRef>;
using S = mail::MFMessageStore;

const char kTagDataMapKey = 0;  // "pellmar.tagDataMap"

std::shared_ptr<CorvaneData> recordOf(const MessageRef& message) {
    return objc::send<std::shared_ptr<CorvaneData>>(message, "corvaneData");
}

std::optional<uint64_t> libraryIDOf(const MessageRef& message) {
    if (!objc::respondsToSelector(message, "libraryID")) return std::nullopt;
    const auto id = objc::send<uint64_t>(message, "libraryID");
    return id ? std::optional<uint64_t>(id) : std::nullopt;
}

// The record as it is sent: later edits of the live record must not change what a batch in
// flight claims to have written.
std::shared_ptr<CorvaneData> snapshotOf(const CorvaneData& record) {
    return std::make_shared<CorvaneData>(record.dictionaryRepresentation());
}

void limitedRunFor(S* self) { RemoteTagUpdateController::current()->startRemoteUpdateForStores({self}); }

// The send step: hands the messages to the host's flag synchronisation, which sends the tags with
// the item changes of its next batch.
void sendStep(S* self, const MessageList& messages) {
    MessageList notSent, read, unread;
    for (const auto& message : messages) {
        auto record = recordOf(message);
        const std::string remoteID = message ? message->remoteID() : std::string();
        if (!record || remoteID.empty()) {
            CVLog(kLogIMAPupdating, "NOT Updating: %s, remoteID: %s", message ? message->subject().c_str() : "",
                  remoteID.c_str());
            notSent.push_back(message);
        } else if (remoteID.starts_with("temp-")) {
            // The server has not made the item yet.
            CVLogAlways("not updateing message: %s -- remoteID is temp: %s", message->subject().c_str(),
                        remoteID.c_str());
            notSent.push_back(message);
        } else {
            CVLog(kLogIMAPupdating, "updating to EWS server: %s", remoteID.c_str());
            (message->messageFlags() & 1 ? read : unread).push_back(message);
        }
    }
    if (CV_MailVersion() >= 3207) {
        // Flag changes that leave the read state as it is: one action per read state.
        objc::Class interface = CVclassFromName("MFEWSLibraryInterface");
        auto mailbox = self->mailbox();
        const std::string url = mailbox ? mailbox->URLString() : std::string();
        for (const auto& [group, mask] : {std::pair{&read, int64_t{1}}, std::pair{&unread, int64_t{0}}})
            if (interface && !group->empty())
                (void)objc::send<ObjectRef>(interface, "createFlagChangeActionForMessages:mailbox:flags:mask:", *group,
                                            url, int64_t{1}, mask);
    } else if (!read.empty() || !unread.empty()) {
        // Older builds send through the gateway's private flag, which this host does not offer:
        // the writes stay queued for a later start.
        CVLog(kLogIMAPupdating, "EWS private-flag road: %zu messages stay queued", read.size() + unread.size());
    }
    if (!notSent.empty()) objc::send(self, "unqueueMessagesForRemoteTagUpdate:tryAgain:", notSent, true);
}

ns::Dictionary tagDataMapOf(objc::Object* operation) {
    auto map = objc::associatedValue<ns::Dictionary>(operation, &kTagDataMapKey);
    return map ? *map : ns::Dictionary{};
}

ObjectRef initWithMessageAction(objc::Object* self, ObjectRef action) {
    const auto messages = objc::send<MessageList>(action, "messages");
    ns::Dictionary map;
    for (const auto& message : RemoteTagUpdateController::current()->messagesToUpdateInMessages(messages)) {
        auto record = recordOf(message);
        const std::string remoteID = message->remoteID();
        if (record && !remoteID.empty())
            map[remoteID] = CVEWSMapEntry(snapshotOf(*record), libraryIDOf(message), message);
    }
    objc::objc_setAssociatedObject(self, &kTagDataMapKey, map);
    return objc::send<ObjectRef>(self, "CVinitWithMessageAction:", action);
}

// After a successful batch: the pending writes of its messages are done. A record edited again
// since keeps its server mark, so the newer values are sent too.
void batchSucceeded(const ns::Dictionary& map) {
    for (const auto& [remoteID, entry] : map) {
        auto message = CVEWSMessageOfMapEntry(entry);
        auto sent = CVEWSRecordOfMapEntry(entry);
        if (!message || !sent) continue;
        auto store = objc::send<ObjectRef>(message, "dataSource");
        if (store && objc::respondsToSelector(store, "unqueueMessagesForRemoteTagUpdate:"))
            objc::send(store, "unqueueMessagesForRemoteTagUpdate:", MessageList{message});
        else
            RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdate({message});
        auto live = recordOf(message);
        if (live && live->jsonRepresentationForSaveFormat(1) == sent->jsonRepresentationForSaveFormat(1))
            live->removeInternalFlag(kCVInternalFlag_saveToServer);
    }
}

bool batchedSetFlags(objc::Object* self, ObjectList items, std::string folder, int64_t messageType,
                     ns::Dictionary flagChanges, ns::Error* error) {
    const ns::Dictionary map = tagDataMapOf(self);
    auto& thread = ns::Thread::current().threadDictionary();
    if (!map.empty()) thread[kCVEWSBuildTimeMapKey] = map;
    struct Clear {
        ns::Dictionary& thread;
        ~Clear() { thread.erase(kCVEWSBuildTimeMapKey); }
    } clear{thread};
    const bool ok = objc::send<bool>(self, "CV_batchedSetFlagsForItems:inFolder:messageType:flagChanges:error:", items,
                                     folder, messageType, flagChanges, error);
    if (ok) batchSucceeded(map);
    return ok;
}

objc::Class buildStoreProvider() {
    return objc::ClassBuilder("MFEWSStore_CV", CVSwizzle::cls())
        .method("canSaveCorvaneOnServer", [](S*) { return true; })
        .method("saveTagsForMessage:",
                [](S* self, MessageRef message) {
                    RemoteTagUpdateController::current()->queueMessagesForRemoteUpdate({message});
                    limitedRunFor(self);
                })
        .method("immediatelySaveTagsForMessage:",
                [](S* self, MessageRef message) {
                    if (auto record = recordOf(message)) record->addInternalFlag(kCVInternalFlag_saveToServer);
                    RemoteTagUpdateController::current()->queueMessagesForRemoteUpdate({message});
                    limitedRunFor(self);
                })
        .method("_updateMessages:", [](S* self, MessageList messages) { sendStep(self, messages); })
        .registerClass();
}

// A message turned into a new item carries its tags, except a message being sent without the
// option to send them; no categories of the host's are passed on.
ObjectRef newItemFromMessage(objc::Class self, MessageRef message, ns::Data data, int64_t flags, std::string sender,
                             ns::Dictionary recipients, std::vector<std::string>, ObjectList existing, bool useSender) {
    if (message && objc::respondsToSelector(message, "sender")) sender = objc::send<std::string>(message, "sender");
    auto item = objc::send<ObjectRef>(self,
                                      "CVnewEWSItemFromMessage:data:flags:sender:recipientsByHeaderKey:categories:"
                                      "existingProperties:useSenderInsteadOfFrom:",
                                      message, data, flags, sender, recipients, std::vector<std::string>{}, existing,
                                      useSender);
    auto record = message ? recordOf(message) : nullptr;
    if (!item || !record) return item;
    ns::Dictionary tags = record->dictionaryRepresentation();
    if (CVThread::corvaneThreadFlag("delivering") && !record->flag(kCVMsgFlag_includeDataInOutgoingMessage))
        tags.clear();
    tags.erase(kCVComposerOptionsDataKey);
    CVEWSAddTagsToNewItem(item, tags);
    return item;
}

// A message object made from an item takes the item's tags; it is new, so nothing local is newer.
MessageRef newMessageWithItem(objc::Class self, ObjectRef item) {
    auto message = objc::send<MessageRef>(self, "CVnewMessageWithEWSItemType:", item);
    if (!message) return message;
    if (auto tags = CVEWSReadItemTags(item.get()))
        if (auto record = recordOf(message)) {
            record->setTagsDataFromDictionary(*tags, false);
            record->removeInternalFlag(kCVInternalFlag_saveToServer);
        }
    return message;
}

// Sending (SendAndSaveCopy) marks the thread while the host prepares the CreateItem request.
bool prepareCreateItem(objc::Object* self) {
    const bool sending =
        objc::respondsToSelector(self, "_disposition") && objc::send<int64_t>(self, "_disposition") == 3;
    if (sending) CVThread::setCorvaneThreadFlag("delivering", true);
    struct Clear {
        bool on;
        ~Clear() {
            if (on) CVThread::setCorvaneThreadFlag("delivering", false);
        }
    } clear{sending};
    return objc::send<bool>(self, "CVprepareRequest");
}

objc::Class buildMessageProvider() {
    return objc::ClassBuilder("MFEWSMessage_CV", CVSwizzle::cls())
        .classMethod(
            "CVnewEWSItemFromMessage:data:flags:sender:recipientsByHeaderKey:categories:existingProperties:"
            "useSenderInsteadOfFrom:",
            &newItemFromMessage)
        .classMethod("CVnewMessageWithEWSItemType:", &newMessageWithItem)
        .classMethod("CVupdatesForEWSItem:applyingFlags:",
                     [](objc::Class self, ObjectRef item, ns::Dictionary flags) {
                         auto changes = objc::send<ObjectList>(self, "CVupdatesForEWSItem:applyingFlags:", item, flags);
                         CVEWSAppendTagChanges(changes, item);
                         return changes;
                     })
        .protocol("MFEWSMessage_CV", {"+CVupdatesForEWSItem:applyingFlags:",
                                      "+CVnewEWSItemFromMessage:data:flags:sender:recipientsByHeaderKey:categories:"
                                      "existingProperties:useSenderInsteadOfFrom:"})
        .protocol("MFEWSMessage_CV_10_10_MIN", {"+CVnewMessageWithEWSItemType:"})
        .registerClass();
}

objc::Class buildFlagSyncProvider() {
    return objc::ClassBuilder("MFEWSFlagChangeSyncOperation_CV", CVSwizzle::cls())
        .method("CVinitWithMessageAction:", &initWithMessageAction)
        .method("CV_batchedSetFlagsForItems:inFolder:messageType:flagChanges:error:", &batchedSetFlags)
        .method("tagDataMap", [](objc::Object* self) { return tagDataMapOf(self); })
        .method(
            "setTagDataMap:",
            [](objc::Object* self, ns::Dictionary map) { objc::objc_setAssociatedObject(self, &kTagDataMapKey, map); })
        .protocol("MFEWSFlagChangeSyncOperation_CV",
                  {"-CVinitWithMessageAction:", "-CV_batchedSetFlagsForItems:inFolder:messageType:flagChanges:error:"})
        .registerClass();
}

// Server values of a fetched metadata batch reach the library messages of its items, except
// where a local change has not reached the server yet.
void didPopulateBatch(objc::Object* self, ObjectRef operation, ObjectRef batch) {
    objc::send(self, "CVfetchMessageMetadataOperation:didPopulateBatch:", operation, batch);
    if (!batch || !objc::respondsToSelector(batch, "fetchedItemsByID")) return;
    const auto items = objc::send<std::vector<std::pair<std::string, ObjectRef>>>(batch, "fetchedItemsByID");
    std::vector<std::string> ids;
    for (const auto& [id, item] : items) ids.push_back(id);
    std::string mailboxURL;
    if (CV_OSVersion() < 13) {
        mailboxURL = objc::send<std::string>(self, "mailboxURL");
    } else if (auto mailbox = objc::send<mail::MailboxRef>(self, "mailbox")) {
        mailboxURL = mailbox->URLString();
    }
    objc::Class library = CVclassFromName("MFLibrary");
    if (ids.empty() || mailboxURL.empty() || !library) return;
    std::map<std::string, MessageList> byRemoteID;
    for (const auto& m : objc::send<std::vector<mail::LibraryMessageRef>>(
             library, "messagesWithRemoteIDs:inMailbox:options:", ids, mailboxURL, int64_t{0}))
        if (m) byRemoteID[m->remoteID()].push_back(m);
    for (const auto& [id, item] : items) {
        auto tags = CVEWSReadItemTags(item.get());
        if (!tags) continue;
        for (const auto& message : byRemoteID[id]) CVEWSApplyServerTags(recordOf(message), *tags, message.get());
    }
}

}  // namespace

objc::Class MFEWSStore_CVClass() {
    static objc::Class cls = buildStoreProvider();
    return cls;
}

objc::Class MFEWSMessage_CVClass() {
    static objc::Class cls = buildMessageProvider();
    return cls;
}

objc::Class MFEWSMailboxSyncTask_CVClass() {
    static objc::Class cls =
        objc::ClassBuilder("MFEWSMailboxSyncTask_CV", CVSwizzle::cls())
            .method("CVfetchMessageMetadataOperation:didPopulateBatch:", &didPopulateBatch)
            .protocol("MFEWSMailboxSyncTask_CV", {"-CVfetchMessageMetadataOperation:didPopulateBatch:"})
            .registerClass();
    return cls;
}

objc::Class MFEWSFetchMessageMetadataOperation_CVClass() {
    static objc::Class cls =
        objc::ClassBuilder("MFEWSFetchMessageMetadataOperation_CV", CVSwizzle::cls())
            .classMethod("CV_propertiesForItemClass:",
                         [](objc::Class self, objc::Class itemClass) {
                             return CVEWSPropertiesForItemClass(
                                 objc::send<ObjectList>(self, "CV_propertiesForItemClass:", itemClass), itemClass);
                         })
            .protocol("MFEWSFetchMessageMetadataOperation_CV", {"+CV_propertiesForItemClass:"})
            .registerClass();
    return cls;
}

objc::Class MFEWSCreateMessageRequestOperation_CVClass() {
    static objc::Class cls = objc::ClassBuilder("MFEWSCreateMessageRequestOperation_CV", CVSwizzle::cls())
                                 .method("CVprepareRequest", &prepareCreateItem)
                                 .protocol("MFEWSCreateMessageRequestOperation_CV", {"-CVprepareRequest"})
                                 .registerClass();
    return cls;
}

objc::Class MFEWSFlagChangeSyncOperation_CVClass() {
    static objc::Class cls = buildFlagSyncProvider();
    return cls;
}
