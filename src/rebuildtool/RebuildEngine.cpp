#include "src/rebuildtool/RebuildEngine.h"

#include <malloc.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/database/DisembodiedMessage.h"
#include "src/rebuildtool/CVRebuildFiles.h"
#include "src/rebuildtool/CVRebuildLog.h"
#include "src/rebuildtool/CVRebuildScratchFolder.h"
#include "src/tagdata/CVTagJSON.h"

namespace {

// Passes over the files, numbered across the process: a folder held open in one is not used in
// another (the folder may have been replaced in between).
std::atomic<uint64_t> gPasses{0};

// A reader thread's last folder, held open, so that the files the listing found in it are opened by
// name: the walk along the folder's path is made once per folder, not for each of its files.
struct HeldFolder {
    std::string folder;  // its path with the trailing "/"
    uint64_t pass = 0;
    int fd = -1;
    ~HeldFolder() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string CVRebuildBracketedMessageID(const std::string& messageID) {
    if (messageID.empty() || messageID.front() == '<') return messageID;
    return "<" + messageID + ">";
}

std::optional<uint64_t> CVRebuildLibraryIDOfPath(const std::string& path) {
    // The reader's library id: the file name without its last two extensions. Taken as a view of
    // the path: this runs for every file, and the name needs no copies.
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const std::size_t slash = name.rfind('/'); name != "/" && slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    for (int extensions = 0; extensions < 2; ++extensions) {
        // A dot that starts or ends the name begins no extension.
        const std::size_t dot = name.rfind('.');
        if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) name = name.substr(0, dot);
    }
    if (name.empty() || name.size() > 19) return std::nullopt;
    for (char c : name)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;  // 19 digits fit
    for (char c : name) value = value * 10 + static_cast<uint64_t>(c - '0');
    // Library ids are SQLite row ids: signed 64-bit.
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value;
}

RebuildEngine::RebuildEngine(const std::optional<std::string>& databasePath, int64_t options, int64_t batchSize,
                             int readerThreads)
    : dbController_(CVDBController::initWithDatabasePath(databasePath)),
      libraryUUIDString_(dbController_->libraryUUIDString().value_or("")),
      options_(options),
      batchSize_(batchSize > 0 ? batchSize : kBatchWriteInterval),
      readers_(std::make_unique<RebuildReaderPool>(
          readerThreads > 0
              ? readerThreads
              : RebuildReaderPool::threadsForSetting(CVDefaults::sharedDefaults().integerForKey("RebuildThreads")))) {}

int RebuildEngine::readerThreads() const { return readers_->threads(); }

RebuildEngine::~RebuildEngine() {
    if (dbController_) dbController_->closeMainDatabase();
}

bool RebuildEngine::hasDatabase() const { return dbController_ && dbController_->mainDatabase() != nullptr; }

void RebuildEngine::setRestoreCorvaneIDMapping(CVRebuildRestoreMap mapping) {
    restoreCorvaneIDMapping_ = std::move(mapping);
}

void RebuildEngine::setRestoreMessageIDMapping(CVRebuildRestoreMap mapping) {
    restoreMessageIDMapping_ = std::move(mapping);
}

void RebuildEngine::queueEmlxPaths(const std::vector<std::string>& paths) {
    CVRebuildPathList list;
    for (const std::string& path : paths) list.add(path);
    queueEmlxPaths(std::move(list));
}

void RebuildEngine::queueEmlxPaths(CVRebuildPathList paths) {
    std::lock_guard lock(queueMutex_);
    if (filesToScan_.empty())
        filesToScan_.swap(paths);
    else
        filesToScan_.append(paths);
    if (filesToScan_.size() > 2 * queuedUnique_ + kQueueSlack) {
        filesToScan_.sortUnique();
        queuedUnique_ = filesToScan_.size();
    }
}

RebuildEngine::MailboxMap RebuildEngine::queuedFilesByMailbox() {
    CVRebuildPathList taken;
    {
        std::lock_guard lock(queueMutex_);
        taken.swap(filesToScan_);
        queuedUnique_ = 0;
    }
    // In path order, each path once: the order of mailboxes and of files within them.
    taken.sortUnique();
    MailboxMap result;
    result.count = static_cast<int64_t>(taken.size());
    // An empty identifier would be found at the start of every path: it groups nothing.
    if (libraryUUIDString_.empty()) return result;

    // The identifier is looked for once per folder. Only a path whose folder lacks it (so that it
    // may lie across the last "/" or in the name) is searched whole.
    enum class Place : uint8_t { unknown, inFolder, nowhere, searchPath };
    std::vector<Place> places(taken.folderCount(), Place::unknown);
    std::vector<CVRebuildPathList*> mailboxes(taken.folderCount(), nullptr);
    auto mailboxOf = [&](const std::string& path, std::size_t found) -> CVRebuildPathList* {
        if (found == std::string::npos || found == 0) return nullptr;
        // The text before the separator that precedes the identifier folder: the mailbox folder.
        return &result.map[path.substr(0, found - 1)];
    };
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const uint32_t folder = taken.folderNumber(i);
        if (places[folder] == Place::unknown) {
            const std::string& text = taken.folder(i);
            const std::size_t found = text.find(libraryUUIDString_);
            if (found == std::string::npos) {
                places[folder] = Place::searchPath;
            } else {
                mailboxes[folder] = mailboxOf(text, found);
                places[folder] = mailboxes[folder] ? Place::inFolder : Place::nowhere;
            }
        }
        CVRebuildPathList* mailbox = mailboxes[folder];
        std::string path = taken.path(i);
        if (places[folder] == Place::searchPath) mailbox = mailboxOf(path, path.find(libraryUUIDString_));
        if (mailbox) mailbox->add(path, taken.listedAsRegular(i));
    }
    return result;
}

