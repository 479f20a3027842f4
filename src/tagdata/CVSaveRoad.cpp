/*
 * Carries record changes to the tag store, the host's messages and the calendar, and announces
 * them on the main run loop. Requests enter CVThreadQueue through ThreadSaveQueue or the CVQueue
 * functions; the functions put into the foundation services table take batches of queued objects,
 * unwrap them and pass them on. Services are looked up at the time of use, and the code allows for
 * a missing one. During a background save a thread-local pointer diverts new save requests into
 * the running batch. CVInstallSaveRoad fills both service tables and keeps their former contents
 * for CVUninstallSaveRoad.
 */
#include "src/tagdata/CVSaveRoad.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/CVFoundationServices.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/tagdata/CVTraceSettings.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

// Returned as a shared pointer, so a caller in the middle of a call keeps its service alive while
// the table is replaced.
std::shared_ptr<CVTagStoreSaveRoadInterface> tagStore() { return CVTagDataServicesSlot().get()->tagStoreSaveRoad; }
std::shared_ptr<CVHostMessageSaveRoadInterface> hostMessages() {
    return CVTagDataServicesSlot().get()->hostMessagesSaveRoad;
}
std::shared_ptr<CVCalendarSaveRoadInterface> calendarModel() { return CVTagDataServicesSlot().get()->calendarSaveRoad; }

// The tables as they were before CVInstallSaveRoad, for CVUninstallSaveRoad.
std::mutex gInstallLock;
std::optional<CVTagDataServices> gTagDataBefore;
std::optional<CVFoundationServices> gFoundationBefore;

// Values that do not hold a record are dropped, so the result may be shorter than the batch.
std::vector<CorvaneDataRef> recordsOf(const CVQueuedObjects& values) {
    std::vector<CorvaneDataRef> records;
    for (const auto& v : values)
        if (auto r = v.asObject<CorvaneData>()) records.push_back(r);
    return records;
}

// Messages are opaque to this code, hence void as their type; empty references are dropped.
std::vector<CVHostMessageRef> messagesOf(const CVQueuedObjects& values) {
    std::vector<CVHostMessageRef> messages;
    for (const auto& v : values)
        if (auto m = v.asObject<void>()) messages.push_back(m);
    return messages;
}

// Goes through the store first, because a store may override the notification. Without a store the
// default is called directly.
void notifyMessages(const std::vector<CVHostMessageRef>& messages) {
    if (messages.empty()) return;
    if (auto store = tagStore()) {
        store->notifyTagsDidChangeForMessages(messages);
    } else {
        CVNotifyTagsDidChangeForMessages(messages);
    }
}

// While a background save reconciles Gmail duplicates, the save requests those changes make on its
// thread are gathered here and written with the same batch. Queued instead, they would be saved a
// second time when the thread ends, where duplicates whose setters always save (the priority) would
// ask each other to save again without end.
thread_local std::vector<CorvaneDataRef>* tlsAbsorbedSaves = nullptr;

// Gathers the thread's save requests into `into` while it lives, and restores the previous target
// however the scope ends: an exception in between must not leave the thread pointing at a vector
// that is gone.
class AbsorbingSaves {
public:
    explicit AbsorbingSaves(std::vector<CorvaneDataRef>& into) : outer_(tlsAbsorbedSaves) { tlsAbsorbedSaves = &into; }
    ~AbsorbingSaves() { tlsAbsorbedSaves = outer_; }
    AbsorbingSaves(const AbsorbingSaves&) = delete;
    AbsorbingSaves& operator=(const AbsorbingSaves&) = delete;

private:
    std::vector<CorvaneDataRef>* outer_;
};

// The record's seam: a save request lands in the calling thread's save queue.
class ThreadSaveQueue : public CVSaveQueueInterface {
public:
    void queueTagDataForSave(const std::shared_ptr<CorvaneData>& record) override {
        if (!record) return;
        // Marked before the two ways part, so a record counts as queued whether it is absorbed or
        // goes to the thread's queue.
        record->setQueuedForSave(true);
        if (tlsAbsorbedSaves) {
            tlsAbsorbedSaves->push_back(record);
            return;
        }
        CVThreadQueue::queueTagDataForSave(CVQueuedObject::object(record));
    }
    void queueObjectsForChangeNotification(const std::vector<CVHostMessageRef>& messages) override {
        std::vector<CVQueuedObject> objects;
        for (const auto& m : messages)
            if (m) objects.push_back(CVQueuedObject::object(m));
        if (!objects.empty()) CVThreadQueue::queueObjectsForChangeNotification(objects);
    }
};

