/*
 * Holds the host's scripting vocabulary in memory and exposes it to runtime callers through
 * registered classes whose methods forward to the C++ members. Value types are attached to
 * attributes, attributes are gathered in class descriptions, and those join command descriptions
 * in one shared registry. A script term is resolved from the registry to a class description, then
 * to an attribute or a command's selector. The registry, class, attribute and command descriptions
 * each have their own mutex. Attributes and commands call the registry before taking their own
 * lock, so the registry's lock is not acquired inside theirs.
 */
#include "platform/scripting/ScriptSuiteRegistry.h"

#include <algorithm>

#include "platform/runtime/ClassBuilder.h"
#include "platform/scripting/ScriptValues.h"

namespace scripting {

// The four-iterator form of std::equal also compares lengths, so "text" and "texts" differ without
// a read past the end. Only A to Z are folded: 'T' (84) becomes 84 - 65 + 97 = 116, 't'. Other
// bytes must match exactly, whatever the locale.
bool sameTerm(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// ---------------------------------------------------------------------------------------------
// Value types.

objc::Class ScriptTypeDescription::cls() {
    // The function-local static registers the class once, on the first call, even when several
    // threads arrive together; later calls answer the same class. The other cls() functions rely
    // on this too.
    static objc::Class c = objc::ClassBuilder("NSScriptValueTypeDescription", "NSObject")
                               .instancesAre<ScriptTypeDescription>()
                               .method("name", [](ScriptTypeDescription* self) { return self->name(); })
                               .registerClass();
    return c;
}

objc::Class ScriptTypeDescription::listCls() {
    // Passing cls() as the superclass registers the base type class first. It also lets a list
    // answer "name" through the inherited method, which reaches the list branch of name().
    static objc::Class c =
        objc::ClassBuilder("NSScriptListTypeDescription", cls())
            .method("elementTypeDescription", [](ScriptTypeDescription* self) { return self->elementType(); })
            .registerClass();
    return c;
}

// Sets the fields on a plain value type, never a list, because the instance is created from cls().
// Lists come from makeOfClass.
TypeRef ScriptTypeDescription::make(const std::string& name, const std::string& code,
                                    const std::string& valueClassName) {
    auto type = objc::createInstance<ScriptTypeDescription>(cls());
    type->name_ = name;
    type->code_ = code;
    type->valueClassName_ = valueClassName;
    return type;
}

// Answers null for a name that exists in the runtime but lies outside the value type family, so an
// unrelated class is never instantiated as a ScriptTypeDescription. The new instance has empty
// fields; its name or element type must be set before it is registered under that name.
TypeRef ScriptTypeDescription::makeOfClass(const std::string& className) {
    listCls();  // both type classes exist before anyone looks them up
    objc::Class c = objc::objc_getClass(className);
    if (!c || !objc::class_isSubclassOf(c, cls())) return nullptr;
    return objc::createInstance<ScriptTypeDescription>(c);
}

// Decided by the runtime class of the instance, not by whether an element type is set, so a list
// without an element is still a list.
bool ScriptTypeDescription::isList() const { return objc::class_isSubclassOf(objc::object_getClass(this), listCls()); }

// A list's name is computed at each call and ignores name_. It recurses through the elements: a
// list of a list of "text" gives "list of list of text", and a list with no element gives "list of
// item".
std::string ScriptTypeDescription::name() const {
    if (isList()) return "list of " + (element_ ? element_->name() : std::string("item"));
    return name_;
}

// ---------------------------------------------------------------------------------------------
// Attributes.

objc::Class ScriptAttributeDescription::cls() {
    static objc::Class c = objc::ClassBuilder("NSScriptAttributeDescription", "NSObject")
                               .instancesAre<ScriptAttributeDescription>()
                               .method("key", [](ScriptAttributeDescription* self) { return self->key(); })
                               .method("setTypeDescription:forReconcilingToSuiteRegistry:",
                                       [](ScriptAttributeDescription* self, TypeRef type,
                                          ScriptSuiteRegistry* registry) { self->setTypeDescription(type, registry); })
                               .registerClass();
    return c;
}

AttributeRef ScriptAttributeDescription::make(const std::string& key, bool readOnly, const std::string& appleEventCode,
                                              const std::string& description, const std::string& name) {
    auto attribute = objc::createInstance<ScriptAttributeDescription>(cls());
    attribute->key_ = key;
    attribute->readOnly_ = readOnly;
    attribute->code_ = appleEventCode;
    attribute->description_ = description;
    attribute->name_ = name;
    return attribute;
}

// The registry may answer an earlier type of the same name, and that one is attached so that
// attributes share it. With a null registry the type is attached as given, and a null type
// detaches the current one. The registry is called before lock_ is taken, which keeps the two
// locks from nesting.
void ScriptAttributeDescription::setTypeDescription(const TypeRef& type, ScriptSuiteRegistry* registry) {
    TypeRef kept = type && registry ? registry->registerValueType(type) : type;
    std::lock_guard guard(lock_);
    type_ = kept;
}

// Returns a counted reference copied under the lock, so the caller's type stays alive if another
// thread attaches a different one.
TypeRef ScriptAttributeDescription::type() const {
    std::lock_guard guard(lock_);
    return type_;
}

// Text and rule change under one lock, so a reader never sees one without the other in place.
// Omitting the rule removes an earlier one.
void ScriptAttributeDescription::setAcceptedValues(std::string text, ValueRule rule) {
    std::lock_guard guard(lock_);
    accepted_ = std::move(text);
    rule_ = std::move(rule);
}

// The explicit text wins, then the words derived from the type, then "any value" for an attribute
// whose type is not attached yet.
std::string ScriptAttributeDescription::acceptedValues() const {
    std::lock_guard guard(lock_);
    if (!accepted_.empty()) return accepted_;
    return type_ ? typeAcceptedValues(*type_) : "any value";
}

bool ScriptAttributeDescription::checkValue(ns::Value& value, std::string* error) const {
    // The rule is copied and run after the lock is released. A rule that calls acceptedValues() on
    // this attribute to word its refusal would otherwise deadlock, since std::mutex is not
    // recursive. With no rule, value and error are left untouched.
    ValueRule rule;
    {
        std::lock_guard guard(lock_);
        rule = rule_;
    }
    return !rule || rule(value, error);
}

// ---------------------------------------------------------------------------------------------
// Classes.

namespace {
constexpr const char* kAttributesKey = "_attributeDescriptions";
constexpr const char* kCommandsKey = "_commandMethodSelectorsByName";
}  // namespace

// The parameter types of these lambdas are part of what a send must match, so changing one, such
// as key from std::string, makes existing callers fail with SignatureMismatch.
objc::Class ScriptClassDescription::cls() {
    static objc::Class c = objc::ClassBuilder("NSScriptClassDescription", "NSObject")
                               .instancesAre<ScriptClassDescription>()
                               .method("className", [](ScriptClassDescription* self) { return self->className(); })
                               .method("suiteName", [](ScriptClassDescription* self) { return self->suiteName(); })
                               .method("valueForKey:", [](ScriptClassDescription* self,
                                                          std::string key) { return self->valueForKey(key); })
                               .method("setValue:forKey:", [](ScriptClassDescription* self, ns::Value value,
                                                              std::string key) { self->setValueForKey(value, key); })
                               .registerClass();
    return c;
}

// Suite, class name and code are written here and not changed afterwards, which is why their
// accessors read them without the lock.
ClassRef ScriptClassDescription::make(const std::string& suiteName, const std::string& className,
                                      const std::string& appleEventCode) {
    auto description = objc::createInstance<ScriptClassDescription>(cls());
    description->suite_ = suiteName;
    description->className_ = className;
    description->code_ = appleEventCode;
    return description;
}

// Null is ignored, so the lookups can dereference each element unchecked. Duplicates are not
// rejected: the lookups answer the first match, so an attribute appended later under the same name
// is not found by that name.
void ScriptClassDescription::appendAttribute(const AttributeRef& attribute) {
    if (!attribute) return;
    std::lock_guard guard(lock_);
    attributes_.push_back(attribute);
}

// Answers a copy, so callers can iterate without the lock while another thread appends.
std::vector<AttributeRef> ScriptClassDescription::attributes() const {
    std::lock_guard guard(lock_);
    return attributes_;
}

AttributeRef ScriptClassDescription::attributeNamed(const std::string& term) const {
    std::lock_guard guard(lock_);
    for (const auto& attribute : attributes_)
        if (sameTerm(attribute->name(), term)) return attribute;
    return nullptr;
}

// Keys are compared exactly, unlike term names: "fontSize" does not match "fontsize".
AttributeRef ScriptClassDescription::attributeForKey(const std::string& key) const {
    std::lock_guard guard(lock_);
    for (const auto& attribute : attributes_)
        if (attribute->key() == key) return attribute;
    return nullptr;
}

// The map key is case-sensitive, so setting "Search" and then "search" stores two entries, while
// the same spelling overwrites its selector.
void ScriptClassDescription::setSelectorForCommand(const std::string& commandName, const std::string& selector) {
    std::lock_guard guard(lock_);
    commands_[commandName] = selector;
}

std::map<std::string, std::string> ScriptClassDescription::commandSelectors() const {
    std::lock_guard guard(lock_);
    return commands_;
}

// Scans instead of using map::find because the match ignores letter case. If both "Search" and
// "search" are stored, the first in map order answers, which is "Search".
std::string ScriptClassDescription::selectorForCommand(const std::string& commandName) const {
    std::lock_guard guard(lock_);
    for (const auto& [name, selector] : commands_)
        if (sameTerm(name, commandName)) return selector;
    return "";
}

// The array or dictionary is built afresh, so changing it does not affect this description until
// it is handed back through setValueForKey.
ns::Value ScriptClassDescription::valueForKey(const std::string& key) const {
    std::lock_guard guard(lock_);
    if (key == kAttributesKey) {
        ns::Array list;
        for (const auto& attribute : attributes_) list.push_back(ns::Value::object(attribute));
        return ns::Value(std::move(list));
    }
    if (key == kCommandsKey) {
        ns::Dictionary map;
        for (const auto& [name, selector] : commands_) map[name] = ns::Value(selector);
        return ns::Value(std::move(map));
    }
    return ns::Value();
}

// Replaces the whole list or map instead of merging, so a caller that adds one entry must pass the
// existing ones back with it. An empty array or dictionary clears the contents.
void ScriptClassDescription::setValueForKey(const ns::Value& value, const std::string& key) {
    if (key == kAttributesKey && value.isArray()) {
        std::vector<AttributeRef> list;
        for (const auto& element : value.asArray()) {
            auto attribute = element.asObject<ScriptAttributeDescription>();
            // The new list is still local here, so one wrong element leaves the stored attributes
            // as they were: two attributes followed by a string change nothing.
            if (!attribute) return;
            list.push_back(std::move(attribute));
        }
        std::lock_guard guard(lock_);
        attributes_ = std::move(list);
    } else if (key == kCommandsKey && value.isDictionary()) {
        std::map<std::string, std::string> map;
        for (const auto& [name, selector] : value.asDictionary()) {
            if (!selector.isString()) return;
            map[name] = selector.asString();
        }
        std::lock_guard guard(lock_);
        commands_ = std::move(map);
    }
}

// ---------------------------------------------------------------------------------------------
// Commands.

objc::Class ScriptCommandDescription::cls() {
    static objc::Class c =
        objc::ClassBuilder("NSScriptCommandDescription", "NSObject")
            .instancesAre<ScriptCommandDescription>()
            .method("commandName", [](ScriptCommandDescription* self) { return self->commandName(); })
            .method("_reconcileToSuiteRegistry:",
                    [](ScriptCommandDescription* self, ScriptSuiteRegistry* registry) {
                        return self->reconcileToSuiteRegistry(registry);
                    })
            .registerClass();
    return c;
}

// The command starts unreconciled; the argument type is kept as text until
// reconcileToSuiteRegistry looks it up.
CommandRef ScriptCommandDescription::make(const std::string& suiteName, const std::string& commandName,
                                          const ns::Dictionary& definition) {
    auto command = objc::createInstance<ScriptCommandDescription>(cls());
    auto text = [&](const std::string& key) {
        auto it = definition.find(key);
        return it == definition.end() ? std::string() : it->second.stringValue();
    };
    command->suite_ = suiteName;
    command->name_ = commandName;
    command->eventClass_ = text("AppleEventClassCode");
    command->eventCode_ = text("AppleEventCode");
    command->commandClass_ = text("CommandClass");
    if (auto it = definition.find("UnnamedArgument"); it != definition.end())
        command->argumentType_ = it->second["Type"].stringValue();
    return command;
}

// Value types are matched exactly but class names ignore letter case: with a type "text" and a
// class "document" registered, "Text" is not found and "Document" is. A null registry fails for a
// non-empty type. The result is stored again on each call, so a command that failed can be retried
// once its type is registered. The lookups finish before lock_ is taken.
bool ScriptCommandDescription::reconcileToSuiteRegistry(ScriptSuiteRegistry* registry) {
    bool found =
        argumentType_.empty() ||
        (registry && (registry->valueTypeNamed(argumentType_) || registry->classDescriptionNamed(argumentType_)));
    std::lock_guard guard(lock_);
    reconciled_ = found;
    return found;
}

bool ScriptCommandDescription::isReconciled() const {
    std::lock_guard guard(lock_);
    return reconciled_;
}

// ---------------------------------------------------------------------------------------------
// The registry.

objc::Class ScriptSuiteRegistry::cls() {
    static objc::Class c =
        objc::ClassBuilder("NSScriptSuiteRegistry", "NSObject")
            .instancesAre<ScriptSuiteRegistry>()
            .classMethod("sharedScriptSuiteRegistry", [](objc::Class) { return ScriptSuiteRegistry::shared(); })
            .method("registerCommandDescription:",
                    [](ScriptSuiteRegistry* self, CommandRef command) { self->registerCommandDescription(command); })
            .method("classDescriptionInSuite:named:",
                    [](ScriptSuiteRegistry* self, std::string suite, std::string name) {
                        return self->classDescription(suite, name);
                    })
            .registerClass();
    return c;
}

// The static is a plain pointer to a heap-allocated shared_ptr that is not deleted, so no
// destructor runs at exit and late callers still find the registry. Callers receive a borrowed
// pointer. The registry's cls() must not call shared() while registering, as that would re-enter
// this initialiser; its class method does so only when sent.
ScriptSuiteRegistry* ScriptSuiteRegistry::shared() {
    static std::shared_ptr<ScriptSuiteRegistry>* registry = [] {
        // The other description classes are registered with it, so a plug-in finds them by name.
        ScriptTypeDescription::listCls();
        ScriptAttributeDescription::cls();
        ScriptClassDescription::cls();
        ScriptCommandDescription::cls();
        return new std::shared_ptr<ScriptSuiteRegistry>(objc::createInstance<ScriptSuiteRegistry>(cls()));
    }();
    return registry->get();
}

void ScriptSuiteRegistry::registerClassDescription(const ClassRef& description) {
    if (!description) return;
    std::lock_guard guard(lock_);
    // The suite is recorded once, at its first class or command, which gives suiteNames() its
    // order.
    if (std::find(suites_.begin(), suites_.end(), description->suiteName()) == suites_.end())
        suites_.push_back(description->suiteName());
    for (auto& existing : classes_)
        if (existing->suiteName() == description->suiteName() && existing->className() == description->className()) {
            // Replacing in place keeps the position. With "window" in suites A and B, registering
            // A's again leaves it first, so classDescriptionNamed("window") still answers A's.
            // Holders of the old description keep it alive.
            existing = description;
            return;
        }
    classes_.push_back(description);
}

// Both names must match exactly here, while classDescriptionNamed ignores letter case and the
// suite.
ClassRef ScriptSuiteRegistry::classDescription(const std::string& suiteName, const std::string& className) const {
    std::lock_guard guard(lock_);
    for (const auto& description : classes_)
        if (description->suiteName() == suiteName && description->className() == className) return description;
    return nullptr;
}

ClassRef ScriptSuiteRegistry::classDescriptionNamed(const std::string& className) const {
    std::lock_guard guard(lock_);
    for (const auto& description : classes_)
        if (sameTerm(description->className(), className)) return description;
    return nullptr;
}

std::vector<std::string> ScriptSuiteRegistry::suiteNames() const {
    std::lock_guard guard(lock_);
    return suites_;
}

// Follows the same replace-in-place rule as class descriptions. It does not reconcile the command,
// so isReconciled() is unaffected by registering.
void ScriptSuiteRegistry::registerCommandDescription(const CommandRef& command) {
    if (!command) return;
    std::lock_guard guard(lock_);
    if (std::find(suites_.begin(), suites_.end(), command->suiteName()) == suites_.end())
        suites_.push_back(command->suiteName());
    for (auto& existing : commands_)
        if (existing->suiteName() == command->suiteName() && existing->commandName() == command->commandName()) {
            existing = command;
            return;
        }
    commands_.push_back(command);
}

CommandRef ScriptSuiteRegistry::commandDescription(const std::string& suiteName, const std::string& commandName) const {
    std::lock_guard guard(lock_);
    for (const auto& command : commands_)
        if (command->suiteName() == suiteName && command->commandName() == commandName) return command;
    return nullptr;
}

CommandRef ScriptSuiteRegistry::commandDescriptionNamed(const std::string& commandName) const {
    std::lock_guard guard(lock_);
    for (const auto& command : commands_)
        if (sameTerm(command->commandName(), commandName)) return command;
    return nullptr;
}

// Callers must go on with the returned type, not the one passed in: registering a second "text"
// with another code answers the first and drops the second. Names are compared exactly, and null
// is passed back without being stored.
TypeRef ScriptSuiteRegistry::registerValueType(const TypeRef& type) {
    if (!type) return type;
    const std::string name = type->name();
    std::lock_guard guard(lock_);
    for (const auto& existing : types_)
        if (existing->name() == name) return existing;
    types_.push_back(type);
    return type;
}

// Finds a list only if the list itself was registered, under its computed name such as "list of
// text"; registering a list does not register its element type.
TypeRef ScriptSuiteRegistry::valueTypeNamed(const std::string& name) const {
    std::lock_guard guard(lock_);
    for (const auto& type : types_)
        if (type->name() == name) return type;
    return nullptr;
}

// Drops only the registry's references. The shared instance and the runtime classes remain,
// attributes keep the types attached to them, and commands held elsewhere keep their reconciled
// state.
void ScriptSuiteRegistry::resetForTesting() {
    std::lock_guard guard(lock_);
    suites_.clear();
    classes_.clear();
    commands_.clear();
    types_.clear();
}

}  // namespace scripting
