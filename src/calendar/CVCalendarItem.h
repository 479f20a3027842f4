#pragma once
// CVCalendarItem — what every linked calendar item shares: a to-do (CVCalendarTask) or an event
// (CVCalendarEvent) in the system calendar store that carries a link back to its message.
//
// An item belongs to one tag record (its owner, not retained) and to one calendar store, found in
// the store registry by "storeType". It has two flat serialised forms with the keys below: the item
// dictionary (dates as dates; message files, copies, merges) and the item JSON dictionary (dates as
// JSON date text "@yyyy-MM-dd HH:mm:ss Z@"; the tag JSON of the database). Absent values leave their
// key out. Readers accept a date or JSON date text wherever a date is expected.
//
// Every read and every write of one field is atomic by itself; no lock spans several fields, and an
// item never calls out (store, owner, queue) while holding its lock. Items compare by identity.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "src/calendar/CVCalendarAlarm.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/tagdata/CVTagDataServices.h"

inline constexpr const char* kCVCalendarItemIdentifierKey = "uid";
inline constexpr const char* kCVCalendarItemTitleKey = "title";
inline constexpr const char* kCVCalendarItemNotesKey = "notes";
inline constexpr const char* kCVCalendarItemUrlKey = "url";
inline constexpr const char* kCVCalendarItemCalendarIdentifierKey = "calendarIdentifier";
inline constexpr const char* kCVCalendarItemStoreType = "storeType";
inline constexpr const char* kCVCalendarItemAlamsKey = "alarms";
inline constexpr const char* kCVTaskDueDateKey = "dueDate";
inline constexpr const char* kCVTaskCompletionDateKey = "completionDate";
inline constexpr const char* kCVTaskPriorityKey = "priority";
inline constexpr const char* kCVTaskStartDateKey = "startDate";
inline constexpr const char* kCVAppleReminderURLKey = "appleReminderUrl";
inline constexpr const char* kCVEventStartDateKey = "startDate";
inline constexpr const char* kCVEventEndDateKey = "endDate";
inline constexpr const char* kCVEventAllDayKey = "allDay";
inline constexpr const char* kCVEventLocationKey = "location";
inline constexpr const char* kCVCalendarItemKVOIdentifierKey = "identifier";

// The reason an item gives its owner when the store hands it a new identifier.
inline constexpr const char* kCVCalendarItemSaveReason = "CalendarItem";

// Remote status.
inline constexpr int32_t kCVRemoteStatusNew = 0;
inline constexpr int32_t kCVRemoteStatusInStep = 1;
inline constexpr int32_t kCVRemoteStatusQueued = 2;
inline constexpr int32_t kCVRemoteStatusMissing = 3;
inline constexpr int32_t kCVRemoteStatusStored = 4;

// Date readers of the item forms: a date value, or JSON date text in the 24-hour pattern; anything
// else, text that does not parse, and dates that are not finite read as none.
std::optional<ns::Date> CVCalendarItemDate(const ns::Value& value);
std::optional<ns::Date> CVCalendarItemDate(const ns::Dictionary& dictionary, const char* key);
// Writes the date under the key: as a date, or for JSON as JSON date text (left out when it cannot
// be written as text).
void CVPutCalendarItemDate(ns::Dictionary& dictionary, const char* key, const std::optional<ns::Date>& date, bool json);
// The date cut down to the whole second below it (seconds since the reference date, floored);
// dates that are not finite become none.
std::optional<ns::Date> CVWholeSecondDate(std::optional<ns::Date> date);

class CVCalendarItem : public CVCalendarItemInterface, public std::enable_shared_from_this<CVCalendarItem> {
public:
    ~CVCalendarItem() override = default;

