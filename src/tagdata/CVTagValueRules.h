#pragma once
// What each tag takes, whichever road a value comes by (a script's `set`, an export put back, a
// rule a script adds): the keywords a list of names, the project a name, where a name is a text
// that is not empty or blank, holds no line break or other control character, has a visible
// character and no blanks or invisible characters around it (a search for the word a person sees
// would not find it otherwise); the note a text that is not empty or blank and holds no control
// character but line breaks and tabs; the priority a whole number from 1 (very low) to 5 (urgent),
// not true or false; the follow-up date a date in the years 1900 to 9999; the colour a colour
// text; the note-as-subject switch true or false; the reply state a whole number; linked to-dos
// and events lists of item dictionaries. A value outside these would be dropped or misread on its
// way to the tag record (a colour text that is no colour reads as white), so a road that answers
// "changed" for it would answer wrongly.
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

// Whether the value is one of the five priority levels (2.0 is 2; true is no number here).
bool CVIsPriorityLevel(const ns::Value& value);
inline constexpr const char* kCVPriorityLevels = "a whole number from 1 (very low) to 5 (urgent)";

// "an empty " or "a blank " (with the space) for a text that is empty or blank, else "".
const char* CVBlankness(const ns::Value& text);

// What is wrong with the text as a keyword or project name (`what`: "keyword"), in words that
// follow "is": "an empty keyword", "a keyword holding a line break" …; "" when it would do.
std::string CVNameFault(const std::string& text, const std::string& what);
// The same for a note: "" when it would do.
std::string CVNoteFault(const std::string& text);
// The refusal of the text as a keyword or project name, as every road that takes one words it
// ("\" Work \" is a keyword with blanks or invisible characters around it"); "" when it would do.
std::string CVNameRefusal(const std::string& text, const std::string& what);
// The name in Unicode's composed form (NFC): "e" followed by a combining acute is "é", so two names
// a person cannot tell apart are stored as one. New names from a script, the tagging window, a rule
// or an import take this form; names already stored stay as they are. Text that is not UTF-8 comes
// back unchanged.
std::string CVComposedName(const std::string& text);
// A keyword list (a list of texts) with each keyword that `held` does not hold as it stands composed;
// the held ones stay as they are stored. Any other value comes back unchanged.
ns::Value CVComposedNewKeywords(const ns::Value& keywords, const std::vector<std::string>& held);

// The years a follow-up date may lie in, in the current zone.
inline constexpr int kCVFirstDateYear = 1900;
inline constexpr int kCVLastDateYear = 9999;
// Whether the date lies in those years.
bool CVIsDateInRange(ns::Date date);
inline constexpr const char* kCVDateYears = "a date in the years 1900 to 9999";
// A date written as text: "YYYY-MM-DD" (local midnight), "YYYY-MM-DD HH:MM:SS +HHMM" or ISO 8601
// "YYYY-MM-DDTHH:MM:SSZ" (seconds may carry ".SSS", the zone may be "+HH:MM"); nullopt for any
// other text.
std::optional<ns::Date> CVDateFromText(const std::string& text);

// Whether the text is a colour text: red, green and blue, each a number from 0 to 255, and an
// opacity from 0 to 100 (which may be left out), separated by single spaces ("255 0 0 100").
bool CVIsColorText(const std::string& text);

// Whether a tag record keeps a value under the tag key: the long keys it reads (CVTagKeys.h). Any
// other key (a misspelt one, the due-date state that follows the due date) is dropped on the way.
bool CVIsRecordTagKey(const std::string& key);

// Why the tag under the tag key (kCVKeywordDataKey …) would not take the value in the tag record's
// form (the follow-up date as tag JSON date text, "@yyyy-MM-dd HH:mm:ss Z@"); "" when it would. Null
// clears a tag and is taken; so is any value of a key without a rule here. A project may also come
// in the older form of a list holding one text, the project. The due-date state ("corvaneDueDateState"),
// which window and rules pass beside the due date, takes true or false (or 0 and 1).
std::string CVTagValueRefusal(const std::string& key, const ns::Value& value);
