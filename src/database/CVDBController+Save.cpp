// The save path of tag records into the tag database, and the deletion of their rows.
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVDatabaseServices.h"
#include "src/database/CVFullDiskLog.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/tagdata/CVTagForms.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

constexpr const char* kInsertRow =
    "INSERT OR REPLACE INTO TagData (LibraryID,tags,priority,notes,messageID,CorvaneID,GMailMsgID) "
    "VALUES (?,?,?,?,?,?,?)";

// The rows a batch replaces, by the batch's library ids (a JSON array): the library id, the written
// columns as kRowColumns lists them, then whether serverTagState is NULL. Each column is read with
// its own type straight from the statement. A batch of one message (a scripted line's) looks its
// row up by its key: the list form builds a table of the ids first, for one id as for many.
#define CV_PREVIOUS_ROW_COLUMNS \
    "select libraryid,tags,priority,notes,messageID,CorvaneID,GMailMsgID,serverTagState is null from tagdata where "
constexpr const char* kPreviousRows = CV_PREVIOUS_ROW_COLUMNS "libraryID in (select value from json_each(?))";
constexpr const char* kPreviousRow = CV_PREVIOUS_ROW_COLUMNS "libraryID = ?";
#undef CV_PREVIOUS_ROW_COLUMNS

// The columns kInsertRow writes after the library id, in its order; `text` for those where a text
// value is stored as it is (the others hold integers).
struct RowColumn {
    const char* name;
    bool text;
};
constexpr RowColumn kRowColumns[] = {{"tags", true},      {"priority", false}, {"notes", true},
                                     {"messageID", true}, {"CorvaneID", true}, {"GMailMsgID", false}};
constexpr std::size_t kRowColumnCount = std::size(kRowColumns);

// A column as a row holds it: SQLite's type of its value (0 when not known), its bytes when text,
// its value when an integer.
struct StoredValue {
    int type = 0;
    std::string text;
    int64_t integer = 0;
};

// A row of tagdata as the transaction leaves it so far.
struct StoredRow {
    std::array<StoredValue, kRowColumnCount> columns;
    bool serverTagStateIsNull = true;
};

// Whether writing `value` into a column would leave it as it is. Text is compared byte for byte,
// as SQLite stores it.
bool holdsAlready(const StoredValue& stored, const ns::Value& value, bool textColumn) {
    if (value.isNull()) return stored.type == SQLITE_NULL;
    if (textColumn && value.isString()) return stored.type == SQLITE_TEXT && stored.text == value.asString();
    if (!textColumn && value.isInteger()) return stored.type == SQLITE_INTEGER && stored.integer == value.asInteger();
    return false;
}

StoredValue storedForm(const ns::Value& value, bool textColumn) {
    if (value.isNull()) return {SQLITE_NULL, {}, 0};
    if (textColumn && value.isString()) return {SQLITE_TEXT, value.asString(), 0};
    if (!textColumn && value.isInteger()) return {SQLITE_INTEGER, {}, value.asInteger()};
    return {};
}

// The column of the statement's current row as it is stored.
StoredValue storedColumn(sqlite3_stmt* statement, int column) {
    StoredValue value;
    value.type = sqlite3_column_type(statement, column);
    if (value.type == SQLITE_INTEGER) {
        value.integer = sqlite3_column_int64(statement, column);
    } else if (value.type == SQLITE_TEXT) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        if (bytes) value.text.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    return value;
}

// Writes the row of kInsertRow's `parameters`. A row the transaction holds already is updated in
// the columns whose values differ, so the indexes of the others are not touched; it ends as the
// whole replacement would leave it, serverTagState back to NULL included. `sql` is the statement
// run, or "" when none was needed.
bool writeRow(LanyxDatabase& db, std::map<int64_t, StoredRow>& rows, int64_t libraryID, const ns::Array& parameters,
              std::string& sql) {
    sql.clear();
    bool written = false;
    auto row = rows.find(libraryID);
    if (row != rows.end()) {
        std::string sets;
        ns::Array values;
        for (std::size_t c = 0; c < kRowColumnCount; ++c) {
            if (holdsAlready(row->second.columns[c], parameters[c + 1], kRowColumns[c].text)) continue;
            sets += std::string(sets.empty() ? "" : ",") + kRowColumns[c].name + "=?";
            values.push_back(parameters[c + 1]);
        }
        if (!row->second.serverTagStateIsNull) sets += std::string(sets.empty() ? "" : ",") + "serverTagState=NULL";
        if (sets.empty()) return true;
        values.push_back(ns::Value(libraryID));
        sql = "UPDATE tagdata SET " + sets + " WHERE LibraryID=?";
        if (!db.executeUpdate(sql, values, true)) return false;
        // A row that is not there after all is inserted whole.
        written = db.changedRowCount() > 0;
    }
    if (!written) {
        sql = kInsertRow;
        if (!db.executeUpdate(kInsertRow, parameters, true)) return false;
    }
    StoredRow& stored = rows[libraryID];
    for (std::size_t c = 0; c < kRowColumnCount; ++c)
        stored.columns[c] = storedForm(parameters[c + 1], kRowColumns[c].text);
    stored.serverTagStateIsNull = true;
    return true;
}

// Records whose row could not be written or committed; they join the next save. One entry per
// record, however often its save fails, so a long spell without space keeps no more than the
// records waiting. A scan's record keeps the moment its scan looked at the cache: saved again, it
// still gives way to any row written since (an answered change, an import), and the row writes
// stay watched while it waits.
struct Retry {
    std::weak_ptr<CorvaneData> record;
    std::optional<uint64_t> viewedAt;  // a scan's record: when its scan looked
};
std::mutex gRetryLock;
std::unordered_map<const CorvaneData*, Retry> gRetry;
bool gRetriesWatch = false;  // the waiting scan records hold a watch of the row writes
// Records refused alone (a damaged page under their row, a value the table does not take): they
// stay out of later saves, so they fail no other record's, until their tags change again. Each
// keeps SQLite's words for why.
struct Refusal {
    std::weak_ptr<CorvaneData> record;
    std::string cause;
};
std::unordered_map<const CorvaneData*, Refusal> gRefused;
// Records taken out of gRetry and not yet settled: held by the save that took them until it has
// queued them, and by each write they were placed in until that write ends (committed, refused and
// back in gRetry, or refused alone). Without them a command's wait that looks while a retry is on
// its way would find nothing waiting and answer ok for a change not saved.
std::unordered_map<const CorvaneData*, std::pair<std::weak_ptr<CorvaneData>, int>> gRetriesOnTheirWay;
// Changes made on a message whose file could not be read (its tags not known): they wait for the
// file, out of the saves, and go again with every retry, which reads the file first.
std::unordered_map<const CorvaneData*, std::weak_ptr<CorvaneData>> gWaitingForFile;

void holdScanWatch();
void releaseScanWatch();
void noteSaveFailure(const std::string& cause, bool waits);

void waitForReadableFile(const CorvaneDataRef& record, const std::string& cause) {
    noteSaveFailure(cause, false);
    std::lock_guard guard(gRetryLock);
    gWaitingForFile[record.get()] = record;
}

std::vector<CorvaneDataRef> takeWaitingForFile() {
    std::lock_guard guard(gRetryLock);
    std::vector<CorvaneDataRef> out;
    for (const auto& [key, weak] : gWaitingForFile)
        if (auto record = weak.lock(); record && record->libraryID() != 0) out.push_back(record);
    gWaitingForFile.clear();
    return out;
}

void retryLater(const std::weak_ptr<CorvaneData>& weak, std::optional<uint64_t> viewedAt = std::nullopt) {
    auto record = weak.lock();
    if (!record) return;
    record->addInternalFlag(kCVInternalFlag_saveToDatabase);
    std::lock_guard guard(gRetryLock);
    gRefused.erase(record.get());
    auto [entry, added] = gRetry.try_emplace(record.get(), Retry{weak, viewedAt});
    if (!added && entry->second.record.expired())
        entry->second = Retry{weak, viewedAt};  // a record gone since, whose place this one took
    else if (!added && !viewedAt)
        entry->second.viewedAt.reset();  // a plain save holds what was set after any scan looked
    if (entry->second.viewedAt && !gRetriesWatch) {
        gRetriesWatch = true;
        holdScanWatch();
    }
}

