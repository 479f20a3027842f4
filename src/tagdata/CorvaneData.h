#pragma once
// CorvaneData — the tag record of one host message: keywords, one project, a priority, a follow-up
// date, a note with its note-as-subject flag, a message colour, a reply state and linked to-dos and
// events; the identity of the message (library row id, Gmail message id, tag id, Message-ID); and
// the bookkeeping that says where the record still has to be saved.
//
// A record keeps the tag dictionary it was made from (long keys, CVTagKeys.h) and turns it into its
// internal form (two-letter keys) only when a tag value is first read or written. Every change goes
// through a setter, which compares, stores under the record's lock and asks for a save: the save
// request stamps the modification time, sets the destination flags (1 database, 2 message file,
// 4 server for tag changes) and hands the record to the calling thread's save queue
// (CVSaveQueueInterface). Records whose library id is 0, records that do not observe changes and
// records carrying kCVInternalFlag_suppressSave are never queued.
//
// Records are shared (std::shared_ptr): make them with std::make_shared or the factories below, so
// the save queue and calendar items can hold them. Every reader and writer takes the record's
// recursive lock, so a record may be read and changed from several threads.
#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagForms.h"
#include "src/tagdata/CVTagKeys.h"

// Internal flag word.
inline constexpr int64_t kCVInternalFlag_saveToDatabase = 1;
inline constexpr int64_t kCVInternalFlag_saveToFile = 2;
inline constexpr int64_t kCVInternalFlag_saveToServer = 4;
inline constexpr int64_t kCVInternalFlag_rereadFromFile = 8;
inline constexpr int64_t kCVInternalFlag_loadedFromDatabase = 16;
inline constexpr int64_t kCVInternalFlag_resident = 32;
inline constexpr int64_t kCVInternalFlag_suppressSave = 64;
inline constexpr int64_t kCVInternalFlag_trace = 256;

// Message-flag names kept in `flags`.
inline constexpr const char* kCVMsgFlag_isOutgoingMessage = "isOutgoingMessage";
inline constexpr const char* kCVMsgFlag_includeDataInOutgoingMessage = "includeDataInOutgoingMessage";

// Save destinations of shouldSaveToDestination.
inline constexpr int64_t kCVSaveDestinationDatabase = 0;
inline constexpr int64_t kCVSaveDestinationFile = 1;
inline constexpr int64_t kCVSaveDestinationServer = 2;

class CorvaneData : public std::enable_shared_from_this<CorvaneData> {
public:
    // ---- Creation ----
    // Empty, unparsed, not observing changes.
    CorvaneData();
    // A non-empty dictionary is kept for parsing later; an empty one marks the record parsed.
    explicit CorvaneData(const ns::Dictionary& tags);
    // The designated form: registers in the tag cache's Gmail-id map when gmailID is not 0, takes
    // the flag names (when given) and observes changes.
    CorvaneData(uint64_t libraryID, uint64_t gmailID, std::optional<std::string> corvaneID, const ns::Dictionary& tags,
                const std::optional<std::vector<std::string>>& flags);
    CorvaneData(uint64_t libraryID, const ns::Dictionary& tags, const std::optional<std::vector<std::string>>& flags)
        : CorvaneData(libraryID, 0, std::nullopt, tags, flags) {}
    ~CorvaneData();
    CorvaneData(const CorvaneData&) = delete;
    CorvaneData& operator=(const CorvaneData&) = delete;

    // A record read from a message file (read options 3 by default); a missing file gives an empty
    // record whose library id comes from the file name (123.partial.emlx → 123). A file that is there
    // but cannot be read gives none (its tags are not known: an empty record would stand for them),
    // with why in *unreadable.
    static std::shared_ptr<CorvaneData> fromEmlxFileAtPath(const std::string& path, int64_t readOptions = 3,
                                                           std::string* unreadable = nullptr);

