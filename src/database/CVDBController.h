#pragma once
// The process-wide owner of the tag database.
//
// CVDBController finds the database file ("Corvane5Data.db" in ~/Library/Mail/Quenbry, moving a
// "Corvane4Data.db" of the previous generation into place once), opens the main connection,
// creates the schema in a new file, upgrades an older file in place, checks that the file belongs
// to the host's mail library and reports the outcome as a status:
//   0  usable
//   1  the database must be built (new empty file, no connection, or another library's file)
//      A damaged file, or one that is no database, is moved aside whole under a dated name when
//      the controller is made and a new empty file takes its place; one met damaged while in use
//      is marked and moved aside at once, as a write operation, and a new empty file takes its
//      place while the host runs. A damaged file to swap in is refused. After a damaged file is set
//      aside, the tags are read again from the message files (see rebuildingFromMessageFiles);
//      until that ends, reads are refused rather than answered short.
//      A file the controller makes new (none was there, or it was removed) holds none of the tags
//      the message files hold until they have all been read into it (see
//      firstReadingOfMessageFiles); until then reads of the database as a whole are refused.
//   3  the database must be updated (a file older than version 12)
// It owns the database operation queue, on which every statement on the tag database runs (reads
// before waiting writes, one at a time), and the message-file scan queue.
//
// Every error is a line in the plug-in log; nothing here is shown to the user.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "src/database/CVDBIndexCache.h"
#include "src/database/CVDBOperations.h"
#include "src/database/LanyxDatabase.h"

class CVCalendarItemInterface;

namespace ns {
class OperationQueue;
}

inline constexpr const char* kCVDatabaseFileName = "Corvane5Data.db";
inline constexpr const char* kCVPreviousDatabaseFileName = "Corvane4Data.db";
// Beside a database file met damaged while in use: the file is set aside at its next opening. It
// travels with the file, as SQLite's own companions do. Its first line says why; once the move
// aside has begun, a line "moving to: <path>" names where the file goes, so that a move a kill
// cut short ends the same way at the next start.
inline constexpr const char* kCVDamagedMarkSuffix = "-damaged";
// Beside the database file from the moment a damaged file has been set aside until the tags have
// been read again from the message files: a start that finds it reads them again.
inline constexpr const char* kCVRebuildingMarkSuffix = "-rebuilding";
// Beside a database file the controller made new, until the tags of every message file have been
// read into it: a start that finds it reads the files of the messages that have no row yet.
inline constexpr const char* kCVFirstReadingMarkSuffix = "-reading";
// How a read's refusal begins while the tags are read again from the message files, and while a new
// file's tags are read for the first time; what follows says how far the reading is.
inline constexpr const char* kCVTagsBeingRebuilt = "the tags are being rebuilt from the message files";
inline constexpr const char* kCVTagsStillBeingRead = "the tags are still being read from the message files";
// How long a reading whose tags the database did not all take (no space, a write error) waits before
// it saves them again (and, once they are taken, reads the files of the messages still without a row).
inline constexpr double kCVReadingRetryDelay = 2;
// How long the end of a reading waits for the tag mailboxes to be counted again from every tag
// before it answers reads anyway (a count engine that has not started yet counts them when it does).
inline constexpr double kCVReadingRecountDeadline = 120;
// A reading of the message files logs how far it is at every tenth, and at least this often.
inline constexpr double kCVReadingLogInterval = 10;
inline constexpr const char* kCorvaneGmailLabelsDidChange = "CorvaneGmailLabelsDidChange";
inline constexpr const char* kCorvaneAccountsDidFinishLoading = "corvaneAccountsDidFinishLoading";

// The schema of a version-12 tag database file, statement by statement, in the order it is made.
namespace CVDBSchema {
// The six ordinary tables and the full-text Notes table.
const std::vector<std::string>& tableStatements();
// The twelve indexes, in their order.
const std::vector<std::string>& indexStatements();
// Those of them a new file's first reading makes only once its rows are in (an index made over a
// filled table is one sort; kept up row by row it costs a tree search for every row): the indexes
// of the tag values (keyword, project, dates, linked item kind, Message-ID, priority). None of
// them enforces a rule or serves a read of given messages' rows, a delete trigger or a row's
// upkeep, which all find rows by library id or Gmail id: those indexes are always there.
const std::vector<std::string>& readingIndexStatements();
extern const char* const kCreateNotesTable;
extern const char* const kCreateDeleteTrigger;
extern const char* const kCreateProperties;
// The records whose message-file update was due and not yet done ("PendingFileUpdates"): made with
// the file and added to older files when they are opened.
extern const char* const kCreatePendingFileUpdates;
}  // namespace CVDBSchema

