/*
 * Answers the control channel's "get", "set" and "do" by turning a command line into an object,
 * its class description and a term or command, and then calling the object's accessor or selector
 * through the scripting layer. The terms come from the shared ScriptSuiteRegistry, which the host
 * fills with its types and classes first and its message properties after that. A term whose key
 * the host did not record counts as a plug-in's: reads of it are watched for store failures, and
 * it is what messageTags gathers. The installed object lookups and the recorded keys share one
 * lock.
 */
#include "platform/mailhost/ScriptingCommands.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/Json.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/StoreReads.h"
#include "platform/mailhost/MailHost.h"
#include "platform/scripting/ScriptSuiteRegistry.h"
#include "platform/scripting/ScriptValues.h"

namespace mailhost {

namespace {

using scripting::ScriptSuiteRegistry;

constexpr const char* kMessageClass = "message";
constexpr const char* kOutgoingClass = "outgoing message";

// Guards gObjects and gHostPropertyKeys. Code here copies what it needs and lets go before calling
// a lookup or an accessor: the mutex is not recursive, so a callback that came back to
// scriptedObjects() under it would deadlock.
std::mutex gObjectsLock;
ScriptedObjects gObjects;
// The keys, not the term names, that addMessageProperty was given. get and messageTags take a
// message term whose key is absent here for a plug-in's.
std::set<std::string> gHostPropertyKeys;  // under gObjectsLock

std::shared_ptr<objc::Object> defaultMessage(uint64_t libraryID) {
    return mail::LibraryMessages::messageWithLibraryID(libraryID);
}

// Accessor names that differ from the term's key, by class.
const std::map<std::string, std::string>& keyAliases(const std::string& className) {
    // Static, because the function returns a reference: both maps have to outlive the call.
    static const std::map<std::string, std::string> none;
    static const std::map<std::string, std::string> outgoing{{"corvanePriority", "corvaneImportance"}};
    return className == kOutgoingClass ? outgoing : none;
}

// The key under which the object serves the attribute: its own key, else an alias it answers.
std::string accessorKey(objc::Object* object, const std::string& className, const std::string& key, bool setter) {
    // For a setter the test is on the setter's name, but what accessorKey returns is still the
    // plain key. So get and set may settle on different keys for one term, if the object answers
    // the getter under one and the setter under the other.
    auto responds = [&](const std::string& k) {
        return scripting::respondsToKey(object, setter ? scripting::setterForKey(k) : k);
    };
    if (responds(key)) return key;
    const auto& aliases = keyAliases(className);
    if (auto it = aliases.find(key); it != aliases.end() && responds(it->second)) return it->second;
    // Neither name is answered: the term's own key goes back, so the read or write that follows is
    // tried, and refused, under that key.
    return key;
}

// Finds only types already registered, so registerHostScriptSuites has to register its value types
// before anything asks for one here.
scripting::TypeRef hostType(const std::string& name) { return ScriptSuiteRegistry::shared()->valueTypeNamed(name); }

// The object a command names from token 2 on ("of message 5", "of outgoing message 1", or for do
// "message 5"); *next is the index after it.
struct Target {
    // Owns the object for the length of the command; the calls below borrow the raw pointer from
    // it.
    std::shared_ptr<objc::Object> object;
    scripting::ClassRef description;
    bool outgoing = false;
    int64_t number = 0;
    // "message 5": worded only for a refusal.
    std::string text() const {
        return std::string(outgoing ? kOutgoingClass : kMessageClass) + " " + std::to_string(number);
    }
};

// Reads the optional word outgoing, then message and a number. In get "subject" of outgoing
// message 2 it starts at 3, finds the number at 5 and sets *next to 6, which is also the size of a
// line with nothing after the target. On failure *error says why and *next may be unset.
std::optional<Target> target(const CommandLine& command, size_t at, size_t* next, std::string* error) {
    bool outgoing = false;
    if (at < command.size() && command[at].kind == CommandToken::Kind::Word && command[at].text == "outgoing") {
        outgoing = true;
        ++at;
    }
    if (!command.keyword(at, "message", error)) return std::nullopt;
    auto number = command.integer(at + 1, error);
    if (!number) return std::nullopt;
    *next = at + 2;
    Target found;
    found.outgoing = outgoing;
    found.number = *number;
    found.description = ScriptSuiteRegistry::shared()->classDescriptionNamed(outgoing ? kOutgoingClass : kMessageClass);
    if (outgoing) {
        std::function<std::shared_ptr<objc::Object>(int64_t)> lookup;
        {
            std::lock_guard guard(gObjectsLock);
            lookup = gObjects.outgoingMessage;
        }
        // Outgoing messages have no default lookup, unlike stored ones, so with none installed the
        // refusal is given here; calling an empty std::function would throw.
        if (!lookup) {
            *error = "no " + found.text() + ": no composer is open";
            return std::nullopt;
        }
        // The number goes on as it was typed, zero and negatives included; which numbers name a
        // composer is for the installed lookup to say.
        found.object = lookup(*number);
    } else if (*number >= 0) {
        // Only the lookup this line needs is taken from the installed ones.
        std::function<std::shared_ptr<objc::Object>(uint64_t)> lookup;
        {
            std::lock_guard guard(gObjectsLock);
            lookup = gObjects.message;
        }
        // A negative number does not get this far: it leaves the object null and is refused below
        // as, say, "no message -3", instead of being cast to a huge id.
        found.object = lookup ? lookup(static_cast<uint64_t>(*number)) : defaultMessage(static_cast<uint64_t>(*number));
    }
    if (!found.object) {
        *error = "no " + found.text();
        return std::nullopt;
    }
    if (!found.description) {
        *error =
            "the scripting registry has no class \"" + std::string(outgoing ? kOutgoingClass : kMessageClass) + "\"";
        return std::nullopt;
    }
    return found;
}

// "<term>" of <target>: the attribute, or an error that lists the class's terms.
scripting::AttributeRef attribute(const Target& target, const std::string& term, std::string* error) {
    // The term is matched by the attribute's name, while its accessor goes by the attribute's key;
    // the two can differ.
    auto found = target.description->attributeNamed(term);
    if (!found) {
        std::string known;
        for (const auto& attr : target.description->attributes())
            known += (known.empty() ? "" : ", ") + ns::toJSON(ns::Value(attr->name()));
        *error = "unknown property \"" + term + "\" of " + target.description->className() + "; known: " + known;
    }
    return found;
}

// A refusal of a value for a term, followed by what the term takes. The date forms that the type's
// refusal names are said once, in the term's words.
std::string refusal(const std::string& why, const std::string& term,
                    const scripting::ScriptAttributeDescription& attr) {
    const std::string accepted = attr.acceptedValues();
    std::string reason = why;
    const std::string forms = std::string(" A date is written ") + scripting::kScriptDateForms + ".";
    // The forms are cut from the reason only if the accepted values name them too; otherwise the
    // reason keeps the sole mention of them.
    if (const size_t at = reason.find(forms);
        at != std::string::npos && accepted.find(scripting::kScriptDateForms) != std::string::npos)
        reason.erase(at, forms.size());
    return reason + " \"" + term + "\" takes " + accepted + ".";
}

// "<term>" of <target>, the start of get and set: the term, the target and the next word's index.
struct TermOf {
    std::string term;
    Target target;
    size_t next = 0;
};
// Checks the line only as far as the target. What may follow differs: get wants nothing after it,
// set wants "to" and a value, so both go on from next.
std::optional<TermOf> termOf(const CommandLine& command, std::string* error) {
    auto term = command.string(1, error);
    if (!term || !command.keyword(2, "of", error)) return std::nullopt;
    size_t next = 0;
    auto found = target(command, 3, &next, error);
    if (!found) return std::nullopt;
    return TermOf{*term, std::move(*found), next};
}

CommandResult get(const CommandLine& command) {
    std::string error;
    auto parsed = termOf(command, &error);
    if (!parsed) return CommandResult::failure(error);
    const std::string* term = &parsed->term;
    const Target* found = &parsed->target;
    const size_t next = parsed->next;
    // rest(i) gives the text after token i, so next - 1, the target's number, yields just the
    // surplus words.
    if (command.size() != next) return CommandResult::failure("unexpected \"" + command.rest(next - 1) + "\"");
    auto attr = attribute(*found, *term, &error);
    if (!attr) return CommandResult::failure(error);
    const std::string key = accessorKey(found->object.get(), found->description->className(), attr->key(), false);
    // A plug-in's term answers from the plug-in's store: a read of it that failed, or a store that
    // cannot answer now, is the answer rather than a value with less in it.
    bool hostTerm = found->outgoing;  // a composer's draft is no stored message
    {
        std::lock_guard guard(gObjectsLock);
        hostTerm = hostTerm || gHostPropertyKeys.count(attr->key()) > 0;
    }
    // Stays empty for a host term, and refused() then finds nothing to report. For a plug-in's
    // term it is set up before the accessor runs, so that it spans the read.
    std::optional<mail::StoreReadWatch> watch;
    if (!hostTerm) watch.emplace();
    const auto refused = [&]() -> std::optional<std::string> {
        if (!watch) return std::nullopt;
        return watch->refusal();
    };
    // Asked before the read and again after it: the first answers without running the accessor,
    // the second drops a value whose read was refused on the way.
    if (auto why = refused())
        return CommandResult::failure("cannot get \"" + *term + "\" of " + found->text() + ": " + *why);
    auto value = scripting::valueForKey(found->object.get(), key, &error);
    if (!value) return CommandResult::failure("cannot get \"" + *term + "\" of " + found->text() + ": " + error);
    if (auto why = refused())
        return CommandResult::failure("cannot get \"" + *term + "\" of " + found->text() + ": " + *why);
    return CommandResult::success(scripting::jsonFromValue(*value, attr->type().get()));
}

// Every check comes before setValueForKey, so a line refused by one of them has changed nothing.
// The order also picks the message: text that is not JSON is reported as such even for a read-only
// term.
CommandResult set(const CommandLine& command) {
    std::string error;
    auto parsed = termOf(command, &error);
    if (!parsed) return CommandResult::failure(error);
    const std::string* term = &parsed->term;
    const Target* found = &parsed->target;
    const size_t next = parsed->next;
    if (!command.keyword(next, "to", &error)) return CommandResult::failure(error);
    // The value is taken as the raw text after "to", not as one token, so JSON with spaces such as
    // ["Work", "Home"] arrives whole.
    const std::string text = command.rest(next);
    if (text.empty()) return CommandResult::failure("no value after \"to\"");
    auto attr = attribute(*found, *term, &error);
    if (!attr) return CommandResult::failure(error);
    ns::Error jsonError;
    // Read whole: a text holding U+0000 left out would set another value (a keyword list read as
    // empty clears the keywords); the term's rule refuses such a text in its own words.
    auto json = ns::parseJSONKeepingNul(text, &jsonError);
    if (!json)
        return CommandResult::failure("the value " + text + " is not JSON (" + jsonError.message + "); \"" + *term +
                                      "\" takes " + attr->acceptedValues() +
                                      ". Write it as JSON: a text in double quotes (\"Work\"), a list in brackets "
                                      "([\"Work\", \"Home\"]).");
    if (attr->isReadOnly()) return CommandResult::failure("property \"" + *term + "\" is read-only");
    // The JSON is converted by the term's declared type first, since checkValue and the NUL test
    // below work on the converted value.
    auto value = scripting::valueFromJSON(*json, attr->type().get(), &error);
    if (!value) return CommandResult::failure(refusal(error, *term, *attr));
    // The term's own rule: a value of the right type that the term does not take changes nothing.
    if (!attr->checkValue(*value, &error)) return CommandResult::failure(error);
    // The parse kept any U+0000, so it is still there to be found. This comes after checkValue so
    // that a term with a rule of its own refuses first.
    if (ns::holdsNul(*value))
        return CommandResult::failure("\"" + *term + "\" takes no text holding U+0000 (NUL); \"" + *term + "\" takes " +
                                      attr->acceptedValues() + ".");
    const std::string key = accessorKey(found->object.get(), found->description->className(), attr->key(), true);
    if (!scripting::setValueForKey(found->object.get(), *value, key, &error))
        return CommandResult::failure("cannot set \"" + *term + "\" of " + found->text() + ": " + error);
    return CommandResult::success();
}

// The target starts right after the command's name, with no "of" between: in do "x" message 5 it
// begins at token 2 and next becomes 4.
CommandResult perform(const CommandLine& command) {
    std::string error;
    auto name = command.string(1, &error);
    if (!name) return CommandResult::failure(error);
    size_t next = 0;
    auto found = target(command, 2, &next, &error);
    if (!found) return CommandResult::failure(error);
    if (command.size() != next) return CommandResult::failure("unexpected \"" + command.rest(next - 1) + "\"");
    auto description = ScriptSuiteRegistry::shared()->commandDescriptionNamed(*name);
    if (!description) return CommandResult::failure("unknown command \"" + *name + "\"");
    // The registry may know the command while this class does not take it; an empty selector tells
    // that case from an unknown command.
    const std::string selector = found->description->selectorForCommand(*name);
    if (selector.empty())
        return CommandResult::failure(found->text() + " does not understand the \"" + *name + "\" message");
    auto result = scripting::performCommand(found->object.get(), selector, description, &error);
    if (!result) return CommandResult::failure("\"" + *name + "\" of " + found->text() + " failed: " + error);
    // No type is passed for the result, so unlike in get the JSON form rests on the value alone.
    return CommandResult::success(scripting::jsonFromValue(*result, nullptr));
}

}  // namespace

// Minor version 8 gives "Message", 9 and up "Mail Framework".
std::string messageSuiteName(int64_t osMinorVersion) { return osMinorVersion < 9 ? "Message" : "Mail Framework"; }

// Has to run before addMessageProperty, which appends its term to the message class only if that
// class is registered by then. Within it the value types go first, as the subject term looks up
// "text" by name.
void registerHostScriptSuites(int64_t osMinorVersion) {
    ScriptSuiteRegistry* registry = ScriptSuiteRegistry::shared();
    using scripting::ScriptTypeDescription;
    for (const auto& [name, code, valueClass] : {std::tuple{"text", "ctxt", "NSString"},
                                                 {"boolean", "bool", "NSNumber"},
                                                 {"integer", "long", "NSNumber"},
                                                 {"number", "nmbr", "NSNumber"},
                                                 {"date", "ldt ", "NSDate"}})
        registry->registerValueType(ScriptTypeDescription::make(name, code, valueClass));

    registry->registerClassDescription(
        scripting::ScriptClassDescription::make(messageSuiteName(osMinorVersion), kMessageClass, "mssg"));
    auto outgoing = scripting::ScriptClassDescription::make("Mail", kOutgoingClass, "bcke");
    auto subject =
        scripting::ScriptAttributeDescription::make("subject", false, "subj", "The subject of the message", "subject");
    subject->setTypeDescription(hostType("text"), registry);
    outgoing->appendAttribute(subject);
    registry->registerClassDescription(outgoing);
}

// Does two separate things: describes the term in the registry, and gives the message class
// accessors that call the host's functions. The key is recorded even if the class already had the
// accessors, so the term counts as the host's either way.
void addMessageProperty(const std::string& name, MessageProperty property) {
    ScriptSuiteRegistry* registry = ScriptSuiteRegistry::shared();
    const std::string key = property.key.empty() ? name : property.key;
    if (auto message = registry->classDescriptionNamed(kMessageClass)) {
        // A property without a set function becomes a read-only term, which set refuses before it
        // looks for a setter.
        auto attr = scripting::ScriptAttributeDescription::make(key, !property.set, property.code, name, name);
        attr->setTypeDescription(hostType(property.type), registry);
        if (!property.accepted.empty()) attr->setAcceptedValues(property.accepted);
        message->appendAttribute(attr);
    }
    {
        std::lock_guard guard(gObjectsLock);
        gHostPropertyKeys.insert(key);
    }
    // Accessors only where the message class has none: an inherited one keeps its callers' types.
    objc::Class cls = mail::MFLibraryMessage::cls();
    const std::string setter = scripting::setterForKey(key);
    // The function is captured by value because the accessor outlives the property passed in. It
    // is handed the message's library id, not the object.
    if (property.get && !objc::class_respondsToSelector(cls, objc::sel_registerName(key)))
        objc::class_addMethod(
            cls, objc::sel_registerName(key),
            objc::imp([get = property.get](mail::MFLibraryMessage* self) { return get(self->libraryID()); }), "@@:");
    if (property.set && !objc::class_respondsToSelector(cls, objc::sel_registerName(setter)))
        objc::class_addMethod(cls, objc::sel_registerName(setter),
                              objc::imp([set = property.set](mail::MFLibraryMessage* self, ns::Value value) {
                                  // The setter returns nothing, so a refusal can leave it only as
                                  // an exception carrying the error text.
                                  const CommandResult result = set(self->libraryID(), value);
                                  if (!result.ok) throw scripting::ScriptError(result.error);
                              }),
                              "v@:@");
}

ns::Value describeScriptTerms() {
    ScriptSuiteRegistry* registry = ScriptSuiteRegistry::shared();
    ns::Dictionary classes;
    for (const char* className : {kMessageClass, kOutgoingClass}) {
        auto description = registry->classDescriptionNamed(className);
        // A class that is not registered is left out of the answer rather than listed empty.
        if (!description) continue;
        ns::Array terms;
        for (const auto& attr : description->attributes()) {
            const auto type = attr->type();
            terms.push_back(ns::Value(ns::Dictionary{{"term", ns::Value(attr->name())},
                                                     {"type", ns::Value(type ? type->name() : std::string())},
                                                     {"access", ns::Value(attr->isReadOnly() ? "get" : "get, set")},
                                                     {"accepts", ns::Value(attr->acceptedValues())}}));
        }
        ns::Array commands;
        for (const auto& [command, selector] : description->commandSelectors()) commands.push_back(ns::Value(command));
        classes[className] =
            ns::Value(ns::Dictionary{{"properties", ns::Value(terms)}, {"commands", ns::Value(commands)}});
    }
    return ns::Value(classes);
}

// Gathers the plug-ins' terms that hold something, under their term names. A term that cannot be
// read is skipped and its error dropped, so one failing accessor does not cost the others; a null
// message gives an empty dictionary.
ns::Dictionary messageTags(objc::Object* message) {
    ns::Dictionary tags;
    auto description = ScriptSuiteRegistry::shared()->classDescriptionNamed(kMessageClass);
    if (!message || !description) return tags;
    std::set<std::string> hostKeys;
    {
        std::lock_guard guard(gObjectsLock);
        // Copied so that the accessors called in the loop run with the lock free.
        hostKeys = gHostPropertyKeys;
    }
    for (const auto& attr : description->attributes()) {
        if (hostKeys.count(attr->key())) continue;
        std::string error;
        auto value = scripting::valueForKey(message, attr->key(), &error);
        if (!value || value->isNull()) continue;
        // Only null, empty texts and empty lists count as nothing: a false or a 0 stays in the
        // tags.
        if ((value->isString() && value->asString().empty()) || (value->isArray() && value->asArray().empty()))
            continue;
        tags[attr->name()] = scripting::jsonFromValue(*value, attr->type().get());
    }
    return tags;
}

// The default message lookup is filled into the copy, not into gObjects. outgoingMessage may still
// be empty, so a caller has to test it.
ScriptedObjects scriptedObjects() {
    std::lock_guard guard(gObjectsLock);
    ScriptedObjects objects = gObjects;
    if (!objects.message) objects.message = defaultMessage;
    return objects;
}

// Returns what was installed before, so a caller can put it back later. An unset message lookup
// comes back unset, without the default that scriptedObjects() fills in.
ScriptedObjects setScriptedObjects(ScriptedObjects objects) {
    std::lock_guard guard(gObjectsLock);
    std::swap(gObjects, objects);
    return objects;
}

void addScriptingCommands(CommandRegistry& commands) {
    commands.add("get", "get \"<term>\" of [outgoing] message <id>", get);
    // A change is answered once it is committed: the plug-ins' stores hold it when "ok" goes out.
    auto committed = [](CommandResult (*change)(const CommandLine&)) {
        // Wraps each answer of the change, failures included. "do" is wrapped like "set" because a
        // command's selector may change stored data too; "get" is added bare.
        return [change](const CommandLine& command) { return change(command).onceCommitted(); };
    };
    commands.add("set", "set \"<term>\" of [outgoing] message <id> to <JSON value>", committed(set));
    commands.add("do", "do \"<command name>\" message <id>", committed(perform));
}

}  // namespace mailhost
