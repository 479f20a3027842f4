#pragma once
// What the host's scripting does with a term once the registry has found it: key-value access on
// the scripted object, sending a command's handler, and turning a script's value into the
// attribute's type and back.
//
// Key-value access. The getter of key "k" is the method "k", the setter "setK:". As the platform's
// key-value coding boxes and unboxes by the accessor's declared types, these read the
// implementation's signature and convert: accessors may take or answer ns::Value, std::string,
// bool, int64_t, uint64_t, int, double, ns::Date, std::optional<ns::Date>, std::optional<std::string>,
// std::optional<int64_t>, std::vector<std::string> or ns::Array. A null value ("missing value")
// reaches a setter as null, an empty text, list or optional, or 0. An accessor refuses a value by
// throwing ScriptError; any exception an accessor throws becomes the command's error.
//
// Values in the control channel are JSON, converted by the attribute's type (its Apple-event code):
//   text ('ctxt')          JSON string
//   list of text           JSON array of strings
//   date ('ldt ')          text "yyyy-MM-dd HH:mm:ss Z" in the local zone when read; when set, that
//                          form, ISO 8601 ("2024-05-01T09:30:00Z", "2024-05-01T09:30:00.250+02:00")
//                          or a day "2024-05-01" (its local midnight)
//   number ('nmbr')        JSON number (not true/false)
//   integer ('long')       JSON integer
//   boolean ('bool')       true or false
// JSON null is "missing value" and passes to the setter for any type. Any other value is refused with
// the text the host's scripting gives: "Can’t make <value as JSON> into type <type name>.", for a
// date followed by the forms a date is written in.
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"
#include "platform/scripting/ScriptSuiteRegistry.h"

namespace scripting {

// Thrown by an accessor or handler to refuse a value or a command; its text is the error.
struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string setterForKey(const std::string& key);  // "corvaneKeywords" → "setCorvaneKeywords:"
bool respondsToKey(objc::Object* object, const std::string& key);

// nullopt with *error when the object has no getter, the getter's type is not one of the above,
// or the getter throws.
std::optional<ns::Value> valueForKey(objc::Object* object, const std::string& key, std::string* error);
// false with *error when there is no setter, the value does not fit the setter's type, or the
// setter throws (a refusing setter changes nothing).
bool setValueForKey(objc::Object* object, const ns::Value& value, const std::string& key, std::string* error);

// "NSScriptCommand": what a command handler receives.
class ScriptCommand : public objc::Object {
public:
    static objc::Class cls();
    explicit ScriptCommand(objc::Class c) : Object(c) {}
    CommandRef description;
    objc::Object* directParameter = nullptr;  // the receiver of the command
};

// Sends the handler selector to the receiver with a script command; answers the handler's result
// (null for none). Handlers take objc::Object* (the command) or ns::Value, and answer void or
// ns::Value. nullopt with *error when the receiver lacks the handler or the handler throws.
std::optional<ns::Value> performCommand(objc::Object* receiver, const std::string& selector, const CommandRef& command,
                                        std::string* error);

// The script's value (JSON) as the attribute's type; nullopt with the host's error text.
std::optional<ns::Value> valueFromJSON(const ns::Value& json, const ScriptTypeDescription* type, std::string* error);
// An attribute's value as JSON (dates as text).
ns::Value jsonFromValue(const ns::Value& value, const ScriptTypeDescription* type);

std::string formatScriptDate(ns::Date date);
std::optional<ns::Date> parseScriptDate(const std::string& text);
// The forms parseScriptDate reads, in words.
extern const char* const kScriptDateForms;

// What a value type takes, in words ("a text", "a list of texts", "a date: …").
std::string typeAcceptedValues(const ScriptTypeDescription& type);

}  // namespace scripting
