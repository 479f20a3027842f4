/*
 * Answers the commands "remote", "account", "setting", "helper" and "settings sync". Apart from
 * "account", they find a plug-in class by name at run time, make sure it has the method wanted,
 * send to it and turn what comes back into a result. "account" reads the host's own account
 * objects, asking before each optional method whether the object has it. Arguments are checked
 * before anything is sent, so a command refused for its wording has changed nothing. The handlers
 * keep no state of their own between calls.
 */
#include "platform/mailhost/RemoteCommands.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/NearNames.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// Finds the class and makes sure the method can be sent to the class itself. A null result always
// comes with *error filled, so callers can pass that text on as their failure.
objc::Class pluginClass(const char* name, const char* selector, std::string* error) {
    objc::Class cls = objc::objc_getClass(name);
    // Class methods live on the metaclass, which is what object_getClass gives for a class; asking
    // cls itself would look for an instance method.
    if (!cls || !objc::class_respondsToSelector(objc::object_getClass(cls), objc::sel_registerName(selector))) {
        *error = std::string("no plug-in answers \"") + selector + "\" here (no \"" + name + "\")";
        return nullptr;
    }
    return cls;
}

// The library keeps a server account's mailboxes under local addresses ("local:///<folder>/<name>");
// the store a waiting write goes to is the account's server: "imap://user@host:port/<name>" (or
// "ews://…" for Exchange). Other addresses stay as they are.
std::string serverStoreURL(const std::string& url) {
    for (const auto& info : mail::MFMailAccount::accounts()) {
        if (info.kind != "IMAP" && info.kind != "Exchange") continue;
        const std::string prefix = mail::localMailboxURL(info.folder, "");
        if (info.folder.empty() || url.size() <= prefix.size() || url.compare(0, prefix.size(), prefix) != 0) continue;
        // A colon in the host means an IPv6 address, which a URL needs in brackets: "::1" becomes
        // "[::1]", so that its colons are not taken for the one before the port.
        const std::string host = info.host.find(':') != std::string::npos ? "[" + info.host + "]" : info.host;
        // Only the two kinds let through above get here, so whatever is not IMAP is Exchange.
        std::string store = info.kind == "IMAP" ? "imap://" : "ews://";
        if (!info.user.empty()) store += mail::percentEncode(info.user) + "@";
        store += host;
        if (info.port > 0) store += ":" + std::to_string(info.port);
        return store + "/" + url.substr(prefix.size());
    }
    return url;
}

// Rewrites the store addresses in the two lists of records and leaves the rest of the status as
// the plug-in gave it. A list that is absent or no array, and a record without a text "storeURL",
// is passed over.
ns::Dictionary withServerStores(ns::Dictionary status) {
    for (const char* list : {"updates", "deletions"}) {
        auto it = status.find(list);
        if (it == status.end() || !it->second.isArray()) continue;
        ns::Array records = it->second.asArray();
        for (auto& record : records)
            if (auto* fields = record.mutableDictionary())
                if (auto url = fields->find("storeURL"); url != fields->end() && url->second.isString())
                    url->second = ns::Value(serverStoreURL(url->second.asString()));
        // The loop changed a separate array, so it has to be put back for the new addresses to
        // reach the answer.
        it->second = ns::Value(std::move(records));
    }
    return status;
}