    // A full copy: same ids and flag names, the dictionary form, the database mark, all internal
    // flags and the modification time; shares the calendar item objects.
    std::shared_ptr<CorvaneData> copy() const;
    // A working copy that never saves: ids 0, flag 64 for good, not observing, independent items.
    std::shared_ptr<CorvaneData> temporaryCopy() const;

    // The shared marker that a tag dictionary carries under a key where several messages differ.
    static const ns::Value& multiple();
    static bool isMultiple(const ns::Value& value);

    // ---- Stored fields ----
    // The dictionary the record was made from, until the first parse.
    std::optional<ns::Dictionary> tags() const;
    bool parsed() const;
    std::set<std::string> flags() const;
    std::optional<ns::Date> lastModifedTimeStamp() const;
    void setLastModifedTimeStamp(std::optional<ns::Date> date);
    std::optional<ns::Date> lastServerUpdateTimeStamp() const;
    void setLastServerUpdateTimeStamp(std::optional<ns::Date> date);
    bool observeChanges() const;
    void setObserveChanges(bool observe);
    bool queuedForSave() const;
    void setQueuedForSave(bool queued);
    bool needsNotification() const;
    void setNeedsNotification(bool needs);
    bool isInCorvaneDatabase() const;
    void setInCorvaneDatabase(bool inDatabase);
    // A copy of the parsed values under the two-letter keys (parses first).
    ns::Dictionary internalRepresentation() const;

    // Raw accessors without side effects.
    uint64_t _libraryID_() const;
    void set_libraryID_(uint64_t id);
    uint64_t _gmailID_() const;
    void set_gmailID_(uint64_t id);
    std::optional<std::string> _corvaneID_() const;
    void set_corvaneID_(std::optional<std::string> id);
    std::optional<std::string> _messageIDHeader_() const;
    void set_messageIDHeader_(std::optional<std::string> header);
    int64_t _internalFlags_() const;
    void set_internalFlags_(int64_t flags);

    // ---- Identity ----
    uint64_t libraryID() const { return _libraryID_(); }
    uint64_t gmailMsgID() const { return _gmailID_(); }
    std::optional<std::string> corvaneID() const { return _corvaneID_(); }
    void setCorvaneID(std::optional<std::string> id) { set_corvaneID_(std::move(id)); }
    // Stores the id; 0 lets the host message of the previous id drop its cached record; a non-zero
    // id starts observing changes, queues the host message for a change notice and saves.
    void setLibraryID(uint64_t id);
    // Stores the id, moves the Gmail-id map registration from the old id to the new one, and saves.
    void setGmailMsgID(uint64_t id);
    // Computes the tag id of the raw header block and saves when it differs from the stored one.
    void setCorvaneIDFromHeaderData(const ns::Data& headers);
    std::optional<std::string> messageIDHeader() const;
    void setMessageIDHeader(std::optional<std::string> header);
    CVHostMessageRef libraryMessage() const;
    CVHostMessageRef residentLibraryMessage() const;

    // ---- Tag values ----
    std::optional<std::vector<std::string>> keywords() const;
    // What keywords() answers, read from an unparsed record's dictionary without parsing the rest
    // (a sort reads every message's keywords, most of which are never shown). A Gmail record is
    // parsed first, as its system labels come out in the parse.
    std::optional<std::vector<std::string>> keywordsWithoutParse() const;
    // Text only: a value of another kind stored as the project reads as none, a date as its JSON
    // date text.
    std::optional<std::string> project() const;
    // The stored priority when its integer value is 1..5, else null.
    ns::Value importance() const;
    std::optional<ns::Date> tickleDate() const;
    std::optional<std::string> notes() const;  // as project()
    bool notesAsSubjectFlag() const;
    std::optional<ns::Color> color() const;
    std::optional<CVCalendarItemList> tasks() const;
    std::optional<CVCalendarItemList> events() const;
    int64_t replyState() const;
    // The keywords that the keyword vocabulary knows as Gmail labels (compared upper-cased), in the
    // record's order and spelling.
    std::vector<std::string> gmailLabels() const;

