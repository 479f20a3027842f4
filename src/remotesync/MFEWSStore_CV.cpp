// How a tag change of a message on an Exchange account reaches the server: the store's save entry
// points and send step, and the hooks that carry the tags on the host's flag-change batches
// (Mail builds 3207 and later) and on its item changes.
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ews/SOAPRequest.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/calendar/CorvaneICalExtra.h"
#include "src/database/CVDataLibrary.h"
#include "src/mail_hooks/CVComposeHooks.h"
#include "src/mail_hooks/CVPendingTagFiles.h"
#include "src/remotesync/CVEWSTagProperty.h"
#include "src/remotesync/CVRemoteSync.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using ObjectList = std::vector<ObjectRef>;
using S = mail::MFMessageStore;

const char kTagDataMapKey = 0;        // "pellmar.tagDataMap"
const char kRequestMapKey = 0;        // "tagDataByMessageMap"
const char kResponsesHandledKey = 0;  // how many response messages a response operation has seen
constexpr const char* kSendStepMapKey = "CorvaneEWSupdateData";
constexpr const char* kPrivateFlag = "MessageCorvaneDataUpdated";
constexpr const char* kArchiveKey = "CorvaneDataMapping";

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

// The send-step map of this thread gains (or renews) the entries of the messages that have a
// record and a server id.
void addToSendStepMap(const MessageList& messages) {
    auto& thread = ns::Thread::current().threadDictionary();
    if (!thread[kSendStepMapKey].isDictionary()) thread[kSendStepMapKey] = ns::Dictionary{};
    ns::Dictionary& map = *thread[kSendStepMapKey].mutableDictionary();
    for (const auto& message : messages) {
        auto record = message ? recordOf(message) : nullptr;
        if (record && !message->remoteID().empty())
            map[message->remoteID()] = CVEWSMapEntry(snapshotOf(*record), libraryIDOf(message), message);
    }
}

void limitedRunFor(S* self) { RemoteTagUpdateController::current()->startRemoteUpdateForStores({self}); }

// Item writes handed to the host and not answered yet: item id → the operation that carries the
// write and the tags it carries. A message stays queued until its write is answered, so each run
// of a burst of changes would otherwise write again every item still on its way.
struct InFlightWrite {
    std::weak_ptr<objc::Object> operation;
    std::string tags;
};
std::mutex gInFlightLock;
std::map<std::string, InFlightWrite> gInFlight;

std::string sentTags(const CorvaneData& record) { return record.jsonRepresentationForSaveFormat(1).value_or(""); }

void noteInFlight(objc::Object* operation, const ns::Dictionary& map) {
    std::lock_guard guard(gInFlightLock);
    for (const auto& [remoteID, entry] : map)
        if (auto record = CVEWSRecordOfMapEntry(entry))
            gInFlight[remoteID] = {operation->shared_from_this(), sentTags(*record)};
}

// The operation's writes are answered (or failed): a later run sends them again where needed.
void endInFlight(objc::Object* operation, const ns::Dictionary& map) {
    std::lock_guard guard(gInFlightLock);
    for (const auto& [remoteID, entry] : map)
        if (auto found = gInFlight.find(remoteID);
            found != gInFlight.end() && found->second.operation.lock().get() == operation)
            gInFlight.erase(found);
}

// Whether the record's tags as they are now are on their way to the item already (an operation
// that ended without saying so no longer counts).
bool alreadyInFlight(const std::string& remoteID, const CorvaneData& record) {
    std::lock_guard guard(gInFlightLock);
    auto found = gInFlight.find(remoteID);
    if (found == gInFlight.end()) return false;
    if (found->second.operation.expired()) {
        gInFlight.erase(found);
        return false;
    }
    return found->second.tags == sentTags(record);
}

