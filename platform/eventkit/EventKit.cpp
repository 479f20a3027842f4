/*
 * Converts between dates and calendar fields that may be missing, and carries out the rules of the
 * item objects that need more than plain storage. An alarm's two setters keep offset and date
 * exclusive, alarm lists are edited by object identity, and a reminder's completion is derived
 * from its completion date alone.
 */
#include "platform/eventkit/EventKit.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/UUID.h"

namespace ek {

// Without a named zone the result's timeZone stays unset, so dateFromComponents() later reads the
// fields in whatever zone its caller passes.
DateComponents DateComponents::fromDate(ns::Date date, const std::string& timeZone) {
    ns::DateComponents c = ns::components(date, timeZone);
    DateComponents out;
    out.year = c.year;
    out.month = c.month;
    out.day = c.day;
    out.hour = c.hour;
    out.minute = c.minute;
    out.second = c.second;
    if (!timeZone.empty()) out.timeZone = timeZone;
    return out;
}

DateComponents DateComponents::dayOnly(int year, int month, int day) {
    DateComponents out;
    out.year = year;
    out.month = month;
    out.day = day;
    return out;
}

// The components' own zone wins over the argument. A due day of 6 May 2024 without a time becomes
// midnight of that day.
ns::Date dateFromComponents(const DateComponents& components, const std::string& timeZone) {
    ns::DateComponents c;
    c.year = components.year.value_or(1);
    c.month = components.month.value_or(1);
    c.day = components.day.value_or(1);
    c.hour = components.hour.value_or(0);
    c.minute = components.minute.value_or(0);
    c.second = components.second.value_or(0);
    return ns::dateFromComponents(c, components.timeZone.value_or(timeZone));
}

Source::Source(std::string sourceIdentifier, std::string title, SourceType type)
    : sourceIdentifier_(std::move(sourceIdentifier)), title_(std::move(title)), type_(type) {}

Calendar::Calendar(std::string calendarIdentifier, std::string title, EntityType entityType)
    : calendarIdentifier_(std::move(calendarIdentifier)), title_(std::move(title)), entityType_(entityType) {}

std::shared_ptr<Alarm> Alarm::alarmWithRelativeOffset(double offset) {
    auto alarm = std::make_shared<Alarm>();
    alarm->setSharedUID(ns::newUUIDString());
    alarm->setRelativeOffset(offset);
    return alarm;
}

std::shared_ptr<Alarm> Alarm::alarmWithAbsoluteDate(ns::Date date) {
    auto alarm = std::make_shared<Alarm>();
    alarm->setSharedUID(ns::newUUIDString());
    alarm->setAbsoluteDate(date);
    return alarm;
}

void Alarm::setRelativeOffset(double offset) {
    relativeOffset_ = offset;
    absoluteDate_.reset();
}

// Clearing the date makes the alarm relative again; if a date was set before, its offset is then
// 0.
void Alarm::setAbsoluteDate(std::optional<ns::Date> date) {
    absoluteDate_ = date;
    if (date) relativeOffset_ = 0;
}

// A null alarm is dropped here, while setAlarms() takes the list as given, so readers of alarms()
// still check for null.
void CalendarItem::addAlarm(std::shared_ptr<Alarm> alarm) {
    if (alarm) alarms_.push_back(std::move(alarm));
}

// Compares pointers, not values: a clone of a listed alarm removes nothing, and an alarm listed
// twice goes entirely.
void CalendarItem::removeAlarm(const std::shared_ptr<Alarm>& alarm) {
    alarms_.erase(std::remove(alarms_.begin(), alarms_.end(), alarm), alarms_.end());
}

// Completing an already completed reminder keeps its first completion time.
void Reminder::setCompleted(bool completed) {
    if (!completed) {
        completionDate_.reset();
    } else if (!completionDate_) {
        completionDate_ = ns::Clock::now();
    }
}

}  // namespace ek
