#pragma once
// The host's scripting model: a suite registry holding class descriptions (each with its attribute
// list and its command map), command descriptions and value types. A script's term is found by
// its name in a class description; its key then serves key-value access on the scripted object
// (KeyValueAccess.h), and a command's selector is sent to it.
//
// The descriptions are runtime objects, so a plug-in reaches them as it would the real ones:
//   "NSScriptSuiteRegistry"          +sharedScriptSuiteRegistry, -registerCommandDescription:
//   "NSScriptClassDescription"       -valueForKey: / -setValue:forKey: with the private keys
//                                    "_attributeDescriptions" (array of attribute descriptions) and
//                                    "_commandMethodSelectorsByName" (command name → selector text)
//   "NSScriptAttributeDescription"   -setTypeDescription:forReconcilingToSuiteRegistry:
//   "NSScriptValueTypeDescription"   a named type with its Apple-event code and value class
//   "NSScriptListTypeDescription"    (a subclass) a list of an element type
//   "NSScriptCommandDescription"     made from a dictionary; -_reconcileToSuiteRegistry:
// Term names match without regard to ASCII letter case, as script terms do. Thread safe: the
// registry and each class description guard their own state.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

namespace scripting {

class ScriptSuiteRegistry;

class ScriptTypeDescription : public objc::Object {
public:
    static objc::Class cls();      // "NSScriptValueTypeDescription"
    static objc::Class listCls();  // "NSScriptListTypeDescription"
    explicit ScriptTypeDescription(objc::Class c) : Object(c) {}

    // A value type: name "text", code "ctxt", value class "NSString".
    static std::shared_ptr<ScriptTypeDescription> make(const std::string& name, const std::string& code,
                                                       const std::string& valueClassName);
    // Makes an instance of whichever type class (looked up by name); null for an unknown class.
    static std::shared_ptr<ScriptTypeDescription> makeOfClass(const std::string& className);

    void setName(std::string name) { name_ = std::move(name); }
    void setAppleEventCode(std::string code) { code_ = std::move(code); }
    void setValueClassName(std::string name) { valueClassName_ = std::move(name); }
    void setElementType(std::shared_ptr<ScriptTypeDescription> element) { element_ = std::move(element); }

    // A list's name is "list of <element name>".
    std::string name() const;
    const std::string& appleEventCode() const { return code_; }
    const std::string& valueClassName() const { return valueClassName_; }
    bool isList() const;
    const std::shared_ptr<ScriptTypeDescription>& elementType() const { return element_; }

private:
    std::string name_, code_, valueClassName_;
    std::shared_ptr<ScriptTypeDescription> element_;
};
using TypeRef = std::shared_ptr<ScriptTypeDescription>;

class ScriptAttributeDescription : public objc::Object {
public:
    static objc::Class cls();  // "NSScriptAttributeDescription"
    explicit ScriptAttributeDescription(objc::Class c) : Object(c) {}

    // An attribute without its type yet (attach one with setTypeDescription).
    static std::shared_ptr<ScriptAttributeDescription> make(const std::string& key, bool readOnly,
                                                            const std::string& appleEventCode,
                                                            const std::string& description, const std::string& name);

    // "setTypeDescription:forReconcilingToSuiteRegistry:": attaches the type; the registry keeps
    // the first type of each name, and an attribute whose type the registry already knows by that
    // name gets the registered one.
    void setTypeDescription(const TypeRef& type, ScriptSuiteRegistry* registry);

    const std::string& key() const { return key_; }
    const std::string& name() const { return name_; }
    const std::string& appleEventCode() const { return code_; }
    const std::string& description() const { return description_; }
    bool isReadOnly() const { return readOnly_; }
    TypeRef type() const;

    // What a term takes beyond its type: the accepted values in words (shown by help and named by
    // every refusal) and a rule that refuses a value of the type, with a text naming them, or
    // puts it in the form the setter stores (2.0 as 2). Without a rule every value of the type is
    // taken; without a text the type's own words are shown.
    using ValueRule = std::function<bool(ns::Value& value, std::string* error)>;
    void setAcceptedValues(std::string text, ValueRule rule = {});
    std::string acceptedValues() const;
    // True when the value (already of the attribute's type) may be set; it may be normalised.
    bool checkValue(ns::Value& value, std::string* error) const;

private:
    std::string key_, code_, description_, name_;
    bool readOnly_ = false;
    mutable std::mutex lock_;
    TypeRef type_;
    std::string accepted_;
    ValueRule rule_;
};
using AttributeRef = std::shared_ptr<ScriptAttributeDescription>;

class ScriptClassDescription : public objc::Object {
public:
    static objc::Class cls();  // "NSScriptClassDescription"
    explicit ScriptClassDescription(objc::Class c) : Object(c) {}

