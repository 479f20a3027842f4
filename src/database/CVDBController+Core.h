#pragma once
// The reads, writes and searches of the tag database controller. They act on one controller (its
// main connection, its operation queue and its two index caches); every statement runs inside an
// operation of that queue.
//
// Save path (saveTags): on the caller's thread each record due for the database loses its database
// mark and is snapshotted (MKTagData); records due for their message file add their host message.
// Each batch of at most 26 snapshots becomes one write operation and one transaction: the stored
// rows of the batch are read with one query, unchanged rows are skipped, changed rows are written
// with one INSERT OR REPLACE and only the secondary tables of changed tag keys are rewritten. After
// the commit the tag cache marks the records as in the database and announces the change, the
// completion gets the saved snapshots, records due for the server ask their message to save to its
// store, and the host library is told that the file list's messages changed.
//
// Rules beyond the plain road:
//   - without an open database nothing counts as saved: records keep their database mark and no
//     notice claims a save;
//   - a row whose values the table refuses (a constraint, a value too big) is refused alone: the
//     record stays out of later saves until its tags change again, and the others are written;
//   - every statement of a group's transaction is checked: an error of the database as a whole rolls
//     the group back, no file is written from its records meanwhile and no notice claims a save.
//     When the error may pass (no space, no write access, a busy file, an I/O error) its records
//     keep their marks and are saved again with the next save (a scan's records after it, still
//     giving way to rows written since the scan looked); otherwise (a damaged page) the group goes
//     again one record per transaction, and the record that meets the error is refused alone;
//   - when the follow-up date or the linked items change, the record's DueDates and ICalUids rows
//     are deleted and written again together, so no stale or doubled due date stays;
//   - lists of library or Gmail ids are written into SQL only as parsed unsigned numbers.
//
// Searches answer index sets of library ids. Queries wait for their read operation and so must not
// be called from inside an operation of the database queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "src/foundation/CVIndexSet.h"
#include "src/database/CVDBController.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/MKTagData.h"

inline constexpr const char* kCorvaneSuggestionTagsDidChange = "CorvaneSuggestionTagsDidChange";
inline constexpr const char* kCVTagsWereSavedToCVLibraryFlag = "TagsWereSavedToCVLibrary";
// At most this many rows per batch. Batches queued while the database is busy with earlier writes,
// and with no other write queued between them, share one write operation and one transaction.
inline constexpr std::size_t kCVSaveBatchSize = 26;

// Follow-up group keys.
inline constexpr const char* kCVTickleGroupPastDue = "PastDue";
inline constexpr const char* kCVTickleGroupToday = "Today";
inline constexpr const char* kCVTickleGroupUpcoming = "Upcoming";
inline constexpr const char* kCVTickleGroupFuture = "Future";

