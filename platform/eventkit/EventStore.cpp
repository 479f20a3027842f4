/*
 * Stores each calendar as one iCalendar file in a folder and answers queries from memory. Saves
 * and removals change the working state and note the calendar as touched; a commit writes the
 * touched files and then brings the committed state level, while a reset goes back to it. Items
 * are cloned on the way in and out, so callers edit only their own copies. A watching thread reads
 * files again when other programs change them and posts one notification per batch. Loading comes
 * before watching, and destruction stops that thread before the shared core can go.
 */
#include "platform/eventkit/EventStore.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UUID.h"
#include "platform/fsevents/FSEvents.h"

namespace fs = std::filesystem;

namespace ek {

namespace {

// iCalendar has no standard place for these calendar-wide values, so they travel as X- properties
// of the VCALENDAR. The entity property lets a calendar without items keep its kind, which could
// not be told from its contents.
constexpr const char* kTitleProperty = "X-WR-CALNAME";
constexpr const char* kColorProperty = "X-APPLE-CALENDAR-COLOR";
constexpr const char* kSourceIdProperty = "X-CORVANE-SOURCE-ID";
constexpr const char* kSourceTitleProperty = "X-CORVANE-SOURCE-TITLE";
constexpr const char* kEntityProperty = "X-CORVANE-ENTITY";
constexpr const char* kLocalSourceId = "local";
constexpr const char* kLocalSourceTitle = "On My Mac";
// How long file events gather before one delivery; and, only where the watching thread cannot
// wait on the events' descriptor, how often it looks for them.
constexpr double kWatchTurnInterval = 0.05;

// Waits on a descriptor on a thread of its own and, each time it is readable, gives the loop one
// turn and waits for that turn to have run (the loop's turn reads what is there) before waiting
// again. stop() (or the destructor) ends the thread.
class EventWaiter {
public:
    // On any failure thread_ stays unjoinable and the pipe does not stay open; started() then
    // tells watch() to fall back to a timer.
    EventWaiter(ns::RunLoop& loop, int fd) : loop_(loop), fd_(fd) {
        if (fd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
        thread_ = ns::Thread::startJoinable("calendar events", [this] { wait(); });
        if (!thread_.joinable()) closePipe();
    }
    ~EventWaiter() { stop(); }
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;

    bool started() const { return thread_.joinable(); }
    // The thread may be blocked in either of two places, so both are released: the flag and notify
    // end a wait for the loop's turn, the byte in the pipe ends poll(). A second call returns at
    // once, because the thread is no longer joinable.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard g(lock_);
            stopping_ = true;
        }
        turned_.notify_all();
        const char byte = 0;
        while (::write(stopPipe_[1], &byte, 1) < 0 && errno == EINTR) {}
        thread_.join();
        closePipe();
    }

private:
    void wait() {
        for (;;) {
            // The stop pipe is polled beside the events, so stop() gets through even when no file
            // changes.
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents) return;  // the descriptor was closed or failed
                continue;
            }
            // The lock is held from counting the request until the wait releases it, so the turn's
            // block cannot record its number before this thread is waiting.
            std::unique_lock g(lock_);
            // Requests are numbered so that a wake-up is matched to its own turn: the third
            // readable event sets asked_ to 3 and waits until turnedFor_ reaches 3.
            const uint64_t asked = ++asked_;
            loop_.performOnNextTurn([this, asked] {
                {
                    std::lock_guard done(lock_);
                    turnedFor_ = asked;
                }
                turned_.notify_all();
            });
            // Until the loop has read the events the descriptor stays readable, and going straight
            // back to poll() would spin.
            turned_.wait(g, [&] { return stopping_ || turnedFor_ >= asked; });
            if (stopping_) return;
        }
    }
    // Each end is set to -1 as it is closed, so a repeated call closes nothing twice.
    void closePipe() {
        for (int& end : stopPipe_)
            if (end >= 0) ::close(std::exchange(end, -1));
    }

    ns::RunLoop& loop_;
    int fd_;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable turned_;
    // stopping_, asked_ and turnedFor_ are shared between the waiting thread, the loop's thread
    // and the caller of stop(), and are guarded by lock_.
    bool stopping_ = false;
    uint64_t asked_ = 0, turnedFor_ = 0;
};

using ItemMap = std::map<std::string, std::shared_ptr<const CalendarItem>>;
// Copying a state copies the map but shares the items, so committed and working may point at the
// same objects. That is why items are const here: a change replaces the entry with a new object
// instead of editing the shared one.
struct CalendarState {
    std::shared_ptr<Calendar> calendar;
    ItemMap items;
};
using State = std::map<std::string, CalendarState>;

// Identifies one version of a file. Replacing a file by renaming another over it changes the
// inode, even if size and time happen to match.
struct FileStamp {
    ino_t inode = 0;
    int64_t mtimeNs = 0;
    off_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5000000020. No value
// means the file could not be examined, which fileChanged() takes as gone.
std::optional<FileStamp> stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
}

void log(const std::string& message) { ns::SystemLog::log("EventKit", "store", message); }

// ---- Times ----

icaltimezone* utc() { return icaltimezone_get_utc_timezone(); }

// Rounds down to whole seconds, also before 1970: 10.9 becomes 10 and -0.5 becomes -1, where a
// plain cast would give 0.
icaltimetype utcTime(ns::Date date) {
    return icaltime_from_timet_with_zone(time_t(std::floor(date.toUnix())), 0, utc());
}

// icaltime_null_date() yields a value already marked as a date, so only the day has to be filled
// in and it is written without a time.
icaltimetype localDay(ns::Date date) {
    ns::DateComponents c = ns::components(date, "");
    icaltimetype t = icaltime_null_date();
    t.year = c.year;
    t.month = c.month;
    t.day = c.day;
    return t;
}

// Date-times in UTC or a known zone are instants; dates and floating times are read in the current zone.
std::optional<ns::Date> dateOf(icaltimetype t) {
    // Null and invalid times give no value, so a damaged property reads like a missing one.
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    // A date-only value is left out here even if it carries a zone: it names a day, not an
    // instant.
    if (!t.is_date && (icaltime_is_utc(t) || t.zone))
        return ns::Date::fromUnix(double(icaltime_as_timet_with_zone(t, t.zone ? t.zone : utc())));
    ns::DateComponents c;
    c.year = t.year;
    c.month = t.month;
    c.day = t.day;
    if (!t.is_date) {
        c.hour = t.hour;
        c.minute = t.minute;
        c.second = t.second;
    }
    return ns::dateFromComponents(c, "");
}

