#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/DataBytes.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/MarkupEscape.h"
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
// with the top value first (a dictionary's children as key, value, key, value, in key order); a
// string, key, number, boolean or date equal in kind and bits to an earlier one is written once and
// referred to again (keys and strings are kinds apart; data, arrays and dictionaries never are);
// references and offsets in the fewest bytes that hold them; integers in the fewest of 1, 2, 4 or 8
// big-endian bytes (a negative one in 8); a real that survives a round trip through float as 4
// bytes; a date as 8, from the whole seconds and microseconds the library keeps; a string as ASCII
// bytes or, with any other character, UTF-16; then the offset table and the 32-byte trailer.

enum class FlatKind : uint8_t { Bool, Integer, Real, Date, String, Key, Data, Array, Dictionary };

struct FlatObject {
    FlatKind kind = FlatKind::Bool;
    uint64_t bits = 0;                   // integer, boolean, real or date
    std::string_view bytes;              // string, key or data
    std::size_t firstRef = 0, refs = 0;  // array or dictionary: its references in BinaryWriter::refs
};

FlatObject flat(FlatKind kind) {
    FlatObject object;
    object.kind = kind;
    return object;
}

// libplist's date, one double from those parts as the library joins them.
std::optional<double> libraryDate(double s) {
    int32_t sec = 0, usec = 0;
    if (!libraryDateParts(s, sec, usec)) return std::nullopt;
    return static_cast<double>(sec) + static_cast<double>(usec) / 1000000;
}

void appendBigEndian(Data& out, uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

int neededBytes(uint64_t value) { return value < 0x100 ? 1 : value < 0x10000 ? 2 : value < 0x100000000 ? 4 : 8; }

// The width of the offsets and references: the fewest bytes that hold the number, three included.
int widthFor(uint64_t value) {
    int bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    return bytes;
}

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

void appendString(Data& out, std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) {
        appendMarker(out, 0x50, text.size());
        appendBytes(out, text);
        return;
    }
    // Valid UTF-8 (checked before), so nothing is substituted.
    const std::u16string units = utf8ToUtf16(text);
    appendMarker(out, 0x60, units.size());
    for (char16_t unit : units) appendBigEndian(out, unit, 2);
}

struct BinaryWriter {
    std::vector<FlatObject> objects;
    std::vector<uint64_t> refs;
    std::vector<uint64_t> offsets;  // of the objects written, for the offset table
    // The first object of each kind and bits or bytes, for the references to equal values.
    struct ScalarKey {
        FlatKind kind;
        uint64_t bits;
        std::string_view bytes;
        bool operator==(const ScalarKey&) const = default;
    };
    struct ScalarHash {
        std::size_t operator()(const ScalarKey& key) const {
            return std::hash<std::string_view>()(key.bytes) ^ std::hash<uint64_t>()(key.bits * 31 + uint64_t(key.kind));
        }
    };
    std::unordered_map<ScalarKey, uint64_t, ScalarHash> seen;
    // Up to this many objects an equal scalar is looked for among them one by one: most property
    // lists written are a value, a short list or a message's few dozen attributes, and a table
    // costs an allocation per entry, more than comparing the kinds of some dozens of objects.
    static constexpr std::size_t kLinearSearch = 64;

    static bool isScalar(FlatKind kind) {
        return kind != FlatKind::Data && kind != FlatKind::Array && kind != FlatKind::Dictionary;
    }

    bool searchesTable = false;

    uint64_t addScalar(const FlatObject& object) {
        if (!searchesTable && objects.size() >= kLinearSearch) {
            // From here on through the table: every scalar so far, each under its first index.
            for (std::size_t i = 0; i < objects.size(); ++i)
                if (isScalar(objects[i].kind))
                    seen.emplace(ScalarKey{objects[i].kind, objects[i].bits, objects[i].bytes}, i);
            searchesTable = true;
        }
        if (!searchesTable) {
            for (std::size_t i = 0; i < objects.size(); ++i) {
                const FlatObject& other = objects[i];
                if (other.kind == object.kind && isScalar(other.kind) && other.bits == object.bits &&
                    other.bytes == object.bytes)
                    return i;
            }
            objects.push_back(object);
            return objects.size() - 1;
        }
        auto [slot, added] = seen.emplace(ScalarKey{object.kind, object.bits, object.bytes}, objects.size());
        if (added) objects.push_back(object);
        return slot->second;
    }

