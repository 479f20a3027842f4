/*
 * Wraps the host's IMAP sync classes so that Gmail ids, labels and the x-corvane header come along
 * with the host's own fetches. Flags set on the thread around an operation's main decide what the
 * commands built there ask for. Each fetch result takes its labels and id from the thread
 * dictionary; the sync task's finish hooks then pass them to new messages through a table by UID,
 * or straight into tag records. These steps must share one thread. A hook sends its own CV
 * selector to reach the host's implementation, which the swizzle has exchanged with it.
 */
#include "src/remotesync/CVIMAPSyncHooks.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Thread.h"
#include "platform/mail/IMAPCommands.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPSync.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/CVGmailLabelRoad.h"
#include "src/tagdata/CVTraceSettings.h"
#include "src/tagdata/CorvaneData+Calendar.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using mail::FetchDataItems;
using mail::UIDSet;

// Its address is the key of the mark on a fetch command; the value is not read.
const char kGmailItemsMarkKey = 0;

// Built on first use and shared from then on, so the commands on all threads hold the same object.
ObjectRef gmailMsgIdDataItem() {
    static const ObjectRef item = mail::makeFetchDataItem("X-GM-MSGID");
    return item;
}

// This item comes from the host's class; null when that class is missing, so callers test it
// before adding or comparing.
ObjectRef gmailLabelsDataItem() {
    objc::Class host = objc::objc_getClass("IMAPFetchDataItem");
    return host ? objc::send<ObjectRef>(host, "gmailLabelsDataItem") : nullptr;
}

// An empty string stands for a null item or one without a command string, and holds does not take
// it as a match.
std::string commandOf(const ObjectRef& item) {
    return item && objc::respondsToSelector(item, "commandString") ? objc::send<std::string>(item, "commandString")
                                                                   : std::string();
}

// The same object matches at once; otherwise equal command strings do, so an item the host built
// separately is still recognised. Two different items without a command string do not match.
bool holds(objc::Object* command, const ObjectRef& item) {
    const std::string wanted = commandOf(item);
    for (const auto& held : objc::send<FetchDataItems>(command, "dataItems"))
        if (held == item || (!wanted.empty() && commandOf(held) == wanted)) return true;
    return false;
}

// Around a sync operation's main: the flags for its fetches, then the thread's queued saves.
void runFlagged(objc::Object* self, bool corvaneHeaders) {
    auto delegate = objc::respondsToSelector(self, "delegate") ? objc::send<ObjectRef>(self, "delegate") : nullptr;
    const bool gmail =
        delegate && objc::respondsToSelector(delegate, "isGmail") && objc::send<bool>(delegate, "isGmail");
    if (corvaneHeaders) CVThread::setCorvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag, true);
    if (gmail) CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, true);
    // The destructor clears both flags on each way out, an exception from the host's main
    // included. Without it, later work on this thread would still ask for the extra data. Clearing
    // a flag that was not set does no harm.
    struct Clear {
        ~Clear() {
            CVThread::setCorvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag, false);
            CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, false);
        }
    } clear;
    objc::send(self, "CVmain");
    // Runs while the flags are still set, since the guard above is destroyed only when the
    // function ends.
    CVThreadQueue::operationWillFinish();
}

// The static makes the class register once, on first call. True asks for the x-corvane header,
// because a skeleton sync fetches the headers of new messages.
objc::Class skeletonsProvider() {
    static objc::Class cls = objc::ClassBuilder("IMAPSyncSkeletonsOperation_CV", CVSwizzle::cls())
                                 .method("CVmain", [](objc::Object* self) { runFlagged(self, true); })
                                 .protocol("IMAPSyncSkeletonsOperation_CV_10_11_MIN", {"-CVmain"})
                                 .registerClass();
    return cls;
}