// A date keeps its hour missing, which marks an all-day value. An instant is turned into fields of
// the current zone: 14:00 UTC reads as 16:00 where the zone is two hours ahead. A floating time
// keeps its fields as written. The dereference of dateOf() holds because the same null and
// validity tests have just passed.
std::optional<DateComponents> componentsOf(icaltimetype t) {
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    if (t.is_date) return DateComponents::dayOnly(t.year, t.month, t.day);
    if (icaltime_is_utc(t) || t.zone) return DateComponents::fromDate(*dateOf(t));
    DateComponents c;
    c.year = t.year;
    c.month = t.month;
    c.day = t.day;
    c.hour = t.hour;
    c.minute = t.minute;
    c.second = t.second;
    return c;
}

// Components without a time are a date; with a zone an instant; otherwise a floating time.
icaltimetype timeOf(const DateComponents& c) {
    // One time field is enough to make it a time: hour 9 alone is written as 09:00:00, while year,
    // month and day alone become a date.
    if (!c.hour && !c.minute && !c.second) {
        icaltimetype t = icaltime_null_date();
        t.year = c.year.value_or(1);
        t.month = c.month.value_or(1);
        t.day = c.day.value_or(1);
        return t;
    }
    // The instant is kept but the zone's name is not: 09:00 in a zone two hours ahead of UTC is
    // written as 07:00 UTC, and componentsOf() gives it back in the reader's current zone.
    if (c.timeZone) return utcTime(dateFromComponents(c));
    icaltimetype t = icaltime_null_time();
    t.year = c.year.value_or(1);
    t.month = c.month.value_or(1);
    t.day = c.day.value_or(1);
    t.hour = c.hour.value_or(0);
    t.minute = c.minute.value_or(0);
    t.second = c.second.value_or(0);
    return t;
}

// ---- Colours ----

std::string hexOf(const ns::Color& color) {
    // Clamps before scaling, so that each component fits two hex digits: 0.5 becomes 127.5, rounds
    // to 128 and prints as 80.
    auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    // Room for the hash sign, six digits and the terminating zero.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(color.redComponent()), byte(color.greenComponent()),
                  byte(color.blueComponent()));
    return text;
}

// Takes the first six digits and ignores what follows, so a colour with an added alpha pair is
// accepted. Shorter or malformed text gives no colour, and the calendar keeps its default.
std::optional<ns::Color> colorOf(const std::string& hex) {
    unsigned r = 0, g = 0, b = 0;
    if (hex.size() < 7 || std::sscanf(hex.c_str(), "#%2x%2x%2x", &r, &g, &b) != 3) return std::nullopt;
    return ns::Color::calibratedRGB(r / 255.0, g / 255.0, b / 255.0);
}

// ---- Reading ----

std::optional<std::string> text(const char* value) {
    // Copies the text, so the result outlives the component tree it came from. An absent value
    // stays distinct from an empty one.
    if (!value) return std::nullopt;
    return std::string(value);
}

icalproperty* first(icalcomponent* c, icalproperty_kind kind) { return icalcomponent_get_first_property(c, kind); }

std::shared_ptr<Alarm> readAlarm(icalcomponent* valarm) {
    auto alarm = std::make_shared<Alarm>();
    if (auto* p = first(valarm, ICAL_UID_PROPERTY)) alarm->setSharedUID(text(icalproperty_get_uid(p)));
    if (auto* p = first(valarm, ICAL_TRIGGER_PROPERTY)) {
        icaltriggertype trigger = icalproperty_get_trigger(p);
        // libical fills one half of a trigger and leaves the other null or zero, so a null time
        // means a relative alarm. A trigger of -PT15M becomes an offset of -900 seconds.
        if (!icaltime_is_null_time(trigger.time))
            alarm->setAbsoluteDate(dateOf(trigger.time));
        else
            alarm->setRelativeOffset(icaldurationtype_as_int(trigger.duration));
    }
    auto* action = first(valarm, ICAL_ACTION_PROPERTY);
    // An alarm without an ACTION is treated as a display alarm, which sets neither sound nor
    // address.
    icalproperty_action kind = action ? icalproperty_get_action(action) : ICAL_ACTION_DISPLAY;
    if (kind == ICAL_ACTION_AUDIO) {
        std::string sound;
        if (auto* p = first(valarm, ICAL_ATTACH_PROPERTY))
            if (icalattach* a = icalproperty_get_attach(p); a && icalattach_get_is_url(a))
                sound = icalattach_get_url(a);
        // An audio alarm needs some sound name, since writeAlarm() recognises audio by it; a
        // missing or embedded attachment therefore gets a default name.
        alarm->setSoundName(sound.empty() ? std::string("Basso") : sound);
    } else if (kind == ICAL_ACTION_EMAIL) {
        if (auto* p = first(valarm, ICAL_ATTENDEE_PROPERTY)) {
            std::string address = icalproperty_get_attendee(p) ? icalproperty_get_attendee(p) : "";
            // The stored address is bare; writeAlarm() puts the seven characters of the scheme
            // back in front.
            if (address.rfind("mailto:", 0) == 0 || address.rfind("MAILTO:", 0) == 0) address.erase(0, 7);
            alarm->setEmailAddress(address);
        }
    }
    return alarm;
}

// The file holds a single UID, so both identifiers are filled from it. Without a UID both stay
// unset, and parseCalendar() then leaves the item out.
void readCommon(icalcomponent* c, CalendarItem& item) {
    item.setCalendarItemIdentifier(text(icalcomponent_get_uid(c)));
    item.setCalendarItemExternalIdentifier(item.calendarItemIdentifier());
    item.setTitle(text(icalcomponent_get_summary(c)));
    if (first(c, ICAL_DESCRIPTION_PROPERTY)) item.setNotes(text(icalcomponent_get_description(c)));
    if (auto* p = first(c, ICAL_URL_PROPERTY)) item.setURL(text(icalproperty_get_url(p)));
    if (auto* p = first(c, ICAL_LASTMODIFIED_PROPERTY))
        item.setLastModifiedDate(dateOf(icalproperty_get_lastmodified(p)));
    std::vector<std::shared_ptr<Alarm>> alarms;
    for (auto* a = icalcomponent_get_first_component(c, ICAL_VALARM_COMPONENT); a;
         a = icalcomponent_get_next_component(c, ICAL_VALARM_COMPONENT))
        alarms.push_back(readAlarm(a));
    item.setAlarms(std::move(alarms));
}