    static std::shared_ptr<ScriptClassDescription> make(const std::string& suiteName, const std::string& className,
                                                        const std::string& appleEventCode);

    const std::string& suiteName() const { return suite_; }
    const std::string& className() const { return className_; }
    const std::string& appleEventCode() const { return code_; }

    void appendAttribute(const AttributeRef& attribute);
    std::vector<AttributeRef> attributes() const;
    // The attribute whose term name matches (letter case aside), else null.
    AttributeRef attributeNamed(const std::string& term) const;
    AttributeRef attributeForKey(const std::string& key) const;

    void setSelectorForCommand(const std::string& commandName, const std::string& selector);
    std::map<std::string, std::string> commandSelectors() const;
    // The selector that handles the command (name matched as a term), or "".
    std::string selectorForCommand(const std::string& commandName) const;

    // Key-value access to the private keys (what "valueForKey:" and "setValue:forKey:" answer).
    // Any other key reads as null and is not stored; a value of the wrong shape stores nothing.
    ns::Value valueForKey(const std::string& key) const;
    void setValueForKey(const ns::Value& value, const std::string& key);

private:
    std::string suite_, className_, code_;
    mutable std::mutex lock_;
    std::vector<AttributeRef> attributes_;
    std::map<std::string, std::string> commands_;
};
using ClassRef = std::shared_ptr<ScriptClassDescription>;

class ScriptCommandDescription : public objc::Object {
public:
    static objc::Class cls();  // "NSScriptCommandDescription"
    explicit ScriptCommandDescription(objc::Class c) : Object(c) {}

    // From a definition dictionary: "AppleEventClassCode", "AppleEventCode", "CommandClass",
    // "UnnamedArgument" {"Type": …}. Missing entries stay empty.
    static std::shared_ptr<ScriptCommandDescription> make(const std::string& suiteName, const std::string& commandName,
                                                          const ns::Dictionary& definition);

    // "_reconcileToSuiteRegistry:": resolves the unnamed argument's type against the registry's
    // value types and class names; answers whether it was found (an empty type counts as found).
    bool reconcileToSuiteRegistry(ScriptSuiteRegistry* registry);

    const std::string& suiteName() const { return suite_; }
    const std::string& commandName() const { return name_; }
    const std::string& appleEventClassCode() const { return eventClass_; }
    const std::string& appleEventCode() const { return eventCode_; }
    const std::string& commandClassName() const { return commandClass_; }
    const std::string& unnamedArgumentType() const { return argumentType_; }
    bool isReconciled() const;

private:
    std::string suite_, name_, eventClass_, eventCode_, commandClass_, argumentType_;
    mutable std::mutex lock_;
    bool reconciled_ = false;
};
using CommandRef = std::shared_ptr<ScriptCommandDescription>;

class ScriptSuiteRegistry : public objc::Object {
public:
    static objc::Class cls();  // "NSScriptSuiteRegistry"
    explicit ScriptSuiteRegistry(objc::Class c) : Object(c) {}

    // "+sharedScriptSuiteRegistry": made on first use, kept for the process.
    static ScriptSuiteRegistry* shared();

    // Adds a class description; a second one of the same suite and name replaces the first.
    void registerClassDescription(const ClassRef& description);
    ClassRef classDescription(const std::string& suiteName, const std::string& className) const;
    // The first registered class description with that name, in any suite.
    ClassRef classDescriptionNamed(const std::string& className) const;
    std::vector<std::string> suiteNames() const;  // in registration order

    // "registerCommandDescription:": adds or replaces the command of that suite and name.
    void registerCommandDescription(const CommandRef& command);
    CommandRef commandDescription(const std::string& suiteName, const std::string& commandName) const;
    // The first command whose name matches (letter case aside), in any suite.
    CommandRef commandDescriptionNamed(const std::string& commandName) const;

    // Value types by name; registering keeps the first of each name and answers the kept one.
    TypeRef registerValueType(const TypeRef& type);
    TypeRef valueTypeNamed(const std::string& name) const;

    // Forgets every suite, class, command and type.
    void resetForTesting();

private:
    mutable std::mutex lock_;
    std::vector<std::string> suites_;
    std::vector<ClassRef> classes_;
    std::vector<CommandRef> commands_;
    std::vector<TypeRef> types_;
};

// Whether two script terms are the same name (ASCII letter case aside).
bool sameTerm(const std::string& a, const std::string& b);

}  // namespace scripting
