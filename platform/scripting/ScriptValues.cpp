/*
 * Moves values between scripts, C++ accessors and JSON. An accessor is found by its selector, and
 * the function type of its implementation picks the C++ type: getAs and setAs walk the Accessible
 * list until one matches, then box or unbox around the send. Command handlers are told apart by
 * signature too, among four fixed forms. A separate layer turns JSON into what an attribute's type
 * calls for and back, with dates as text. Failure is an empty optional or false with *error filled
 * in, so the error pointer must not be null; a null ns::Value is a successful answer.
 */
#include "platform/scripting/ScriptValues.h"

#include <cmath>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Json.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace scripting {

namespace {

// --- boxing: an accessor's C++ value as a Value -------------------------------------------------

ns::Value box(const ns::Value& v) { return v; }
ns::Value box(const std::string& v) { return ns::Value(v); }
ns::Value box(bool v) { return ns::Value(v); }
ns::Value box(int64_t v) { return ns::Value(v); }
ns::Value box(uint64_t v) { return ns::Value(v); }
ns::Value box(int v) { return ns::Value(v); }
ns::Value box(double v) { return ns::Value(v); }
ns::Value box(ns::Date v) { return ns::Value(v); }
ns::Value box(const ns::Array& v) { return ns::Value(v); }
// An empty optional becomes a null Value, so a getter with nothing to answer still succeeds in
// valueForKey, whose own nullopt means failure.
template <class T>
ns::Value box(const std::optional<T>& v) {
    return v ? box(*v) : ns::Value();
}
ns::Value box(const std::vector<std::string>& v) {
    ns::Array array;
    for (const auto& s : v) array.push_back(ns::Value(s));
    return ns::Value(std::move(array));
}

// --- unboxing: a Value for a setter's parameter; false when it does not fit ----------------------

bool unbox(const ns::Value& v, ns::Value* out) {
    *out = v;
    return true;
}
// Null counts as the empty text. A number is refused, not written out as digits.
bool unbox(const ns::Value& v, std::string* out) {
    if (v.isNull()) return out->clear(), true;
    if (!v.isString()) return false;
    *out = v.asString();
    return true;
}
bool unbox(const ns::Value& v, bool* out) {
    if (!v.isNull() && !v.isNumber()) return false;
    *out = v.boolValue();
    return true;
}
template <class I>
bool unboxInteger(const ns::Value& v, I* out) {
    if (v.isNull()) return *out = 0, true;
    // A real is taken only when it is whole: 3.0 equals its floor and passes, 3.5 does not. NaN is
    // unequal to itself, so it is refused too.
    if (!v.isNumber() || (v.isReal() && v.asReal() != std::floor(v.asReal()))) return false;
    *out = static_cast<I>(v.integerValue());
    return true;
}
bool unbox(const ns::Value& v, int64_t* out) { return unboxInteger(v, out); }
bool unbox(const ns::Value& v, uint64_t* out) { return unboxInteger(v, out); }
bool unbox(const ns::Value& v, int* out) { return unboxInteger(v, out); }
bool unbox(const ns::Value& v, double* out) {
    if (v.isNull()) return *out = 0, true;
    if (!v.isNumber()) return false;
    *out = v.doubleValue();
    return true;
}
bool unbox(const ns::Value& v, ns::Date* out) {
    // A plain Date has no empty state, so null is refused here; a setter declared with
    // std::optional<ns::Date> gets nullopt for it.
    if (!v.isDate()) return false;
    *out = v.asDate();
    return true;
}
bool unbox(const ns::Value& v, ns::Array* out) {
    if (v.isNull()) return out->clear(), true;
    if (!v.isArray()) return false;
    *out = v.asArray();
    return true;
}
bool unbox(const ns::Value& v, std::vector<std::string>* out) {
    // A wrong element ends the loop with the earlier ones already in *out, so a caller must drop
    // *out on false, as setAs does with its local.
    out->clear();
    if (v.isNull()) return true;
    if (!v.isArray()) return false;
    for (const auto& element : v.asArray()) {
        if (!element.isString()) return false;
        out->push_back(element.asString());
    }
    return true;
}
template <class T>
bool unbox(const ns::Value& v, std::optional<T>* out) {
    // Null is handled before the inner type sees it, so an optional text becomes nullopt and not
    // an empty text, which is what the std::string overload would make of null.
    if (v.isNull()) return out->reset(), true;
    T inner{};
    if (!unbox(v, &inner)) return false;
    *out = std::move(inner);
    return true;
}

// An empty tag that carries a list of types for getAs and setAs to peel apart. A type added to
// Accessible needs a box and an unbox overload and must be default-constructible, since setAs
// starts from T{}.
template <class... T>
struct Types {};
using Accessible =
    Types<ns::Value, std::string, bool, int64_t, uint64_t, int, double, ns::Date, std::optional<ns::Date>,
          std::optional<std::string>, std::optional<int64_t>, std::vector<std::string>, ns::Array>;

// Compares the signature with the function type T() and recurses on the rest of the list. For a
// getter answering bool, ns::Value and std::string fail first and the third step sends. The send
// thus uses the very type the implementation was declared with.
template <class T, class... Rest>
std::optional<ns::Value> getAs(objc::Object* object, const std::string& key, const std::type_info& signature,
                               Types<T, Rest...>) {
    if (signature == typeid(T())) return box(objc::send<T>(object, key));
    if constexpr (sizeof...(Rest) > 0)
        return getAs(object, key, signature, Types<Rest...>{});
    else
        return std::nullopt;
}

// 1 set, 0 no such parameter type, -1 the value does not fit it.
template <class T, class... Rest>
int setAs(objc::Object* object, const ns::Value& value, const std::string& setter, const std::type_info& signature,
          Types<T, Rest...>) {
    // The match is exact: void(const std::string&) is another type than void(std::string), so a
    // setter with that signature ends as 0.
    if (signature == typeid(void(T))) {
        T converted{};
        // Conversion comes before the send, so a value that does not fit never reaches the setter.
        if (!unbox(value, &converted)) return -1;
        objc::send<void, T>(object, setter, std::move(converted));
        return 1;
    }
    if constexpr (sizeof...(Rest) > 0)
        return setAs(object, value, setter, signature, Types<Rest...>{});
    else
        return 0;
}

// The one lookup behind getters, setters and commands. A null object gives a null implementation,
// so callers report it like a missing method and need no check of their own.
objc::IMP implementation(objc::Object* object, const std::string& selector) {
    if (!object) return nullptr;
    return objc::class_getMethodImplementation(objc::object_getClass(object), objc::sel_registerName(selector));
}

std::string canNotMake(const ns::Value& json, const std::string& typeName) {
    return "Can\u2019t make " + ns::toJSON(json) + " into type " + typeName + ".";
}

// Used for writing dates and tried first when reading them, so the text a script reads can be set
// again unchanged in form.
constexpr const char* kDatePattern = "yyyy-MM-dd HH:mm:ss Z";

}  // namespace

