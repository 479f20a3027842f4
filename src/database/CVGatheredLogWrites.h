#pragma once
// A SQLite file system ("cv-gathered-log") that is the default one except for write-ahead logs: the
// frames of one commit are gathered in memory and reach the log in one write when the commit's last
// frame is written, instead of two writes per page. Everything else (the database file, the shared
// memory index, locks, syncs) goes to the default file system unchanged, so the bytes on disk, the
// locking and what other processes see are the same as without it.
//
// Nothing committed waits in memory: the commit frame's write returns only after the whole commit
// is in the log (a failed write fails the commit). Other connections see new frames only once the
// commit has updated the log's index, which SQLite does after writing every frame. Any other use of
// the log (read, size, sync, truncate, lock, close) first writes out what is gathered.
//
// The name of the file system, registered once on first use (not as the default).
const char* CVGatheredLogFileSystemName();
