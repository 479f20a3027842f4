#pragma once
// What each tag takes, whichever road a value comes by (a script's `set`, an export put back): the
// keywords a list of texts, none empty or blank; the project and the note a text that is not empty
// or blank; the priority a whole number from 1 (very low) to 5 (urgent), not true or false; the
// follow-up date a date. A value outside these would be dropped or misread on its way to the tag
// record, so a road that answers "changed" for it would answer wrongly.
#include <string>

#include "platform/foundation/Value.h"

// Whether the value is one of the five priority levels (2.0 is 2; true is no number here).
bool CVIsPriorityLevel(const ns::Value& value);
inline constexpr const char* kCVPriorityLevels = "a whole number from 1 (very low) to 5 (urgent)";

// "an empty " or "a blank " (with the space) for a text that is empty or blank, else "".
const char* CVBlankness(const ns::Value& text);

// Why the tag under the tag key (kCVKeywordDataKey …) would not take the value in the tag record's
// form (the follow-up date as tag JSON date text, "@yyyy-MM-dd HH:mm:ss Z@"); "" when it would. Null
// clears a tag and is taken; so is any value of a key without a rule here. A project may also come
// in the older form of a list of texts whose first is the project.
std::string CVTagValueRefusal(const std::string& key, const ns::Value& value);
