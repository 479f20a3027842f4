#pragma once
// The tag data model's services table: what the tag record, the save road and the keyword list
// need outside their own subsystem. The tag cache and database (with the message-file reader), the
// calendar model, the host message hooks, the keyword vocabulary and the per-thread save queue are
// abstract classes, each with one process-wide implementation that its owner puts into the table at
// start-up (tests put fakes there). While a member is empty, calls answer "nothing" (no record, no
// message, no item) and change nothing, so a record works on its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "src/foundation/CVServices.h"
#include "src/tagdata/CVSettingSyncPush.h"

class CorvaneData;
// What the save road needs beyond the record's own interfaces (declared in CVSaveRoad.h).
class CVTagStoreSaveRoadInterface;
class CVHostMessageSaveRoadInterface;
class CVCalendarSaveRoadInterface;

// An opaque reference to a host message (the host's own object).
using CVHostMessageRef = std::shared_ptr<void>;

// ---- Tag cache, database and message-file reader -----------------------------------------------

// What the message-file reader gives the record for one .emlx file.
struct CVMessageFileContents {
    std::string libraryID;  // the file name without up to two extensions, as text
    uint64_t gmailMessageID = 0;
    std::optional<std::string> corvaneId;
    ns::Dictionary corvaneDictionary;  // long tag keys
    std::optional<std::string> messageID;
    // The file is there but could not be read (no right to, an I/O error, a folder in its place):
    // why, as the system says it. Nothing above is known then.
    std::string unreadable;
};

class CVTagStoreInterface {
public:
    virtual ~CVTagStoreInterface() = default;

    // Gmail-id map of the tag cache: adds / removes the record's library id (as decimal text) in
    // the set kept under the Gmail id.
    virtual void setTagData(const CorvaneData& record, uint64_t gmailID) = 0;
    virtual void removeTagData(const CorvaneData& record, uint64_t gmailID) = 0;
    // The cached records registered under the Gmail id; nullopt for id 0.
    virtual std::optional<std::vector<std::shared_ptr<CorvaneData>>> tagDataForGmailMessageID(uint64_t gmailID) = 0;
    // Writes the one record to the tag database (queued on the database's operation queue).
    virtual bool saveTagData(const std::shared_ptr<CorvaneData>& record) = 0;
    // The same, for a record whose row takes the place of the row of another library id (a message
    // the host wrote anew): that row is deleted in the transaction that writes the record's, once
    // the record's row is written. A store without rows of its own saves the record alone.
    virtual bool saveTagDataReplacingRow(const std::shared_ptr<CorvaneData>& record, uint64_t replacedLibraryID) {
        (void)replacedLibraryID;
        return saveTagData(record);
    }

    // The message-file reader: nullopt when the path does not exist or is a folder.
    virtual std::optional<CVMessageFileContents> readMessageFile(const std::string& path, int64_t readOptions) = 0;
    // Header name → array of values of a raw header block.
    virtual ns::Dictionary headerDictionaryFromData(const ns::Data& headers) = 0;
    // The 18-character tag id of those headers.
    virtual std::string shaIDFromHeaderDictionary(const ns::Dictionary& headers) = 0;
};

// ---- Calendar model ----------------------------------------------------------------------------

// A linked to-do or event as the record holds it. The calendar model's item classes implement it.
// Items compare by identity only.
class CVCalendarItemInterface {
public:
    enum class Kind { Task, Event };
    virtual ~CVCalendarItemInterface() = default;

    virtual Kind kind() const = 0;
    virtual std::optional<std::string> identifier() const = 0;
    // Item dictionary, dates as dates.
    virtual ns::Dictionary corvaneDictionaryRepresentation() const = 0;
    // The same for tag JSON: dates as JSON date text.
    virtual ns::Dictionary jsonDictionary() const = 0;
    // Takes the values over when "uid" and "storeType" name this item; true when it changed.
    virtual bool updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) = 0;
    virtual bool updateToRemoteStore() = 0;
    virtual bool deleteFromRemoteStore() = 0;
    virtual void setRemoteStatus(int32_t status) = 0;
    // The owning record (not owned by the item); an empty pointer clears it.
    virtual void setCorvaneDataDelegate(const std::weak_ptr<CorvaneData>& record) = 0;
    // To-dos: due and completion dates; events: start date. nullopt where not set or not of the kind.
    virtual std::optional<ns::Date> dueDate() const { return std::nullopt; }
    virtual std::optional<ns::Date> completionDate() const { return std::nullopt; }
    virtual std::optional<ns::Date> startDate() const { return std::nullopt; }
};

using CVCalendarItemRef = std::shared_ptr<CVCalendarItemInterface>;
using CVCalendarItemList = std::vector<CVCalendarItemRef>;

