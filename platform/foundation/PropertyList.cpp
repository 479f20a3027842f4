#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyListReaders.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/SystemLog.h"

namespace ns {

namespace {

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Why a text cannot be written as a string or key, or nullptr. libplist measures strings with strlen
// and cuts invalid UTF-8 while converting to UTF-16, so either would be stored as another text:
// such a value is refused (the write fails, and says why) rather than written changed.
const char* unwritableText(const std::string& text) {
    if (text.find('\0') != std::string::npos) return "a string holds U+0000";
    if (!isValidUTF8(text)) return "a string is not valid UTF-8";
    return nullptr;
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
            if (const char* problem = unwritableText(value.asString())) {
                *why = problem;
                return nullptr;
            }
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
                if (const char* problem = unwritableText(key)) {
                    *why = std::string("key: ") + problem;
                    return nullptr;
                }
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
    const bool binary = bytes.substr(0, 6) == "bplist";
    plist_detail::ReadResult read = binary ? plist_detail::readBinary(bytes) : plist_detail::readXML(bytes);
    if (read.dropped > 0)
        SystemLog::log("com.apple.CoreFoundation", "PropertyList",
                       "Property list read without " + std::to_string(read.dropped) +
                           " value(s) that cannot be represented; the first: " + read.firstDropped);
    if (!read.value) setError(error, kCocoaErrorDomain, 3840, read.error);
    return std::move(read.value);
}

std::optional<Value> propertyListFromData(const Data& bytes, Error* error) {
    return propertyListFromData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

std::optional<Value> readPropertyListFile(const std::string& path, Error* error) {
    return readPropertyListFile(path, ReadOptions{ReadLimit::kPropertyList, true}, error);
}

std::optional<Value> readPropertyListFile(const std::string& path, const ReadOptions& options, Error* error) {
    auto bytes = readRegularFile(path, options, error);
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
        case Value::Kind::String:
            return unwritableText(value.asString()) == nullptr;
        case Value::Kind::Null:
        case Value::Kind::Object:
            return false;
        case Value::Kind::Array:
            for (const Value& item : value.asArray())
                if (!isPropertyList(item)) return false;
            return true;
        case Value::Kind::Dictionary:
            for (const auto& [key, item] : value.asDictionary())
                if (unwritableText(key) || !isPropertyList(item)) return false;
            return true;
        default:
            return true;
    }
}

}  // namespace ns