// The send step: hands the messages to the host's flag synchronisation, which sends the tags with
// the item changes of its next batch.
void sendStep(S* self, const MessageList& messages) {
    // The records not in memory yet come from the database in one read, not one read each.
    CVDataLibrary::loadTagsForMessages(messages);
    MessageList notSent, toSend, read, unread;
    for (const auto& message : messages) {
        auto record = recordOf(message);
        const std::string remoteID = message ? message->remoteID() : std::string();
        if (!record || remoteID.empty()) {
            CVLog(kLogIMAPupdating, "NOT Updating: %s, mtData: %s, remoteID: %s",
                  message ? message->subject().c_str() : "", record ? record->description().c_str() : "(null)",
                  remoteID.c_str());
            notSent.push_back(message);
        } else if (remoteID.starts_with("temp-")) {
            // The server has not made the item yet.
            CVLogAlways("not updateing message: %s -- remoteID is temp: %s", message->subject().c_str(),
                        remoteID.c_str());
            notSent.push_back(message);
        } else if (alreadyInFlight(remoteID, *record)) {
            // Its write is answered later; the message stays queued until then.
            CVLog(kLogIMAPupdating, "already on its way to the EWS server: %s", remoteID.c_str());
        } else {
            toSend.push_back(message);
        }
    }
    // A write answered after this run listed its messages has left the queue (it leaves before it
    // stops counting as on its way): such a message is not sent again. The host's flag change
    // rewrites every item it names, with or without tags.
    for (const auto& message : RemoteTagUpdateController::current()->messagesToUpdateInMessages(toSend)) {
        CVLog(kLogIMAPupdating, "updating to EWS server: %s", message->remoteID().c_str());
        (message->messageFlags() & 1 ? read : unread).push_back(message);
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
    } else if (CV_OSVersion() >= 9 && (!read.empty() || !unread.empty())) {
        // Older builds: the gateway's private flag makes the host build an UpdateItem request for
        // the messages, on this thread, from the send-step map.
        MessageList sent = read;
        sent.insert(sent.end(), unread.begin(), unread.end());
        addToSendStepMap(sent);
        auto gateway = objc::respondsToSelector(self, "_gateway") ? objc::send<ObjectRef>(self, "_gateway") : nullptr;
        if (gateway)
            objc::send(gateway, "setFlagsFromDictionary:forMessages:inFolderWithEWSIdString:errorHandler:",
                       ns::Dictionary{{kPrivateFlag, ns::Value("YES")}}, sent,
                       objc::send<std::string>(self, "folderIdString"), self->shared_from_this());
    }
    if (!notSent.empty()) {
        // Each such run counts an attempt; the last gives the change up, said.
        objc::send(self, "unqueueMessagesForRemoteTagUpdateKeepingRecords:", notSent);
        RemoteTagUpdateController::current()->incrementUpdateAttemptCountForMessages(
            notSent, true, "the message has no item on the server to carry its tags");
    }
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
    noteInFlight(self, map);
    return objc::send<ObjectRef>(self, "CVinitWithMessageAction:", action);
}

// After a successful batch: the pending writes of its messages are done. A record edited again
// since keeps its server mark, so the newer values are sent too.
void entrySucceeded(const ns::Value& entry) {
    auto message = CVEWSMessageOfMapEntry(entry);
    auto sent = CVEWSRecordOfMapEntry(entry);
    if (!message || !sent) return;
    auto store = objc::send<ObjectRef>(message, "dataSource");
    if (store && objc::respondsToSelector(store, "unqueueMessagesForRemoteTagUpdate:"))
        objc::send(store, "unqueueMessagesForRemoteTagUpdate:", MessageList{message});
    else
        RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdate({message});
    auto live = recordOf(message);
    if (live && live->jsonRepresentationForSaveFormat(1) == sent->jsonRepresentationForSaveFormat(1))
        live->removeInternalFlag(kCVInternalFlag_saveToServer);
}

// A whole batch: one unqueue per store (each call recounts the store's pending writes, so a call
// per message made a batch of n messages cost n recounts).
void batchSucceeded(const ns::Dictionary& map) {
    std::map<const objc::Object*, std::pair<ObjectRef, MessageList>> byStore;
    std::map<const objc::Object*, ObjectRef> toRunAgain;
    MessageList storeless;
    for (const auto& [remoteID, entry] : map) {
        auto message = CVEWSMessageOfMapEntry(entry);
        auto sent = CVEWSRecordOfMapEntry(entry);
        if (!message || !sent) continue;
        auto store = objc::send<ObjectRef>(message, "dataSource");
        // Tags changed while the batch was out: the server holds the older ones, so the write stays
        // queued and its store runs again to send the newer ones.
        auto live = recordOf(message);
        if (live && live->jsonRepresentationForSaveFormat(1) != sent->jsonRepresentationForSaveFormat(1)) {
            if (store && objc::respondsToSelector(store, "startRemoteTagUpdate")) toRunAgain[store.get()] = store;
            continue;
        }
        if (live) live->removeInternalFlag(kCVInternalFlag_saveToServer);
        if (store && objc::respondsToSelector(store, "unqueueMessagesForRemoteTagUpdate:")) {
            auto& group = byStore[store.get()];
            group.first = store;
            group.second.push_back(message);
        } else {
            storeless.push_back(message);
        }
    }
    for (const auto& [key, group] : byStore)
        objc::send(group.first, "unqueueMessagesForRemoteTagUpdate:", group.second);
    if (!storeless.empty()) RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdate(storeless);
    for (const auto& [key, store] : toRunAgain) objc::send(store, "startRemoteTagUpdate");
}

// ---- A server away, a refusal, an item gone ----------------------------------------------------

// The next try of a store whose writes failed: the wait grows from one try to the next while the
// server stays away or keeps refusing, and starts again once a write goes through.
struct NextTry {
    std::weak_ptr<objc::Object> store;
    double wait = 0;         // the last wait (0: none yet)
    bool scheduled = false;  // a try is on its way
};
constexpr double kFirstWait = 1.0;
constexpr double kLongestWait = 60.0;
std::mutex gNextTryLock;
std::map<const objc::Object*, NextTry> gNextTries;
std::set<std::string> gAccountsAway;  // accounts whose absence the log has said

std::string accountNameOf(const ObjectRef& store) {
    auto* messageStore = dynamic_cast<S*>(store.get());
    auto mailbox = messageStore ? messageStore->mailbox() : nullptr;
    auto account = mailbox && objc::respondsToSelector(mailbox, "account")
                       ? objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account")
                       : nullptr;
    if (account && objc::respondsToSelector(account, "accountName"))
        return objc::send<std::string>(account, "accountName");
    return mailbox ? mailbox->URLString() : std::string("?");
}

