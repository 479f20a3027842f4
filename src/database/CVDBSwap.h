#pragma once
// Acting on whole tag databases: putting a rebuilt file in place of the live one, copying the tags
// of another file of the same mail library, and running a block as a write operation.
//
// The swap first lets every queued database operation finish and closes the connection, so no
// statement runs while files move. The live file (with its -journal, -wal and -shm companions)
// becomes "CorvaneData_old.db" in the database folder, the new file takes its place and is opened
// with the controller's usual checks. When the new file does not open, every file goes back where
// it was (the older backup included) and the live file is opened again. Either way the tag cache is
// emptied, so every record is read again from the file in use. Failed moves go to the system log.
#include <functional>
#include <optional>
#include <string>

class CVDBController;

inline constexpr const char* kCVDatabaseBackupFileName = "CorvaneData_old.db";
inline constexpr const char* kCVRebuiltDatabaseFileName = "RebuiltCorvane5Data.db";

namespace CVDBCore {

// Swaps the file at newPath in (none: nothing happens, the cache included). Call it on the main
// thread and never from inside an operation of the database queue (it waits for that queue).
// True when the new file is the one in use afterwards.
bool swapAndReloadFromDatabasePath(CVDBController& controller, const std::optional<std::string>& newPath);

// The backup path of the previous file: "CorvaneData_old.db" in the database folder.
std::string databaseBackupPath();

// Copies every row's tags (with its library id, Gmail id and tag id) of the file at path into the
// cache and saves them, marked for the database and the message file. A file that does not exist,
// does not open, has no database identifier or belongs to another mail library changes nothing.
// After the save the tag mailboxes are recounted (CVRecountAllTagMailboxes).
// The completion runs after the save (on the database queue's thread), with the number of rows
// read; it is not run when nothing was imported. Answers the number of rows read.
std::size_t importTagsFromDatabasePath(CVDBController& controller, const std::string& path,
                                       std::function<void(std::size_t imported)> completion = {});

// Runs block as a write operation on the database queue, without waiting. False without a queue.
bool performWriteOperationWithBlock(CVDBController& controller, std::function<void()> block);

}  // namespace CVDBCore
