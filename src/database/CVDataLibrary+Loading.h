#pragma once
// Filling the tag cache from the two places where tags live on disk.
//
// Batch loads read the tag database rows of given library ids or Gmail message ids and turn them
// into tag records; each runs as one read operation (very high priority) on the database operation
// queue, one statement for all ids (plus one for the other stored copies of their Gmail
// messages), and reports through its completion and "CorvaneWereLoadedForMessages"
// {"messageIdSet": CVIndexSet object of library ids}. A row whose tags give no dictionary and that
// has no Gmail id leaves a digest-only entry; requested ids without a row get placeholders (flags
// 8 and 32), which queue a message-file scan.
//
// The message-file scan reads the tags kept in message files for ids whose cached record is a
// placeholder (or missing): batches of 100 ids, one operation each on the scan queue at the
// request's priority; what it finds is saved through the save path and replaces the placeholders
// the cache holds for those ids; at high priority (4) it also goes into the cache for ids the cache
// has no entry for. At normal priority (0) every message is followed by a 2 ms pause so background
// scans do not crowd the host; a reading during which reads are refused (CVScanObserver::readers)
// does not pause. Every 25th and the last batch ask for a recount of the tag mailboxes, except in
// such a reading, which asks once at its end.
//
// Install with CVInstallTagLoading: it plugs the loads into the cache's miss path and scan queue
// and gives the tag records the message-file reader.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "src/database/CVDBController.h"
#include "src/tagdata/CorvaneData.h"

// Scan priorities (the operation-queue scale).
inline constexpr int64_t kCVScanPriorityNormal = 0;
inline constexpr int64_t kCVScanPriorityHigh = 4;
inline constexpr int64_t kCVScanPriorityVeryHigh = 8;
// Ids per scan batch; every this many batches the tag mailboxes are recounted.
inline constexpr std::size_t kCVScanBatchSize = 100;
inline constexpr std::size_t kCVScanRecountEvery = 25;
// Ids per batch of a reading that reads on many threads (CVScanObserver::readers).
inline constexpr std::size_t kCVReadingBatchSize = 500;

using CVIdSet = std::set<std::string>;

// ---- Cache-level loads (class operations of the tag cache) ------------------------------------
namespace CVDataLibraryLoading {

using Completion = std::function<void(const CVIdSet& ids)>;

// Loads the ids that have no cache entry. Completes at once on the calling thread (posting
// nothing) when all are known; else, once the load has run, with the known ids plus the loaded
// ones on the load's thread, then posts "CorvaneWereLoadedForMessages" there. Without a database
// the completion gets the known ids and nothing is posted.
void loadTagsForLibraryIds(const std::vector<std::string>& libraryIDs, Completion completion = {});
// The same for the messages' messageID texts.
void loadTagsForMessages(const mail::MessageList& messages, Completion completion = {});
// Loads the Gmail ids that have no Gmail-map entry; the completion gets the known Gmail-id texts
// together with the library-id texts the load returned.
void loadTagsForGmailMessageIds(const std::vector<std::string>& gmailIDs, Completion completion = {});

}  // namespace CVDataLibraryLoading

// ---- Database-level loads and the scan (of the database controller) ---------------------------
namespace CVDBCore {

// Completion of a database load: the library-id texts of the load result, or none without a
// database. Runs on the read operation's thread.
using LoadCompletion = std::function<void(const std::optional<CVIdSet>& loaded)>;

// Queues one read operation and returns at once. Ids that are not canonical decimal library ids
// are dropped and logged.
void loadTagsForMessagesWithIds(CVDBController& controller, const CVIdSet& libraryIDs, LoadCompletion completion);
void loadTagsForMessagesWithGmailIds(CVDBController& controller, const CVIdSet& gmailIDs, LoadCompletion completion);
// A record of a database row: none when the JSON gives no dictionary ("", "{}", unparseable) and
// the Gmail id is 0; an empty dictionary when it gives none but there is a Gmail id.
CorvaneDataRef tagDataFromJson(const std::string& json, uint64_t libraryID, uint64_t gmailID);

// Queues the scan of the ids' message files in batches and returns at once.
void scanTagsDataForLibraryIdStrings(CVDBController& controller, const std::vector<std::string>& libraryIDs,
                                     int64_t priority);
// What a scan tells beyond its saves: after each batch the ids looked at so far of all ids (on the
// scan queue's thread), and once every batch has run, `finished` as a write operation queued after
// the last batch's saves (so it runs once they are done, whatever became of them).
// A reading that keeps reads refused until it ends (a new file's first reading, a rebuild) sets
// `readers`: its batches (a twentieth of its ids, within kCVScanBatchSize and kCVReadingBatchSize)
// read their files on that many threads (the rebuild
// tool's reader pool) and never pause, whatever the priority.
struct CVScanObserver {
    std::function<void(std::size_t done, std::size_t total)> progress;
    std::function<void()> finished;
    int readers = 0;
};
void scanTagsDataForLibraryIdStrings(CVDBController& controller, const std::vector<std::string>& libraryIDs,
                                     int64_t priority, CVScanObserver observer);

// The run number of the latest scan request (grows by one per request that has ids).
int64_t currentScanRun();

}  // namespace CVDBCore

// ---- What the loads need of other subsystems --------------------------------------------------
// The host library's message-file paths and the count engine's recount come from the database
// services table (emlxPaths, recountAllTagMailboxes).
// Asks the count engine for its recount of every tag mailbox (nothing when none is installed); the
// imports of whole files use it.
void CVRecountAllTagMailboxes();
// The same, returning once every mailbox is counted or after `seconds` (false then): the end of a
// reading of the message files, after which the counts are answered again.
bool CVRecountAllTagMailboxesAndWait(double seconds);

// Plugs the loads into the tag cache (its miss path and its scan queue: the database services
// table's load members) on the given controller (none: the shared one, asked at each use), and
// installs the cache as the records' tag store (CVDataLibrary::install). CVUninstallTagLoading()
// undoes both, putting back the tables as they were.
void CVInstallTagLoading(std::shared_ptr<CVDBController> controller = nullptr);
void CVUninstallTagLoading();
