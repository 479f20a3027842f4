#include "src/bundle/CVScriptingTerms.h"

#include <string>

#include "platform/foundation/Value.h"
#include "platform/runtime/Send.h"
#include "platform/foundation/Json.h"
#include "platform/scripting/ScriptSuiteRegistry.h"
#include "platform/scripting/ScriptValues.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/tagdata/CVTagValueRules.h"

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

// A term's rule beyond its type: what it takes in words and, where the type takes more than the
// tag does, the check that refuses the rest before anything changes.
using Rule = bool (*)(ns::Value& value, std::string* error);

struct Term {
    const char* key;
    const char* code;
    TermType type;
    const char* name;
    const char* description;
    const char* accepted;
    Rule rule;
};

constexpr const char* kPriorityAccepted = "an integer from 1 (very low) to 5 (urgent), or null to clear it";

// A priority is one of the five levels; anything else would be stored and then read as no
// priority (0, 9) or kept as a level no list shows (2.7). A whole number written as 2.0 is 2.
bool priorityRule(ns::Value& value, std::string* error) {
    if (value.isNull()) return true;
    if (CVIsPriorityLevel(value)) {
        value = ns::Value(static_cast<int64_t>(value.doubleValue()));
        return true;
    }
    *error = std::string("\"corvane priority\" takes ") + kPriorityAccepted + "; " + ns::toJSON(value) + " is not one.";
    return false;
}

constexpr const char* kKeywordsAccepted = "a list of texts (the keywords); [] or null clears them";
constexpr const char* kProjectAccepted = "a text (the project); null clears it";
constexpr const char* kNoteAccepted = "a text (the note); null clears it";

// An empty or blank keyword, project or note would be dropped on the way to the tag record (the
// keyword list, say, stored without it): the reply would say ok for a change that never happened.
// A name with blanks around it, a line break or nothing visible would be stored where no search
// for the word a person sees finds it; a control character (a NUL) would cut the value short.
bool refuseFault(const ns::Value& text, const char* term, const char* accepted, const char* what, std::string* error) {
    if (!text.isString()) return true;
    const std::string fault =
        std::string(what) == "note" ? CVNoteFault(text.asString()) : CVNameFault(text.asString(), what);
    if (fault.empty()) return true;
    *error = std::string("\"") + term + "\" takes " + accepted + "; " + ns::toJSON(text) + " is " + fault + ".";
    return false;
}

// Taken keywords are stored composed, so that two a person cannot tell apart are one.
bool keywordsRule(ns::Value& value, std::string* error) {
    if (!value.isArray()) return true;
    ns::Array composed;
    for (const ns::Value& keyword : value.asArray()) {
        if (!refuseFault(keyword, "Corvane Keywords", kKeywordsAccepted, "keyword", error)) return false;
        composed.push_back(keyword.isString() ? ns::Value(CVComposedName(keyword.asString())) : keyword);
    }
    value = ns::Value(std::move(composed));
    return true;
}
// A project is stored composed as keywords are.
bool projectRule(ns::Value& value, std::string* error) {
    if (!refuseFault(value, "Corvane Project", kProjectAccepted, "project", error)) return false;
    if (value.isString()) value = ns::Value(CVComposedName(value.asString()));
    return true;
}
bool noteRule(ns::Value& value, std::string* error) {
    return refuseFault(value, "corvane note", kNoteAccepted, "note", error);
}
// A year the date picker cannot show nor the tag JSON's four-digit year write (1, 99999).
bool dueDateRule(ns::Value& value, std::string* error) {
    if (!value.isDate() || CVIsDateInRange(value.asDate())) return true;
    *error = std::string("\"corvane due date\" takes ") + kCVDateYears + ", or null to clear it; " +
             scripting::formatScriptDate(value.asDate()) + " is not one.";
    return false;
}

const Term kTerms[] = {
    {"corvaneKeywords", "cvkw", TermType::ListOfText, "Corvane Keywords", "The keywords for a message (Corvane)",
     kKeywordsAccepted, keywordsRule},
    {"corvaneProject", "cvpr", TermType::Text, "Corvane Project", "The  project for a message (Corvane)",
     kProjectAccepted, projectRule},
    {"corvaneDueDate", "cvdd", TermType::Date, "corvane due date", "The due date for a message (Corvane)", "",
     dueDateRule},
    {"corvaneAnnotation", "cvnt", TermType::Text, "corvane note", "The note for a message (Corvane)", kNoteAccepted,
     noteRule},
    {"corvanePriority", "cvpy", TermType::Number, "corvane priority", "The importance of a message (Corvane)",
     kPriorityAccepted, priorityRule},
};

// The date term's words follow the forms the host's scripting reads.
std::string acceptedValues(const Term& term) {
    if (term.type == TermType::Date)
        return std::string("a date in the years 1900 to 9999: ") + scripting::kScriptDateForms + "; null clears it";
    return term.accepted;
}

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
        attribute->setAcceptedValues(acceptedValues(term), term.rule);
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