std::shared_ptr<Reminder> readReminder(icalcomponent* c) {
    auto reminder = Reminder::reminder();
    readCommon(c, *reminder);
    // Presence is tested first, so a reminder without DUE has no due components at all rather than
    // an empty set.
    if (first(c, ICAL_DUE_PROPERTY)) reminder->setDueDateComponents(componentsOf(icalcomponent_get_due(c)));
    if (first(c, ICAL_DTSTART_PROPERTY)) reminder->setStartDateComponents(componentsOf(icalcomponent_get_dtstart(c)));
    // COMPLETED alone decides whether the reminder is done; the STATUS property is not consulted.
    if (auto* p = first(c, ICAL_COMPLETED_PROPERTY)) reminder->setCompletionDate(dateOf(icalproperty_get_completed(p)));
    // A negative number is raised to 0 before the cast, which would otherwise turn -1 into a huge
    // unsigned priority.
    if (auto* p = first(c, ICAL_PRIORITY_PROPERTY))
        reminder->setPriority(uint64_t(std::max(0, icalproperty_get_priority(p))));
    return reminder;
}

std::shared_ptr<Event> readEvent(icalcomponent* c) {
    auto event = Event::event();
    readCommon(c, *event);
    icaltimetype start = icalcomponent_get_dtstart(c);
    // All-day is not stored by itself but follows from DTSTART being a date without a time, the
    // form writeEvent() uses for such events.
    event->setAllDay(!icaltime_is_null_time(start) && start.is_date);
    event->setStartDate(dateOf(start));
    // For an event with a DURATION and no DTEND, libical computes the end from the start. With
    // neither property the end stays missing.
    if (first(c, ICAL_DTEND_PROPERTY) || first(c, ICAL_DURATION_PROPERTY))
        event->setEndDate(dateOf(icalcomponent_get_dtend(c)));
    if (first(c, ICAL_LOCATION_PROPERTY)) event->setLocation(text(icalcomponent_get_location(c)));
    return event;
}

// Builds a calendar and its items from a file's text; the identifier comes from the caller, not
// from the text. No value is returned for text that does not parse or whose root is not a
// VCALENDAR. The parsed tree belongs to this function and is freed on each way out.
std::optional<CalendarState> parseCalendar(const std::string& contents, const std::string& identifier) {
    icalcomponent* root = icalparser_parse_string(contents.c_str());
    if (!root) return std::nullopt;
    if (icalcomponent_isa(root) != ICAL_VCALENDAR_COMPONENT) {
        icalcomponent_free(root);
        return std::nullopt;
    }
    std::map<std::string, std::string> x;
    for (auto* p = first(root, ICAL_X_PROPERTY); p; p = icalcomponent_get_next_property(root, ICAL_X_PROPERTY))
        if (icalproperty_get_x_name(p) && icalproperty_get_x(p)) x[icalproperty_get_x_name(p)] = icalproperty_get_x(p);
    bool hasTodo = icalcomponent_get_first_component(root, ICAL_VTODO_COMPONENT) != nullptr;
    bool hasEvent = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT) != nullptr;
    // The stored entity decides. Without it the contents do: only events make an event calendar,
    // while a mixture, only to-dos or nothing at all make a reminder calendar.
    EntityType type = x.count(kEntityProperty)
                          ? (x[kEntityProperty] == "VEVENT" ? EntityType::Event : EntityType::Reminder)
                      : (hasEvent && !hasTodo) ? EntityType::Event
                                               : EntityType::Reminder;
    CalendarState state;
    state.calendar =
        std::make_shared<Calendar>(identifier, x.count(kTitleProperty) ? x[kTitleProperty] : identifier, type);
    if (auto color = colorOf(x[kColorProperty])) state.calendar->setColor(*color);
    std::string sourceId = x.count(kSourceIdProperty) ? x[kSourceIdProperty] : kLocalSourceId;
    std::string sourceTitle = x.count(kSourceTitleProperty) ? x[kSourceTitleProperty] : kLocalSourceTitle;
    // Each calendar gets a Source object of its own, so equal sources must be recognised by
    // identifier, as sources() does.
    state.calendar->setSource(std::make_shared<Source>(sourceId, sourceTitle));
    // Only components of the calendar's own kind are read. The casts in allReminders() and
    // eventsMatchingPredicate() rely on items matching their calendar.
    icalcomponent_kind kind = type == EntityType::Event ? ICAL_VEVENT_COMPONENT : ICAL_VTODO_COMPONENT;
    for (auto* c = icalcomponent_get_first_component(root, kind); c; c = icalcomponent_get_next_component(root, kind)) {
        std::shared_ptr<CalendarItem> item;
        if (type == EntityType::Event)
            item = readEvent(c);
        else
            item = readReminder(c);
        if (!item->calendarItemIdentifier()) continue;  // an item without UID cannot be named
        item->setCalendar(state.calendar);
        // Items are keyed by UID, so a later component with the same UID takes the place of an
        // earlier one.
        state.items[*item->calendarItemIdentifier()] = item;
    }
    // The items hold copies of their strings and dates, so nothing refers to the tree any more.
    icalcomponent_free(root);
    return state;
}

// ---- Writing ----

void addText(icalcomponent* c, icalproperty* p) { icalcomponent_add_property(c, p); }

// The property is created from its value, and its name has to be set separately before it is
// usable.
void addX(icalcomponent* c, const char* name, const std::string& value) {
    icalproperty* p = icalproperty_new_x(value.c_str());
    icalproperty_set_x_name(p, name);
    icalcomponent_add_property(c, p);
}

