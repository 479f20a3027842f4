/*
 * Keeps a calendar event's dates, all-day flag and place on top of the shared item, and moves them
 * in and out of dictionaries. The constructor and the update both read the event's keys through
 * applyEventFields, while addKindKeys writes them back when the item builds either form. The
 * fields are guarded by the lock inherited from the item, held for one read or write at a time.
 * Pushes and deletions go to the store that the item part resolves, with no lock held.
 */
#include "src/calendar/CVCalendarEvent.h"

#include "platform/foundation/Contracts.h"
#include "src/calendar/CVCalendarDateText.h"

namespace {
// Held only to read or write fields: an item never calls out under its lock (a contract).
using CalendarEventLock = ns::LeafLock<std::mutex>;
}  // namespace

// The item part is built first, since the default calendar comes from the store it looked up. A
// calendar named in the dictionary wins, and with neither a calendar nor a store the identifier
// stays unset.
CVCalendarEvent::CVCalendarEvent(const ns::Dictionary& dictionary) : CVCalendarItem(dictionary) {
    applyEventFields(dictionary);
    if (!calendarIdentifier())
        if (auto store = remoteStore()) setCalendarIdentifier(store->defaultEventCalendarIdentifier());
}

std::shared_ptr<CVCalendarEvent> CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(
    const ns::Dictionary& dictionary) {
    return std::make_shared<CVCalendarEvent>(dictionary);
}

// An absent key clears its field: no date, no location, and all-day false. Each setter takes the
// lock itself, so this must be called without it.
void CVCalendarEvent::applyEventFields(const ns::Dictionary& dictionary) {
    setStartDate(CVCalendarItemDate(dictionary, kCVEventStartDateKey));
    setEndDate(CVCalendarItemDate(dictionary, kCVEventEndDateKey));
    auto allDay = dictionary.find(kCVEventAllDayKey);
    setAllDay(allDay != dictionary.end() && allDay->second.boolValue());
    setLocation(CVCalendarItemString(dictionary, kCVEventLocationKey));
}

std::optional<ns::Date> CVCalendarEvent::startDate() const {
    CalendarEventLock g(lock_);
    return myStartDate_;
}
void CVCalendarEvent::setStartDate(std::optional<ns::Date> date) {
    CalendarEventLock g(lock_);
    myStartDate_ = CVWholeSecondDate(date);
}
std::optional<ns::Date> CVCalendarEvent::endDate() const {
    CalendarEventLock g(lock_);
    return myEndDate_;
}
void CVCalendarEvent::setEndDate(std::optional<ns::Date> date) {
    CalendarEventLock g(lock_);
    myEndDate_ = CVWholeSecondDate(date);
}
bool CVCalendarEvent::allDay() const {
    CalendarEventLock g(lock_);
    return allDay_;
}
void CVCalendarEvent::setAllDay(bool allDay) {
    CalendarEventLock g(lock_);
    allDay_ = allDay;
}
std::optional<std::string> CVCalendarEvent::location() const {
    CalendarEventLock g(lock_);
    return location_;
}
void CVCalendarEvent::setLocation(std::optional<std::string> location) {
    CalendarEventLock g(lock_);
    location_ = std::move(location);
}

void CVCalendarEvent::addKindKeys(ns::Dictionary& d, bool json) const {
    CVPutCalendarItemDate(d, kCVEventStartDateKey, startDate(), json);
    CVPutCalendarItemDate(d, kCVEventEndDateKey, endDate(), json);
    if (auto place = location()) d[kCVEventLocationKey] = *place;
    // The item dictionary leaves a false flag out, which applyEventFields reads back as false;
    // JSON states it either way.
    bool whole = allDay();
    if (json || whole) d[kCVEventAllDayKey] = whole;
}

bool CVCalendarEvent::updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) {
    if (!identifierMatches(dictionary)) return false;
    // Taken before the item part runs, so the comparison below covers item and event fields
    // together. The item part's own result is kept as well, because it can report an alarm change
    // that the dictionary does not show.
    ns::Dictionary before = corvaneDictionaryRepresentation();
    bool changed = updateItemFromDictionaryRepresentation(dictionary);
    // The event's own fields follow the dictionary even when it names another store.
    applyEventFields(dictionary);
    if (corvaneDictionaryRepresentation() != before) changed = true;
    return changed;
}

// The copy keeps the identifier but not what the dictionary lacks, such as the external identifier
// or the owning record.
std::shared_ptr<CVCalendarItem> CVCalendarEvent::copy() const {
    return eventWithCorvaneDictionaryRepresentation(corvaneDictionaryRepresentation());
}

bool CVCalendarEvent::updateToRemoteStoreImmediately() {
    auto store = remoteStore();
    // Empty unless a shared pointer owns the event, in which case nothing can be handed to the
    // store. True means the push was handed over, not that it succeeded.
    auto self = std::static_pointer_cast<CVCalendarEvent>(weak_from_this().lock());
    if (!store || !self) return false;
    store->pushEventsUpdates({self});
    return true;
}

bool CVCalendarEvent::deleteFromRemoteStore() {
    auto store = remoteStore();
    auto self = std::static_pointer_cast<CVCalendarEvent>(weak_from_this().lock());
    if (!store || !self) return false;
    store->deleteEvents({self});
    return true;
}

std::string CVCalendarEvent::dateString() const {
    auto start = startDate();
    return start ? CVCalendarMediumDateString(*start, !allDay()) : std::string();
}
