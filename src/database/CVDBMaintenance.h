#pragma once
// Keeping the tag database in step with the host's mail library.
//
// Daily cleaning: once the host's accounts have loaded, and then every 24 hours, the database's
// library ids are compared with the host's. Messages the database lacks have their message files
// scanned (which saves what they carry); rows of messages the host no longer has are deleted in
// chunks of 200 ids, one write operation per chunk (the schema's trigger removes their secondary
// rows). Ten seconds after each run the Gmail ids missing from tagged Gmail messages are fetched.
// Everything runs on the global background queue; only the daily timer lives on the main thread.
//
// Follow-up re-index: with the setting "reindexTickleDates" on, every cached record with a
// follow-up date or linked items has its DueDates and ICalUids rows rewritten, one record per
// write operation.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"
#include "src/database/CVDatabaseServices.h"

class CVDBController;

inline constexpr std::size_t kCVCleaningDeleteChunkSize = 200;
inline constexpr std::size_t kCVGmailFetchChunkSize = 250;
inline constexpr double kCVCleaningInterval = 86400;
inline constexpr double kCVGmailFetchDelay = 10;

namespace CVDBMaintenance {

// The load step, run once when the plug-in is loaded: with a usable database and
// "reindexTickleDates" on, starts the follow-up re-index in the background; resolves the host
// classes below; makes the daily cleaning start when the host's accounts have loaded.
void install(const std::shared_ptr<CVDBController>& controller);
// Undoes install's hook: the accounts' load no longer starts the cleaning.
void uninstall(const std::shared_ptr<CVDBController>& controller);

// The host classes the tag database works with, resolved by install() through the host class
// lookup (null before, or when the host has no such class).
struct HostClasses {
    objc::Class library = nullptr;         // "MFLibrary"
    objc::Class mailAccount = nullptr;     // "MFMailAccount"
    objc::Class libraryMessage = nullptr;  // "MFLibraryMessage"
};
HostClasses hostClasses();

// Starts the daily cleaning on the main thread (sent there from any other thread): a run on the
// background queue now and the next call in 24 hours. During a new file's first reading
// (CVDBController::firstReadingOfMessageFiles) the run is that reading: the files of the messages
// without a row are read, at the cleaning's pace, and the reading ends once their tags are saved
// (see rebuildFromMessageFiles for one that cannot save them all).
void cleanMainDatabase(const std::shared_ptr<CVDBController>& controller);

// One run of the cleaning on the background queue (moved there when called on the main thread).
void performRoutineCleaningOfDatabase(const std::shared_ptr<CVDBController>& controller);

// What one run found and did.
struct CleaningReport {
    bool ran = false;                              // false: database not usable, or the host reported no message
    std::vector<std::string> missingFromDatabase;  // handed to the message-file scan
    std::vector<std::size_t> deletedChunks;        // id count of each queued delete
};
// One run on the calling thread (it waits for one read operation: never call it from inside an
// operation of the database queue). Does not schedule the Gmail id fetch.
CleaningReport runRoutineCleaning(CVDBController& controller);

// The follow-up re-index.
void cacheAllTags(const std::shared_ptr<CVDBController>& controller);
// Queues one write per cached record with a follow-up date, linked event or linked to-do; answers
// the number queued.
std::size_t rebuildTickleInformation(CVDBController& controller);

// The road back after a damaged tag database was set aside (CVDBController::
// rebuildingFromMessageFiles): every message of the host's library has its tags read from its
// message file and saved, at high priority, on the message-file scan queue; a message changed
// meanwhile keeps its change. `progress` gets the messages looked at so far of all (on the scan
// queue's thread); once every file is read and its tags saved, the controller answers reads again
// and `done` runs (on the database queue's thread) with the number of messages. False, with
// nothing started, when the controller is not rebuilding.
//
// A reading (this one, or a new file's first reading from the cleaning) whose tags the database did
// not all take (no space, a write error) is not done: reads stay refused, saying why, and every
// kCVReadingRetryDelay seconds the waiting tags are saved again; once the database takes them, the
// files of the messages still without a row are read again, until the database has taken them all
// (or, the marks kept, at the next start).
bool rebuildFromMessageFiles(const std::shared_ptr<CVDBController>& controller,
                             std::function<void(std::size_t done, std::size_t total)> progress,
                             std::function<void(std::size_t total)> done);

// After a damaged file was set aside while the host runs: the records the tag cache holds (the
// changes the damaged file refused among them) are saved into the new file, then every message's
// tags are read again, through the database services' rebuildFromMessageFiles when one is installed,
// else through rebuildFromMessageFiles without a window. Call it off the database queue.
void rebuildAfterSetAsideWhileRunning(const std::shared_ptr<CVDBController>& controller);

// The host's library ids as decimal text (CVDatabaseServices::hostLibraryIds). With none installed,
// they are read from the host's "Envelope Index" (table messages).
std::set<std::string> hostLibraryIdStrings();

// For each Gmail mailbox of CVDatabaseServices::gmailMailboxes (none installed: nothing), in chunks of 250 library ids: the ids whose rows have no Gmail id are
// handed with their UIDs to the mailbox's store. Queues read operations without waiting.
void fetchMissingGmailIds(CVDBController& controller);

// The due-date repair: DueDates dates stored as at-sign-wrapped date text are turned into dates,
// each row updated by its own row id. Text that does not read as a date is left as it is (logged).
// Queues one write operation without waiting; false without a database queue.
bool fixDateJsonBug(CVDBController& controller);

}  // namespace CVDBMaintenance
