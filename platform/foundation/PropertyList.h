#pragma once
// Property lists (XML and binary) mapped onto ns::Value: dictionary, array, string, integer, real,
// boolean, date (seconds since 2001-01-01 UTC) and data. Reading is our own (PropertyListReaders.h):
// a value that cannot be represented is left out of its collection with one system-log line, dates
// of the years 1 to 9999 read back exactly, and nothing in the bytes can abort the process.
// Writing goes through libplist (flat binary lists are written directly, in the library's form). Null and object values have no property-list form, nor strings
// or keys holding U+0000 or bytes that are not UTF-8: writing a value that contains one fails
// rather than storing another text. Dates are kept by libplist as whole 32-bit seconds plus
// microseconds, so only those from about 1933 to 2069 can be written; others fail the write rather
// than being stored wrong. XML keeps dates to the whole second, truncated toward the reference date
// (its text form has no fraction); binary keeps microseconds.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace ns {

enum class PlistFormat { XML, Binary };

// Reads a property list in either format (detected from its bytes). nullopt, with an error, when the
// file is missing or unreadable or its contents are not a property list.
std::optional<Value> readPropertyListFile(const std::string& path, Error* error = nullptr);

// Writes atomically: the bytes go to a temporary file in the same folder, which is then renamed over
// the target, so readers see the old or the new file, never a partial one. The folder must exist.
bool writePropertyListFile(const std::string& path, const Value& value, PlistFormat format = PlistFormat::XML,
                           Error* error = nullptr);

// Parses property-list bytes in either format.
std::optional<Value> propertyListFromData(std::string_view bytes, Error* error = nullptr);
std::optional<Value> propertyListFromData(const Data& bytes, Error* error = nullptr);
// A property list whose top value is a dictionary, read for the values under `keys` only, each
// into its key's slot of `values` (null where the dictionary holds none): the others' values are
// not read, and no dictionary is made (in a binary list). False when it does not read or holds no
// dictionary. A caller reading many lists for the same keys reuses `values`.
bool dictionaryValuesFromData(std::string_view bytes, const std::vector<std::string>& keys, std::vector<Value>& values);

// Serialises a value; empty Data when it has no property-list form (check isPropertyList first).
Data dataFromPropertyList(const Value& value, PlistFormat format = PlistFormat::XML);

// Appends the binary property list of `value` to `out`, written directly rather than through
// libplist, byte for byte as the library writes it. False, with `out` as it was, for a value without
// a property-list form. A caller that encodes many small values (a file's metadata attributes)
// reuses one buffer.
bool appendBinaryPropertyList(const Value& value, Data& out);

// Appends the XML property list of `value` to `out`, the bytes dataFromPropertyList gives. False,
// with `out` as it was, for a value without a property-list form. A caller that puts the list
// after other bytes (a message file) writes it in place instead of copying it there.
bool appendXMLPropertyList(const Value& value, std::string& out);

// Whether every value inside has a property-list form (no nulls, no objects, dates in range, strings
// and keys valid UTF-8 without U+0000).
bool isPropertyList(const Value& value);

}  // namespace ns

namespace ns::plist_detail {
// The binary form as libplist writes it, whatever the value; empty without a property-list form.
// For checking the direct writer against the library.
Data binaryThroughLibrary(const Value& value);
// The same for the XML form, which is written directly for most values.
Data xmlThroughLibrary(const Value& value);
}  // namespace ns::plist_detail
