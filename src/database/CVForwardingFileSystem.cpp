/*
 * Builds a SQLite file system that passes calls on to another one. CVMakeForwardingFileSystem
 * fills the caller's sqlite3_vfs with the small functions above it, and each of them finds the
 * base again through pAppData, so no global state is needed. Registering the result is left to the
 * caller.
 */
#include "src/database/CVForwardingFileSystem.h"

namespace {
namespace forwarding {

sqlite3_vfs* baseOf(sqlite3_vfs* fs) { return static_cast<sqlite3_vfs*>(fs->pAppData); }

// The base is handed its own pointer, not fs, because its functions may read their own pAppData.
int fsDelete(sqlite3_vfs* fs, const char* name, int syncDir) { return baseOf(fs)->xDelete(baseOf(fs), name, syncDir); }
int fsAccess(sqlite3_vfs* fs, const char* name, int flags, int* out) {
    return baseOf(fs)->xAccess(baseOf(fs), name, flags, out);
}
int fsFullPathname(sqlite3_vfs* fs, const char* name, int size, char* out) {
    return baseOf(fs)->xFullPathname(baseOf(fs), name, size, out);
}
void* fsDlOpen(sqlite3_vfs* fs, const char* name) { return baseOf(fs)->xDlOpen(baseOf(fs), name); }
void fsDlError(sqlite3_vfs* fs, int size, char* out) { baseOf(fs)->xDlError(baseOf(fs), size, out); }
void (*fsDlSym(sqlite3_vfs* fs, void* handle, const char* symbol))(void) {
    return baseOf(fs)->xDlSym(baseOf(fs), handle, symbol);
}
void fsDlClose(sqlite3_vfs* fs, void* handle) { baseOf(fs)->xDlClose(baseOf(fs), handle); }
int fsRandomness(sqlite3_vfs* fs, int size, char* out) { return baseOf(fs)->xRandomness(baseOf(fs), size, out); }
int fsSleep(sqlite3_vfs* fs, int microseconds) { return baseOf(fs)->xSleep(baseOf(fs), microseconds); }
int fsCurrentTime(sqlite3_vfs* fs, double* out) { return baseOf(fs)->xCurrentTime(baseOf(fs), out); }
int fsGetLastError(sqlite3_vfs* fs, int size, char* out) { return baseOf(fs)->xGetLastError(baseOf(fs), size, out); }
int fsCurrentTimeInt64(sqlite3_vfs* fs, sqlite3_int64* out) { return baseOf(fs)->xCurrentTimeInt64(baseOf(fs), out); }

}  // namespace forwarding
}  // namespace

void CVMakeForwardingFileSystem(sqlite3_vfs& fs, sqlite3_vfs* base, const char* name, int fileSize,
                                int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*)) {
    using namespace forwarding;
    fs = sqlite3_vfs{};
    // Version 2 adds xCurrentTimeInt64, which is forwarded unchecked, so the base must be at least
    // version 2 too; version 3's system call members stay null.
    fs.iVersion = 2;
    // SQLite allocates this much per file, so a wrapper placed before the base's file needs its
    // own size plus base->szOsFile.
    fs.szOsFile = fileSize;
    fs.mxPathname = base->mxPathname;
    // Only the pointer is kept, so the text must live as long as fs is registered.
    fs.zName = name;
    fs.pAppData = base;
    fs.xOpen = open;
    fs.xDelete = fsDelete;
    fs.xAccess = fsAccess;
    fs.xFullPathname = fsFullPathname;
    fs.xDlOpen = fsDlOpen;
    fs.xDlError = fsDlError;
    fs.xDlSym = fsDlSym;
    fs.xDlClose = fsDlClose;
    fs.xRandomness = fsRandomness;
    fs.xSleep = fsSleep;
    fs.xCurrentTime = fsCurrentTime;
    fs.xGetLastError = fsGetLastError;
    fs.xCurrentTimeInt64 = fsCurrentTimeInt64;
}
