#pragma once
// CVDataLibrary — the one cache of tag records in the process.
//
// Two tables under one recursive class lock:
//   - the tag table: library-id text (decimal, no sign or padding; the same text as a stored host
//     message's messageID) → the message's tag record, or the digest id text of a database row
//     that has no tags and no Gmail id (a "digest-only" entry, turned into a record at its first
//     look-up). The table comes into being with the first store and goes away in recacheAllTags.
//   - the Gmail map: Gmail message id text → the library-id texts of every stored copy met so far.
// A record that is the table's value is resident (internal flag 32). A record that stops being the
// value of its key is detached: its library id is set to 0, then it is made not resident, so every
// holder asks the cache again.
//
// A miss waits for the database load of the message through the installed load handler; a message
// the database has no row for gets a placeholder (flags 8 and 32, flag 2 clear) queued for a scan
// of its file. A placeholder holds none of the message's tags: a stored message asking for its
// record has its file read at once (readPlaceholderFromFile), so no reader sees the placeholder's
// empty tags and no change is made on them; scans replace the placeholders nobody asked for. Loads
// never replace a resident record that still has unsaved changes (flag 1) or waits in a save
// queue, nor a record of an id they were asked for that came into the table after they were asked.
//
// Every operation is a class operation, callable from any thread. Records handed out are used
// outside the class lock; each guards its own fields.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/mail/MCMessage.h"
#include "src/tagdata/CorvaneData.h"

class CVDBController;

inline constexpr const char* kCVTagsDidChangeForMessagesNotification = "CorvaneDidChangeForMessages";
inline constexpr const char* kCVTagsWereLoadedForMessagesNotification = "CorvaneWereLoadedForMessages";
inline constexpr const char* kCVTagsWereReloadedNotification = "CorvaneDatabaseWasReloaded";
inline constexpr const char* kCVMessagesUserInfoKey = "messages";
inline constexpr const char* kCVMessageIdSetUserInfoKey = "messageIdSet";

// The largest signed 64-bit value: never a library id.
inline constexpr uint64_t kCVInvalidLibraryID = 0x7FFFFFFFFFFFFFFFULL;

// A value of the tag table: a record, or (record null) the digest id and Message-ID of a row
// without tags.
struct CVTagCacheEntry {
    CorvaneDataRef record;
    std::string digest;
    std::string messageID;

    static CVTagCacheEntry of(CorvaneDataRef r) { return {std::move(r), {}, {}}; }
    static CVTagCacheEntry digestOnly(std::string d, std::string messageID = {}) {
        return {nullptr, std::move(d), std::move(messageID)};
    }
};
using CVTagTable = std::map<std::string, CVTagCacheEntry>;

class CVDataLibrary {
public:
    CVDataLibrary() = delete;

    // ---- Look-ups that never read the database or a file -----------------------------------
    // (those that return records promote the digest-only entries they meet)
    static CorvaneDataRef residentTagDataForLibraryID(uint64_t libraryID);
    static std::vector<CorvaneDataRef> residentTagDataForLibraryIDStrings(const std::vector<std::string>& ids);
    static CorvaneDataRef residentTagDataForMessage(const mail::MessageRef& message);
    // Null without a look-up for 0 and kCVInvalidLibraryID.
    static CorvaneDataRef tagDataForMessageWithLibraryID(uint64_t libraryID);
    // The cached records of those messages (by messageID), in order; messages without one skipped.
    static std::vector<CorvaneDataRef> tagDataForMessages(const mail::MessageList& messages);
    // None for 0; else the records of the library ids in the Gmail id's set (ids without a table
    // value skipped), possibly empty.
    static std::optional<std::vector<CorvaneDataRef>> tagDataForGmailMessageID(uint64_t gmailID);
    // The Gmail-id texts that have no entry in the Gmail map, in order.
    static std::vector<std::string> tagsNeedingLoadForGmailMessageIds(const std::vector<std::string>& gmailIDs);
    // A copy of the tag table; none when there is no table.
    static std::optional<CVTagTable> allTagsByLibraryID();
    // The cached records with at least one linked to-do or event, in table order.
    static std::vector<CorvaneDataRef> tagDataContainingCalendarItems();

    // ---- Look-ups that fill the cache on a miss ----------------------------------------------
    // For stored host messages (MFLibraryMessage); always a record for those, null for others. A
    // placeholder the table holds for the message is read from the message's file first; one made
    // here because the load did not answer (no database, a read that failed, a load that cannot be
    // waited for inside a database operation) waits for the scan, as the database may still have
    // a row for the message.
    static CorvaneDataRef tagDataForMessage(const mail::MessageRef& message, bool readFromLibrary = true);

    // The tags of a placeholder (a record marked for reading its file, flag 8) read from the message
    // file at `path`: the file's record, with the edits made on the placeholder on top, becomes the
    // library id's value and is queued for the database, and is the answer. The mark is taken off
    // once, whichever thread asks first; a record without it, or one the table no longer holds (a
    // scan or another reader filed the file's record first), answers the id's current record. Nothing
    // happens without a record, a path or a library id.
    // A file that is there but cannot be read leaves the placeholder as it is (still marked): its
    // tags are not known, so nothing may stand for them.
    static CorvaneDataRef readPlaceholderFromFile(const CorvaneDataRef& record, const std::string& path,
                                                  uint64_t libraryID, std::string* unreadable = nullptr);
    // The same for a placeholder found in the save road, its file found through its message; why the
    // file cannot be read in *unreadable.
    static CorvaneDataRef readPlaceholderAgain(const CorvaneDataRef& record, std::string* unreadable);
    // "the tags of message N are not known: its file P cannot be read (why)".
    static std::string unreadableMessageFileText(uint64_t libraryID, const std::string& path, const std::string& why);
    // A message file that cannot be read: the log names it once (until it is read again); for a
    // reader of that message (a command), the read counts as failed with that cause.
    static void noteUnreadableMessageFile(uint64_t libraryID, const std::string& path, const std::string& why,
                                          bool forAReader);
    static void noteMessageFileRead(const std::string& path);

