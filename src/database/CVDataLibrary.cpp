#include "src/database/CVDataLibrary.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <optional>
#include <utility>

#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibraryTagStore.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/DisembodiedMessage.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/tagdata/CVSaveRoad.h"

namespace {

std::recursive_mutex& classLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

// Both guarded by classLock(). The tag table is absent (null) until the first store.
std::unique_ptr<CVTagTable> gTable;
std::unique_ptr<std::map<std::string, std::set<std::string>>> gGmailMap;

// Look-ups of a record by library id or message far outnumber changes and come from many threads
// at once, so they do not take the class lock: they read the tag table under this read-mostly lock.
// Each reader thread takes the shared side of one stripe of its own (readers on different stripes
// touch no common memory); a change takes every stripe. Writers still serialise on the class lock
// and take the table lock only around the statements that change gTable, never while calling out
// (a record's own code may come back into the cache), so it is never taken twice on one thread.
class TableLock {
public:
    void lockShared() { stripe().lock_shared(); }
    void unlockShared() { stripe().unlock_shared(); }
    void lock() {
        for (auto& s : stripes_) s.mutex.lock();
    }
    void unlock() {
        for (auto it = stripes_.rbegin(); it != stripes_.rend(); ++it) it->mutex.unlock();
    }

private:
    static constexpr std::size_t kStripes = 16;
    struct alignas(64) Stripe {
        std::shared_mutex mutex;
    };
    std::shared_mutex& stripe() {
        static std::atomic<std::size_t> nextThread{0};
        thread_local const std::size_t mine = nextThread.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return stripes_[mine].mutex;
    }
    std::array<Stripe, kStripes> stripes_;
};

TableLock& tableLock() {
    static auto* lock = new TableLock();
    return *lock;
}

// Held (with the class lock) while gTable or one of its entries changes.
struct TableChange {
    TableChange() { tableLock().lock(); }
    ~TableChange() { tableLock().unlock(); }
    TableChange(const TableChange&) = delete;
    TableChange& operator=(const TableChange&) = delete;
};

struct TableRead {
    TableRead() { tableLock().lockShared(); }
    ~TableRead() { tableLock().unlockShared(); }
    TableRead(const TableRead&) = delete;
    TableRead& operator=(const TableRead&) = delete;
};

// The tag data services table as it was before install, for uninstall.
std::mutex gInstallLock;
std::optional<CVTagDataServices> gTagDataBefore;

using Lock = std::lock_guard<std::recursive_mutex>;

std::string idText(uint64_t id) { return CVStringWithUInteger(id); }

CVTagTable& tableLocked() {
    if (!gTable) {
        auto table = std::make_unique<CVTagTable>();
        TableChange change;
        gTable = std::move(table);
    }
    return *gTable;
}

// Stores the entry under the key (class lock held); answers the record it replaced, which the
// caller lets go after the table lock is released.
CorvaneDataRef storeLocked(const std::string& key, CVTagCacheEntry entry) {
    CVTagTable& table = tableLocked();
    TableChange change;
    CVTagCacheEntry& slot = table[key];
    CorvaneDataRef replaced = std::move(slot.record);
    slot = std::move(entry);
    return replaced;
}

std::map<std::string, std::set<std::string>>& gmailMapLocked() {
    if (!gGmailMap) gGmailMap = std::make_unique<std::map<std::string, std::set<std::string>>>();
    return *gGmailMap;
}

// A digest-only entry becomes an empty record with that digest id and the row's Message-ID, in the
// database and resident: a save of it keeps the row's Message-ID, and the message's file need not
// be read for it.
CorvaneDataRef promoteLocked(const std::string& key, CVTagCacheEntry& entry) {
    if (entry.record) return entry.record;
    auto record = std::make_shared<CorvaneData>(CVullValue(key), ns::Dictionary{}, std::nullopt);
    record->setCorvaneID(entry.digest);
    if (!entry.messageID.empty()) record->setMessageIDHeader(entry.messageID);
    record->setInCorvaneDatabase(true);
    record->setResident(true);
    TableChange change;
    entry = CVTagCacheEntry::of(record);
    return record;
}

CorvaneDataRef lookupLocked(const std::string& key) {
    if (!gTable) return nullptr;
    auto it = gTable->find(key);
    if (it == gTable->end()) return nullptr;
    return promoteLocked(key, it->second);
}

// The key's record, read without the class lock. A digest-only entry (which the look-up turns into
// a record, a change) or one a writer is still filling in goes the locked way.
CorvaneDataRef lookup(const std::string& key) {
    {
        TableRead read;
        if (!gTable) return nullptr;
        auto it = gTable->find(key);
        if (it == gTable->end()) return nullptr;
        if (it->second.record) return it->second.record;
    }
    Lock lock(classLock());
    return lookupLocked(key);
}

void detach(const CorvaneDataRef& record) {
    if (!record) return;
    record->setLibraryID(0);
    record->setResident(false);
}

// Replaced records are let go of once the class lock is released: letting go takes the record's
// message's lock, and a copy onto a message holds that lock while it stores into the table.
void detachAll(const std::vector<CorvaneDataRef>& records) {
    for (const auto& record : records) detach(record);
}

// A record a load must not replace: it still has changes on their way to the database.
bool hasUnsavedChanges(const CVTagCacheEntry& entry) {
    return entry.record &&
           ((entry.record->internalFlags() & kCVInternalFlag_saveToDatabase) || entry.record->queuedForSave());
}

// A record that stands in for the message's tags until its file is read.
bool awaitsFileRead(const CVTagCacheEntry& entry) {
    return !entry.record || (entry.record->internalFlags() & kCVInternalFlag_rereadFromFile);
}

// The caller's reference keeps the message alive; a shared copy per look-up would make every
// thread that reads the same message write to its reference count.
mail::MFLibraryMessage* storedMessage(const mail::MessageRef& message) {
    return dynamic_cast<mail::MFLibraryMessage*>(message.get());
}

void queueForScan(const std::string& key) { CVQueueMessageIDForEmlxScan(CVullValue(key)); }

// The tag store of the records and the save road, backed by the cache and the database controller.
class CacheTagStore : public CVDataLibraryTagStore, public CVTagStoreSaveRoadInterface {
public:
    explicit CacheTagStore(std::shared_ptr<CVDBController> controller) : controller_(std::move(controller)) {}