// The store's run starts again after a wait that doubles each time (up to a minute). `away`: the
// server could not be reached, which the log says once per absence of the account's server.
void tryAgainLater(const ObjectRef& store, bool away, const std::string& why) {
    if (!store) return;
    double wait = 0;
    bool tell = false;
    const std::string account = accountNameOf(store);
    {
        std::lock_guard guard(gNextTryLock);
        NextTry& next = gNextTries[store.get()];
        if (next.store.lock() != store) next = NextTry{store};
        if (next.scheduled) return;
        next.scheduled = true;
        next.wait = next.wait == 0 ? kFirstWait : std::min(next.wait * 2, kLongestWait);
        wait = next.wait;
        tell = away && gAccountsAway.insert(account).second;
    }
    if (tell)
        CVLogAlways(
            "The Exchange server of account \"%s\" cannot be reached (%s): its tag changes wait and are sent "
            "once it answers",
            account.c_str(), why.c_str());
    CVLog(kLogIMAPupdating, "EWS write failed (%s): next try in %.0f s", why.c_str(), wait);
    std::weak_ptr<objc::Object> weak = store;
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->after(wait, [weak] {
        auto store = weak.lock();
        if (!store) return;
        {
            std::lock_guard guard(gNextTryLock);
            if (auto found = gNextTries.find(store.get()); found != gNextTries.end()) found->second.scheduled = false;
        }
        RemoteTagUpdateController::current()->startRemoteUpdateForStores({store.get()});
    });
}

// A write of the store went through: the waits start again from the first, and the log says the
// server is back where it said it was away.
void reachedAgain(const ObjectRef& store) {
    bool told = false;
    const std::string account = accountNameOf(store);
    {
        std::lock_guard guard(gNextTryLock);
        told = gAccountsAway.erase(account) > 0;
        auto found = gNextTries.find(store.get());
        if (found != gNextTries.end()) {
            found->second.wait = 0;
            // A try on its way clears its own entry's mark when it starts.
            if (!found->second.scheduled) gNextTries.erase(found);
        }
    }
    if (told)
        CVLogAlways("The Exchange server of account \"%s\" answers again: its waiting tag changes are sent",
                    account.c_str());
}

MessageList messagesOf(const ns::Dictionary& map) {
    MessageList messages;
    for (const auto& [remoteID, entry] : map)
        if (auto message = CVEWSMessageOfMapEntry(entry)) messages.push_back(message);
    return messages;
}

std::map<const objc::Object*, std::pair<ObjectRef, MessageList>> byStoreOf(const MessageList& messages) {
    std::map<const objc::Object*, std::pair<ObjectRef, MessageList>> groups;
    for (const auto& message : messages) {
        auto store =
            objc::respondsToSelector(message, "dataSource") ? objc::send<ObjectRef>(message, "dataSource") : nullptr;
        auto& group = groups[store.get()];
        group.first = store;
        group.second.push_back(message);
    }
    return groups;
}

// The changes of messages whose item the server no longer has cannot be written anywhere: they
// leave the store's queue and the awaiting count, and each is said (and listed as given up).
void itemsGone(const MessageList& messages) {
    if (messages.empty()) return;
    for (const auto& message : messages)
        CVLogAlways("The item %s of message %s is gone from the Exchange server: its tag change is not sent",
                    message->remoteID().c_str(), message->messageID().c_str());
    for (const auto& [key, group] : byStoreOf(messages))
        if (group.first && objc::respondsToSelector(group.first, "unqueueMessagesForRemoteTagUpdateKeepingRecords:"))
            objc::send(group.first, "unqueueMessagesForRemoteTagUpdateKeepingRecords:", group.second);
    RemoteTagUpdateController::current()->giveUp(messages, "its item is gone from the server (ErrorItemNotFound)");
}

// Of the messages' items, those the server says it does not have (one GetItem); nullopt when the
// server gave no readable answer.
std::optional<std::set<std::string>> itemsNotFound(const MessageList& messages) {
    std::map<std::string, std::vector<std::string>> byMailbox;
    std::map<std::string, mail::MailboxRef> mailboxes;
    for (const auto& message : messages) {
        auto mailbox =
            objc::respondsToSelector(message, "mailbox") ? objc::send<mail::MailboxRef>(message, "mailbox") : nullptr;
        if (!mailbox || message->remoteID().empty()) continue;
        mailboxes[mailbox->URLString()] = mailbox;
        byMailbox[mailbox->URLString()].push_back(message->remoteID());
    }
    std::set<std::string> gone;
    for (const auto& [url, ids] : byMailbox) {
        ns::Error error;
        auto endpoint = mail::ewsEndpointOfMailbox(mailboxes[url], &error);
        auto answer = endpoint
                          ? mail::ews::sendSOAP(mail::ews::SOAPRequest::make(std::move(*endpoint), "GetItem",
                                                                             mail::ews::getItemRequestXML(ids, {})),
                                                &error)
                          : std::nullopt;
        auto responses = answer ? mail::ews::readItemResponses(*answer) : std::nullopt;
        if (!responses || responses->size() != ids.size()) return std::nullopt;
        for (size_t i = 0; i < ids.size(); ++i)
            if ((*responses)[i].code == "ErrorItemNotFound") gone.insert(ids[i]);
    }
    return gone;
}

