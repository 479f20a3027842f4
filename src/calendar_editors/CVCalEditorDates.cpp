/*
 * Computes default and alarm dates by splitting a date into components, changing single fields and
 * joining them again. Fields may leave their normal range on the way, and dateFromComponents
 * carries them over.
 */
#include "src/calendar_editors/CVCalEditorDates.h"

namespace CVCalEditorDates {

ns::Date addEventStart(ns::Date now) {
    ns::DateComponents c = ns::components(now);
    // 10:52 gives minute 60, which carries into 11:00.
    c.minute += 15 - c.minute % 15;
    return ns::dateFromComponents(c);
}

ns::Date addEventEnd(ns::Date start, std::optional<int64_t> durationMinutes) {
    // Only an unset duration means one hour; a stored 0 gives an end equal to the start.
    const double seconds = durationMinutes ? static_cast<double>(*durationMinutes) * 60.0 : 3600.0;
    return ns::Date{start.seconds + seconds};
}

ns::Date nineOClock(ns::Date date, int days) {
    ns::DateComponents c = ns::components(date);
    c.day += days;
    c.hour = 9;
    c.minute = 0;
    c.second = 0;
    return ns::dateFromComponents(c);
}

ns::Date defaultDueDate(ns::Date now, std::optional<int64_t> offsetDays) {
    return nineOClock(now, static_cast<int>(offsetDays.value_or(1)));
}

ns::Date defaultReminderDate(std::optional<ns::Date> dueDate, ns::Date now) {
    return dueDate ? nineOClock(*dueDate, 0) : nineOClock(now, 1);
}

ns::Date alarmBaseTime(ns::Date start) {
    ns::DateComponents c = ns::components(start);
    c.minute = 0;
    c.second = 0;
    c.hour += 1;
    return ns::dateFromComponents(c);
}

ns::Date allDayAlarmDate(ns::Date eventStart, int32_t scheme, int64_t count, ns::Date time) {
    ns::DateComponents c = ns::components(eventStart);
    // The numbers are the kCVAllDay values of CVCalAlarmViewController.h and must change with
    // them. Scheme 23 with count 2 turns 10 March into 8 March.
    if (scheme == 22) c.day -= 1;
    if (scheme == 23) c.day -= static_cast<int>(count);
    if (scheme == 24) c.day += static_cast<int>(count);
    const ns::DateComponents t = ns::components(time);
    c.hour = t.hour;
    c.minute = t.minute;
    c.second = 0;
    return ns::dateFromComponents(c);
}

}  // namespace CVCalEditorDates