// The host reads only the items it asked for itself: the Gmail id item the plug-in added goes, and
// so does the labels item when the answer carried no labels.
void handleResponse(objc::Object* self, const ObjectRef& response, const ObjectRef& command) {
    // This is a copy; the command itself changes only through setDataItems: below.
    FetchDataItems items = objc::send<FetchDataItems>(command, "dataItems");
    const size_t before = items.size();
    const std::string id = commandOf(gmailMsgIdDataItem());
    std::erase_if(items, [&](const ObjectRef& item) { return commandOf(item) == id; });
    auto labels = gmailLabelsDataItem();
    objc::Class fetchResponse = objc::objc_getClass("IMAPFetchResponse");
    // The class is checked before the send because other kinds of response need not answer that
    // selector. The test is for presence: an answer with an empty label list still carries labels
    // and keeps the item.
    if (labels && response && fetchResponse &&
        objc::class_isSubclassOf(objc::object_getClass(response.get()), fetchResponse) &&
        !objc::send<std::optional<std::vector<std::string>>>(response, "gmailLabelsFetchResult")) {
        const std::string name = commandOf(labels);
        std::erase_if(items, [&](const ObjectRef& item) { return commandOf(item) == name; });
    }
    // Items are only erased, so comparing the counts is enough to see a change. This must precede
    // the host's handler, which reads the items from the command.
    if (items.size() != before) objc::send(command, "setDataItems:", items);
    objc::send(self, "CVhandleResponse:forCommand:", response, command);
}

// False leaves out the x-corvane header; on Gmail the id and labels are still asked for through
// the other flag.
objc::Class uidsProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPSyncUIDsFlagsAndLabelsOperation_CV", CVSwizzle::cls())
            .method("CVmain", [](objc::Object* self) { runFlagged(self, false); })
            .method("CVhandleResponse:forCommand:", [](objc::Object* self, ObjectRef response,
                                                       ObjectRef command) { handleResponse(self, response, command); })
            .protocol("IMAPSyncUIDsFlagsAndLabelsOperation_CV_10_11_MIN", {"-CVmain", "-CVhandleResponse:forCommand:"})
            .registerClass();
    return cls;
}

objc::Class fetchCommandProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPFetchCommand_CV", CVSwizzle::cls())
            .method("CVaddDataItem:",
                    [](objc::Object* self, ObjectRef item) {
                        // Skips an item the command already holds, so a labels item added below is
                        // not doubled when the host adds its own later.
                        if (!holds(self, item)) objc::send(self, "CVaddDataItem:", item);
                        if (!CVThread::corvaneThreadFlag(kCVFetchGmailDataThreadFlag)) return;
                        // The id item doubles as the sign that the extras are in: the first item
                        // added on a flagged thread brings them, and later calls stop here.
                        if (holds(self, gmailMsgIdDataItem())) return;
                        // The send goes to the host's implementation, not back into this hook, so
                        // adding the extras does not recurse.
                        objc::send(self, "CVaddDataItem:", gmailMsgIdDataItem());
                        objc::send(self, "setHasCorvaneGmailDataItems:", true);
                        auto labels = gmailLabelsDataItem();
                        if (labels && !holds(self, labels)) objc::send(self, "CVaddDataItem:", labels);
                    })
            .method("hasCorvaneGmailDataItems",
                    [](objc::Object* self) {
                        // A command that was never marked reads as false.
                        return objc::associatedValue<bool>(self, &kGmailItemsMarkKey).value_or(false);
                    })
            .method("setHasCorvaneGmailDataItems:",
                    [](objc::Object* self, bool on) { objc::objc_setAssociatedObject(self, &kGmailItemsMarkKey, on); })
            .protocol("IMAPFetchCommand_CV_10_11_MIN", {"-CVaddDataItem:"})
            .registerClass();
    return cls;
}

// Offers the plug-in's shared id item as a class method, beside the host's own
// gmailLabelsDataItem.
objc::Class fetchDataItemProvider() {
    static objc::Class cls = objc::ClassBuilder("IMAPFetchDataItem_CV", CVSwizzle::cls())
                                 .classMethod("gmailMsgIdDataItem", [](objc::Object*) { return gmailMsgIdDataItem(); })
                                 .registerClass();
    return cls;
}

objc::Class bodyItemProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPFetchBodyDataItem_CV", CVSwizzle::cls())
            .method("CVinitWithHeaderFieldNames:",
                    [](objc::Object* self, std::vector<std::string> names) {
                        // Each name is taken by value, so lowercasing touches a copy and the
                        // host's spelling is sent unchanged. "X-Corvane" counts as asked for
                        // already.
                        const bool asked = std::any_of(names.begin(), names.end(), [](std::string name) {
                            std::transform(name.begin(), name.end(), name.begin(),
                                           [](unsigned char c) { return std::tolower(c); });
                            return name == "x-corvane";
                        });
                        // The flag is set only around a skeleton sync's main, so header fetches
                        // elsewhere keep exactly the fields the host named.
                        if (CVThread::corvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag) && !asked)
                            names.push_back("x-corvane");
                        return objc::send<bool>(self, "CVinitWithHeaderFieldNames:", names);
                    })
            .protocol("IMAPFetchBodyDataItem_CV_10_11_MIN", {"-CVinitWithHeaderFieldNames:"})
            .registerClass();
    return cls;
}

