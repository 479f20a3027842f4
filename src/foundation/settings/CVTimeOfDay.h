#pragma once
// Time-of-day settings ("defaultAlarmTime", "notificationAlarmTime"): a text of hours, a colon and
// minutes ("8:00"), as the preference pane writes them; a stored number is minutes after midnight,
// the form older settings files hold.
#include <string>

struct CVTimeOfDay {
    int hour = 0;
    int minute = 0;
};

// The setting's time of day: a text that splits at ":" into exactly two parts gives their leading
// integers (any other text is midnight); a number gives its minutes after midnight; absent or an
// empty text reads `fallback` as a text.
CVTimeOfDay CVTimeOfDayForKey(const std::string& key, const std::string& fallback);