// A batch that failed: a server away leaves every write waiting and tries again later without
// counting an attempt; an answer that refuses counts one for each write (the last gives the change
// up, said) and tries again later; writes whose items are gone leave the queue, said.
void batchFailed(const ns::Dictionary& map, const ns::Error& error) {
    MessageList messages = messagesOf(map);
    // A failure that says nothing leaves the writes waiting for the next run, as they are.
    if (messages.empty() || (error.domain.empty() && error.message.empty())) return;
    const std::string why = error.message.empty() ? "no answer" : error.message;
    if (mail::ews::isUnreachableError(error)) {
        for (const auto& [key, group] : byStoreOf(messages)) tryAgainLater(group.first, true, why);
        return;
    }
    if (why.find("ErrorItemNotFound") != std::string::npos)
        if (auto gone = itemsNotFound(messages)) {
            MessageList lost, kept;
            for (const auto& message : messages) (gone->count(message->remoteID()) ? lost : kept).push_back(message);
            itemsGone(lost);
            // The others were answered one by one in the same request: they are sent again.
            for (const auto& [key, group] : byStoreOf(kept)) tryAgainLater(group.first, false, why);
            return;
        }
    for (const auto& [key, group] : byStoreOf(messages)) {
        if (group.first && objc::respondsToSelector(group.first, "unqueueMessagesForRemoteTagUpdateKeepingRecords:"))
            objc::send(group.first, "unqueueMessagesForRemoteTagUpdateKeepingRecords:", group.second);
        RemoteTagUpdateController::current()->incrementUpdateAttemptCountForMessages(group.second, true,
                                                                                     "the server answered " + why);
        tryAgainLater(group.first, false, why);
    }
}

// An item the server answered with an error code (older builds' UpdateItem answers): the write
// counts one more attempt, the last of which gives the change up (said); the record stays till then.
void entryFailed(const ns::Value& entry, const std::string& code) {
    auto message = CVEWSMessageOfMapEntry(entry);
    if (!message) return;
    auto store = objc::send<ObjectRef>(message, "dataSource");
    if (store && objc::respondsToSelector(store, "unqueueMessagesForRemoteTagUpdateKeepingRecords:"))
        objc::send(store, "unqueueMessagesForRemoteTagUpdateKeepingRecords:", MessageList{message});
    RemoteTagUpdateController::current()->incrementUpdateAttemptCountForMessages({message}, true,
                                                                                 "the server answered " + code);
}

// ---- Older builds: the UpdateItem request and its response ----

ns::Dictionary requestMapOf(objc::Object* operation) {
    auto map = objc::associatedValue<ns::Dictionary>(operation, &kRequestMapKey);
    return map ? *map : ns::Dictionary{};
}

// The request takes the entries of its own items from the send-step map of this thread (a copy:
// later send steps on the thread add to that map while the request waits), and hands them to its
// response operation.
ObjectRef requestCommonInit(objc::Object* self, std::vector<std::string> ids, int64_t type, ns::Dictionary flags,
                            ObjectRef handler) {
    const ns::Value& sendStep = ns::Thread::current().threadDictionary()[kSendStepMapKey];
    std::optional<ns::Dictionary> map;
    if (sendStep.isDictionary()) {
        map.emplace();
        for (const auto& id : ids)
            if (auto found = sendStep.asDictionary().find(id); found != sendStep.asDictionary().end())
                (*map)[id] = found->second;
        objc::objc_setAssociatedObject(self, &kRequestMapKey, *map);
        noteInFlight(self, *map);
    }
    auto result = objc::send<ObjectRef>(
        self, "CV_ewsUpdateItemRequestOperationCommonInitWithEWSItemIds:messageType:flags:errorHandler:", ids, type,
        flags, handler);
    auto response = objc::respondsToSelector(self, "responseOperation")
                        ? objc::send<ObjectRef>(self->shared_from_this(), "responseOperation")
                        : nullptr;
    if (map && response && objc::respondsToSelector(response, "setTagDataByMessageMap:"))
        objc::send(response, "setTagDataByMessageMap:", *map);
    return result;
}

bool prepareUpdateItem(objc::Object* self) {
    const ns::Dictionary map = requestMapOf(self);
    auto& thread = ns::Thread::current().threadDictionary();
    if (!map.empty()) thread[kCVEWSBuildTimeMapKey] = map;
    // The map belongs to this request only: the next preparation on the thread must not see it.
    struct Clear {
        ns::Dictionary& thread;
        ~Clear() { thread.erase(kCVEWSBuildTimeMapKey); }
    } clear{thread};
    return objc::send<bool>(self, "CVprepareRequest");
}

// The archived map: {item id: {"LibraryID": id, "tags": the tag JSON sent}}.
void encodeRequest(objc::Object* self, ObjectRef coder) {
    objc::send(self->shared_from_this(), "CVencodeWithCoder:", coder);
    const ns::Dictionary map = requestMapOf(self);
    if (map.empty()) return;
    ns::Dictionary archived;
    for (const auto& [id, entry] : map) {
        auto record = CVEWSRecordOfMapEntry(entry);
        if (!record) continue;
        ns::Dictionary item{{"tags", ns::Value(record->jsonRepresentationForSaveFormat(1).value_or("{}"))}};
        if (entry["LibraryID"].isNumber()) item["LibraryID"] = entry["LibraryID"];
        archived[id] = ns::Value(std::move(item));
    }
    objc::send(coder, "encodeObject:forKey:", ns::Value(ns::toJSON(ns::Value(archived))), std::string(kArchiveKey));
}

