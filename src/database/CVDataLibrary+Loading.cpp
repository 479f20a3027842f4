#include "src/database/CVDataLibrary+Loading.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OperationQueue.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBOperations.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/DisembodiedMessage.h"
#include "src/database/RebuildReaderPool.h"
#include "src/foundation/CVArrayHelpers.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/tagdata/CVTagJSON.h"

namespace {

using Clock = std::chrono::steady_clock;

double dataLibraryLoadingSecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::mutex gSeamLock;
std::shared_ptr<CVDBController> gController;  // none: the shared controller
std::atomic<int64_t> gScanRun{0};

std::shared_ptr<CVDBController> controller() {
    {
        std::lock_guard guard(gSeamLock);
        if (gController) return gController;
    }
    return CVDBController::sharedInstance();
}

std::map<std::string, std::string> emlxPaths(const std::vector<std::string>& ids) {
    const auto paths = CVDatabaseServicesSlot().get()->emlxPaths;
    return paths ? paths(ids) : std::map<std::string, std::string>{};
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += ",";
        out += id;
    }
    return out;
}

// Library and Gmail ids are keyed by their canonical decimal text; anything else could neither
// match a cache key nor be trusted inside SQL, so it is dropped and logged.
std::vector<std::string> canonicalIds(const CVIdSet& ids, const char* context) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        bool digits = !id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string::npos;
        if (digits && CVStringWithUInteger(CVullValue(id)) == id) {
            out.push_back(id);
        } else {
            CVLogAlways("%s: dropped id that is not a decimal number: \"%s\"", context, id.c_str());
        }
    }
    return out;
}

void postWereLoaded(const std::vector<uint64_t>& libraryIDs) {
    std::vector<uint64_t> ids;
    for (uint64_t id : libraryIDs)
        if (id != 0) ids.push_back(id);
    auto set = std::make_shared<CVIndexSet>(CVIndexSet::cvIndexSetWithIndexes(std::move(ids)));
    ns::NotificationCenter::defaultCenter().post(kCVTagsWereLoadedForMessagesNotification, ns::Value(),
                                                 {{kCVMessageIdSetUserInfoKey, ns::Value::object(set)}});
}

std::vector<uint64_t> numbers(const CVIdSet& ids) {
    std::vector<uint64_t> out;
    for (const auto& id : ids) out.push_back(CVullValue(id));
    return out;
}

// One row of the loads' statements: LibraryID, tags, CorvaneID, GMailMsgID, messageID.
struct Row {
    std::string libraryID;
    std::string tags;
    std::string corvaneID;
    uint64_t gmailID = 0;
    std::string messageID;
};

Row rowOf(sqlite3_stmt* statement) {
    auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(statement, column);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    Row row;
    row.libraryID = CVStringWithUInteger(static_cast<uint64_t>(sqlite3_column_int64(statement, 0)));
    row.tags = text(1);
    row.corvaneID = text(2);
    row.gmailID = static_cast<uint64_t>(sqlite3_column_int64(statement, 3));
    row.messageID = text(4);
    return row;
}

void logFailure(const char* failure, int code, const std::string& message) {
    CVLogAlways("%s, Error: %d \"%s\"", failure, code, message.c_str());
}

// Prepares `sql` directly on the connection's handle and hands every row to `each`. A statement
// that cannot be prepared, or whose step fails, is written to the system log as `failure` with
// SQLite's code and message and reported to the connection (a damaged file is marked); the answer
// is then false, the rows handed over not being the whole answer.
template <class F>
bool forEachRow(CVDatabase& db, const std::string& sql, const char* failure, F&& each) {
    sqlite3* handle = db.sqliteHandle();
    if (!handle && db.open()) handle = db.sqliteHandle();
    sqlite3_stmt* statement = nullptr;
    int rc = handle ? sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) : SQLITE_MISUSE;
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) each(rowOf(statement));
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        logFailure(failure, rc, handle ? sqlite3_errmsg(handle) : "no open connection");
        db.reportFailure(rc, sql, true);
        sqlite3_finalize(statement);
        return false;
    }
    sqlite3_finalize(statement);
    return true;
}

