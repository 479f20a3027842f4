/*
 * Reads, converts, compares and prints the variant behind a Value. The exact accessors test which
 * alternative is stored and otherwise answer with a default or a shared empty object. The lenient
 * conversions switch on the kind, then build on those accessors and on the leading-number parsers,
 * which work on plain character ranges. Equality and the debug text walk nested containers
 * recursively, so their cost and stack depth follow the nesting of the data.
 */
#include "platform/foundation/Value.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <limits>
#include <optional>

namespace ns {

namespace {

// One constant empty T per type, built on first use and kept until the process exits, so accessors
// returning a reference have something to refer to on a mismatch.
template <class T>
const T& emptyOf() {
    static const T empty{};
    return empty;
}

// Bounded by end rather than by a terminating zero, since a string_view need not have one.
const char* skipSpace(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
    return p;
}

// The limits are tested before the cast because converting an out-of-range double to an integer is
// undefined. INT64_MAX is not representable as a double: the first literal rounds up to 2^63,
// hence >= and not >.
int64_t clampToInteger(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);  // truncates toward zero
}

std::string shortestReal(double d) {
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, d);
    // to_chars writes no terminating zero, so the length comes from result.ptr.
    return std::string(buf, result.ptr);
}

// "2001-01-01 00:00:00 +0000", the platform's date description.
std::string dateDescription(Date date) {
    // Floor, not truncation, keeps times before 1970 in the second they belong to: -0.5 becomes
    // -1, which prints as 23:59:59 on 1969-12-31.
    double unixSeconds = std::floor(date.toUnix());
    if (!std::isfinite(unixSeconds)) return "";
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "";
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

// Booleans and integers are compared as int64. Against a real, the real is converted to an integer
// and not the reverse, as a double cannot hold every int64: 9007199254740993 would round to
// 9007199254740992.0 and wrongly match it.
bool numbersEqual(const Value& a, const Value& b) {
    auto integral = [](const Value& v) -> std::optional<int64_t> {
        if (v.isBool()) return v.asBool() ? 1 : 0;
        if (v.isInteger()) return v.asInteger();
        return std::nullopt;
    };
    auto ia = integral(a), ib = integral(b);
    if (ia && ib) return *ia == *ib;
    if (!ia && !ib) return a.asReal() == b.asReal();
    int64_t i = ia ? *ia : *ib;
    double d = ia ? b.asReal() : a.asReal();
    // Written as a negated range test so that NaN fails it too; past this line d is whole and fits
    // int64, which makes the cast exact.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::floor(d) != d) return false;
    return static_cast<int64_t>(d) == i;
}

void quoteInto(std::string& out, const std::string& s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    out += '"';
}

// Writes v at the current position in out; the caller has already indented the line. indent is the
// nesting level, four spaces each: pad aligns the closing bracket, innerPad the elements.
void describeInto(std::string& out, const Value& v, int indent) {
    const std::string pad(static_cast<size_t>(indent) * 4, ' ');
    const std::string innerPad(static_cast<size_t>(indent + 1) * 4, ' ');
    switch (v.kind()) {
        case Value::Kind::Null:
            out += "<null>";
            break;
        case Value::Kind::Bool:
        case Value::Kind::Integer:
        case Value::Kind::Real:
        case Value::Kind::Date:
            out += v.stringValue();
            break;
        case Value::Kind::String:
            quoteInto(out, v.asString());
            break;
        case Value::Kind::Data: {
            static const char* hex = "0123456789abcdef";
            out += '<';
            size_t n = 0;
            for (uint8_t byte : v.asData()) {
                // Groups of four bytes: the bytes 1 to 5 print as <01020304 05>.
                if (n && n % 4 == 0) out += ' ';
                out += hex[byte >> 4];
                out += hex[byte & 15];
                ++n;
            }
            out += '>';
            break;
        }
        case Value::Kind::Array: {
            out += "(\n";
            const auto& array = v.asArray();
            for (size_t i = 0; i < array.size(); ++i) {
                out += innerPad;
                describeInto(out, array[i], indent + 1);
                out += i + 1 < array.size() ? ",\n" : "\n";
            }
            out += pad + ")";
            break;
        }
        case Value::Kind::Dictionary: {
            out += "{\n";
            // The map iterates in key order, so equal key sets print in the same order however
            // they were filled.
            for (const auto& [key, value] : v.asDictionary()) {
                out += innerPad;
                quoteInto(out, key);
                out += " = ";
                describeInto(out, value, indent + 1);
                out += ";\n";
            }
            out += pad + "}";
            break;
        }
        case Value::Kind::Object:
            out += "<object>";
            break;
    }
}

}  // namespace

