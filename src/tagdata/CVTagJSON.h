#pragma once
// Tag JSON text and the dates inside it.
//
// A date inside tag JSON is text in the pattern "@yyyy-MM-dd HH:mm:ss Z@" (locale en_US, Gregorian,
// the system's current zone): @2016-03-14 09:30:00 -0400@. Readers that convert whole dictionaries
// also accept the 12-hour form "@yyyy-MM-dd h:mm:ss a Z@", tried second. Each thread keeps its own
// formatters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kCVJSONDatePattern = "@yyyy-MM-dd HH:mm:ss Z@";
inline constexpr const char* kCVJSONDatePatternAMPM = "@yyyy-MM-dd h:mm:ss a Z@";

// The date as JSON date text (24-hour pattern).
std::string CVJSONDateString(ns::Date date);
// Strict reads of one pattern; nullopt when the whole text does not fit it.
std::optional<ns::Date> CVDateFromJSONDateString(const std::string& text);
std::optional<ns::Date> CVDateFromJSONDateStringAMPM(const std::string& text);

// A date from a value: text read with the 24-hour pattern only, a date as it is, else nullopt.
std::optional<ns::Date> dateFromCorvaneFormattedDateString(const ns::Value& value);

// Dates to JSON date text (24-hour) throughout nested dictionaries and arrays.
ns::Dictionary dictionaryByConvertingDatesToStrings(const ns::Dictionary& dictionary);
ns::Array arrayByConvertingDatesToStrings(const ns::Array& array);
// Texts that read as JSON dates (24-hour, else 12-hour) to dates, in dictionary values at every
// depth. Texts that are array elements stay texts; nested containers are converted.
ns::Dictionary dictionaryByConvertingStringsToDates(const ns::Dictionary& dictionary);
ns::Array arrayByConvertingStringsToDates(const ns::Array& array);

// The strict reader of tag JSON: nullopt (with the parser's error) for text that is not JSON, and
// for a top-level value that is not an object; otherwise the object with its date texts turned into
// dates. The note and the project stay texts even when they look like dates: they are free text.
std::optional<ns::Dictionary> CVDictionaryWithJsonString(std::string_view text, ns::Error* error = nullptr);

// The tolerant reader of stored tag JSON: "{}" and "" give nullopt silently; invalid JSON is tried
// once more after decoding non-lossy ASCII escapes (\uXXXX, \ooo), and when that fails too the text
// is logged ("Error parsing Json: …") and nullopt returned. Dates stay text.
std::optional<ns::Dictionary> dictionaryWithTagJson(std::string_view text);

// JSON text of a caller's tag dictionary: only the tag keys, dates and colours as text; the
// calendar items and the dictionary-only keys are dropped.
std::optional<std::string> jsonStringWithCVDictionary(const ns::Dictionary& dictionary, ns::Error* error = nullptr);

// The rebuild tool's pair: "" for an empty dictionary, else compact JSON with dates as text; and the
// reader, which gives an empty dictionary for text that does not parse.
std::string corvaneJSON(const ns::Dictionary& dictionary);
ns::Dictionary dictionaryWithCorvaneJSON(std::string_view text);

// The strict reader without the error out-parameter: it forwards to CVDictionaryWithJsonString (a
// dictionary value is already the caller's own copy, keyword list included).
std::optional<ns::Dictionary> CVdictionaryWithJSONString(std::string_view text);
// jsonStringWithCVDictionary without an error out-parameter ("" on failure).
std::string CVjsonStringValue(const ns::Dictionary& dictionary);
// The entries of the given keys that the dictionary has.
ns::Dictionary subdictionaryWithKeys(const ns::Dictionary& dictionary, const std::vector<std::string>& keys);

// Compact UTF-8 JSON of a dictionary that holds only JSON-safe values (nullopt when it holds other
// kinds: dates, data or objects).
std::optional<std::string> CVJSONText(const ns::Dictionary& dictionary, ns::Error* error = nullptr);
