#pragma once
// The system calendar store's item classes as plain in-memory objects: sources, calendars, alarms,
// reminders and events. They keep what the store would keep and behave as the store's objects do
// where callers depend on it:
//   - an alarm has either a relative offset or an absolute date: setting one clears the other;
//   - a reminder is completed exactly when it has a completion date; marking it completed stamps
//     the current time (ns::Clock), marking it open clears the date;
//   - the identifiers of items and calendars are given by a store; here whoever makes the object
//     sets them (a store arrives later).
// Like the store's objects they are not thread safe: one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Date.h"

namespace ek {

// Calendar fields that may each be missing, as the store keeps start and due dates of reminders
// (a due day without a time has no hour). A missing time zone means the user's current zone.
struct DateComponents {
    std::optional<int> year, month, day, hour, minute, second;
    std::optional<std::string> timeZone;

    // All fields of the date in the zone ("" = the current zone), seconds whole.
    static DateComponents fromDate(ns::Date date, const std::string& timeZone = "");
    // Only year, month and day: an all-day due date.
    static DateComponents dayOnly(int year, int month, int day);
    bool operator==(const DateComponents&) const = default;
};

// The date of the components in the Gregorian calendar: missing fields count as their smallest
// value (year 1, month 1, day 1, midnight), in the components' zone or else the given one.
ns::Date dateFromComponents(const DateComponents& components, const std::string& timeZone = "");

enum class SourceType { Local, Exchange, CalDAV, MobileMe, Subscribed, Birthdays };

class Source {
public:
    Source(std::string sourceIdentifier, std::string title, SourceType type = SourceType::Local);
    const std::string& sourceIdentifier() const { return sourceIdentifier_; }
    const std::string& title() const { return title_; }
    SourceType sourceType() const { return type_; }

private:
    std::string sourceIdentifier_;
    std::string title_;
    SourceType type_;
};

enum class EntityType { Event, Reminder };

class Calendar {
public:
    Calendar(std::string calendarIdentifier, std::string title, EntityType entityType = EntityType::Reminder);

    const std::string& calendarIdentifier() const { return calendarIdentifier_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    EntityType allowedEntityType() const { return entityType_; }
    const ns::Color& color() const { return color_; }
    void setColor(const ns::Color& color) { color_ = color; }
    std::shared_ptr<Source> source() const { return source_; }
    void setSource(std::shared_ptr<Source> source) { source_ = std::move(source); }

private:
    std::string calendarIdentifier_;
    std::string title_;
    EntityType entityType_;
    ns::Color color_ = ns::Color::calibratedRGB(0.2, 0.4, 0.9);
    std::shared_ptr<Source> source_;
};

class Alarm {
public:
    // An alarm at an offset in seconds from the item's time (negative: before).
    // Each new alarm carries a fresh shared identifier, as the store's alarms do.
    static std::shared_ptr<Alarm> alarmWithRelativeOffset(double offset);
    static std::shared_ptr<Alarm> alarmWithAbsoluteDate(ns::Date date);

    double relativeOffset() const { return relativeOffset_; }
    // Clears the absolute date.
    void setRelativeOffset(double offset);
    const std::optional<ns::Date>& absoluteDate() const { return absoluteDate_; }
    // A date clears the relative offset; none leaves it.
    void setAbsoluteDate(std::optional<ns::Date> date);
    const std::optional<std::string>& soundName() const { return soundName_; }
    void setSoundName(std::optional<std::string> name) { soundName_ = std::move(name); }
    const std::optional<std::string>& emailAddress() const { return emailAddress_; }
    void setEmailAddress(std::optional<std::string> address) { emailAddress_ = std::move(address); }
    // The identifier the store shares between the copies of one alarm ("sharedUID").
    const std::optional<std::string>& sharedUID() const { return sharedUID_; }
    void setSharedUID(std::optional<std::string> uid) { sharedUID_ = std::move(uid); }
    // A copy with the same values (the store hands out copies of what it keeps).
    std::shared_ptr<Alarm> clone() const { return std::make_shared<Alarm>(*this); }

private:
    double relativeOffset_ = 0;
    std::optional<ns::Date> absoluteDate_;
    std::optional<std::string> soundName_;
    std::optional<std::string> emailAddress_;
    std::optional<std::string> sharedUID_;
};

// What reminders and events share. Polymorphic, so a caller holding an item can tell its kind.
class CalendarItem {
public:
    virtual ~CalendarItem() = default;