// An alarm in a file has one ACTION, so a choice is made: an address makes it an email alarm even
// if a sound is set, a sound alone makes it audio, and neither makes it a display alarm.
icalcomponent* writeAlarm(const Alarm& alarm) {
    icalcomponent* valarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
    if (alarm.sharedUID()) addText(valarm, icalproperty_new_uid(alarm.sharedUID()->c_str()));
    icaltriggertype trigger = icaltriggertype_from_int(0);
    // The trigger starts with a null time and zero duration, and just one of them is filled, which
    // is how readAlarm() tells the kinds apart. An offset loses its fraction: -90.5 is written as
    // -90 seconds.
    if (alarm.absoluteDate())
        trigger.time = utcTime(*alarm.absoluteDate());
    else
        trigger.duration = icaldurationtype_from_int(int(alarm.relativeOffset()));
    addText(valarm, icalproperty_new_trigger(trigger));
    if (alarm.emailAddress()) {
        addText(valarm, icalproperty_new_action(ICAL_ACTION_EMAIL));
        addText(valarm, icalproperty_new_summary("Reminder"));
        // The calendar standard requires a description in email and display alarms, and a summary
        // in email ones, so a fixed text is given.
        addText(valarm, icalproperty_new_description("Reminder"));
        addText(valarm, icalproperty_new_attendee(("mailto:" + *alarm.emailAddress()).c_str()));
    } else if (alarm.soundName()) {
        addText(valarm, icalproperty_new_action(ICAL_ACTION_AUDIO));
        icalattach* attach = icalattach_new_from_url(alarm.soundName()->c_str());
        addText(valarm, icalproperty_new_attach(attach));
        // The property holds its own reference to the attachment; this gives up the one from its
        // creation.
        icalattach_unref(attach);
    } else {
        addText(valarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
        addText(valarm, icalproperty_new_description("Reminder"));
    }
    return valarm;
}

void writeCommon(icalcomponent* c, const CalendarItem& item) {
    addText(c, icalproperty_new_uid(item.calendarItemIdentifier().value_or("").c_str()));
    // One stamp serves both properties, so they agree. An item that has not been saved through
    // saveItem() may lack a date and gets the current time.
    ns::Date stamp = item.lastModifiedDate().value_or(ns::Clock::now());
    addText(c, icalproperty_new_dtstamp(utcTime(stamp)));
    addText(c, icalproperty_new_lastmodified(utcTime(stamp)));
    if (item.title()) addText(c, icalproperty_new_summary(item.title()->c_str()));
    if (item.notes()) addText(c, icalproperty_new_description(item.notes()->c_str()));
    if (item.URL()) addText(c, icalproperty_new_url(item.URL()->c_str()));
    // setAlarms() does not filter its list, so null entries are passed over.
    for (const auto& alarm : item.alarms())
        if (alarm) icalcomponent_add_component(c, writeAlarm(*alarm));
}

icalcomponent* writeReminder(const Reminder& reminder) {
    icalcomponent* c = icalcomponent_new(ICAL_VTODO_COMPONENT);
    writeCommon(c, reminder);
    if (reminder.startDateComponents()) addText(c, icalproperty_new_dtstart(timeOf(*reminder.startDateComponents())));
    if (reminder.dueDateComponents()) addText(c, icalproperty_new_due(timeOf(*reminder.dueDateComponents())));
    // Priority 0 means none and is left out; reading a file without the property yields 0 again.
    if (reminder.priority()) addText(c, icalproperty_new_priority(int(reminder.priority())));
    if (reminder.completionDate()) {
        addText(c, icalproperty_new_completed(utcTime(*reminder.completionDate())));
        // The status repeats for other programs what COMPLETED says; readReminder() goes by the
        // date.
        addText(c, icalproperty_new_status(ICAL_STATUS_COMPLETED));
    } else {
        addText(c, icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
    }
    return c;
}

icalcomponent* writeEvent(const Event& event) {
    icalcomponent* c = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    writeCommon(c, event);
    // An all-day event is written as days of the current zone, so one starting at local midnight
    // on 6 May is stored as that day and stays on it wherever the file is read. Other events are
    // instants in UTC.
    auto when = [&](ns::Date d) { return event.isAllDay() ? localDay(d) : utcTime(d); };
    if (event.startDate()) addText(c, icalproperty_new_dtstart(when(*event.startDate())));
    if (event.endDate()) addText(c, icalproperty_new_dtend(when(*event.endDate())));
    if (event.location()) addText(c, icalproperty_new_location(event.location()->c_str()));
    return c;
}

// The counterpart of parseCalendar(): what is written here is what a later load finds. A calendar
// without a source is written with the local one.
std::string writeCalendar(const CalendarState& state) {
    icalcomponent* root = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    addText(root, icalproperty_new_version("2.0"));
    addText(root, icalproperty_new_prodid("-//Corvane//Calendar Store//EN"));
    const Calendar& cal = *state.calendar;
    bool events = cal.allowedEntityType() == EntityType::Event;
    addX(root, kTitleProperty, cal.title());
    addX(root, kColorProperty, hexOf(cal.color()));
    addX(root, kSourceIdProperty, cal.source() ? cal.source()->sourceIdentifier() : kLocalSourceId);
    addX(root, kSourceTitleProperty, cal.source() ? cal.source()->title() : kLocalSourceTitle);
    addX(root, kEntityProperty, events ? "VEVENT" : "VTODO");
    // The map is ordered by UID, so the order of items in the file does not depend on when they
    // were added.
    for (const auto& [uid, item] : state.items) {
        if (events) {
            if (auto e = std::dynamic_pointer_cast<const Event>(item))
                icalcomponent_add_component(root, writeEvent(*e));
        } else if (auto r = std::dynamic_pointer_cast<const Reminder>(item)) {
            icalcomponent_add_component(root, writeReminder(*r));
        }
    }
    char* out = icalcomponent_as_ical_string_r(root);
    std::string contents = out ? out : "";
    // The _r variant returns memory that the caller owns, unlike libical's ring-buffered strings.
    free(out);
    icalcomponent_free(root);
    return contents;
}

// "Work.ics" counts; "Work.ics.tmp" and the hidden ".Work.ics" do not, so temporary files beside
// the calendars are not taken for calendars.
bool isCalendarFile(const fs::path& path) {
    std::string name = path.filename().string();
    return path.extension() == ".ics" && !name.empty() && name[0] != '.';
}

}  // namespace

// The identifier passed in is only a filler, since the calendar is discarded. The count covers
// distinct UIDs of the calendar's kind; 0 means a readable calendar without items, no value means
// unreadable text.
std::optional<size_t> calendarItemCountOfText(const std::string& contents) {
    auto state = parseCalendar(contents, "calendar");
    if (!state) return std::nullopt;
    return state->items.size();
}

// The store's state, shared with the watching thread. Two locks divide it: lock guards the
// calendars, access flags and test switches, watchLock the hand-over of the run loop. Keeping them
// apart lets the destructor reach the loop without waiting for a file being read under lock.
struct EventStore::Core {
    std::string folder;
    // Weak, so the core does not keep its own store alive; the watching callback turns it into a
    // strong reference only while it posts.
    std::weak_ptr<EventStore> owner;

    mutable std::mutex lock;
    // committed is what the files last held, working is what queries see, including changes not
    // yet written.
    State committed, working;
    // Calendars changed since the last commit. An identifier that is here but not in working
    // stands for a removed calendar.
    std::set<std::string> touched;
    // The version of each file as this store last wrote it, by which fileChanged() tells its own
    // writes from those of others.
    std::map<std::string, FileStamp> ownStamps;
    bool reminderAccess = true, eventAccess = true;
    // commits counts successful commits; the other three say how many of the coming calls are to
    // fail.
    int commits = 0, failSaves = 0, failRemoves = 0, failCommits = 0;
    bool holdFetches = false, allRemindersAvailable = true;
    std::vector<std::function<void()>> heldFetches;

    std::thread watcher;
    ns::RunLoop* watchLoop = nullptr;
    std::shared_ptr<fsevents::FSEventStream> stream;  // used on the watching thread only
    std::mutex watchLock;
    std::condition_variable watchReady;
    bool watching = false;

    // The identifier is the file's stem; load() and fileChanged() derive it back from the name.
    std::string path(const std::string& id) const { return (fs::path(folder) / (id + ".ics")).string(); }
    bool access(EntityType type) const { return type == EntityType::Event ? eventAccess : reminderAccess; }

    // Under lock: writes the touched files.
    bool commitLocked(std::string* error) {
        // A requested failure strikes before any file is touched, so the pending changes stay
        // pending.
        if (failCommits > 0) {
            --failCommits;
            if (error) *error = "commit failed";
            return false;
        }
        // First all files, then the committed state. If a file fails, touched is left whole and
        // committed unchanged: with A and B pending and B failing, A is already on disk, but the
        // next commit writes both again.
        for (const auto& id : touched) {
            std::string target = path(id);
            auto it = working.find(id);
            if (it == working.end()) {
                std::error_code ec;
                fs::remove(target, ec);
                ownStamps.erase(id);
                fsevents::FSEventsNoteOwnChange(target);
                continue;
            }
            ns::Error failure;
            if (!ns::replaceFile(target, writeCalendar(it->second), {}, &failure)) {
                if (error) *error = "cannot replace " + target + ": " + failure.message;
                return false;
            }
            fsevents::FSEventsNoteOwnChange(target);
            // Taken right after the write, so an event for this very version is recognised and the
            // file is not read again.
            if (auto stamp = stampOf(target)) ownStamps[id] = *stamp;
        }
        for (const auto& id : touched) {
            auto it = working.find(id);
            if (it == working.end())
                committed.erase(id);
            else
                committed[id] = it->second;
        }
        touched.clear();
        ++commits;
        return true;
    }

    // Reads one calendar file again after another program changed it; true when the store changed.
    bool fileChanged(const fs::path& file) {
        std::string id = file.stem().string();
        // Held through reading and parsing, so no save or commit comes between looking at the file
        // and replacing its state.
        std::lock_guard g(lock);
        auto stamp = stampOf(file.string());
        // The file is gone, so the calendar leaves both states. Dropping it from touched as well
        // keeps the next commit from acting on it.
        if (!stamp) {
            ownStamps.erase(id);
            // The counts are added rather than joined with a logical or, which would skip the
            // second erase whenever the first removed something.
            bool had = committed.erase(id) + working.erase(id) > 0;
            touched.erase(id);
            return had;
        }
        // Same inode, time and size as our last write: nothing new. Once another program writes
        // the file, the stamp differs and it is read.
        if (auto own = ownStamps.find(id); own != ownStamps.end() && own->second == *stamp) return false;
        auto contents = ns::readRegularFile(file.string(), {ns::ReadLimit::kCalendarFile, true});
        auto state = contents ? parseCalendar(*contents, id) : std::nullopt;
        if (!state) {
            log("cannot read calendar file " + file.string() + ": keeping its last good state");
            return false;
        }
        // The other program's version wins: changes to this calendar that were not committed are
        // replaced, and its touched mark goes with them so that a commit does not write the file
        // again.
        ownStamps.erase(id);
        committed[id] = *state;
        working[id] = std::move(*state);
        touched.erase(id);
        return true;
    }

    // The caller holds lock, as commitLocked() expects. File system errors are returned in ec
    // instead of thrown, so a folder that cannot be listed simply yields no entries.
    void load() {
        std::error_code ec;
        fs::create_directories(folder, ec);
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (!isCalendarFile(entry.path())) continue;
            auto contents = ns::readRegularFile(entry.path().string(), {ns::ReadLimit::kCalendarFile, true});
            std::string id = entry.path().stem().string();
            if (auto state = contents ? parseCalendar(*contents, id) : std::nullopt)
                committed[id] = std::move(*state);
            else
                log("cannot read calendar file " + entry.path().string());
        }
        // With no readable calendar in the folder, one for reminders and one for events are made,
        // so that new items have somewhere to go.
        if (committed.empty()) {
            auto source = std::make_shared<Source>(kLocalSourceId, kLocalSourceTitle);
            auto reminders = std::make_shared<Calendar>(ns::newUUIDString(), "Reminders", EntityType::Reminder);
            auto events = std::make_shared<Calendar>(ns::newUUIDString(), "Calendar", EntityType::Event);
            events->setColor(ns::Color::calibratedRGB(0.9, 0.3, 0.2));
            for (const auto& cal : {reminders, events}) {
                cal->setSource(source);
                working[cal->calendarIdentifier()] = CalendarState{cal, {}};
                touched.insert(cal->calendarIdentifier());
            }
            // The defaults take the ordinary path through working and touched to reach their files
            // and the committed state.
            commitLocked(nullptr);
            // The store's own first write is not counted, so commitCount() starts at 0 for
            // callers.
            commits = 0;
        }
        working = committed;
    }

    // Runs for the whole life of the watching thread and owns the stream, the waiter and the
    // fallback timer. It returns when the destructor stops the loop.
    void watch() {
        ns::RunLoop& loop = ns::RunLoop::current();
        stream = fsevents::FSEventStream::create(
            [this](fsevents::FSEventStream&, const std::vector<std::string>& paths, const std::vector<uint32_t>&) {
                // A batch can name the same file several times; it is read once, and the whole
                // batch gives at most one notification.
                std::set<std::string> seen;
                bool changed = false;
                for (const auto& p : paths)
                    if (isCalendarFile(p) && seen.insert(p).second) changed |= fileChanged(p);
                if (!changed) return;
                // Posted on the watching thread, after fileChanged() has released the lock, so
                // observers may query the store. If the store is already going away, nothing is
                // posted.
                if (auto store = owner.lock())
                    ns::NotificationCenter::defaultCenter().post(EKEventStoreChangedNotification,
                                                                 ns::Value::object(store));
            },
            {folder}, fsevents::kFSEventStreamEventIdSinceNow, kWatchTurnInterval,
            fsevents::kFSEventStreamCreateFlagFileEvents | fsevents::kFSEventStreamCreateFlagIgnoreSelf);
        if (stream) {
            stream->scheduleWithRunLoop(loop);
            if (!stream->start()) log("cannot watch calendar folder " + folder);
        }
        // The loop sleeps until the kernel has events: a second thread waits on their descriptor
        // and gives the loop a turn (which reads them) each time it becomes readable, so a store
        // left alone wakes no thread. Without that thread, idle turns on a timer read the stream.
        EventWaiter waiter(loop, stream ? stream->descriptor() : -1);
        ns::TimerHandle timer;
        if (!waiter.started()) timer = loop.addTimer(kWatchTurnInterval, true, [] {});
        // Ready only once run() is running, so that a stop() from the destructor is never lost.
        loop.performOnNextTurn([this, &loop] {
            {
                std::lock_guard g(watchLock);
                watchLoop = &loop;
                watching = true;
            }
            watchReady.notify_all();
        });
        loop.run();
        // The waiter polls the stream's descriptor, so it ends before the stream is invalidated.
        waiter.stop();
        timer.invalidate();
        if (stream) stream->invalidate();
    }
};