class CVCalendarModelInterface {
public:
    virtual ~CVCalendarModelInterface() = default;
    // taskWithCorvaneDictionaryRepresentation / eventWithCorvaneDictionaryRepresentation.
    virtual CVCalendarItemRef makeTask(const ns::Dictionary& dictionary) = 0;
    virtual CVCalendarItemRef makeEvent(const ns::Dictionary& dictionary) = 0;
    // Asks every calendar store to forget the record (called as a record goes away).
    virtual void removeCorvaneDataObserverFromAllRemoteCalendarStores(const CorvaneData* record) = 0;
};

// ---- Host message and library hooks ------------------------------------------------------------

class CVHostMessageInterface {
public:
    virtual ~CVHostMessageInterface() = default;
    // The host library's message of that row id (messageWithLibraryID:options: with options 0).
    virtual CVHostMessageRef libraryMessage(uint64_t libraryID) = 0;
    // The host's resident message of that row id, if one is loaded.
    virtual CVHostMessageRef residentLibraryMessage(uint64_t libraryID) = 0;
    // Drops the tag record that the message holds, so its next read fetches it from the tag cache.
    virtual void uncacheCorvaneData(const CVHostMessageRef& message) = 0;
    virtual bool isGMailIMAPmessage(const CVHostMessageRef& message) = 0;
};

// ---- Keyword vocabulary ------------------------------------------------------------------------

class CVKeywordVocabularyInterface {
public:
    virtual ~CVKeywordVocabularyInterface() = default;
    // A Gmail system label or a label under the Gmail folder hierarchy.
    virtual bool isSystemLabel(const std::string& label) = 0;
    // The vocabulary's Gmail label texts.
    virtual std::vector<std::string> gmailLabelStrings() = 0;
};

// ---- Per-thread save queue ---------------------------------------------------------------------

// The one seam through which a record asks to be saved: the calling thread's save queue takes the
// record and hands it to the tag database later; changed host messages are queued for the change
// notice the same way.
class CVSaveQueueInterface {
public:
    virtual ~CVSaveQueueInterface() = default;
    virtual void queueTagDataForSave(const std::shared_ptr<CorvaneData>& record) = 0;
    virtual void queueObjectsForChangeNotification(const std::vector<CVHostMessageRef>& messages) = 0;
};

// ---- Keyword list file ---------------------------------------------------------------------------

// The keyword list file: the load (at start-up, after a pull, after a Finder-tag change) and the
// synchronous write with sync push that the scheduled write runs.
struct CVKeywordListStorage {
    std::function<void()> readKeywordsFromDisk;
    std::function<void()> synchronouslyWriteKeywordsToDisk;
    // Handler of the distributed "CorvaneFinderTagsWereModified".
    std::function<void()> finderTagsWereModified;
};

// ---- The table ---------------------------------------------------------------------------------

struct CVTagDataServices {
    // The tag cache and database: CVDataLibrary::install.
    std::shared_ptr<CVTagStoreInterface> tagStore{};
    std::shared_ptr<CVTagStoreSaveRoadInterface> tagStoreSaveRoad{};
    // The calendar model.
    std::shared_ptr<CVCalendarModelInterface> calendarModel{};
    std::shared_ptr<CVCalendarSaveRoadInterface> calendarSaveRoad{};
    // The host message hooks.
    std::shared_ptr<CVHostMessageInterface> hostMessages{};
    std::shared_ptr<CVHostMessageSaveRoadInterface> hostMessagesSaveRoad{};
    // The save road itself: CVInstallSaveRoad.
    std::shared_ptr<CVKeywordVocabularyInterface> keywordVocabulary{};
    std::shared_ptr<CVSaveQueueInterface> saveQueue{};
    // The keyword list file: CVInstallKeywordListFile (read by KeywordManager at each use).
    CVKeywordListStorage keywordListStorage{};
    // Settings synchronisation's push; empty: the built-in launcher run (CVSettingSyncPushFiles).
    CVSettingSyncPusher settingSyncPusher{};
};

CVServiceSlot<CVTagDataServices>& CVTagDataServicesSlot();

// The installed implementations, or null (readers of the table).
std::shared_ptr<CVTagStoreInterface> CVTagStore();
std::shared_ptr<CVCalendarModelInterface> CVCalendarModel();
std::shared_ptr<CVHostMessageInterface> CVHostMessages();
std::shared_ptr<CVKeywordVocabularyInterface> CVKeywordVocabulary();
std::shared_ptr<CVSaveQueueInterface> CVSaveQueue();

// Items are kept in values (tag dictionaries, the record's internal form) as object references of
// this exact type, so they can be read back.
ns::Value CVCalendarItemValue(const CVCalendarItemRef& item);
CVCalendarItemRef CVCalendarItemFromValue(const ns::Value& value);