    std::optional<CVMessageFileContents> readMessageFile(const std::string& path, int64_t options) override {
        auto message = DisembodiedMessage::initWithPath(path, options);
        const auto unreadable = [](int error) {
            CVMessageFileContents contents;
            contents.unreadable = std::strerror(error);
            return contents;
        };
        if (!message) {
            // A folder where the file should be: the message is there, its tags cannot be read.
            struct stat info {};
            if (!path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return unreadable(EISDIR);
            return std::nullopt;
        }
        if (message->openError() != 0) return unreadable(message->openError());
        CVMessageFileContents contents;
        contents.libraryID = message->libraryID();
        contents.gmailMessageID = message->gmailMessageID();
        if (message->headerDictionary()) contents.corvaneId = message->corvaneId();
        contents.corvaneDictionary = message->corvaneDictionary();
        if (!message->messageID().empty()) contents.messageID = message->messageID();
        return contents;
    }

    bool saveTags(const std::vector<CorvaneDataRef>& records, bool notify) override {
        auto c = controller();
        return c && CVDBCore::saveTags(*c, records, notify);
    }
    void notifyTagsDidChangeForMessages(const std::vector<CVHostMessageRef>& refs) override {
        mail::MessageList messages;
        for (const auto& ref : refs)
            if (auto m = mail::messageFromRef(ref)) messages.push_back(m);
        CVDataLibrary::notifyTagsDidChangeForMessages(messages);
    }
    std::vector<CorvaneDataRef> residentTagDataForLibraryIDStrings(const std::vector<std::string>& ids) override {
        return CVDataLibrary::residentTagDataForLibraryIDStrings(ids);
    }
    void scanTagsDataForLibraryIdStrings(const std::vector<std::string>& ids, int64_t priority) override {
        CVDataLibrary::scanTagsDataForLibraryIdStrings(ids, priority);
    }
    std::vector<std::string> allKeywords() override {
        auto c = controller();
        return c ? CVDBCore::allKeywords(*c) : std::vector<std::string>{};
    }
    std::vector<std::string> allGmailLabels() override {
        auto c = controller();
        return c ? CVDBCore::allGmailLabels(*c) : std::vector<std::string>{};
    }

    // For CVDataLibrary::installedDatabaseController.
    std::shared_ptr<CVDBController> installedController() { return controller(); }

protected:
    std::shared_ptr<CVDBController> databaseController() override { return controller(); }

private:
    std::shared_ptr<CVDBController> controller() {
        if (!controller_) controller_ = CVDBController::sharedInstance();
        return controller_;
    }
    std::shared_ptr<CVDBController> controller_;
};

}  // namespace

// ---- Look-ups without loading -----------------------------------------------------------------

CorvaneDataRef CVDataLibrary::residentTagDataForLibraryID(uint64_t libraryID) { return lookup(idText(libraryID)); }

std::vector<CorvaneDataRef> CVDataLibrary::residentTagDataForLibraryIDStrings(const std::vector<std::string>& ids) {
    std::vector<CorvaneDataRef> out;
    for (const auto& id : ids)
        if (auto record = lookup(id)) out.push_back(record);
    return out;
}

CorvaneDataRef CVDataLibrary::residentTagDataForMessage(const mail::MessageRef& message) {
    auto stored = storedMessage(message);
    return stored ? residentTagDataForLibraryID(stored->libraryID()) : nullptr;
}

CorvaneDataRef CVDataLibrary::tagDataForMessageWithLibraryID(uint64_t libraryID) {
    if (libraryID == 0 || libraryID == kCVInvalidLibraryID) return nullptr;
    return residentTagDataForLibraryID(libraryID);
}

std::vector<CorvaneDataRef> CVDataLibrary::tagDataForMessages(const mail::MessageList& messages) {
    std::vector<std::string> keys;
    for (const auto& message : messages)
        if (message) keys.push_back(message->messageID());
    return residentTagDataForLibraryIDStrings(keys);
}

std::optional<std::vector<CorvaneDataRef>> CVDataLibrary::tagDataForGmailMessageID(uint64_t gmailID) {
    if (gmailID == 0) return std::nullopt;
    std::vector<CorvaneDataRef> out;
    Lock lock(classLock());
    if (!gGmailMap) return out;
    auto set = gGmailMap->find(idText(gmailID));
    if (set == gGmailMap->end()) return out;
    for (const auto& key : set->second)
        if (auto record = lookupLocked(key)) out.push_back(record);
    return out;
}

std::vector<std::string> CVDataLibrary::tagsNeedingLoadForGmailMessageIds(const std::vector<std::string>& gmailIDs) {
    std::vector<std::string> out;
    Lock lock(classLock());
    for (const auto& id : gmailIDs)
        if (!gGmailMap || !gGmailMap->count(id)) out.push_back(id);
    return out;
}

std::optional<CVTagTable> CVDataLibrary::allTagsByLibraryID() {
    Lock lock(classLock());
    if (!gTable) return std::nullopt;
    return *gTable;
}

std::vector<CorvaneDataRef> CVDataLibrary::tagDataContainingCalendarItems() {
    std::vector<CorvaneDataRef> records;
    {
        Lock lock(classLock());
        if (!gTable) return records;
        for (const auto& [key, entry] : *gTable)
            if (entry.record) records.push_back(entry.record);
    }
    std::vector<CorvaneDataRef> out;
    for (const auto& record : records) {
        auto tasks = record->tasks();
        auto events = record->events();
        if ((tasks && !tasks->empty()) || (events && !events->empty())) out.push_back(record);
    }
    return out;
}

// The trace prefix, kept per thread until the settings change or a second has passed: every hit
// asks for it, and the settings store's locks are shared by all threads.
static const std::string& subjectTracePrefix() {
    thread_local std::string prefix;
    thread_local uint64_t generation = 0;
    thread_local std::chrono::steady_clock::time_point readAt;
    const uint64_t current = CVDefaults::generation();
    const auto now = std::chrono::steady_clock::now();
    if (current != generation || now - readAt > std::chrono::seconds(1)) {
        generation = current;
        readAt = now;
        prefix = CVDefaults::sharedDefaults().stringForKey("subjectTracePrefix");
    }
    return prefix;
}

// ---- Look-ups that fill the cache -------------------------------------------------------------

namespace {

// The message's file: the path the message answers, else the one the host's library gives.
std::string messageFilePath(const mail::MessageRef& message, uint64_t libraryID) {
    if (objc::respondsToSelector(message, "cvEmlxPath"))
        if (std::string path = objc::send<std::string>(message, "cvEmlxPath"); !path.empty()) return path;
    const auto paths = CVDatabaseServicesSlot().get()->emlxPaths;
    if (!paths) return {};
    const std::string id = idText(libraryID);
    const auto found = paths({id});
    const auto it = found.find(id);
    return it == found.end() ? std::string() : it->second;
}

}  // namespace

CorvaneDataRef CVDataLibrary::tagDataForMessage(const mail::MessageRef& message, bool readFromLibrary) {
    auto stored = storedMessage(message);
    if (!stored) return nullptr;
    const std::string key = stored->messageID();
    CorvaneDataRef record = lookup(key);
    bool madeHere = false;
    if (!record) {
        if (readFromLibrary) loadTagsForMessages({message});
        Lock lock(classLock());
        record = lookupLocked(key);
        if (!record) {
            madeHere = true;
            record = std::make_shared<CorvaneData>(stored->libraryID(), ns::Dictionary{}, std::nullopt);
            record->addInternalFlag(kCVInternalFlag_rereadFromFile);
            CVLogBug(717, "queuing Message for scan: %llu", static_cast<unsigned long long>(stored->libraryID()));
            queueForScan(key);
            // Resident before the scan can replace it: marked afterwards, a placeholder the scan
            // had already let go of would look cached again.
            record->setResident(true);
            storeLocked(key, CVTagCacheEntry::of(record));
            record->removeInternalFlag(kCVInternalFlag_saveToFile);
        }
    }
    // A placeholder holds none of the message's tags: answered, it would show the message untagged,
    // and a change made on it would replace the file's tags with its own (an added keyword leaving
    // only that keyword). The database has no row for the message, so its file holds its tags.
    if (!madeHere && (record->internalFlags() & kCVInternalFlag_rereadFromFile))
        record = readPlaceholderFromFile(record, messageFilePath(message, stored->libraryID()), stored->libraryID());
    const std::string& prefix = subjectTracePrefix();
    if (!prefix.empty() && message->subject().rfind(prefix, 0) == 0) record->addInternalFlag(kCVInternalFlag_trace);
    // A record the cache has let go of meanwhile (library id 0) stays let go of.
    if (!record->isResident() && record->libraryID() != 0) record->setResident(true);
    return record;
}

namespace {
std::mutex gUnreadableLock;
std::set<std::string> gUnreadableLogged;  // the files the log has named as unreadable
}  // namespace

std::string CVDataLibrary::unreadableMessageFileText(uint64_t libraryID, const std::string& path,
                                                     const std::string& why) {
    return "the tags of message " + std::to_string(libraryID) + " are not known: its file " + path +
           " cannot be read (" + why + ")";
}

void CVDataLibrary::noteUnreadableMessageFile(uint64_t libraryID, const std::string& path, const std::string& why,
                                              bool forAReader) {
    const std::string text = unreadableMessageFileText(libraryID, path, why);
    bool first = false;
    {
        std::lock_guard guard(gUnreadableLock);
        first = gUnreadableLogged.insert(path).second;
    }
    if (first) CVLogAlways("%s; they are read once it can be, and no change is saved over them before", text.c_str());
    if (!forAReader) return;
    if (auto c = installedDatabaseController()) c->noteReadFailure(text);
}

void CVDataLibrary::noteMessageFileRead(const std::string& path) {
    std::lock_guard guard(gUnreadableLock);
    if (!gUnreadableLogged.empty()) gUnreadableLogged.erase(path);
}

CorvaneDataRef CVDataLibrary::readPlaceholderAgain(const CorvaneDataRef& record, std::string* unreadable) {
    if (!record || !(record->internalFlags() & kCVInternalFlag_rereadFromFile) || record->libraryID() == 0)
        return record;
    const uint64_t libraryID = record->libraryID();
    mail::MessageRef message = mail::messageFromRef(record->libraryMessage());
    const std::string path = message ? messageFilePath(message, libraryID) : [&] {
        const auto paths = CVDatabaseServicesSlot().get()->emlxPaths;
        if (!paths) return std::string();
        const auto found = paths({idText(libraryID)});
        const auto it = found.find(idText(libraryID));
        return it == found.end() ? std::string() : it->second;
    }();
    return readPlaceholderFromFile(record, path, libraryID, unreadable);
}

CorvaneDataRef CVDataLibrary::readPlaceholderFromFile(const CorvaneDataRef& record, const std::string& path,
                                                      uint64_t libraryID, std::string* unreadable) {
    if (!record || path.empty() || libraryID == 0) return record;
    // One reader at a time: the first takes the mark off, the others then find the file's record.
    static auto* reading = new std::mutex();
    std::lock_guard guard(*reading);
    const std::string key = idText(libraryID);
    const CorvaneDataRef current = lookup(key);
    if (!(record->internalFlags() & kCVInternalFlag_rereadFromFile) || (current && current != record))
        return current ? current : record;
    std::string why;
    auto fresh = CorvaneData::fromEmlxFileAtPath(path, kCVEmlxReadAll, &why);
    if (!fresh) {
        // Its tags are not known: the placeholder stays one (its changes wait, see the save road),
        // and the command that asked answers why.
        noteUnreadableMessageFile(libraryID, path, why, true);
        if (unreadable) *unreadable = unreadableMessageFileText(libraryID, path, why);
        return record;
    }
    noteMessageFileRead(path);
    record->removeInternalFlag(kCVInternalFlag_rereadFromFile);
    // A file named after another number still holds this message's tags.
    if (fresh->libraryID() != libraryID) fresh->set_libraryID_(libraryID);
    // Tags set on the placeholder before the file was read are kept (the rewrite then follows). The
    // record holds them before it takes the placeholder's place in the cache, or a reader in between
    // would find the message without them; a change the placeholder took meanwhile is taken after.
    const ns::Dictionary fileTags = fresh->dictionaryRepresentation();
    fresh->takeTagEditsOf(*record);
    const bool edited = fresh->dictionaryRepresentation() != fileTags;
    CorvaneDataRef replaced;
    {
        Lock lock(classLock());
        // A scan may have filed the file's record while this one read it: that one is the message's.
        if (const CorvaneDataRef now = lookupLocked(key); now && now != record) return now;
        replaced = storeLocked(key, CVTagCacheEntry::of(fresh));
        fresh->setResident(true);
    }
    detach(replaced);
    if (!edited) fresh->removeInternalFlag(kCVInternalFlag_saveToFile);
    // Its row is written from it, with the message's tag id and Message-ID from the file.
    fresh->queueSaveToDatabase(true, false, false);
    fresh->takeTagEditsOf(*record);
    return fresh;
}

// ---- Storing and replacing --------------------------------------------------------------------

void CVDataLibrary::setTagData(const CorvaneDataRef& record, uint64_t libraryID) {
    if (!record || libraryID == 0) return;
    const std::string key = idText(libraryID);
    CorvaneDataRef old;
    {
        Lock lock(classLock());
        if (gTable) {
            auto it = gTable->find(key);
            if (it != gTable->end() && it->second.record == record) return;
        }
        old = storeLocked(key, CVTagCacheEntry::of(record));
    }
    detach(old);
    record->setResident(true);
    if (record->libraryID() != libraryID) record->setLibraryID(libraryID);
}

namespace {

// Whether a scan's record would drop a change made on the placeholder it replaces: one made after
// the record took the placeholder's edits, or on a placeholder whose edits it never took.
bool dropsPlaceholderChange(const CVTagCacheEntry& entry, const CorvaneData& record,
                            const CVDataLibrary::EditsTaken& editsTaken) {
    if (!entry.record) return false;
    const uint64_t changes = entry.record->tagChangeCount();
    auto taken = editsTaken.find(record.libraryID());
    if (taken == editsTaken.end()) return changes != 0;
    return taken->second.first != entry.record.get() || taken->second.second != changes;
}

void importRecords(const std::vector<CorvaneDataRef>& records, bool overPlaceholdersOnly,
                   const CVDataLibrary::EditsTaken& editsTaken = {}, bool intoEmptyEntries = true) {
    std::vector<CVHostMessageRef> notices;
    std::vector<CorvaneDataRef> replaced;
    {
        Lock lock(classLock());
        CVTagTable& table = tableLocked();
        for (const auto& record : records) {
            if (!record) continue;
            const std::string key = idText(record->libraryID());
            auto it = table.find(key);
            // An import's record is newer than any change still on its way (a refused one among
            // them): that record is let go of, so its save cannot overwrite the import's later.
            if (it == table.end()
                    ? !intoEmptyEntries
                    : (it->second.record == record ||
                       (overPlaceholdersOnly && (hasUnsavedChanges(it->second) || !awaitsFileRead(it->second) ||
                                                 dropsPlaceholderChange(it->second, *record, editsTaken)))))
                continue;
            replaced.push_back(storeLocked(key, CVTagCacheEntry::of(record)));
            record->setResident(true);
            if (auto message = record->libraryMessage())
                if (record->hasTagData()) notices.push_back(message);
        }
        if (!notices.empty())
            if (auto queue = CVSaveQueue()) queue->queueObjectsForChangeNotification(notices);
    }
    detachAll(replaced);
}

}  // namespace

bool CVDataLibrary::_importFromTagDataArray(const std::vector<CorvaneDataRef>& records) {
    importRecords(records, false);
    return true;
}

void CVDataLibrary::importScannedTagData(const std::vector<CorvaneDataRef>& records, const EditsTaken& editsTaken,
                                         bool intoEmptyEntries) {
    importRecords(records, true, editsTaken, intoEmptyEntries);
}

void CVDataLibrary::updateTagDataCacheWithDictionary(const CVTagTable& entries, const std::set<std::string>& asked) {
    if (entries.empty()) return;
    std::vector<CorvaneDataRef> replaced;
    {
        Lock lock(classLock());
        CVTagTable& table = tableLocked();
        for (const auto& [key, entry] : entries) {
            auto it = table.find(key);
            if (it != table.end()) {
                if (entry.record && it->second.record == entry.record) continue;
                if (hasUnsavedChanges(it->second)) continue;
                // Replaced, a record someone has just taken would take the change made on it next with it.
                if (it->second.record && !awaitsFileRead(it->second) && asked.count(key)) continue;
            }
            replaced.push_back(storeLocked(key, entry));
            if (entry.record) entry.record->setResident(true);
        }
    }
    detachAll(replaced);
}

void CVDataLibrary::createPlaceHoldersForMessageIDs(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    if (CVgitBugNum() == 717) {
        std::string joined;
        for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
        CVLogBug(717, "queuing Messages for scan: %s", joined.c_str());
    }
    std::vector<CorvaneDataRef> placeholders;
    for (const auto& id : ids) {
        auto record = std::make_shared<CorvaneData>(CVullValue(id), ns::Dictionary{}, std::nullopt);
        record->addInternalFlag(kCVInternalFlag_rereadFromFile | kCVInternalFlag_resident);
        record->removeInternalFlag(kCVInternalFlag_saveToFile);
        queueForScan(id);
        placeholders.push_back(record);
    }
    Lock lock(classLock());
    CVTagTable& table = tableLocked();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!table.count(ids[i])) storeLocked(ids[i], CVTagCacheEntry::of(placeholders[i]));
}

