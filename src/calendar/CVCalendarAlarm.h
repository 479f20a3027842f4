#pragma once
// CVCalendarAlarm — one alarm of a linked to-do or event: a message or a sound, either at a signed
// offset from the item's time counted in minutes, hours or days, or at an absolute date.
//
// Its alarm dictionary (dates as dates) and alarm JSON dictionary (dates as JSON date text) are
// what the item writes for it; both are read back by the same constructor. A trigger interval is
// always written in minutes, whatever unit the alarm keeps.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kCVAlarmTypeKey = "type";
inline constexpr const char* kCVAlarmTypeMessageKey = "displayAlarm";
inline constexpr const char* kCVAlarmTypeMessageWithSoundKey = "soundAlarm";
inline constexpr const char* kCVAlarmTriggerInterval = "triggerInterval";
inline constexpr const char* kCVAlarmAbsoluteDateKey = "triggerDate";
inline constexpr const char* kCVAlarmIdentifierKey = "id";

// Alarm types.
inline constexpr int32_t kCVAlarmTypeNone = 0;
inline constexpr int32_t kCVAlarmTypeMessage = 1;
inline constexpr int32_t kCVAlarmTypeSound = 2;
inline constexpr int32_t kCVAlarmTypePendingDelete = 3;

// Trigger types (7 to 9 are not used).
inline constexpr int32_t kCVTriggerNotSet = 0;
inline constexpr int32_t kCVTriggerMinutesBefore = 1;
inline constexpr int32_t kCVTriggerHoursBefore = 2;
inline constexpr int32_t kCVTriggerDaysBefore = 3;
inline constexpr int32_t kCVTriggerMinutesAfter = 4;
inline constexpr int32_t kCVTriggerHoursAfter = 5;
inline constexpr int32_t kCVTriggerDaysAfter = 6;
inline constexpr int32_t kCVTriggerAbsolute = 10;

// Settings read by defaultAlarmDate.
inline constexpr const char* kDefaultDueDateOffset = "corvaneDefaultDueDateOffset";
inline constexpr const char* kDefaultAlarmTime = "defaultAlarmTime";

class CVCalendarAlarm {
public:
    // Built from an alarm dictionary or alarm JSON dictionary (an empty one gives type 0, trigger
    // type 1, count 0).
    explicit CVCalendarAlarm(const ns::Dictionary& dictionary = {});
    static std::shared_ptr<CVCalendarAlarm> alarm() { return std::make_shared<CVCalendarAlarm>(); }
    // Today (plus "corvaneDefaultDueDateOffset" days) at "defaultAlarmTime" ("8:00" when unset;
    // midnight when the setting is not two parts split at ":"), seconds 0, in the current zone.
    static ns::Date defaultAlarmDate();

    // Each field is read and written on its own; no lock spans two fields.
    int32_t alarmType() const;
    void setAlarmType(int32_t type);
    int32_t triggerType() const;
    void setTriggerType(int32_t type);
    std::optional<std::string> identifier() const;
    void setIdentifier(std::optional<std::string> identifier);
    int64_t timeOffset() const;
    void setTimeOffset(int64_t count);
    std::optional<ns::Date> absoluteTime() const;
    void setAbsoluteTime(std::optional<ns::Date> date);

    // Seconds from the item's time, negative before it; 0 for an absolute or unset trigger.
    double relativeOffset() const;
    // Trigger type and count from an offset in seconds, the largest unit that divides it winning.
    // An offset that is not finite or whose whole seconds do not fit 64 bits counts as 0 (logged).
    void setRelativeOffset(double seconds);

    // The merge of one entry of an item dictionary; none marks the alarm pending delete. True when
    // the alarm dictionary changed.
    bool updateFromDictionaryRepresentation(const ns::Dictionary* dictionary);
    bool updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) {
        return updateFromDictionaryRepresentation(&dictionary);
    }

    ns::Dictionary corvaneDictionaryRepresentation() const;
    ns::Dictionary jsonDictionary() const;
    // A new alarm built from this one's alarm dictionary.
    std::shared_ptr<CVCalendarAlarm> copy() const;
    // "CVCalendarAlarm <0x…> Sound trigger: relative -900" or "… trigger: absolute 2016-03-14 09:30:00 -0400".
    std::string description() const;

    static const char* typeName(int32_t type);

private:
    void setTriggerFromDictionary(const ns::Dictionary& dictionary);
    ns::Dictionary dictionary(bool json) const;

    mutable std::mutex lock_;
    int32_t alarmType_ = kCVAlarmTypeNone;
    int32_t triggerType_ = kCVTriggerMinutesBefore;
    std::optional<std::string> identifier_;
    int64_t timeOffset_ = 0;
    std::optional<ns::Date> absoluteTime_;
};

using CVCalendarAlarmRef = std::shared_ptr<CVCalendarAlarm>;