// The map made again: the archived tags of each item, and its library message found by library id.
ObjectRef decodeRequest(objc::Object* self, ObjectRef coder) {
    auto result = objc::send<ObjectRef>(self->shared_from_this(), "CVinitWithCoder:", coder);
    if (!result) return result;
    const auto text = objc::send<ns::Value>(coder, "decodeObjectForKey:", std::string(kArchiveKey));
    auto archived = text.isString() ? ns::parseJSON(text.asString()) : std::nullopt;
    if (!archived || !archived->isDictionary()) return result;
    ns::Dictionary map;
    objc::Class library = CVclassFromName("MFLibrary");
    for (const auto& [id, item] : archived->asDictionary()) {
        auto tags = item["tags"].isString() ? CVDictionaryWithJsonString(item["tags"].asString()) : std::nullopt;
        if (!tags) continue;
        std::optional<uint64_t> libraryID;
        mail::MessageRef message;
        if (item["LibraryID"].isNumber()) {
            libraryID = static_cast<uint64_t>(item["LibraryID"].integerValue());
            if (library)
                message = objc::send<mail::LibraryMessageRef>(library, "messageWithLibraryID:options:", *libraryID,
                                                              int64_t{0});
        }
        map[id] = CVEWSMapEntry(std::make_shared<CorvaneData>(*tags), libraryID, message);
    }
    objc::objc_setAssociatedObject(result.get(), &kRequestMapKey, map);
    auto response = objc::respondsToSelector(result, "responseOperation")
                        ? objc::send<ObjectRef>(result, "responseOperation")
                        : nullptr;
    if (response && objc::respondsToSelector(response, "setTagDataByMessageMap:"))
        objc::send(response, "setTagDataByMessageMap:", map);
    return result;
}

// Each response message answers the request's next item: NoError ends that write, ErrorItemNotFound
// drops it (the item is gone), another code counts an attempt.
bool handleResponse(objc::Object* self, ObjectRef message) {
    const ns::Dictionary map = requestMapOf(self);
    const auto index = objc::associatedValue<size_t>(self, &kResponsesHandledKey).value_or(0);
    objc::objc_setAssociatedObject(self, &kResponsesHandledKey, index + 1);
    objc::Class updateResponse = CVclassFromName("EWSUpdateItemResponseMessageType");
    if (!map.empty() && message && updateResponse &&
        objc::class_isSubclassOf(objc::object_getClass(message.get()), updateResponse)) {
        const auto code = objc::send<int64_t>(message, "ResponseCode");
        if (code == 1) {
            for (const auto& item : objc::send<ObjectList>(message, "Items")) {
                auto itemId =
                    item && objc::respondsToSelector(item, "ItemId") ? objc::send<ObjectRef>(item, "ItemId") : nullptr;
                const std::string id = itemId ? objc::send<std::string>(itemId, "Id") : "";
                if (auto found = map.find(id); found != map.end()) entrySucceeded(found->second);
            }
        } else if (objc::respondsToSelector(self, "itemIds")) {
            const auto ids = objc::send<std::vector<std::string>>(self->shared_from_this(), "itemIds");
            const auto found = index < ids.size() ? map.find(ids[index]) : map.end();
            const std::string name = objc::respondsToSelector(message, "ResponseCodeName")
                                         ? objc::send<std::string>(message, "ResponseCodeName")
                                         : std::to_string(code);
            CVLog(kLogIMAPupdating, "EWS update of %s answered %s", index < ids.size() ? ids[index].c_str() : "?",
                  name.c_str());
            if (found != map.end()) {
                if (name == "ErrorItemNotFound") {
                    // Nothing left to write to: said, and the change leaves the count.
                    if (auto gone = CVEWSMessageOfMapEntry(found->second)) itemsGone({gone});
                } else {
                    entryFailed(found->second, name);
                }
            }
        }
    }
    return objc::send<bool>(self->shared_from_this(), "CVhandleResponseMessage:", message);
}

// Private flags: the host builds an UpdateItem request for the messages, which the item-change
// builder fills with their tags.
void setFlagsOnStore(S* self, ns::Dictionary flags, MessageList messages) {
    if (!flags.count(kPrivateFlag)) {
        objc::send(self, "CVasync_setFlagsFromDictionary:forMessages:", flags, messages);
        return;
    }
    const std::string folder = objc::send<std::string>(self, CV_OSVersion() < 9 ? "folderId" : "folderIdString");
    if (CV_OSVersion() < 12) {
        CVLogAlways("FixME! MFEWSStore CVasync_setFlagsFromDictionary...");
        // The request takes its tags from this thread's send-step map, which holds only what send
        // steps on this thread put there: without the messages' entries it would send no tags.
        addToSendStepMap(messages);
        auto gateway = objc::respondsToSelector(self, "_gateway") ? objc::send<ObjectRef>(self, "_gateway") : nullptr;
        if (gateway)
            objc::send(gateway, "setFlagsFromDictionary:forMessages:inFolderWithEWSIdString:errorHandler:", flags,
                       messages, folder, ObjectRef());
    } else {
        objc::send(self, "CVasync_setFlagsFromDictionary:forMessages:", ns::Dictionary{}, messages);
    }
}