std::shared_ptr<EventStore> EventStore::create(const std::string& folder) {
    std::shared_ptr<EventStore> store(new EventStore());
    store->core_ = std::make_shared<Core>();
    Core& core = *store->core_;
    core.folder = folder.empty() ? (fs::path(ns::homeDirectory()) / "Library" / "Calendars").string() : folder;
    // Set before the watcher starts, because its callback reads owner without a lock.
    core.owner = store;
    {
        std::lock_guard g(core.lock);
        core.load();
    }
    // The thread borrows the core by reference; this holds because the destructor joins it before
    // giving up core_.
    core.watcher = ns::Thread::startJoinable("calendar watcher", [&core] { core.watch(); });
    if (!core.watcher.joinable()) {
        // No thread to spare (the process's limit): the store works on, but other programs'
        // changes to the calendar files are not seen until it is made again.
        log("no thread to watch calendar folder " + core.folder);
        return store;
    }
    // Returns only when the loop is running, so the destructor and flushFileEvents() find
    // watchLoop set.
    std::unique_lock g(core.watchLock);
    core.watchReady.wait(g, [&] { return core.watching; });
    return store;
}

// Stopping the loop makes watch() clean up and return. The join happens outside watchLock and must
// finish before the core can be released, since the thread works on it.
EventStore::~EventStore() {
    if (!core_) return;
    {
        std::lock_guard g(core_->watchLock);
        if (core_->watchLoop) core_->watchLoop->stop();
    }
    if (core_->watcher.joinable()) core_->watcher.join();
}