void RebuildEngine::turnRunLoop() {
    if (runLoopTurn_)
        runLoopTurn_();
    else
        ns::RunLoop::current().runOnce(0);
}

void RebuildEngine::writeBatch() {
    CVRebuildBatch batch;
    batch.swap(batch_);
    if (dbController_) CVDBRebuild::rebuildTagDataForMessageDataDictionary(*dbController_, batch);
}

void RebuildEngine::rebuildFilesByMailbox(const std::map<std::string, CVRebuildPathList>& map) {
    CVRLog("progressMaxValue: %ld", static_cast<long>(progressMax_));
    CVRLog("progressValue: %ld", static_cast<long>(progressCount_));
    // The files of all mailboxes go through the readers as one run, mailbox after mailbox: the
    // readers are not stopped and woken again at each mailbox (each wake is a system call), and
    // read on into the next one while a mailbox's batch is written. What belongs to a mailbox (its
    // line, batch, run-loop turn and write) happens as its files are taken, in the same order.
    struct Mailbox {
        const std::string* folder;
        const CVRebuildPathList* paths;
        std::size_t first;  // its first file's place in the run
    };
    std::vector<Mailbox> mailboxes;
    std::vector<std::size_t> ends;  // past each mailbox's last file
    std::size_t total = 0;
    for (const auto& [folder, paths] : map) {
        mailboxes.push_back({&folder, &paths, total});
        total += paths.size();
        ends.push_back(total);
    }
    auto mailboxOf = [&](std::size_t i) -> const Mailbox& {
        return mailboxes[std::upper_bound(ends.begin(), ends.end(), i) - ends.begin()];
    };
    std::size_t next = 0;  // the next mailbox to begin
    bool inMailbox = false;
    // Ends and begins mailboxes up to the one that holds file i (all of them for i = total).
    auto reach = [&](std::size_t i) {
        while (true) {
            if (inMailbox && i >= ends[next - 1]) {
                inMailbox = false;
                turnRunLoop();
                writeBatch();
                CVRLog("progressValue: %ld", static_cast<long>(progressCount_));
                // What the readers freed stays in their threads' allocator arenas (and what a large
                // mailbox's list freed in the main one) unless it is handed back. Not after every
                // small mailbox: each hand-back costs calls on every arena, and the pages are
                // faulted in again.
                if (progressCount_ - trimmedAt_ >= kTrimInterval) {
                    ::malloc_trim(0);
                    trimmedAt_ = progressCount_;
                }
            }
            if (inMailbox || next == mailboxes.size() || mailboxes[next].first > i) return;
            const Mailbox& mailbox = mailboxes[next++];
            inMailbox = true;
            // A folder name may hold line breaks: it must not end the line or start another.
            std::string name = CVRebuildLineText(ns::deletingPathExtension(ns::lastPathComponent(*mailbox.folder)));
            CVRLog("progressMessage: %s (%ld Messages)", name.c_str(), static_cast<long>(mailbox.paths->size()));
            batch_.clear();
        }
    };
    // The readers run at most a window ahead of the taking, so a ring of that many results serves
    // a run of any size: item i's slot was taken before item i is read.
    pass_ = ++gPasses;
    std::vector<ScannedFile> scanned(std::min(total, readers_->window()));
    readers_->runHolding(
        total,
        [&](std::size_t i) {
            const Mailbox& mailbox = mailboxOf(i);
            const std::size_t k = i - mailbox.first;
            ScannedFile& slot = scanned[i % scanned.size()];
            slot = readFile(mailbox.paths->path(k), mailbox.paths->listedAsRegular(k));
            return slot.bytes();
        },
        [&](std::size_t i) {
            reach(i);
            const Mailbox& mailbox = mailboxOf(i);
            ScannedFile& slot = scanned[i % scanned.size()];
            takeScannedFile(*mailbox.paths, i - mailbox.first, std::move(slot));
            slot = ScannedFile{};  // its tags are in the batch now; free the rest early
        });
    reach(total);
}