    // ---- Fields ----
    int32_t remoteStatus() const;
    void setRemoteStatus(int32_t status) override;
    std::optional<std::string> identifier() const override;
    // Observed: the owner, if any, saves with reason "CalendarItem" (an equal value counts too).
    void setIdentifier(std::optional<std::string> identifier);
    std::optional<std::string> externalIdentifier() const;
    void setExternalIdentifier(std::optional<std::string> identifier);
    CVRemoteCalendarStoreRef remoteStore() const;
    void setRemoteStore(CVRemoteCalendarStoreRef store);
    std::optional<std::string> calendarIdentifier() const;
    void setCalendarIdentifier(std::optional<std::string> identifier);
    std::optional<std::string> title() const;
    void setTitle(std::optional<std::string> title);
    // The URL as its absolute text.
    std::optional<std::string> URL() const;
    void setURL(std::optional<std::string> url);
    std::optional<std::string> notes() const;
    void setNotes(std::optional<std::string> notes);
    // None until the item has any alarm.
    std::optional<std::vector<CVCalendarAlarmRef>> alarms() const;
    void setAlarms(std::optional<std::vector<CVCalendarAlarmRef>> alarms);
    std::optional<ns::Date> lastModificationTime() const;
    void setLastModificationTime(std::optional<ns::Date> date);
    std::optional<ns::Date> lastSynchronizationTime() const;
    void setLastSynchronizationTime(std::optional<ns::Date> date);
    std::shared_ptr<void> representedRemoteItem() const;
    void setRepresentedRemoteItem(std::shared_ptr<void> item);
    std::shared_ptr<CorvaneData> corvaneDataDelegate() const;
    // Sets the owner and tells the item's store (addCorvaneDataObserver).
    void setCorvaneDataDelegate(const std::weak_ptr<CorvaneData>& record) override;

    // ---- Forms ----
    ns::Dictionary corvaneDictionaryRepresentation() const override;
    ns::Dictionary jsonDictionary() const override;
    // Only when "uid" is the identifier and "storeType" names this item's store: takes over title,
    // notes, calendar, alarms (position by position; missing entries mark alarms pending delete) and
    // the URL when given. True when the item dictionary changed.
    bool updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) override;
    // A new item of the same kind; none for the base class.
    virtual std::shared_ptr<CVCalendarItem> copy() const { return nullptr; }

    // ---- The store ----
    // Remote status 2 and the item queued on this thread's calendar-update queue; always YES.
    bool updateToRemoteStore() override;
    // Pushes at once; NO in the base class.
    virtual bool updateToRemoteStoreImmediately() { return false; }
    // YES and no effect in the base class.
    bool deleteFromRemoteStore() override { return true; }
    // No effect: the store's own refresh brings changes in.
    bool updateFromRemoteStore() { return true; }
    void setNeedsUpdateToRemoteStore(bool) {}
    // On the high-priority global queue: pushes at once, then asks the store to show the item.
    void viewItemExternally();
    std::optional<std::string> calendarTitle() const;
    // (Its swatch and swatched title are drawn by the calendar interface, src/calendar/ui.)
    // None in the base class.
    virtual std::optional<std::string> itemURLString() const { return std::nullopt; }

protected:
    // The item part of building (store, identifier or a new UUID, texts, alarms, URL, status 0).
    explicit CVCalendarItem(const ns::Dictionary& dictionary);
    // The kind's keys, added to the item part of each form.
    virtual void addKindKeys(ns::Dictionary& dictionary, bool json) const {}
    // The item part of a merge (the kinds wrap it).
    bool updateItemFromDictionaryRepresentation(const ns::Dictionary& dictionary);
    bool identifierMatches(const ns::Dictionary& dictionary) const;

    mutable std::mutex lock_;

private:
    ns::Dictionary form(bool json) const;

    int32_t remoteStatus_ = kCVRemoteStatusNew;
    std::optional<std::string> identifier_;
    std::optional<std::string> externalIdentifier_;
    // The store named at building; found later when it was not registered yet.
    mutable CVRemoteCalendarStoreRef remoteStore_;
    std::optional<std::string> storeType_;
    std::optional<std::string> calendarIdentifier_;
    std::optional<std::string> title_;
    std::optional<std::string> url_;
    std::optional<std::string> notes_;
    std::optional<std::vector<CVCalendarAlarmRef>> alarms_;
    std::optional<ns::Date> lastModificationTime_;
    std::optional<ns::Date> lastSynchronizationTime_;
    std::shared_ptr<void> representedRemoteItem_;
    std::weak_ptr<CorvaneData> delegate_;
};

using CVCalendarItemPtr = std::shared_ptr<CVCalendarItem>;

// The text of a value read as a string field; other kinds read as none.
std::optional<std::string> CVCalendarItemString(const ns::Dictionary& dictionary, const char* key);