class CVDBController : public std::enable_shared_from_this<CVDBController> {
public:
    enum Status : int32_t { kStatusUsable = 0, kStatusMustBuild = 1, kStatusMustUpdate = 3 };
    static constexpr int64_t kRequiredDatabaseVersion = 12;
    static int64_t requiredDatabaseVersion() { return kRequiredDatabaseVersion; }

    // The database file's path, computed once per process: the database folder +
    // "Corvane5Data.db", after moving a previous-generation file into place. None without a folder.
    static std::optional<std::string> databasePath();
    // When `folder` holds no "Corvane5Data.db" but a "Corvane4Data.db", copies the old file to the
    // new name and then renames the old one to the first free "Corvane4Data_backup.db",
    // "Corvane4Data_backup_2.db", ... Answers the new file's path.
    static std::string migratePreviousGenerationDatabase(const std::string& folder);

    // The shared controller, made on first use with databasePath().
    static std::shared_ptr<CVDBController> sharedInstance();

    // Opens the database at the path (none: no connection, status 0). Use through
    // initWithDatabasePath so the controller is shared.
    static std::shared_ptr<CVDBController> initWithDatabasePath(const std::optional<std::string>& path);
    ~CVDBController();
    CVDBController(const CVDBController&) = delete;
    CVDBController& operator=(const CVDBController&) = delete;

    // Runs the open step on a new one-at-a-time operation queue and waits for it; that queue then
    // becomes the database operation queue. Also used to swap in a rebuilt file.
    bool openDatabase(const std::shared_ptr<CVDatabase>& database);
    // Creates every table, index, the trigger and the properties rows in one transaction; rolls
    // back and answers false at the first failing statement. `forFirstReading`: without the
    // indexes of CVDBSchema::readingIndexStatements, which the reading's end makes.
    bool initializeStructureForDatabase(const std::shared_ptr<CVDatabase>& database, bool forFirstReading = false);
    // Lets every queued operation finish, then closes the main connection. Operations submitted
    // afterwards go nowhere.
    void closeMainDatabase();
    // A database that could not be opened at start (its file system full, say) is tried again, on
    // the database queue, so that the changes waiting for it can go in: true when it is open now.
    // Never reopens a database that was closed on purpose.
    bool openAgainIfNotOpen();

    // The host mail library's identifier (see mailLibraryUUID below).
    std::optional<std::string> libraryUUIDString() const;

    int32_t databaseStatus() const;
    void setDatabaseStatus(int32_t status);
    std::shared_ptr<CVDatabase> mainDatabase() const;
    void setMainDatabase(std::shared_ptr<CVDatabase> database);
    std::optional<std::string> databaseUUID() const;
    void setDatabaseUUID(std::optional<std::string> uuid);
    int64_t currentDatabaseVersion() const;
    // An action name the start-up sends to the controller when set; opening clears it.
    std::optional<std::string> updateSelector() const;
    void setUpdateSelector(std::optional<std::string> selector);

    // Index caches of the searches: upper-cased keyword or project → library ids. None = dropped,
    // or rows were saved since (the next search reads them again).
    using IndexCache = CVDBIndexCache::Snapshot;
    IndexCache keywordCache() const;
    void setKeywordCache(IndexCache cache);
    IndexCache projectCache() const;
    void setProjectCache(IndexCache cache);
    // The caches with their notes of saved and deleted rows (CVDBIndexCache.h).
    CVDBIndexCache& keywordIndex() { return keywordIndex_; }
    CVDBIndexCache& projectIndex() { return projectIndex_; }
    // Tag rows deleted (their keyword, label, project rows with them): noted in both indexes.
    void tagRowsDeleted(const LanyxIndexSet& libraryIDs);

    std::shared_ptr<ns::OperationQueue> scanEmlxQueue() const;
    void setScanEmlxQueue(std::shared_ptr<ns::OperationQueue> queue);
    std::shared_ptr<ns::OperationQueue> dbOperationQueue() const;
    void setDbOperationQueue(std::shared_ptr<ns::OperationQueue> queue);