// The verb decides both the arguments and the type that comes back: "start" alone takes an account
// and answers with a text, "status" gives a dictionary, and the other two give a count. The type
// named in each send has to agree with the method it calls.
CommandResult remote(const CommandLine& command) {
    std::string error;
    if (command.size() < 2 || command[1].kind != CommandToken::Kind::Word)
        return CommandResult::failure(
            "usage: remote status | remote start [\"<account>\"] | remote disable | remote enable");
    const std::string verb = command[1].text;
    if (verb == "start") {
        std::string account;
        // rest(n) is the text after word n, so the message quotes just what follows the account's
        // name.
        if (command.size() > 3) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
        if (command.size() == 3) {
            auto name = command.string(2, &error);
            if (!name) return CommandResult::failure(error);
            account = *name;
        }
        objc::Class cls = pluginClass("RemoteTagUpdateController", "cvStartRemoteUpdateForAccount:", &error);
        if (!cls) return CommandResult::failure(error);
        // The answer is a reason for refusing; an empty one means that the run was accepted.
        const std::string refused = objc::send<std::string>(cls, "cvStartRemoteUpdateForAccount:", account);
        if (!refused.empty()) return CommandResult::failure(refused);
        return CommandResult::success();
    }
    if (command.size() != 2) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
    const char* selector = verb == "status"    ? "cvRemoteStatus"
                           : verb == "disable" ? "cvDisableUpdates"
                           : verb == "enable"  ? "cvEnableUpdates"
                                               : nullptr;
    // An unknown verb left the selector null, and it has to be turned away before the class
    // lookup, which builds its error text from the selector.
    if (!selector) return CommandResult::failure("unknown \"remote " + verb + "\": status, start, disable or enable");
    objc::Class cls = pluginClass("RemoteTagUpdateController", selector, &error);
    if (!cls) return CommandResult::failure(error);
    if (verb == "status")
        return CommandResult::success(ns::Value(withServerStores(objc::send<ns::Dictionary>(cls, selector))));
    // The holds count up with each disable and down with each enable: the answer says what that means.
    const int64_t holds = objc::send<int64_t>(cls, selector);
    // After two disables the answer reads: until 2 "remote enable"s. With one hold left it says
    // "one". At zero this text is not used.
    const std::string more = holds == 1 ? "one \"remote enable\"" : std::to_string(holds) + " \"remote enable\"s";
    return CommandResult::success(ns::Value(ns::Dictionary{
        {"holds", ns::Value(holds)},
        {"serverWrites", ns::Value(holds == 0 ? std::string("going: waiting tag writes go to their servers")
                                              : "held: no tag is written to a server until " + more)}}));
}

// Null stands both for an account without such a method and for one whose method gives no mailbox,
// so the key stays in the answer either way. The account itself must not be null.
ns::Value mailboxName(const ObjectRef& account, const char* selector) {
    if (!objc::respondsToSelector(account, selector)) return ns::Value();
    auto mailbox = objc::send<mail::MailboxRef>(account, selector);
    return mailbox ? ns::Value(mailbox->mailboxName()) : ns::Value();
}

// Three outcomes: true, false, or null where the question cannot be put. A null object is allowed,
// as an account may have no task manager.
ns::Value fact(const ObjectRef& object, const char* selector) {
    if (!object || !objc::respondsToSelector(object, selector)) return ns::Value();
    return ns::Value(objc::send<bool>(object, selector));
}