// The record's change cannot be saved at all: it leaves the saves until its tags change again.
void refuseAlone(const std::weak_ptr<CorvaneData>& weak, const std::string& cause) {
    auto record = weak.lock();
    if (!record) return;
    CVLogAlways("CVDB Err: the tag change of message %llu is not saved and not tried again: %s",
                static_cast<unsigned long long>(record->libraryID()), cause.c_str());
    noteSaveFailure(cause, false);
    std::lock_guard guard(gRetryLock);
    gRetry.erase(record.get());
    gRefused[record.get()] = {weak, cause};
}

// Committed: whatever the record's earlier saves met is over.
void noteSaved(const CorvaneData* record) {
    std::lock_guard guard(gRetryLock);
    gRefused.erase(record);
}

void holdOnTheirWay(const CorvaneDataRef& record) {
    auto& [weak, holds] = gRetriesOnTheirWay[record.get()];
    if (holds == 0 || weak.expired()) weak = record;
    ++holds;
}

void releaseOnTheirWay(const CorvaneData* record) {
    auto held = gRetriesOnTheirWay.find(record);
    if (held != gRetriesOnTheirWay.end() && --held->second.second <= 0) gRetriesOnTheirWay.erase(held);
}

// The records waiting for a save: the plain ones, the scans' by the moment their scan looked, and
// whether they held a watch of the row writes (now the taker's to end).
struct Retries {
    std::vector<CorvaneDataRef> plain;
    std::map<uint64_t, std::vector<CorvaneDataRef>> scanned;
    bool watched = false;
};

Retries takeRetries() {
    std::lock_guard guard(gRetryLock);
    Retries out;
    for (const auto& [key, entry] : gRetry) {
        auto record = entry.record.lock();
        // A record the cache has let go of (library id 0) has nothing left to save.
        if (!record || record->libraryID() == 0) continue;
        if (entry.viewedAt)
            out.scanned[*entry.viewedAt].push_back(record);
        else
            out.plain.push_back(record);
        holdOnTheirWay(record);
    }
    gRetry.clear();
    out.watched = gRetriesWatch;
    gRetriesWatch = false;
    return out;
}

// The taker of `retries` has queued them: from now on only the writes they were placed in hold them.
void releaseTaken(const Retries& retries) {
    if (retries.plain.empty() && retries.scanned.empty()) return;
    std::lock_guard guard(gRetryLock);
    for (const auto& record : retries.plain) releaseOnTheirWay(record.get());
    for (const auto& [viewedAt, records] : retries.scanned)
        for (const auto& record : records) releaseOnTheirWay(record.get());
}

// The grouped saves that could not be committed so far, and SQLite's words for the last cause.
std::mutex gFailureLock;
uint64_t gFailedGroups = 0;
uint64_t gWaitingGroups = 0;
std::string gLastFailure;

// Whether a failure of the database may pass (no space, no write access for now, a busy or locked
// file, an I/O error, too little memory): what it refused waits for a later save. Any other (a
// damaged page, a value or statement the file does not take) refuses the same records again.
bool passingFailure(int code) {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_NOMEM:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_INTERRUPT:
        case SQLITE_PROTOCOL:
        case SQLITE_NOLFS:
        case SQLITE_AUTH:
        case SQLITE_ABORT:
        case SQLITE_SCHEMA:
            return true;
        default:
            return false;
    }
}

// A statement's failure inside a grouped save. An error of the database as a whole (no space, no
// write access, a damaged or busy file, an I/O error) fails the whole transaction: SQLite may have
// rolled it back already, and a statement after that would commit on its own. An error of one
// statement's values (a constraint, a value too big) leaves the others as they are.
struct GroupFailure {
    int code = 0;
    std::string message;
    explicit operator bool() const { return code != 0; }

    // After a statement that answered an error: true when it fails the transaction (then noted).
    bool note(LanyxDatabase& db) {
        const int failed = db.lastErrorCode();
        switch (failed & 0xff) {
            case SQLITE_OK:
            case SQLITE_ROW:
            case SQLITE_DONE:
            case SQLITE_CONSTRAINT:
            case SQLITE_TOOBIG:
            case SQLITE_MISMATCH:
            case SQLITE_RANGE:
                return false;
            default:
                code = failed;
                message = db.lastErrorMessage().value_or(sqlite3_errstr(failed));
                return true;
        }
    }
};

// The rows written while a scan of message files is under way. A scan's record is the file's view
// as of the moment the scan looked at the cache; a row written after that moment holds a change
// made since (an answered tag change), which the file's older view must not overwrite.
struct RowWrite {
    uint64_t number = 0;           // the write's place in the order of all row writes
    bool fromPlaceholder = false;  // written from a record that had not read its message file
};
std::mutex gWriteLogLock;
uint64_t gRowWrites = 0;                           // rows written so far
int gScansWatching = 0;                            // scans whose records are still to be written
std::unordered_map<int64_t, RowWrite> gLastWrite;  // kept only while a scan watches
// The notes the group being committed replaced (none: the id had none), in order: a group rolled
// back wrote no row, and its notes give way to what was there, or a scan's record waiting for a
// later save would give way to a row never written.
using GroupWrites = std::vector<std::pair<int64_t, std::optional<RowWrite>>>;
GroupWrites* gGroupWrites = nullptr;

void noteRowWritten(int64_t libraryID, bool fromPlaceholder) {
    std::lock_guard guard(gWriteLogLock);
    ++gRowWrites;
    if (gScansWatching == 0) return;
    auto [it, added] = gLastWrite.try_emplace(libraryID);
    if (gGroupWrites) gGroupWrites->emplace_back(libraryID, added ? std::nullopt : std::optional(it->second));
    it->second = {gRowWrites, fromPlaceholder};
}

// Notes the row writes of the group committed from now on, until groupEnded.
void groupBegins(GroupWrites& writes) {
    std::lock_guard guard(gWriteLogLock);
    gGroupWrites = &writes;
}

void groupEnded(GroupWrites& writes, bool rolledBack) {
    std::lock_guard guard(gWriteLogLock);
    if (gGroupWrites == &writes) gGroupWrites = nullptr;
    if (!rolledBack || gScansWatching == 0) return;
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
        if (it->second)
            gLastWrite[it->first] = *it->second;
        else
            gLastWrite.erase(it->first);
    }
}

std::optional<RowWrite> rowWrittenAfter(int64_t libraryID, uint64_t viewedAt) {
    std::lock_guard guard(gWriteLogLock);
    auto it = gLastWrite.find(libraryID);
    if (it == gLastWrite.end() || it->second.number <= viewedAt) return std::nullopt;
    return it->second;
}

void holdScanWatch() {
    std::lock_guard guard(gWriteLogLock);
    ++gScansWatching;
}

void releaseScanWatch() {
    std::lock_guard guard(gWriteLogLock);
    if (gScansWatching > 0 && --gScansWatching == 0) gLastWrite.clear();
}

// A snapshot's row values. They depend on the snapshot alone, so they are made on the thread that
// queues the save, while the database thread commits the batches before; the transaction then
// only compares and writes.
struct RowValues {
    ns::Dictionary current;  // the save-format dictionary: the row's text and the changed keys come from it
    std::string json;
    std::string messageID;
    std::string corvaneID;
};

// One write operation's work.
struct Batch {
    std::vector<std::shared_ptr<MKTagData>> snapshots;
    std::vector<RowValues> values;                    // the snapshots' row values, same order
    std::vector<std::weak_ptr<CorvaneData>> records;  // the snapshots' records, same order
    std::vector<int64_t> replaced;                    // the row each snapshot's row replaces (0: none), same order
    std::vector<uint64_t> tagChangeCounts;            // the records' change counts the snapshots hold, same order
    std::vector<const CorvaneData*> retried;          // the record if it was on its way from gRetry, same order
    mail::MessageList files;
    // For a scan's records: the row-write count when the scan looked at the cache.
    std::optional<uint64_t> viewedAt;
    bool empty() const { return snapshots.empty() && files.empty(); }
};

// The plain saves gathered on this thread (CVDBCore::GatheredSaves): the batch not yet full, for
// the controller it is to be written by.
struct Gathering {
    int depth = 0;
    std::shared_ptr<CVDBController> controller;
    Batch pending;
};
thread_local Gathering tlsGathering;

struct PreviousRow {
    std::string tags;
    std::string messageID;
    std::string corvaneID;
    int64_t gmailID = 0;
};

ns::Value optionalText(const std::optional<std::string>& text) { return text ? ns::Value(*text) : ns::Value(); }