bool batchedSetFlags(objc::Object* self, ObjectList items, std::string folder, int64_t messageType,
                     ns::Dictionary flagChanges, ns::Error* error) {
    const ns::Dictionary map = tagDataMapOf(self);
    // The builders see this batch's items only: the server's categories are read for those.
    ns::Dictionary batchMap;
    for (const auto& item : items) {
        auto itemId =
            item && objc::respondsToSelector(item, "ItemId") ? objc::send<ObjectRef>(item, "ItemId") : nullptr;
        if (!itemId || !objc::respondsToSelector(itemId, "Id")) continue;
        if (auto found = map.find(objc::send<std::string>(itemId, "Id")); found != map.end()) batchMap.insert(*found);
    }
    auto& thread = ns::Thread::current().threadDictionary();
    if (!batchMap.empty()) thread[kCVEWSBuildTimeMapKey] = batchMap;
    struct Clear {
        ns::Dictionary& thread;
        ~Clear() { thread.erase(kCVEWSBuildTimeMapKey); }
    } clear{thread};
    const bool ok = objc::send<bool>(self, "CV_batchedSetFlagsForItems:inFolder:messageType:flagChanges:error:", items,
                                     folder, messageType, flagChanges, error);
    // Answered writes leave the queue before they stop counting as on their way, so a run between
    // the two never sends them again.
    if (ok) {
        batchSucceeded(map);
        for (const auto& [key, group] : byStoreOf(messagesOf(map)))
            if (group.first) reachedAgain(group.first);
    }
    endInFlight(self, map);
    if (!ok) batchFailed(map, error ? *error : ns::Error{});
    return ok;
}

// ---- the store's sync results ---------------------------------------------------------------

using Ids = std::vector<std::string>;

// Before the host takes a sync's new messages: Sent copies take the tags their sent messages left
// (once per sync call on the thread), and from 10.12 each new message keeps its In-Reply-To.
void beforeSyncedMessages(S* self, const MessageList& fresh) {
    objc::send(self, "_CVapplyPendingTagsToDeliveredMessages:", fresh);
    if (CV_OSVersion() >= 12)
        for (const auto& message : fresh)
            if (message && objc::respondsToSelector(message, "inReplyToIDHeaderFetchIfNotAvailable:"))
                objc::send<std::optional<std::string>>(message, "inReplyToIDHeaderFetchIfNotAvailable:", true);
}

// The hand-off reader is the library thread's, with this store as the one the messages join.
void applyDeliveredTags(S* self, const MessageList& fresh) {
    auto thread = mail::LibraryStore::libraryThread();
    const char* reader = "_CVapplyPendingTagsToDeliveredMessages:inSentMailStore:";
    if (thread && objc::respondsToSelector(thread, reader))
        objc::send(thread, reader, fresh, ObjectRef(self->shared_from_this()));
}

template <class... Rest>
bool updatedWithSyncState(S* self, const char* host, ObjectRef state, MessageList fresh, MessageList updated, Ids ids,
                          MessageList deleted, ObjectRef flags, Rest... rest) {
    beforeSyncedMessages(self, fresh);
    struct Clear {
        ~Clear() { CVThread::setCorvaneThreadFlag(kCVAppliedPendingEWSTagsThreadFlag, false); }
    } clear;
    return objc::send<bool>(self, host, state, fresh, updated, ids, deleted, flags, rest...);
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
        .method("CVasync_setFlagsFromDictionary:forMessages:", &setFlagsOnStore)
        .method("_CVapplyPendingTagsToDeliveredMessages:", &applyDeliveredTags)
        .method(
            "CVupdateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:flagChanges:",
            [](S* self, ObjectRef state, MessageList fresh, MessageList updated, Ids ids, MessageList deleted,
               ObjectRef flags) {
                return updatedWithSyncState(self,
                                            "CVupdateWithSyncState:newMessages:updatedMessages:"
                                            "updatedLibraryIdStrings:deletedMessages:flagChanges:",
                                            state, fresh, updated, ids, deleted, flags);
            })
        .method(
            "CVupdateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:"
            "flagChanges:isFinalBatch:",
            [](S* self, ObjectRef state, MessageList fresh, MessageList updated, Ids ids, MessageList deleted,
               ObjectRef flags, bool final) {
                return updatedWithSyncState(self,
                                            "CVupdateWithSyncState:newMessages:updatedMessages:"
                                            "updatedLibraryIdStrings:deletedMessages:flagChanges:isFinalBatch:",
                                            state, fresh, updated, ids, deleted, flags, final);
            })
        .method(
            "CVupdateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:"
            "flagsByMessages:isFinalBatch:",
            [](S* self, ObjectRef state, MessageList fresh, MessageList updated, Ids ids, MessageList deleted,
               ObjectRef flags, bool final) {
                return updatedWithSyncState(self,
                                            "CVupdateWithSyncState:newMessages:updatedMessages:"
                                            "updatedLibraryIdStrings:deletedMessages:flagsByMessages:isFinalBatch:",
                                            state, fresh, updated, ids, deleted, flags, final);
            })
        .protocol("MFEWSStore_CV", {"-CVasync_setFlagsFromDictionary:forMessages:"})
        .protocol("MFEWSStore_CV_10_11_1_MAX",
                  {"-CVupdateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:"
                   "deletedMessages:flagChanges:"})
        .protocol("MFEWSStore_CV_10_11", {"-CVupdateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:"
                                          "deletedMessages:flagChanges:isFinalBatch:"})
        .protocol("MFEWSStore_CV_10_12_MIN",
                  {"-CVupdateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:"
                   "flagsByMessages:isFinalBatch:"})
        .registerClass();
}

