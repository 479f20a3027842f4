/*
 * Translates system calendar items into plain item dictionaries, aligns store alarms with linked
 * ones, and tells whether a reminder still matches its linked to-do. cvDictionaryRepresentation
 * writes the keys common to both kinds, then lets the item's runtime type choose the event or
 * reminder keys. The comparison strips the link line from the reminder's notes through
 * CVNotesWithoutMessageLink, so that line alone does not make the two differ. The compiled link
 * pattern is the only state kept between calls.
 */
#include "src/calendar/EKCalendarItem+CorvaneAdditions.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

#include "src/calendar/CVCalendarItem.h"

namespace {

// Absent text leaves the key out, while an empty string is still written.
void putText(ns::Dictionary& d, const char* key, const std::optional<std::string>& text) {
    if (text) d[key] = *text;
}

void addEventKeys(ns::Dictionary& d, const ek::Event& event) {
    if (event.startDate()) d[kCVEventStartDateKey] = *event.startDate();
    if (event.endDate()) d[kCVEventEndDateKey] = *event.endDate();
    putText(d, kCVEventLocationKey, event.location());
    d[kCVEventAllDayKey] = event.isAllDay();
}

void addReminderKeys(ns::Dictionary& d, const ek::Reminder& reminder) {
    if (reminder.startDateComponents())
        d[kCVTaskStartDateKey] = ek::dateFromComponents(*reminder.startDateComponents());
    if (reminder.dueDateComponents()) d[kCVTaskDueDateKey] = ek::dateFromComponents(*reminder.dueDateComponents());
    // Needs both the completed flag and a date; a date on a reminder not marked completed is left
    // out.
    if (reminder.isCompleted() && reminder.completionDate()) d[kCVTaskCompletionDateKey] = *reminder.completionDate();
    if (reminder.priority() != 0) d[kCVTaskPriorityKey] = reminder.priority();
    if (auto external = reminder.calendarItemExternalIdentifier())
        d[kCVAppleReminderURLKey] = std::string(kCVAppleReminderURLPrefix) + *external;
}

// The link-line pattern, compiled once and shared; each use makes its own matcher. "\z" is the
// very end of the text (ICU's "$" would also match before a final line break).
const icu::RegexPattern* messageLinkPattern() {
    // The result of the single attempt is kept, so a failed compile stays null for the rest of the
    // process and callers must test for it.
    static const icu::RegexPattern* pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError error;
        icu::RegexPattern* p =
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\n?message:<.*>\\z"), 0, error, status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return pattern;
}

}  // namespace

ns::Dictionary cvDictionaryRepresentation(const ek::CalendarItem& item) {
    ns::Dictionary d;
    if (auto calendar = item.calendar()) d[kCVCalendarItemCalendarIdentifierKey] = calendar->calendarIdentifier();
    putText(d, kCVCalendarItemIdentifierKey, item.calendarItemIdentifier());
    putText(d, kCVCalendarItemUrlKey, item.URL());
    putText(d, kCVCalendarItemNotesKey, item.notes());
    putText(d, kCVCalendarItemTitleKey, item.title());
    d[kCVCalendarItemStoreType] = kCVEventKitStoreIdentifier;
    if (auto* event = dynamic_cast<const ek::Event*>(&item)) addEventKeys(d, *event);
    if (auto* reminder = dynamic_cast<const ek::Reminder*>(&item)) addReminderKeys(d, *reminder);
    return d;
}

// Each property is compared before it is set, so the result is true only if a setter was called.
// For example, a linked offset of -900 against an alarm at -600 sets -900 and answers true; a
// second call then finds nothing to do if the alarm keeps its values.
bool updateFromCVCalendarAlarm(ek::Alarm& alarm, const CVCalendarAlarm& linked) {
    bool changed = false;
    if (alarm.emailAddress()) {
        alarm.setEmailAddress(std::nullopt);
        changed = true;
    }
    if (linked.alarmType() == kCVAlarmTypeSound) {
        if (alarm.soundName() != kCVAlarmSoundName) {
            alarm.setSoundName(kCVAlarmSoundName);
            changed = true;
        }
    } else if (alarm.soundName()) {
        alarm.setSoundName(std::nullopt);
        changed = true;
    }
    double offset = linked.relativeOffset();
    if (alarm.relativeOffset() != offset) {
        alarm.setRelativeOffset(offset);
        changed = true;
    }
    // Compared after the offset step, so the check sees whatever state setRelativeOffset left. A
    // linked alarm without an absolute time clears the store alarm's date.
    std::optional<ns::Date> date = linked.absoluteTime();
    if (alarm.absoluteDate() != date) {
        alarm.setAbsoluteDate(date);
        changed = true;
    }
    return changed;
}

// "Buy milk\nmessage:<a@b>" becomes "Buy milk", since the match takes the line break too.
// "message:<a@b> later" stays whole because the text does not end at the ">". If ICU fails at any
// step, the notes come back unchanged.
std::string CVNotesWithoutMessageLink(const std::string& notes) {
    const icu::RegexPattern* pattern = messageLinkPattern();
    if (!pattern) return notes;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string rather than copying it, so it has to be a named local that
    // outlives the matcher.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(notes);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) return notes;
    icu::UnicodeString stripped = matcher->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return notes;
    std::string out;
    stripped.toUTF8String(out);
    return out;
}

bool isEqualToCVCalendarTask(const ek::Reminder& reminder, const CVCalendarTask& task) {
    // Stays empty for a reminder without a calendar, which then equals only a to-do without a
    // calendar identifier.
    std::optional<std::string> calendar;
    if (auto c = reminder.calendar()) calendar = c->calendarIdentifier();
    if (task.calendarIdentifier() != calendar) return false;
    if (task.title() != reminder.title()) return false;
    if (task.URL() != reminder.URL()) return false;
    if (task.completionDate() != reminder.completionDate()) return false;
    std::optional<ns::Date> due;
    // The to-do holds a date and the reminder holds components, so the components are converted
    // before the two are compared.
    if (reminder.dueDateComponents()) due = ek::dateFromComponents(*reminder.dueDateComponents());
    if (task.dueDate() != due) return false;
    std::optional<std::string> notes;
    // Only the reminder's side is stripped; the to-do's notes are compared as they stand.
    if (reminder.notes()) notes = CVNotesWithoutMessageLink(*reminder.notes());
    if (task.notes() != notes) return false;
    return task.priority() == reminder.priority();
}
