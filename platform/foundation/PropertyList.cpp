#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/foundation/FileManager.h"

namespace ns {

namespace {

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Deeper nesting than this is refused on reading, so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 512;

std::optional<Value> fromPlist(plist_t node, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // Stored as 64 bits; property lists hold signed integers, so the bits are read back as such.
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING)
                plist_get_string_val(node, &s);
            else
                plist_get_key_val(node, &s);
            std::unique_ptr<char, FreeDeleter> owned(s);
            return Value(std::string(s ? s : ""));
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // The library splits its stored seconds into a part truncated toward zero and the size of the
            // fraction, so before the reference date the fraction counts backwards. (Within the one second
            // before it, the sign is lost: the library reports 0 seconds.)
            double fraction = static_cast<double>(usec < 0 ? -usec : usec) / 1e6;
            return Value(Date{sec < 0 ? sec - fraction : sec + fraction});
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            std::unique_ptr<char, FreeDeleter> owned(bytes);
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
            return Value(bytes ? Data(begin, begin + length) : Data{});
        }
        case PLIST_UID: {
            // A keyed archive's object reference, in the form the platform's readers show it.
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return Value(Dictionary{{"CF$UID", Value(static_cast<int64_t>(uid))}});
        }
        case PLIST_ARRAY: {
            Array array;
            uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dictionary dict;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            std::unique_ptr<void, FreeDeleter> ownedIter(iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                std::unique_ptr<char, FreeDeleter> ownedKey(key);
                if (!item) break;
                auto value = fromPlist(item, depth + 1);
                if (!value) return std::nullopt;
                dict[key ? key : ""] = std::move(*value);
            }
            return Value(std::move(dict));
        }
        default:
            return std::nullopt;
    }
}

// nullptr when the value has no property-list form; *why says which.
plist_t toPlist(const Value& value, std::string* why) {
    switch (value.kind()) {
        case Value::Kind::Bool:
            return plist_new_bool(value.asBool() ? 1 : 0);
        case Value::Kind::Integer:
            return plist_new_uint(static_cast<uint64_t>(value.asInteger()));
        case Value::Kind::Real:
            return plist_new_real(value.asReal());
        case Value::Kind::String:
            return plist_new_string(value.asString().c_str());
        case Value::Kind::Date: {
            // The library keeps dates as 32-bit seconds (about 1933 to 2069); refuse rather than wrap.
            double s = value.asDate().seconds;
            double whole = std::floor(s);
            if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())) {
                *why = "date out of the storable range";
                return nullptr;
            }
            auto usec = static_cast<int32_t>(std::lround((s - whole) * 1e6));
            auto sec = static_cast<int32_t>(whole);
            if (usec >= 1000000) {
                if (sec == std::numeric_limits<int32_t>::max())
                    usec = 999999;
                else
                    ++sec, usec -= 1000000;
            }
            return plist_new_date(sec, usec);
        }
        case Value::Kind::Data: {
            const Data& d = value.asData();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Value::Kind::Array: {
            PlistPtr array(plist_new_array());
            for (const Value& item : value.asArray()) {
                plist_t node = toPlist(item, why);
                if (!node) return nullptr;
                plist_array_append_item(array.get(), node);
            }
            return array.release();
        }
        case Value::Kind::Dictionary: {
            PlistPtr dict(plist_new_dict());
            for (const auto& [key, item] : value.asDictionary()) {
                plist_t node = toPlist(item, why);
                if (!node) return nullptr;
                plist_dict_set_item(dict.get(), key.c_str(), node);
            }
            return dict.release();
        }
        case Value::Kind::Null:
            *why = "null has no property-list form";
            return nullptr;
        case Value::Kind::Object:
            *why = "an object reference has no property-list form";
            return nullptr;
    }
    return nullptr;
}

std::optional<Data> serialise(const Value& value, PlistFormat format, std::string* why) {
    PlistPtr root(toPlist(value, why));
    if (!root) return std::nullopt;
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Binary)
        plist_to_bin(root.get(), &bytes, &length);
    else
        plist_to_xml(root.get(), &bytes, &length);
    std::unique_ptr<char, FreeDeleter> owned(bytes);
    if (!bytes) {
        *why = "the value could not be serialised";
        return std::nullopt;
    }
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
    return Data(begin, begin + length);
}

}  // namespace

std::optional<Value> propertyListFromData(std::string_view bytes, Error* error) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        setError(error, kCocoaErrorDomain, 3840, "The data is not a property list");
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root) {
        setError(error, kCocoaErrorDomain, 3840, "The data is not a property list");
        return std::nullopt;
    }
    auto value = fromPlist(root.get(), 0);
    if (!value)
        setError(error, kCocoaErrorDomain, 3840, "The property list holds an unsupported or too deeply nested item");
    return value;
}

std::optional<Value> propertyListFromData(const Data& bytes, Error* error) {
    return propertyListFromData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

std::optional<Value> readPropertyListFile(const std::string& path, Error* error) {
    auto bytes = readFile(path, error);
    if (!bytes) return std::nullopt;
    Error parseError;
    auto value = propertyListFromData(*bytes, &parseError);
    if (!value) setError(error, parseError.domain, parseError.code, path + ": " + parseError.message);
    return value;
}

Data dataFromPropertyList(const Value& value, PlistFormat format) {
    std::string why;
    return serialise(value, format, &why).value_or(Data{});
}

bool writePropertyListFile(const std::string& path, const Value& value, PlistFormat format, Error* error) {
    std::string why;
    auto bytes = serialise(value, format, &why);
    if (!bytes) return setError(error, kCocoaErrorDomain, 3851, "Cannot write " + path + ": " + why);
    return writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                               error);
}

bool isPropertyList(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Date: {
            double whole = std::floor(value.asDate().seconds);
            return whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max();
        }
        case Value::Kind::Null:
        case Value::Kind::Object:
            return false;
        case Value::Kind::Array:
            for (const Value& item : value.asArray())
                if (!isPropertyList(item)) return false;
            return true;
        case Value::Kind::Dictionary:
            for (const auto& [key, item] : value.asDictionary())
                if (!isPropertyList(item)) return false;
            return true;
        default:
            return true;
    }
}

}  // namespace ns