// The snapshot's stored text of its save-format dictionary, as jsonRepresentationForSaveFormat
// gives it, made from the dictionary the caller already has.
std::string jsonOrEmpty(const MKTagData& snapshot, const ns::Dictionary& dictionary) {
    auto json = CVJSONText(dictionary);
    if (!json) CVLogAlways("%s", ("Error serializing json for " + snapshot.description()).c_str());
    return json && *json != "{}" ? *json : std::string();
}

RowValues rowValuesOf(const MKTagData& snapshot) {
    RowValues values;
    if (snapshot.libraryID() == 0) return values;  // never written
    values.current = snapshot.jsonDictionaryForSaveFormat(kCVSaveFormatDatabase);
    values.json = jsonOrEmpty(snapshot, values.current);
    values.messageID = CVunbracketedString(snapshot.messageIDHeader().value_or(""));
    values.corvaneID = snapshot.messageIdentifier().value_or("");
    return values;
}

// The file's record of a scan merged with the newer row of a placeholder: the placeholder's tags
// win, the file gives every tag the placeholder lacks and the message's identity, as when the scan
// takes a placeholder's edits before it saves.
std::shared_ptr<MKTagData> mergedWithNewerRow(const MKTagData& fromFile, const RowValues& values,
                                              const PreviousRow& newer) {
    ns::Dictionary tags = dictionaryWithTagJson(values.json).value_or(ns::Dictionary{});
    for (const auto& [key, value] : dictionaryWithTagJson(newer.tags).value_or(ns::Dictionary{})) tags[key] = value;
    const uint64_t gmailID =
        fromFile.gmailID() != 0 ? static_cast<uint64_t>(fromFile.gmailID()) : static_cast<uint64_t>(newer.gmailID);
    CorvaneData merged(static_cast<uint64_t>(fromFile.libraryID()), gmailID, std::nullopt, tags, std::nullopt);
    merged.setCorvaneID(values.corvaneID.empty() ? newer.corvaneID : values.corvaneID);
    auto header = fromFile.messageIDHeader();
    merged.setMessageIDHeader(header && !header->empty() ? header : std::optional<std::string>(newer.messageID));
    return std::make_shared<MKTagData>(merged);
}

// "CorvaneSuggestionTagsDidChange", coalesced: one post for any number of saves before it runs.
void queueSuggestionNotice() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    ns::RunLoop::main().performOnNextTurn([] {
        pending = false;
        ns::NotificationCenter::defaultCenter().post(kCorvaneSuggestionTagsDidChange);
    });
}

bool traceSubject(const mail::MessageRef& message) {
    std::string prefix = CVKeptStringForKey("subjectTracePrefix");
    return !prefix.empty() && message && message->subject().rfind(prefix, 0) == 0;
}

// Marks the batch's messages whose file update is due; inside the caller's transaction when it has one.
void markPendingFileUpdates(LanyxDatabase& db, const Batch& batch, GroupFailure& failure) {
    static const char* const kMark = "INSERT OR IGNORE INTO PendingFileUpdates (LibraryID) VALUES (?)";
    for (const auto& message : batch.files)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message))
            if (stored->libraryID() != 0) {
                db.executeUpdate(kMark, {ns::Value(static_cast<int64_t>(stored->libraryID()))}, true);
                if (CVDBController::logIfError(db, kMark) && failure.note(db)) return;
            }
}

// Writes the rows of a batch inside the caller's transaction; answers the snapshots written, and
// sets in `holds` the snapshots whose row holds them once the transaction commits (written, or held
// already).
std::vector<std::shared_ptr<MKTagData>> writeRows(const std::shared_ptr<CVDBController>& controller, LanyxDatabase& db,
                                                  const Batch& batch, std::vector<char>& holds, GroupFailure& failure) {
    holds.assign(batch.snapshots.size(), 0);
    std::vector<std::shared_ptr<MKTagData>> saved;
    // A file under its first reading was made new, and its secondary rows only ever came and went
    // with their tag rows: a new row has none to delete first.
    const bool newFile = controller->firstReadingOfMessageFiles();
    std::unordered_set<int64_t> rowsWritten;  // a second snapshot of an id finds the first one's rows
    std::vector<std::string> ids;
    uint64_t lastID = 0;
    for (const auto& s : batch.snapshots)
        if (s->libraryID() != 0) {
            lastID = static_cast<uint64_t>(s->libraryID());
            ids.push_back(std::to_string(lastID));
        }
    std::map<int64_t, PreviousRow> previous;
    // The rows as the writes below leave them, for writing only what differs.
    std::map<int64_t, StoredRow> stored;
    const bool byKey = ids.size() == 1 && lastID <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const std::string list = byKey ? ids.front() : CVDBCore::CVSQLIdList(ids, "saveTags");
    if (!list.empty()) {
        // More ids go in as one JSON array, so each statement is prepared once for every batch.
        const ns::Array parameters{byKey ? ns::Value(static_cast<int64_t>(lastID)) : ns::Value("[" + list + "]")};
        std::pair<int, std::string> readFailure;
        const bool ran = db.forEachRowOfKeptStatement(
            byKey ? kPreviousRow : kPreviousRows, parameters,
            [&](sqlite3_stmt* statement) {
                const int64_t id = sqlite3_column_int64(statement, 0);
                // The types first: reading a value as text may convert it, after which its type is
                // no longer the stored one.
                StoredRow& columns = stored[id];
                for (std::size_t c = 0; c < kRowColumnCount; ++c)
                    columns.columns[c] = storedColumn(statement, static_cast<int>(1 + c));
                columns.serverTagStateIsNull = sqlite3_column_int(statement, 1 + kRowColumnCount) != 0;
                previous[id] = {LanyxDatabase::textOfColumn(statement, 1), LanyxDatabase::textOfColumn(statement, 4),
                                LanyxDatabase::textOfColumn(statement, 5), sqlite3_column_int64(statement, 6)};
            },
            &readFailure);
        if (!ran) {
            CVLogAlways("CVDB Err %d: %s\nQuery:%s", readFailure.first, readFailure.second.c_str(),
                        byKey ? kPreviousRow : kPreviousRows);
            // Without the stored rows nothing can be compared: the batch waits for the next save.
            failure.code = readFailure.first != 0 ? readFailure.first : SQLITE_ERROR;
            failure.message = readFailure.second.empty() ? sqlite3_errstr(failure.code) : readFailure.second;
            return saved;
        }
    }
    // The row a snapshot's row replaces goes once that row is in place.
    auto dropReplaced = [&](std::size_t i, int64_t libraryID) {
        const int64_t old = batch.replaced[i];
        if (old == 0 || old == libraryID) return;
        CVLog("logTagDeletion", "deleting  %lld (now %lld)", static_cast<long long>(old),
              static_cast<long long>(libraryID));
        const char* sql = "delete from tagdata where LibraryID = ?";
        db.executeUpdate(sql, {ns::Value(old)}, true);
        if (CVDBController::logIfError(db, sql) && failure.note(db)) return;
        stored.erase(old);
        controller->tagRowsDeleted({static_cast<uint64_t>(old)});
    };
    for (std::size_t i = 0; i < batch.snapshots.size(); ++i) {
        std::shared_ptr<MKTagData> toWrite = batch.snapshots[i];
        const int64_t libraryID = toWrite->libraryID();
        if (libraryID == 0) continue;
        RowValues merged;
        auto old = previous.find(libraryID);
        if (batch.viewedAt) {
            if (auto newer = rowWrittenAfter(libraryID, *batch.viewedAt)) {
                if (!newer->fromPlaceholder || old == previous.end()) {
                    // Written from a record that knew the file (or removed since): it wins whole.
                    CVLog("logEmlxScan", "row of %lld written since the scan looked: kept",
                          static_cast<long long>(libraryID));
                    continue;
                }
                CVLog("logEmlxScan", "row of %lld written since the scan looked: merged with the file",
                      static_cast<long long>(libraryID));
                toWrite = mergedWithNewerRow(*toWrite, batch.values[i], old->second);
                merged = rowValuesOf(*toWrite);
            }
        }
        const MKTagData& snapshot = *toWrite;
        const RowValues& values = toWrite == batch.snapshots[i] ? batch.values[i] : merged;
        const ns::Dictionary& current = values.current;
        const std::string& json = values.json;
        const std::string& messageID = values.messageID;
        const std::string& corvaneID = values.corvaneID;
        if (snapshot.shouldTrace() || (CVgitBugNum() == 216 && snapshot.tickleDate()))
            CVLogAlways("[CVTrace] saving To database for libraryID: %lld gmid: %lld CVID: %s tags: %s",
                        static_cast<long long>(libraryID), static_cast<long long>(snapshot.gmailID()),
                        corvaneID.c_str(), json.c_str());
        if (old != previous.end()) {
            const PreviousRow& row = old->second;
            bool changed = false;
            if (row.tags != json) {
                changed = true;
                CVLogBug(1131, "Updating json for %lld", static_cast<long long>(libraryID));
            }
            if (row.messageID != messageID) {
                changed = true;
                CVLogBug(1131, "Updating msgIdHeader for %lld", static_cast<long long>(libraryID));
            }
            if (row.corvaneID != corvaneID) {
                changed = true;
                CVLogBug(1131, "Updating cvid for %lld", static_cast<long long>(libraryID));
            }
            if (row.gmailID != snapshot.gmailID()) {
                changed = true;
                CVLogBug(1131, "Updating gmid for %lld", static_cast<long long>(libraryID));
            }
            if (!changed) {
                holds[i] = toWrite == batch.snapshots[i];
                dropReplaced(i, libraryID);
                if (failure) return saved;
                continue;
            }
        } else {
            CVLogBug(1131, "inserting data for %lld", static_cast<long long>(libraryID));
        }
        CVLogBug(1139, "updating tags for msg %lld - %s", static_cast<long long>(libraryID), json.c_str());
        ns::Array parameters{ns::Value(libraryID),
                             json.empty() ? ns::Value() : ns::Value(json),
                             snapshot.importance(),
                             optionalText(snapshot.notes()),
                             messageID.empty() ? ns::Value() : ns::Value(messageID),
                             corvaneID.empty() ? ns::Value() : ns::Value(corvaneID),
                             ns::Value(snapshot.gmailID())};
        std::string sql;
        bool written = writeRow(db, stored, libraryID, parameters, sql);
        if ((!sql.empty() && CVDBController::logIfError(db, sql)) || !written) {
            if (!written && !db.hadError()) CVLogAlways("CVDB Err: row not written\nQuery:%s", sql.c_str());
            if (failure.note(db)) return saved;
            // The row's own values are refused: the same save would be refused again.
            refuseAlone(batch.records[i], db.lastErrorMessage().value_or(sqlite3_errstr(db.lastErrorCode())));
            continue;
        }
        noteRowWritten(libraryID, snapshot.internalFlags() & kCVInternalFlag_rereadFromFile);
        // A row's Gmail message id gives it that message's labels as keywords.
        const int64_t previousGmailID = old != previous.end() ? old->second.gmailID : 0;
        if (previousGmailID != snapshot.gmailID())
            controller->keywordIndex().rowsSaved({static_cast<uint64_t>(libraryID)});
        saved.push_back(toWrite);
        holds[i] = toWrite == batch.snapshots[i];
        dropReplaced(i, libraryID);
        if (failure) return saved;
        ns::Dictionary before;
        if (old != previous.end() && !old->second.tags.empty())
            before = CVDictionaryWithJsonString(old->second.tags).value_or(ns::Dictionary{});
        auto keys = CVDBCore::changedKeys(before, current);
        if (!keys.empty() &&
            !CVDBCore::_updateSecondaryTablesWithTagData(
                *controller, snapshot, libraryID, snapshot.gmailID(), keys,
                newFile && old == previous.end() && rowsWritten.insert(libraryID).second) &&
            failure.note(db))
            return saved;
    }
    return saved;
}