void CVDataLibrary::updateGzezeDudDataCacheWithDictionary(const std::map<std::string, std::set<std::string>>& sets) {
    if (sets.empty()) return;
    Lock lock(classLock());
    auto& map = gmailMapLocked();
    for (const auto& [gmailID, ids] : sets) map[gmailID] = ids;
}

void CVDataLibrary::setTagData(const CorvaneData& record, uint64_t gmailID) {
    Lock lock(classLock());
    gmailMapLocked()[idText(gmailID)].insert(idText(record._libraryID_()));
}

void CVDataLibrary::removeTagData(const CorvaneData& record, uint64_t gmailID) {
    Lock lock(classLock());
    if (!gGmailMap) return;
    auto it = gGmailMap->find(idText(gmailID));
    if (it != gGmailMap->end()) it->second.erase(idText(record._libraryID_()));
}

// ---- Emptying ---------------------------------------------------------------------------------

void CVDataLibrary::recacheAllTags() {
    std::unique_ptr<CVTagTable> old;
    {
        Lock lock(classLock());
        TableChange change;
        old = std::move(gTable);
    }
    if (old)
        for (const auto& [key, entry] : *old) detach(entry.record);
    auto& center = ns::NotificationCenter::defaultCenter();
    center.post(kCVTagsWereLoadedForMessagesNotification);
    center.post(kCVTagsWereReloadedNotification);
}

