#include "src/database/CVGatheredLogWrites.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "src/database/CVForwardingFileSystem.h"

namespace {

constexpr const char* kName = "cv-gathered-log";
// A write-ahead log frame header: page number, database size after a commit (0 otherwise), salts
// and checksums.
constexpr int kFrameHeaderSize = 24;
constexpr int kLogHeaderSize = 32;
constexpr std::size_t kLargestWrite = 0x1F000;
// What a very large transaction gathers before it writes some out anyway.
constexpr std::size_t kMostGathered = 8u << 20;
// A transaction that gathered more than this lets the buffer go with its commit: the pages it
// touched would otherwise stay with the connection for good (8 MiB after one large transaction),
// while the everyday small ones touch only a few pages of it.
constexpr std::size_t kKeptAfterCommit = 256u << 10;

sqlite3_vfs* gDefault = nullptr;

// A log file: our header, then the default file system's file in the same allocation.
struct LogFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string gathered;
    sqlite3_int64 gatheredAt = 0;
    bool pageNext = false;            // the last write was a frame header
    bool commitPageNext = false;      // ... of a commit frame
    std::size_t mostSinceCommit = 0;  // the most gathered at once since the last commit
};

LogFile* logOf(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

int writeOut(LogFile* log) {
    int rc = SQLITE_OK;
    // The default file system writes at most 128 KiB less one byte per call (it masks larger
    // sizes), so what is gathered goes out in pieces below that.
    log->mostSinceCommit = std::max(log->mostSinceCommit, log->gathered.size());
    for (std::size_t at = 0; at < log->gathered.size() && rc == SQLITE_OK; at += kLargestWrite) {
        const std::size_t size = std::min(kLargestWrite, log->gathered.size() - at);
        rc = log->real->pMethods->xWrite(log->real, log->gathered.data() + at, static_cast<int>(size),
                                         log->gatheredAt + static_cast<sqlite3_int64>(at));
    }
    log->gathered.clear();
    return rc;
}

int logClose(sqlite3_file* file) {
    LogFile* log = logOf(file);
    int rc = writeOut(log);
    int closed = log->real->pMethods ? log->real->pMethods->xClose(log->real) : SQLITE_OK;
    log->~LogFile();
    return rc != SQLITE_OK ? rc : closed;
}

int logRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xRead(log->real, buffer, amount, offset);
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile* log = logOf(file);
    const sqlite3_int64 gatheredEnd = log->gatheredAt + static_cast<sqlite3_int64>(log->gathered.size());
    const bool continues = log->gathered.empty() || offset == gatheredEnd;
    // Only the shapes SQLite writes a log in are gathered: the log header, a frame header, and the
    // page right after its frame header. Anything else is written at once, after what came before.
    const bool logHeader = offset == 0 && amount == kLogHeaderSize;
    const bool frameHeader = offset > 0 && amount == kFrameHeaderSize;
    const bool framePage = log->pageNext && !log->gathered.empty() && offset == gatheredEnd;
    const bool commitPage = framePage && log->commitPageNext;
    log->pageNext = log->commitPageNext = false;
    if (!continues || !(logHeader || frameHeader || framePage)) {
        if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
        if (!(logHeader || frameHeader)) return log->real->pMethods->xWrite(log->real, data, amount, offset);
    }
    if (log->gathered.empty()) log->gatheredAt = offset;
    // Room for what an everyday transaction gathers, then at once for the most a large one gathers:
    // a buffer grown by doubling copies what it holds at each step and touches new pages each time.
    // Pages not written to stay untouched.
    const std::size_t needed = log->gathered.size() + static_cast<std::size_t>(amount);
    if (log->gathered.capacity() < needed)
        log->gathered.reserve((needed <= kKeptAfterCommit ? kKeptAfterCommit : kMostGathered) + kLargestWrite);
    log->gathered.append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
    if (frameHeader) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        log->pageNext = true;
        log->commitPageNext = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;  // database size after a commit
    }
    // The commit is in the log before its write returns.
    if (commitPage) {
        const int rc = writeOut(log);
        if (std::exchange(log->mostSinceCommit, 0) > kKeptAfterCommit) std::string().swap(log->gathered);
        return rc;
    }
    if (log->gathered.size() >= kMostGathered) return writeOut(log);
    return SQLITE_OK;
}