// The record's view of the keyword vocabulary.
class Vocabulary : public CVKeywordVocabularyInterface {
public:
    // The leading :: picks the free function; without it the method would call itself without end.
    bool isSystemLabel(const std::string& label) override { return ::isSystemLabel(label); }
    std::vector<std::string> gmailLabelStrings() override {
        return KeywordManager::sharedInstance().gmailLabelStrings();
    }
};

void updateCalendarItems(const CVQueuedObjects& values) {
    auto model = calendarModel();
    if (!model) return;
    // Grouped by store identifier, in the order the stores were met; items without one are skipped.
    std::vector<std::string> order;
    std::map<std::string, CVCalendarItemList> groups;
    for (const auto& v : values) {
        auto item = CVCalendarItemFromValue(v);
        if (!item) continue;
        auto identifier = model->storeIdentifier(item);
        if (!identifier) continue;
        // This test has to come before the next line, where operator[] creates the group. The
        // separate order list is needed because the map iterates by sorted identifier: items from
        // stores B, A, B are pushed as B with two items, then A with one.
        if (!groups.count(*identifier)) order.push_back(*identifier);
        groups[*identifier].push_back(item);
    }
    for (const auto& identifier : order) model->pushUpdates(identifier, groups[identifier]);
}

void changeColor(const CVQueuedObjects& values) {
    auto host = hostMessages();
    if (!host) return;
    for (const auto& [store, messages] : host->messagesSortedByStore(messagesOf(values))) {
        // A vector searched with == keeps the colours in the order they are met. Messages coloured
        // red, blue, red in one store lead to two setColor calls, red with two messages and blue
        // with one.
        std::vector<std::pair<ns::Color, std::vector<CVHostMessageRef>>> byColor;
        for (const auto& message : messages) {
            auto record = host->corvaneData(message);
            auto color = record ? record->color() : std::nullopt;
            // A message without a record, or whose record has no colour, is left as it is; this
            // pass does not clear a colour the host shows.
            if (!color) continue;
            auto shown = host->hostColor(message);
            // Messages that already show the record's colour are left out, which spares the host a
            // change without effect.
            if (shown && *shown == *color) continue;
            auto group = std::find_if(byColor.begin(), byColor.end(), [&](const auto& g) { return g.first == *color; });
            if (group == byColor.end()) {
                byColor.push_back({*color, {message}});
            } else {
                group->second.push_back(message);
            }
        }
        for (const auto& [color, group] : byColor) host->setColor(store, color, false, group);
    }
}

void scanEmlxFiles(const std::vector<std::string>& ids) {
    auto store = tagStore();
    if (!store) return;
    // Ids without a resident record, or whose record lacks the reread flag, fall away here. The
    // ids passed on are rebuilt from the records, not taken from the input.
    std::vector<std::string> reread;
    for (const auto& record : store->residentTagDataForLibraryIDStrings(ids))
        if (record && (record->internalFlags() & kCVInternalFlag_rereadFromFile))
            reread.push_back(std::to_string(record->libraryID()));
    if (!reread.empty()) store->scanTagsDataForLibraryIdStrings(reread, 4);
}

}  // namespace

// The item is queued as a value together with a key made from its address, so the key stands for
// this object and not for its contents. updateCalendarItems turns the value back into an item.
void CVQueueCalendarItemForUpdate(const CVCalendarItemRef& item) {
    if (item)
        CVThreadQueue::queueCalendarItemForUpdate({CVCalendarItemValue(item), CVQueuedObject::identityKey(item.get())});
}

void CVQueueMessageForColorChange(const CVHostMessageRef& message) {
    if (message) CVThreadQueue::queueMessageForColorChange(CVQueuedObject::object(message));
}

void CVQueueMessageForFinalizingRuleAction(const CVHostMessageRef& message) {
    if (message) CVThreadQueue::queueMessageForFinalizingRuleAction(CVQueuedObject::object(message));
}

void CVQueueMessageIDForEmlxScan(uint64_t libraryID) {
    // Queued as decimal text, the form in which scanEmlxFiles takes its ids.
    CVThreadQueue::queueMessageIDForEmlxScan(std::to_string(libraryID));
}

// The default for stores that do not override it. It must call the free function: notifyMessages
// would come straight back here through the store.
void CVTagStoreSaveRoadInterface::notifyTagsDidChangeForMessages(const std::vector<CVHostMessageRef>& messages) {
    CVNotifyTagsDidChangeForMessages(messages);
}

