// The plug-in's copy of the rules: read in place of the host's rules file, written each time the
// host writes its rules, with the active states and the host's junk and calendar rules apart.
#include "src/rules/MFMessageRouter_CV.h"

#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/CVThreadQueue.h"
#include "platform/mail/MCMessage.h"
#include "src/rules/MFMessageRule_CV.h"

namespace {

std::mutex gFlagLock;  // the rules-read flag's lock
bool gRulesRead = false;

void setRulesRead() {
    std::lock_guard guard(gFlagLock);
    gRulesRead = true;
}

bool flagged(const ns::Value& rule, const char* key) {
    if (!rule.isDictionary()) return false;
    auto it = rule.asDictionary().find(key);
    return it != rule.asDictionary().end() && it->second.boolValue();
}

std::optional<std::string> fileIn(const std::optional<std::string>& folder, const char* name) {
    if (!folder) return std::nullopt;
    return *folder + "/" + name;
}

// A rules file's list: a root dictionary's "rules", or a bare array whose first element is a rule.
std::optional<ns::Array> rulesOf(const std::string& path) {
    auto value = ns::readPropertyListFile(path);
    if (!value) return std::nullopt;
    if (value->isDictionary()) {
        auto it = value->asDictionary().find("rules");
        if (it != value->asDictionary().end() && it->second.isArray()) return it->second.asArray();
        return std::nullopt;
    }
    if (value->isArray() && !value->asArray().empty() && value->asArray().front().isDictionary() &&
        value->asArray().front().asDictionary().count("RuleId"))
        return value->asArray();
    return std::nullopt;
}

ns::Array readRules(objc::Class host) {
    std::optional<ns::Array> rules;
    auto& defaults = CVDefaults::sharedDefaults();
    const auto syncCopy = fileIn(CVquenbrySyncSettingsPathCreateIfNeeded(), kCVRulesFileName);
    if (defaults.integerForKey("settingsSyncMethod") == 2 && syncCopy && ns::fileExists(*syncCopy)) {
        CVLog("logRuleReadWrite", "reading rules from SyncFolder file: %s", syncCopy->c_str());
        rules = rulesOf(*syncCopy);
    }
    const auto file = fileIn(CVquenbryPathCreateIfNeeded(), kCVRulesFileName);
    if (!rules && file && ns::fileExists(*file)) {
        CVLog("logRuleReadWrite", "reading rules from regular file: %s", file->c_str());
        rules = rulesOf(*file);
    }
    if (!rules) return objc::send<ns::Array>(host, "CV_readRulesFromDisk");
    // The host's junk-mail and calendar-invitation rules live in its own unsynchronised file.
    objc::Class utilities = CVclassFromName("MFMessageRouterUtilities");
    if (utilities && objc::respondsToSelector(utilities, "unsyncedRulesPath")) {
        const std::string unsynced = objc::send<std::string>(utilities, "unsyncedRulesPath");
        if (auto value = unsynced.empty() ? std::nullopt : ns::readPropertyListFile(unsynced);
            value && value->isArray())
            for (const auto& rule : value->asArray())
                if (flagged(rule, "IsOneAndOnlyJunkRule") || flagged(rule, "IsOneAndOnlyICalRule"))
                    rules->push_back(rule);
    }
    ns::Dictionary states;
    if (auto folder = CVquenbryPathCreateIfNeeded())
        if (auto value = ns::readPropertyListFile(*folder + "/" + kCVRulesActiveStatesFileName);
            value && value->isDictionary())
            states = value->asDictionary();
    ns::Array out;
    for (auto rule : *rules) {
        if (rule.isDictionary()) {
            auto& d = *rule.mutableDictionary();
            auto id = d.find("RuleId");
            if (id != d.end() && id->second.isString())
                if (auto state = states.find(id->second.asString()); state != states.end()) d["Active"] = state->second;
        }
        out.push_back(std::move(rule));
    }
    return out;
}

ns::Dictionary hostRepresentation(objc::Class host) {
    if (objc::respondsToSelector(host, "_sortRuleDictionaryRepresentationsIncludingPII:"))
        return objc::send<ns::Dictionary>(host, "_sortRuleDictionaryRepresentationsIncludingPII:", true);
    return objc::send<ns::Dictionary>(host, "_sortRuleDictionaryRepresentations");
}

void writeRules(objc::Class host) {
    objc::send(host, "CV_synchronouslyWriteRulesToDisk");
    const auto folder = CVquenbryPathCreateIfNeeded();
    if (!folder) return;
    const std::string file = *folder + "/" + kCVRulesFileName;
    if (ns::fileExists(file)) {
        const std::string backup = file + ".backup";
        ns::removeItem(backup);
        ns::copyItem(file, backup);
    }
    ns::Dictionary representation = hostRepresentation(host);
    ns::Dictionary states;
    ns::Array kept;
    if (auto it = representation.find("rules"); it != representation.end() && it->second.isArray()) {
        for (auto rule : it->second.asArray()) {
            if (rule.isDictionary()) {
                auto& d = *rule.mutableDictionary();
                auto id = d.find("RuleId");
                auto active = d.find("Active");
                if (id != d.end() && id->second.isString() && active != d.end())
                    states[id->second.asString()] = active->second;
                d.erase("Active");
                if (flagged(rule, "IsOneAndOnlyICalRule") || flagged(rule, "IsOneAndOnlyJunkRule")) continue;
            }
            kept.push_back(std::move(rule));
        }
        it->second = ns::Value(std::move(kept));
    }
    ns::writePropertyListFile(file, ns::Value(representation));
    if (auto syncCopy = fileIn(CVquenbrySyncSettingsPathCreateIfNeeded(), kCVRulesFileName))
        ns::writePropertyListFile(*syncCopy, ns::Value(representation));
    ns::writePropertyListFile(*folder + "/" + kCVRulesActiveStatesFileName, ns::Value(states));
}

objc::Class gProvider = nullptr;
std::mutex gInstallLock;
CVProviderInstallation gInstallation;

objc::Class provider() {
    static objc::Class made =
        objc::ClassBuilder("MFMessageRouter_CV", CVSwizzle::cls())
            .classMethod("CV_readRulesFromDisk", [](objc::Class self) { return readRules(self); })
            .classMethod("CV_synchronouslyWriteRulesToDisk",
                         [](objc::Class self) { objc::send(self, "cv_synchronouslyWriteRulesToDiskAndSync:", true); })
            .classMethod("cv_synchronouslyWriteRulesToDiskAndSync:", [](objc::Class self, bool) { writeRules(self); })
            .classMethod("CV_setupSortRules",
                         [](objc::Class self) {
                             ns::Array rules = objc::send<ns::Array>(self, "CV_setupSortRules");
                             setRulesRead();
                             ns::DispatchQueue::main()->async(
                                 [] { ns::NotificationCenter::defaultCenter().post(kCorvaneRulesDidFinishLoading); });
                             return rules;
                         })
            .classMethod("CVrouteMessages:",
                         [](objc::Class self, mail::MessageList messages) {
                             // The thread's queues run also when the host's routing throws, so no
                             // staged tags are left behind.
                             struct AfterRouting {
                                 ~AfterRouting() {
                                     CVThreadQueue::saveChangesImmediately();
                                     CVThreadQueue::notifyOfChangesNow();
                                     CVThreadQueue::finalizeRuleActionsNow();
                                 }
                             } after;
                             objc::send(self, "CVrouteMessages:", messages);
                         })
            .classMethod("cvRulesHaveBeenRead", [](objc::Class) { return CVRulesHaveBeenRead(); })
            .classMethod("setRulesHaveBeenRead", [](objc::Class) { setRulesRead(); })
            .classMethod("sortRuleDictionaryRepresentationRemovingCorvane:",
                         [](objc::Class self, bool) { return hostRepresentation(self); })
            .protocol("MFMessageRouter_CV", {"+CV_readRulesFromDisk", "+CV_synchronouslyWriteRulesToDisk",
                                             "+CV_setupSortRules", "+CVrouteMessages:"})
            .registerClass();
    return made;
}

}  // namespace

void CVInstallMessageRouter() {
    std::lock_guard guard(gInstallLock);
    if (gInstallation.installed()) return;
    if (!gProvider) gProvider = provider();
    gInstallation.install(gProvider, CVclassFromName("MFMessageRouter"));
    CVInstallMessageRuleActions();
}

void CVUninstallMessageRouter() {
    std::lock_guard guard(gInstallLock);
    gInstallation.uninstall();
    CVUninstallMessageRuleActions();
}

bool CVRulesHaveBeenRead() {
    std::lock_guard guard(gFlagLock);
    return gRulesRead;
}