void CVDataLibrary::uncacheMessages(const mail::MessageList& messages) {
    Lock lock(classLock());
    if (!gTable) return;
    for (const auto& message : messages) {
        if (!message) continue;
        const std::string key = message->messageID();
        auto it = gTable->find(key);
        if (it == gTable->end()) continue;
        if (auto record = it->second.record) {
            record->setResident(false);
            if (record->gmailMsgID() != 0 && gGmailMap) {
                auto set = gGmailMap->find(idText(record->gmailMsgID()));
                if (set != gGmailMap->end()) {
                    set->second.erase(key);
                    if (set->second.empty()) gGmailMap->erase(set);
                }
            }
        }
        CVTagCacheEntry gone;
        {
            TableChange change;
            gone = std::move(it->second);
            gTable->erase(it);
        }
    }
}

std::size_t CVDataLibrary::letGoOfSavedRecords(const std::set<std::string>& ids) {
    std::vector<CorvaneDataRef> gone;
    std::size_t count = 0;
    {
        Lock lock(classLock());
        if (!gTable) return 0;
        for (const auto& key : ids) {
            auto it = gTable->find(key);
            if (it == gTable->end() || hasUnsavedChanges(it->second)) continue;
            if (const auto& record = it->second.record;
                record && ((record->internalFlags() & kCVInternalFlag_rereadFromFile) || record->gmailMsgID() != 0))
                continue;
            if (it->second.record) gone.push_back(std::move(it->second.record));
            {
                TableChange change;
                gTable->erase(it);
            }
            ++count;
        }
    }
    detachAll(gone);
    return count;
}

