#include "platform/foundation/Json.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/foundation/Base64.h"
#include "platform/foundation/SystemLog.h"

namespace ns {

namespace {

using nlohmann::json;

// Deeper nesting than this is refused: no value of this system nests so deep, and what would use
// the documents (copies, comparisons, property lists) recurses.
constexpr int kMaxDepth = 512;

// One document read straight into values, as the parser meets them: no tree of the library's own
// is built and then copied. A string or key holding U+0000 has no use in this system and no
// property-list form, so it is left out of its array or object (counted, for one log line; a key
// leaves out its whole value); nesting beyond the limit fails the whole document. The parser reads
// on to the end either way, so a document that is not JSON is reported as such first.
class Reader {
public:
    explicit Reader(bool keepNul) : keepNul_(keepNul) {}

    bool tooDeep = false;
    bool topHoldsNul = false;
    std::size_t dropped = 0;
    std::optional<Value> result;
    // Where the parser stopped, when it did (its byte position, from 1) and whether a number was
    // out of range.
    std::size_t errorByte = 0;
    bool failed = false;
    bool outOfRange = false;

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(json::number_integer_t n) { return add(Value(static_cast<int64_t>(n))); }
    bool number_unsigned(json::number_unsigned_t u) {
        if (u > static_cast<uint64_t>(INT64_MAX)) return add(Value(static_cast<double>(u)));
        return add(Value(static_cast<int64_t>(u)));
    }
    bool number_float(json::number_float_t d, const json::string_t&) { return add(Value(d)); }
    bool string(json::string_t& text) {
        if (skipped_ > 0 || tooDeep) return true;
        if (skipNext_) return takeValue();
        if (!deeper()) return true;
        if (!keepNul_ && hasNul(text)) {
            if (open_.empty())
                topHoldsNul = true;
            else
                ++dropped;
            return true;
        }
        return add(Value(std::move(text)));
    }
    bool binary(json::binary_t&) { return add(Value()); }  // does not come from text
    bool start_object(std::size_t) { return open(Value(Dictionary{})); }
    bool key(json::string_t& text) {
        if (skipped_ > 0 || tooDeep) return true;
        if (!keepNul_ && hasNul(text)) {
            // The whole value under the key goes, whatever it holds.
            ++dropped;
            skipNext_ = true;
            return true;
        }
        open_.back().key = std::move(text);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(Array{})); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const json::exception& error) {
        failed = true;
        errorByte = position;
        outOfRange = error.id == 406;
        return false;
    }

private:
    struct Open {
        Value container;
        std::string key;  // the object's key waiting for its value
    };
    const bool keepNul_;  // strings and keys holding U+0000 are kept, not left out
    std::vector<Open> open_;
    std::size_t skipped_ = 0;  // containers open inside a value left out
    bool skipNext_ = false;    // the next value is one left out (its key held U+0000)

    static bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

    // A value that goes nowhere: the one under a left-out key, or a left-out string.
    bool takeValue() {
        skipNext_ = false;
        return true;
    }
    bool deeper() {
        if (open_.size() > static_cast<std::size_t>(kMaxDepth)) {
            tooDeep = true;
            open_.clear();
        }
        return !tooDeep;
    }
    bool add(Value value) {
        if (skipped_ > 0 || tooDeep) return true;
        if (skipNext_) return takeValue();
        if (!deeper()) return true;
        if (open_.empty()) {
            result = std::move(value);
            return true;
        }
        Open& parent = open_.back();
        if (Array* array = parent.container.mutableArray())
            array->push_back(std::move(value));
        else
            (*parent.container.mutableDictionary())[parent.key] = std::move(value);
        return true;
    }
    bool open(Value container) {
        if (skipped_ > 0 || tooDeep || skipNext_) {
            if (!tooDeep) ++skipped_;
            skipNext_ = false;
            return true;
        }
        if (!deeper()) return true;
        open_.push_back({std::move(container), {}});
        return true;
    }
    bool close() {
        if (tooDeep) return true;
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        Value done = std::move(open_.back().container);
        open_.pop_back();
        return add(std::move(done));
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

// Compact text written straight from the values: arrays and objects by hand, each scalar and key
// through the library's serializer (its escaping, number forms and U+FFFD for invalid UTF-8), so
// the text is the one the library would write from a tree of its own, without building that tree.
// Keys come out in the dictionary's order, which is the library's own (both sort by bytes).
class CompactWriter {
public:
    explicit CompactWriter(std::string& out)
        : out_(out),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::replace) {}

    void write(const Value& v) {
        switch (v.kind()) {
            case Value::Kind::Array: {
                out_.push_back('[');
                bool first = true;
                for (const Value& item : v.asArray()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    write(item);
                }
                out_.push_back(']');
                return;
            }
            case Value::Kind::Dictionary:
                write(v.asDictionary());
                return;
            default:
                serializer_.dump(toJson(v), false, false, 0);
        }
    }

    void write(const Dictionary& dictionary) {
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : dictionary) {
            if (!first) out_.push_back(',');
            first = false;
            serializer_.dump(json(key), false, false, 0);
            out_.push_back(':');
            write(item);
        }
        out_.push_back('}');
    }

private:
    std::string& out_;
    nlohmann::detail::serializer<json> serializer_;
};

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

// Plain documents, read here directly: printable ASCII strings without escapes, whole numbers of
// at most 18 digits, true, false, null, shallow nesting. The library's reader costs several times
// more for the small documents this system reads most (a message's tag header). This reader gives
// up on anything else, or on anything it does not find as it expects, and the library reads the
// document instead (and words its errors); what it does read, it reads as the library does (a key
// met again keeps its last value).
class PlainReader {
public:
    explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Value> read() {
        Value value;
        skipSpace();
        if (!readValue(value, 0)) return std::nullopt;
        skipSpace();
        if (p_ != end_) return std::nullopt;
        return value;
    }

private:
    static constexpr int kMaxPlainDepth = 32;
    const char* p_;
    const char* end_;

