#pragma once
// The two property-list readers behind propertyListFromData, written here rather than taken from
// libplist: the library asserts on strings holding U+0000, and keeps dates as 32-bit seconds, so
// bytes from a message file or an attribute could abort the process or come back as another date.
//
// Both readers follow one rule. A broken frame (not a property list at all, a bad trailer, XML that
// is not well formed, nesting deeper than 512) gives no value and an error. A single value that
// cannot be represented (a string with U+0000 or bytes that are not UTF-8, an integer beyond 64 bits,
// a date that is not finite or falls outside the years 1 to 9999, a dangling reference, a
// collection reached twice) is dropped from its array or dictionary, the rest is kept, and one line
// per document says how many were dropped and why the first one was.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace ns::plist_detail {

// The earliest and the latest-plus-one dates a reader accepts: 0001-01-01 and 10000-01-01 UTC.
inline constexpr double kEarliestDate = -63113904000.0;
inline constexpr double kLatestDate = 252423993600.0;

struct ReadResult {
    std::optional<Value> value;  // none: the frame is broken or the top value was dropped
    std::string error;           // why there is no value
    std::size_t dropped = 0;     // values left out
    std::string firstDropped;    // why the first of them was
};

ReadResult readBinary(std::string_view bytes);
// A binary property list whose top value is a dictionary, read for the values under `keys` only,
// each into its key's slot of `values` (null where there is none); false, with result.error, when
// it does not read or its top value is not a dictionary. result.value stays empty.
bool readBinaryKeyValues(std::string_view bytes, const std::vector<std::string>& keys, std::vector<Value>& values,
                         ReadResult& result);
ReadResult readXML(std::string_view bytes);
// The XML reader through a document tree alone, which readXML falls back to for whatever its direct
// reading of the common form does not take: both answer alike where both read.
ReadResult readXMLDocument(std::string_view bytes);

}  // namespace ns::plist_detail
