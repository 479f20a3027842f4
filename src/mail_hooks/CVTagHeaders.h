#pragma once
// The tag header family a message carries inside itself:
//   "X-Corvane-TimeStamp"  the record's last-modified time, "yyyy-MM-dd HH:mm:ss Z"
//   "X-Corvane-Version"    kCVTagHeaderVersion
//   "X-Corvane"            the record as compact JSON (save format 1)
// and the older forms read but never written: a Base64 keyed archive in "X-Corvane", "X-Keywords"
// and "X-Project".
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "src/database/DisembodiedMessage.h"  // kCVTagHeader, the "X-Corvane" name the tag database reads too

inline constexpr const char* kCVTagHeaderTimeStamp = "X-Corvane-TimeStamp";
inline constexpr const char* kCVTagHeaderVersionName = "X-Corvane-Version";
inline constexpr const char* kCVTagHeaderVersion = "4";  // TAGVERSION
inline constexpr const char* kCVHeaderWriterRecursionGuard = "pellmar.headerDataIncludingCorvane.recursionGuard";
// Set on the thread by the header writer when it refuses a header block that has none of Subject,
// From and To ("Headers missing key fields"), cleared by its next call: such a message can never
// carry its tags on a server.
inline constexpr const char* kCVHeadersMissingKeyFieldsFlag = "pellmar.headerDataIncludingCorvane.missingKeyFields";
inline constexpr const char* kCVIgnoreXKeywordsXProjectHeaders = "ignoreXKeywordsXProjectHeaders";

// The time stamp as text. Always the Gregorian calendar and ASCII digits (locale en_US_POSIX), in
// the user's time zone, so that another computer, whatever its locale, reads it back.
std::string CVTagHeaderTimeStampString(ns::Date date);
std::optional<ns::Date> CVTagHeaderTimeStampFromString(const std::string& text);

// The limits of the keyed-archive reader.
inline constexpr int kCVKeyedArchiveMaxDepth = 32;
inline constexpr size_t kCVKeyedArchiveMaxObjects = 10000;

// Reads a keyed archive (binary or XML property list) whose root is a dictionary. Only
// dictionaries, arrays, strings, numbers, dates and data are made, and nothing is made by class
// name: any other class, a cycle, nesting deeper than kCVKeyedArchiveMaxDepth or more than
// kCVKeyedArchiveMaxObjects objects refuses the archive (nullopt, *why says what).
std::optional<ns::Dictionary> CVDictionaryFromKeyedArchive(const std::string& bytes, std::string* why = nullptr);
