/*
 * Holds one calendar alarm and converts it to and from the dictionaries it is stored in. A trigger
 * is either an absolute date or a type and count, such as 2 hours before; outside the object the
 * relative form is one signed number, in seconds for the offset methods and in minutes in the
 * dictionaries. Fields are guarded by lock_, which is not recursive: methods copy or set them in a
 * short locked block and must not call one another while holding it.
 */
#include "src/calendar/CVCalendarAlarm.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVTimeOfDay.h"
#include "src/tagdata/CVTagJSON.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr int64_t kMinutesPerHour = 60;
constexpr int64_t kMinutesPerDay = 1440;

// A date value read from an alarm entry: text through the JSON date pattern, a date as it is.
// Dates that are not finite would reach the formatters as garbage: they read as none.
std::optional<ns::Date> triggerDate(const ns::Value& value) {
    std::optional<ns::Date> date;
    // Text that does not match the date pattern, like a value of another kind, reads as none.
    if (value.isString()) date = CVDateFromJSONDateString(value.asString());
    if (value.isDate()) date = value.asDate();
    if (date && !std::isfinite(date->seconds)) date.reset();
    return date;
}

}  // namespace

// A missing or unknown type leaves alarmType_ at its default. The type and identifier are set
// without the lock, as no other thread can know the object yet.
CVCalendarAlarm::CVCalendarAlarm(const ns::Dictionary& dictionary) {
    auto type = dictionary.find(kCVAlarmTypeKey);
    if (type != dictionary.end() && type->second.isString()) {
        if (type->second.asString() == kCVAlarmTypeMessageKey) alarmType_ = kCVAlarmTypeMessage;
        if (type->second.asString() == kCVAlarmTypeMessageWithSoundKey) alarmType_ = kCVAlarmTypeSound;
    }
    auto id = dictionary.find(kCVAlarmIdentifierKey);
    if (id != dictionary.end() && id->second.isString()) identifier_ = id->second.asString();
    setTriggerFromDictionary(dictionary);
}

// An absolute date wins over an interval when both are present. The date key alone makes the
// trigger absolute, even if its value reads as none. With neither key the interval counts as 0,
// which gives "0 minutes before".
void CVCalendarAlarm::setTriggerFromDictionary(const ns::Dictionary& dictionary) {
    auto date = dictionary.find(kCVAlarmAbsoluteDateKey);
    if (date != dictionary.end()) {
        std::optional<ns::Date> when = triggerDate(date->second);
        Lock g(lock_);
        absoluteTime_ = when;
        triggerType_ = kCVTriggerAbsolute;
        return;
    }
    auto interval = dictionary.find(kCVAlarmTriggerInterval);
    double minutes = interval == dictionary.end() ? 0.0 : interval->second.doubleValue();
    // The dictionary counts minutes and setRelativeOffset takes seconds: -120 becomes -7200.
    setRelativeOffset(60.0 * minutes);
}

// Today's date, moved by the due-date offset setting, at the default alarm time. Only year, month
// and day are taken over from the clock. The day may leave the month: the 30th with an offset of 3
// is handed to dateFromComponents as day 33.
ns::Date CVCalendarAlarm::defaultAlarmDate() {
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    ns::DateComponents day = ns::components(ns::Clock::now());
    ns::DateComponents when;
    when.year = day.year;
    when.month = day.month;
    when.day = day.day;
    ns::Value offset = defaults.objectForKey(kDefaultDueDateOffset);
    if (!offset.isNull()) {
        // Days beyond a few thousand years carry no meaning and would overflow the day field.
        int64_t days = offset.integerValue();
        if (days > 1000000) days = 1000000;
        if (days < -1000000) days = -1000000;
        when.day += static_cast<int>(days);
    }
    const CVTimeOfDay time = CVTimeOfDayForKey(kDefaultAlarmTime, "8:00");
    when.hour = time.hour;
    when.minute = time.minute;
    when.second = 0;
    return ns::dateFromComponents(when);
}

