#pragma once
// Calendar arithmetic of the calendar editors, in one place: every day step goes through the
// calendar in the local zone (a day is not always 86,400 seconds long), never by adding seconds.
#include <cstdint>
#include <optional>

#include "platform/foundation/Date.h"

namespace CVCalEditorDates {

// A new event's start: the next quarter hour after now's minute, the seconds kept (10:07:42 gives
// 10:15:42, 10:00:05 gives 10:15:05).
ns::Date addEventStart(ns::Date now);
// Its end: the start plus the minutes of "defaultEventDuration", one hour when that is unset.
ns::Date addEventEnd(ns::Date start, std::optional<int64_t> durationMinutes);
// 09:00 on the date's day moved by the days.
ns::Date nineOClock(ns::Date date, int days);
// A to-do's presented default due date: 09:00 today plus the offset (1 day when unset).
ns::Date defaultDueDate(ns::Date now, std::optional<int64_t> offsetDays);
// A to-do reminder's default date: 09:00 on the due date's day, else 09:00 tomorrow.
ns::Date defaultReminderDate(std::optional<ns::Date> dueDate, ns::Date now);
// An event alarm's base time: the start with minutes and seconds dropped, one hour later.
ns::Date alarmBaseTime(ns::Date start);
// All-day schemes of an alarm: the day of the event's start moved by the scheme (22 one day back,
// 23 count days back, 24 count days forward, others unchanged) at the hour and minute of `time`.
ns::Date allDayAlarmDate(ns::Date eventStart, int32_t scheme, int64_t count, ns::Date time);

}  // namespace CVCalEditorDates
