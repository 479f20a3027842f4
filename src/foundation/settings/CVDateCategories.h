#pragma once
// Small date helpers for display: whole-day differences, month boundaries, and date and time texts
// in the style the setting "dateFormat" names, with "Today" and "Tomorrow" for the nearest days.
#include <string>

#include "platform/foundation/Date.h"

// Whole calendar days from the first date's day to the second's in the zone ("" = default zone):
// 23:30 one day to 00:30 the next is 1; negative when the second day is earlier.
long numberOfDaysBetweendDate(ns::Date first, ns::Date second, const std::string& timeZone = "");

// Day 1 of the date's month at 12:00:00 in the default zone; the last day of that month at 12:00:00;
// the number of days in that month.
ns::Date firstDayOfMonth(ns::Date date);
ns::Date lastDayOfMonth(ns::Date date);
int numberOfDaysInMonth(ns::Date date);

// "dateFormat": missing → short styles; "medium", "long"; "full" → the long styles; any other text is
// the date pattern (times then use the medium style). Current locale ($LANG, else en_US) and zone.
std::string CVformattedDateString(ns::Date date);
std::string CVformattedTimeString(ns::Date date);
// The localized "Today" or "Tomorrow" (table "CorvaneStrings" of the plug-in bundle) for dates in
// those days, else CVformattedDateString.
std::string CVrelativeDateString(ns::Date date);