    // ---- Storing and replacing ----------------------------------------------------------------
    // Ignored for id 0 or no record; else the record becomes the id's value and gets that id.
    static void setTagData(const CorvaneDataRef& record, uint64_t libraryID);
    // Each record becomes the value of its own library id, over a record with changes still to be
    // saved too (the one replaced is let go of: library id 0, so nothing of it is saved later); a
    // record with tags whose message the host has is queued for the change notice. Always true.
    static bool _importFromTagDataArray(const std::vector<CorvaneDataRef>& records);
    // The records a file scan read: each replaces only a placeholder still waiting for that read
    // (or, with `intoEmptyEntries`, no record). A record set while the file was read is newer than
    // the file and stays. `editsTaken` names, by library id, the placeholder whose edits the scan's
    // record took and that placeholder's change count before it took them: a placeholder changed
    // since (or another one, with changes) holds a change the record lacks, and stays.
    using EditsTaken = std::map<uint64_t, std::pair<const CorvaneData*, uint64_t>>;
    static void importScannedTagData(const std::vector<CorvaneDataRef>& records, const EditsTaken& editsTaken = {},
                                     bool intoEmptyEntries = true);
    // Each entry replaces the table's value, except that a load keeps the records of the ids it was
    // asked for (`asked`) that the table holds now, placeholders awaiting their file aside: the load
    // was asked for because the id had no value, so such a record came in since, from another load
    // of the same row or with a change, and its taker may be changing it this moment.
    static void updateTagDataCacheWithDictionary(const CVTagTable& entries, const std::set<std::string>& asked = {});
    // Placeholders (flags 8 and 32, 2 clear, queued for a scan) where the table has no value.
    static void createPlaceHoldersForMessageIDs(const std::vector<std::string>& ids);
    // Each entry replaces the Gmail map's set of that Gmail id.
    static void updateGzezeDudDataCacheWithDictionary(const std::map<std::string, std::set<std::string>>& sets);
    // Gmail map: add / remove the record's library-id text in the Gmail id's set (the set stays).
    static void setTagData(const CorvaneData& record, uint64_t gmailID);
    static void removeTagData(const CorvaneData& record, uint64_t gmailID);

    // ---- Emptying ---------------------------------------------------------------------------
    // Takes the tag table away, detaches its records and posts "CorvaneWereLoadedForMessages"
    // (no user info) then "CorvaneDatabaseWasReloaded" on the calling thread.
    static void recacheAllTags();
    static void uncacheMessages(const mail::MessageList& messages);
    // Takes the ids' records out of the table, each one that has no changes on their way, stands
    // for no file still to be read and is no Gmail message's (whose stored copies the Gmail map
    // finds together); they are detached (their holders ask again), and the next look-up loads the
    // row. Answers how many went.
    static std::size_t letGoOfSavedRecords(const std::set<std::string>& ids);

    // ---- Aggregates (messages with the deleted flag skipped) ---------------------------------
    static std::vector<std::string> keywordsForMessages(const mail::MessageList& messages);
    static std::vector<std::string> projectsForMessages(const mail::MessageList& messages);
    static std::optional<int64_t> highestPriorityForMessages(const mail::MessageList& messages);
    static std::optional<ns::Date> earliestDueDateForMessages(const mail::MessageList& messages);
    static std::optional<std::string> alternateSubjectForMessages(const mail::MessageList& messages);

    // ---- Change notice ----------------------------------------------------------------------
    // Posts "CorvaneDidChangeForMessages" {"messages": [message refs]} on the main thread for the
    // messages whose record owes a notice (and clears that mark); nothing when none does.
    static void notifyTagsDidChangeForMessages(const mail::MessageList& messages);

    // The message's tag record through its tag interface ("corvaneData" when the message answers
    // it), else the cache's record of a stored message; null for others.
    static CorvaneDataRef corvaneDataOfMessage(const mail::MessageRef& message);

    // ---- Loads (done by the database loader, CVDatabaseServices) ------------------------------
    // The asynchronous database load of a miss; the message-file scan of library ids.
    static void loadTagsForMessages(const mail::MessageList& messages);
    static void scanTagsDataForLibraryIdStrings(const std::vector<std::string>& ids, int64_t priority);

    // Puts the cache (with the database controller it saves through; the shared one when none)
    // into the tag data services table as the tag store of the tag records and the save road;
    // message files are read with DisembodiedMessage. uninstall() puts back the table as it was.
    static void install(std::shared_ptr<CVDBController> controller = nullptr);
    static void uninstall();
    // The controller the installed cache saves through; null while the cache is not installed.
    static std::shared_ptr<CVDBController> installedDatabaseController();

    // Tests: empties both tables without detaching or notifying.
    static void resetForTesting();
};
