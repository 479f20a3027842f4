/*
 * Sits between SQLite and the default file system and joins the consecutive page writes of a
 * checkpoint into larger ones. fsOpen wraps main database files only; their calls arrive at the db
 * functions, which pass them on to the real file. dbFileControl switches gathering on and off,
 * dbWrite fills the buffer, and writeOut empties it before reads, syncs, lock changes and the
 * like. The file system has to be installed before a database is opened, since SQLite picks it at
 * open.
 */
#include "src/rebuildtool/CVRebuildCheckpointWrites.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "src/database/CVForwardingFileSystem.h"

namespace {
namespace checkpointwrites {

constexpr const char* kName = "cv-rebuild-checkpoint";
// The default file system writes at most 128 KiB less one byte per call (it masks larger sizes).
constexpr std::size_t kLargestWrite = 0x1F000;

sqlite3_vfs* gBase = nullptr;

// A database file: our header, then the base file system's file in the same allocation.
struct DatabaseFile {
    // Must stay the first member: SQLite holds a pointer to it, and fileOf casts that pointer back
    // to the whole struct.
    sqlite3_file base;
    sqlite3_file* real;
    std::string gathered;
    sqlite3_int64 gatheredAt = 0;
    bool inCheckpoint = false;
    // A gathered write that failed fails every later call: the checkpoint's own hint that flushes it
    // cannot report the failure, and the pages it lost must not be read or built upon.
    int failure = SQLITE_OK;
};

DatabaseFile* fileOf(sqlite3_file* file) { return reinterpret_cast<DatabaseFile*>(file); }

// Sends the buffer as one write and clears it even when that fails, so lost pages are not retried;
// the error code is kept and returned by later calls. With nothing gathered and no earlier failure
// it does no I/O.
int writeOut(DatabaseFile* file) {
    if (file->failure != SQLITE_OK) return file->failure;
    int rc = SQLITE_OK;
    if (!file->gathered.empty())
        rc = file->real->pMethods->xWrite(file->real, file->gathered.data(), static_cast<int>(file->gathered.size()),
                                          file->gatheredAt);
    file->gathered.clear();
    file->failure = rc;
    return rc;
}

int dbClose(sqlite3_file* file) {
    DatabaseFile* db = fileOf(file);
    const int rc = writeOut(db);
    const int closed = db->real->pMethods ? db->real->pMethods->xClose(db->real) : SQLITE_OK;
    // SQLite owns the memory, so only the destructor runs here, to free the buffer; the real file
    // lies in the same allocation and is closed before.
    db->~DatabaseFile();
    return rc != SQLITE_OK ? rc : closed;
}

int dbRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    DatabaseFile* db = fileOf(file);
    if (int rc = writeOut(db); rc != SQLITE_OK) return rc;
    return db->real->pMethods->xRead(db->real, buffer, amount, offset);
}

int dbWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    DatabaseFile* db = fileOf(file);
    const auto size = static_cast<std::size_t>(amount);
    const bool continues =
        db->gathered.empty() || offset == db->gatheredAt + static_cast<sqlite3_int64>(db->gathered.size());
    // Flushes when the new page cannot extend the buffer: outside a checkpoint, after a gap or a
    // step back, or past the limit. With 4096-byte pages 31 fit (126976 bytes); the 32nd writes
    // those out and starts a new buffer at its own offset.
    if (!db->inCheckpoint || !continues || db->gathered.size() + size > kLargestWrite) {
        if (int rc = writeOut(db); rc != SQLITE_OK) return rc;
    }
    // The buffer is empty whenever this direct write is taken, so it cannot overtake older pages.
    if (!db->inCheckpoint || size > kLargestWrite) return db->real->pMethods->xWrite(db->real, data, amount, offset);
    if (db->gathered.empty()) db->gatheredAt = offset;
    db->gathered.append(static_cast<const char*>(data), size);
    return SQLITE_OK;
}

// Every other use of the file writes out what is gathered first.
template <typename Call>
int afterWriteOut(sqlite3_file* file, Call call) {
    DatabaseFile* db = fileOf(file);
    if (int rc = writeOut(db); rc != SQLITE_OK) return rc;
    return call(db->real);
}

// Calls that release what SQLite holds go through even after a failed write, which they report.
template <typename Call>
int releaseAfterWriteOut(sqlite3_file* file, Call call) {
    DatabaseFile* db = fileOf(file);
    const int rc = writeOut(db);
    const int released = call(db->real);
    return rc != SQLITE_OK ? rc : released;
}