int64_t leadingInteger(std::string_view s) {
    const char* end = s.data() + s.size();
    const char* p = skipSpace(s.data(), end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Accumulate as a negative number so INT64_MIN is representable.
    int64_t value = 0;
    const int64_t min = std::numeric_limits<int64_t>::min();
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // Tests before multiplying whether value * 10 - digit would pass min; division truncating
        // toward zero gives the exact bound. With value -922337203685477580, digit 8 has that same
        // bound and yields INT64_MIN, while digit 9 has the bound -922337203685477579 and clamps.
        if (value < (min + digit) / 10) {
            return negative ? min : std::numeric_limits<int64_t>::max();
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The text 9223372036854775808 without a minus reaches min exactly, and negating that would
    // overflow.
    return value == min ? std::numeric_limits<int64_t>::max() : -value;
}

double leadingDouble(std::string_view s) {
    const char* end = s.data() + s.size();
    const char* p = skipSpace(s.data(), end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // One sign only: from_chars would take a second "-" as the number's own.
    if (p < end && (*p == '+' || *p == '-')) return 0;
    double d = 0;
    // from_chars accepts neither leading space nor a plus sign, which is why both were consumed
    // above.
    auto result = std::from_chars(p, end, d, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves d untouched then; tell overflow from underflow by the exponent's sign.
        std::string text(p, result.ptr);
        // Overflow yields infinity and underflow a value at or near zero. The sign is applied
        // afterwards, so "-1e999" ends as -infinity.
        d = std::strtod(text.c_str(), nullptr);
    } else if (result.ec != std::errc()) {
        return 0;
    }
    return negative ? -d : d;
}

Value::Value(ns::Array a) : v_(Box<ns::Array>(std::move(a))) {}
Value::Value(ns::Dictionary d) : v_(Box<ns::Dictionary>(std::move(d))) {}

bool Value::asBool() const {
    auto* p = std::get_if<bool>(&v_);
    return p ? *p : false;
}

int64_t Value::asInteger() const {
    auto* p = std::get_if<int64_t>(&v_);
    return p ? *p : 0;
}

double Value::asReal() const {
    auto* p = std::get_if<double>(&v_);
    return p ? *p : 0.0;
}

const std::string& Value::asString() const {
    auto* p = std::get_if<std::string>(&v_);
    return p ? *p : emptyOf<std::string>();
}

ns::Date Value::asDate() const {
    auto* p = std::get_if<ns::Date>(&v_);
    return p ? *p : ns::Date{};
}

const ns::Data& Value::asData() const {
    auto* p = std::get_if<ns::Data>(&v_);
    return p ? *p : emptyOf<ns::Data>();
}

const ns::Array& Value::asArray() const {
    auto* p = std::get_if<Box<ns::Array>>(&v_);
    // The inner pointer is null once the container has been moved out; such a value still reports
    // its kind but reads as empty.
    return p && p->p ? *p->p : emptyOf<ns::Array>();
}

const ns::Dictionary& Value::asDictionary() const {
    auto* p = std::get_if<Box<ns::Dictionary>>(&v_);
    return p && p->p ? *p->p : emptyOf<ns::Dictionary>();
}

ns::Array* Value::mutableArray() {
    auto* p = std::get_if<Box<ns::Array>>(&v_);
    if (!p) return nullptr;
    // A moved-from value gets a fresh container here, so nullptr is returned solely for a kind
    // mismatch.
    if (!p->p) p->p = std::make_unique<ns::Array>();
    return p->p.get();
}

ns::Dictionary* Value::mutableDictionary() {
    auto* p = std::get_if<Box<ns::Dictionary>>(&v_);
    if (!p) return nullptr;
    if (!p->p) p->p = std::make_unique<ns::Dictionary>();
    return p->p.get();
}

bool Value::boolValue() const {
    switch (kind()) {
        case Kind::Bool:
            return asBool();
        case Kind::Integer:
            return asInteger() != 0;
        case Kind::Real:
            // NaN differs from 0.0 and so reads as true, although integerValue() gives 0 for it.
            return asReal() != 0.0;
        case Kind::String: {
            const std::string& s = asString();
            const char* end = s.data() + s.size();
            const char* p = skipSpace(s.data(), end);
            if (p < end && (*p == '+' || *p == '-')) ++p;
            while (p < end && *p == '0') ++p;
            // Text made up of just a sign and zeros, or nothing at all, is false; "-007" stops at
            // the 7 and is true.
            if (p == end) return false;
            return *p == 'Y' || *p == 'y' || *p == 'T' || *p == 't' || (*p >= '1' && *p <= '9');
        }
        default:
            return false;
    }
}

int64_t Value::integerValue() const {
    switch (kind()) {
        case Kind::Bool:
            return asBool() ? 1 : 0;
        case Kind::Integer:
            return asInteger();
        case Kind::Real:
            return clampToInteger(asReal());
        case Kind::String:
            return leadingInteger(asString());
        default:
            return 0;
    }
}

double Value::doubleValue() const {
    switch (kind()) {
        case Kind::Bool:
            return asBool() ? 1.0 : 0.0;
        case Kind::Integer:
            // Rounds to the nearest double for magnitudes above 2^53.
            return static_cast<double>(asInteger());
        case Kind::Real:
            return asReal();
        case Kind::String:
            return leadingDouble(asString());
        default:
            return 0.0;
    }
}

std::string Value::stringValue() const {
    switch (kind()) {
        case Kind::Bool:
            return asBool() ? "1" : "0";
        case Kind::Integer:
            return std::to_string(asInteger());
        case Kind::Real:
            // A whole real loses its fraction: 1.0 gives "1", the same text as the integer 1.
            return shortestReal(asReal());
        case Kind::String:
            return asString();
        case Kind::Date:
            return dateDescription(asDate());
        default:
            return "";
    }
}

const Value& Value::operator[](const std::string& key) const {
    const auto& dict = asDictionary();
    auto it = dict.find(key);
    // The reference points into this value's dictionary, or to the shared null, so it must not
    // outlive a change that removes the entry. Chained lookups work through missing keys, as
    // looking up in null gives null again.
    return it == dict.end() ? emptyOf<Value>() : it->second;
}

size_t Value::count() const {
    if (isArray()) return asArray().size();
    if (isDictionary()) return asDictionary().size();
    return 0;
}

bool operator==(const Value& a, const Value& b) {
    // Must come before the kind check, which would reject 1 against 1.0.
    if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::String:
            return a.asString() == b.asString();
        case Value::Kind::Date:
            return a.asDate() == b.asDate();
        case Value::Kind::Data:
            return a.asData() == b.asData();
        case Value::Kind::Array:
            // The container's own comparison calls this operator for its elements, so the number
            // rule holds at depth: an array of 1 equals an array of 1.0.
            return a.asArray() == b.asArray();
        case Value::Kind::Dictionary:
            return a.asDictionary() == b.asDictionary();
        case Value::Kind::Object: {
            auto* ra = std::get_if<Value::ObjectRef>(&a.v_);
            auto* rb = std::get_if<Value::ObjectRef>(&b.v_);
            // Both pointers are non-null here, the kinds having matched above.
            return ra->ptr == rb->ptr;
        }
        default:
            return false;  // numbers handled above
    }
}

// Unlike stringValue(), a string comes out quoted and escaped even at the top level.
std::string Value::description() const {
    std::string out;
    describeInto(out, *this, 0);
    return out;
}

}  // namespace ns
