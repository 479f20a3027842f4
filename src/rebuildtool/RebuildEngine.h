#pragma once
// The rebuild engine: the queue of message files still to be scanned, grouped by mailbox, read
// without the host, restored from an older database where a file carries no tags, and written in
// batches by the rebuild writer. Its counters feed the tool's progress lines.
//
// The engine runs on one thread (the tool's main thread), which owns the database. Message files
// are read and parsed ahead of it on a pool of worker threads (RebuildReaderPool), and taken in
// the order of their mailbox's list, so counters, progress lines, batches and rows are the same
// whatever the number of workers. The engine turns its thread's run loop after every 250th file
// and after each mailbox, so that a file-event stream scheduled there can queue new paths during a
// pass; those are scanned in the next pass.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/rebuildtool/CVDBController+Rebuild.h"
#include "src/rebuildtool/CVRebuildFiles.h"
#include "src/rebuildtool/CVRebuildPathList.h"
#include "src/rebuildtool/CVRebuildRestoreMap.h"
#include "src/database/RebuildReaderPool.h"

class CVDBController;

// Option bit: write each message file's metadata attributes from its tags.
inline constexpr int64_t kCVRebuildOptionWriteAttributes = 2;

class RebuildEngine {
public:
    static constexpr int64_t kRunLoopTurnInterval = 250;
    static constexpr int64_t kBatchWriteInterval = 2000;
    // Files read between two hand-backs of freed memory to the system.
    static constexpr int64_t kTrimInterval = 2000;
    // Repeated paths the queue may gather (file events) before it drops them.
    static constexpr std::size_t kQueueSlack = 4096;

    // Opens (for a new file: creates) the database at path and takes the host library's identifier.
    // A missing path gives an engine without a connection (see hasDatabase()). A batch is written
    // after every `batchSize` files (counted over the whole run) and at the end of each mailbox.
    // Files are read on `readerThreads` workers; 0 takes the setting "RebuildThreads" (launch
    // argument -CVRebuildThreads N), and without it the number of cores.
    RebuildEngine(const std::optional<std::string>& databasePath, int64_t options,
                  int64_t batchSize = kBatchWriteInterval, int readerThreads = 0);
    ~RebuildEngine();
    RebuildEngine(const RebuildEngine&) = delete;
    RebuildEngine& operator=(const RebuildEngine&) = delete;

    bool hasDatabase() const;
    std::shared_ptr<CVDBController> dbController() const { return dbController_; }
    // The host library's identifier; "" when it could not be read.
    const std::string& libraryUUIDString() const { return libraryUUIDString_; }
    int64_t options() const { return options_; }
    int64_t batchSize() const { return batchSize_; }
    int readerThreads() const;

    // Restore maps: tag id → tag JSON and Message-ID (inside angle brackets) → tag JSON.
    void setRestoreCorvaneIDMapping(CVRebuildRestoreMap mapping);
    void setRestoreMessageIDMapping(CVRebuildRestoreMap mapping);

    // Adds paths to the queue (a path queued twice before it is taken is held once). Thread safe.
    void queueEmlxPaths(const std::vector<std::string>& paths);
    void queueEmlxPaths(CVRebuildPathList paths);

    struct MailboxMap {
        int64_t count = 0;                             // every path taken, also those that name no mailbox
        std::map<std::string, CVRebuildPathList> map;  // mailbox folder → its message files, in path order
    };
    // Takes the whole queue and groups it by the mailbox folder that holds the library-identifier
    // folder. Paths without the identifier are dropped (they still count).
    MailboxMap queuedFilesByMailbox();
    // One pass over a grouping: progress lines, per-file scans, a batch write per mailbox.
    void rebuildFilesByMailbox(const std::map<std::string, CVRebuildPathList>& map);
    // Runs passes until a pass finds the queue empty.
    void start();

    int64_t progressCount() const { return progressCount_; }
    int64_t progressMax() const { return progressMax_; }
    int64_t recoveryCount() const { return recoveryCount_; }
    // Message files that exist but could not be opened (each reported with an "Error:" line).
    int64_t unreadableCount() const { return unreadableCount_; }

    // How the engine turns the run loop (default: one turn of the current thread's loop, no wait).
    void setRunLoopTurn(std::function<void()> turn) { runLoopTurn_ = std::move(turn); }

private:
    // What the per-file scan learns from one file; made on a reader thread.
    struct ScannedFile {
        enum class Outcome { entry, notALibraryID, unreadable, gone, notAFile, cannotRead } outcome = Outcome::entry;
        int error = 0;  // errno of cannotRead
        bool restored = false;
        uint64_t libraryID = 0;
        CVRebuildMessageEntry entry;
        // About what the result holds on the heap until it is taken.
        std::size_t bytes() const;
    };
    // Reads one file and builds its entry (restore and attribute writes included). Touches only the
    // file and state that is fixed while a pass runs, so any thread may call it. listedAsRegular:
    // the folder listing found a regular file at the path.
    ScannedFile readFile(const std::string& path, bool listedAsRegular) const;
    // CVOpenMessageFile, a listed file opened by name in its folder, which the thread holds open.
    CVMessageFileState openMessageFile(const std::string& path, bool listedAsRegular, int* fd, int64_t* size,
                                       int* error) const;
    // Counts file k of the list, stores its entry and does the periodic turns, lines and batch
    // writes. Its path is made only for a line about it.
    void takeScannedFile(const CVRebuildPathList& paths, std::size_t k, ScannedFile&& scanned);
    void writeBatch();
    void turnRunLoop();

    std::shared_ptr<CVDBController> dbController_;
    std::string libraryUUIDString_;
    int64_t options_ = 0;
    int64_t batchSize_ = kBatchWriteInterval;
    CVRebuildRestoreMap restoreCorvaneIDMapping_;
    CVRebuildRestoreMap restoreMessageIDMapping_;
    int64_t progressCount_ = 0;
    int64_t trimmedAt_ = 0;  // progressCount_ at the last hand-back
    int64_t progressMax_ = 0;
    int64_t recoveryCount_ = 0;
    std::atomic<int64_t> unreadableCount_{0};

    std::mutex queueMutex_;  // guards filesToScan_ and queuedUnique_
    CVRebuildPathList filesToScan_;
    // How many queued paths were distinct when the queue was last made unique: repeated paths are
    // dropped whenever the queue has doubled since, so repeats never hold much.
    std::size_t queuedUnique_ = 0;

    CVRebuildBatch batch_;
    std::function<void()> runLoopTurn_;
    uint64_t pass_ = 0;  // the process-wide number of the pass under way
    std::unique_ptr<RebuildReaderPool> readers_;
};

// Puts a Message-ID inside angle brackets when it does not begin with "<"; "" stays "".
std::string CVRebuildBracketedMessageID(const std::string& messageID);

// The file name's library id when it is a decimal number (leading digits, then only extensions:
// "123.emlx", "123.partial.emlx"); none otherwise.
std::optional<uint64_t> CVRebuildLibraryIDOfPath(const std::string& path);

// Reads the restore maps from an older tag database without changing it: the file is copied
// through SQLite's backup into a temporary folder and the copy opened with the ordinary open rules
// (a too old database or another library's is refused and gives no rows). False with a reason when
// nothing exists at the path or it cannot be copied.
struct CVRestoreMaps {
    CVRebuildRestoreMap byCorvaneID;
    CVRebuildRestoreMap byMessageID;
};
bool CVReadRestoreMaps(const std::string& olderDatabasePath, CVRestoreMaps& maps, std::string* reason);