// One pass of saving the records that wait (saveRetries): its writes are tried until one of them is
// refused for a cause that may pass (a full disk); the rest of the pass then waits for the next one
// without touching the file. A pass queues a write for each scan the records came from, and a
// full disk would refuse each of them alike, as fast as the queue runs them.
struct RetryPass {
    std::atomic<bool> refused{false};
};
thread_local std::shared_ptr<RetryPass> tlsRetryPass;

// Batches queued together as one write: their rows and marks go in one transaction, and their
// messages' files are handed to the host in one go after the commit.
struct SaveEntry {
    Batch batch;
    bool notify = true;
    CVDBCore::SaveCompletion completion;
    std::shared_ptr<RetryPass> retryPass;  // the pass of waiting records it belongs to, if any
};

void noteSaveFailure(const std::string& cause, bool waits) {
    std::lock_guard guard(gFailureLock);
    ++gFailedGroups;
    if (waits) ++gWaitingGroups;
    gLastFailure = cause;
}

// A group that could not be committed: nothing of it counts as saved. Its records keep their
// pending save (and their files wait with them, so no file is ahead of its row) and go with the
// next save; the commands that wait for them answer the cause.
std::size_t waitingRetryCount() {
    std::lock_guard guard(gRetryLock);
    std::size_t waiting = 0;
    for (const auto& [key, entry] : gRetry)
        if (auto record = entry.record.lock(); record && record->libraryID() != 0) ++waiting;
    return waiting;
}

void refuseGroup(const std::vector<SaveEntry>& entries, const GroupFailure& failure) {
    const bool full = CVFullDiskLog::isFull(failure.code);
    if (!full)
        CVLogAlways("CVDB Err %d: %s: the tag changes of %zu saves wait for the next save", failure.code,
                    failure.message.c_str(), entries.size());
    noteSaveFailure(failure.message, true);
    for (const SaveEntry& entry : entries) {
        for (const auto& weak : entry.batch.records) retryLater(weak, entry.batch.viewedAt);
        for (const auto& message : entry.batch.files)
            if (auto record = CVDataLibrary::corvaneDataOfMessage(message)) retryLater(record);
        if (entry.completion && !entry.batch.snapshots.empty()) entry.completion({});
    }
    if (full) CVFullDiskLog::saveRefused(failure.message, waitingRetryCount());
}

// When a write was last refused for want of space (none since a commit went in). A scan's saves
// (the first reading's, a rebuild's) meeting a full disk within kScanRetryInterval of it wait
// untried: a pass reads hundreds of files, and each of its batches would be refused alike, a few a
// second. Changes a person made are always tried.
std::mutex gFullLock;
std::optional<std::chrono::steady_clock::time_point> gFullRefusalAt;
constexpr auto kScanRetryInterval = std::chrono::seconds(2);

void noteFullRefusal(bool refused) {
    std::lock_guard guard(gFullLock);
    if (refused)
        gFullRefusalAt = std::chrono::steady_clock::now();
    else
        gFullRefusalAt.reset();
}

// Whether every entry of the group waits untried: it belongs to a pass of waiting records that
// was refused already, or it is a scan's and the disk was full a moment ago.
bool passRefusedAlready(const std::vector<SaveEntry>& entries) {
    bool recentlyFull = false;
    {
        std::lock_guard guard(gFullLock);
        recentlyFull = gFullRefusalAt && std::chrono::steady_clock::now() - *gFullRefusalAt < kScanRetryInterval;
    }
    for (const SaveEntry& entry : entries) {
        const bool passRefused = entry.retryPass && entry.retryPass->refused;
        const bool scanWaits = recentlyFull && entry.batch.viewedAt && !entry.batch.snapshots.empty();
        if (!passRefused && !scanWaits) return false;
    }
    return !entries.empty();
}

// The group's rows and marks in one transaction; `failure` says why it was rolled back.
void commitGroup(const std::shared_ptr<CVDBController>& controller, const std::shared_ptr<CVDatabase>& db,
                 const std::vector<SaveEntry>& entries, std::vector<std::vector<std::shared_ptr<MKTagData>>>& saved,
                 std::vector<std::vector<char>>& holds, GroupFailure& failure) {
    if (!db) return;
    // One hand-off to the connection's queue for the whole transaction, whose two statements
    // the connection keeps: a group of saves comes with every few lines of a script.
    db->performInDatabase([&] {
        auto run = [&](const char* sql) {
            db->executeUpdate(sql, {}, true);
            return !CVDBController::logIfError(*db, sql) || !failure.note(*db);
        };
        if (!run("BEGIN TRANSACTION")) return;
        for (std::size_t i = 0; i < entries.size() && !failure; ++i) {
            if (!entries[i].batch.snapshots.empty())
                saved[i] = writeRows(controller, *db, entries[i].batch, holds[i], failure);
            if (!failure) markPendingFileUpdates(*db, entries[i].batch, failure);
        }
        if (!failure && run("COMMIT TRANSACTION")) return;
        // Nothing of the group stays: SQLite may have ended the transaction already (a full disk
        // does), and a commit that failed leaves it open.
        sqlite3* handle = db->sqliteHandle();
        if (!handle || !sqlite3_get_autocommit(handle)) db->executeUpdate("ROLLBACK TRANSACTION", {}, true);
    });
}