// Hand-off writers armed for messages being sent: one observer of "MessageWasDelivered" per
// message object, removed by its one call.
struct ArmedHandOff {
    std::weak_ptr<objc::Object> message;
    ns::ObserverToken token;
};
std::mutex gHandOffLock;
std::map<const objc::Object*, ArmedHandOff> gHandOffs;

void armHandOff(const MessageRef& message) {
    std::lock_guard guard(gHandOffLock);
    auto& center = ns::NotificationCenter::defaultCenter();
    auto found = gHandOffs.find(message.get());
    if (found != gHandOffs.end()) {
        if (found->second.message.lock() == message) return;
        center.removeObserver(found->second.token);  // a message gone; another one at its address
        gHandOffs.erase(found);
    }
    auto token = center.addObserver(
        "MessageWasDelivered",
        [](const ns::Notification& note) {
            if (objc::Class host = CVclassFromName("MFEWSMessage")) objc::send(host, "corvaneEWSwasDelivered:", note);
        },
        message.get());
    gHandOffs[message.get()] = {message, token};
}

// The hand-off writer: the delivered message's tags go to the file its Sent copy will read.
void wasDelivered(objc::Class, ns::Notification note) {
    CVLogAlways("corvaneEWSwasDelivered: %s", note.name.c_str());
    auto message = note.object.asObject<mail::MCMessage>();
    if (!message) message = std::dynamic_pointer_cast<mail::MCMessage>(note.object.asObject<objc::Object>());
    if (!message) return;
    {
        std::lock_guard guard(gHandOffLock);
        auto found = gHandOffs.find(message.get());
        if (found != gHandOffs.end()) {
            ns::NotificationCenter::defaultCenter().removeObserver(found->second.token);
            gHandOffs.erase(found);
        }
    }
    auto folder = CVPendingTagFilesFolder();
    auto path = CVPendingTagFileWritePathForMessageID(message->messageIDHeader());
    auto record = recordOf(message);
    if (!folder || !path || !record) return;
    ns::Error error;
    if (!ns::createDirectory(*folder, true) ||
        !ns::writePropertyListFile(*path, ns::Value(record->dictionaryRepresentation()), ns::PlistFormat::XML, &error))
        CVLogAlways("pending tags: could not write %s: %s", path->c_str(), error.message.c_str());
}