// Reads an account's facts, after switching it on or off if asked. The whole command is checked
// before the account is looked up, so a wrong word after "active" changes nothing.
CommandResult account(const HostLibrary& library, const CommandLine& command) {
    std::string error;
    auto name = command.string(1, &error);
    if (!name) return CommandResult::failure(error);
    // "account "<name>" active true|false": the account made active or inactive.
    std::optional<bool> active;
    if (command.size() > 2) {
        const std::string usage = "; it takes account \"<name>\" [active true|false]";
        if (command[2].kind != CommandToken::Kind::Word || command[2].text != "active")
            return CommandResult::failure("expected \"active\" after the account's name, not \"" + command[2].text +
                                          "\"" + usage);
        // The fourth word is read only if there is one. The check below then wants exactly four
        // words and a bare true or false: a quoted "true" is refused.
        const std::string value = command.size() >= 4 ? command[3].text : "";
        if (command.size() != 4 || command[3].kind != CommandToken::Kind::Word || (value != "true" && value != "false"))
            return CommandResult::failure((command.size() < 4
                                               ? std::string("\"active\" needs true or false")
                                               : "\"active\" takes true or false, not \"" + command.rest(2) + "\"") +
                                          usage);
        active = value == "true";
    }
    for (const auto& object : mail::MFMailAccount::mailAccounts()) {
        auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object);
        if (!account || account->info().name != *name) continue;
        // Set before info() is read, so that "isActive" in the answer tells the state after the
        // change.
        if (active) account->setActive(*active);
        const auto info = account->info();
        ns::Dictionary facts{{"name", ns::Value(info.name)},
                             {"kind", ns::Value(info.kind)},
                             {"class", ns::Value(objc::class_getName(objc::object_getClass(object.get())))},
                             {"host", ns::Value(info.host)},
                             {"isActive", ns::Value(info.active)}};
        facts["isOffline"] = fact(object, "isOffline");
        // The connection belongs to the account's task manager; without one, "isConnected" is null
        // rather than false.
        ObjectRef manager =
            objc::respondsToSelector(object, "taskManager") ? objc::send<ObjectRef>(object, "taskManager") : nullptr;
        facts["isConnected"] = fact(manager, "isConnected");
        facts["isGmailAccount"] = fact(object, "isGmailAccount");
        // Unlike the facts above, this key is left out altogether when the account has no such
        // method; an empty list means that it has one and named no capabilities.
        if (objc::respondsToSelector(object, "lastKnownCapabilities")) {
            ns::Array capabilities;
            for (const auto& c : objc::send<std::vector<std::string>>(object, "lastKnownCapabilities"))
                capabilities.push_back(ns::Value(c));
            facts["lastKnownCapabilities"] = ns::Value(capabilities);
        }
        for (const char* selector :
             {"cvIsGmailAccount", "supportsGMailLabels", "supportsAnnotate", "cvLogServerTraffic"})
            facts[selector] = fact(object, selector);
        facts["cvAllMailMailbox"] = mailboxName(object, "cvAllMailMailbox");
        facts["gmailReferenceMailbox"] = mailboxName(object, "gmailReferenceMailbox");
        if (objc::respondsToSelector(object, "gmailReferenceMailboxName")) {
            auto reference = objc::send<std::optional<std::string>>(object, "gmailReferenceMailboxName");
            // Null here means that the account has the method but gave no name; without the method
            // the key is missing.
            facts["gmailReferenceMailboxName"] = reference ? ns::Value(*reference) : ns::Value();
        }
        return CommandResult::success(ns::Value(facts));
    }
    // No account matched. From here on the failure is put together: the accounts there are, then
    // the entries left out, then whether the name is a folder of local mailboxes.
    std::vector<std::string> names;
    for (const auto& object : mail::MFMailAccount::mailAccounts())
        if (auto account = std::dynamic_pointer_cast<mail::MFMailAccount>(object))
            names.push_back(account->info().name);
    std::string listed = names.empty() ? "the host has no accounts" : "the accounts are " + quotedChoice(names, "and");
    // Entries of the accounts file that were not taken are said, with why: one of them may be the
    // account asked for.
    const auto leftOut = mail::MFMailAccount::accountsLeftOut();
    for (size_t i = 0; i < leftOut.size(); ++i)
        listed +=
            (i == 0 ? "; the accounts file (MailData/Accounts.plist) has entries left out (see the log): " : "; ") +
            leftOut[i];
    // A folder of local mailboxes takes new mail ("receive") as an account would, yet is none.
    for (const char* inbox : {"INBOX", "Inbox"})
        if (library.mailboxNamed(HostLibrary::mailboxURL(*name, inbox)))
            return CommandResult::failure("no account \"" + *name + "\": \"" + *name +
                                          "\" is a folder of local mailboxes (receive delivers into its " + inbox +
                                          "), not an account of the accounts file; " + listed);
    return CommandResult::failure("no account \"" + *name + "\"; " + listed);
}

