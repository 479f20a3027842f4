#include "src/bundle/CVScriptingTerms.h"

#include <string>

#include "platform/foundation/Value.h"
#include "platform/runtime/Send.h"
#include "platform/scripting/ScriptSuiteRegistry.h"
#include "src/foundation/bridging/CVVersions.h"

namespace {

using scripting::ScriptAttributeDescription;
using scripting::ScriptClassDescription;
using scripting::ScriptCommandDescription;
using scripting::ScriptSuiteRegistry;
using scripting::ScriptTypeDescription;
using scripting::TypeRef;

constexpr const char* kAttributesKey = "_attributeDescriptions";
constexpr const char* kCommandsKey = "_commandMethodSelectorsByName";

enum class TermType { Text, Date, Number, ListOfText };

struct Term {
    const char* key;
    const char* code;
    TermType type;
    const char* name;
    const char* description;
};

constexpr Term kTerms[] = {
    {"corvaneKeywords", "cvkw", TermType::ListOfText, "Corvane Keywords", "The keywords for a message (Corvane)"},
    {"corvaneProject", "cvpr", TermType::Text, "Corvane Project", "The  project for a message (Corvane)"},
    {"corvaneDueDate", "cvdd", TermType::Date, "corvane due date", "The due date for a message (Corvane)"},
    {"corvaneAnnotation", "cvnt", TermType::Text, "corvane note", "The note for a message (Corvane)"},
    {"corvanePriority", "cvpy", TermType::Number, "corvane priority", "The importance of a message (Corvane)"},
};

struct Command {
    const char* name;
    const char* code;
    const char* selector;
};

// "clear due date" is registered before "clear all tags"; the command map takes them the other way.
constexpr Command kClearAllTags{"clear all tags", "ctgs", "handleClearAllTags:"};
constexpr Command kClearDueDate{"clear due date", "ctkl", "handleClearTickleDate:"};

TypeRef makeType(TermType type) {
    switch (type) {
        case TermType::Text:
            return ScriptTypeDescription::make("text", "ctxt", "NSString");
        case TermType::Date:
            return ScriptTypeDescription::make("date", "ldt ", "NSDate");
        case TermType::Number:
            return ScriptTypeDescription::make("number", "nmbr", "NSNumber");
        case TermType::ListOfText: {
            TypeRef list = ScriptTypeDescription::makeOfClass("NSScriptListTypeDescription");
            if (list) list->setElementType(makeType(TermType::Text));
            return list;
        }
    }
    return nullptr;
}

// Steps 3 to 5 for one class description: its attributes, then the five terms after them.
void appendTerms(ScriptSuiteRegistry* registry, ScriptClassDescription* description) {
    if (!description) return;
    ns::Value attributes = objc::send<ns::Value>(description, "valueForKey:", std::string(kAttributesKey));
    ns::Array list = attributes.asArray();
    for (const Term& term : kTerms) {
        auto attribute = ScriptAttributeDescription::make(term.key, false, term.code, term.description, term.name);
        objc::send<void>(attribute, "setTypeDescription:forReconcilingToSuiteRegistry:", makeType(term.type), registry);
        list.push_back(ns::Value::object(attribute));
    }
    objc::send<void>(description, "setValue:forKey:", ns::Value(std::move(list)), std::string(kAttributesKey));
}

void registerCommand(ScriptSuiteRegistry* registry, const Command& command) {
    auto description = ScriptCommandDescription::make(
        "Mail", command.name,
        ns::Dictionary{{"AppleEventClassCode", ns::Value("emal")},
                       {"AppleEventCode", ns::Value(command.code)},
                       {"CommandClass", ns::Value("NSScriptCommand")},
                       {"UnnamedArgument", ns::Value(ns::Dictionary{{"Type", ns::Value("message")}})}});
    objc::send<bool>(description, "_reconcileToSuiteRegistry:", registry);
    objc::send<void>(registry, "registerCommandDescription:", description);
}

}  // namespace

void CVScriptingTerms::loadAppleScriptDescriptions() {
    ScriptSuiteRegistry* registry = ScriptSuiteRegistry::shared();
    const std::string messageSuite = CV_OSVersion() < 9 ? "Message" : "Mail Framework";
    auto message = registry->classDescription(messageSuite, "message");
    appendTerms(registry, message.get());
    appendTerms(registry, registry->classDescription("Mail", "outgoing message").get());

    if (message) {
        ns::Value commands = objc::send<ns::Value>(message.get(), "valueForKey:", std::string(kCommandsKey));
        ns::Dictionary map = commands.asDictionary();
        map[kClearAllTags.name] = ns::Value(kClearAllTags.selector);
        map[kClearDueDate.name] = ns::Value(kClearDueDate.selector);
        objc::send<void>(message.get(), "setValue:forKey:", ns::Value(std::move(map)), std::string(kCommandsKey));
    }
    registerCommand(registry, kClearDueDate);
    registerCommand(registry, kClearAllTags);
}