    // The object's index; nullopt when the value has no property-list form.
    std::optional<uint64_t> add(const Value& value) {
        FlatObject object = flat(FlatKind::Bool);
        switch (value.kind()) {
            case Value::Kind::Bool:
                object.bits = value.asBool() ? 1 : 0;
                return addScalar(object);
            case Value::Kind::Integer:
                object.kind = FlatKind::Integer;
                object.bits = static_cast<uint64_t>(value.asInteger());
                return addScalar(object);
            case Value::Kind::Real: {
                object.kind = FlatKind::Real;
                const double real = value.asReal();
                std::memcpy(&object.bits, &real, sizeof real);
                return addScalar(object);
            }
            case Value::Kind::Date: {
                auto date = libraryDate(value.asDate().seconds);
                if (!date) return std::nullopt;
                object.kind = FlatKind::Date;
                std::memcpy(&object.bits, &*date, sizeof *date);
                return addScalar(object);
            }
            case Value::Kind::String:
                if (unwritableText(value.asString())) return std::nullopt;
                object.kind = FlatKind::String;
                object.bytes = value.asString();
                return addScalar(object);
            case Value::Kind::Data: {
                const Data& data = value.asData();
                object.kind = FlatKind::Data;
                object.bytes = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
                objects.push_back(object);
                return objects.size() - 1;
            }
            case Value::Kind::Array: {
                const uint64_t index = objects.size();
                objects.push_back(flat(FlatKind::Array));
                std::vector<uint64_t> children;
                children.reserve(value.asArray().size());
                for (const Value& item : value.asArray()) {
                    auto child = add(item);
                    if (!child) return std::nullopt;
                    children.push_back(*child);
                }
                objects[index].firstRef = refs.size();
                objects[index].refs = children.size();
                refs.insert(refs.end(), children.begin(), children.end());
                return index;
            }
            case Value::Kind::Dictionary: {
                const uint64_t index = objects.size();
                objects.push_back(flat(FlatKind::Dictionary));
                const Dictionary& entries = value.asDictionary();
                std::vector<uint64_t> keys, values;
                keys.reserve(entries.size());
                values.reserve(entries.size());
                for (const auto& [key, item] : entries) {
                    if (unwritableText(key)) return std::nullopt;
                    FlatObject keyObject = flat(FlatKind::Key);
                    keyObject.bytes = key;
                    keys.push_back(addScalar(keyObject));
                    auto child = add(item);
                    if (!child) return std::nullopt;
                    values.push_back(*child);
                }
                objects[index].firstRef = refs.size();
                objects[index].refs = keys.size();
                refs.insert(refs.end(), keys.begin(), keys.end());
                refs.insert(refs.end(), values.begin(), values.end());
                return index;
            }
            case Value::Kind::Null:
            case Value::Kind::Object:
                return std::nullopt;
        }
        return std::nullopt;
    }

    void appendObject(Data& out, const FlatObject& object, int refSize) const {
        switch (object.kind) {
            case FlatKind::Bool:
                out.push_back(object.bits ? 0x09 : 0x08);
                break;
            case FlatKind::Integer:
                appendInteger(out, object.bits);
                break;
            case FlatKind::Real: {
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
            case FlatKind::Date:
                out.push_back(0x33);
                appendBigEndian(out, object.bits, 8);
                break;
            case FlatKind::String:
            case FlatKind::Key:
                appendString(out, object.bytes);
                break;
            case FlatKind::Data:
                appendMarker(out, 0x40, object.bytes.size());
                appendBytes(out, object.bytes);
                break;
            case FlatKind::Array:
            case FlatKind::Dictionary: {
                appendMarker(out, object.kind == FlatKind::Array ? 0xA0 : 0xD0, object.refs);
                const std::size_t count = object.kind == FlatKind::Array ? object.refs : 2 * object.refs;
                for (std::size_t i = 0; i < count; ++i) appendBigEndian(out, refs[object.firstRef + i], refSize);
                break;
            }
        }
    }
};

bool appendBinary(const Value& value, Data& out) {
    // Kept per thread with its storage: metadata attributes are written a few values to a file,
    // many files in a row. Reached through one reference: each use of the thread-local itself looks
    // up the thread's storage again.
    thread_local BinaryWriter kept;
    BinaryWriter& writer = kept;
    struct Reset {
        BinaryWriter& writer;
        ~Reset() {
            // A large list's storage is not kept.
            if (writer.objects.capacity() > 1024) {
                writer = BinaryWriter();
                return;
            }
            writer.objects.clear();
            writer.refs.clear();
            writer.offsets.clear();
            writer.seen.clear();
            writer.searchesTable = false;
        }
    } reset{writer};
    if (!writer.add(value)) return false;
    const std::size_t start = out.size();
    // Room for it all at once (a UTF-16 string takes up to twice its bytes).
    std::size_t room = 8 + 32 + 9 * writer.objects.size() + 8 * writer.refs.size();
    for (const FlatObject& object : writer.objects) room += 2 * object.bytes.size();
    out.reserve(start + room);
    static constexpr char kMagic[] = "bplist00";
    appendBytes(out, std::string_view(kMagic, 8));
    const std::size_t count = writer.objects.size();
    const int refSize = widthFor(count);
    std::vector<uint64_t>& offsets = writer.offsets;
    offsets.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        offsets[i] = out.size() - start;
        writer.appendObject(out, writer.objects[i], refSize);
    }
    const uint64_t tableOffset = out.size() - start;
    const int offsetSize = widthFor(tableOffset);
    for (std::size_t i = 0; i < count; ++i) appendBigEndian(out, offsets[i], offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize));
    appendBigEndian(out, count, 8);
    appendBigEndian(out, 0, 8);  // the top object
    appendBigEndian(out, tableOffset, 8);
    return true;
}