    // Setters. Each parses first, compares, stores and asks for a save with its reason when it
    // changed something (setImportance saves even for an unchanged value).
    void setKeywords(const std::optional<std::vector<std::string>>& keywords);
    void setKeywords(const ns::Value& keywords);
    void setProject(const ns::Value& project);  // text, array of texts (first element), or null
    void setImportance(const ns::Value& importance);
    void setTickleDate(const ns::Value& date);  // a date or null
    void setTickleDate(std::optional<ns::Date> date);
    void setTickleDate(ns::Date date) { setTickleDate(ns::Value(date)); }
    void setNotes(const ns::Value& notes);
    void setNotesAsSubjectFlag(bool flag);
    void setColor(const ns::Value& color);  // a colour object, colour text or null
    void setColor(const std::optional<ns::Color>& color);
    void setReplyState(int64_t state);  // plain field: saves nothing
    // Holds the record's lock for a read-then-change that must not interleave with another writer
    // (the lock is recursive, so the getters and setters still work while it is held).
    std::unique_lock<std::recursive_mutex> hold() const {
        NS_ASSERT_NO_LEAF_LOCK("a record held");
        return std::unique_lock(lock_);
    }
    // Replace the linked item lists; an empty list counts as none; saves when the list changed.
    void setTasks(const std::optional<CVCalendarItemList>& tasks);
    void setEvents(const std::optional<CVCalendarItemList>& events);
    // Reconcile the lists with the given items by identifier.
    void updateTasks(const CVCalendarItemList& tasks);
    void updateEvents(const CVCalendarItemList& events);
    void addTasks(const CVCalendarItemList& tasks);
    void removeTasks(const CVCalendarItemList& tasks);
    void addEvents(const CVCalendarItemList& events);
    void removeEvents(const CVCalendarItemList& events);

    void addKeywords(const std::vector<std::string>& keywords);
    void removeKeywords(const std::vector<std::string>& keywords);
    // Clears every tag with exactly one save request (reason "clearTagData").
    void clearAllTags();
    // Sets every tag from the dictionary (a missing key clears its tag).
    void setTagsDataFromDictionary(const ns::Dictionary& dictionary, bool includingEventsAndTasks = true);
    void mergeTagsFromDictionary(const ns::Dictionary& dictionary, bool overwrite);
    void setTagData(const ns::Value& value, const std::string& key);
    // Sets on this record every tag value the other record holds (a placeholder's edits made before
    // the message file was read): the file's record keeps its other values and saves the edits.
    void takeTagEditsOf(const CorvaneData& placeholder) {
        for (const auto& [key, value] : placeholder.dictionaryRepresentation()) setTagData(value, key);
    }
    void reconcileTagDataFromArrayOfTagData(const std::vector<std::shared_ptr<CorvaneData>>& records);
    std::optional<std::vector<std::shared_ptr<CorvaneData>>> reconcileTagDataToGmailDuplicates();

    // ---- Saving ----
    void saveLocallyForReason(const std::string& reason);
    void saveLocally() { saveLocallyForReason("Tags"); }
    void queueSaveToDatabase(bool database, bool file, bool server);
    // Writes a queued record at once through the tag store.
    void _saveChanges();

    // ---- Counting ----
    unsigned count() const;
    bool hasTagDataIncludingColorData(bool includeColor) const;
    bool hasTagData() const { return hasTagDataIncludingColorData(false); }