int32_t CVCalendarAlarm::alarmType() const {
    Lock g(lock_);
    return alarmType_;
}
void CVCalendarAlarm::setAlarmType(int32_t type) {
    Lock g(lock_);
    alarmType_ = type;
}
int32_t CVCalendarAlarm::triggerType() const {
    Lock g(lock_);
    return triggerType_;
}
void CVCalendarAlarm::setTriggerType(int32_t type) {
    Lock g(lock_);
    triggerType_ = type;
}
std::optional<std::string> CVCalendarAlarm::identifier() const {
    Lock g(lock_);
    return identifier_;
}
void CVCalendarAlarm::setIdentifier(std::optional<std::string> identifier) {
    Lock g(lock_);
    identifier_ = std::move(identifier);
}
int64_t CVCalendarAlarm::timeOffset() const {
    Lock g(lock_);
    return timeOffset_;
}
void CVCalendarAlarm::setTimeOffset(int64_t count) {
    Lock g(lock_);
    timeOffset_ = count;
}
std::optional<ns::Date> CVCalendarAlarm::absoluteTime() const {
    Lock g(lock_);
    return absoluteTime_;
}
void CVCalendarAlarm::setAbsoluteTime(std::optional<ns::Date> date) {
    Lock g(lock_);
    absoluteTime_ = date;
}

// Gives the trigger as signed seconds, negative for "before": 2 hours before is -(60 * 2) = -120
// minutes, so -7200. An absolute or unknown trigger type gives 0.
double CVCalendarAlarm::relativeOffset() const {
    int32_t type;
    int64_t count;
    {
        // Both fields are copied under one lock, so that a type is not paired with the count of
        // another trigger.
        Lock g(lock_);
        type = triggerType_;
        count = timeOffset_;
    }
    // In floating point: a count set from outside may be too large for an integer product.
    double minutes = static_cast<double>(count);
    switch (type) {
        case kCVTriggerMinutesBefore:
            minutes = -minutes;
            break;
        case kCVTriggerHoursBefore:
            minutes = -(kMinutesPerHour * minutes);
            break;
        case kCVTriggerDaysBefore:
            minutes = -(kMinutesPerDay * minutes);
            break;
        case kCVTriggerMinutesAfter:
            break;
        case kCVTriggerHoursAfter:
            minutes = kMinutesPerHour * minutes;
            break;
        case kCVTriggerDaysAfter:
            minutes = kMinutesPerDay * minutes;
            break;
        default:
            return 0;
    }
    // + 0.0 turns the -0 of "0 minutes before" into 0, as integer arithmetic would give.
    return 60.0 * minutes + 0.0;
}

// Stores a signed offset as the largest unit that divides it evenly: 7200 seconds are 120 minutes,
// so 2 hours after; 5400 are 90 minutes after; -86400 are 1 day before. Parts of a minute are
// dropped towards zero, so 90 and -90 seconds give 1 minute after and 1 minute before. The upper
// bound is exclusive because 2^63 itself does not fit in an int64_t.
void CVCalendarAlarm::setRelativeOffset(double seconds) {
    double whole = std::trunc(seconds);
    // Values from message files must never reach an out-of-range conversion.
    if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
        CVLogAlways("alarm trigger of %g seconds is not a 64-bit count of seconds; using 0", seconds);
        whole = 0;
    }
    int64_t m = static_cast<int64_t>(whole) / 60;
    int32_t type;
    int64_t count;
    if (m > 0) {
        if (m % kMinutesPerDay == 0) {
            type = kCVTriggerDaysAfter, count = m / kMinutesPerDay;
        } else if (m % kMinutesPerHour == 0) {
            type = kCVTriggerHoursAfter, count = m / kMinutesPerHour;
        } else {
            type = kCVTriggerMinutesAfter, count = m;
        }
    } else if (m == 0) {
        // Zero is kept as "before"; offsets under a minute in either direction end here too.
        type = kCVTriggerMinutesBefore, count = 0;
    } else {
        int64_t a = -m;  // |m| <= 2^63 / 60, so the negation cannot overflow
        if (a % kMinutesPerDay == 0) {
            type = kCVTriggerDaysBefore, count = a / kMinutesPerDay;
        } else if (a % kMinutesPerHour == 0) {
            type = kCVTriggerHoursBefore, count = a / kMinutesPerHour;
        } else {
            type = kCVTriggerMinutesBefore, count = a;
        }
    }
    // Type and count change under one lock, to match the paired read in relativeOffset.
    Lock g(lock_);
    triggerType_ = type;
    timeOffset_ = count;
}

