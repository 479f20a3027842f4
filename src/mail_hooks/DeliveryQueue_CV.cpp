// A sent message from the outbox to the store that receives it: the delivery thread's marks and its
// one Exchange Sent-mailbox fetch, the tags that messages added to a store get back (rebuild data,
// pending tags of sent Exchange messages, the "X-Corvane" header), and the outbox-rule merge.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVComposeHooks.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "src/mail_hooks/CVPendingTagFiles.h"
#include "src/mail_hooks/CVTagHeaders.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "src/rules/RuleActionDetails.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using HeadersRef = std::shared_ptr<mail::MCMessageHeaders>;

// The one status that performDelivery treats as a completed delivery; with any other value it
// returns before the fetch.
constexpr int64_t kDelivered = 5;
constexpr int64_t kSentMailboxType = 3;

// The sleep function of the services slot goes first, so a caller that installs one there decides
// how the wait runs; without one the calling thread really blocks.
void sleepFor(double seconds) {
    if (auto sleep = CVDeliveryServicesSlot().get()->sleep)
        sleep(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A null object or a host class that can't be found by name gives false, so a system without that
// class simply fails the test.
bool isKindOf(const objc::Object* object, const char* hostClassName) {
    objc::Class cls = CVclassFromName(hostClassName);
    return object && cls && objc::class_isSubclassOf(objc::object_getClass(object), cls);
}

std::string deliveryQueueDescribe(const objc::Object* object) {
    if (!object) return "(null)";
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(object));
    return "<" + objc::class_getName(objc::object_getClass(object)) + ": " + address + ">";
}

// The selector's name depends on the system version, with 9 as the boundary. Both forms pass false
// for create, so a missing mailbox is not requested to be made, and a null account gives null
// without any send.
mail::MailboxRef sentMailboxOf(const ObjectRef& account) {
    if (!account) return nullptr;
    if (CV_OSVersion() >= 9)
        return objc::send<mail::MailboxRef>(account, "_specialMailboxWithType:create:", kSentMailboxType, false);
    return objc::send<mail::MailboxRef>(account, "_specialMailboxUidWithType:create:", kSentMailboxType, false);
}

// Whether the store's mailbox is its account's Sent mailbox (the same object).
bool isSentStore(const ObjectRef& storeObject) {
    // A null store, or an object that is not an MFMessageStore, ends as a null mailbox here and so
    // counts as not Sent.
    auto store = std::dynamic_pointer_cast<mail::MFMessageStore>(storeObject);
    auto mailbox = store ? store->mailbox() : nullptr;
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return false;
    auto sent = sentMailboxOf(ObjectRef(objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account")));
    return sent && sent == mailbox;
}

// Gives null when the message doesn't answer cvHeaders, so each caller needs a path for a message
// without headers. The callers test the message itself for null beforehand.
HeadersRef headersOf(const MessageRef& message) {
    return objc::respondsToSelector(message, "cvHeaders") ? objc::send<HeadersRef>(message, "cvHeaders") : nullptr;
}

// ---- Delivery ----

void performDelivery(objc::Object* self, const MessageRef& message, ObjectRef* account, int64_t* status) {
    // This object lives until the method returns, so its scope takes in the wait and the fetch
    // below as well as the host's delivery.
    CVScopedThreadFlag delivering(kCVDeliveryQueueThreadFlag);
    *status = objc::send<int64_t>(self, "CV_performDeliveryOfMessage:accountUsed:", message, account);
    // Two cases leave here: a message that was not delivered, and a thread that already carries
    // the fetch mark. A failed delivery doesn't set the mark, so a later success on the same
    // thread can still fetch.
    if (*status != kDelivered || CVThread::corvaneThreadFlag(kCVDeliveryThreadDidFetchFlag)) return;
    // Stays for the thread: at most one fetch per delivery thread.
    CVThread::setCorvaneThreadFlag(kCVDeliveryThreadDidFetchFlag, true);
    // The account is an out parameter handed on to the delivery call, so both the pointer and the
    // reference behind it can be null.
    if (!account || !*account) return;
    // The Sent mailbox is looked up on the associated account, not on the account used for
    // delivery. An account without that method gives null, which passes through sentMailboxOf and
    // ends at the store test.
    auto mailAccount = objc::respondsToSelector(*account, "associatedAccount")
                           ? objc::send<ObjectRef>(*account, "associatedAccount")
                           : nullptr;
    auto sent = sentMailboxOf(mailAccount);
    auto store = sent ? objc::send<mail::StoreRef>(sent, "store") : nullptr;
    // Only an Exchange store goes on to the wait and the fetch; other deliveries return without
    // the one-second delay.
    if (!store || !isKindOf(store.get(), "MFEWSStore")) return;
    CVNSLog("CV store: " + deliveryQueueDescribe(store.get()));
    // The sent copy reaches the Exchange Sent folder a moment after the delivery.
    sleepFor(1.0);
    objc::send(store, "fetchSynchronously");
}

// ---- Messages added to a store ----

std::string messageIDForRebuild(const MessageRef& message) {
    // Without a header block the message's own Message-ID is the fallback. From version 10
    // firstMessageIDForKey: is preferred, but only if the block answers it. The message must not
    // be null.
    auto headers = headersOf(message);
    if (!headers) return message->messageIDHeader();
    const char* selector = CV_OSVersion() >= 10 && objc::respondsToSelector(headers, "firstMessageIDForKey:")
                               ? "firstMessageIDForKey:"
                               : "firstHeaderForKey:";
    return objc::send<std::string>(headers, selector, std::string("message-id"));
}

// Each message gets tags from at most one source: its own recovered file decides first, and the
// rebuild dictionary is consulted only when that lookup returns nothing at all. An empty result
// still counts as an answer and ends the search.
void restoreFromRebuildData(const MessageList& messages, const ns::Dictionary& data) {
    for (const auto& message : messages) {
        if (!message) continue;
        // A file of one of the mailbox's messages takes the tags of that message (none: the file's
        // own), never those of another message with its Message-ID.
        if (auto own = CVTagsBeforeRebuild(CVRecoveredMessageFilePath(message.get()))) {
            if (!own->empty()) objc::send(message, "setCorvaneDataFromDictionary:", *own);
            continue;
        }
        // A message with a remote id is looked up by it alone: the rebuild keys such messages so.
        const std::string remoteID = message->remoteID();
        // There is no second try: a message with remote id "42" that has no entry "42" stays
        // untouched, even if its Message-ID is a key in the data.
        const std::string key = remoteID.empty() ? messageIDForRebuild(message) : remoteID;
        // An empty key is turned into "not found", so a message without any id can't pick up an
        // entry stored under an empty string.
        auto found = key.empty() ? data.end() : data.find(key);
        if (found == data.end() || !found->second.isDictionary()) continue;
        objc::send(message, "setCorvaneDataFromDictionary:", found->second.asDictionary());
    }
}

void mergeHeaderTags(const MessageList& messages) {
    for (const auto& message : messages) {
        auto headers = message ? headersOf(message) : nullptr;
        // A null message, missing headers and an absent tag header all become an empty string, so
        // the next test covers all three.
        const std::string header = headers ? headers->firstHeaderForKey(kCVTagHeader) : "";
        if (header.empty()) continue;
        auto tags = CVDictionaryWithJsonString(header);
        auto details = objc::send<RuleActionDetailsRef>(message, "ruleActionDetailsCreateIfNeeded:", true);
        if (tags) {
            // The tags go to two places, the tag data of the rule action details and the message's
            // own record, and each is tested separately because either may be null.
            if (details && details->tagData()) details->tagData()->mergeTagsFromDictionary(*tags, false);
            if (auto record = objc::send<CorvaneDataRef>(message, "corvaneData"))
                record->mergeTagsFromDictionary(*tags, false);
        }
        // This stands outside the test on the parsed tags, so it also runs when the header text
        // could not be read as JSON.
        if (details) details->saveTags(true, false);
    }
}

// Exactly one tag source is used per call: rebuild data, pending tags or the tag header. Tags are
// put on the messages before the host's add at the end, so that call already receives tagged
// messages.
void addMessages(objc::Object* self, const MessageList& messages, const ObjectRef& store) {
    // The pending-tag mark lives until this call returns, so adds nested in the host's call skip
    // the step; an outer call that found it set keeps it.
    const bool appliedBefore = CVThread::corvaneThreadFlag(kCVAppliedPendingEWSTagsThreadFlag);
    // The destructor does the clearing, so it happens on every way out, exceptions included. An
    // outermost call reads false and clears the mark; a nested call reads true and leaves it for
    // the outer one.
    struct ClearApplied {
        bool keep;
        ~ClearApplied() {
            if (!keep) CVThread::setCorvaneThreadFlag(kCVAppliedPendingEWSTagsThreadFlag, false);
        }
    } clear{appliedBefore};

    CVLog("logIMAPupdating", "addingMessages to Store:%s -> %s", std::to_string(messages.size()).c_str(),
          deliveryQueueDescribe(store.get()).c_str());
    // Rebuild data is found through the current thread's dictionary, so it affects only adds made
    // on the thread that holds the entry. An entry that isn't a dictionary is ignored and the next
    // source is tried.
    const ns::Dictionary& entries = ns::Thread::current().threadDictionary();
    auto rebuild = entries.find(kCVRebuildDataThreadKey);
    if (rebuild != entries.end() && rebuild->second.isDictionary())
        restoreFromRebuildData(messages, rebuild->second.asDictionary());
    else if (isSentStore(store))
        objc::send(self, "_CVapplyPendingTagsToDeliveredMessages:inSentMailStore:", messages, store);
    else
        mergeHeaderTags(messages);
    // Once the provider's methods are exchanged with the host's, this selector leads to the host's
    // own add, so the call is not a recursion.
    objc::send(self, "CVaddMessages:toStore:", messages, store);
}

// The Message-ID of the message's header block, whatever line it is on and however it is written.
std::string messageIDForPendingTags(const MessageRef& message) {
    auto headers = headersOf(message);
    std::string id = headers ? headers->firstHeaderForKey("message-id") : "";
    // Blanks, line breaks and angle brackets are trimmed from the ends: " <abc@host>" has begin 2
    // and end 9, which gives the 8 characters "abc@host". A value with nothing but blanks and
    // opening brackets gives an empty id, which the caller skips.
    const size_t begin = id.find_first_not_of(" \t\r\n<");
    if (begin == std::string::npos) return "";
    const size_t end = id.find_last_not_of(" \t\r\n>");
    return id.substr(begin, end - begin + 1);
}

void applyPendingTags(const MessageList& messages, const ObjectRef& store) {
    // The mark makes this step run once per outermost add; nested adds on the thread return here
    // without reading files.
    if (CVThread::corvaneThreadFlag(kCVAppliedPendingEWSTagsThreadFlag)) return;
    if (isKindOf(store.get(), "MFEWSStore") && isSentStore(store)) {
        for (const auto& message : messages) {
            const std::string id = message ? messageIDForPendingTags(message) : "";
            if (id.empty()) continue;
            if (id.find('@') == std::string::npos)
                CVNSLog("Corvane: Could not find uuid portion of message-id, using full id instead: " + id + " ");
            // The shared naming never names a file outside the pending-tags folder: the whole id's
            // file first, then the one named by its local part.
            for (const std::string& path : CVPendingTagFileReadPathsForMessageID(id)) {
                // A file that is missing, unreadable or not a dictionary is passed over and left
                // in place, and the next path is tried.
                auto bytes = CVReadPendingTagFile(path);
                auto tags = bytes ? ns::propertyListFromData(*bytes) : std::nullopt;
                if (!tags || !tags->isDictionary()) continue;
                objc::send(message, "setCorvaneDataFromDictionary:", tags->asDictionary());
                // The store is told about the change for this one message, after the tags are set
                // on it.
                objc::send(store, "async_setFlagsFromDictionary:forMessages:",
                           ns::Dictionary{{"MessageCorvaneDataUpdated", ns::Value("YES")}}, MessageList{message});
                // The file goes only after its tags are on the message, so an earlier exit can't
                // lose them. A failed removal is logged and the loop still ends, since the first
                // usable file wins.
                if (!CVRemovePendingTagFile(path)) CVLogAlways("pending tags: could not remove %s", path.c_str());
                break;
            }
        }
    }
    // Set even if no file matched or the store is not an Exchange Sent store; ClearApplied in
    // addMessages takes it away again.
    CVThread::setCorvaneThreadFlag(kCVAppliedPendingEWSTagsThreadFlag, true);
}

// ---- The outbox-rule merge ----

std::string textValue(const ns::Dictionary& d, const char* key) {
    // A missing or non-string value becomes empty text, so the note joins below need no tests of
    // their own.
    auto it = d.find(key);
    return it != d.end() && it->second.isString() ? it->second.asString() : "";
}

// Merges the tags already in the outgoing header into the rule's dictionary, which is changed in
// place, then writes the result back as the header. Returns true only if a header was set.
bool addCVData(ns::Dictionary* rule, const HeadersRef& headers) {
    if (!rule || !headers) return false;
    const std::string existing = headers->firstHeaderForKey(kCVTagHeader);
    // Header text that isn't valid JSON is handled like no header: the merge is skipped and the
    // rule's data alone is written.
    auto header = existing.empty() ? std::nullopt : CVDictionaryWithJsonString(existing);
    if (header) {
        // An explicit null counts as absent, so it can't overwrite a value of the rule.
        auto has = [&](const char* key) {
            auto it = header->find(key);
            return it != header->end() && !it->second.isNull();
        };
        if (has(kCVKeywordDataKey) && header->at(kCVKeywordDataKey).isArray()) {
            // Header keywords come first and the rule's follow, with duplicates kept: ["A"] and
            // ["A","B"] give ["A","A","B"].
            ns::Array keywords = header->at(kCVKeywordDataKey).asArray();
            if (auto own = rule->find(kCVKeywordDataKey); own != rule->end() && own->second.isArray())
                for (const auto& k : own->second.asArray()) keywords.push_back(k);
            (*rule)[kCVKeywordDataKey] = ns::Value(std::move(keywords));
        }
        // For project and priority the header's value replaces the rule's.
        for (const char* key : {kCVProjectDataKey, kCVPriorityDataKey})
            if (has(key)) (*rule)[key] = header->at(key);
        if (has(kCVTickleDateDataKey)) {
            (*rule)[kCVTickleDateDataKey] = header->at(kCVTickleDateDataKey);
            (*rule)[kCVTickleDateIsSetDataKey] = ns::Value("1");
        }
        if (has(kCVNoteDataKey)) {
            const std::string headerNote = textValue(*header, kCVNoteDataKey);
            const std::string ruleNote = textValue(*rule, kCVNoteDataKey);
            // With header note "A" and rule note "B", "append" gives "AB" and "prepend" gives
            // "BA". Without a location the result is "A"; any other location leaves "B".
            auto location = rule->find("corvaneAnnotationLocation");
            if (location == rule->end() || location->second.isNull())
                (*rule)[kCVNoteDataKey] = header->at(kCVNoteDataKey);
            else if (location->second.isString() && location->second.asString() == "append")
                (*rule)[kCVNoteDataKey] = ns::Value(headerNote + ruleNote);
            else if (location->second.isString() && location->second.asString() == "prepend")
                (*rule)[kCVNoteDataKey] = ns::Value(ruleNote + headerNote);
        }
    }
    // The location only steers the merge, so it is dropped before the dictionary becomes JSON,
    // with or without an existing header.
    rule->erase("corvaneAnnotationLocation");
    auto json = CVJSONText(dictionaryByConvertingDatesToStrings(*rule));
    // An empty dictionary is "{}", two characters long, so nothing is set for it and the headers
    // stay as they were.
    if (!json || json->size() <= 2) return false;
    CVLogBug(211, "setting x-corvaneHeader to:%s", json->c_str());
    objc::send(headers, "setHeader:forKey:", *json, std::string(kCVTagHeader));
    return true;
}

objc::Class buildQueue() {
    using O = objc::Object;
    return objc::ClassBuilder("DeliveryQueue_CV", CVSwizzle::cls())
        .method("CV_deliverQueuedMessages:",
                [](O* self, uint64_t flags) {
                    // The save queue is configured before the delivery is passed on, so the setup
                    // is in place while messages are being delivered.
                    CVThreadQueue::configureTagDataSaveQueueForThreadCompletion();
                    objc::send(self, "CV_deliverQueuedMessages:", flags);
                })
        .method("CV_performDeliveryOfMessage:accountUsed:",
                [](O* self, MessageRef message, ObjectRef* account) {
                    int64_t status = 0;
                    performDelivery(self, message, account, &status);
                    return status;
                })
        .protocol("DeliveryQueue_CV", {"-CV_deliverQueuedMessages:", "-CV_performDeliveryOfMessage:accountUsed:"})
        .registerClass();
}

objc::Class buildLibraryThread() {
    using O = objc::Object;
    // addMessages reaches the pending-tag step by a send to self, so the selector registered here
    // must match the one used there exactly.
    return objc::ClassBuilder("MFLibraryThread_CV", CVSwizzle::cls())
        .method("CVaddMessages:toStore:",
                [](O* self, MessageList messages, ObjectRef store) { addMessages(self, messages, store); })
        .method("_CVapplyPendingTagsToDeliveredMessages:inSentMailStore:",
                [](O*, MessageList messages, ObjectRef store) { applyPendingTags(messages, store); })
        .protocol("MFLibraryThread_CV", {"-CVaddMessages:toStore:"})
        .registerClass();
}

objc::Class buildDeliverer() {
    return objc::ClassBuilder("MFSMTPDeliverer_CV", CVSwizzle::cls())
        .method("addCVData:toMutableHeaders:",
                [](objc::Object*, ns::Dictionary* rule, HeadersRef headers) { return addCVData(rule, headers); })
        .registerClass();
}

}  // namespace

// The class is built on the first call and kept in a local static, so later calls return the same
// one and concurrent first calls build it only once.
objc::Class DeliveryQueue_CVClass() {
    static objc::Class cls = buildQueue();
    return cls;
}

objc::Class MFLibraryThread_CVClass() {
    static objc::Class cls = buildLibraryThread();
    return cls;
}

objc::Class MFSMTPDeliverer_CVClass() {
    static objc::Class cls = buildDeliverer();
    return cls;
}

// The slot is allocated once and never deleted, so a delivery thread still running at process exit
// doesn't meet a destroyed object.
CVServiceSlot<CVDeliveryServices>& CVDeliveryServicesSlot() {
    static auto* slot = new CVServiceSlot<CVDeliveryServices>("CVDeliveryServices");
    return *slot;
}