// ---- Aggregates -------------------------------------------------------------------------------

CorvaneDataRef CVDataLibrary::corvaneDataOfMessage(const mail::MessageRef& message) {
    if (!message) return nullptr;
    if (objc::respondsToSelector(message, "corvaneData")) return objc::send<CorvaneDataRef>(message, "corvaneData");
    return tagDataForMessage(message, true);
}

namespace {
template <class F>
void forEachRecord(const mail::MessageList& messages, F&& f) {
    for (const auto& message : messages) {
        if (!message || (message->messageFlags() & mail::kMessageFlagDeleted)) continue;
        if (auto record = CVDataLibrary::corvaneDataOfMessage(message)) f(*record);
    }
}
}  // namespace

std::vector<std::string> CVDataLibrary::keywordsForMessages(const mail::MessageList& messages) {
    std::vector<std::string> out;
    forEachRecord(messages, [&](const CorvaneData& r) {
        if (auto keywords = r.keywords()) out.insert(out.end(), keywords->begin(), keywords->end());
    });
    return out;
}

std::vector<std::string> CVDataLibrary::projectsForMessages(const mail::MessageList& messages) {
    std::vector<std::string> out;
    forEachRecord(messages, [&](const CorvaneData& r) {
        if (auto project = r.project()) out.push_back(*project);
    });
    return out;
}