// After the commit: the records, the change notices, the completions and the file updates.
void finishGroup(const std::shared_ptr<CVDatabase>& db, const std::vector<SaveEntry>& entries,
                 const std::vector<std::vector<std::shared_ptr<MKTagData>>>& saved,
                 const std::vector<std::vector<char>>& holds) {
    // Committed: the records whose rows hold their snapshots may have their files written from them
    // (before the file updates below are asked for).
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = 0; j < holds[i].size(); ++j)
            if (holds[i][j])
                if (auto record = entries[i].batch.records[j].lock()) {
                    record->noteTagChangesCommitted(entries[i].batch.tagChangeCounts[j]);
                    noteSaved(record.get());
                }
    mail::MessageList files, changed;
    std::unordered_set<const mail::MCMessage*> listed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Batch& batch = entries[i].batch;
        const SaveEntry& entry = entries[i];
        if (!batch.snapshots.empty()) {
            if (!db) {
                // The database went away after the batch was formed: nothing was saved.
                for (const auto& weak : batch.records)
                    if (auto record = weak.lock()) record->addInternalFlag(kCVInternalFlag_saveToDatabase);
                if (entry.completion) entry.completion({});
                continue;
            }
            queueSuggestionNotice();
            if (entry.notify)
                for (const auto& s : saved[i]) {
                    auto record = CVDataLibrary::tagDataForMessageWithLibraryID(static_cast<uint64_t>(s->libraryID()));
                    if (!record) continue;
                    record->setInCorvaneDatabase(true);
                    if (auto message = mail::messageFromRef(record->libraryMessage())) changed.push_back(message);
                }
            if (entry.completion) entry.completion(saved[i]);
        }
        for (const auto& message : batch.files) {
            auto record = CVDataLibrary::corvaneDataOfMessage(message);
            if (!record) continue;
            if (record->shouldTrace() || traceSubject(message))
                CVLogAlways("[CVTrace] QueuingSaveToFile for libraryID %llu",
                            static_cast<unsigned long long>(record->libraryID()));
            if ((record->internalFlags() & kCVInternalFlag_saveToServer) &&
                objc::respondsToSelector(message, "saveToStore"))
                objc::send<void>(message, "saveToStore");
        }
        // A message changed twice in the group has its file written once, after both.
        for (const auto& message : batch.files)
            if (listed.insert(message.get()).second) files.push_back(message);
    }
    // One change notice for the group.
    if (!changed.empty()) CVDataLibrary::notifyTagsDidChangeForMessages(changed);
    if (files.empty()) return;
    ns::Dictionary flags{{kCVTagsWereSavedToCVLibraryFlag, ns::Value(int64_t{1})}};
    if (CV_OSVersion() >= 12) {
        mail::LibraryMessages::queueMessagesChanged(files, flags, true);
    } else {
        mail::LibraryMessages::queueMessagesChangedLegacy(files, flags);
    }
}

// The records of a group, each alone in a transaction of its own (with its message's file mark), so
// that a record whose row the database refuses for a cause that would not pass (a damaged page
// under it) is found and refused alone, and the others are saved. Each entry's completion gets
// what was saved of it, once.
void runEachAlone(const std::shared_ptr<CVDBController>& controller, const std::vector<SaveEntry>& entries);

// Whether the group is one record and at most its own message's file.
bool oneRecord(const std::vector<SaveEntry>& entries) {
    if (entries.size() != 1 || entries.front().batch.snapshots.size() != 1) return false;
    const int64_t libraryID = entries.front().batch.snapshots.front()->libraryID();
    for (const auto& message : entries.front().batch.files) {
        auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
        if (!stored || static_cast<int64_t>(stored->libraryID()) != libraryID) return false;
    }
    return true;
}

// The group's write has ended: its records on their way from gRetry are saved, waiting again or refused.
void releaseRetried(const std::vector<SaveEntry>& entries) {
    std::lock_guard guard(gRetryLock);
    for (const SaveEntry& entry : entries)
        for (const CorvaneData* record : entry.batch.retried)
            if (record) releaseOnTheirWay(record);
}

void runGroup(const std::shared_ptr<CVDBController>& controller, const std::vector<SaveEntry>& entries) {
    struct Release {
        const std::vector<SaveEntry>* entries;
        ~Release() {
            if (entries) releaseRetried(*entries);
        }
    } release{&entries};
    auto db = controller->mainDatabase();
    std::vector<std::vector<std::shared_ptr<MKTagData>>> saved(entries.size());
    std::vector<std::vector<char>> holds(entries.size());
    GroupFailure failure;
    if (passRefusedAlready(entries)) {
        // Its pass met a refusal that may pass: the records wait for the next pass untried.
        failure.code = SQLITE_FULL;
        {
            std::lock_guard guard(gFailureLock);
            failure.message = gLastFailure;
        }
        refuseGroup(entries, failure);
        return;
    }
    GroupWrites written;
    groupBegins(written);
    commitGroup(controller, db, entries, saved, holds, failure);
    groupEnded(written, static_cast<bool>(failure));
    if (!failure) {
        noteFullRefusal(false);
        CVFullDiskLog::committed();
        finishGroup(db, entries, saved, holds);
        return;
    }
    if (CVFullDiskLog::isFull(failure.code)) {
        noteFullRefusal(true);
        for (const SaveEntry& entry : entries)
            if (entry.retryPass) entry.retryPass->refused = true;
    }
    std::size_t snapshots = 0;
    for (const SaveEntry& entry : entries) snapshots += entry.batch.snapshots.size();
    // Damage met while running: the file is being set aside, and the records go into the new one.
    const bool waitsForNewFile = LanyxDatabase::isDamageCode(failure.code) && controller->settingDamagedFileAside();
    if (passingFailure(failure.code) || snapshots == 0 || waitsForNewFile) {
        refuseGroup(entries, failure);
    } else if (!oneRecord(entries)) {
        CVLogAlways("CVDB Err %d: %s: the %zu records of the save go again one by one", failure.code,
                    failure.message.c_str(), snapshots);
        release.entries = nullptr;  // each record's own write releases it
        runEachAlone(controller, entries);
    } else {
        // The record meets the failure on its own: it is the one refused.
        refuseAlone(entries.front().batch.records.front(), failure.message);
        if (entries.front().completion) entries.front().completion({});
    }
}

void runEachAlone(const std::shared_ptr<CVDBController>& controller, const std::vector<SaveEntry>& entries) {
    for (const SaveEntry& entry : entries) {
        const Batch& batch = entry.batch;
        std::vector<std::shared_ptr<MKTagData>> savedOfEntry;
        auto collect = [&savedOfEntry](const std::vector<std::shared_ptr<MKTagData>>& saved) {
            savedOfEntry.insert(savedOfEntry.end(), saved.begin(), saved.end());
        };
        mail::MessageList otherFiles = batch.files;
        for (std::size_t j = 0; j < batch.snapshots.size(); ++j) {
            SaveEntry alone;
            alone.notify = entry.notify;
            alone.completion = collect;
            Batch& one = alone.batch;
            one.snapshots = {batch.snapshots[j]};
            one.values = {batch.values[j]};
            one.records = {batch.records[j]};
            one.replaced = {batch.replaced[j]};
            one.tagChangeCounts = {batch.tagChangeCounts[j]};
            one.retried = {batch.retried[j]};
            one.viewedAt = batch.viewedAt;
            const int64_t libraryID = batch.snapshots[j]->libraryID();
            std::erase_if(otherFiles, [&](const mail::MessageRef& message) {
                auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
                if (!stored || static_cast<int64_t>(stored->libraryID()) != libraryID) return false;
                one.files.push_back(message);
                return true;
            });
            runGroup(controller, {alone});
        }
        if (!otherFiles.empty()) {
            SaveEntry files;
            files.notify = entry.notify;
            files.batch.files = std::move(otherFiles);
            runGroup(controller, {files});
        }
        if (entry.completion && !batch.snapshots.empty()) entry.completion(savedOfEntry);
    }
}

// The most records one group commits: a longer transaction would hold back the reads queued
// behind it.
constexpr std::size_t kMostRecordsPerGroup = 1024;
constexpr std::size_t kRecordsFreedElsewhere = 100;