// The same for one number bound to the statement's one placeholder, the statement kept by the
// connection: a load of one message's tags (a script's line, a message shown) prepares nothing.
template <class F>
bool forEachRowWithNumber(CVDatabase& db, const std::string& sql, int64_t number, const char* failure, F&& each) {
    std::pair<int, std::string> failed;
    if (db.forEachRowOfKeptStatement(
            sql, {ns::Value(number)}, [&](sqlite3_stmt* statement) { each(rowOf(statement)); }, &failed))
        return true;
    logFailure(failure, failed.first, failed.second);
    return false;
}

// The record of a row with what the loads add (digest id, Message-ID, database mark, flag 16),
// or the row's digest text when it gives no record.
CVTagCacheEntry entryForRow(const Row& row) {
    auto record = CVDBCore::tagDataFromJson(row.tags, CVullValue(row.libraryID), row.gmailID);
    if (!record) return CVTagCacheEntry::digestOnly(row.corvaneID, row.messageID);
    record->setCorvaneID(row.corvaneID);
    // The header is no tag value: storing it needs no parse of the tags, which waits for the first
    // read (most records a search loads are never read). A Gmail record is parsed here all the
    // same, so that the system labels its parse drops are saved away as the load finds them.
    if (row.gmailID != 0)
        record->setMessageIDHeader(row.messageID);
    else
        record->set_messageIDHeader_(row.messageID);
    record->setInCorvaneDatabase(true);
    record->addInternalFlag(kCVInternalFlag_loadedFromDatabase);
    return CVTagCacheEntry::of(record);
}

std::set<std::string> keysOf(const CVTagTable& table) {
    std::set<std::string> keys;
    for (const auto& [key, value] : table) keys.insert(key);
    return keys;
}

// ---- The scan ---------------------------------------------------------------------------------

// What all batches of one scan request share.
struct ScanRun {
    int64_t run = 0;
    std::size_t batches = 0;
    Clock::time_point start;
    std::atomic<int64_t> scanned{0};
    CVDBCore::CVScanObserver observer;
    std::size_t ids = 0;
    std::atomic<std::size_t> idsDone{0};
    std::atomic<std::size_t> batchesLeft{0};
    // A reading's readers, made by its first batch (the batches run one at a time) and ended with the
    // run.
    std::unique_ptr<RebuildReaderPool> readers;
    // A reading's batches whose saves were queued, and those whose saves have run: a reading reads
    // no further than one batch ahead of the database, so that its records do not pile up in memory.
    std::mutex savesLock;
    std::condition_variable savesRan;
    std::size_t batchesQueued = 0;
    std::size_t batchesSaved = 0;
};

// How long a reading's batch waits for the saves of the batch before the last one; past it, it reads
// on (the database's queue may have been closed).
constexpr double kReadingSaveWait = 60;

void waitForEarlierSaves(ScanRun& run) {
    std::unique_lock lock(run.savesLock);
    run.savesRan.wait_for(lock, std::chrono::duration<double>(kReadingSaveWait),
                          [&] { return run.batchesQueued <= run.batchesSaved + 1; });
}

// A batch has run (saves queued, or nothing to read): the run's observer hears of it.
void batchDone(CVDBController& controller, const std::shared_ptr<ScanRun>& run, std::size_t ids) {
    const std::size_t done = run->idsDone += ids;
    if (run->observer.progress) run->observer.progress(done, run->ids);
    if (--run->batchesLeft != 0 || !run->observer.finished) return;
    // The write queue is serial: this runs after the saves every batch queued.
    if (!controller.queueWrite(run->observer.finished)) run->observer.finished();
}

ns::QueuePriority queuePriority(int64_t priority) {
    if (priority >= 8) return ns::QueuePriority::VeryHigh;
    if (priority >= 4) return ns::QueuePriority::High;
    if (priority <= -8) return ns::QueuePriority::VeryLow;
    if (priority <= -4) return ns::QueuePriority::Low;
    return ns::QueuePriority::Normal;
}