// Merges an entry into the alarm and answers whether its dictionary form changed; keys that are
// absent leave their fields alone. A null entry marks the alarm for deletion and answers true,
// even if it was marked before.
bool CVCalendarAlarm::updateFromDictionaryRepresentation(const ns::Dictionary* dictionary) {
    if (!dictionary) {
        setAlarmType(kCVAlarmTypePendingDelete);
        return true;
    }
    ns::Dictionary before = corvaneDictionaryRepresentation();
    auto type = dictionary->find(kCVAlarmTypeKey);
    if (type != dictionary->end() && type->second.isString()) {
        if (type->second.asString() == kCVAlarmTypeMessageKey) setAlarmType(kCVAlarmTypeMessage);
        if (type->second.asString() == kCVAlarmTypeMessageWithSoundKey) setAlarmType(kCVAlarmTypeSound);
    }
    auto id = dictionary->find(kCVAlarmIdentifierKey);
    if (id != dictionary->end() && id->second.isString()) setIdentifier(id->second.asString());
    // Only an entry that names a trigger changes it.
    if (dictionary->count(kCVAlarmAbsoluteDateKey) || dictionary->count(kCVAlarmTriggerInterval))
        setTriggerFromDictionary(*dictionary);
    return corvaneDictionaryRepresentation() != before;
}

// Builds both dictionary forms. They differ in two points: JSON gives nothing for an alarm pending
// deletion, and it writes an absolute date as text. The plain form of a pending deletion has no
// type key but keeps trigger and identifier.
ns::Dictionary CVCalendarAlarm::dictionary(bool json) const {
    int32_t type, trigger;
    std::optional<std::string> identifier;
    std::optional<ns::Date> date;
    {
        Lock g(lock_);
        type = alarmType_;
        trigger = triggerType_;
        identifier = identifier_;
        date = absoluteTime_;
    }
    ns::Dictionary d;
    if (type == kCVAlarmTypeNone || (json && type == kCVAlarmTypePendingDelete)) return d;
    if (type == kCVAlarmTypeMessage) d[kCVAlarmTypeKey] = kCVAlarmTypeMessageKey;
    if (type == kCVAlarmTypeSound) d[kCVAlarmTypeKey] = kCVAlarmTypeMessageWithSoundKey;
    if (trigger >= kCVTriggerMinutesBefore && trigger <= kCVTriggerDaysAfter) {
        // relativeOffset takes the lock itself, so the block above must have released it. 2 hours
        // before is written as -7200 / 60 = -120.
        d[kCVAlarmTriggerInterval] = relativeOffset() / 60.0;
    } else if (trigger == kCVTriggerAbsolute && date && std::isfinite(date->seconds)) {
        if (!json) {
            d[kCVAlarmAbsoluteDateKey] = *date;
        } else if (std::string text = CVJSONDateString(*date); !text.empty()) {
            d[kCVAlarmAbsoluteDateKey] = std::move(text);
        }
    }
    if (identifier) d[kCVAlarmIdentifierKey] = *identifier;
    return d;
}

ns::Dictionary CVCalendarAlarm::corvaneDictionaryRepresentation() const { return dictionary(false); }
ns::Dictionary CVCalendarAlarm::jsonDictionary() const { return dictionary(true); }

// The copy passes through the dictionary form and carries only what that form holds. The trigger
// may change its unit but not its time: 120 minutes before is written as -120 and read back as 2
// hours before.
std::shared_ptr<CVCalendarAlarm> CVCalendarAlarm::copy() const {
    return std::make_shared<CVCalendarAlarm>(corvaneDictionaryRepresentation());
}

const char* CVCalendarAlarm::typeName(int32_t type) {
    switch (type) {
        case kCVAlarmTypeNone:
            return "None";
        case kCVAlarmTypeMessage:
            return "Message";
        case kCVAlarmTypeSound:
            return "Sound";
        case kCVAlarmTypePendingDelete:
            return "PendingDelete";
        default:
            return "Unknown";
    }
}

std::string CVCalendarAlarm::description() const {
    int32_t type = alarmType();
    int32_t trigger = triggerType();
    std::string when;
    if (trigger == kCVTriggerAbsolute) {
        auto date = absoluteTime();
        when = "absolute " + (date ? ns::formatDate(*date, "yyyy-MM-dd HH:mm:ss Z") : std::string("(null)"));
    } else {
        char seconds[64];
        // Printed as a floating-point number to avoid an integer conversion that could overflow.
        // Even 2^63 days is about 8e23 seconds, 24 digits, which fits the buffer.
        std::snprintf(seconds, sizeof seconds, "%.0f", std::trunc(relativeOffset()));
        when = std::string("relative ") + seconds;
    }
    char head[96];
    std::snprintf(head, sizeof head, "CVCalendarAlarm <%p> ", static_cast<const void*>(this));
    return head + std::string(typeName(type)) + " trigger: " + when;
}
