#pragma once
// ns::Value — the system's dynamically typed value, standing in for an `id` that holds a property-list
// object (string, number, date, data, array, dictionary), null, or a reference to a C++ object.
//
// Values are copied deeply (a copy never shares containers with the original), so a Value may be
// handed to another thread by copy. A single Value is not safe to change from two threads at once.
//
// Reading never throws: the exact accessors (asString(), asArray() …) return a shared empty value on a
// kind mismatch, and the lenient readings (boolValue(), integerValue() …) convert as Foundation does.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "platform/foundation/Date.h"

namespace ns {

class Value;

// Foundation's leading-number readings of a text (intValue, longLongValue, doubleValue): leading
// white space skipped, one optional sign, then the number; the rest is ignored. No number gives 0;
// integers out of range clamp to the int64 range ("99999999999999999999" → INT64_MAX), reals
// overflow to ±infinity. Value's integerValue and doubleValue read strings this way.
int64_t leadingInteger(std::string_view text);
double leadingDouble(std::string_view text);
using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

class Value {
public:
    enum class Kind { Null, Bool, Integer, Real, String, Date, Data, Array, Dictionary, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(unsigned i) : v_(int64_t{i}) {}
    Value(long i) : v_(int64_t{i}) {}
    Value(long long i) : v_(int64_t{i}) {}
    // Values above INT64_MAX keep their bit pattern: they read back negative, and
    // static_cast<uint64_t>(asInteger()) recovers them.
    Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(float d) : v_(double{d}) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(ns::Date d) : v_(d) {}
    Value(ns::Data d) : v_(std::move(d)) {}
    Value(ns::Array a);
    Value(ns::Dictionary d);
    // Any other pointer would silently become a bool; wrap objects with Value::object instead.
    Value(const void*) = delete;

    // A reference to a C++ object; asObject<T>() gives it back for the same T.
    template <class T>
    static Value object(std::shared_ptr<T> p) {
        Value v;
        if (p)
            v.v_ = ObjectRef{std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(p)),
                             std::type_index(typeid(std::remove_const_t<T>))};
        return v;
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    // Booleans count as numbers, as they do in Foundation.
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return kind() == Kind::String; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isData() const { return kind() == Kind::Data; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isObject() const { return kind() == Kind::Object; }

    // Exact accessors: the stored value, or false / 0 / empty on a kind mismatch.
    bool asBool() const;
    int64_t asInteger() const;
    double asReal() const;
    const std::string& asString() const;
    ns::Date asDate() const;
    const ns::Data& asData() const;
    const ns::Array& asArray() const;
    const ns::Dictionary& asDictionary() const;

    // In-place access to a container; nullptr when the value is not of that kind.
    ns::Array* mutableArray();
    ns::Dictionary* mutableDictionary();

    // The referenced object when it was stored as exactly T, else null.
    template <class T>
    std::shared_ptr<T> asObject() const {
        auto* ref = std::get_if<ObjectRef>(&v_);
        if (!ref || ref->type != std::type_index(typeid(std::remove_const_t<T>))) return nullptr;
        return std::static_pointer_cast<T>(ref->ptr);
    }

    // Lenient readings, as Foundation's boolValue / integerValue / doubleValue / stringValue.
    // Strings: leading whitespace is skipped. boolValue is true when, after an optional sign and any
    // zeros, the text starts with "Y", "y", "T", "t" or a digit 1-9 ("YES", "1", " 12", "-3"; "0.5" is
    // false). integerValue reads the leading integer ("12abc" → 12, clamped to the int64 range);
    // doubleValue the leading decimal number. Reals truncate toward zero (NaN → 0).
    // stringValue: strings as is, numbers in their shortest round-trip form ("1", "0.1", "1e+20";
    // booleans "1"/"0"), dates as "2001-01-01 00:00:00 +0000"; other kinds "".
    bool boolValue() const;
    int64_t integerValue() const;
    double doubleValue() const;
    std::string stringValue() const;

    // Dictionary lookup; a null Value when missing or when this is not a dictionary.
    const Value& operator[](const std::string& key) const;
    const Value& get(const std::string& key) const { return (*this)[key]; }
    // Number of elements of an array or dictionary, else 0.
    size_t count() const;

    // Deep equality. Numbers compare by value whatever their kind (1 == 1.0 == true); objects by identity.
    friend bool operator==(const Value& a, const Value& b);

    // Debug text in the old property-list style: {key = value; …}, (a, b), <0a1b>, "quoted strings".
    std::string description() const;

private:
    struct ObjectRef {
        std::shared_ptr<void> ptr;
        std::type_index type = std::type_index(typeid(void));
    };
    // Owns a container and copies it deeply, so Value can hold containers of itself.
    template <class T>
    struct Box {
        std::unique_ptr<T> p;
        Box() : p(std::make_unique<T>()) {}
        explicit Box(T t) : p(std::make_unique<T>(std::move(t))) {}
        // A moved-from Box holds no container; it reads and copies as empty.
        Box(const Box& o) : p(o.p ? std::make_unique<T>(*o.p) : std::make_unique<T>()) {}
        Box(Box&&) noexcept = default;
        Box& operator=(const Box& o) {
            if (this != &o) p = o.p ? std::make_unique<T>(*o.p) : std::make_unique<T>();
            return *this;
        }
        Box& operator=(Box&&) noexcept = default;
    };
    // Order matches Kind.
    std::variant<std::monostate, bool, int64_t, double, std::string, ns::Date, ns::Data, Box<ns::Array>,
                 Box<ns::Dictionary>, ObjectRef>
        v_;
};

inline bool operator!=(const Value& a, const Value& b) { return !(a == b); }

}  // namespace ns