int dbTruncate(sqlite3_file* file, sqlite3_int64 size) {
    return afterWriteOut(file, [&](sqlite3_file* real) { return real->pMethods->xTruncate(real, size); });
}
int dbSync(sqlite3_file* file, int flags) {
    return afterWriteOut(file, [&](sqlite3_file* real) { return real->pMethods->xSync(real, flags); });
}
int dbFileSize(sqlite3_file* file, sqlite3_int64* size) {
    return afterWriteOut(file, [&](sqlite3_file* real) { return real->pMethods->xFileSize(real, size); });
}
int dbLock(sqlite3_file* file, int level) {
    return afterWriteOut(file, [&](sqlite3_file* real) { return real->pMethods->xLock(real, level); });
}
int dbUnlock(sqlite3_file* file, int level) {
    return releaseAfterWriteOut(file, [&](sqlite3_file* real) { return real->pMethods->xUnlock(real, level); });
}
int dbCheckReservedLock(sqlite3_file* file, int* out) {
    sqlite3_file* real = fileOf(file)->real;
    return real->pMethods->xCheckReservedLock(real, out);
}
int dbFileControl(sqlite3_file* file, int op, void* argument) {
    DatabaseFile* db = fileOf(file);
    // The checkpoint's copy starts; it is done before the shared index records it.
    if (op == SQLITE_FCNTL_CKPT_START) db->inCheckpoint = true;
    // Each control call flushes, the end of the copy included, so the last partial buffer reaches
    // the file there. The flag is cleared before the result is looked at, so a failed flush cannot
    // leave gathering on.
    const int rc = writeOut(db);
    if (op == SQLITE_FCNTL_CKPT_DONE) db->inCheckpoint = false;
    if (rc != SQLITE_OK) return rc;
    return db->real->pMethods->xFileControl(db->real, op, argument);
}
int dbSectorSize(sqlite3_file* file) {
    sqlite3_file* real = fileOf(file)->real;
    return real->pMethods->xSectorSize(real);
}
int dbDeviceCharacteristics(sqlite3_file* file) {
    sqlite3_file* real = fileOf(file)->real;
    return real->pMethods->xDeviceCharacteristics(real);
}
int dbShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return afterWriteOut(file,
                         [&](sqlite3_file* real) { return real->pMethods->xShmMap(real, page, size, extend, out); });
}
// Taking and dropping locks both come through here, so the call must reach the real file even
// after a failed flush, or a lock would stay held.
int dbShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return releaseAfterWriteOut(file,
                                [&](sqlite3_file* real) { return real->pMethods->xShmLock(real, offset, n, flags); });
}
void dbShmBarrier(sqlite3_file* file) {
    DatabaseFile* db = fileOf(file);
    // The barrier has no result to return; a failed flush stays in the file's failure field and is
    // reported by the next call that flushes.
    writeOut(db);
    db->real->pMethods->xShmBarrier(db->real);
}
int dbShmUnmap(sqlite3_file* file, int deleteFlag) {
    return releaseAfterWriteOut(file, [&](sqlite3_file* real) { return real->pMethods->xShmUnmap(real, deleteFlag); });
}
// A mapped page is read without passing through dbRead, so gathered pages have to be in the file
// before the mapping is handed out.
int dbFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return afterWriteOut(file, [&](sqlite3_file* real) { return real->pMethods->xFetch(real, offset, amount, out); });
}
int dbUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    sqlite3_file* real = fileOf(file)->real;
    return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kDatabaseMethods = {
    3,
    dbClose,
    dbRead,
    dbWrite,
    dbTruncate,
    dbSync,
    dbFileSize,
    dbLock,
    dbUnlock,
    dbCheckReservedLock,
    dbFileControl,
    dbSectorSize,
    dbDeviceCharacteristics,
    dbShmMap,
    dbShmLock,
    dbShmBarrier,
    dbShmUnmap,
    dbFetch,
    dbUnfetch,
};

int fsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    // Every other file is the base file system's own, laid out in the same memory.
    if (!(flags & SQLITE_OPEN_MAIN_DB)) return gBase->xOpen(gBase, name, file, flags, outFlags);
    return CVOpenWrappedFile<DatabaseFile>(gBase, name, file, flags, outFlags, &kDatabaseMethods);
}

}  // namespace checkpointwrites
}  // namespace

bool CVInstallRebuildCheckpointWrites() {
    using namespace checkpointwrites;
    static const bool installed = [] {
        // Looked up before the registration below, which replaces the default; afterwards the same
        // lookup would give this file system, and its calls would forward to themselves.
        gBase = sqlite3_vfs_find(nullptr);
        if (!gBase || gBase->iVersion < 2) return false;
        static sqlite3_vfs fs;
        CVMakeForwardingFileSystem(fs, gBase, kName, static_cast<int>(sizeof(DatabaseFile)) + gBase->szOsFile, fsOpen);
        return sqlite3_vfs_register(&fs, 1) == SQLITE_OK;
    }();
    return installed;
}