objc::Class fetchResultProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPUidFetchResult_CV", CVSwizzle::cls())
            .method("CVinitWithConnection:",
                    [](mail::IMAPFetchResult* self, ObjectRef connection) {
                        const bool ok = objc::send<bool>(self, "CVinitWithConnection:", connection);
                        // A reference to the thread's own dictionary, so the erasures below really
                        // consume the entries. An entry left behind would pass to the next result
                        // made on this thread, which may be another message.
                        ns::Dictionary& thread = ns::Thread::current().threadDictionary();
                        thread.erase("ANNOTATE_CURRENT_FETCH_RESULT");
                        if (auto labels = thread.find("GMailLabels"); labels != thread.end()) {
                            std::vector<std::string> names;
                            // A value that is not an array gives an empty list, and elements that
                            // are not strings are skipped.
                            if (labels->second.isArray())
                                for (const auto& label : labels->second.asArray())
                                    if (label.isString()) names.push_back(label.asString());
                            self->gmailLabels = std::move(names);
                            thread.erase(labels);
                        }
                        if (auto id = thread.find("GMailMsgIdNumber"); id != thread.end()) {
                            // Anything but an integer gives 0, which the finish hooks below treat
                            // as no id.
                            self->gmailMessageID =
                                id->second.isInteger() ? static_cast<uint64_t>(id->second.asInteger()) : 0;
                            thread.erase(id);
                        }
                        return ok;
                    })
            .method("_CVGMailLabels", [](mail::IMAPFetchResult* self) { return self->gmailLabels; })
            .method("_CVsetGmailLabels:",
                    [](mail::IMAPFetchResult* self, std::vector<std::string> labels) { self->gmailLabels = labels; })
            .method("_CVGMailMsgId", [](mail::IMAPFetchResult* self) { return self->gmailMessageID; })
            .method("_CVsetGMailMsgId:", [](mail::IMAPFetchResult* self, uint64_t id) { self->gmailMessageID = id; })
            .protocol("IMAPUidFetchResult_CV_10_9_MIN", {"-CVinitWithConnection:"})
            .registerClass();
    return cls;
}

// Takes `own` out of the task's set read and written by the selectors, and out of the store,
// when the set holds every one of them.
void keepOut(objc::Object* task, const std::vector<uint32_t>& own, const char* getter, const char* setter,
             const ObjectRef& store, const char* remover) {
    // all_of is true for an empty range, so without this test the set would be written back for
    // nothing.
    if (own.empty()) return;
    UIDSet set = objc::send<UIDSet>(task, getter);
    if (!std::all_of(own.begin(), own.end(), [&](uint32_t uid) { return set.count(uid) != 0; })) return;
    for (uint32_t uid : own) set.erase(uid);
    // The set was received as a copy, so it has to be handed back to the task to take effect.
    objc::send(task, setter, set);
    objc::send(store, remover, own);
}

using Labels = std::vector<std::string>;

// skeletonsFinished writes the table under this key and newMessage reads it, both in the
// dictionary of the current thread.
constexpr const char* kGmailLabelInfoByUidKey = "gmailLabelInfoByUid";

std::string joined(const Labels& labels) {
    std::string text;
    for (const auto& label : labels) text += (text.empty() ? "" : ",") + label;
    return text;
}

// A result's labels as keywords see them: with the label of the synced mailbox (a message in a
// label's mailbox has that label), without the system labels.
Labels labelsOfResult(const mail::FetchResultRef& result, const std::optional<std::string>& mailboxLabel) {
    // The mailbox's label is added only if absent, and before the stripping, so that it is
    // filtered like the others. Labels "Work" in the mailbox of "Travel" give "Work" and "Travel".
    Labels labels = objc::send<Labels>(result, "_CVGMailLabels");
    if (mailboxLabel && std::find(labels.begin(), labels.end(), *mailboxLabel) == labels.end())
        labels.push_back(*mailboxLabel);
    return labelsByStrippingSystemLabels(labels);
}

std::optional<std::string> mailboxLabelOf(objc::Object* task) {
    return labelForMailboxName(objc::send<std::string>(task, "mailboxName"));
}