// Why the plug-in would not read the value as set: a setting it does not read (kept beside the
// one meant, read by nobody) or a value of another kind than the setting takes. null removes a
// setting the plug-in reads, whatever its kind.
std::optional<std::string> settingRefusal(objc::Class cls, const std::string& key, const ns::Value& value) {
    // A plug-in that does not tell its kinds gets no check here, and the value goes on to the
    // later ones.
    if (!objc::respondsToSelector(cls, "cvSettingKinds")) return std::nullopt;
    const ns::Dictionary kinds = objc::send<ns::Dictionary>(cls, "cvSettingKinds");
    auto found = kinds.find(key);
    // Comes before the test for null, so removing a setting that the plug-in does not know is
    // refused too, which catches a misspelt name.
    if (found == kinds.end()) {
        std::vector<std::string> names;
        for (const auto& [name, kind] : kinds) names.push_back(name);
        const auto near = nearNames(key, names, 3);
        return "the plug-in reads no setting \"" + key + "\"" +
               (near.empty() ? "; a setting's name is as the plug-in's initial settings have it, letter case too"
                             : "; did you mean " + quotedChoice(near) + "?");
    }
    if (value.isNull()) return std::nullopt;
    // A list of names from a fixed set: each must be one of them.
    if (const ns::Value& names = found->second["list of"]; names.isArray()) {
        std::vector<std::string> taken;
        for (const auto& name : names.asArray()) taken.push_back(name.stringValue());
        const std::string takes = "the setting \"" + key + "\" takes a list of " + quotedChoice(taken);
        if (!value.isArray()) return takes + ", not " + ns::toJSON(value);
        // Each entry must match a name exactly, letter case included. An empty list passes, and so
        // does a name given twice: repeats are not looked for here.
        for (const auto& entry : value.asArray())
            if (!entry.isString() || std::find(taken.begin(), taken.end(), entry.asString()) == taken.end())
                return takes + "; " + ns::toJSON(entry) + " is not one";
        return std::nullopt;
    }
    const std::string kind = found->second.stringValue();
    // JSON may write a whole number as a real one: 3.0 counts as whole, 3.5 does not. A "positive
    // integer" also has to be at least 1, so 0 is refused.
    const bool whole = value.isInteger() || (value.isReal() && value.doubleValue() == std::trunc(value.doubleValue()));
    const bool fits = kind == "boolean"            ? value.isBool()
                      : kind == "integer"          ? whole
                      : kind == "positive integer" ? whole && value.doubleValue() >= 1
                      : kind == "number"           ? value.isInteger() || value.isReal()
                      : kind == "text"             ? value.isString()
                      : kind == "collection"       ? value.isArray() || value.isDictionary()
                                                   : true;
    // A kind not in the list above fits any value, so a plug-in may name a new kind without its
    // settings being refused. That is also why the last wording below can only concern
    // "collection".
    if (fits) return std::nullopt;
    const std::string takes = kind == "boolean"            ? "true or false"
                              : kind == "integer"          ? "a whole number"
                              : kind == "positive integer" ? "a whole number from 1 up"
                              : kind == "number"           ? "a number"
                              : kind == "text"             ? "a text in double quotes"
                                                           : "a list or a dictionary";
    return "the setting \"" + key + "\" takes " + takes + ", not " + ns::toJSON(value);
}

// Stores one setting once every check has passed: the JSON, the name and kind, the plug-in's own
// check of the value, and the state of its settings file. The order matters, since the send near
// the end is the one step that changes anything.
CommandResult setting(const CommandLine& command) {
    std::string error;
    auto key = command.string(1, &error);
    if (!key) return CommandResult::failure(error);
    if (key->empty()) return CommandResult::failure("the setting needs a name");
    if (!command.keyword(2, "to", &error)) return CommandResult::failure(error);
    // Everything after "to" is taken as one JSON text, so lists and dictionaries may hold spaces.
    const std::string text = command.rest(2);
    ns::Error jsonError;
    // Read whole: a text holding U+0000 left out would store another value than the one given.
    auto value = ns::parseJSONKeepingNul(text, &jsonError);
    if (!value) return CommandResult::failure("not a JSON value: " + jsonError.message);
    if (ns::holdsNul(*value))
        return CommandResult::failure("the value holds a text with U+0000 (NUL), which no setting takes");
    objc::Class cls = pluginClass("CVDefaults", "cvSetSetting:forKey:", &error);
    if (!cls) return CommandResult::failure(error);
    if (auto why = settingRefusal(cls, *key, *value)) return CommandResult::failure(*why);
    // The plug-in's own check of what the value may hold (a range, entries each once).
    if (!value->isNull() && objc::respondsToSelector(cls, "cvSettingValueFault:forKey:"))
        if (auto fault = objc::send<std::string>(cls, "cvSettingValueFault:forKey:", *value, *key); !fault.empty())
            return CommandResult::failure(fault);
    // Asked for null as well, since removing a setting also changes what is stored; any fault
    // stops the command before the send.
    if (objc::respondsToSelector(cls, "cvSettingsFileFault"))
        if (auto fault = objc::send<std::string>(cls, "cvSettingsFileFault"); !fault.empty())
            return CommandResult::failure(fault);
    objc::send(cls, "cvSetSetting:forKey:", *value, *key);
    return CommandResult::success(ns::Value(ns::Dictionary{{"key", ns::Value(*key)}, {"value", *value}}));
}