    bool at(char c) const { return p_ != end_ && *p_ == c; }
    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool readWord(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }
    bool readString(std::string& out) {
        const char* start = ++p_;  // past the opening quote
        for (; p_ != end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.assign(start, p_);
                ++p_;
                return true;
            }
            if (c < 0x20 || c > 0x7E || c == '\\') return false;
        }
        return false;
    }
    bool readNumber(Value& out) {
        const bool negative = at('-');
        if (negative) ++p_;
        const char* digits = p_;
        int64_t number = 0;
        for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) number = number * 10 + (*p_ - '0');
        const std::size_t count = static_cast<std::size_t>(p_ - digits);
        if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
        if (at('.') || at('e') || at('E')) return false;
        out = Value(negative ? -number : number);
        return true;
    }
    // The items of an array or object, from its opening bracket to `close`, each read by `item`
    // (which starts at the item, blanks skipped).
    template <class F>
    bool readItems(char close, int depth, F&& item) {
        if (depth >= kMaxPlainDepth) return false;
        ++p_;
        skipSpace();
        if (!at(close)) {
            for (;;) {
                skipSpace();
                if (!item()) return false;
                skipSpace();
                if (!at(',')) break;
                ++p_;
            }
            if (!at(close)) return false;
        }
        ++p_;
        return true;
    }
    bool readValue(Value& out, int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': {
                Dictionary dictionary;
                const bool read = readItems('}', depth, [&] {
                    std::string key;
                    if (!at('"') || !readString(key)) return false;
                    skipSpace();
                    if (!at(':')) return false;
                    ++p_;
                    skipSpace();
                    Value item;
                    if (!readValue(item, depth + 1)) return false;
                    dictionary.insert_or_assign(std::move(key), std::move(item));
                    return true;
                });
                if (!read) return false;
                out = Value(std::move(dictionary));
                return true;
            }
            case '[': {
                Array array;
                const bool read = readItems(']', depth, [&] {
                    Value item;
                    if (!readValue(item, depth + 1)) return false;
                    array.push_back(std::move(item));
                    return true;
                });
                if (!read) return false;
                out = Value(std::move(array));
                return true;
            }
            case '"': {
                std::string text;
                if (!readString(text)) return false;
                out = Value(std::move(text));
                return true;
            }
            case 't':
                out = Value(true);
                return readWord("true");
            case 'f':
                out = Value(false);
                return readWord("false");
            case 'n':
                out = Value();
                return readWord("null");
            default:
                return readNumber(out);
        }
    }
};

}  // namespace

namespace {

std::optional<Value> parseJSONText(std::string_view text, Error* error, bool keepNul) {
    if (auto plain = PlainReader(text).read()) return plain;
    Reader reader(keepNul);
    try {
        json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception&) {
        setError(error, kCocoaErrorDomain, 3840, "Invalid JSON: it cannot be read");
        return std::nullopt;
    }
    if (reader.failed) {
        // Said in our words, where the reading stopped: the library's text is its own jargon. Not
        // only syntax: a number beyond the double range (1e999) is out of range.
        setError(error, kCocoaErrorDomain, 3840,
                 reader.outOfRange ? "Invalid JSON: a number is out of range"
                                   : "Invalid JSON: " + unreadablePlace(text, reader.errorByte));
        return std::nullopt;
    }
    if (reader.dropped > 0)
        SystemLog::log("com.apple.Foundation", "JSON",
                       "JSON read without " + std::to_string(reader.dropped) + " string(s) holding U+0000");
    if (reader.tooDeep || reader.topHoldsNul || !reader.result) {
        setError(error, kCocoaErrorDomain, 3840,
                 reader.tooDeep ? "Invalid JSON: nested too deeply" : "Invalid JSON: a string holds U+0000");
        return std::nullopt;
    }
    return std::move(reader.result);
}

}  // namespace

std::optional<Value> parseJSON(std::string_view text, Error* error) { return parseJSONText(text, error, false); }

std::optional<Value> parseJSONKeepingNul(std::string_view text, Error* error) {
    return parseJSONText(text, error, true);
}

bool holdsNul(const Value& value) {
    if (value.isString()) return value.asString().find('\0') != std::string::npos;
    if (value.isArray())
        return std::any_of(value.asArray().begin(), value.asArray().end(), [](const Value& v) { return holdsNul(v); });
    if (value.isDictionary())
        return std::any_of(value.asDictionary().begin(), value.asDictionary().end(), [](const auto& entry) {
            return entry.first.find('\0') != std::string::npos || holdsNul(entry.second);
        });
    return false;
}

std::string toJSON(const Value& value, bool pretty) {
    // Invalid UTF-8 in a string becomes U+FFFD rather than failing the whole document.
    if (pretty) return toJson(value).dump(2, ' ', false, json::error_handler_t::replace);
    std::string out;
    CompactWriter(out).write(value);
    return out;
}

std::string toJSON(const Dictionary& dictionary, bool pretty) {
    if (pretty) return toJSON(Value(dictionary), true);
    std::string out;
    CompactWriter(out).write(dictionary);
    return out;
}

}  // namespace ns