// A skeleton sync's Gmail ids and labels wait by UID on the thread for the new messages the host
// makes from the results. The records of the ids are loaded (and waited for) first, so each new
// message merges with them as it is made, before the host writes it to its library.
void skeletonsFinished(objc::Object* self, const ObjectRef& operation, const mail::FetchResults& responses,
                       const ObjectRef& interface) {
    // Shared by both paths: a sync without the Gmail flag is passed on untouched, and a Gmail sync
    // is passed on once the table is ready.
    auto host = [&] {
        objc::send(self, "CVsyncSkeletonsOperationFinished:withFetchResponses:serverInterface:", operation, responses,
                   interface);
    };
    if (!CVThread::corvaneThreadFlag(kCVFetchGmailDataThreadFlag)) return host();
    const auto mailboxLabel = mailboxLabelOf(self);
    ns::Dictionary infos;
    std::vector<std::string> ids;
    for (const auto& result : responses) {
        // The table is keyed by UID, so a result without one could not be matched to a message.
        if (!result || result->uid == 0) continue;
        const Labels labels = labelsOfResult(result, mailboxLabel);
        const uint64_t id = objc::send<uint64_t>(result, "_CVGMailMsgId");
        if (CVTraceSettingHolds("traceGmailIDs", id))
            CVNSLog(CVStringWithFormat("[CVTrace] syncSkeletons received info from server for gmid: %" PRIu64 " : [%s]",
                                       id, joined(labels).c_str()));
        ns::Array array;
        for (const auto& label : labels) array.push_back(ns::Value(label));
        ns::Dictionary info{{"gmailLabels", ns::Value(std::move(array))}};
        // Without an id the entry holds labels only, and newMessage passes over such an entry.
        if (id != 0) {
            ids.push_back(CVStringWithUInteger(id));
            // The dictionary stores signed integers. newMessage casts back to unsigned, which
            // restores the same 64 bits even for ids above the signed range.
            info["gmailMessageId"] = ns::Value(static_cast<int64_t>(id));
        }
        // The key is the UID as decimal text, 42 as "42"; newMessage builds its key the same way.
        // A repeated UID keeps the last result.
        infos[std::to_string(result->uid)] = ns::Value(std::move(info));
    }
    ns::Thread::current().threadDictionary()[kGmailLabelInfoByUidKey] = ns::Value(std::move(infos));
    CVLoadTagsForGmailIdsAndWait(ids);
    // The infos are only for the messages made in the host's call: a later message of the same UID
    // in another mailbox synced on this thread must not take them.
    struct Forget {
        // The destructor removes the table even when the host's call throws.
        ~Forget() { ns::Thread::current().threadDictionary().erase(kGmailLabelInfoByUidKey); }
    } forget;
    host();
}

// After a UID, flags and labels sync the records of each Gmail message take the server's labels,
// as far as no write of their own waits for the server.
void uidsFinished(objc::Object* self, const ObjectRef& operation, const mail::FetchResults& responses,
                  const std::vector<uint32_t>& vanished) {
    // The host's own handling comes first and runs for every account; only the record update below
    // depends on the Gmail flag.
    objc::send(self, "CVsyncUIDsOperationFinished:withFetchResponses:vanishedUIDs:", operation, responses, vanished);
    if (!CVThread::corvaneThreadFlag(kCVFetchGmailDataThreadFlag)) return;
    const Labels muted = KeywordManager::sharedInstance().mutedLabelStrings();
    const auto mailboxLabel = mailboxLabelOf(self);
    std::map<uint64_t, Labels> serverLabels;
    std::vector<std::string> ids;
    for (const auto& result : responses) {
        if (!result) continue;
        Labels labels = labelsOfResult(result, mailboxLabel);
        // Muted labels are taken out of the server's list here, so they enter neither the
        // comparison nor the merge below.
        std::erase_if(labels, [&](const std::string& label) {
            return std::find(muted.begin(), muted.end(), label) != muted.end();
        });
        const uint64_t id = objc::send<uint64_t>(result, "_CVGMailMsgId");
        if (CVTraceSettingHolds("traceGmailIDs", id))
            CVNSLog(CVStringWithFormat("[CVTrace] syncUids received info from server for gmid: %" PRIu64 " : [%s]", id,
                                       joined(labels).c_str()));
        // An id of 0 names no message. When an id comes more than once, the first result's labels
        // stand.
        if (id == 0 || serverLabels.count(id)) continue;
        serverLabels[id] = std::move(labels);
        ids.push_back(CVStringWithUInteger(id));
    }
    if (serverLabels.empty()) return;
    // One load for the whole answer rather than one per message.
    CVLoadTagsForGmailIdsAndWait(ids);
    // Read once, after the load, and used for all records below.
    const std::set<std::string> waiting = CVWaitingServerWriteIDs();
    for (const auto& [id, labels] : serverLabels) {
        // As sets, the labels compare without regard to order or repeats: "a, b" equals "b, a".
        const std::set<std::string> server(labels.begin(), labels.end());
        // Several records can belong to one Gmail id, and each is compared by itself. No records
        // at all gives an empty loop.
        for (const auto& record : CVDataLibrary::tagDataForGmailMessageID(id).value_or(std::vector<CorvaneDataRef>{})) {
            const Labels own = record ? record->gmailLabels() : Labels{};
            // Records that already agree with the server are skipped, so the merge touches only
            // those that differ.
            if (!record || std::set<std::string>(own.begin(), own.end()) == server) continue;
            CVMergeServerGmailLabels(*record, labels, waiting, "syncUids: ADDING", "syncUids: SETTING");
        }
    }
}