// For tests of reads made before the files are read: with CORVANE_HOLD_FILE_READING naming a file,
// every scan batch waits while that file is there before it looks at anything.
void holdWhileReadingIsHeld() {
    static const char* const marker = std::getenv("CORVANE_HOLD_FILE_READING");
    if (!marker || !*marker) return;
    while (ns::fileExists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void scanBatch(const std::shared_ptr<CVDBController>& controller, const std::shared_ptr<ScanRun>& run,
               const std::vector<std::string>& ids, std::size_t index, int64_t priority) {
    holdWhileReadingIsHeld();
    // The files' paths (the library's look-ups) while the database still saves the batch before.
    const auto paths = emlxPaths(ids);
    if (run->observer.readers > 0) waitForEarlierSaves(*run);
    const bool last = index == run->batches;
    CVLog("logEmlxScan", "[%lld] batch %zu/%zu scanning... ", static_cast<long long>(run->run), index, run->batches);
    // Rows written from here on are newer than what the batch reads.
    const uint64_t viewedAt = CVDBCore::beginScanWatch();
    if (paths.empty()) {
        CVDBCore::endScanWatch();
        batchDone(*controller, run, ids.size());
        return;
    }

    const auto batchStart = Clock::now();
    auto found = std::make_shared<std::vector<CorvaneDataRef>>();
    std::vector<std::string> skipped;
    // A reading's files are read first, on its readers, those of the messages the cache holds a
    // record of excepted; the loop below then takes them in order.
    std::vector<CorvaneDataRef> read;
    if (run->observer.readers > 1) {
        std::vector<const std::string*> toRead;
        for (const auto& [id, path] : paths) {
            auto cached = CVDataLibrary::tagDataForMessageWithLibraryID(CVullValue(id));
            const bool wanted = !cached || (cached->internalFlags() & kCVInternalFlag_rereadFromFile);
            toRead.push_back(wanted && !path.empty() ? &path : nullptr);
        }
        if (!run->readers) run->readers = std::make_unique<RebuildReaderPool>(run->observer.readers);
        read.resize(toRead.size());
        run->readers->run(
            toRead.size(),
            [&](std::size_t i) {
                if (toRead[i]) read[i] = CorvaneData::fromEmlxFileAtPath(*toRead[i], kCVEmlxReadAll);
            },
            [](std::size_t) {});
    }
    std::size_t at = 0;
    for (const auto& [id, path] : paths) {
        const uint64_t libraryID = CVullValue(id);
        auto cached = CVDataLibrary::tagDataForMessageWithLibraryID(libraryID);
        CorvaneDataRef early = at < read.size() ? std::move(read[at]) : nullptr;
        ++at;
        if (!cached || (cached->internalFlags() & kCVInternalFlag_rereadFromFile)) {
            // A file the readers could not read is read again here, to learn why.
            CorvaneDataRef record = std::move(early);
            std::string unreadable;
            if (!record && !path.empty()) record = CorvaneData::fromEmlxFileAtPath(path, kCVEmlxReadAll, &unreadable);
            if (!record && !unreadable.empty()) {
                // Its tags are not known: no record stands for them (an empty row would, and a change
                // then would write it over the file). It is read when asked for, or at the next scan.
                CVDataLibrary::noteUnreadableMessageFile(libraryID, path, unreadable, false);
                continue;
            }
            if (record) CVDataLibrary::noteMessageFileRead(path);
            if (!record)
                record = std::make_shared<CorvaneData>(libraryID, 0, std::string(), ns::Dictionary{}, std::nullopt);
            // A file named after another number still holds this message's tags.
            if (record->libraryID() != libraryID) record->set_libraryID_(libraryID);
            // Tags set on the placeholder before its file was read stay set.
            if (cached) record->takeTagEditsOf(*cached);
            record->addInternalFlag(kCVInternalFlag_saveToDatabase);
            found->push_back(record);
            ++run->scanned;
        } else {
            skipped.push_back(id);
        }
        if (priority == kCVScanPriorityNormal && run->observer.readers == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    if (!skipped.empty())
        CVLog("logEmlxScan", "[%lld] skipped ids (already scanned): %s", static_cast<long long>(run->run),
              joined(skipped).c_str());
    if (const auto didRead = CVDatabaseServicesSlot().get()->scanBatchDidReadFiles) didRead(ids);
    {
        // A placeholder edited while the files were read: its edits as they are now go into the
        // record that replaces it in the cache.
        CVDataLibrary::EditsTaken taken;
        for (const auto& record : *found) {
            auto cached = CVDataLibrary::tagDataForMessageWithLibraryID(record->libraryID());
            if (cached && (cached->internalFlags() & kCVInternalFlag_rereadFromFile)) {
                // Counted first: a change made while the edits are taken makes the counts differ,
                // and the placeholder then stays.
                taken[record->libraryID()] = {cached.get(), cached->tagChangeCount()};
                record->takeTagEditsOf(*cached);
            }
        }
        // Every scan gives the placeholders it read their files' tags, so none stands for a message
        // whose tags the database now holds; only a scan at high priority (a miss's, a rebuild's)
        // adds records for messages the cache has not met.
        CVDataLibrary::importScannedTagData(*found, taken, priority == kCVScanPriorityHigh);
    }

    const bool readingFiles = controller->readingMessageFiles();
    // The completion runs once per save transaction; a reading's large batch names its ids once.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    auto completion = [run, found, index, last, batchStart, readingFiles,
                       posted](const std::vector<std::shared_ptr<MKTagData>>&) {
        if (!readingFiles || !posted->exchange(true)) {
            std::vector<uint64_t> ids;
            for (const auto& record : *found) ids.push_back(record->libraryID());
            postWereLoaded(ids);
        }
        auto batchLine = [&] {
            CVLog("logEmlxScan", "[%lld] scanned batch %zu/%zu (%zu scanned) took %0.4f seconds",
                  static_cast<long long>(run->run), index, run->batches, found->size(),
                  dataLibraryLoadingSecondsSince(batchStart));
        };
        // A reading of the message files recounts once, at its end, before the counts are answered.
        const bool recount = !readingFiles;
        if (index % kCVScanRecountEvery == 0) {
            if (recount) CVRecountAllTagMailboxes();
            batchLine();
        }
        if (last) {
            if (recount) CVRecountAllTagMailboxes();
            batchLine();
            CVLog("logEmlxScan", "[%lld] scanned %lld messages in %zu batches took %0.4f seconds",
                  static_cast<long long>(run->run), static_cast<long long>(run->scanned.load()), run->batches,
                  dataLibraryLoadingSecondsSince(run->start));
        }
    };
    // A reading's row values are made on its readers.
    CVDBCore::ParallelFor parallel;
    if (run->readers)
        parallel = [&run](std::size_t count, const std::function<void(std::size_t)>& each) {
            run->readers->run(count, each, [](std::size_t) {});
        };
    CVDBCore::saveScannedTags(*controller, *found, viewedAt, completion, parallel);
    if (run->observer.readers > 0) {
        {
            std::lock_guard guard(run->savesLock);
            ++run->batchesQueued;
        }
        // The write queue is serial: this runs after the batch's saves.
        const auto saved = [run, readingFiles] {
            std::size_t count = 0;
            {
                std::lock_guard guard(run->savesLock);
                count = ++run->batchesSaved;
            }
            run->savesRan.notify_all();
            if (readingFiles) CVDBController::readingStepDone("batch " + std::to_string(count) + " saved");
        };
        if (!controller->queueWrite(saved)) saved();
    }
    batchDone(*controller, run, ids.size());
}

}  // namespace

// ---- Cache-level loads --------------------------------------------------------------------------

namespace CVDataLibraryLoading {

void loadTagsForLibraryIds(const std::vector<std::string>& libraryIDs, Completion completion) {
    const auto start = Clock::now();
    // Ids that have any value in the tag table are known. (Looking them up promotes the
    // digest-only entries met, as every record look-up does.)
    CVIdSet known;
    for (const auto& record : CVDataLibrary::residentTagDataForLibraryIDStrings(libraryIDs))
        known.insert(CVStringWithUInteger(record->libraryID()));
    CVIdSet toLoad;
    for (const auto& id : libraryIDs)
        if (!known.count(id)) toLoad.insert(id);
    // Keep only the requested spelling of the known ids.
    CVIdSet requestedKnown;
    for (const auto& id : libraryIDs)
        if (known.count(id)) requestedKnown.insert(id);

    if (toLoad.empty()) {
        if (completion) completion(requestedKnown);
        return;
    }
    auto c = controller();
    if (!c) {
        if (completion) completion(requestedKnown);
        return;
    }
    CVDBCore::loadTagsForMessagesWithIds(
        *c, toLoad, [requestedKnown, completion, start](const std::optional<CVIdSet>& loaded) {
            if (!loaded) {
                if (completion) completion(requestedKnown);
                return;
            }
            CVIdSet all = requestedKnown;
            all.insert(loaded->begin(), loaded->end());
            if (completion) completion(all);
            CVLogBug(717, "\t\t\t🏷🏷 Loaded tags for %zu messages", loaded->size());
            if (CVLogKeyIsOn("logLoadTagsTimes")) {
                auto table = CVDataLibrary::allTagsByLibraryID();
                CVLog("logLoadTagsTimes", "loading Tags for %zu message took %0.4f seconds (total: %zu)",
                      loaded->size(), dataLibraryLoadingSecondsSince(start), table ? table->size() : std::size_t{0});
            }
            postWereLoaded(numbers(*loaded));
        });
}

void loadTagsForMessages(const mail::MessageList& messages, Completion completion) {
    CVIdSet ids;
    for (const auto& message : messages)
        if (message) ids.insert(message->messageID());
    loadTagsForLibraryIds(std::vector<std::string>(ids.begin(), ids.end()), std::move(completion));
}

void loadTagsForGmailMessageIds(const std::vector<std::string>& gmailIDs, Completion completion) {
    const auto start = Clock::now();
    const auto needing = CVDataLibrary::tagsNeedingLoadForGmailMessageIds(gmailIDs);
    CVIdSet toLoad(needing.begin(), needing.end());
    CVIdSet known;
    for (const auto& id : gmailIDs)
        if (!toLoad.count(id)) known.insert(id);
    auto c = toLoad.empty() ? nullptr : controller();
    if (!c) {
        if (completion) completion(known);
        return;
    }
    CVDBCore::loadTagsForMessagesWithGmailIds(
        *c, toLoad, [known, completion, start](const std::optional<CVIdSet>& loaded) {
            if (!loaded) {
                if (completion) completion(known);
                return;
            }
            CVIdSet all = known;
            all.insert(loaded->begin(), loaded->end());
            if (completion) completion(all);
            if (CVLogKeyIsOn("logLoadTagsTimes")) {
                auto table = CVDataLibrary::allTagsByLibraryID();
                CVLog("logLoadTagsTimes", "loading Tags for %zu message took %0.4f seconds (total: %zu)",
                      loaded->size(), dataLibraryLoadingSecondsSince(start), table ? table->size() : std::size_t{0});
            }
            postWereLoaded(numbers(*loaded));
        });
}

}  // namespace CVDataLibraryLoading

// ---- Database-level loads -----------------------------------------------------------------------

namespace CVDBCore {

CorvaneDataRef tagDataFromJson(const std::string& json, uint64_t libraryID, uint64_t gmailID) {
    auto tags = dictionaryWithTagJson(json);
    if (!tags) {
        if (gmailID == 0) return nullptr;
        tags = ns::Dictionary{};
    }
    return std::make_shared<CorvaneData>(libraryID, gmailID, std::nullopt, *tags, std::nullopt);
}

void loadTagsForMessagesWithIds(CVDBController& controller, const CVIdSet& libraryIDs, LoadCompletion completion) {
    auto db = controller.mainDatabase();
    if (!db) {
        CVLogAlways("loadTagsForMessagesWithIds: No database?");
        if (completion) completion(std::nullopt);
        return;
    }
    const auto ids = canonicalIds(libraryIDs, "loadTagsForMessagesWithIds");
    // While the tags are read again from their files the rows are not all there: the read is noted
    // as refused (the command waiting for it says so), and a message without a row is read from its
    // file as usual.
    controller.refusesReads();
    auto work = [db, ids, completion] {
        CVIdSet remaining(ids.begin(), ids.end());
        CVTagTable loaded;
        std::map<std::string, std::set<std::string>> gmailSets;
        bool prepared = true;
        if (!ids.empty()) {
            std::vector<std::string> gmailIDs;
            const auto take = [&](const Row& row) {
                remaining.erase(row.libraryID);
                if (row.gmailID != 0) gmailIDs.push_back(CVStringWithUInteger(row.gmailID));
                if (!loaded.count(row.libraryID)) loaded[row.libraryID] = entryForRow(row);
            };
            constexpr const char* kFailure = "LoadTagsForMessagesWithIds Failed";
            const uint64_t only = ids.size() == 1 ? CVullValue(ids.front()) : 0;
            if (only > 0 && only <= static_cast<uint64_t>(INT64_MAX))
                prepared = forEachRowWithNumber(
                    *db,
                    "SELECT LibraryID, tags, CorvaneID, GMailMsgID, messageId FROM TagData WHERE tagdata.libraryID = ?",
                    static_cast<int64_t>(only), kFailure, take);
            else
                prepared = forEachRow(*db,
                                      "SELECT LibraryID, tags, CorvaneID, GMailMsgID, messageId FROM TagData WHERE "
                                      "tagdata.libraryID IN (" +
                                          joined(ids) + ")",
                                      kFailure, take);
            if (prepared && !gmailIDs.empty()) {
                // The other stored copies of the same Gmail messages come along, replacing what the
                // cache holds for them.
                prepared = forEachRow(
                    *db,
                    "SELECT LibraryID, tags, CorvaneID, GMailMsgID, MessageID FROM TagData WHERE GMailMsgID in (" +
                        joined(gmailIDs) + ")",
                    " Query Failed", [&](const Row& row) {
                        gmailSets[CVStringWithUInteger(row.gmailID)].insert(row.libraryID);
                        if (!loaded.count(row.libraryID)) loaded[row.libraryID] = entryForRow(row);
                    });
            }
        }
        // Rows of a read that failed part-way are not the whole answer: none is taken.
        if (!prepared) loaded.clear();
        if (prepared) {
            CVDataLibrary::updateGzezeDudDataCacheWithDictionary(gmailSets);
            // The other copies of Gmail messages that came along replace what the cache holds.
            CVDataLibrary::updateTagDataCacheWithDictionary(loaded, CVIdSet(ids.begin(), ids.end()));
            if (!remaining.empty())
                CVDataLibrary::createPlaceHoldersForMessageIDs(
                    std::vector<std::string>(remaining.begin(), remaining.end()));
        }
        if (completion) completion(keysOf(loaded));
    };
    auto operation = CVDBReadOperation::readOperationWithBlock(std::move(work));
    operation->setQueuePriority(ns::QueuePriority::VeryHigh);
    if (!controller.addOperation(operation)) {
        CVLogAlways("loadTagsForMessagesWithIds: No database?");
        if (completion) completion(std::nullopt);
    }
}

void loadTagsForMessagesWithGmailIds(CVDBController& controller, const CVIdSet& gmailIDs, LoadCompletion completion) {
    auto db = controller.mainDatabase();
    if (!db || gmailIDs.empty()) {
        if (completion) completion(std::nullopt);
        return;
    }
    const auto ids = canonicalIds(gmailIDs, "loadTagsForMessagesWithGmailIds");
    controller.refusesReads();
    auto work = [db, ids, completion] {
        CVTagTable loaded;
        std::map<std::string, std::set<std::string>> gmailSets;
        const auto needing = CVDataLibrary::tagsNeedingLoadForGmailMessageIds(ids);
        if (!needing.empty()) {
            const bool read = forEachRow(
                *db,
                "SELECT LibraryID, tags, CorvaneID, GMailMsgID,messageId FROM TagData WHERE GMailMsgID in (" +
                    joined(needing) + ")",
                " Query Failed", [&](const Row& row) {
                    gmailSets[CVStringWithUInteger(row.gmailID)].insert(row.libraryID);
                    if (CVDataLibrary::residentTagDataForLibraryID(CVullValue(row.libraryID))) return;
                    if (!loaded.count(row.libraryID)) loaded[row.libraryID] = entryForRow(row);
                });
            // A failed read gives no Gmail sets: one cut short would stand for the whole.
            if (!read) {
                if (completion) completion(CVIdSet{});
                return;
            }
        }
        CVDataLibrary::updateGzezeDudDataCacheWithDictionary(gmailSets);
        // Rows whose id the cache held when they were read were passed over; one cached since stays too.
        CVDataLibrary::updateTagDataCacheWithDictionary(loaded, keysOf(loaded));
        if (completion) completion(keysOf(loaded));
    };
    auto operation = CVDBReadOperation::readOperationWithBlock(std::move(work));
    operation->setQueuePriority(ns::QueuePriority::VeryHigh);
    if (!controller.addOperation(operation) && completion) completion(std::nullopt);
}

// ---- The scan -----------------------------------------------------------------------------------

int64_t currentScanRun() { return gScanRun.load(); }

void scanTagsDataForLibraryIdStrings(CVDBController& controller, const std::vector<std::string>& libraryIDs,
                                     int64_t priority) {
    scanTagsDataForLibraryIdStrings(controller, libraryIDs, priority, CVScanObserver{});
}

void scanTagsDataForLibraryIdStrings(CVDBController& controller, const std::vector<std::string>& libraryIDs,
                                     int64_t priority, CVScanObserver observer) {
    if (libraryIDs.empty()) {
        if (observer.finished && !controller.queueWrite(observer.finished)) observer.finished();
        return;
    }
    CVLog("logEmlxScan", "scanTagsDataForLibraryIdStrings: %s", joined(libraryIDs).c_str());
    auto run = std::make_shared<ScanRun>();
    run->run = ++gScanRun;
    // A reading's batches: large enough to keep its readers busy, and at least twenty of them in a
    // reading of a few thousand messages, whose progress is told per batch.
    const std::size_t size =
        observer.readers > 0 ? std::clamp<std::size_t>(libraryIDs.size() / 20, kCVScanBatchSize, kCVReadingBatchSize)
                             : kCVScanBatchSize;
    const auto batches = CVArrayByChunkingWithSize(libraryIDs, size);
    run->batches = batches.size();
    run->start = Clock::now();
    run->observer = std::move(observer);
    run->ids = libraryIDs.size();
    run->batchesLeft = batches.size();
    auto queue = controller.scanEmlxQueue();
    if (!queue) {
        CVLogAlways("scanTagsDataForLibraryIdStrings: no scan queue");
        if (run->observer.finished) run->observer.finished();
        return;
    }
    auto shared = controller.shared_from_this();
    for (std::size_t i = 0; i < batches.size(); ++i) {
        auto operation = std::make_shared<ns::Operation>(
            [shared, run, ids = batches[i], index = i + 1, priority] { scanBatch(shared, run, ids, index, priority); });
        operation->setQueuePriority(queuePriority(priority));
        queue->addOperation(operation);
    }
}

}  // namespace CVDBCore

// ---- Installation ------------------------------------------------------------------------------

namespace {
// The database services table as it was before CVInstallTagLoading, for CVUninstallTagLoading.
std::optional<CVDatabaseServices> gDatabaseBefore;
}  // namespace

void CVRecountAllTagMailboxes() {
    if (const auto recount = CVDatabaseServicesSlot().get()->recountAllTagMailboxes) recount();
}

bool CVRecountAllTagMailboxesAndWait(double seconds) {
    const auto recount = CVDatabaseServicesSlot().get()->recountAllTagMailboxesAndWait;
    return !recount || recount(seconds);
}

void CVInstallTagLoading(std::shared_ptr<CVDBController> controllerToUse) {
    auto before = CVDatabaseServicesSlot().update([](CVDatabaseServices& services) {
        // A cache miss waits for its load: answered at once, the message would get an empty record and
        // a tagged message would show no tags (a change then would overwrite its stored tags).
        services.loadTagsForMessages = [](const mail::MessageList& messages) {
            if (CVDBIsInsideOperation()) {
                CVDataLibraryLoading::loadTagsForMessages(messages);
                return;
            }
            auto loaded = std::make_shared<std::promise<void>>();
            auto done = loaded->get_future();
            auto once = std::make_shared<std::once_flag>();
            CVDataLibraryLoading::loadTagsForMessages(
                messages, [loaded, once](const CVIdSet&) { std::call_once(*once, [&] { loaded->set_value(); }); });
            // A load whose operation never runs (the queue closed) breaks the promise, which ends the wait too.
            loaded.reset();
            ns::waitForFuture(done);
        };
        services.scanTagsDataForLibraryIdStrings = [](const std::vector<std::string>& ids, int64_t priority) {
            if (auto c = controller()) CVDBCore::scanTagsDataForLibraryIdStrings(*c, ids, priority);
        };
    });
    {
        std::lock_guard guard(gSeamLock);
        gController = controllerToUse;
        gDatabaseBefore = std::move(before);
    }
    CVDataLibrary::install(controllerToUse);
}

void CVUninstallTagLoading() {
    CVDataLibrary::uninstall();
    std::lock_guard guard(gSeamLock);
    CVDatabaseServicesSlot().restore(std::exchange(gDatabaseBefore, std::nullopt));
    gController = nullptr;
}