// The tags in the form headers carry: the calendar extra's, then each of the principal object's
// extras that takes part, from the last to the first (as the header writer asks them).
void prepareForHeaders(ns::Dictionary& tags, const MessageRef& message) {
    CorvaneICalExtra::sharedInstance()->prepareHeadersDictionary(tags, message);
    objc::Class principal = CVclassFromName("CorvaneBundle");
    if (!principal || !objc::class_respondsToSelector(principal, objc::sel_registerName("extras"))) return;
    objc::Object* bundle = objc::send<objc::Object*>(principal, "sharedInstance");
    if (!bundle) return;
    const auto extras = objc::send<ObjectList>(bundle, "extras");
    for (auto it = extras.rbegin(); it != extras.rend(); ++it)
        if (*it && objc::respondsToSelector(*it, "prepareHeadersDictionary:forMessage:"))
            objc::send(*it, "prepareHeadersDictionary:forMessage:", &tags, message);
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
    if (objc::respondsToSelector(item.get(), "ExtendedProperty"))
        CVLog("logEWSUpdates", "creating new EWSItem from Message:%s tagData %s", message->messageIDHeader().c_str(),
              record->description().c_str());
    const ns::Dictionary all = record->dictionaryRepresentation();
    ns::Dictionary tags = all;
    const bool delivering = CVThread::corvaneThreadFlag("delivering");
    if (delivering && !record->flag(kCVMsgFlag_includeDataInOutgoingMessage)) tags.clear();
    tags.erase(kCVComposerOptionsDataKey);
    if (!tags.empty()) prepareForHeaders(tags, message);
    CVEWSAddTagsToNewItem(item, tags);
    // The Sent copy arrives later as a message of its own: it takes the tags from the hand-off
    // file, whether or not they travelled in the item.
    if (delivering && !all.empty()) armHandOff(message);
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

// ---- In-Reply-To of an Exchange message ----------------------------------------------------

const char kInReplyToKey = 0;  // "cvInReplyToHeader"

std::optional<std::string> keptInReplyTo(objc::Object* self) {
    return objc::associatedValue<std::string>(self, &kInReplyToKey);
}

// The kept value; with `fetch`, else read from the header block already at hand (never fetched
// from the server) and kept.
std::optional<std::string> inReplyToID(objc::Object* self, bool fetch) {
    if (auto kept = keptInReplyTo(self)) return kept;
    if (!fetch || !objc::respondsToSelector(self, "cvHeadersIfAvailable")) return std::nullopt;
    auto headers = objc::send<std::shared_ptr<mail::MCMessageHeaders>>(self, "cvHeadersIfAvailable");
    if (!headers) return std::nullopt;
    const std::string id =
        CVunbracketedString(objc::send<std::string>(headers, "firstMessageIDForKey:", std::string("in-reply-to")));
    if (id.empty()) return std::nullopt;
    objc::objc_setAssociatedObject(self, &kInReplyToKey, id);
    return id;
}

objc::Class buildMessageProvider() {
    return objc::ClassBuilder("MFEWSMessage_CV", CVSwizzle::cls())
        .classMethod(
            "CVnewEWSItemFromMessage:data:flags:sender:recipientsByHeaderKey:categories:existingProperties:"
            "useSenderInsteadOfFrom:",
            &newItemFromMessage)
        .classMethod("CVnewMessageWithEWSItemType:", &newMessageWithItem)
        .classMethod("corvaneEWSwasDelivered:", &wasDelivered)
        .method("cvInReplyToHeader", [](objc::Object* self) { return keptInReplyTo(self); })
        .method("setCvInReplyToHeader:",
                [](objc::Object* self, std::optional<std::string> id) {
                    if (id)
                        objc::objc_setAssociatedObject(self, &kInReplyToKey, *id);
                    else
                        objc::objc_setAssociatedObject(self, &kInReplyToKey, std::any());
                })
        .method("inReplyToIDHeaderFetchIfNotAvailable:",
                [](objc::Object* self, bool fetch) { return inReplyToID(self, fetch); })
        // Only 10.11 reads the header block at that moment; elsewhere a value kept earlier (a sync
        // asked for it) is the answer.
        .method("inReplyToIDHeader", [](objc::Object* self) { return inReplyToID(self, CV_OSVersion() == 11); })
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

// The library update asks for the tag fields too, and a changed item's tags reach its library
// message unless a local change has not reached the server yet.
objc::Class MFEWSLibraryUpdateOperation_CVClass() {
    static objc::Class cls =
        objc::ClassBuilder("MFEWSLibraryUpdateOperation_CV", CVSwizzle::cls())
            .method("CV_propertiesForItemClass:",
                    [](objc::Object* self, objc::Class itemClass) {
                        return CVEWSPropertiesForItemClass(
                            objc::send<ObjectList>(self, "CV_propertiesForItemClass:", itemClass), itemClass);
                    })
            .method("CV_headersNeedUpdateForLibraryMessage:withEWSItemType:",
                    [](objc::Object* self, MessageRef message, ObjectRef item) {
                        if (message)
                            if (auto tags = CVEWSReadItemTags(item.get()))
                                CVEWSApplyServerTags(recordOf(message), *tags, message.get());
                        return objc::send<bool>(self, "CV_headersNeedUpdateForLibraryMessage:withEWSItemType:", message,
                                                item);
                    })
            .protocol("MFEWSLibraryUpdateOperation_CV_10_10_MIN",
                      {"-CV_propertiesForItemClass:", "-CV_headersNeedUpdateForLibraryMessage:withEWSItemType:"})
            .registerClass();
    return cls;
}

objc::Class MFEWSUpdateItemRequestOperation_CVClass() {
    static objc::Class cls =
        objc::ClassBuilder("MFEWSUpdateItemRequestOperation_CV", CVSwizzle::cls())
            .method("CV_ewsUpdateItemRequestOperationCommonInitWithEWSItemIds:messageType:flags:errorHandler:",
                    &requestCommonInit)
            .method("CVprepareRequest", &prepareUpdateItem)
            .method("CVencodeWithCoder:", &encodeRequest)
            .method("CVinitWithCoder:", &decodeRequest)
            .method("tagDataByMessageMap", [](objc::Object* self) { return requestMapOf(self); })
            .method("setTagDataByMessageMap:",
                    [](objc::Object* self, ns::Dictionary map) {
                        objc::objc_setAssociatedObject(self, &kRequestMapKey, map);
                    })
            .protocol("MFEWSUpdateItemRequestOperation_CV",
                      {"-CV_ewsUpdateItemRequestOperationCommonInitWithEWSItemIds:messageType:flags:errorHandler:",
                       "-CVprepareRequest", "-CVencodeWithCoder:", "-CVinitWithCoder:"})
            .registerClass();
    return cls;
}

objc::Class MFEWSResponseOperation_CVClass() {
    static objc::Class cls = objc::ClassBuilder("MFEWSResponseOperation_CV", CVSwizzle::cls())
                                 .method("CVhandleResponseMessage:", &handleResponse)
                                 .method("tagDataByMessageMap", [](objc::Object* self) { return requestMapOf(self); })
                                 .method("setTagDataByMessageMap:",
                                         [](objc::Object* self, ns::Dictionary map) {
                                             objc::objc_setAssociatedObject(self, &kRequestMapKey, map);
                                         })
                                 .protocol("MFEWSResponseOperation_CV", {"-CVhandleResponseMessage:"})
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