const std::string& EventStore::folder() const { return core_->folder; }

// Only builds the name; the calendar need not exist.
std::string EventStore::pathForCalendarIdentifier(const std::string& calendarIdentifier) const {
    return core_->path(calendarIdentifier);
}

// The answer is fixed at the time of the call but delivered on a global queue, so the completion
// does not run inside this call.
void EventStore::requestAccessToEntityType(EntityType type, std::function<void(bool)> completion) {
    bool granted = hasAccessToEntityType(type);
    ns::DispatchQueue::global()->async([completion = std::move(completion), granted] {
        if (completion) completion(granted);
    });
}

bool EventStore::hasAccessToEntityType(EntityType type) const {
    std::lock_guard g(core_->lock);
    return core_->access(type);
}

// Hands out the store's own calendar objects, not copies: a new title shows at once to other
// holders but reaches the file only after saveCalendar() marks it touched. The order follows the
// identifiers.
std::vector<std::shared_ptr<Calendar>> EventStore::calendarsForEntityType(EntityType type) const {
    std::lock_guard g(core_->lock);
    std::vector<std::shared_ptr<Calendar>> out;
    if (!core_->access(type)) return out;
    for (const auto& [id, state] : core_->working)
        if (state.calendar->allowedEntityType() == type) out.push_back(state.calendar);
    return out;
}

// Null stands for an unknown identifier as well as for a kind without access.
std::shared_ptr<Calendar> EventStore::calendarWithIdentifier(const std::string& identifier) const {
    std::lock_guard g(core_->lock);
    auto it = core_->working.find(identifier);
    if (it == core_->working.end() || !core_->access(it->second.calendar->allowedEntityType())) return nullptr;
    return it->second.calendar;
}

// Calendars read from files each have their own Source object, so the first one met for each
// identifier represents the rest.
std::vector<std::shared_ptr<Source>> EventStore::sources() const {
    std::lock_guard g(core_->lock);
    std::vector<std::shared_ptr<Source>> out;
    std::set<std::string> seen;
    for (const auto& [id, state] : core_->working)
        if (auto s = state.calendar->source(); s && seen.insert(s->sourceIdentifier()).second) out.push_back(s);
    return out;
}

// Takes no lock itself: sources() does, and the mutex is not recursive.
std::shared_ptr<Source> EventStore::sourceWithIdentifier(const std::string& identifier) const {
    for (const auto& s : sources())
        if (s->sourceIdentifier() == identifier) return s;
    return nullptr;
}

