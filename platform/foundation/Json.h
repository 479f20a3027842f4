#pragma once
// JSON read and written through nlohmann-json, mapped onto ns::Value. JSON null reads as a null Value;
// numbers with a fraction or exponent read as reals, others as integers (too large ones as reals).
// Written: dates as their seconds since 2001-01-01 UTC, data as base64 text, objects, NaN and
// infinities as null; invalid UTF-8 in strings as U+FFFD.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace ns {

// nullopt, with an error saying where, when the text is not JSON (or is followed by more than whitespace),
// is not UTF-8, or holds a number beyond the double range (the whole text: the library stops there).
// A string or key holding U+0000 is left out of its array or object (one system-log line). Never throws.
std::optional<Value> parseJSON(std::string_view text, Error* error = nullptr);
// The same, but a string or key holding U+0000 is kept as it stands: for a reader that judges each
// value itself and refuses such a text in its own words, where one left out would change what the
// document says (a keyword list read as empty).
std::optional<Value> parseJSONKeepingNul(std::string_view text, Error* error = nullptr);
// Whether a string or key anywhere in the value holds U+0000.
bool holdsNul(const Value& value);

// Compact by default; pretty uses two-space indentation. Dictionary keys come out sorted.
std::string toJSON(const Value& value, bool pretty = false);
// The same text for a dictionary, written without copying it into a value first.
std::string toJSON(const Dictionary& dictionary, bool pretty = false);

}  // namespace ns
