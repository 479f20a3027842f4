/*
 * Holds the mail rules in use, together with three optional plug-in hooks, in process-wide
 * variables behind one mutex, and moves the rules between memory and two property lists. Loading
 * joins the two files into one array, which setRules then puts in use; writing takes a copy of
 * that array and splits it again by the junk and calendar flags. Plug-in hooks are copied out
 * under the lock and run after it is released.
 */
#include "platform/mail/MessageRouterRules.h"

#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MailApp.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

// Guards the four variables below. It is not recursive, so code holding it must not call rules(),
// setRules() or another function that locks it.
std::mutex gMessageRouterRulesLock;
ns::Array gRules;
MessageRouterRules::RuleCheck gRuleCheck;
MessageRouterRules::RuleActionTest gPluginActionTest;
MessageRouterRules::RuleKeySource gPluginRuleKeys;

// A missing file gives an empty list silently, while one that does not read as an array gives an
// empty list and a log line. The elements are not checked here, so callers must expect entries
// that are not dictionaries.
ns::Array readArray(const std::string& path) {
    if (path.empty() || !ns::fileExists(path)) return {};
    auto value = ns::readPropertyListFile(path);
    if (!value || !value->isArray()) {
        ns::SystemLog::log("mail", "rules", path + " is not a list of rules");
        return {};
    }
    return value->asArray();
}

// An entry that is not a dictionary, or lacks the key, counts as not flagged, so isUnsynced sends
// it to the synced file.
bool flagged(const ns::Value& rule, const char* key) {
    if (!rule.isDictionary()) return false;
    auto it = rule.asDictionary().find(key);
    return it != rule.asDictionary().end() && it->second.boolValue();
}

bool isUnsynced(const ns::Value& rule) {
    return flagged(rule, "IsOneAndOnlyJunkRule") || flagged(rule, "IsOneAndOnlyICalRule");
}

bool write(const std::string& path, const ns::Array& rules) {
    if (path.empty()) return false;
    ns::Error error;
    // The folder has to exist before the file is written; if creating it fails, the write is
    // skipped and the error logged is the folder's.
    if (ns::createDirectory(ns::deletingLastPathComponent(path), true, &error) &&
        ns::writePropertyListFile(path, ns::Value(rules), ns::PlistFormat::XML, &error))
        return true;
    ns::SystemLog::log("mail", "rules", "cannot write " + path + ": " + error.message);
    return false;
}

ns::Dictionary representation() {
    return {{"rules", ns::Value(MessageRouterRules::rules())}, {"version", ns::Value(1)}};
}

}  // namespace

namespace MessageRouterRules {

std::string rulesPath() {
    const std::string folder = LibraryDatabase::mailFolder();
    return folder.empty() ? "" : folder + "/MailData/SyncedRules.plist";
}

std::string unsyncedPath() {
    const std::string folder = LibraryDatabase::mailFolder();
    return folder.empty() ? "" : folder + "/MailData/UnsyncedRules.plist";
}

// Returns a copy, so callers can loop over it without the lock while another thread replaces the
// rules.
ns::Array rules() {
    std::lock_guard guard(gMessageRouterRulesLock);
    return gRules;
}

void setRules(ns::Array rules) {
    std::lock_guard guard(gMessageRouterRulesLock);
    gRules = std::move(rules);
}

void setRuleCheck(RuleCheck check) {
    std::lock_guard guard(gMessageRouterRulesLock);
    gRuleCheck = std::move(check);
}

void setPluginRuleKeys(RuleKeySource source) {
    std::lock_guard guard(gMessageRouterRulesLock);
    gPluginRuleKeys = std::move(source);
}

std::vector<std::string> pluginRuleKeys() {
    RuleKeySource source;
    {
        // The lock covers only the copy: a source that calls back into this namespace would
        // otherwise deadlock, and a replacement set meanwhile cannot destroy the one running.
        std::lock_guard guard(gMessageRouterRulesLock);
        source = gPluginRuleKeys;
    }
    return source ? source() : std::vector<std::string>{};
}

std::optional<std::string> checkRule(ns::Dictionary& rule) {
    RuleCheck check;
    {
        std::lock_guard guard(gMessageRouterRulesLock);
        check = gRuleCheck;
    }
    return check ? check(rule) : std::nullopt;
}

void setPluginActionTest(RuleActionTest test) {
    std::lock_guard guard(gMessageRouterRulesLock);
    gPluginActionTest = std::move(test);
}

std::vector<std::string> hostActionKeys() {
    return {"MarkRead", "MarkFlagged", "Color", "Mailbox", "CopyToMailbox", "Deletes", "StopEvaluatingRules"};
}

bool hasAction(const ns::Dictionary& rule) {
    for (const auto& key : hostActionKeys()) {
        auto it = rule.find(key);
        if (it == rule.end() || it->second.isNull()) continue;
        // A false "Deletes" or an empty "Mailbox" moves on to the next key; a non-empty "Mailbox"
        // string, or a "Color" that is neither a switch, a number nor a string, counts as an
        // action.
        const ns::Value& value = it->second;
        // A switch is on when true; a colour or a mailbox when given.
        if (value.isBool() || value.isNumber() ? value.boolValue() : !(value.isString() && value.asString().empty()))
            return true;
    }
    RuleActionTest test;
    {
        std::lock_guard guard(gMessageRouterRulesLock);
        test = gPluginActionTest;
    }
    return test && test(rule);
}

void addRouterMethods(objc::Class router) {
    using objc::addClassMethod;
    addClassMethod(router, "_readRulesFromDisk", [](objc::Class) {
        ns::Array rules = readArray(rulesPath());
        // Only flagged entries are taken from the unsynced file, and they land after the synced
        // ones. Rules in use as [junk, A, B] are therefore written as [A, B] and [junk], and read
        // back as [A, B, junk].
        for (auto& rule : readArray(unsyncedPath()))
            if (isUnsynced(rule)) rules.push_back(std::move(rule));
        return rules;
    });
    addClassMethod(router, "_setupSortRules", [](objc::Class self) {
        // Sent as a message rather than called directly, so a replaced reading method supplies the
        // rules.
        ns::Array rules = objc::send<ns::Array>(self, "_readRulesFromDisk");
        setRules(rules);
        return rules;
    });
    addClassMethod(router, "_synchronouslyWriteRulesToDisk", [](objc::Class) {
        ns::Array synced, unsynced;
        for (const auto& rule : rules()) (isUnsynced(rule) ? unsynced : synced).push_back(rule);
        const bool written = write(rulesPath(), synced);
        // The second write stands before the && so that it runs even when the first has failed.
        return write(unsyncedPath(), unsynced) && written;
    });
    addClassMethod(
        router, "_sortRuleDictionaryRepresentationsIncludingPII:", [](objc::Class, bool) { return representation(); });
    addClassMethod(router, "_sortRuleDictionaryRepresentations", [](objc::Class) { return representation(); });
    // The application's answer to rules changed elsewhere (a settings-sync pull): set them up again.
    objc::addMethod(MailApp::cls(), "_rulesChanged:", [](objc::Object*, objc::Object*) {
        objc::send<ns::Array>(MFMessageRouter::cls(), "_setupSortRules");
    });
    // A function-local static, so the class is registered once however often this function runs.
    static const objc::Class utilities =
        objc::ClassBuilder("MFMessageRouterUtilities", "NSObject")
            .classMethod("unsyncedRulesPath", [](objc::Class) { return unsyncedPath(); })
            .registerClass();
    (void)utilities;
}

}  // namespace MessageRouterRules

}  // namespace mail