// ---- The direct XML writer -----------------------------------------------------------------------
// It writes what libplist's plist_to_xml writes for the values most property lists hold (a message
// file's: dictionaries, arrays, strings, integers, booleans and dates): the XML declaration and
// document type, one element a line indented by tabs, "<dict/>" and "<array/>" when empty, "&", "<"
// and ">" escaped in strings and keys (nothing else), integers as signed decimals, dates to the
// whole second (the microseconds dropped toward zero) in UTC. Reals and data, and anything
// without a property-list form, are left to the library (false, out as it was).

bool appendXMLElement(const Value& value, std::size_t depth, std::string& out) {
    out.append(depth, '\t');
    switch (value.kind()) {
        case Value::Kind::Bool:
            out += value.asBool() ? "<true/>\n" : "<false/>\n";
            return true;
        case Value::Kind::Integer:
            out += "<integer>";
            out += std::to_string(value.asInteger());
            out += "</integer>\n";
            return true;
        case Value::Kind::String:
            if (unwritableText(value.asString())) return false;
            out += "<string>";
            appendEscapedMarkup(out, value.asString(), MarkupQuotes::None);
            out += "</string>\n";
            return true;
        case Value::Kind::Date: {
            auto date = libraryDate(value.asDate().seconds);
            if (!date) return false;
            const std::time_t unix = static_cast<std::time_t>(static_cast<int64_t>(*date) + 978307200);
            std::tm parts{};
            char text[32];
            if (!::gmtime_r(&unix, &parts) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
                return false;
            out += "<date>";
            out += text;
            out += "</date>\n";
            return true;
        }
        case Value::Kind::Array: {
            const Array& items = value.asArray();
            if (items.empty()) {
                out += "<array/>\n";
                return true;
            }
            out += "<array>\n";
            for (const Value& item : items)
                if (!appendXMLElement(item, depth + 1, out)) return false;
            out.append(depth, '\t');
            out += "</array>\n";
            return true;
        }
        case Value::Kind::Dictionary: {
            const Dictionary& entries = value.asDictionary();
            if (entries.empty()) {
                out += "<dict/>\n";
                return true;
            }
            out += "<dict>\n";
            for (const auto& [key, item] : entries) {
                if (unwritableText(key)) return false;
                out.append(depth + 1, '\t');
                out += "<key>";
                appendEscapedMarkup(out, key, MarkupQuotes::None);
                out += "</key>\n";
                if (!appendXMLElement(item, depth + 1, out)) return false;
            }
            out.append(depth, '\t');
            out += "</dict>\n";
            return true;
        }
        case Value::Kind::Real:
        case Value::Kind::Data:
        case Value::Kind::Null:
        case Value::Kind::Object:
            return false;
    }
    return false;
}

bool appendDirectXML(const Value& value, std::string& out) {
    const size_t start = out.size();
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
    if (!appendXMLElement(value, 0, out)) {
        out.resize(start);
        return false;
    }
    out += "</plist>\n";
    return true;
}

// The text is built in a buffer the thread keeps, so that a list written for every message grows
// no fresh string step by step; what is handed back is one block of its final size.
constexpr size_t kKeptXMLBuffer = 64 * 1024;

std::optional<Data> directXML(const Value& value) {
    thread_local std::string text;
    emptyKeptBuffer(text, kKeptXMLBuffer);
    if (!appendDirectXML(value, text)) return std::nullopt;
    return dataOf(text);
}

std::optional<Data> serialise(const Value& value, PlistFormat format, std::string* why) {
    if (format == PlistFormat::Binary) {
        Data bytes;
        if (appendBinary(value, bytes)) return bytes;
    } else if (auto bytes = directXML(value)) {
        return bytes;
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

bool dictionaryValuesFromData(std::string_view bytes, const std::vector<std::string>& keys,
                              std::vector<Value>& values) {
    if (bytes.substr(0, 6) != "bplist") {
        values.assign(keys.size(), Value());
        auto whole = propertyListFromData(bytes);
        if (!whole || !whole->isDictionary()) return false;
        for (size_t i = 0; i < keys.size(); ++i)
            if (auto it = whole->asDictionary().find(keys[i]); it != whole->asDictionary().end())
                values[i] = it->second;
        return true;
    }
    plist_detail::ReadResult read;
    const bool ok = plist_detail::readBinaryKeyValues(bytes, keys, values, read);
    logDropped(read);
    return ok;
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

bool appendXMLPropertyList(const Value& value, std::string& out) {
    if (appendDirectXML(value, out)) return true;
    std::string why;
    auto bytes = serialiseThroughLibrary(value, PlistFormat::XML, &why);
    if (!bytes) return false;
    out.append(textOf(*bytes));
    return true;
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

bool appendBinaryPropertyList(const Value& value, Data& out) { return appendBinary(value, out); }

Data plist_detail::xmlThroughLibrary(const Value& value) {
    std::string why;
    return serialiseThroughLibrary(value, PlistFormat::XML, &why).value_or(Data{});
}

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