    // Observer of "corvaneAccountsDidFinishLoading": the daily cleaning starts from here.
    void accountsDidFinishLoading(const ns::Notification& notification);
    // Installed by the maintenance code; run by accountsDidFinishLoading.
    void setAccountsDidFinishLoadingAction(std::function<void(CVDBController&)> action);

    // ---- The database operation queue --------------------------------------------------------
    // Runs block as a read operation and waits for it. False (block not run) without a queue.
    // Called from inside an operation of the queue (which would wait on itself for ever) the
    // block runs inline.
    bool performReadAndWait(std::function<void()> block);
    // Queues block as a write operation without waiting. False (block not queued) without a queue.
    // *number, when given, gets the write's place among the writes queued (see writesQueued).
    bool queueWrite(std::function<void()> block, uint64_t* number = nullptr);
    // The number of writes queued so far: a write queued after another has a higher place.
    uint64_t writesQueued() const;
    // Adds an operation without waiting; false without a queue.
    bool addOperation(const std::shared_ptr<ns::Operation>& operation);

    // ---- Secondary-table writers -------------------------------------------------------------
    // They run inside the caller's transaction and operation, on the main connection. Each answers
    // false after a database error (logged), leaving the rows already inserted. The table name
    // must be one of the schema's secondary tables ("Keywords", "GmailLabels", "Projects",
    // "DueDates", "ICalUids", "Notes"; any letter case); another name is logged and refused.
    bool _insertKeywords(const ns::Value& keywords, int64_t libraryID, const std::string& tableName);
    bool _insertGmailLabels(const ns::Value& labels, const ns::Value& gmailMsgID, const std::string& tableName);
    bool _insertProject(const ns::Value& project, int64_t libraryID, const std::string& tableName);
    bool _insertDueDate(const ns::Value& date, int64_t libraryID, const std::string& tableName);
    bool _insertNotes(const ns::Value& note, int64_t libraryID, const std::string& tableName);
    // Replaces the Notes row of a library id with this note (none: removes it); false after a
    // database error (logged). Database thread.
    bool replaceNote(const ns::Value& note, int64_t libraryID);
    // Linked to-dos / events given as item dictionaries ("uid", "completionDate", "dueDate" /
    // "startDate"; dates as dates or tag JSON date text) or as calendar item objects
    // (ns::Value::object of a std::shared_ptr<CVCalendarItemInterface>).
    bool _insertICalTasks(const ns::Value& tasks, int64_t libraryID, const std::string& tableName);
    bool _insertICalEvents(const ns::Value& events, int64_t libraryID, const std::string& tableName);
    bool _insertICalTasks(const std::vector<std::shared_ptr<CVCalendarItemInterface>>& tasks, int64_t libraryID,
                          const std::string& tableName);
    bool _insertICalEvents(const std::vector<std::shared_ptr<CVCalendarItemInterface>>& events, int64_t libraryID,
                           const std::string& tableName);

    // Reads a follow-up date given as a date or as tag JSON date text (also its AM/PM form and
    // the form written with the user's own AM/PM symbols); none when it is neither.
    static std::optional<ns::Date> dueDateFromValue(const ns::Value& value);

    // True when the statement just run on `database` left an error (a code other than 0 and 101);
    // then logs "CVDB Err ..." with the statement.
    static bool logIfError(LanyxDatabase& database, const std::string& statement);