objc::Class syncTaskProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPMailboxSyncTask_CV", CVSwizzle::cls())
            .method("CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:",
                    [](objc::Object* self, int64_t* priority, int64_t reserved) {
                        auto store = objc::send<ObjectRef>(self, "dataSource");
                        // This one selector stands for the whole group of UID methods used below;
                        // a data source without it goes straight to the host.
                        if (store && objc::respondsToSelector(store, "cvAppendedUids")) {
                            // Both sets are trimmed before the host picks its next operation, so
                            // the pick already sees them without the store's own UIDs. The
                            // deletion set is handled from 10.12 on.
                            if (CV_OSVersion() >= 12)
                                keepOut(self, objc::send<std::vector<uint32_t>>(store, "cvObsoletedUids"),
                                        "_uidsToDelete", "_setUidsToDelete:", store, "cvRemoveObsoletedUids:");
                            // The store appended these messages itself, so the task need not fetch
                            // skeletons for them as if they were new.
                            keepOut(self, objc::send<std::vector<uint32_t>>(store, "cvAppendedUids"),
                                    "_uidsNeedingSkeletons", "_setUidsNeedingSkeletons:", store,
                                    "cvRemoveAppendedUids:");
                        }
                        return objc::send<ObjectRef>(
                            self, "CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:", priority, reserved);
                    })
            .method("CVsyncSkeletonsOperationFinished:withFetchResponses:serverInterface:",
                    [](objc::Object* self, ObjectRef operation, mail::FetchResults responses, ObjectRef interface) {
                        skeletonsFinished(self, operation, responses, interface);
                    })
            .method("CVsyncUIDsOperationFinished:withFetchResponses:vanishedUIDs:",
                    [](objc::Object* self, ObjectRef operation, mail::FetchResults responses,
                       std::vector<uint32_t> vanished) { uidsFinished(self, operation, responses, vanished); })
            .protocol("IMAPMailboxSyncTask_CV_10_11_MIN",
                      {"-CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:",
                       "-CVsyncSkeletonsOperationFinished:withFetchResponses:serverInterface:",
                       "-CVsyncUIDsOperationFinished:withFetchResponses:vanishedUIDs:"})
            .registerClass();
    return cls;
}