// The group of a controller whose write has not started yet, and the place of that write among the
// controller's writes: a batch joins it only while no other write was queued after it, so writes
// keep their order.
struct OpenGroup {
    std::weak_ptr<CVDBController> controller;
    std::shared_ptr<std::vector<SaveEntry>> entries;
    std::size_t records = 0;
    uint64_t writeNumber = 0;
    bool started = false;
};
std::mutex gGroupLock;
std::map<const CVDBController*, std::shared_ptr<OpenGroup>> gOpenGroups;

// Queues the batch as one write operation, or as part of the write still waiting, and empties it.
void queueBatch(const std::shared_ptr<CVDBController>& controller, Batch& batch, bool notify,
                const CVDBCore::SaveCompletion& completion) {
    if (batch.empty()) return;
    SaveEntry entry{std::move(batch), notify, completion, tlsRetryPass};
    batch = Batch{};
    const std::size_t records = entry.batch.snapshots.size();
    {
        std::lock_guard guard(gGroupLock);
        auto open = gOpenGroups.find(controller.get());
        if (open != gOpenGroups.end()) {
            OpenGroup& group = *open->second;
            if (!group.started && group.controller.lock() == controller &&
                group.records + records <= kMostRecordsPerGroup && controller->writesQueued() == group.writeNumber) {
                group.entries->push_back(std::move(entry));
                group.records += records;
                return;
            }
            gOpenGroups.erase(open);
        }
    }
    auto group = std::make_shared<OpenGroup>();
    group->controller = controller;
    group->entries = std::make_shared<std::vector<SaveEntry>>();
    group->entries->push_back(std::move(entry));
    group->records = records;
    uint64_t writeNumber = 0;
    const bool queued = controller->queueWrite(
        [controller, group] {
            std::shared_ptr<std::vector<SaveEntry>> entries;
            {
                std::lock_guard guard(gGroupLock);
                group->started = true;
                entries = group->entries;
                auto open = gOpenGroups.find(controller.get());
                if (open != gOpenGroups.end() && open->second == group) gOpenGroups.erase(open);
            }
            runGroup(controller, *entries);
            // A large group's records (a reading's batch) are freed off the database's queue, which
            // the next group waits for.
            if (group->records < kRecordsFreedElsewhere) return;
            {
                std::lock_guard guard(gGroupLock);
                group->entries.reset();
            }
            ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([entries = std::move(entries)] {});
        },
        &writeNumber);
    if (!queued) {
        for (const auto& weak : group->entries->front().batch.records)
            if (auto record = weak.lock()) record->addInternalFlag(kCVInternalFlag_saveToDatabase);
        releaseRetried(*group->entries);
        return;
    }
    std::lock_guard guard(gGroupLock);
    group->writeNumber = writeNumber;
    if (!group->started) gOpenGroups[controller.get()] = group;
}

// Queues what the thread gathered so far.
void flushGathered() {
    Gathering& gathering = tlsGathering;
    if (!gathering.controller || gathering.pending.empty()) return;
    // Taken out first: the queueing below passes through the controller's queueWrite again.
    Batch batch = std::move(gathering.pending);
    gathering.pending = Batch{};
    queueBatch(gathering.controller, batch, true, {});
}

}  // namespace