std::optional<int64_t> CVDataLibrary::highestPriorityForMessages(const mail::MessageList& messages) {
    int64_t highest = 0;
    forEachRecord(messages, [&](const CorvaneData& r) { highest = std::max(highest, r.importance().integerValue()); });
    return highest >= 1 ? std::optional<int64_t>(highest) : std::nullopt;
}

std::optional<ns::Date> CVDataLibrary::earliestDueDateForMessages(const mail::MessageList& messages) {
    std::optional<ns::Date> earliest;
    forEachRecord(messages, [&](const CorvaneData& r) {
        // The follow-up date and the linked to-dos' due and events' start dates.
        auto consider = [&](std::optional<ns::Date> d) {
            if (d && (!earliest || *d < *earliest)) earliest = d;
        };
        consider(r.tickleDate());
        if (auto tasks = r.tasks())
            for (const auto& t : *tasks) consider(t->dueDate());
        if (auto events = r.events())
            for (const auto& e : *events) consider(e->startDate());
    });
    return earliest;
}

std::optional<std::string> CVDataLibrary::alternateSubjectForMessages(const mail::MessageList& messages) {
    std::optional<std::string> subject;
    forEachRecord(messages, [&](const CorvaneData& r) {
        if (!subject && r.notesAsSubjectFlag()) subject = r.notes();
    });
    return subject;
}

