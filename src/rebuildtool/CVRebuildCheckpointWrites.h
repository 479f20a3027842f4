#pragma once
// The rebuild tool's SQLite file system: the process's default one, except that while a checkpoint
// copies the write-ahead log back into a database file, the pages it writes one after another go to
// the file in a few large writes instead of one write per page (a new database's checkpoint writes
// nearly every page, in page order). What is gathered is written out before the checkpoint records
// its copy, and before any other use of the file (read, size, sync, truncate, lock, shared memory,
// mapped pages, close), so the bytes on disk, the locking and what other connections see are the
// same as without it. Every other file, and a database file outside a checkpoint, is the default
// file system's own.
//
// Installed as the default file system of the process, before any database is opened: the
// connections' own file systems (such as the gathered log writes) then build on it.
// False when it could not be registered; the default file system stays as it was.
bool CVInstallRebuildCheckpointWrites();