    std::shared_ptr<Calendar> calendar() const { return calendar_; }
    void setCalendar(std::shared_ptr<Calendar> calendar) { calendar_ = std::move(calendar); }
    // The store's identifier of the item, and the identifier it shares with servers.
    const std::optional<std::string>& calendarItemIdentifier() const { return identifier_; }
    void setCalendarItemIdentifier(std::optional<std::string> identifier) { identifier_ = std::move(identifier); }
    const std::optional<std::string>& calendarItemExternalIdentifier() const { return externalIdentifier_; }
    void setCalendarItemExternalIdentifier(std::optional<std::string> identifier) {
        externalIdentifier_ = std::move(identifier);
    }
    // The URL as its absolute text.
    const std::optional<std::string>& URL() const { return url_; }
    void setURL(std::optional<std::string> url) { url_ = std::move(url); }
    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
    const std::optional<std::string>& notes() const { return notes_; }
    void setNotes(std::optional<std::string> notes) { notes_ = std::move(notes); }
    const std::vector<std::shared_ptr<Alarm>>& alarms() const { return alarms_; }
    void setAlarms(std::vector<std::shared_ptr<Alarm>> alarms) { alarms_ = std::move(alarms); }
    void addAlarm(std::shared_ptr<Alarm> alarm);
    void removeAlarm(const std::shared_ptr<Alarm>& alarm);
    bool hasAlarms() const { return !alarms_.empty(); }
    // Set by the store when it saves the item.
    const std::optional<ns::Date>& lastModifiedDate() const { return lastModifiedDate_; }
    void setLastModifiedDate(std::optional<ns::Date> date) { lastModifiedDate_ = date; }
    // A copy with its own alarm objects.
    virtual std::shared_ptr<CalendarItem> clone() const = 0;

protected:
    CalendarItem() = default;
    CalendarItem(const CalendarItem&) = default;
    void cloneAlarms() {
        for (auto& alarm : alarms_)
            if (alarm) alarm = alarm->clone();
    }

private:
    std::shared_ptr<Calendar> calendar_;
    std::optional<std::string> identifier_;
    std::optional<std::string> externalIdentifier_;
    std::optional<std::string> url_;
    std::optional<std::string> title_;
    std::optional<std::string> notes_;
    std::vector<std::shared_ptr<Alarm>> alarms_;
    std::optional<ns::Date> lastModifiedDate_;
};

class Reminder : public CalendarItem {
public:
    static std::shared_ptr<Reminder> reminder() { return std::make_shared<Reminder>(); }
    std::shared_ptr<CalendarItem> clone() const override {
        auto copy = std::make_shared<Reminder>(*this);
        copy->cloneAlarms();
        return copy;
    }

    const std::optional<DateComponents>& startDateComponents() const { return startDateComponents_; }
    void setStartDateComponents(std::optional<DateComponents> c) { startDateComponents_ = std::move(c); }
    const std::optional<DateComponents>& dueDateComponents() const { return dueDateComponents_; }
    void setDueDateComponents(std::optional<DateComponents> c) { dueDateComponents_ = std::move(c); }
    bool isCompleted() const { return completionDate_.has_value(); }
    // YES stamps now unless already completed; NO clears the completion date.
    void setCompleted(bool completed);
    const std::optional<ns::Date>& completionDate() const { return completionDate_; }
    void setCompletionDate(std::optional<ns::Date> date) { completionDate_ = date; }
    // 0 none, 1 (high) … 9 (low).
    uint64_t priority() const { return priority_; }
    void setPriority(uint64_t priority) { priority_ = priority; }

private:
    std::optional<DateComponents> startDateComponents_;
    std::optional<DateComponents> dueDateComponents_;
    std::optional<ns::Date> completionDate_;
    uint64_t priority_ = 0;
};

class Event : public CalendarItem {
public:
    static std::shared_ptr<Event> event() { return std::make_shared<Event>(); }
    std::shared_ptr<CalendarItem> clone() const override {
        auto copy = std::make_shared<Event>(*this);
        copy->cloneAlarms();
        return copy;
    }

    const std::optional<ns::Date>& startDate() const { return startDate_; }
    void setStartDate(std::optional<ns::Date> date) { startDate_ = date; }
    const std::optional<ns::Date>& endDate() const { return endDate_; }
    void setEndDate(std::optional<ns::Date> date) { endDate_ = date; }
    const std::optional<std::string>& location() const { return location_; }
    void setLocation(std::optional<std::string> location) { location_ = std::move(location); }
    bool isAllDay() const { return allDay_; }
    void setAllDay(bool allDay) { allDay_ = allDay; }

private:
    std::optional<ns::Date> startDate_;
    std::optional<ns::Date> endDate_;
    std::optional<std::string> location_;
    bool allDay_ = false;
};

}  // namespace ek