void RebuildEngine::start() {
    while (true) {
        MailboxMap taken = queuedFilesByMailbox();
        if (taken.count == 0) return;
        progressMax_ += taken.count;
        rebuildFilesByMailbox(taken.map);
    }
}

std::size_t RebuildEngine::ScannedFile::bytes() const {
    // The texts, and the tags about once more as their JSON text.
    return sizeof(ScannedFile) + entry.libID.size() + entry.messageIDHeader.size() + entry.corvaneID.size() +
           2 * entry.tagJSON.size();
}

CVMessageFileState RebuildEngine::openMessageFile(const std::string& path, bool listedAsRegular, int* fd, int64_t* size,
                                                  int* error) const {
    const std::size_t slash = path.rfind('/');
    // A path too long to open as a whole is refused as a whole (its error is reported).
    if (!listedAsRegular || slash == std::string::npos || path.size() >= PATH_MAX)
        return CVOpenMessageFile(path, fd, size, error, listedAsRegular);
    thread_local HeldFolder held;
    const std::string_view folder(path.data(), slash + 1);
    if (held.fd < 0 || held.pass != pass_ || held.folder != folder) {
        if (held.fd >= 0) ::close(held.fd);
        held.folder.assign(folder);
        held.pass = pass_;
        // Opened as the whole path's open would walk to it; only to open the files by name.
        held.fd = ::open(held.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // Not there (or not a folder) any more: the whole path's open tells what happened.
    if (held.fd < 0) return CVOpenMessageFile(path, fd, size, error, listedAsRegular);
    *size = -1;
    return CVOpenListedMessageFileAt(held.fd, path.c_str() + slash + 1, fd, error);
}

RebuildEngine::ScannedFile RebuildEngine::readFile(const std::string& path, bool listedAsRegular) const {
    ScannedFile scanned;
    std::optional<uint64_t> libraryID = CVRebuildLibraryIDOfPath(path);
    if (!libraryID) {
        scanned.outcome = ScannedFile::Outcome::notALibraryID;
        return scanned;
    }
    // Only a regular file is opened: a FIFO or device named like a message would block the reader.
    // It is opened once, and read and given its attributes through that one descriptor.
    int error = 0;
    int fd = -1;
    int64_t size = 0;
    switch (openMessageFile(path, listedAsRegular, &fd, &size, &error)) {
        case CVMessageFileState::regular:
            break;
        case CVMessageFileState::gone:
            scanned.outcome = ScannedFile::Outcome::gone;
            return scanned;
        case CVMessageFileState::notAFile:
            scanned.outcome = ScannedFile::Outcome::notAFile;
            return scanned;
        case CVMessageFileState::unreadable:
            scanned.outcome = ScannedFile::Outcome::cannotRead;
            scanned.error = error;
            return scanned;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto reader = DisembodiedMessage::initWithOpenFile(path, fd, size, kCVEmlxReadAll);
    // A file that cannot be read by now is left out: an empty row must not replace a good one. A
    // readable file without a header block keeps its row: tag id "-" and its property list's tags.
    if (!reader || !reader->isReadable()) {
        scanned.outcome = ScannedFile::Outcome::unreadable;
        return scanned;
    }

    ns::Dictionary tags = reader->corvaneDictionaryWithOptions(kCVEmlxTagsFromPlist | kCVEmlxTagsFromHeader);
    std::string messageID = CVRebuildBracketedMessageID(reader->firstHeaderForKey("message-id").value_or(""));
    std::string corvaneID = reader->corvaneId();
    std::string tagJSON = corvaneJSON(tags);

    std::optional<std::string_view> restored;
    // "-" stands for "no headers", shared by every such file: it identifies none of them.
    if (!corvaneID.empty() && corvaneID != "-") restored = restoreCorvaneIDMapping_.find(corvaneID);
    if (!restored && !messageID.empty()) restored = restoreMessageIDMapping_.find(messageID);
    if (tags.empty() && restored && *restored != tagJSON) {
        scanned.restored = true;
        tags = dictionaryWithCorvaneJSON(std::string(*restored));
        // The row stores the tags' own JSON text, as for tags read from the file.
        tagJSON = corvaneJSON(tags);
    }

    if (options_ & kCVRebuildOptionWriteAttributes) {
        // Only files with attributes to write are touched. The tool's watch does not ask for
        // attribute changes, so these writes come back as no file events and need no notes.
        const DisembodiedMessage::SpotlightChanges changes = reader->spotlightChangesForTagData(tags, fd);
        if (!changes.empty()) reader->writeSpotlightChanges(changes, fd);
    }

    scanned.libraryID = *libraryID;
    CVRebuildMessageEntry& entry = scanned.entry;
    entry.libID = std::to_string(*libraryID);
    entry.gmailMessageID = reader->gmailMessageID();
    entry.messageIDHeader = messageID;
    entry.corvaneID = corvaneID;
    if (!tags.empty()) {
        entry.tagJSON = std::move(tagJSON);
        entry.tagDict = std::move(tags);
    }
    return scanned;
}

void RebuildEngine::takeScannedFile(const CVRebuildPathList& paths, std::size_t k, ScannedFile&& scanned) {
    ++progressCount_;
    // Most files need no line: their path is not made again.
    auto pathText = [&] { return paths.path(k); };
    switch (scanned.outcome) {
        case ScannedFile::Outcome::notALibraryID:
            CVRLogError("%s: the file name is not a library id; the file is skipped", pathText().c_str());
            break;
        case ScannedFile::Outcome::unreadable:
            CVLogAlways("Skipping %s: the message file cannot be read", pathText().c_str());
            break;
        case ScannedFile::Outcome::gone:
            CVLogAlways("Skipping %s: the message file is gone", pathText().c_str());
            break;
        case ScannedFile::Outcome::notAFile:
            CVLogAlways("Skipping %s: not a regular file", pathText().c_str());
            break;
        case ScannedFile::Outcome::cannotRead:
            // Its tags would be missing from the new database: the run must not count as complete.
            CVRLogError("cannot read %s: %s", pathText().c_str(), std::strerror(scanned.error));
            ++unreadableCount_;
            break;
        case ScannedFile::Outcome::entry: {
            if (scanned.restored) ++recoveryCount_;
            batch_[scanned.libraryID] = std::move(scanned.entry);
            break;
        }
    }

    if (progressCount_ % kRunLoopTurnInterval == 0) {
        turnRunLoop();
        CVRLog("progressValue: %ld", static_cast<long>(progressCount_));
    }
    if (progressCount_ % batchSize_ == 0) writeBatch();
}

// ---- Restore maps ------------------------------------------------------------------------------

namespace {

bool backupDatabase(const std::string& from, const std::string& to, std::string* reason) {
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (reason) *reason = sqlite3_errmsg(source);
    } else if (sqlite3_open(to.c_str(), &target) != SQLITE_OK) {
        if (reason) *reason = sqlite3_errmsg(target);
    } else if (sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main")) {
        int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        ok = rc == SQLITE_DONE;
        if (!ok && reason) *reason = sqlite3_errstr(rc);
    } else if (reason) {
        *reason = sqlite3_errmsg(target);
    }
    sqlite3_close(source);
    sqlite3_close(target);
    return ok;
}

}  // namespace

bool CVReadRestoreMaps(const std::string& olderDatabasePath, CVRestoreMaps& maps, std::string* reason) {
    // A FIFO or device there would hold or disturb the copy: only a regular file is read.
    struct stat info;
    if (::stat(olderDatabasePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (reason) *reason = "no database file at " + olderDatabasePath;
        return false;
    }
    CVRebuildScratchFolder scratch("cvrebuild-restore-", "restore.db");
    if (!scratch.ok()) {
        if (reason) *reason = scratch.error();
        return false;
    }
    const std::string& copy = scratch.filePath();
    std::string why;
    if (!backupDatabase(olderDatabasePath, copy, &why)) {
        if (reason) *reason = "cannot read " + olderDatabasePath + ": " + why;
        return false;
    }

    // A restore from the rows read before a failure would pass for the older database's tags.
    bool whole = true;
    {
        auto controller = CVDBController::initWithDatabasePath(copy);
        if (auto database = controller->mainDatabase()) {
            const bool hasCorvaneID = database->columnExists("CorvaneID", "tagData");
            const char* sql = hasCorvaneID ? "select CorvaneID,messageID,tags from tagdata"
                              : database->columnExists("messageID", "tagData") ? "select messageID,tags from tagdata"
                                                                               : nullptr;
            // Stepped row by row into the maps: a result set of every row would hold the older
            // database's tags once more, and many times their size, while the maps are built.
            if (sql) {
                database->performInDatabase([&] {
                    sqlite3_stmt* statement = nullptr;
                    if (sqlite3_prepare_v2(database->sqliteHandle(), sql, -1, &statement, nullptr) != SQLITE_OK) {
                        CVLogAlways("%s -- %s", sqlite3_errmsg(database->sqliteHandle()), sql);
                        if (reason)
                            *reason =
                                "cannot read " + olderDatabasePath + ": " + sqlite3_errmsg(database->sqliteHandle());
                        whole = false;
                        sqlite3_finalize(statement);
                        return;
                    }
                    CVRebuildRestoreMapsBuilder builder;
                    const int offset = hasCorvaneID ? 1 : 0;
                    int rc;
                    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                        std::string tags = LanyxDatabase::textOfColumn(statement, offset + 1);
                        if (tags.size() <= 2) continue;
                        builder.add(hasCorvaneID ? LanyxDatabase::textOfColumn(statement, 0) : std::string(),
                                    CVRebuildBracketedMessageID(LanyxDatabase::textOfColumn(statement, offset)), tags);
                    }
                    // As with any query, a step that fails gives no rows, and the restore fails.
                    if (rc == SQLITE_DONE) {
                        std::tie(maps.byCorvaneID, maps.byMessageID) = builder.finish();
                    } else {
                        CVLogAlways("%s -- %s", sqlite3_errmsg(database->sqliteHandle()), sql);
                        if (reason)
                            *reason =
                                "cannot read " + olderDatabasePath + ": " + sqlite3_errmsg(database->sqliteHandle());
                        whole = false;
                    }
                    sqlite3_finalize(statement);
                });
            }
        }
        controller->closeMainDatabase();
    }
    return whole;
}