void CVNotifyTagsDidChangeForMessages(const std::vector<CVHostMessageRef>& messages) {
    auto host = hostMessages();
    ns::Array kept;
    for (const auto& message : messages) {
        auto record = host && message ? host->corvaneData(message) : nullptr;
        if (!record || !record->needsNotification()) continue;
        // Cleared while gathering, so a message listed twice with the same record is posted once,
        // and a later call skips it until the flag is set again.
        record->setNeedsNotification(false);
        kept.push_back(ns::Value::object(message));
    }
    if (kept.empty()) return;
    // Callers may be on a save thread, while the post runs on the main run loop. The list is
    // captured by value because this frame is gone by then.
    ns::RunLoop::main().performOnNextTurn([kept] {
        ns::NotificationCenter::defaultCenter().post(kCorvaneDidChangeForMessages, ns::Value(),
                                                     {{kCorvaneMessagesKey, ns::Value(kept)}});
    });
}

void CVBackgroundSaveTagData(const std::vector<CorvaneDataRef>& records) {
    ns::Thread::current().threadDictionary()[kCVBackgroundSaveTagDataThreadKey] = true;
    std::vector<CorvaneDataRef> result;
    std::set<const CorvaneData*> seen;
    // Keeps the first occurrence of each record, in order. Records A, A, B where A has the
    // duplicates B and C give A, B, C. Raw pointers serve as identity here because result keeps
    // the records alive.
    auto add = [&](const CorvaneDataRef& r) {
        if (r && seen.insert(r.get()).second) result.push_back(r);
    };
    for (const auto& r : records) add(r);
    // Declared outside the block so that it outlives the guard pointing at it and can be read
    // afterwards.
    std::vector<CorvaneDataRef> absorbed;
    {
        AbsorbingSaves absorbing(absorbed);
        // Walks the input and not result: add() appends to result, which could invalidate the
        // iteration, and duplicates found here are not reconciled in their turn.
        for (const auto& r : records) {
            if (!r || r->gmailMsgID() == 0) continue;
            if (CVTraceSettingHolds("traceGmailIDs", r->gmailMsgID()))
                CVLogAlways("BackgroundSaveTagData reconcilingGmail...");
            if (auto duplicates = r->reconcileTagDataToGmailDuplicates())
                for (const auto& d : *duplicates) add(d);
        }
    }
    // Most of these may already be in the batch as duplicates; add() drops the repeats.
    for (const auto& r : absorbed) add(r);
    if (CVLogKeyIsOn("logIMAPupdating")) {
        std::string ids;
        for (const auto& r : result) ids += (ids.empty() ? "" : ",") + std::to_string(r->libraryID());
        CVLog("logIMAPupdating", "SaveTagDataFor messages: %s", ids.c_str());
    }
    // Absorbing has ended by now, so a save request made on this thread during saveTags goes to
    // the thread's queue and not into this batch.
    if (auto store = tagStore()) store->saveTags(result, true);
}

void CVInstallSaveRoad() {
    auto tagData = CVTagDataServicesSlot().update([](CVTagDataServices& services) {
        services.saveQueue = std::make_shared<ThreadSaveQueue>();
        services.keywordVocabulary = std::make_shared<Vocabulary>();
    });
    auto foundation = CVFoundationServicesSlot().update([](CVFoundationServices& services) {
        services.backgroundSaveTagData = [](const CVQueuedObjects& records) {
            CVBackgroundSaveTagData(recordsOf(records));
        };
        // Records without a library message are dropped; the rest join the same path as the
        // message-based notification below.
        services.notifyTagsDidChangeForRecords = [](const CVQueuedObjects& records) {
            std::vector<CVHostMessageRef> messages;
            for (const auto& r : recordsOf(records))
                if (auto m = r->libraryMessage()) messages.push_back(m);
            notifyMessages(messages);
        };
        services.notifyTagsDidChangeForMessages = [](const CVQueuedObjects& messages) {
            notifyMessages(messagesOf(messages));
        };
        // Unlike its neighbours this takes a single message, not a batch.
        services.finalizeRuleActions = [](const ns::Value& message) {
            if (auto host = hostMessages())
                if (auto m = message.asObject<void>()) host->finalizeRuleActions(m);
        };
        services.scanEmlxFiles = scanEmlxFiles;
        services.updateCalendarItems = updateCalendarItems;
        services.changeColor = changeColor;
        services.projectColor = [](const std::string& project) {
            return ProjectManager::sharedInstance().colorForProject(project);
        };
    });
    // The lock covers the kept tables, not the two updates above. Pair each install with an
    // uninstall: a further install overwrites what is kept here.
    std::lock_guard guard(gInstallLock);
    gTagDataBefore = std::move(tagData);
    gFoundationBefore = std::move(foundation);
}

void CVUninstallSaveRoad() {
    std::lock_guard guard(gInstallLock);
    // Put back in the reverse order of installing. The exchange empties the kept tables, so the
    // services they hold are not kept alive from here.
    CVFoundationServicesSlot().restore(std::exchange(gFoundationBefore, std::nullopt));
    CVTagDataServicesSlot().restore(std::exchange(gTagDataBefore, std::nullopt));
}