namespace CVDBCore {

std::string CVSQLIdList(const std::vector<std::string>& ids, const char* context) {
    std::string list;
    for (const auto& text : ids) {
        bool valid = !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
        unsigned long long value = 0;
        if (valid) {
            errno = 0;
            value = std::strtoull(text.c_str(), nullptr, 10);
            valid = errno != ERANGE;
        }
        if (!valid) {
            CVLogAlways("%s: dropped id that is not an unsigned number: \"%s\"", context, text.c_str());
            continue;
        }
        if (!list.empty()) list += ",";
        list += std::to_string(value);
    }
    return list;
}

namespace {

void saveScannedRetries(CVDBController& controller, Retries& retries);

// A record may name the row its row replaces (deleted in the same transaction).
bool saveRecords(CVDBController& controller, const std::vector<CorvaneDataRef>& given, bool notify,
                 const CVDBCore::SaveCompletion& completion, std::optional<uint64_t> viewedAt,
                 const CorvaneData* replacing = nullptr, uint64_t replacedLibraryID = 0,
                 const CVDBCore::ParallelFor* parallel = nullptr) {
    if (given.empty()) {
        if (completion) completion({});
        return true;
    }
    if (!controller.mainDatabase()) {
        // Nothing can be saved: every mark stays, and the records wait with those a refused save
        // left, so that the commands that made the changes say so and a later save takes them.
        bool waits = false;
        for (const auto& record : given)
            if (record && record->libraryID() != 0 && record->shouldSaveToDestination(kCVSaveDestinationDatabase)) {
                retryLater(record, viewedAt);
                waits = true;
            }
        if (waits) noteSaveFailure("the tag database is not open", true);
        return true;
    }
    std::vector<CorvaneDataRef> records = given;
    // Records waiting after a refused save go with the next plain save; a scan's records after it.
    Retries retries;
    if (!viewedAt) retries = takeRetries();
    for (const auto& retry : retries.plain)
        if (std::find(records.begin(), records.end(), retry) == records.end()) records.push_back(retry);

    auto shared = controller.shared_from_this();
    // A plain save on a thread that gathers its saves continues the batch the saves before it left
    // unfilled; any other save first queues that batch, so the writes keep their order.
    Gathering& gathering = tlsGathering;
    const bool gather = gathering.depth > 0 && !viewedAt && notify && !completion &&
                        (!gathering.controller || gathering.controller == shared);
    if (gathering.depth > 0 && !gather) flushGathered();
    if (gather) gathering.controller = shared;
    // Each batch is queued as soon as it is formed, so the database thread commits one while the
    // next one's snapshots and row values are made here; the order of the writes stays the same.
    // With `parallel` (never while gathering), the batches wait until their rows' values are made on
    // every core; they are queued then, in their order.
    const bool valuesLater = parallel && *parallel && !gather;
    std::vector<Batch> formed;
    auto queue = [&](Batch& batch) {
        batch.viewedAt = viewedAt;
        if (valuesLater) {
            formed.push_back(std::move(batch));
            batch = Batch{};
            return;
        }
        queueBatch(shared, batch, notify, completion);
    };
    Batch own;
    Batch& batch = gather ? gathering.pending : own;
    bool anyOnTheirWay = false;
    {
        std::lock_guard guard(gRetryLock);
        anyOnTheirWay = !gRetriesOnTheirWay.empty();
    }
    for (CorvaneDataRef record : records) {
        if (!record) continue;
        // A placeholder holds none of its message's tags: its file is read first and its changes
        // go on top. While the file cannot be read its changes wait: saved, they would stand for
        // the tags in the row, and then be written over the file.
        if ((record->internalFlags() & kCVInternalFlag_rereadFromFile) && record->libraryID() != 0 &&
            (record->shouldSaveToDestination(kCVSaveDestinationDatabase) ||
             record->shouldSaveToDestination(kCVSaveDestinationFile))) {
            std::string unreadable;
            auto read = CVDataLibrary::readPlaceholderAgain(record, &unreadable);
            if (!unreadable.empty()) {
                waitForReadableFile(record, unreadable);
                continue;
            }
            if (read) record = read;
        }
        if (batch.snapshots.size() > kCVSaveBatchSize - 1) queue(batch);
        if (record->shouldSaveToDestination(kCVSaveDestinationDatabase) && record->libraryID() == 0) {
            // No row to write (a record that a later copy replaced in the cache): no snapshot, and
            // no place in a batch.
            record->removeInternalFlag(kCVInternalFlag_saveToDatabase);
            record->setQueuedForSave(false);
        } else if (record->shouldSaveToDestination(kCVSaveDestinationDatabase)) {
            record->removeInternalFlag(kCVInternalFlag_saveToDatabase);
            // Taken after the mark is lowered and before the snapshot: a change in between is in
            // the snapshot and queues a save of its own, which then counts it.
            batch.tagChangeCounts.push_back(record->tagChangeCount());
            auto snapshot = std::make_shared<MKTagData>(*record);
            batch.values.push_back(valuesLater ? RowValues{} : rowValuesOf(*snapshot));
            batch.snapshots.push_back(snapshot);
            batch.records.push_back(record);
            batch.replaced.push_back(record.get() == replacing ? static_cast<int64_t>(replacedLibraryID) : 0);
            const CorvaneData* retried = nullptr;
            if (anyOnTheirWay) {
                std::lock_guard guard(gRetryLock);
                if (gRetriesOnTheirWay.count(record.get())) {
                    holdOnTheirWay(record);
                    retried = record.get();
                }
            }
            batch.retried.push_back(retried);
            record->setQueuedForSave(false);
            if (record->shouldTrace()) {
                CVLogAlways("[CVTrace] prepping Save for libraryID: %llu gmid: %llu CVID: %s tags: %s",
                            static_cast<unsigned long long>(record->libraryID()),
                            static_cast<unsigned long long>(record->gmailMsgID()),
                            record->corvaneID().value_or("").c_str(),
                            record->jsonRepresentationForSaveFormat(kCVSaveFormatDatabase).value_or("").c_str());
                CVLogAlways("%s", ("[CVTrace] preppedItem: " +
                                   snapshot->jsonRepresentationForSaveFormat(kCVSaveFormatDatabase).value_or(""))
                                      .c_str());
            }
        }
        if (record->shouldSaveToDestination(kCVSaveDestinationFile))
            if (auto message = mail::messageFromRef(record->libraryMessage())) batch.files.push_back(message);
    }
    if (!gather) queue(batch);
    if (valuesLater) {
        std::vector<std::pair<Batch*, std::size_t>> rows;
        for (Batch& one : formed)
            for (std::size_t i = 0; i < one.snapshots.size(); ++i) rows.emplace_back(&one, i);
        (*parallel)(rows.size(), [&](std::size_t n) {
            auto [one, i] = rows[n];
            one->values[i] = rowValuesOf(*one->snapshots[i]);
        });
        for (Batch& one : formed) queueBatch(shared, one, notify, completion);
    }
    saveScannedRetries(controller, retries);
    return true;
}

// The scans' records that wait, saved as their scans would, after the saves queued before them: a
// row written since a scan looked stays. The watch the waiting records held ends after them. Called
// once the plain ones are queued: the take's hold on every record of `retries` ends here.
void saveScannedRetries(CVDBController& controller, Retries& retries) {
    for (const auto& [viewedAt, records] : retries.scanned) {
        holdScanWatch();
        saveRecords(controller, records, true, {}, viewedAt);
        if (!controller.queueWrite([] { releaseScanWatch(); })) releaseScanWatch();
    }
    if (retries.watched && !controller.queueWrite([] { releaseScanWatch(); })) releaseScanWatch();
    releaseTaken(retries);
    retries = Retries{};
}

}  // namespace

bool saveTags(CVDBController& controller, const std::vector<CorvaneDataRef>& given, bool notify,
              SaveCompletion completion) {
    return saveRecords(controller, given, notify, completion, std::nullopt);
}

void saveRetries(CVDBController& controller) {
    // A database the start could not open (no room for its companions) may open now.
    if (!controller.openAgainIfNotOpen()) return;  // they wait for a database
    // The writes this pass queues: once one is refused for want of space, the others wait untried.
    struct PassScope {
        PassScope() { tlsRetryPass = std::make_shared<RetryPass>(); }
        ~PassScope() { tlsRetryPass.reset(); }
    } pass;
    Retries retries = takeRetries();
    // Those waiting for their message's file: read again now, saved once it reads.
    for (auto& record : takeWaitingForFile())
        if (std::find(retries.plain.begin(), retries.plain.end(), record) == retries.plain.end()) {
            {
                std::lock_guard guard(gRetryLock);
                holdOnTheirWay(record);  // released with the others taken
            }
            retries.plain.push_back(std::move(record));
        }
    if (!retries.plain.empty()) saveTags(controller, retries.plain, true);
    saveScannedRetries(controller, retries);
}

bool savesWaitingForRetry() {
    std::lock_guard guard(gRetryLock);
    for (const auto& [key, entry] : gRetry)
        if (auto record = entry.record.lock(); record && record->libraryID() != 0) return true;
    for (const auto& [key, held] : gRetriesOnTheirWay)
        if (auto record = held.first.lock(); record && record->libraryID() != 0) return true;
    return false;
}

bool savesRefused() {
    std::lock_guard guard(gRetryLock);
    for (const auto& [key, refusal] : gRefused)
        if (auto record = refusal.record.lock(); record && record->libraryID() != 0) return true;
    return false;
}

std::optional<std::string> saveRefusal(const CorvaneData& record) {
    std::lock_guard guard(gRetryLock);
    auto refused = gRefused.find(&record);
    if (refused == gRefused.end() || refused->second.record.expired()) return std::nullopt;
    return refused->second.cause;
}

void logUnsavedChanges() {
    std::vector<std::pair<CorvaneDataRef, std::string>> unsaved;
    {
        std::lock_guard guard(gRetryLock);
        std::lock_guard failures(gFailureLock);
        for (const auto& [key, entry] : gRetry)
            if (auto record = entry.record.lock(); record && record->libraryID() != 0)
                unsaved.emplace_back(record, gLastFailure);
        for (const auto& [key, refusal] : gRefused)
            if (auto record = refusal.record.lock(); record && record->libraryID() != 0)
                unsaved.emplace_back(record, refusal.cause);
    }
    for (const auto& [record, cause] : unsaved) {
        // A scan's record the cache does not show is only a file's view: the file still has it.
        if (CVDataLibrary::tagDataForMessageWithLibraryID(record->libraryID()) != record) continue;
        CVLogAlways("Tag change of message %llu not saved (%s), lost: %s",
                    static_cast<unsigned long long>(record->libraryID()), cause.c_str(),
                    record->jsonRepresentationForSaveFormat(kCVSaveFormatDatabase).value_or("{}").c_str());
    }
}

SaveFailures saveFailures() {
    std::lock_guard guard(gFailureLock);
    return {gFailedGroups, gLastFailure, gWaitingGroups};
}

uint64_t beginScanWatch() {
    std::lock_guard guard(gWriteLogLock);
    ++gScansWatching;
    return gRowWrites;
}

void endScanWatch() { releaseScanWatch(); }

void noteRowsDeleted(const LanyxIndexSet& libraryIDs) {
    for (uint64_t id : libraryIDs) noteRowWritten(static_cast<int64_t>(id), false);
}

void saveScannedTags(CVDBController& controller, const std::vector<CorvaneDataRef>& records, uint64_t viewedAt,
                     SaveCompletion completion, const ParallelFor& parallel) {
    saveRecords(controller, records, true, completion, viewedAt, nullptr, 0, &parallel);
    // The write queue is serial: this runs after the scan's own writes.
    if (!controller.queueWrite([] { endScanWatch(); })) endScanWatch();
}

bool saveTagData(CVDBController& controller, const CorvaneDataRef& record) {
    if (!record) return false;
    return saveTags(controller, {record}, true);
}

bool saveTagDataReplacingRow(CVDBController& controller, const CorvaneDataRef& record, uint64_t replacedLibraryID) {
    if (!record) return false;
    return saveRecords(controller, {record}, true, {}, std::nullopt, record.get(), replacedLibraryID);
}

GatheredSaves::GatheredSaves() { ++tlsGathering.depth; }

GatheredSaves::~GatheredSaves() {
    if (tlsGathering.depth > 1) {
        --tlsGathering.depth;
        return;
    }
    flushGathered();
    tlsGathering.controller.reset();
    tlsGathering.depth = 0;
}

void flushGatheredSavesBeforeWrite(const CVDBController& controller) {
    if (tlsGathering.depth > 0 && tlsGathering.controller.get() == &controller) flushGathered();
}

std::set<std::string> changedKeys(const ns::Dictionary& previous, const ns::Dictionary& current) {
    std::set<std::string> keys;
    for (const auto& [key, value] : previous) {
        auto other = current.find(key);
        if (other == current.end() || !(other->second == value)) keys.insert(key);
    }
    for (const auto& [key, value] : current)
        if (!previous.count(key)) keys.insert(key);
    return keys;
}

bool _updateSecondaryTablesWithTagData(CVDBController& controller, const MKTagData& snapshot, int64_t libraryID,
                                       int64_t gmailID, const std::set<std::string>& keys, bool noRowsBefore) {
    auto db = controller.mainDatabase();
    if (!db) return false;
    auto run = [&](const char* sql, const ns::Array& parameters) {
        db->executeUpdate(sql, parameters, true);
        return !CVDBController::logIfError(*db, sql);
    };
    // A library id's own rows, gone before they are written again (none to delete for a new row).
    auto clear = [&](const char* sql, const ns::Array& parameters) { return noRowsBefore || run(sql, parameters); };
    const ns::Array idParameter{ns::Value(libraryID)};
    auto texts = [](const std::vector<std::string>& list) {
        ns::Array array;
        for (const auto& s : list) array.push_back(ns::Value(s));
        return ns::Value(array);
    };
    if (keys.count(kCVKeywordDataKey)) {
        if (!clear("delete From Keywords where libraryID = ?", idParameter) ||
            !controller._insertKeywords(texts(snapshot.keywords().value_or(std::vector<std::string>{})), libraryID,
                                        "Keywords"))
            return false;
        if (gmailID != 0 &&
            (!run("delete From gmailLabels where gmailmsgID = ?", {ns::Value(gmailID)}) ||
             !controller._insertGmailLabels(texts(snapshot.gmailLabels()), ns::Value(gmailID), "GmailLabels")))
            return false;
        // The labels belong to every row of the Gmail message.
        controller.keywordIndex().rowsSaved(
            {static_cast<uint64_t>(libraryID)},
            gmailID != 0 ? LanyxIndexSet{static_cast<uint64_t>(gmailID)} : LanyxIndexSet{});
    }
    if (keys.count(kCVProjectDataKey)) {
        if (!clear("delete From Projects where libraryID = ?", idParameter) ||
            !controller._insertProject(optionalText(snapshot.project()), libraryID, "Projects"))
            return false;
        controller.projectIndex().rowsSaved({static_cast<uint64_t>(libraryID)});
    }
    // The follow-up date and the linked items' dates share DueDates: whenever either changes, both
    // are written again from scratch so that no old or doubled date stays behind.
    const bool dates = keys.count(kCVTickleDateDataKey) || keys.count(kCVICalDataKey) || keys.count(kCVTasksDataKey) ||
                       keys.count(kCVEventsDataKey);
    if (dates) {
        if (!clear("delete From DueDates where libraryID = ?", idParameter)) return false;
        if (auto date = snapshot.tickleDate())
            if (!controller._insertDueDate(ns::Value(*date), libraryID, "DueDates")) return false;
        if (!clear("delete From ICalUids where libraryID = ?", idParameter) ||
            !controller._insertICalTasks(snapshot.tasks().value_or(CVCalendarItemList{}), libraryID, "ICalUids") ||
            !controller._insertICalEvents(snapshot.events().value_or(CVCalendarItemList{}), libraryID, "ICalUids"))
            return false;
    }
    if (!keys.count(kCVNoteDataKey)) return true;
    return noRowsBefore ? controller._insertNotes(optionalText(snapshot.notes()), libraryID, "Notes")
                        : controller.replaceNote(optionalText(snapshot.notes()), libraryID);
}

bool removeTagDataForMessages(CVDBController& controller, const mail::MessageList& messages) {
    if (const auto dequeue = CVDatabaseServicesSlot().get()->remoteDequeue) dequeue(messages);
    LanyxIndexSet ids;
    for (const auto& message : messages)
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message)) ids.insert(stored->libraryID());
    if (!ids.empty()) removeTagRecordForLibraryIndexes(controller, ids);
    return true;
}

