#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// A date as libplist keeps it: whole 32-bit seconds (about 1933 to 2069) and microseconds. False
// outside that range: refused rather than wrapped.
bool libraryDateParts(double s, int32_t& sec, int32_t& usec) {
    double whole = std::floor(s);
    if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())) return false;
    usec = static_cast<int32_t>(std::lround((s - whole) * 1e6));
    sec = static_cast<int32_t>(whole);
    if (usec >= 1000000) {
        if (sec == std::numeric_limits<int32_t>::max())
            usec = 999999;
        else
            ++sec, usec -= 1000000;
    }
    return true;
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
            int32_t sec = 0, usec = 0;
            if (!libraryDateParts(value.asDate().seconds, sec, usec)) {
                *why = "date out of the storable range";
                return nullptr;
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

std::optional<Data> serialiseThroughLibrary(const Value& value, PlistFormat format, std::string* why);

// ---- The direct binary writer --------------------------------------------------------------------
// It writes what libplist's plist_to_bin writes for the same value: objects in depth-first order
// with the top value first; a string, number, boolean or date equal in kind and bits to an earlier
// one is written once and referred to again; integers in the fewest of 1, 2, 4 or 8 big-endian
// bytes (a negative one in 8); a real that survives a round trip through float as 4 bytes; a date
// as 8, from the whole seconds and microseconds the library keeps; a string as ASCII bytes or, with
// any other character, UTF-16; then the offset table and the 32-byte trailer.

struct FlatObject {
    const Value* value;
    Value::Kind kind;
    uint64_t bits;  // integer, boolean, real or date
};

// libplist's date, one double from those parts as the library joins them.
std::optional<double> libraryDate(double s) {
    int32_t sec = 0, usec = 0;
    if (!libraryDateParts(s, sec, usec)) return std::nullopt;
    return static_cast<double>(sec) + static_cast<double>(usec) / 1000000;
}

bool flatObject(const Value& value, FlatObject& object) {
    object = FlatObject{&value, value.kind(), 0};
    switch (value.kind()) {
        case Value::Kind::Bool:
            object.bits = value.asBool() ? 1 : 0;
            return true;
        case Value::Kind::Integer:
            object.bits = static_cast<uint64_t>(value.asInteger());
            return true;
        case Value::Kind::Real: {
            const double real = value.asReal();
            std::memcpy(&object.bits, &real, sizeof real);
            return true;
        }
        case Value::Kind::Date: {
            auto date = libraryDate(value.asDate().seconds);
            if (!date) return false;
            std::memcpy(&object.bits, &*date, sizeof *date);
            return true;
        }
        case Value::Kind::String:
            return unwritableText(value.asString()) == nullptr;
        default:
            return false;
    }
}

bool sameObject(const FlatObject& a, const FlatObject& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Value::Kind::String ? a.value->asString() == b.value->asString() : a.bits == b.bits;
}

void appendBigEndian(Data& out, uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

int neededBytes(uint64_t value) { return value < 0x100 ? 1 : value < 0x10000 ? 2 : value < 0x100000000 ? 4 : 8; }

void appendInteger(Data& out, uint64_t value) {
    const int bytes = neededBytes(value);
    out.push_back(static_cast<uint8_t>(0x10 | (bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3)));
    appendBigEndian(out, value, bytes);
}

// A marker with its count in the low four bits, or 0xF and the count as an integer after it.
void appendMarker(Data& out, uint8_t type, uint64_t count) {
    out.push_back(static_cast<uint8_t>(type | (count < 15 ? count : 0xF)));
    if (count >= 15) appendInteger(out, count);
}

void appendString(Data& out, const std::string& text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) {
        appendMarker(out, 0x50, text.size());
        out.insert(out.end(), text.begin(), text.end());
        return;
    }
    // Valid UTF-8 (checked before), so nothing is substituted.
    const std::u16string units = utf8ToUtf16(text);
    appendMarker(out, 0x60, units.size());
    for (char16_t unit : units) appendBigEndian(out, unit, 2);
}

void appendFlatObject(Data& out, const FlatObject& object) {
    switch (object.kind) {
        case Value::Kind::Bool:
            out.push_back(object.bits ? 0x09 : 0x08);
            break;
        case Value::Kind::Integer:
            appendInteger(out, object.bits);
            break;
        case Value::Kind::Real: {
            double real;
            std::memcpy(&real, &object.bits, sizeof real);
            if (static_cast<double>(static_cast<float>(real)) == real) {
                const float single = static_cast<float>(real);
                uint32_t bits;
                std::memcpy(&bits, &single, sizeof bits);
                out.push_back(0x22);
                appendBigEndian(out, bits, 4);
            } else {
                out.push_back(0x23);
                appendBigEndian(out, object.bits, 8);
            }
            break;
        }
        case Value::Kind::Date:
            out.push_back(0x33);
            appendBigEndian(out, object.bits, 8);
            break;
        case Value::Kind::String:
            appendString(out, object.value->asString());
            break;
        default:
            break;
    }
}

bool appendFlatBinary(const Value& value, Data& out) {
    // The objects: the top value, then (for an array) each distinct element; refs[i] is element i's.
    constexpr std::size_t kMaxObjects = 255;  // one-byte references
    FlatObject objects[kMaxObjects];
    uint8_t refs[kMaxObjects];
    std::size_t count = 0;
    const bool array = value.isArray();
    std::size_t elements = 0;
    if (array) {
        const Array& items = value.asArray();
        if (items.size() >= kMaxObjects) return false;
        objects[count++] = FlatObject{&value, Value::Kind::Array, 0};
        for (const Value& item : items) {
            FlatObject object;
            if (!flatObject(item, object)) return false;
            std::size_t index = 1;
            while (index < count && !sameObject(objects[index], object)) ++index;
            if (index == count) objects[count++] = object;
            refs[elements++] = static_cast<uint8_t>(index);
        }
    } else if (!flatObject(value, objects[count++])) {
        return false;
    }

    const std::size_t start = out.size();
    static constexpr char kMagic[] = "bplist00";
    out.insert(out.end(), kMagic, kMagic + 8);
    uint64_t offsets[kMaxObjects];
    for (std::size_t i = 0; i < count; ++i) {
        offsets[i] = out.size() - start;
        if (objects[i].kind == Value::Kind::Array) {
            appendMarker(out, 0xA0, elements);
            out.insert(out.end(), refs, refs + elements);
        } else {
            appendFlatObject(out, objects[i]);
        }
    }
    const uint64_t tableOffset = out.size() - start;
    // Two-byte offsets at most: a longer list is the library's to write.
    if (tableOffset >= 0x10000) {
        out.resize(start);
        return false;
    }
    const int offsetSize = neededBytes(tableOffset);
    for (std::size_t i = 0; i < count; ++i) appendBigEndian(out, offsets[i], offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(1);  // reference size
    appendBigEndian(out, count, 8);
    appendBigEndian(out, 0, 8);  // the top object
    appendBigEndian(out, tableOffset, 8);
    return true;
}

std::optional<Data> serialise(const Value& value, PlistFormat format, std::string* why) {
    if (format == PlistFormat::Binary) {
        Data bytes;
        if (appendFlatBinary(value, bytes)) return bytes;
    }
    return serialiseThroughLibrary(value, format, why);
}

std::optional<Data> serialiseThroughLibrary(const Value& value, PlistFormat format, std::string* why) {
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

namespace {

void logDropped(const plist_detail::ReadResult& read) {
    if (read.dropped > 0)
        SystemLog::log("com.apple.CoreFoundation", "PropertyList",
                       "Property list read without " + std::to_string(read.dropped) +
                           " value(s) that cannot be represented; the first: " + read.firstDropped);
}

}  // namespace

std::optional<Value> propertyListFromData(std::string_view bytes, Error* error) {
    const bool binary = bytes.substr(0, 6) == "bplist";
    plist_detail::ReadResult read = binary ? plist_detail::readBinary(bytes) : plist_detail::readXML(bytes);
    logDropped(read);
    if (!read.value) setError(error, kCocoaErrorDomain, 3840, read.error);
    return std::move(read.value);
}

std::optional<Dictionary> dictionaryEntriesFromData(std::string_view bytes, const std::vector<std::string>& keys) {
    if (bytes.substr(0, 6) != "bplist") {
        auto whole = propertyListFromData(bytes);
        if (!whole || !whole->isDictionary()) return std::nullopt;
        Dictionary out;
        for (const auto& key : keys)
            if (auto it = whole->asDictionary().find(key); it != whole->asDictionary().end()) out.insert(*it);
        return out;
    }
    plist_detail::ReadResult read = plist_detail::readBinaryKeys(bytes, keys);
    logDropped(read);
    if (!read.value || !read.value->isDictionary()) return std::nullopt;
    return std::move(*read.value->mutableDictionary());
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

bool appendBinaryPropertyList(const Value& value, Data& out) { return appendFlatBinary(value, out); }

Data plist_detail::binaryThroughLibrary(const Value& value) {
    std::string why;
    return serialiseThroughLibrary(value, PlistFormat::Binary, &why).value_or(Data{});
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