// The first reminder calendar in identifier order, so the choice stays the same until calendars
// are added or removed.
std::shared_ptr<Calendar> EventStore::defaultCalendarForNewReminders() const {
    auto all = calendarsForEntityType(EntityType::Reminder);
    return all.empty() ? nullptr : all.front();
}

std::shared_ptr<Calendar> EventStore::defaultCalendarForNewEvents() const {
    auto all = calendarsForEntityType(EntityType::Event);
    return all.empty() ? nullptr : all.front();
}

// Adds the calendar, or replaces the one with the same identifier and keeps its items. Without
// commit the change lives only in the working state.
bool EventStore::saveCalendar(const std::shared_ptr<Calendar>& calendar, bool commit) {
    if (!calendar) return false;
    std::lock_guard g(core_->lock);
    auto& state = core_->working[calendar->calendarIdentifier()];
    state.calendar = calendar;
    // The items must point to the new calendar object. They are cloned first because the committed
    // state may share them, and reset() has to find them unchanged there.
    for (auto& [uid, item] : state.items) {
        auto copy = item->clone();
        copy->setCalendar(calendar);
        item = copy;
    }
    core_->touched.insert(calendar->calendarIdentifier());
    return !commit || core_->commitLocked(nullptr);
}

bool EventStore::removeCalendar(const std::string& calendarIdentifier, bool commit) {
    std::lock_guard g(core_->lock);
    // Erasing from working while marking the identifier touched is what makes the next commit
    // delete the file.
    if (!core_->working.erase(calendarIdentifier)) return false;
    core_->touched.insert(calendarIdentifier);
    return !commit || core_->commitLocked(nullptr);
}

// The reminder is not in the store yet and has no calendar; saveReminder() refuses it until one is
// set.
std::shared_ptr<Reminder> EventStore::newReminder() const {
    auto reminder = Reminder::reminder();
    reminder->setCalendarItemIdentifier(ns::newUUIDString());
    reminder->setCalendarItemExternalIdentifier(reminder->calendarItemIdentifier());
    return reminder;
}

std::shared_ptr<Event> EventStore::newEvent() const {
    auto event = Event::event();
    event->setCalendarItemIdentifier(ns::newUUIDString());
    event->setCalendarItemExternalIdentifier(event->calendarItemIdentifier());
    return event;
}

// Returns a copy, so edits have no effect on the store until the item is saved. Calendars without
// access are skipped, as if the item did not exist.
std::shared_ptr<CalendarItem> EventStore::calendarItemWithIdentifier(const std::string& identifier) const {
    std::lock_guard g(core_->lock);
    for (const auto& [id, state] : core_->working) {
        if (!core_->access(state.calendar->allowedEntityType())) continue;
        if (auto it = state.items.find(identifier); it != state.items.end()) return it->second->clone();
    }
    return nullptr;
}

// The cast yields null when the identifier belongs to a reminder.
std::shared_ptr<Event> EventStore::eventWithIdentifier(const std::string& identifier) const {
    return std::dynamic_pointer_cast<Event>(calendarItemWithIdentifier(identifier));
}

// Overwrites all fields, including unsaved edits of the caller. On false the event is left as it
// was.
bool EventStore::refresh(Event& event) const {
    if (!event.calendarItemIdentifier()) return false;
    auto current = eventWithIdentifier(*event.calendarItemIdentifier());
    if (!current) return false;
    event = *current;
    return true;
}

bool EventStore::respondsToAllReminders() const {
    std::lock_guard g(core_->lock);
    return core_->allRemindersAvailable;
}

std::vector<std::shared_ptr<Reminder>> EventStore::allReminders() const {
    std::lock_guard g(core_->lock);
    std::vector<std::shared_ptr<Reminder>> out;
    if (!core_->allRemindersAvailable || !core_->reminderAccess) return out;
    // The static cast in this loop relies on reminder calendars holding only reminders, which
    // parseCalendar() and saveItem() see to.
    for (const auto& [id, state] : core_->working)
        if (state.calendar->allowedEntityType() == EntityType::Reminder)
            for (const auto& [uid, item] : state.items)
                out.push_back(std::static_pointer_cast<Reminder>(item->clone()));
    return out;
}

// The copies are taken now, under the lock, and only the answer comes later: the completion sees
// the reminders as they were at the call. Unknown calendars and those of the other kind add
// nothing, and without access the answer is an empty list.
void EventStore::fetchRemindersMatchingPredicate(
    const std::vector<std::shared_ptr<Calendar>>& calendars,
    std::function<void(std::vector<std::shared_ptr<Reminder>>)> completion) {
    std::vector<std::shared_ptr<Reminder>> found;
    std::unique_lock g(core_->lock);
    if (core_->reminderAccess)
        for (const auto& cal : calendars)
            if (auto it = core_->working.find(cal->calendarIdentifier());
                it != core_->working.end() && it->second.calendar->allowedEntityType() == EntityType::Reminder)
                for (const auto& [uid, item] : it->second.items)
                    found.push_back(std::static_pointer_cast<Reminder>(item->clone()));
    std::function<void()> answer = [completion = std::move(completion), found = std::move(found)] {
        if (completion) completion(found);
    };
    // A held answer keeps its copies until holdReminderFetches(false) sends it off.
    if (core_->holdFetches) {
        core_->heldFetches.push_back(std::move(answer));
        return;
    }
    g.unlock();
    ns::DispatchQueue::global()->async(std::move(answer));
}

std::vector<std::shared_ptr<Event>> EventStore::eventsMatchingPredicate(
    ns::Date start, ns::Date end, const std::vector<std::shared_ptr<Calendar>>& calendars) const {
    std::lock_guard g(core_->lock);
    std::vector<std::shared_ptr<Event>> out;
    if (!core_->eventAccess) return out;
    for (const auto& cal : calendars) {
        auto it = core_->working.find(cal->calendarIdentifier());
        if (it == core_->working.end() || it->second.calendar->allowedEntityType() != EntityType::Event) continue;
        for (const auto& [uid, item] : it->second.items) {
            auto* event = static_cast<const Event*>(item.get());
            if (!event->startDate()) continue;
            ns::Date s = *event->startDate();
            // An event without an end counts as a single moment.
            ns::Date e = event->endDate().value_or(s);
            // The range includes its start but not its end. For 10 to 11, an event from 9 to 10 is
            // out, because it ends as the range starts; a momentary event at 10 is in through the
            // second test, and one at 11 is out.
            if (s < end && (e > start || s >= start)) out.push_back(std::static_pointer_cast<Event>(item->clone()));
        }
    }
    return out;
}