// ---- Change notice ----------------------------------------------------------------------------

void CVDataLibrary::notifyTagsDidChangeForMessages(const mail::MessageList& messages) {
    ns::Array list;
    for (const auto& message : messages) {
        auto record = message && objc::respondsToSelector(message, "corvaneData")
                          ? objc::send<CorvaneDataRef>(message, "corvaneData")
                          : residentTagDataForMessage(message);
        if (!record || !record->needsNotification()) continue;
        record->setNeedsNotification(false);
        list.push_back(ns::Value::object(mail::messageRef(message)));
    }
    if (list.empty()) {
        CVLog("logTagsDidChangeNotification", "logTagsDidChangeNotification Did Not post -- no messages");
        return;
    }
    CVLog("logTagsDidChangeNotification", "Posting logTagsDidChangeNotification %s",
          ns::Value(list).description().c_str());
    ns::NotificationCenter::defaultCenter().postOnMainThread(kCVTagsDidChangeForMessagesNotification, ns::Value(),
                                                             {{kCVMessagesUserInfoKey, ns::Value(list)}});
}

// ---- Loads ------------------------------------------------------------------------------------

void CVDataLibrary::loadTagsForMessages(const mail::MessageList& messages) {
    const auto load = CVDatabaseServicesSlot().get()->loadTagsForMessages;
    if (load && !messages.empty()) load(messages);
}

