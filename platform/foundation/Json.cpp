#include "platform/foundation/Json.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/foundation/Base64.h"
#include "platform/foundation/SystemLog.h"

namespace ns {

namespace {

using nlohmann::json;

// Deeper nesting than this is refused, so hostile input cannot exhaust the stack while converting.
constexpr int kMaxDepth = 512;

// One document's conversion. A string or key holding U+0000 has no use in this system and no
// property-list form, so it is left out of its array or object (counted, for one log line); nesting
// beyond the limit stops the whole conversion.
struct Conversion {
    bool tooDeep = false;
    std::size_t dropped = 0;

    static bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

    std::optional<Value> value(const json& j, int depth) {
        if (depth > kMaxDepth) {
            tooDeep = true;
            return std::nullopt;
        }
        switch (j.type()) {
            case json::value_t::null:
                return Value();
            case json::value_t::boolean:
                return Value(j.get<bool>());
            case json::value_t::number_integer:
                return Value(j.get<int64_t>());
            case json::value_t::number_unsigned: {
                auto u = j.get<uint64_t>();
                if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
                return Value(static_cast<int64_t>(u));
            }
            case json::value_t::number_float:
                return Value(j.get<double>());
            case json::value_t::string: {
                const auto& s = j.get_ref<const std::string&>();
                if (hasNul(s)) return std::nullopt;
                return Value(s);
            }
            case json::value_t::array: {
                Array array;
                array.reserve(j.size());
                for (const auto& item : j) {
                    auto v = value(item, depth + 1);
                    if (tooDeep) return std::nullopt;
                    if (v)
                        array.push_back(std::move(*v));
                    else
                        ++dropped;
                }
                return Value(std::move(array));
            }
            case json::value_t::object: {
                Dictionary dict;
                for (const auto& [key, item] : j.items()) {
                    auto v = hasNul(key) ? std::nullopt : value(item, depth + 1);
                    if (tooDeep) return std::nullopt;
                    if (v)
                        dict[key] = std::move(*v);
                    else
                        ++dropped;
                }
                return Value(std::move(dict));
            }
            default:
                return std::nullopt;  // binary and discarded values do not come from text
        }
    }
};

json toJson(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
            return v.asBool();
        case Value::Kind::Integer:
            return v.asInteger();
        case Value::Kind::Real:
            return v.asReal();  // non-finite numbers are written as null
        case Value::Kind::String:
            return v.asString();
        case Value::Kind::Date:
            return v.asDate().seconds;
        case Value::Kind::Data:
            return base64Encode(v.asData());
        case Value::Kind::Array: {
            json array = json::array();
            for (const Value& item : v.asArray()) array.push_back(toJson(item));
            return array;
        }
        case Value::Kind::Dictionary: {
            json object = json::object();
            for (const auto& [key, item] : v.asDictionary()) object[key] = toJson(item);
            return object;
        }
        case Value::Kind::Null:
        case Value::Kind::Object:
            return nullptr;
    }
    return nullptr;
}

// Where reading stopped: `byte` counts from 1 the character that could not be read (past the end
// when the text ended too early).
std::string unreadablePlace(std::string_view text, size_t byte) {
    if (byte == 0 || byte > text.size()) return "it ends too early";
    const size_t at = byte - 1;
    size_t end = std::min(text.size(), at + 12);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;  // whole characters
    return "it cannot be read from character " + std::to_string(byte) + " on (" +
           std::string(text.substr(at, end - at)) + (end < text.size() ? "…" : "") + ")";
}

}  // namespace

std::optional<Value> parseJSON(std::string_view text, Error* error) {
    json parsed;
    try {
        parsed = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        // Said in our words, where the reading stopped: the library's text is its own jargon.
        setError(error, kCocoaErrorDomain, 3840, "Invalid JSON: " + unreadablePlace(text, e.byte));
        return std::nullopt;
    } catch (const json::exception&) {
        // Not only parse errors: a number beyond the double range (1e999) is an out_of_range.
        setError(error, kCocoaErrorDomain, 3840, "Invalid JSON: a number is out of range");
        return std::nullopt;
    } catch (const std::exception&) {
        setError(error, kCocoaErrorDomain, 3840, "Invalid JSON: it cannot be read");
        return std::nullopt;
    }
    Conversion conversion;
    auto value = conversion.value(parsed, 0);
    if (conversion.dropped > 0)
        SystemLog::log("com.apple.Foundation", "JSON",
                       "JSON read without " + std::to_string(conversion.dropped) + " string(s) holding U+0000");
    if (!value)
        setError(error, kCocoaErrorDomain, 3840,
                 conversion.tooDeep ? "Invalid JSON: nested too deeply" : "Invalid JSON: a string holds U+0000");
    return value;
}

std::string toJSON(const Value& value, bool pretty) {
    // Invalid UTF-8 in a string becomes U+FFFD rather than failing the whole document.
    return toJson(value).dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ns
