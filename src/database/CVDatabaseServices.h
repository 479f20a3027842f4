#pragma once
// The tag database's services table: what the cache, the loads, the maintenance and the rebuild
// controller need of the subsystems around them. The loads (CVInstallTagLoading) fill the cache's
// two load members; the host library hooks, the count engine, the remote sync and the calendar
// model fill theirs. An empty member does what its comment says.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "src/foundation/CVServices.h"

namespace CVDBMaintenance {
// A Gmail mailbox of an active Gmail account: its URL, the server UID of each of its messages by
// library id text, and its store's fetch of Gmail ids for a library id → UID table (unset when the
// store cannot fetch them).
struct GmailMailbox {
    std::string url;
    std::map<std::string, std::string> uidByLibraryID;
    std::function<void(const std::map<std::string, std::string>& uidByLibraryID)> fetchGmailIDs;
};
}  // namespace CVDBMaintenance

struct CVDatabaseServices {
    // ---- The loads (CVInstallTagLoading); empty: a miss or a scan request does nothing ----
    // The database load of a cache miss (loadTagsForMessages:completionBlock:); it returns once the
    // records are in the tag cache, except on the database's own queue, which cannot wait for itself.
    std::function<void(const mail::MessageList& messages)> loadTagsForMessages{};
    // The message-file scan of library ids (scanTagsDataForLibraryIdStrings:priority:).
    std::function<void(const std::vector<std::string>& libraryIDs, int64_t priority)> scanTagsDataForLibraryIdStrings{};

    // ---- The host library ----
    // The message-file paths (library-id text → path) of the ids whose file the host knows. Empty:
    // no path is known and scan batches end at once.
    std::function<std::map<std::string, std::string>(const std::vector<std::string>& ids)> emlxPaths{};
    // The host's library ids as decimal text. Empty: read from the host's "Envelope Index".
    std::function<std::set<std::string>()> hostLibraryIds{};
    // The Gmail mailboxes of the host's active Gmail accounts (the mail hooks fill it). Empty: none
    // (no Gmail id fetch).
    std::function<std::vector<CVDBMaintenance::GmailMailbox>()> gmailMailboxes{};

    // ---- The scan of message files ----
    // Called by each scan batch once it has read its files, before it hands the records on (tests
    // hold a batch there). Empty: nothing.
    std::function<void(const std::vector<std::string>& libraryIDs)> scanBatchDidReadFiles{};

    // ---- The count engine: its recount of every tag mailbox (queued; returns at once) ----
    std::function<void()> recountAllTagMailboxes{};
    // Counts every tag and smart mailbox again from the tag database as it is now and returns once
    // they are counted, or after `seconds` (false then: the recount stays queued). Empty: true.
    std::function<bool(double seconds)> recountAllTagMailboxesAndWait{};
    // ---- The remote sync: told when the removal of messages' tags drops their pending server writes ----
    std::function<void(const mail::MessageList& messages)> remoteDequeue{};
    // ---- The calendar model: the link rescan run by the rebuild controller's rescan choice ----
    std::function<void()> calendarRescan{};
    // ---- The start-up: the road back after a damaged file was set aside while the host runs ----
    // Starts reading every message's tags again into the new file, as a start that set the file
    // aside does (the rebuild controller's progress window). Empty:
    // CVDBMaintenance::rebuildFromMessageFiles without a window.
    std::function<void()> rebuildFromMessageFiles{};
    // Told how far a new file's first reading of the message files is (done of total messages, on
    // the reading's threads), and once it has ended (ended true). Empty: nothing is shown.
    std::function<void(std::size_t done, std::size_t total, bool ended)> firstReadingProgress{};
};

CVServiceSlot<CVDatabaseServices>& CVDatabaseServicesSlot();
