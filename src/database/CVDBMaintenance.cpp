#include "src/database/CVDBMaintenance.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/RebuildReaderPool.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace CVDBMaintenance {

namespace {

std::mutex gSeamLock;
HostClasses gHostClasses;

std::shared_ptr<ns::DispatchQueue> backgroundQueue() {
    return ns::DispatchQueue::global(ns::DispatchPriority::Background);
}

std::set<std::string> envelopeIndexLibraryIDs() {
    std::set<std::string> ids;
    const std::string path = mail::envelopeIndexPath(CVmailV2MailDataPath());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT ROWID FROM messages", -1, &statement, nullptr);
        if (rc == SQLITE_OK)
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                ids.insert(std::to_string(static_cast<uint64_t>(sqlite3_column_int64(statement, 0))));
        if (rc != SQLITE_DONE) {
            // Some of the library would pass for all of it (its other rows for messages gone).
            CVLogAlways("Could not read the messages of %s (%d: %s)", path.c_str(), rc, sqlite3_errmsg(db));
            ids.clear();
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return ids;
}

// The rows' library ids; none when they cannot all be read. (Read as numbers: read as text into a
// set of texts, they cost more than the rest of the cleaning on a large library.)
std::optional<LanyxIndexSet> rowLibraryIDs(CVDBController& controller) {
    LanyxIndexSet ids;
    bool complete = false;
    const bool read = controller.performReadAndWait([&controller, &ids, &complete] {
        auto database = controller.mainDatabase();
        if (!database) return;
        ids = database->rowIndexesForQuery("SELECT libraryID FROM tagdata", {}, false, &complete);
    });
    if (!read || !complete) return std::nullopt;
    return ids;
}

// The host's ids that have no row, in the host's order; the host's ids as numbers into *numbers.
// A host id is a row's when it is that row's number written out (the rows' ids are compared as
// their texts).
std::vector<std::string> idsWithoutRow(const std::set<std::string>& hostIDs, const LanyxIndexSet& rows,
                                       std::set<uint64_t>* numbers = nullptr) {
    std::vector<std::string> missing;
    for (const auto& id : hostIDs) {
        uint64_t number = 0;
        const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
        const bool written = error == std::errc() && end == id.data() + id.size() && std::to_string(number) == id;
        if (written && numbers) numbers->insert(number);
        if (!written || !rows.count(number)) missing.push_back(id);
    }
    return missing;
}

// One reading of message files into a database that does not hold their tags yet: a new file's first
// reading, or a rebuild. Its passes share it.
struct Reading {
    uint64_t road = 0;
    bool rebuild = false;
    int64_t priority = kCVScanPriorityNormal;
    std::size_t total = 0;  // messages of the first pass
    std::chrono::steady_clock::time_point start;
    std::function<void(std::size_t done, std::size_t total)> progress;
    std::function<void(std::size_t total)> done;
    std::atomic<bool> waited{false};  // the log has said why the reading waits
    // A retry waits or runs: a pass may report its end more than once, and each report would start
    // a retry of its own, each saving every waiting record again every few seconds.
    std::atomic<bool> retrying{false};
    // The progress lines: the tenth of the pass and the moment of the last one.
    std::mutex logLock;
    std::size_t loggedTenth = 0;
    std::chrono::steady_clock::time_point loggedAt;
};

// A line at every tenth of a pass, or every kCVReadingLogInterval seconds, so that the log shows a
// long reading going on.
void logReadingProgress(Reading& reading, std::size_t done, std::size_t total) {
    if (total == 0 || done >= total) return;  // the end has a line of its own
    const auto now = std::chrono::steady_clock::now();
    const std::size_t tenth = done * 10 / total;
    {
        std::lock_guard guard(reading.logLock);
        if (tenth <= reading.loggedTenth &&
            now - reading.loggedAt < std::chrono::duration<double>(kCVReadingLogInterval))
            return;
        reading.loggedTenth = tenth;
        reading.loggedAt = now;
    }
    CVLogAlways("Corvane database: the tags of %zu of %zu messages read%s from their files", done, total,
                reading.rebuild ? " again" : "");
}

// `waitingBefore`: the saves refused to wait so far, taken before the pass's own saves (and those
// it saves again) were queued.
void readPass(const std::shared_ptr<CVDBController>& controller, const std::vector<std::string>& ids,
              const std::shared_ptr<Reading>& reading, uint64_t waitingBefore);

void readAgainLater(const std::weak_ptr<CVDBController>& weak, const std::shared_ptr<Reading>& reading);

void finishReading(CVDBController& controller, const std::shared_ptr<Reading>& reading) {
    // The counts shown so far were taken from part of the tags. They are taken again before the
    // reading ends, so that counts stay refused (and idle waits) until they are whole. Off the
    // database's queue: the recount reads the database. The tag values are indexed first, now that
    // their rows are in, before the recount reads by them; indexes that could not be made (no space)
    // keep the reading due: it goes on as when its saves are refused, and its next end tries again.
    std::weak_ptr<CVDBController> weak = controller.weak_from_this();
    auto recountAndEnd = [weak, reading] {
        auto controller = weak.lock();
        if (!controller || !controller->readingRoadCurrent(reading->road)) return;
        if (!CVRecountAllTagMailboxesAndWait(kCVReadingRecountDeadline))
            CVLogAlways(
                "Corvane database: the tag mailboxes were not recounted within %g seconds; they are counted "
                "when the count engine runs",
                kCVReadingRecountDeadline);
        controller->finishReadingMessageFiles(reading->road);
        // What the readers' threads freed stays in their allocator arenas unless handed back.
        ::malloc_trim(0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - reading->start).count();
        CVLogAlways("Corvane database: the tags of %zu messages were read%s from their files in %0.2f seconds",
                    reading->total, reading->rebuild ? " again" : "", seconds);
        if (reading->done) reading->done(reading->total);
    };
    backgroundQueue()->async([weak, reading, recountAndEnd] {
        auto controller = weak.lock();
        if (!controller || !controller->readingRoadCurrent(reading->road)) return;
        controller->makeReadingIndexesThen([weak, reading, recountAndEnd](std::optional<std::string> failure) {
            if (!failure) {
                CVDBController::readingStepDone("indexed");
                backgroundQueue()->async(recountAndEnd);
                return;
            }
            backgroundQueue()->async([weak, reading, cause = "the tag values could not be indexed: " + *failure] {
                auto controller = weak.lock();
                if (!controller || !controller->readingRoadCurrent(reading->road)) return;
                controller->readingPassWaits(reading->road, cause);
                if (!reading->waited.exchange(true))
                    CVLogAlways("Corvane database: %s; tried again every %g seconds", cause.c_str(),
                                kCVReadingRetryDelay);
                readAgainLater(weak, reading);
            });
        });
    });
}

// After a pass whose tags the database did not all take: their saves go again, and once the
// database takes them, the files of the messages still without a row are read again. While it still
// refuses them no file is read: a pass of saves bound to be refused would keep the database's queue
// busy (idle waiting on it) for nothing.
void retryAfterDelay(const std::weak_ptr<CVDBController>& weak, const std::shared_ptr<Reading>& reading);

void readAgainLater(const std::weak_ptr<CVDBController>& weak, const std::shared_ptr<Reading>& reading) {
    if (reading->retrying.exchange(true)) return;  // one retry at a time
    retryAfterDelay(weak, reading);
}

void retryAfterDelay(const std::weak_ptr<CVDBController>& weak, const std::shared_ptr<Reading>& reading) {
    backgroundQueue()->after(kCVReadingRetryDelay, [weak, reading] {
        auto controller = weak.lock();
        if (!controller || !controller->readingRoadCurrent(reading->road)) return;
        const uint64_t waitingBefore = CVDBCore::saveFailures().waiting;
        CVDBCore::saveRetries(*controller);
        // Behind the saves just queued: whether one of them was refused again.
        const bool queued = controller->queueWrite([weak, reading, waitingBefore] {
            backgroundQueue()->async([weak, reading, waitingBefore] {
                auto controller = weak.lock();
                if (!controller || !controller->readingRoadCurrent(reading->road)) return;
                const auto rows =
                    CVDBCore::saveFailures().waiting == waitingBefore ? rowLibraryIDs(*controller) : std::nullopt;
                if (!rows) {
                    retryAfterDelay(weak, reading);
                    return;
                }
                // The pass asks for the next retry itself when it ends.
                reading->retrying = false;
                readPass(controller, idsWithoutRow(hostLibraryIdStrings(), *rows), reading, waitingBefore);
            });
        });
        if (!queued) retryAfterDelay(weak, reading);
    });
}

void readPass(const std::shared_ptr<CVDBController>& controller, const std::vector<std::string>& ids,
              const std::shared_ptr<Reading>& reading, uint64_t waitingBefore) {
    controller->readingPassBegan(reading->road, ids.size());
    std::weak_ptr<CVDBController> weak = controller;
    CVDBCore::CVScanObserver observer;
    // Reads wait for the reading: it reads on every core, as the rebuild tool does, without pausing.
    observer.readers = RebuildReaderPool::threadsForSetting(0);
    observer.progress = [weak, reading](std::size_t done, std::size_t total) {
        if (auto strong = weak.lock()) strong->readingPassProgressed(reading->road, done, total);
        logReadingProgress(*reading, done, total);
        if (reading->progress) reading->progress(done, total);
    };
    observer.finished = [weak, reading, waitingBefore] {
        auto strong = weak.lock();
        if (!strong || !strong->readingRoadCurrent(reading->road)) return;
        const CVDBCore::SaveFailures failures = CVDBCore::saveFailures();
        // Any save the database refused since the pass began (this pass's, or another's), or a record
        // still waiting for one, may leave a message without its tags: the pass is then not the end
        // of the reading. Without a database (a new file that could not be made) nothing was saved.
        const bool open = strong->mainDatabase() != nullptr;
        if (open && failures.waiting == waitingBefore && !CVDBCore::savesWaitingForRetry()) {
            finishReading(*strong, reading);
            return;
        }
        const std::string cause = open ? failures.lastCause : std::string("no tag database is open");
        strong->readingPassWaits(reading->road, cause);
        if (!reading->waited.exchange(true))
            CVLogAlways(
                "Corvane database: the tags read from the message files were not all saved (%s); they are saved again "
                "and the messages without a row read again every %g seconds until it takes them",
                cause.c_str(), kCVReadingRetryDelay);
        readAgainLater(weak, reading);
    };
    CVDBCore::scanTagsDataForLibraryIdStrings(*controller, ids, reading->priority, std::move(observer));
}

template <class Container>
std::vector<std::vector<std::string>> chunks(const Container& ids, std::size_t size) {
    std::vector<std::vector<std::string>> out;
    for (const auto& id : ids) {
        if (out.empty() || out.back().size() == size) out.emplace_back();
        out.back().push_back(id);
    }
    return out;
}

}  // namespace

void install(const std::shared_ptr<CVDBController>& controller) {
    if (!controller) return;
    if (controller->databaseStatus() == CVDBController::kStatusUsable) cacheAllTags(controller);
    HostClasses classes{CVclassFromName("MFLibrary"), CVclassFromName("MFMailAccount"),
                        CVclassFromName("MFLibraryMessage")};
    {
        std::lock_guard guard(gSeamLock);
        gHostClasses = classes;
    }
    controller->setAccountsDidFinishLoadingAction([](CVDBController& c) { cleanMainDatabase(c.shared_from_this()); });
}

void uninstall(const std::shared_ptr<CVDBController>& controller) {
    if (controller) controller->setAccountsDidFinishLoadingAction(nullptr);
}

HostClasses hostClasses() {
    std::lock_guard guard(gSeamLock);
    return gHostClasses;
}

namespace {

void runCleaning(CVDBController& controller, std::optional<uint64_t> road, CleaningReport& report);

}  // namespace

void cleanMainDatabase(const std::shared_ptr<CVDBController>& controller) {
    if (!ns::Thread::isMainThread()) {
        ns::performOnMainThread([controller] { cleanMainDatabase(controller); }, false);
        return;
    }
    // A first reading not under way is due from now on: idle waits for it to begin and end.
    std::optional<uint64_t> road;
    if (controller->firstReadingOfMessageFiles() && !controller->readingProgress().running)
        road = controller->beginReadingRoad();
    backgroundQueue()->async([controller, road] {
        if (!road) {
            performRoutineCleaningOfDatabase(controller);
            return;
        }
        CleaningReport report;
        runCleaning(*controller, road, report);
    });
    // The next run stays scheduled whatever this one finds.
    std::weak_ptr<CVDBController> weak = controller;
    ns::DispatchQueue::main()->after(kCVCleaningInterval, [weak] {
        if (auto c = weak.lock()) cleanMainDatabase(c);
    });
}

void performRoutineCleaningOfDatabase(const std::shared_ptr<CVDBController>& controller) {
    if (controller->databaseStatus() != CVDBController::kStatusUsable) return;
    if (ns::Thread::isMainThread()) {
        backgroundQueue()->async([controller] { performRoutineCleaningOfDatabase(controller); });
        return;
    }
    runRoutineCleaning(*controller);
    std::weak_ptr<CVDBController> weak = controller;
    backgroundQueue()->after(kCVGmailFetchDelay, [weak] {
        if (auto c = weak.lock()) fetchMissingGmailIds(*c);
    });
}

CleaningReport runRoutineCleaning(CVDBController& controller) {
    CleaningReport report;
    runCleaning(controller, std::nullopt, report);
    return report;
}

namespace {

void runCleaning(CVDBController& controller, std::optional<uint64_t> road, CleaningReport& report) {
    // With a road, the run is a new file's first reading: what it cannot begin stays due.
    const bool reading = road && controller.firstReadingOfMessageFiles();
    const auto stop = [&] {
        if (road) controller.readingRoadStopped(*road);
    };
    if (controller.databaseStatus() != CVDBController::kStatusUsable && !reading) return stop();
    // The rebuild reads every message file already.
    if (controller.rebuildingFromMessageFiles()) return stop();
    const std::set<std::string> hostIDs = hostLibraryIdStrings();
    if (hostIDs.empty()) {
        CVLogAlways("Could not find records in Main Mail Database?");
        // No message, so no tag the database lacks.
        if (reading) controller.finishReadingMessageFiles(road);
        return stop();
    }
    CVLogBug(717, "Mail library contains %ld messages", static_cast<long>(hostIDs.size()));

    // Rows that cannot all be read would pass for messages missing from the database (read again)
    // or leave stale rows unseen: the cleaning waits for a readable file.
    const auto databaseIDs = rowLibraryIDs(controller);
    if (!databaseIDs) return stop();
    report.ran = true;

    std::set<uint64_t> hostNumbers;
    report.missingFromDatabase = idsWithoutRow(hostIDs, *databaseIDs, &hostNumbers);
    if (reading) {
        CVLogAlways("Corvane database: reading the tags of %zu messages from their message files",
                    report.missingFromDatabase.size());
        auto first = std::make_shared<Reading>();
        first->road = *road;
        first->total = report.missingFromDatabase.size();
        first->start = std::chrono::steady_clock::now();
        first->loggedAt = first->start;
        if (const auto shown = CVDatabaseServicesSlot().get()->firstReadingProgress) {
            first->progress = [shown](std::size_t done, std::size_t total) { shown(done, total, false); };
            first->done = [shown](std::size_t total) { shown(total, total, true); };
            shown(0, first->total, false);
        }
        readPass(controller.shared_from_this(), report.missingFromDatabase, first, CVDBCore::saveFailures().waiting);
    } else if (!report.missingFromDatabase.empty()) {
        CVLogAlways("Found %ld message references not in tags database",
                    static_cast<long>(report.missingFromDatabase.size()));
        CVDataLibrary::scanTagsDataForLibraryIdStrings(report.missingFromDatabase, 0);
    }

    std::vector<std::string> stale;
    for (const uint64_t id : *databaseIDs)
        if (!hostNumbers.count(id)) stale.push_back(std::to_string(id));
    // In the order of their texts, as they are deleted in chunks.
    std::sort(stale.begin(), stale.end());
    if (!stale.empty()) {
        CVLogAlways("Found %ld message references not existing in Mail's database)", static_cast<long>(stale.size()));
        const auto start = std::chrono::steady_clock::now();
        auto shared = controller.shared_from_this();
        for (const auto& chunk : chunks(stale, kCVCleaningDeleteChunkSize)) {
            const std::string list = CVDBCore::CVSQLIdList(chunk, "cleaning");
            const std::string sql = "DELETE FROM tagData WHERE LibraryID IN (" + list + ")";
            LanyxIndexSet ids;
            for (std::size_t at = 0; at < list.size();) {
                ids.insert(std::strtoull(list.c_str() + at, nullptr, 10));
                const std::size_t comma = list.find(',', at);
                at = comma == std::string::npos ? list.size() : comma + 1;
            }
            if (controller.queueWrite([shared, sql, ids] {
                    if (auto database = shared->mainDatabase()) {
                        database->executeUpdate(sql);
                        shared->tagRowsDeleted(ids);
                    }
                }))
                report.deletedChunks.push_back(chunk.size());
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        CVLogAlways("Tag Cleanup of %ld records took %0.4f seconds", static_cast<long>(stale.size()), seconds);
    }
}

}  // namespace

bool rebuildFromMessageFiles(const std::shared_ptr<CVDBController>& controller,
                             std::function<void(std::size_t done, std::size_t total)> progress,
                             std::function<void(std::size_t total)> done) {
    if (!controller || !controller->rebuildingFromMessageFiles()) return false;
    const std::set<std::string> hostIDs = hostLibraryIdStrings();
    std::vector<std::string> ids(hostIDs.begin(), hostIDs.end());
    CVLogAlways("Corvane database: reading the tags of %zu messages again from their message files", ids.size());
    auto reading = std::make_shared<Reading>();
    reading->road = controller->beginReadingRoad();
    reading->rebuild = true;
    // At high priority: the scan neither pauses between files nor waits behind the background scans.
    reading->priority = kCVScanPriorityHigh;
    reading->total = ids.size();
    reading->start = std::chrono::steady_clock::now();
    reading->loggedAt = reading->start;
    reading->progress = std::move(progress);
    reading->done = std::move(done);
    readPass(controller, ids, reading, CVDBCore::saveFailures().waiting);
    return true;
}

void rebuildAfterSetAsideWhileRunning(const std::shared_ptr<CVDBController>& controller) {
    if (!controller || !controller->rebuildingFromMessageFiles()) return;
    // The cache's records hold what the damaged file held for them, and the changes it refused: they
    // go into the new file as they are, and the rebuild reads the files of the others.
    std::vector<CorvaneDataRef> records;
    if (const auto table = CVDataLibrary::allTagsByLibraryID()) {
        for (const auto& [idText, entry] : *table) {
            // A digest-only entry becomes its record (a row without tags).
            CorvaneDataRef record =
                entry.record ? entry.record : CVDataLibrary::tagDataForMessageWithLibraryID(CVullValue(idText));
            if (!record || record->libraryID() == 0 || (record->internalFlags() & kCVInternalFlag_rereadFromFile))
                continue;
            record->addInternalFlag(kCVInternalFlag_saveToDatabase);
            records.push_back(std::move(record));
        }
    }
    CVLogAlways("Corvane database: saving the tags of %zu messages held in memory into the new file", records.size());
    CVDBCore::saveTags(*controller, records, false);
    CVDBCore::saveRetries(*controller);
    if (const auto rebuild = CVDatabaseServicesSlot().get()->rebuildFromMessageFiles)
        rebuild();
    else
        rebuildFromMessageFiles(controller, {}, {});
}

void cacheAllTags(const std::shared_ptr<CVDBController>& controller) {
    if (!CVDefaults::sharedDefaults().boolForKey("reindexTickleDates")) return;
    ns::DispatchQueue::global(ns::DispatchPriority::Default)->async([controller] {
        rebuildTickleInformation(*controller);
    });
}

std::size_t rebuildTickleInformation(CVDBController& controller) {
    auto table = CVDataLibrary::allTagsByLibraryID();
    if (!table) return 0;
    std::size_t queued = 0;
    auto shared = controller.shared_from_this();
    for (const auto& [idText, entry] : *table) {
        CorvaneDataRef record = entry.record;
        if (!record) continue;
        const auto due = record->tickleDate();
        const auto tasks = record->tasks().value_or(CVCalendarItemList{});
        const auto events = record->events().value_or(CVCalendarItemList{});
        if (!due && tasks.empty() && events.empty()) continue;
        const std::string libraryText = idText;
        const int64_t libraryID = static_cast<int64_t>(std::stoull(libraryText));
        bool ok = controller.queueWrite([shared, libraryText, libraryID, due, tasks, events] {
            CVLogAlways("reindex Tickles for %s  DueDate: %s Events count: %ld Task Count:%ld", libraryText.c_str(),
                        due ? ns::formatDate(*due, "yyyy-MM-dd HH:mm:ss Z").c_str() : "(null)",
                        static_cast<long>(events.size()), static_cast<long>(tasks.size()));
            auto database = shared->mainDatabase();
            if (!database) return;
            const ns::Array parameter{ns::Value(libraryID)};
            database->executeUpdate("BEGIN TRANSACTION");
            database->executeUpdate("delete From DueDates where libraryID = ?", parameter);
            database->executeUpdate("delete From ICalUids where libraryID = ?", parameter);
            if (due) shared->_insertDueDate(ns::Value(*due), libraryID, "DueDates");
            shared->_insertICalTasks(tasks, libraryID, "ICalUids");
            shared->_insertICalEvents(events, libraryID, "ICalUids");
            database->executeUpdate("COMMIT TRANSACTION");
        });
        if (ok) ++queued;
    }
    return queued;
}

std::set<std::string> hostLibraryIdStrings() {
    const auto hostIds = CVDatabaseServicesSlot().get()->hostLibraryIds;
    return hostIds ? hostIds() : envelopeIndexLibraryIDs();
}

void fetchMissingGmailIds(CVDBController& controller) {
    const auto source = CVDatabaseServicesSlot().get()->gmailMailboxes;
    if (!source) return;
    auto shared = controller.shared_from_this();
    for (const auto& mailbox : source()) {
        if (mailbox.url.empty() || mailbox.uidByLibraryID.empty()) continue;
        std::vector<std::string> ids;
        for (const auto& entry : mailbox.uidByLibraryID) ids.push_back(entry.first);
        for (const auto& chunk : chunks(ids, kCVGmailFetchChunkSize)) {
            const std::string sql = "select libraryID from tagdata where GMailMsgID = 0 and libraryID in (" +
                                    CVDBCore::CVSQLIdList(chunk, "Gmail id fetch") + ")";
            auto operation = CVDBReadOperation::readOperationWithBlock([shared, sql, mailbox] {
                auto database = shared->mainDatabase();
                if (!database) return;
                std::map<std::string, std::string> wanted;
                auto rows = database->executeQuery(sql);
                for (const auto& row : *rows) {
                    const std::string id = std::to_string(static_cast<uint64_t>(row->longForColumnIndex(0)));
                    auto uid = mailbox.uidByLibraryID.find(id);
                    if (uid != mailbox.uidByLibraryID.end()) wanted[id] = uid->second;
                }
                if (!wanted.empty() && mailbox.fetchGmailIDs) mailbox.fetchGmailIDs(wanted);
            });
            controller.addOperation(operation);
        }
    }
}

bool fixDateJsonBug(CVDBController& controller) {
    auto shared = controller.shared_from_this();
    return controller.queueWrite([shared] {
        auto database = shared->mainDatabase();
        if (!database) return;
        auto rows = database->executeQuery("select rowid,date,libraryID from dueDates where date like '@%@'");
        for (const auto& row : *rows) {
            std::string text = row->stringForColumnIndex(1);
            text = text.substr(1, text.size() >= 2 ? text.size() - 2 : 0);
            auto date = ns::parseDate(text, "yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX", "");
            if (!date) {
                CVLogAlways("%s", ("Due date text " + row->stringForColumnIndex(1) + " of libraryID " +
                                   row->stringForColumnIndex(2) + " is not a date; left as it is")
                                      .c_str());
                continue;
            }
            database->executeUpdate("update dueDates set date = ? where rowid = ?",
                                    {ns::Value(ns::Date{std::floor(date->seconds)}), row->longForColumnIndex(0)});
        }
    });
}

}  // namespace CVDBMaintenance