int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xTruncate(log->real, size);
}

int logSync(sqlite3_file* file, int flags) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xSync(log->real, flags);
}

int logFileSize(sqlite3_file* file, sqlite3_int64* size) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xFileSize(log->real, size);
}

int logLock(sqlite3_file* file, int level) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xLock(log->real, level);
}

int logUnlock(sqlite3_file* file, int level) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xUnlock(log->real, level);
}

int logCheckReservedLock(sqlite3_file* file, int* out) {
    LogFile* log = logOf(file);
    return log->real->pMethods->xCheckReservedLock(log->real, out);
}

int logFileControl(sqlite3_file* file, int op, void* argument) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xFileControl(log->real, op, argument);
}

int logSectorSize(sqlite3_file* file) {
    LogFile* log = logOf(file);
    return log->real->pMethods->xSectorSize(log->real);
}

int logDeviceCharacteristics(sqlite3_file* file) {
    LogFile* log = logOf(file);
    return log->real->pMethods->xDeviceCharacteristics(log->real);
}

// A log keeps no shared memory or mapped pages of its own (those belong to the database file);
// these only pass through.
int logShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    LogFile* log = logOf(file);
    return log->real->pMethods->xShmMap(log->real, page, size, extend, out);
}
int logShmLock(sqlite3_file* file, int offset, int n, int flags) {
    LogFile* log = logOf(file);
    return log->real->pMethods->xShmLock(log->real, offset, n, flags);
}
void logShmBarrier(sqlite3_file* file) {
    LogFile* log = logOf(file);
    log->real->pMethods->xShmBarrier(log->real);
}
int logShmUnmap(sqlite3_file* file, int deleteFlag) {
    LogFile* log = logOf(file);
    return log->real->pMethods->xShmUnmap(log->real, deleteFlag);
}
int logFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    LogFile* log = logOf(file);
    if (int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->real->pMethods->xFetch(log->real, offset, amount, out);
}
int logUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    LogFile* log = logOf(file);
    return log->real->pMethods->xUnfetch(log->real, offset, page);
}

const sqlite3_io_methods kLogMethods = {
    3,
    logClose,
    logRead,
    logWrite,
    logTruncate,
    logSync,
    logFileSize,
    logLock,
    logUnlock,
    logCheckReservedLock,
    logFileControl,
    logSectorSize,
    logDeviceCharacteristics,
    logShmMap,
    logShmLock,
    logShmBarrier,
    logShmUnmap,
    logFetch,
    logUnfetch,
};

int fsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    // Every other file is the default file system's own, laid out in the same memory.
    if (!(flags & SQLITE_OPEN_WAL)) return gDefault->xOpen(gDefault, name, file, flags, outFlags);
    return CVOpenWrappedFile<LogFile>(gDefault, name, file, flags, outFlags, &kLogMethods);
}

}  // namespace

const char* CVGatheredLogFileSystemName() {
    static const bool registered = [] {
        gDefault = sqlite3_vfs_find(nullptr);
        if (!gDefault || gDefault->iVersion < 2) return false;
        static sqlite3_vfs fs;
        CVMakeForwardingFileSystem(fs, gDefault, kName, static_cast<int>(sizeof(LogFile)) + gDefault->szOsFile, fsOpen);
        return sqlite3_vfs_register(&fs, 0) == SQLITE_OK;
    }();
    // Without it the default file system serves, as it would anyway.
    return registered ? kName : nullptr;
}
