#pragma once
// What the calendar model adds to the system calendar store's objects: the item dictionary of a
// reminder or event (from which linked to-dos and events are built), bringing a store alarm in
// line with a linked alarm before a push, and comparing a reminder with a linked to-do.
#include "platform/eventkit/EventKit.h"
#include "platform/foundation/Value.h"
#include "src/calendar/CVCalendarAlarm.h"
#include "src/calendar/CVCalendarTask.h"

inline constexpr const char* kCVEventKitStoreIdentifier = "EVENTKIT";
inline constexpr const char* kCVAppleReminderURLPrefix = "x-apple-reminder://";
// The sound a linked sound alarm asks of the store.
inline constexpr const char* kCVAlarmSoundName = "Sosumi";

// The item dictionary of a store item: "calendarIdentifier", "uid", "url", "notes", "title" (each
// when the item has it) and "storeType" "EVENTKIT"; an event adds "startDate", "endDate",
// "location" (when present) and "allDay" (always); a reminder adds "startDate", "dueDate" (its date
// components in the current calendar), "completionDate", "priority" (when not 0) and
// "appleReminderUrl" (when it has an external identifier). Dispatches on the item's kind.
ns::Dictionary cvDictionaryRepresentation(const ek::CalendarItem& item);

// Changes the store alarm to match: no e-mail address; sound "Sosumi" for a sound alarm and no
// sound otherwise; the linked alarm's relative offset in seconds and its absolute date. True when
// anything changed.
bool updateFromCVCalendarAlarm(ek::Alarm& alarm, const CVCalendarAlarm& linked);

// Calendar, title, URL, completion date, due date (the reminder's components in the Gregorian
// calendar), notes (the reminder's trailing "message:<…>" link line removed) and priority all equal.
// Absent values equal absent ones.
bool isEqualToCVCalendarTask(const ek::Reminder& reminder, const CVCalendarTask& task);

// The reminder's notes without the link line the store appends: every match of "\n?message:<.*>$",
// where "." never crosses a line break and "$" is the very end of the text.
std::string CVNotesWithoutMessageLink(const std::string& notes);