    // ---- Flags and bookkeeping ----
    int64_t internalFlags() const;
    void addInternalFlag(int64_t flag);
    void removeInternalFlag(int64_t flag);
    // Every raising of the pending file change counts; a file write takes the count before it reads
    // the tags it writes and lowers the change only when no raising came since, so a change made
    // while the file was being written keeps the change pending for the update that follows.
    uint64_t fileChangeCount() const;
    bool removeSaveToFileUnlessChangedSince(uint64_t count);
    // Every change queued for the database counts too; a save takes the count (after lowering its
    // pending mark, before its snapshot) and, once its transaction has committed, hands it back. A
    // record whose count has come back holds only what its row holds: the only state a message file
    // may be written from, so a kill never leaves a file ahead of its row.
    uint64_t tagChangeCount() const;
    void noteTagChangesCommitted(uint64_t count);
    bool holdsOnlyCommittedTags() const { return committedTagChangeCount_.load() == tagChangeCount_.load(); }
    // Whether the changes up to a count tagChangeCount gave are committed.
    bool committedChangesUpTo(uint64_t count) const { return committedTagChangeCount_.load() >= count; }
    bool shouldSaveToDestination(int64_t destination) const;
    bool isResident() const;
    void setResident(bool resident);
    bool flag(const std::string& name) const;
    void setFlag(const std::string& name, bool state);
    bool shouldTrace() const;

    // ---- Undo stack ----
    void pushUndoDictionary(const ns::Dictionary& dictionary);
    std::optional<ns::Dictionary> popUndoDictionary();
    std::optional<ns::Dictionary> topUndoDictionary() const;
    size_t undoCount() const;

    // ---- Forms ----
    // Tag dictionary: values as objects (dates as dates, colour as colour text, items as objects).
    ns::Dictionary dictionaryRepresentation() const;
    // Property-list form: items as item dictionaries, empty notes left out.
    ns::Dictionary plistRepresentation() const;
    // JSON-ready dictionary and the tag JSON text; format 1 leaves the linked items out.
    ns::Dictionary jsonDictionaryForSaveFormat(int64_t format) const;
    std::optional<std::string> jsonRepresentationForSaveFormat(int64_t format) const;

    // Every tag value at one moment (under the record's lock), as the forms read them.
    CVTagFormValues formValues() const;
    // True when both records hold the same tag values, of the same kinds, so that every form of
    // the one equals that of the other; false says nothing (the forms may still be equal).
    bool holdsSameValuesAs(const CorvaneData& other) const;

    std::string description() const;

    // Turns the stored dictionary into the internal form (once).
    void parseDataIfNecessary() const;

private:
    void parseLocked() const;
    // Keyword titles as the parse keeps them (Gmail system labels out, cleaned).
    ns::Value parsedKeywordsLocked(const std::vector<std::string>& titles) const;
    // Becomes the parsed record of these values (the form a copy is made from).
    void adoptFormValues(const CVTagFormValues& values);
    void setItemsLocked(const char* internalKey, const char* reason, const std::optional<CVCalendarItemList>& items);
    void updateItems(const char* internalKey, const char* reason, const CVCalendarItemList& items, bool isTask);
    std::optional<CVCalendarItemList> itemsLocked(const char* internalKey) const;
    std::optional<std::string> textLocked(const char* internalKey) const;
    void traceLog(const std::string& line) const;

    mutable std::recursive_mutex lock_;
    // Everything below is guarded by lock_. parse changes the tag state, so it is mutable.
    mutable std::optional<ns::Dictionary> tags_;
    std::set<std::string> flags_;
    std::optional<ns::Date> lastModified_;
    std::optional<ns::Date> lastServerUpdate_;
    mutable bool observeChanges_ = false;
    int64_t replyState_ = 0;
    bool queuedForSave_ = false;
    bool needsNotification_ = false;
    bool inDatabase_ = false;
    std::vector<ns::Dictionary> undoStack_;
    mutable bool parsed_ = false;
    mutable ns::Dictionary internal_;
    // Written under lock_ like every field; read without it on the tag cache's hit path, where
    // taking the record's lock from many threads would be most of the cost of a hit.
    std::atomic<uint64_t> libraryID_{0};
    uint64_t gmailID_ = 0;
    std::optional<std::string> corvaneID_;
    std::optional<std::string> messageIDHeader_;
    std::atomic<int64_t> internalFlags_{0};
    std::atomic<uint64_t> fileChangeCount_{0};
    std::atomic<uint64_t> tagChangeCount_{0};
    std::atomic<uint64_t> committedTagChangeCount_{0};
};

using CorvaneDataRef = std::shared_ptr<CorvaneData>;