namespace {

// Checks come first and leave store and item unchanged when they fail. After them the item itself
// is updated with identifiers, date and calendar, and a copy goes into the working state. If the
// commit then fails, that copy stays pending for the next one.
template <class Item>
bool saveItem(EventStore::Core& core, Item& item, EntityType type, bool commit, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::lock_guard g(core.lock);
    if (core.failSaves > 0) {
        --core.failSaves;
        return fail("save failed");
    }
    if (!core.access(type)) return fail("no access");
    auto cal = item.calendar();
    // The calendar is looked up by identifier, so an item may refer to an older object of the same
    // calendar; it is given the store's current one below.
    auto it = cal ? core.working.find(cal->calendarIdentifier()) : core.working.end();
    if (it == core.working.end() || it->second.calendar->allowedEntityType() != type) return fail("no calendar");
    if (!item.calendarItemIdentifier()) item.setCalendarItemIdentifier(ns::newUUIDString());
    if (!item.calendarItemExternalIdentifier()) item.setCalendarItemExternalIdentifier(item.calendarItemIdentifier());
    const std::string& uid = *item.calendarItemIdentifier();
    // An item lives in one calendar. Saving it under another removes it from the first, and both
    // are marked so that both files are rewritten.
    for (auto& [id, state] : core.working)
        if (id != it->first && state.items.erase(uid)) core.touched.insert(id);
    // Files keep whole seconds, so the date is rounded down here and compares equal after a
    // reload.
    item.setLastModifiedDate(ns::Date{std::floor(ns::Clock::now().seconds)});
    item.setCalendar(it->second.calendar);
    // Stores a clone, so the caller's later edits, including those to alarms, do not reach the
    // store unsaved.
    it->second.items[uid] = item.clone();
    core.touched.insert(it->first);
    return !commit || core.commitLocked(error);
}

// Finds the item by identifier in whichever accessible calendar holds it, so a copy will do and
// its own calendar setting does not matter. Access is tested before the erase, so items of a
// barred kind stay and are reported as not found.
bool removeItem(EventStore::Core& core, const CalendarItem& item, bool commit, std::string* error) {
    std::lock_guard g(core.lock);
    if (core.failRemoves > 0) {
        --core.failRemoves;
        if (error) *error = "remove failed";
        return false;
    }
    bool removed = false;
    if (item.calendarItemIdentifier())
        for (auto& [id, state] : core.working)
            if (core.access(state.calendar->allowedEntityType()) && state.items.erase(*item.calendarItemIdentifier())) {
                core.touched.insert(id);
                removed = true;
            }
    if (!removed) {
        if (error) *error = "no such item";
        return false;
    }
    return !commit || core.commitLocked(error);
}

}  // namespace

bool EventStore::saveReminder(Reminder& reminder, bool commit, std::string* error) {
    return saveItem(*core_, reminder, EntityType::Reminder, commit, error);
}

bool EventStore::saveEvent(Event& event, Span, bool commit, std::string* error) {
    return saveItem(*core_, event, EntityType::Event, commit, error);
}

bool EventStore::removeReminder(const Reminder& reminder, bool commit, std::string* error) {
    return removeItem(*core_, reminder, commit, error);
}

bool EventStore::removeEvent(const Event& event, Span, bool commit, std::string* error) {
    return removeItem(*core_, event, commit, error);
}

// Writes the pending changes of all calendars together. With nothing pending it still succeeds and
// is counted.
bool EventStore::commit(std::string* error) {
    std::lock_guard g(core_->lock);
    return core_->commitLocked(error);
}

// Drops uncommitted changes to items and the list of calendars. Clearing touched keeps the next
// commit from rewriting files that need no change.
void EventStore::reset() {
    std::lock_guard g(core_->lock);
    core_->working = core_->committed;
    core_->touched.clear();
}

void EventStore::setAccessForTesting(EntityType type, bool granted) {
    std::lock_guard g(core_->lock);
    (type == EntityType::Event ? core_->eventAccess : core_->reminderAccess) = granted;
}

int EventStore::commitCount() const {
    std::lock_guard g(core_->lock);
    return core_->commits;
}

// The count replaces an earlier one instead of adding to it, and each failing save uses up one.
void EventStore::failNextSaves(int n) {
    std::lock_guard g(core_->lock);
    core_->failSaves = n;
}

void EventStore::failNextRemoves(int n) {
    std::lock_guard g(core_->lock);
    core_->failRemoves = n;
}

void EventStore::failNextCommits(int n) {
    std::lock_guard g(core_->lock);
    core_->failCommits = n;
}

// Released answers are taken out under the lock and dispatched after it, and carry the reminders
// as copied when each fetch was made.
void EventStore::holdReminderFetches(bool hold) {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard g(core_->lock);
        core_->holdFetches = hold;
        if (!hold) released.swap(core_->heldFetches);
    }
    for (auto& answer : released) ns::DispatchQueue::global()->async(std::move(answer));
}

void EventStore::setAllRemindersAvailable(bool available) {
    std::lock_guard g(core_->lock);
    core_->allRemindersAvailable = available;
}

// Blocks until the watching thread has flushed the stream, so changes already reported have been
// read and announced. Without a watcher it returns at once. It must not be called on the watching
// thread, for instance from an observer of the change notification, as it would wait for a turn
// that this same thread has to run.
void EventStore::flushFileEvents() {
    ns::RunLoop* loop;
    {
        std::lock_guard g(core_->watchLock);
        loop = core_->watchLoop;
    }
    if (!loop) return;
    // The hand-back is shared with the block: the waiter may see done and return before the
    // block's notify has finished, so the condition variable must outlive this frame.
    struct Flush {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto flush = std::make_shared<Flush>();
    // The stream belongs to the watching thread, so the flush runs there.
    loop->performOnNextTurn([flush, core = core_] {
        if (core->stream) core->stream->flushSync();
        {
            std::lock_guard g(flush->m);
            flush->done = true;
        }
        flush->cv.notify_all();
    });
    std::unique_lock g(flush->m);
    flush->cv.wait(g, [&] { return flush->done; });
}

}  // namespace ek