    // ---- Reads that cannot be answered whole ---------------------------------------------------
    // Every read of the main connection that failed (its rows are not the whole answer), and reads
    // refused while the tags are being rebuilt, are counted here with the latest cause, so that a
    // command answering from them answers that cause instead (mail::StoreReadWatch).
    struct ReadFailures {
        uint64_t count = 0;
        std::string lastCause;
    };
    ReadFailures readFailures() const;
    void noteReadFailure(const std::string& cause);
    // Reads of the database as a whole (searches, indexes, lists, exports) made during a new file's
    // first reading, counted apart with the latest cause: a command answering from the database as
    // a whole answers that instead; a read of one message's row is not refused for it.
    ReadFailures partialReads() const;
    // True while a damaged file's tags are being read again from the message files: from the moment
    // the damage was met while running, or the start that set the file aside (or found the rebuild
    // unfinished), until finishReadingMessageFiles.
    bool rebuildingFromMessageFiles() const;
    // True while a file the controller made new waits for the tags of the message files: from its
    // making (and at every start that finds its mark) until finishReadingMessageFiles.
    bool firstReadingOfMessageFiles() const;
    // Either of the two: the database does not hold what the message files hold yet.
    bool readingMessageFiles() const;
    // True from damage met while running until the file has been set aside: a save that met the
    // damage then waits for the new file rather than being refused.
    bool settingDamagedFileAside() const;
    // Why reads cannot be answered now (while rebuilding: kCVTagsBeingRebuilt and how far the
    // rebuild is); none when they can.
    std::optional<std::string> readsUnavailable() const;
    // Why reads of the database as a whole cannot be answered now: the above, or during a first
    // reading kCVTagsStillBeingRead and how far it is; none when they can.
    std::optional<std::string> wholeReadsUnavailable() const;
    // For a reader of given messages' rows about to read: true while rebuilding, the refusal then
    // counted as a failed read.
    bool refusesReads();
    // For a reader of the database as a whole: true while rebuilding (counted as a failed read) or
    // during a first reading (counted as a partial read). The read may still run; its answer is not
    // whole.
    bool refusesWholeReads();

    // ---- The reading of the message files --------------------------------------------------------
    // How far the reading is. A pass reads the files of a list of messages; a reading whose tags the
    // database did not all take waits, and goes again with those still missing.
    struct ReadingProgress {
        bool running = false;  // a pass is under way or about to begin (idle waits for it)
        bool begun = false;    // a pass has begun since the reading was due
        std::size_t done = 0;  // messages looked at in the current pass
        std::size_t total = 0;
        std::string waiting;  // why the database did not take every tag of the last pass; "" when it did
    };
    ReadingProgress readingProgress() const;
    // A road that reads the message files (CVDBMaintenance) begins, its first pass due: its number,
    // which the road hands to the calls below; a road begun later (or damage met meanwhile) makes
    // the earlier one's calls do nothing.
    uint64_t beginReadingRoad();
    bool readingRoadCurrent(uint64_t road) const;
    // A pass of the road began over this many messages; it got so far; it could not save every tag
    // (why), so it waits; or the road gave up for now (idle stops waiting; the reading stays due).
    void readingPassBegan(uint64_t road, std::size_t total);
    void readingPassProgressed(uint64_t road, std::size_t done, std::size_t total);
    void readingPassWaits(uint64_t road, const std::string& cause);
    void readingRoadStopped(uint64_t road);
    // Every message file has been read and its tags saved: reads are answered again, the marks go
    // and the database counts as usable. (Without a road number: whatever road is under way.)
    void finishReadingMessageFiles(std::optional<uint64_t> road = std::nullopt);
    // Returns once no pass is under way (at once when none is: a reading that waits for space, or
    // one that has not begun, is not waited for).
    void waitWhileReadingMessageFiles() const;
    // Makes the indexes a first reading goes without (CVDBSchema::readingIndexStatements) in one
    // transaction, as a write operation after those queued; at once when the open file has them.
    // done gets the failure's words (SQLite's; none when made or there), on the database thread, or
    // at once when nothing is left to make or nothing could be queued. A file left without them reads
    // slower, never wrong, and any later opening without the reading's mark makes them.
    // finishReadingMessageFiles queues the same. Nothing waits on it blocked: a thread blocked on the
    // queue could be the one the queue is handed to when it cannot start its own.
    void makeReadingIndexesThen(std::function<void(std::optional<std::string>)> done);
    // For the crash tests of a reading: with CORVANE_KILL_AT_READING_STEP naming the step ("batch 1
    // saved", "indexed"), the process kills itself (SIGKILL) right after it, as a kill at that
    // moment would leave it.
    static void readingStepDone(const std::string& step);

private:
    CVDBController();
    void start(const std::optional<std::string>& path);
    // setAsideDamage: the database in place at start-up, which a damaged file must not keep from
    // being used. A file offered to take its place (a swap) is refused when damaged instead.
    bool openDatabase(const std::shared_ptr<CVDatabase>& database, bool setAsideDamage);
    bool openStep(const std::shared_ptr<CVDatabase>& database, bool setAsideDamage);
    // Looks for damage at opening (the structure check). True when the file is whole, or was set
    // aside and a new file opened in its place; false when damaged and not set aside (or it could
    // not be moved): the connection is then closed.
    bool checkForDamage(const std::shared_ptr<CVDatabase>& database, bool setAside);
    // Sets the closed file aside whole after its damage mark (a mark left while in use, or a move a
    // kill cut short); false when it could not be moved.
    bool setDamagedFileAside(const std::string& path);
    // Counts failed reads of the connection; when one meets damage, marks the file and sets it aside.
    void watchForDamage(CVDatabase& database);
    // Damage met while running: reads answer that the tags are being rebuilt from now on, and the
    // file is set aside by a write operation, once.
    void damageMetWhileRunning();
    // That write operation: the damaged file goes aside and a new empty file takes its place on the
    // same connection; then the tags are saved and read into it (CVDBMaintenance).
    void setDamagedFileAsideWhileRunning();
    // The text of readsUnavailable / wholeReadsUnavailable (the lock held).
    std::string readingTextLocked(bool rebuilding) const;
    // Notes a new file's first reading beside it (the mark) and in memory.
    void noteFirstReading(const std::string& path);
    // makeReadingIndexesThen's work, on the database thread: the failure's words, none when made (or there).
    std::optional<std::string> makeReadingIndexesNow();
    void upgradeInPlace(const std::shared_ptr<CVDatabase>& database);
    bool tableNameAllowed(const std::string& tableName) const;
    // True while every Notes row of the open file has its library id as its full-text row id, so a
    // note is found by a row-id look-up instead of a full-text query. Database thread.
    bool notesKeyedByLibraryID(LanyxDatabase& database);