namespace CVDBCore {

// ---- Save path ----------------------------------------------------------------------------------
using SaveCompletion = std::function<void(const std::vector<std::shared_ptr<MKTagData>>& saved)>;

// Always true. An empty list calls the completion at once with an empty list.
bool saveTags(CVDBController& controller, const std::vector<CorvaneDataRef>& records, bool notify,
              SaveCompletion completion = {});
// A scan of message files saves the file's view of each message as of the moment it looked at the
// tag cache. beginScanWatch, called before that look, answers the moment and watches the rows
// written from then on; saveScannedTags saves with notify like saveTags, except that a row written
// since that moment is not overwritten: when it was written from a placeholder (a record that had
// not read its file) the file gives the tags the row lacks, otherwise the row stays as it is. It
// ends the watch once its writes are done; endScanWatch ends a watch that saves nothing.
uint64_t beginScanWatch();
void endScanWatch();
// Rows deleted (their messages gone, or their rows moved to new library ids): a scan that looked
// before gives way to the deletion as to a write, so no row comes back for an id that is gone.
void noteRowsDeleted(const LanyxIndexSet& libraryIDs);
// Runs each(i) for every i below count, on any threads, and returns once all have run.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& each)>;
// With `parallel`, the rows' values of the records are made through it (a reading's large batch).
void saveScannedTags(CVDBController& controller, const std::vector<CorvaneDataRef>& records, uint64_t viewedAt,
                     SaveCompletion completion, const ParallelFor& parallel = {});
// Saves again, now, the records whose save could not be committed (they go with any later save
// anyway).
void saveRetries(CVDBController& controller);
// Whether a record whose save could not be committed still waits for a later one.
bool savesWaitingForRetry();
// Whether a record was refused alone and has not been saved since; SQLite's words for why the
// record's change was refused (none when it was not, or was saved since).
bool savesRefused();
std::optional<std::string> saveRefusal(const CorvaneData& record);
// Logs each change still waiting or refused (the message, the cause, the tags): at the quit,
// after the database closed, these are lost.
void logUnsavedChanges();
// How many saves could not be committed so far (groups refused, records refused alone), and
// SQLite's words for the last cause.
struct SaveFailures {
    uint64_t count = 0;
    std::string lastCause;
    // Of them, the saves refused for a cause that may pass (no space, no write access): their
    // records wait for a later save.
    uint64_t waiting = 0;
};
SaveFailures saveFailures();
// saveTags of one record with notify; false for none.
bool saveTagData(CVDBController& controller, const CorvaneDataRef& record);
// saveTagData of a record whose row replaces the row of `replacedLibraryID`: once the record's row
// is written (or found unchanged), that row is deleted in the same transaction. When the record's
// row cannot be written, the other row stays.
bool saveTagDataReplacingRow(CVDBController& controller, const CorvaneDataRef& record, uint64_t replacedLibraryID);

// While a GatheredSaves lives on a thread, the plain saves made there (saveTags with notify and no
// completion, saveTagData) still snapshot their records at once, but leave a batch that is not yet
// full to the saves that follow: saves of one record each then share write operations and
// transactions of up to 26 rows. What is left is queued when the outermost scope ends, and before
// any other write that the thread queues on the same controller meanwhile, so the writes keep
// their order. The scope's thread must not wait for the database's writes while it lives.
class GatheredSaves {
public:
    GatheredSaves();
    ~GatheredSaves();
    GatheredSaves(const GatheredSaves&) = delete;
    GatheredSaves& operator=(const GatheredSaves&) = delete;
};
// Called by the controller before it queues a write: the gathered saves go first.
void flushGatheredSavesBeforeWrite(const CVDBController& controller);

// The long tag keys whose values differ between the two tag dictionaries (missing on one side
// counts as different).
std::set<std::string> changedKeys(const ns::Dictionary& previous, const ns::Dictionary& current);
// Rewrites the secondary tables of the changed keys, inside the caller's transaction; false at the
// first statement that failed (the connection holds its error). `noRowsBefore`: the id has no
// secondary rows to delete first (its tag row is new in a file whose secondary rows only ever came
// with their tag rows, and went with them).
bool _updateSecondaryTablesWithTagData(CVDBController& controller, const MKTagData& snapshot, int64_t libraryID,
                                       int64_t gmailID, const std::set<std::string>& changedKeys,
                                       bool noRowsBefore = false);

// Deletion of tagdata rows (the schema's trigger takes the secondary rows with them).
bool removeTagDataForMessages(CVDBController& controller, const mail::MessageList& messages);
bool removeTagRecordForLibraryIndexes(CVDBController& controller, const LanyxIndexSet& libraryIDs);
bool removeTagRecordForLibraryID(CVDBController& controller, uint64_t libraryID);
void waitUntilAllOperationsAreFinished(CVDBController& controller);

// ---- Pending message-file updates -----------------------------------------------------------------
// A record saved with its file update due keeps that mark in the database (in the save's own
// transaction) until the update has rewritten the file, so an update a kill cut off is not
// forgotten. The library ids marked (read and waited for; empty without a database), and the
// removal of one mark (queued as a write, after the saves queued before it). With the tags the file
// was written with (storedTagsText of the record then), the mark goes only while the row holds the
// same: a file written from sets not yet committed, or before a later commit, keeps its update
// pending, so that after a kill the next start writes it again from the committed row.
std::vector<uint64_t> pendingFileUpdateIDs(CVDBController& controller);
void clearPendingFileUpdate(CVDBController& controller, uint64_t libraryID,
                            std::optional<std::string> writtenTags = std::nullopt);
// The record's tags as its row stores them ("" for none).
std::string storedTagsText(const CorvaneData& record);
// Whether a message file may be written from the record's tags: those its row holds, or any when
// the tag cache saves into no database (nothing for the file to be ahead of).
bool fileMayTakeTagsOf(const CorvaneData& record);

// ---- Id lists in SQL ------------------------------------------------------------------------------
// Comma list of the texts that read wholly as unsigned 64-bit decimal numbers; every other text is
// dropped and logged (with `context`).
std::string CVSQLIdList(const std::vector<std::string>& ids, const char* context);

// ---- Searches -------------------------------------------------------------------------------------
enum CVMatchOptions : uint64_t {
    kCVMatchEquals = 0,
    kCVMatchContains = 1,
    kCVMatchBeginsWith = 2,
    kCVMatchEndsWith = 3,
    kCVMatchAny = 4,
};

// Upper-cased keyword or Gmail label → library ids; kept as the keyword cache. None without a
// database.
CVDBController::IndexCache messageIndexesByKeywords(CVDBController& controller);
// Upper-cased project → library ids; kept as the project cache. Empty without a database.
CVDBController::IndexCache messageIndexesByProjects(CVDBController& controller);
// Equals answers the key's own set or none; other options the union of the matching keys' sets
// (an option above 4 matches nothing). An empty text gives an empty set.
std::optional<LanyxIndexSet> messageIndexesWithKeyword(CVDBController& controller, const std::string& keyword,
                                                       uint64_t options);
// The same answers as index sets, made without copying a key's set first.
std::optional<CVIndexSet> messageIndexSetWithKeyword(CVDBController& controller, const std::string& keyword,
                                                     uint64_t options);
std::optional<CVIndexSet> messageIndexSetWithProject(CVDBController& controller, const std::string& project,
                                                     uint64_t options);
std::optional<LanyxIndexSet> messageIndexesWithoutKeyword(CVDBController& controller, const std::string& keyword);
std::optional<LanyxIndexSet> messageIndexesWithNoKeywords(CVDBController& controller);
std::optional<LanyxIndexSet> messageIndexesWithProject(CVDBController& controller, const std::string& project,
                                                       uint64_t options);
std::optional<LanyxIndexSet> messageIndexesWithoutProject(CVDBController& controller, const std::string& project);
LanyxIndexSet messageIndexesWithNoProject(CVDBController& controller);
LanyxIndexSet messageIndexesWithCalendarItems(CVDBController& controller);
LanyxIndexSet messageIndexesWithGmailLabel(CVDBController& controller, const std::string& label);
std::optional<LanyxIndexSet> allLibraryIndexes(CVDBController& controller);
// Runs criterion-built SQL: exactly one read-only statement (checked by SQLite) with its
// parameters bound in order, answering the first column's integers. Anything else is refused and
// logged, answering an empty set.
LanyxIndexSet messageIndexesMatchingQueryString(CVDBController& controller, const std::string& sql,
                                                const ns::Array& parameters = {}, bool cacheQuery = false);
// The same answer as an index set.
CVIndexSet messageIndexSetMatchingQueryString(CVDBController& controller, const std::string& sql,
                                              const ns::Array& parameters = {}, bool cacheQuery = false);
// {"PastDue", "Today", "Upcoming", "Future"} from every DueDates row, in local time; no keys
// without a database.
std::map<std::string, LanyxIndexSet> messageIndexesByTickleDateGroups(CVDBController& controller);

// Lists (empty without a database).
std::vector<std::string> allKeywords(CVDBController& controller);
std::vector<std::string> allGmailLabels(CVDBController& controller);
std::vector<std::string> allProjects(CVDBController& controller);
std::vector<std::string> allNotes(CVDBController& controller);

// Single records.
std::string jsonDataForLibraryID(CVDBController& controller, uint64_t libraryID);  // "{}" when none
std::optional<ns::Dictionary> tagDictionaryForLibraryID(CVDBController& controller, uint64_t libraryID);
std::vector<mail::LibraryMessageRef> messagesWithCalItemWithUID(CVDBController& controller, const std::string& uid);
// All library ids as texts, kept in the calling thread's dictionary under "CVcachedLibraryIDs".
std::vector<std::string> allLibraryIDs(CVDBController& controller);
void clearThreadTagCache(const std::string& key);

// Replaces the stored Gmail labels of the given Gmail ids (queued; does not wait) and drops the
// keyword cache once written.
void setLabelsByGmailMsgId(CVDBController& controller, const std::map<std::string, std::vector<std::string>>& labels);

}  // namespace CVDBCore
