/*
 * Replaces the live tag database through a chain of file moves that can be undone, and merges
 * another file's tags through the cache. A swap records in booleans which of its moves succeeded,
 * so a failure reverses just those. The import reads its source on the calling thread, hands the
 * records to the cache, then leaves the saves and the final recount to the controller's write
 * queue.
 */
#include "src/database/CVDBSwap.h"

#include "platform/foundation/FileManager.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVTagJSON.h"

namespace CVDBCore {

namespace {

// SQLite keeps a database's transient state in these companions, a file met damaged carries its
// mark, and a file whose tags are still being read its marks of that: they belong with the file (a
// file built elsewhere holds its tags).
constexpr const char* kCompanionSuffixes[] = {
    "", "-journal", "-wal", "-shm", kCVDamagedMarkSuffix, kCVRebuildingMarkSuffix, kCVFirstReadingMarkSuffix};

// Moves the file and its companions; answers whether the main file moved. Companions that are
// missing are skipped.
bool moveDatabaseFile(const std::string& from, const std::string& to, const char* failureFormat) {
    bool movedMain = false;
    for (const char* suffix : kCompanionSuffixes) {
        const std::string source = from + suffix;
        const std::string target = to + suffix;
        // A missing source leaves the target alone: with no "-wal" at the source, one already at
        // the target stays.
        if (!ns::fileExists(source)) continue;
        if (ns::fileExists(target)) ns::removeItem(target);
        ns::Error error;
        if (ns::moveItem(source, target, &error)) {
            // The empty suffix is the main file, and it alone decides the answer. A companion that
            // fails to move is logged and the loop goes on.
            if (!*suffix) movedMain = true;
        } else {
            CVLogAlways(failureFormat, error.message.c_str(), source.c_str(), target.c_str());
        }
    }
    return movedMain;
}

void removeDatabaseFile(const std::string& path) {
    for (const char* suffix : kCompanionSuffixes)
        if (ns::fileExists(path + suffix)) ns::removeItem(path + suffix);
}

// The database becomes the controller's main one only once its open has succeeded. On failure it
// is closed, so the caller can move the file away again.
bool openAsMain(CVDBController& controller, const std::string& path) {
    auto database = CVDatabase::databaseWithPath(path);
    if (!controller.openDatabase(database)) {
        database->close();
        return false;
    }
    controller.setMainDatabase(database);
    return true;
}

}  // namespace

std::string databaseBackupPath() {
    return ns::appendPathComponent(CVdatabasePathCreateIfNeeded(), kCVDatabaseBackupFileName);
}

bool swapAndReloadFromDatabasePath(CVDBController& controller, const std::optional<std::string>& newPath) {
    if (!newPath) return false;
    const std::string backupPath = databaseBackupPath();
    std::string currentPath;
    // The path is settled before the connection closes, since an open database names the file
    // really in use; the configured path and then the default name are fallbacks.
    if (auto database = controller.mainDatabase())
        currentPath = database->databasePath();
    else if (auto path = CVDBController::databasePath())
        currentPath = *path;
    else
        currentPath = ns::appendPathComponent(CVdatabasePathCreateIfNeeded(), kCVDatabaseFileName);

    // Nothing may write to the live file while it moves.
    controller.closeMainDatabase();

    // The older backup is kept aside until the new file has opened.
    const std::string olderBackup = backupPath + ".previous";
    removeDatabaseFile(olderBackup);
    const bool keptOlderBackup =
        ns::fileExists(backupPath) && moveDatabaseFile(backupPath, olderBackup, "Error %s backing up %s to %s");
    // Still present here means the move aside failed; the place is cleared for the live file, and
    // that older backup is not restored later.
    if (ns::fileExists(backupPath)) removeDatabaseFile(backupPath);

    const bool backedUp =
        ns::fileExists(currentPath) && moveDatabaseFile(currentPath, backupPath, "Error %s backing up %s to %s");
    const bool swapped = moveDatabaseFile(*newPath, currentPath, "Error %s swapping %s to %s");

    // A failed move skips the open, which could otherwise create an empty file at the live path.
    bool opened = swapped && openAsMain(controller, currentPath);
    if (opened) {
        removeDatabaseFile(olderBackup);
    } else {
        CVLogAlways("The database at %s could not be opened; keeping the database in use", newPath->c_str());
        // The moves are undone in reverse, each freeing the place the next one needs. With new
        // file N, live file L and backup B, the swap left N at the live path, L at the backup path
        // and B at ".previous"; N leaves first, then L returns, then B.
        if (swapped) moveDatabaseFile(currentPath, *newPath, "Error %s restoring %s to %s");
        if (backedUp) moveDatabaseFile(backupPath, currentPath, "Error %s restoring %s to %s");
        if (keptOlderBackup) moveDatabaseFile(olderBackup, backupPath, "Error %s restoring %s to %s");
        // Reopening the old file does not change the answer, which stays false because the new
        // file is not in use.
        if (ns::fileExists(currentPath) && !openAsMain(controller, currentPath))
            CVLogAlways("Cannot open database -- problem with opening %s", currentPath.c_str());
    }
    CVDataLibrary::recacheAllTags();
    return opened;
}

std::size_t importTagsFromDatabasePath(CVDBController& controller, const std::string& path,
                                       std::function<void(std::size_t imported)> completion) {
    // Opening would create a missing file; there is nothing to import from one.
    if (!ns::fileExists(path)) return 0;
    auto source = CVDatabase::databaseWithPath(path);
    if (!source->open()) return 0;

    std::vector<CorvaneDataRef> records;
    auto uuidResult = source->executeQuery("select value from properties where key = 'databaseUUID'");
    std::optional<std::string> sourceUUID;
    if (uuidResult->count() > 0) sourceUUID = uuidResult->rowAtIndex(0)->stringForColumn("value");
    const std::optional<std::string> liveUUID = controller.databaseUUID();
    // A live database without an identifier never equals a filled one, so nothing is imported then
    // either.
    if (sourceUUID && !sourceUUID->empty() && sourceUUID == liveUUID) {
        auto rows = source->executeQuery("select libraryID,GMailMsgID,CorvaneID,tags from tagdata");
        for (const auto& row : *rows) {
            // SQLite integers are signed 64-bit; the cast restores ids in the upper half, so a
            // stored -1 reads as 18446744073709551615.
            const uint64_t libraryID = static_cast<uint64_t>(row->longForColumnIndex(0));
            const uint64_t gmailID = static_cast<uint64_t>(row->longForColumnIndex(1));
            std::optional<std::string> corvaneID;
            if (std::string id = row->stringForColumnIndex(2); !id.empty()) corvaneID = id;
            // A row whose text yields no dictionary is still imported and counted, with no tags.
            ns::Dictionary tags = dictionaryWithTagJson(row->stringForColumnIndex(3)).value_or(ns::Dictionary{});
            auto record = std::make_shared<CorvaneData>(libraryID, gmailID, corvaneID, tags, std::nullopt);
            record->addInternalFlag(kCVInternalFlag_loadedFromDatabase);
            record->addInternalFlag(kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToFile);
            records.push_back(record);
        }
    } else {
        CVLogAlways("Import from %s skipped: it belongs to another mail library", path.c_str());
    }
    source->close();
    if (records.empty()) return 0;

    CVDataLibrary::_importFromTagDataArray(records);
    const std::size_t count = records.size();
    saveTags(controller, records, true, {});
    // Queued after the save's own operations, so it runs once they are all done.
    performWriteOperationWithBlock(controller, [count, completion] {
        CVRecountAllTagMailboxes();
        if (completion) completion(count);
    });
    // The saves may still be queued at this point; a caller that needs them finished relies on the
    // completion.
    return count;
}

bool performWriteOperationWithBlock(CVDBController& controller, std::function<void()> block) {
    // The write queue is serial, so the block runs after the writes queued before it.
    return controller.queueWrite(std::move(block));
}

}  // namespace CVDBCore
