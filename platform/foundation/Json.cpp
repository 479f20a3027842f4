#include "platform/foundation/Json.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.h"

namespace ns {

namespace {

using nlohmann::json;

// Deeper nesting than this is refused, so hostile input cannot exhaust the stack while converting.
constexpr int kMaxDepth = 512;

std::optional<Value> fromJson(const json& j, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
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
        case json::value_t::string:
            return Value(j.get_ref<const std::string&>());
        case json::value_t::array: {
            Array array;
            array.reserve(j.size());
            for (const auto& item : j) {
                auto v = fromJson(item, depth + 1);
                if (!v) return std::nullopt;
                array.push_back(std::move(*v));
            }
            return Value(std::move(array));
        }
        case json::value_t::object: {
            Dictionary dict;
            for (const auto& [key, item] : j.items()) {
                auto v = fromJson(item, depth + 1);
                if (!v) return std::nullopt;
                dict[key] = std::move(*v);
            }
            return Value(std::move(dict));
        }
        default:
            return std::nullopt;  // binary and discarded values do not come from text
    }
}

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

}  // namespace

std::optional<Value> parseJSON(std::string_view text, Error* error) {
    json parsed;
    try {
        parsed = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        setError(error, kCocoaErrorDomain, 3840, std::string("Invalid JSON: ") + e.what());
        return std::nullopt;
    }
    auto value = fromJson(parsed, 0);
    if (!value) setError(error, kCocoaErrorDomain, 3840, "Invalid JSON: nested too deeply");
    return value;
}

std::string toJSON(const Value& value, bool pretty) {
    // Invalid UTF-8 in a string becomes U+FFFD rather than failing the whole document.
    return toJson(value).dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ns
