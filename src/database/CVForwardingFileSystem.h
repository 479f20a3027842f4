#pragma once
// A SQLite file system that is another one in everything but how it opens files: the base for the
// file systems that change only what some files do.
#include <sqlite3.h>

#include <cstring>
#include <new>

// Makes fs a file system named `name` whose every call but xOpen goes to `base` (kept in
// fs.pAppData); `open` opens its files, each with `fileSize` bytes of room. fs must outlive its
// registration.
void CVMakeForwardingFileSystem(sqlite3_vfs& fs, sqlite3_vfs* base, const char* name, int fileSize,
                                int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*));

// Opens `name` with `base` into the memory right after a wrapper of type File at `file` (File first,
// then base's file; File starts with `sqlite3_file base` and has `sqlite3_file* real`). On success
// the wrapper forwards to base's file through `methods`; a failed open leaves nothing to close, and
// a base file whose method table is older than version 3 could not be forwarded.
template <typename File>
int CVOpenWrappedFile(sqlite3_vfs* base, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags,
                      const sqlite3_io_methods* methods) {
    auto* wrapped = new (file) File();
    wrapped->base.pMethods = nullptr;
    wrapped->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
    std::memset(wrapped->real, 0, static_cast<std::size_t>(base->szOsFile));
    const int rc = base->xOpen(base, name, wrapped->real, flags, outFlags);
    if (rc != SQLITE_OK || !wrapped->real->pMethods || wrapped->real->pMethods->iVersion < 3) {
        if (rc == SQLITE_OK && wrapped->real->pMethods) wrapped->real->pMethods->xClose(wrapped->real);
        wrapped->~File();
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    wrapped->base.pMethods = methods;
    return SQLITE_OK;
}