bool removeTagRecordForLibraryIndexes(CVDBController& controller, const LanyxIndexSet& libraryIDs) {
    if (!controller.mainDatabase() || libraryIDs.empty()) return true;
    std::string list;
    for (uint64_t id : libraryIDs) list += (list.empty() ? "" : ",") + std::to_string(id);
    CVLog("logSQLUpdates", "deleting  %s", list.c_str());
    CVLog("logTagDeletion", "deleting  %s", list.c_str());
    if (CVgitBugNum() == 717) {
        ns::Array stack;
        for (auto& frame : CVThread::abbreviatedCallStackSymbols()) stack.push_back(ns::Value(std::move(frame)));
        CVLogBug(717, "🔥Removing Tag records for libraryIndexes: %s\nBackTrace: %s", list.c_str(),
                 ns::Value(stack).description().c_str());
    }
    auto shared = controller.shared_from_this();
    controller.queueWrite([shared, list, libraryIDs] {
        auto db = shared->mainDatabase();
        if (!db) return;
        const std::string sql = "delete from tagdata where LibraryID IN (" + list + ")";
        db->executeUpdate(sql);
        CVDBController::logIfError(*db, sql);
        shared->tagRowsDeleted(libraryIDs);
    });
    return true;
}

bool removeTagRecordForLibraryID(CVDBController& controller, uint64_t libraryID) {
    if (!controller.mainDatabase()) return true;
    auto shared = controller.shared_from_this();
    controller.queueWrite([shared, libraryID] {
        auto db = shared->mainDatabase();
        if (!db) return;
        const char* sql = "delete from tagdata where LibraryID = ?";
        db->executeUpdate(sql, {ns::Value(static_cast<int64_t>(libraryID))});
        CVDBController::logIfError(*db, sql);
        shared->tagRowsDeleted({libraryID});
    });
    return true;
}

std::vector<uint64_t> pendingFileUpdateIDs(CVDBController& controller) {
    std::vector<uint64_t> ids;
    controller.performReadAndWait([&] {
        auto db = controller.mainDatabase();
        if (!db) return;
        auto rows = db->executeQuery("SELECT LibraryID FROM PendingFileUpdates ORDER BY LibraryID");
        if (!rows) return;
        for (const auto& row : *rows) ids.push_back(static_cast<uint64_t>(row->longForColumnIndex(0)));
    });
    return ids;
}

namespace {

// The ids whose pending mark is to go, per database, gathered until a write queued for them runs:
// the first of the writes queued meanwhile clears them all in one transaction, rather than one
// commit per rewritten file, and the others find nothing left.
std::mutex gClearLock;
std::map<const CVDBController*, std::vector<std::pair<uint64_t, std::optional<std::string>>>> gToClear;

}  // namespace

std::string storedTagsText(const CorvaneData& record) {
    if (record.libraryID() == 0) return {};  // never written
    // The text a snapshot of the record would store, made from the record's values without
    // copying the whole record: a snapshot carries no reply state.
    CVTagFormValues values = record.formValues();
    values.replyState = 0;
    auto json = CVJSONText(CVTagJsonDictionary(values, kCVSaveFormatDatabase));
    if (!json) CVLogAlways("%s", ("Error serializing json for " + MKTagData(record).description()).c_str());
    return json && *json != "{}" ? *json : std::string();
}

bool fileMayTakeTagsOf(const CorvaneData& record) {
    if (record.holdsOnlyCommittedTags()) return true;
    auto controller = CVDataLibrary::installedDatabaseController();
    return !controller || !controller->mainDatabase();
}

void clearPendingFileUpdate(CVDBController& controller, uint64_t libraryID, std::optional<std::string> writtenTags) {
    if (!controller.mainDatabase() || libraryID == 0) return;
    {
        std::lock_guard guard(gClearLock);
        gToClear[&controller].emplace_back(libraryID, std::move(writtenTags));
    }
    auto shared = controller.shared_from_this();
    controller.queueWrite([shared] {
        std::vector<std::pair<uint64_t, std::optional<std::string>>> ids;
        {
            std::lock_guard guard(gClearLock);
            auto it = gToClear.find(shared.get());
            if (it == gToClear.end()) return;
            ids.swap(it->second);
            gToClear.erase(it);
        }
        auto db = shared->mainDatabase();
        if (!db || ids.empty()) return;
        const char* sql = "DELETE FROM PendingFileUpdates WHERE LibraryID = ?";
        // Ordered with the saves on this queue: the row compared is the committed one.
        const char* sqlIfWritten =
            "DELETE FROM PendingFileUpdates WHERE LibraryID = ?1 AND "
            "IFNULL((SELECT tags FROM tagdata WHERE LibraryID = ?1), '') = ?2";
        db->performInDatabase([&] {
            db->executeUpdate("BEGIN TRANSACTION", {}, true);
            for (const auto& [id, written] : ids) {
                const char* statement = written ? sqlIfWritten : sql;
                ns::Array parameters{ns::Value(static_cast<int64_t>(id))};
                if (written) parameters.push_back(ns::Value(*written));
                db->executeUpdate(statement, parameters, true);
                CVDBController::logIfError(*db, statement);
            }
            db->executeUpdate("COMMIT TRANSACTION", {}, true);
        });
    });
}

void waitUntilAllOperationsAreFinished(CVDBController& controller) {
    if (auto queue = controller.dbOperationQueue()) queue->waitUntilAllOperationsAreFinished();
}

}  // namespace CVDBCore