// A new message made by a Gmail skeleton sync takes its Gmail id and labels, merged with the other
// records of that Gmail message (loaded by the skeleton hook before the host made the message).
void newMessage(mail::MCMessage* self, uint32_t uid) {
    const ns::Dictionary& thread = ns::Thread::current().threadDictionary();
    auto infos = thread.find(kGmailLabelInfoByUidKey);
    // The usual way out for a message made outside a Gmail skeleton sync, when the thread has no
    // table.
    if (infos == thread.end() || !infos->second.isDictionary()) return;
    const auto& byUid = infos->second.asDictionary();
    auto entry = byUid.find(std::to_string(uid));
    if (entry == byUid.end() || !entry->second.isDictionary()) return;
    const ns::Dictionary& info = entry->second.asDictionary();
    auto idValue = info.find("gmailMessageId");
    // Labels without an id are not used, since the records to merge with are found by the id.
    if (idValue == info.end() || !idValue->second.isInteger()) return;
    const auto id = static_cast<uint64_t>(idValue->second.asInteger());
    Labels labels;
    // When the entry has no label array the list stays empty, and the empty list is still set on
    // the record below.
    if (auto found = info.find("gmailLabels"); found != info.end() && found->second.isArray())
        for (const auto& label : found->second.asArray())
            if (label.isString()) labels.push_back(label.asString());
    auto record =
        objc::respondsToSelector(self, "corvaneData") ? objc::send<CorvaneDataRef>(self, "corvaneData") : nullptr;
    const bool traced = CVTraceSettingHolds("traceGmailIDs", id);
    if (traced)
        CVNSLog(CVStringWithFormat("Created new gmail IMAPMessage with id %" PRIu64 " labels: %s", id,
                                   joined(labels).c_str()));
    // Comes after the trace, so a traced id is logged even if the message has no record.
    if (!record) return;
    record->setGmailMsgID(id);
    // The merge with the other records comes before the labels are set, so the server's labels
    // have the last word over what the merge brought.
    if (auto others = CVDataLibrary::tagDataForGmailMessageID(id)) record->reconcileTagDataFromArrayOfTagData(*others);
    CVsetGmailLabels(*record, labels, true);
    CVLogBug(204,
             "ImapMessage INIT: SETTING labels on tagData %p libraryID: %" PRIu64 " gmailId: %" PRIu64 " labels:[%s]",
             static_cast<void*>(record.get()), record->libraryID(), id, joined(labels).c_str());
    // Cleared only after the changes above, so that none of them leaves the record flagged. Id and
    // labels came from the server and need not be written back.
    record->removeInternalFlag(kCVInternalFlag_saveToServer);
    // The duplicates take over the same data, so their save flags are cleared too; otherwise each
    // could start a write of what the server has already.
    if (auto duplicates = record->reconcileTagDataToGmailDuplicates())
        for (const auto& duplicate : *duplicates) duplicate->removeInternalFlag(kCVInternalFlag_saveToServer);
    if (traced)
        CVNSLog(CVStringWithFormat("Created new gmail IMAPMessage with id %" PRIu64 " tagdata: %s", id,
                                   record->jsonRepresentationForSaveFormat(0).value_or("").c_str()));
}

}  // namespace

void CVAddIMAPMessageSyncMethods(objc::ClassBuilder& provider) {
    provider
        .method("CVinitWithFlags:size:uid:",
                [](mail::MCMessage* self, uint64_t flags, uint32_t size, uint32_t uid) {
                    // The host's initialiser runs first, because newMessage asks the finished
                    // object for its record. Its result is returned unchanged.
                    const bool ok = objc::send<bool>(self, "CVinitWithFlags:size:uid:", flags, size, uid);
                    if (CV_OSVersion() >= 11) {
                        newMessage(self, uid);
                    } else if (objc::respondsToSelector(self, "isGMailIMAPmessage") &&
                               objc::send<bool>(self, "isGMailIMAPmessage")) {
                        // Before 10.11 no skeleton hook hands labels over.
                        CVNSLog("received gmail message with no gmail msg id?");
                    }
                    return ok;
                })
        .protocol("IMAPMessage_CV", {"-CVinitWithFlags:size:uid:"});
}

// The caller supplies how a provider is attached; this function only pairs each provider with the
// name of its host class. The hooks depend on each other: without the fetch command or fetch
// result hooks, the sync task's hooks would find no ids.
void CVInstallIMAPSyncHooks(const std::function<void(objc::Class provider, const char* host)>& install) {
    // The host classes are registered before install is given their names.
    mail::registerIMAPSyncClasses();
    mail::registerIMAPConnectionClasses();
    install(skeletonsProvider(), "IMAPSyncSkeletonsOperation");
    install(uidsProvider(), "IMAPSyncUIDsFlagsAndLabelsOperation");
    install(fetchCommandProvider(), "IMAPFetchCommand");
    install(fetchDataItemProvider(), "IMAPFetchDataItem");
    install(bodyItemProvider(), "IMAPFetchBodyDataItem");
    // The provider's name speaks of a UID fetch result, but the class it is installed on is
    // IMAPFetchResult.
    install(fetchResultProvider(), "IMAPFetchResult");
    install(syncTaskProvider(), "IMAPMailboxSyncTask");
}