    struct CalendarRow {
        std::optional<std::string> identifier;
        bool completed = false;
        ns::Value date;
    };
    bool insertCalendarRows(const std::vector<CalendarRow>& rows, bool events, int64_t libraryID,
                            const std::string& tableName);

    mutable std::mutex mutex_;              // guards the fields below
    std::optional<std::string> startPath_;  // the file start() could not open; none once open or closed
    int64_t currentDatabaseVersion_ = 0;
    int32_t status_ = 0;
    std::shared_ptr<CVDatabase> mainDatabase_;
    std::atomic<int> notesKeyedByLibraryID_{-1};  // -1 not yet known for the open file
    std::optional<std::string> databaseUUID_;
    std::optional<std::string> updateSelector_;
    CVDBIndexCache projectIndex_;
    CVDBIndexCache keywordIndex_;
    std::shared_ptr<ns::OperationQueue> scanEmlxQueue_;
    std::shared_ptr<ns::OperationQueue> dbOperationQueue_;
    mutable std::mutex writeOrderLock_;  // a write is queued and counted in one step
    uint64_t writesQueued_ = 0;
    mutable std::mutex readFailureLock_;  // guards the fields below, up to the next blank line
    mutable std::condition_variable readingChanged_;
    ReadFailures readFailures_;
    ReadFailures partialReads_;
    bool rebuildingFromMessageFiles_ = false;
    bool firstReading_ = false;
    bool settingAsideWhileRunning_ = false;
    ReadingProgress reading_;
    uint64_t readingRoad_ = 0;
    // The open file may lack the indexes of CVDBSchema::readingIndexStatements: it was made for, or
    // opened during, a first reading.
    std::atomic<bool> readingIndexesLeft_{false};

    std::function<void(CVDBController&)> accountsDidFinishLoadingAction_;
    std::optional<ns::ObserverToken> accountsObserver_;
};

// The host mail library's identifier: the "UUID" property of the host's "Envelope Index" in its
// MailData folder, read once with the sqlite3 program (an argument vector, never a shell) and
// held for the process, also when the program printed nothing (then ""). None when the program
// could not be run; the next call tries again.
std::optional<std::string> mailLibraryUUID();

// Reads the identifier from this "Envelope Index" instead of the home's (the rebuild tool reads the
// library of the folder it scans); forgets one read before.
void CVUseMailLibraryEnvelopeIndex(const std::string& envelopeIndexPath);

// Tests: the program to run in place of /usr/bin/sqlite3 and the "Envelope Index" file to read
// (none = the host's own), and forgetting the held identifier.
void CVSetMailLibraryUUIDSourceForTesting(std::optional<std::string> program,
                                          std::optional<std::string> envelopeIndexPath);
void CVResetMailLibraryUUIDForTesting();