// "settings sync check|pull|push <ids…>": one run of the plug-in's settings synchronisation.
CommandResult settingsSync(const CommandLine& command) {
    // Maps the word typed to the one the plug-in's method is given. The same table decides which
    // words are accepted.
    static const std::map<std::string, std::string> kVerbs = {{"check", "CHECK"}, {"pull", "PULL"}, {"push", "PUSH"}};
    const std::string usage = "settings sync check|pull|push keywords|projects|inbox|smbs…";
    // Words 0 and 1 are "settings" and "sync", so the verb is word 2 and at least one file name
    // has to follow. Checking the table here is what lets at() below find its entry.
    if (command.size() < 4 || command[2].kind != CommandToken::Kind::Word || !kVerbs.count(command[2].text))
        return CommandResult::failure(usage);
    std::vector<std::string> identifiers;
    for (size_t i = 3; i < command.size(); ++i) {
        const std::string& identifier = command[i].text;
        // A single unknown name refuses the whole command before the plug-in is reached, so no run
        // is made for just some of the files. A name given twice is passed on twice.
        if (identifier != "keywords" && identifier != "projects" && identifier != "inbox" && identifier != "smbs")
            return CommandResult::failure("no synchronised file \"" + identifier + "\"; " + usage);
        identifiers.push_back(identifier);
    }
    std::string error;
    objc::Class cls = pluginClass("CVSettingSyncManager", "cvControlSync:files:", &error);
    if (!cls) return CommandResult::failure(error);
    ns::Value answer = objc::send<ns::Value>(cls, "cvControlSync:files:", kVerbs.at(command[2].text), identifiers);
    // The plug-in reports failure inside its answer, as a text under "error"; any other answer is
    // handed on whole as the result.
    if (answer["error"].isString()) return CommandResult::failure(answer["error"].asString());
    return CommandResult::success(answer);
}

// "helper": the plug-in starts its helper application again through the launcher script.
CommandResult helper(const CommandLine& command) {
    if (command.size() != 1) return CommandResult::failure("helper takes no arguments");
    std::string error;
    objc::Class cls = pluginClass("CVHelperLaunch", "cvRelaunchHelper", &error);
    if (!cls) return CommandResult::failure(error);
    ns::Value answer = objc::send<ns::Value>(cls, "cvRelaunchHelper");
    if (answer["error"].isString()) return CommandResult::failure(answer["error"].asString());
    return CommandResult::success(answer);
}

}  // namespace

// The "account" handler keeps a reference to the library, not a copy, so the library has to live
// as long as the command can be called.
void addRemoteCommands(const HostLibrary& library) {
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("remote", "remote status | remote start [\"<account>\"] | remote disable | remote enable", remote);
    commands.add("account", "account \"<name>\" [active true|false]",
                 [&library](const CommandLine& command) { return account(library, command); });
    // A "setting" command registered earlier keeps its place, so it matters which of the two is
    // added first.
    if (!commands.handler("setting")) commands.add("setting", "setting \"<key>\" to <JSON>", setting);
    commands.add("helper", "helper", helper);
    // Added as a form of "settings" picked out by the word "sync", not as a command of its own.
    commands.addForm("settings", "sync", "settings sync check|pull|push keywords|projects|inbox|smbs…", settingsSync);
}

}  // namespace mailhost