void CVDataLibrary::scanTagsDataForLibraryIdStrings(const std::vector<std::string>& ids, int64_t priority) {
    const auto scan = CVDatabaseServicesSlot().get()->scanTagsDataForLibraryIdStrings;
    if (scan && !ids.empty()) scan(ids, priority);
}

void CVDataLibrary::install(std::shared_ptr<CVDBController> controller) {
    auto store = std::make_shared<CacheTagStore>(std::move(controller));
    auto before = CVTagDataServicesSlot().update([&store](CVTagDataServices& services) {
        services.tagStore = store;
        services.tagStoreSaveRoad = store;
    });
    std::lock_guard guard(gInstallLock);
    gTagDataBefore = std::move(before);
}

std::shared_ptr<CVDBController> CVDataLibrary::installedDatabaseController() {
    auto store = std::dynamic_pointer_cast<CacheTagStore>(CVTagDataServicesSlot().get()->tagStore);
    return store ? store->installedController() : nullptr;
}

void CVDataLibrary::uninstall() {
    std::lock_guard guard(gInstallLock);
    CVTagDataServicesSlot().restore(std::exchange(gTagDataBefore, std::nullopt));
}

void CVDataLibrary::resetForTesting() {
    std::unique_ptr<CVTagTable> table;
    std::unique_ptr<std::map<std::string, std::set<std::string>>> map;
    {
        Lock lock(classLock());
        TableChange change;
        table = std::move(gTable);
        map = std::move(gGmailMap);
    }
}