std::string setterForKey(const std::string& key) {
    if (key.empty()) return "set:";
    std::string setter = "set" + key + ":";
    // Index 3 is the key's first character, right after "set". Only a to z is raised, without
    // regard to the locale: "name" gives "setName:", while "_name" gives "set_name:".
    if (setter[3] >= 'a' && setter[3] <= 'z') setter[3] = static_cast<char>(setter[3] - 'a' + 'A');
    return setter;
}

bool respondsToKey(objc::Object* object, const std::string& key) { return implementation(object, key) != nullptr; }

std::optional<ns::Value> valueForKey(objc::Object* object, const std::string& key, std::string* error) {
    objc::IMP imp = implementation(object, key);
    if (!imp) {
        *error = "the object has no value for the key \"" + key + "\"";
        return std::nullopt;
    }
    // Covers the getter's own exceptions: a ScriptError derives from std::runtime_error, so its
    // text lands in *error and does not unwind into the caller.
    try {
        auto value = getAs(object, key, imp->signature(), Accessible{});
        if (!value) *error = "the getter \"" + key + "\" answers a type that scripting does not know";
        return value;
    } catch (const std::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
}

bool setValueForKey(objc::Object* object, const ns::Value& value, const std::string& key, std::string* error) {
    const std::string setter = setterForKey(key);
    objc::IMP imp = implementation(object, setter);
    if (!imp) {
        *error = "the object has no setter for the key \"" + key + "\"";
        return false;
    }
    try {
        // The three results of setAs are kept apart so that *error can tell an unsupported
        // parameter type (0) from a value that does not fit (-1). Only 1 means the setter ran to
        // its end.
        const int done = setAs(object, value, setter, imp->signature(), Accessible{});
        if (done == 0) *error = "the setter \"" + setter + "\" takes a type that scripting does not know";
        if (done < 0) *error = "the setter \"" + setter + "\" cannot take " + ns::toJSON(value);
        return done > 0;
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
}

objc::Class ScriptCommand::cls() {
    // The function-local static registers the class on the first call only; later calls answer the
    // same class.
    static objc::Class c =
        objc::ClassBuilder("NSScriptCommand", "NSObject").instancesAre<ScriptCommand>().registerClass();
    return c;
}

std::optional<ns::Value> performCommand(objc::Object* receiver, const std::string& selector, const CommandRef& command,
                                        std::string* error) {
    objc::IMP imp = implementation(receiver, selector);
    if (!imp) {
        *error = "the object does not handle \"" + selector + "\"";
        return std::nullopt;
    }
    // The local keeps the command object through the send, and the handler gets a bare pointer to
    // it. The receiver is not null here, since the lookup above would have failed.
    auto scriptCommand = objc::createInstance<ScriptCommand>(ScriptCommand::cls());
    scriptCommand->description = command;
    scriptCommand->directParameter = receiver;
    const std::type_info& signature = imp->signature();
    try {
        if (signature == typeid(void(objc::Object*))) {
            objc::send<void, objc::Object*>(receiver, selector, scriptCommand.get());
            // A handler without a result answers a null Value, because nullopt would be read as
            // failure.
            return ns::Value();
        }
        if (signature == typeid(ns::Value(objc::Object*)))
            return objc::send<ns::Value, objc::Object*>(receiver, selector, scriptCommand.get());
        // Handlers that take ns::Value are sent a null one; the command's description reaches only
        // those that take an object.
        if (signature == typeid(void(ns::Value))) {
            objc::send<void, ns::Value>(receiver, selector, ns::Value());
            return ns::Value();
        }
        if (signature == typeid(ns::Value(ns::Value)))
            return objc::send<ns::Value, ns::Value>(receiver, selector, ns::Value());
    } catch (const std::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
    *error = "the handler \"" + selector + "\" has a form that scripting does not know";
    return std::nullopt;
}

std::string formatScriptDate(ns::Date date) { return ns::formatDate(date, kDatePattern); }

const char* const kScriptDateForms =
    "\"YYYY-MM-DD\" (local midnight), \"YYYY-MM-DD HH:MM:SS +HHMM\" or ISO 8601 \"YYYY-MM-DDTHH:MM:SSZ\" "
    "(seconds may carry \".SSS\", the zone may be \"+HH:MM\")";

// The patterns are tried in order and the first that parses wins. Keep them in step with
// kScriptDateForms, which tells users what is accepted.
std::optional<ns::Date> parseScriptDate(const std::string& text) {
    for (const char* pattern : {kDatePattern, "yyyy-MM-dd'T'HH:mm:ssXXX", "yyyy-MM-dd'T'HH:mm:ss.SSSXXX", "yyyy-MM-dd"})
        if (auto date = ns::parseDate(text, pattern)) return date;
    return std::nullopt;
}

std::string typeAcceptedValues(const ScriptTypeDescription& type) {
    // Only lists of text get a wording of their own; a list with another or no element type is
    // just "a list".
    if (type.isList())
        return type.elementType() && type.elementType()->appleEventCode() == "ctxt" ? "a list of texts" : "a list";
    const std::string& code = type.appleEventCode();
    // Codes are four characters long, so the trailing space in "ldt " belongs to the comparison.
    if (code == "ctxt") return "a text";
    if (code == "nmbr") return "a number";
    if (code == "long") return "an integer";
    if (code == "bool") return "true or false";
    if (code == "ldt ") return std::string("a date: ") + kScriptDateForms;
    return "a " + type.name();
}

std::optional<ns::Value> valueFromJSON(const ns::Value& json, const ScriptTypeDescription* type, std::string* error) {
    if (json.isNull() || !type) return json;
    const std::string typeName = type->name();
    if (type->isList()) {
        if (!json.isArray()) {
            *error = canNotMake(json, typeName);
            return std::nullopt;
        }
        ns::Array list;
        for (const auto& element : json.asArray()) {
            // An element that does not fit fails the whole list, as the host reports it.
            std::string elementError;
            // Null is stopped here because the recursive call would let it through. The text in
            // elementError is dropped: for ["a", 5] as a list of text the message quotes the whole
            // array, not the 5.
            auto converted =
                element.isNull() ? std::nullopt : valueFromJSON(element, type->elementType().get(), &elementError);
            if (!converted) {
                *error = canNotMake(json, typeName);
                return std::nullopt;
            }
            list.push_back(std::move(*converted));
        }
        return ns::Value(std::move(list));
    }
    const std::string& code = type->appleEventCode();
    // A code with no branch below leaves this true, so a value of such a type passes through
    // unchanged.
    bool fits = true;
    ns::Value converted = json;
    if (code == "ctxt") {
        fits = json.isString();
    } else if (code == "nmbr") {
        fits = json.isInteger() || json.isReal();
    } else if (code == "long") {
        fits = json.isInteger();
    } else if (code == "bool") {
        fits = json.isBool();
    } else if (code == "ldt ") {
        // Text that is no date and JSON that is no text both end as an empty date, and so share
        // one error.
        auto date = json.isString() ? parseScriptDate(json.asString()) : std::nullopt;
        fits = date.has_value();
        if (date) converted = ns::Value(*date);
    }
    if (!fits) {
        *error = canNotMake(json, typeName);
        if (code == "ldt ") *error += std::string(" A date is written ") + kScriptDateForms + ".";
        return std::nullopt;
    }
    return converted;
}

// The value alone decides the result: dates become text at any depth, and the type is merely
// handed down to the elements.
ns::Value jsonFromValue(const ns::Value& value, const ScriptTypeDescription* type) {
    if (value.isDate()) return ns::Value(formatScriptDate(value.asDate()));
    if (value.isArray()) {
        ns::Array list;
        for (const auto& element : value.asArray())
            list.push_back(jsonFromValue(element, type && type->isList() ? type->elementType().get() : nullptr));
        return ns::Value(std::move(list));
    }
    return value;
}

}  // namespace scripting
