#pragma once
// The system calendar store, kept as real iCalendar files that any calendar program opens: one file
// per calendar, <folder>/<calendar id>.ics (folder: ~/Library/Calendars). Reminders are VTODOs (an
// all-day due date as DUE;VALUE=DATE), events VEVENTs, alarms VALARMs (DISPLAY, AUDIO with the
// sound name as ATTACH, EMAIL with the address as ATTENDEE; the alarm's UID is its shared
// identifier). An item's UID is its identifier, LAST-MODIFIED its modification date. The calendar's
// title, colour, source and kind are properties of the VCALENDAR: X-WR-CALNAME,
// X-APPLE-CALENDAR-COLOR ("#RRGGBB"), X-CORVANE-SOURCE-ID, X-CORVANE-SOURCE-TITLE and
// X-CORVANE-ENTITY ("VTODO" or "VEVENT"; without it the first item's kind decides).
//
// As with the system's store:
//   - the objects handed out are copies: changing one changes nothing until it is saved;
//   - saves without commit are seen by this store at once and written by commit(), which rewrites
//     each touched file atomically (a temporary file renamed over it); reset() drops them;
//   - a file changed, replaced, added or deleted by another program is read again and
//     EKEventStoreChangedNotification is posted on the default centre, object: this store; the
//     store's own commits post nothing; a file that does not parse keeps its last good state
//     (logged to the system log);
//   - without access to an entity type the store lists no calendars and no items of that type.
// A folder without calendar files gets one reminder calendar and one event calendar.
//
// Thread safe: every call may come from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventkit/EventKit.h"
#include "platform/foundation/Date.h"

namespace ek {

inline constexpr const char* EKEventStoreChangedNotification = "EKEventStoreChangedNotification";

enum class Span { ThisEvent = 0, FutureEvents = 1 };

// Reads one calendar file's text as the store reads each file (the way in for the reader's fuzz
// target): the number of items it holds, or nullopt when it is no calendar the store would keep.
std::optional<size_t> calendarItemCountOfText(const std::string& contents);

class EventStore : public std::enable_shared_from_this<EventStore> {
public:
    // folder "" = ~/Library/Calendars under the current home. Reads the files and starts watching.
    static std::shared_ptr<EventStore> create(const std::string& folder = "");
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    const std::string& folder() const;
    std::string pathForCalendarIdentifier(const std::string& calendarIdentifier) const;

    // ---- Access ----
    // Calls completion (on another thread) with whether access to the type is granted.
    void requestAccessToEntityType(EntityType type, std::function<void(bool granted)> completion);
    bool hasAccessToEntityType(EntityType type) const;

    // ---- Calendars and sources ----
    std::vector<std::shared_ptr<Calendar>> calendarsForEntityType(EntityType type) const;
    std::shared_ptr<Calendar> calendarWithIdentifier(const std::string& identifier) const;
    std::vector<std::shared_ptr<Source>> sources() const;
    std::shared_ptr<Source> sourceWithIdentifier(const std::string& identifier) const;
    std::shared_ptr<Calendar> defaultCalendarForNewReminders() const;
    std::shared_ptr<Calendar> defaultCalendarForNewEvents() const;
    // Adds or changes a calendar (kept as given: title, colour, source, kind).
    bool saveCalendar(const std::shared_ptr<Calendar>& calendar, bool commit);
    bool removeCalendar(const std::string& calendarIdentifier, bool commit);

    // ---- Items ----
    // New items with a fresh identifier, in no calendar until one is set and they are saved.
    std::shared_ptr<Reminder> newReminder() const;
    std::shared_ptr<Event> newEvent() const;
    std::shared_ptr<CalendarItem> calendarItemWithIdentifier(const std::string& identifier) const;
    std::shared_ptr<Event> eventWithIdentifier(const std::string& identifier) const;
    // Brings the event up to the store's state; false when the store no longer has it.
    bool refresh(Event& event) const;
    void refreshSourcesIfNecessary() {}
    // Every reminder of every reminder calendar; answered only while allReminders is available.
    bool respondsToAllReminders() const;
    std::vector<std::shared_ptr<Reminder>> allReminders() const;
    // The reminders of the calendars, handed to completion on another thread.
    void fetchRemindersMatchingPredicate(const std::vector<std::shared_ptr<Calendar>>& calendars,
                                         std::function<void(std::vector<std::shared_ptr<Reminder>>)> completion);
    // Events that overlap [start, end) in the calendars.
    std::vector<std::shared_ptr<Event>> eventsMatchingPredicate(
        ns::Date start, ns::Date end, const std::vector<std::shared_ptr<Calendar>>& calendars) const;

    // Saving needs a calendar the store knows of the item's kind; it stamps the modification date
    // (whole seconds) on the given item and keeps a copy. False with a reason when refused.
    bool saveReminder(Reminder& reminder, bool commit, std::string* error = nullptr);
    bool saveEvent(Event& event, Span span, bool commit, std::string* error = nullptr);
    bool removeReminder(const Reminder& reminder, bool commit, std::string* error = nullptr);
    bool removeEvent(const Event& event, Span span, bool commit, std::string* error = nullptr);
    // Writes every touched file; false (and nothing written) when it fails.
    bool commit(std::string* error = nullptr);
    // Drops what was saved without commit.
    void reset();

    // ---- For tests ----
    void setAccessForTesting(EntityType type, bool granted);
    // Successful commits so far.
    int commitCount() const;
    // The next n saves / removes / commits fail.
    void failNextSaves(int n);
    void failNextRemoves(int n);
    void failNextCommits(int n);
    // Held reminder fetches do not answer until released.
    void holdReminderFetches(bool hold);
    void setAllRemindersAvailable(bool available);
    // Returns once every file change the kernel has reported so far has been handled.
    void flushFileEvents();

    struct Core;

private:
    EventStore() = default;
    std::shared_ptr<Core> core_;
};

}  // namespace ek
