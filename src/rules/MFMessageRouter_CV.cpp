// The plug-in's copy of the rules: read in place of the host's rules file, written each time the
// host writes its rules, with the active states and the host's junk and calendar rules apart.
#include "src/rules/MFMessageRouter_CV.h"

#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "platform/application/Application.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageRouting.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/MFMessageRule_CV.h"
#include "src/tagdata/CVListFileCopies.h"
#include "src/tagdata/CVSettingSyncPush.h"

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

// A debug build's configuration: the support folder is the bug's debug folder, and only its rules
// file counts.
bool debugConfiguration() {
    if (!CVDefaults::useDebugConfigs()) return false;
    const auto bug = CVgitBugNumString();
    return bug && !bug->empty();
}

ns::Array readRules(objc::Class host) {
    std::optional<ns::Array> rules;
    auto& defaults = CVDefaults::sharedDefaults();
    const auto file = fileIn(CVquenbryPathCreateIfNeeded(), kCVRulesFileName);
    if (debugConfiguration()) {
        // Never the host's rules: a missing or other file is an empty list.
        if (auto value = file && ns::fileExists(*file) ? ns::readPropertyListFile(*file) : std::nullopt;
            value && value->isDictionary())
            if (auto it = value->asDictionary().find("rules");
                it != value->asDictionary().end() && it->second.isArray())
                rules = it->second.asArray();
        if (!rules) rules = ns::Array{};
    } else {
        const auto syncCopy = fileIn(CVquenbrySyncSettingsPathCreateIfNeeded(), kCVRulesFileName);
        if (defaults.integerForKey("settingsSyncMethod") == 2 && syncCopy && ns::fileExists(*syncCopy)) {
            CVLog("logRuleReadWrite", "reading rules from SyncFolder file: %s", syncCopy->c_str());
            rules = rulesOf(*syncCopy);
        }
        if (!rules && file && ns::fileExists(*file)) {
            CVLog("logRuleReadWrite", "reading rules from regular file: %s", file->c_str());
            rules = rulesOf(*file);
        }
        if (!rules) return objc::send<ns::Array>(host, "CV_readRulesFromDisk");
    }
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

// The host's own representation of its rules, with personal data when asked (hosts from 10.10.3 on
// take the argument).
ns::Dictionary hostRepresentation(objc::Class host, bool includingPII) {
    if (objc::respondsToSelector(host, "CV_sortRuleDictionaryRepresentationsIncludingPII:"))
        return objc::send<ns::Dictionary>(host, "CV_sortRuleDictionaryRepresentationsIncludingPII:", includingPII);
    if (objc::respondsToSelector(host, "CV_sortRuleDictionaryRepresentations"))
        return objc::send<ns::Dictionary>(host, "CV_sortRuleDictionaryRepresentations");
    return {};
}

// A rule that tests or sets tags: one of its criteria is a tag criterion, or it has tag actions.
bool isTagRule(const ns::Value& rule) {
    if (!rule.isDictionary()) return false;
    const ns::Dictionary& d = rule.asDictionary();
    if (auto criteria = d.find("Criteria"); criteria != d.end() && criteria->second.isArray())
        for (const auto& form : criteria->second.asArray())
            if (MFCriterion_CV::isCorvaneCriterion(mail::MFCriterion::criterionWithDictionary(form))) return true;
    auto made = objc::send<std::shared_ptr<mail::MFMessageRule>>(mail::MFMessageRule::cls(),
                                                                 "ruleWithDictionaryRepresentation:", d);
    return made && CVRuleActions::hasCorvaneActions(objc::send<ns::Dictionary>(made, "_otherInfo"));
}

// The host's representation; removing, the rules that test or set tags left out (the host is
// asked twice, so the answer shares nothing with the copy that was examined).
ns::Dictionary representationRemovingCorvane(objc::Class host, bool removing, bool includingPII) {
    ns::Dictionary examined = hostRepresentation(host, includingPII);
    if (!removing) return examined;
    ns::Dictionary kept = hostRepresentation(host, includingPII);
    const ns::Value& examinedRules = examined["rules"];
    const ns::Value& keptRules = kept["rules"];
    ns::Array rules;
    if (examinedRules.isArray() && keptRules.isArray())
        for (size_t i = 0; i < examinedRules.asArray().size() && i < keptRules.asArray().size(); ++i)
            if (!isTagRule(examinedRules.asArray()[i])) rules.push_back(keptRules.asArray()[i]);
    ns::Dictionary out{{"rules", ns::Value(std::move(rules))}};
    if (auto version = kept.find("version"); version != kept.end()) out["version"] = version->second;
    return out;
}

// False when the rules did not reach the host's files or the plug-in's rules file (each failure
// logged); the backup, the settings-sync copy and the active states are the plug-in's extras.
bool writeRules(objc::Class host, bool push) {
    if (!CVuserLibraryPath()) return objc::send<bool>(host, "CV_synchronouslyWriteRulesToDisk");
    const bool debug = debugConfiguration();
    bool written = debug || objc::send<bool>(host, "CV_synchronouslyWriteRulesToDisk");
    const auto folder = CVquenbryPathCreateIfNeeded();
    if (!folder) return false;
    const std::string file = *folder + "/" + kCVRulesFileName;
    // The backup replaces the old one whole, so a crash never leaves half a backup.
    if (auto bytes = ns::readRegularFile(file, {.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = true}))
        ns::replaceFile(file + ".backup", *bytes);
    ns::Dictionary representation =
        objc::send<ns::Dictionary>(host, "sortRuleDictionaryRepresentationRemovingCorvane:", false);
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
    ns::Error error;
    if (!ns::writePropertyListFile(file, ns::Value(representation), ns::PlistFormat::XML, &error)) {
        CVLogAlways("cannot write the rules file %s: %s", file.c_str(), error.message.c_str());
        written = false;
    }
    if (auto syncCopy = fileIn(CVquenbrySyncSettingsPathCreateIfNeeded(), kCVRulesFileName))
        ns::writePropertyListFile(*syncCopy, ns::Value(representation));
    auto& defaults = CVDefaults::sharedDefaults();
    if (push && defaults.integerForKey("settingsSyncMethod") == 2 && !defaults.stringForKey("syncFolderPath").empty())
        CVSettingSyncPushFiles({"inbox"}, CVListFileCopies::logPushFinished);
    ns::writePropertyListFile(*folder + "/" + kCVRulesActiveStatesFileName, ns::Value(states));
    return written;
}

// A pull replaced the rules file: the host reads its rules again, then the rules editor and the
// counts hear that the rules are loaded.
void settingsFileWasUpdated() {
    ns::DispatchQueue::main()->async([] {
        objc::Object* app = ns::NSApp();
        if (app && objc::respondsToSelector(app, "_rulesChanged:"))
            objc::send(app, "_rulesChanged:", static_cast<objc::Object*>(nullptr));
        ns::NotificationCenter::defaultCenter().post(kCorvaneRulesDidFinishLoading);
    });
}

using RuleList = std::vector<std::shared_ptr<mail::MFMessageRule>>;

// A server message the host holds only in its cache has no tag row to load: while its tag record
// is empty, the tags its headers carry become its record, so the rules test the tags it has.
void fillCachedMessageTagsFromHeaders(const mail::MessageRef& m) {
    objc::Class cached = CVclassFromName("IMAPMessageWithCache");
    if (!m || !cached || !objc::class_isSubclassOf(objc::object_getClass(m.get()), cached)) return;
    for (const char* selector :
         {"corvaneDictionary", "cvHeaders", "dictionaryForCorvaneXHeaders:", "setCorvaneDataFromDictionary:"})
        if (!objc::respondsToSelector(m, selector)) return;
    if (!objc::send<ns::Dictionary>(m, "corvaneDictionary").empty()) return;
    auto headers = objc::send<std::shared_ptr<mail::MCMessageHeaders>>(m, "cvHeaders");
    if (!headers) return;
    auto tags = objc::send<std::optional<ns::Dictionary>>(m, "dictionaryForCorvaneXHeaders:", headers);
    if (tags && !tags->empty()) objc::send(m, "setCorvaneDataFromDictionary:", *tags);
}
constexpr const char* kSharedPut =
    "_CV_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:";

objc::Class gProvider = nullptr;
std::mutex gMFMessageRouterInstallLock;
CVProviderInstallation gInstallation;

// The tag records of a routed batch are read from the database in one load before the rules test
// its messages: read one at a time, every message's first tag look-up waits for a load of its own.
void loadRecordsOfBatch(const mail::MessageList& messages) {
    mail::MessageList stored;
    stored.reserve(messages.size());
    for (const auto& message : messages)
        if (dynamic_cast<mail::MFLibraryMessage*>(message.get())) stored.push_back(message);
    if (stored.size() > 1) CVDataLibrary::loadTagsForMessages(stored);
}

struct AfterRouting {
    ~AfterRouting() {
        CVThreadQueue::saveChangesImmediately();
        CVThreadQueue::notifyOfChangesNow();
        // Finalising saves each message's record at once; the batch's saves share their writes
        // rather than taking a write operation and a transaction per message.
        CVDBCore::GatheredSaves gathered;
        CVThreadQueue::finalizeRuleActionsNow();
    }
};

objc::Class provider() {
    static objc::Class made =
        objc::ClassBuilder("MFMessageRouter_CV", CVSwizzle::cls())
            .classMethod("CV_readRulesFromDisk", [](objc::Class self) { return readRules(self); })
            .classMethod("CV_synchronouslyWriteRulesToDisk",
                         [](objc::Class self) {
                             return objc::send<bool>(self, "cv_synchronouslyWriteRulesToDiskAndSync:", true);
                         })
            .classMethod("cv_synchronouslyWriteRulesToDiskAndSync:",
                         [](objc::Class self, bool push) { return writeRules(self, push); })
            .classMethod("CV_setupSortRules",
                         [](objc::Class self) {
                             ns::Array rules = objc::send<ns::Array>(self, "CV_setupSortRules");
                             setRulesRead();
                             ns::DispatchQueue::main()->async(
                                 [] { ns::NotificationCenter::defaultCenter().post(kCorvaneRulesDidFinishLoading); });
                             return rules;
                         })
            // After the host's routing (either release's form), the routing thread's queues run at
            // once, also when the host's routing throws, so no staged tags are left behind.
            .method("CVrouteMessages:fromStores:",
                    [](objc::Object* self, mail::MessageList messages, ns::Array stores) {
                        AfterRouting after;
                        loadRecordsOfBatch(messages);
                        return objc::send<mail::RoutingOutcome>(self, "CVrouteMessages:fromStores:", messages, stores);
                    })
            .method("CVrouteMessages:fromStores:fetchingBodies:messagesNeedingBodies:",
                    [](objc::Object* self, mail::MessageList messages, ns::Array stores, bool fetching,
                       mail::MessageList* needing) {
                        AfterRouting after;
                        loadRecordsOfBatch(messages);
                        return objc::send<mail::RoutingOutcome>(
                            self, "CVrouteMessages:fromStores:fetchingBodies:messagesNeedingBodies:", messages, stores,
                            fetching, needing);
                    })
            .classMethod("CV_sortRuleDictionaryRepresentations",
                         [](objc::Class self) {
                             return objc::send<ns::Dictionary>(
                                 self, "_sortRuleDictionaryRepresentationsRemovingCorvane:includingPII:", false, true);
                         })
            .classMethod("CV_sortRuleDictionaryRepresentationsIncludingPII:",
                         [](objc::Class self, bool includingPII) {
                             return objc::send<ns::Dictionary>(
                                 self, "_sortRuleDictionaryRepresentationsRemovingCorvane:includingPII:", false,
                                 includingPII);
                         })
            .classMethod("_sortRuleDictionaryRepresentationsRemovingCorvane:includingPII:",
                         [](objc::Class self, bool removing, bool includingPII) {
                             return representationRemovingCorvane(self, removing, includingPII);
                         })
            .classMethod("sortRuleDictionaryRepresentationRemovingCorvane:",
                         [](objc::Class self, bool removing) {
                             return objc::send<ns::Dictionary>(
                                 self, "_sortRuleDictionaryRepresentationsRemovingCorvane:includingPII:", removing,
                                 true);
                         })
            // Before the rules test a message: each release's form goes to the shared routine,
            // which asks the host's form of the running release.
            .classMethod("CVputRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:",
                         [](objc::Class self, mail::MessageRef m, RuleList* into, bool colorOnly) {
                             objc::send(self, kSharedPut, m, into, colorOnly, false, static_cast<bool*>(nullptr));
                         })
            .classMethod("CV_putRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:",
                         [](objc::Class self, mail::MessageRef m, RuleList* into, bool colorOnly, bool fetch,
                            bool* needs) { objc::send(self, kSharedPut, m, into, colorOnly, fetch, needs); })
            .classMethod("CV_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:",
                         [](objc::Class self, mail::MessageRef m, RuleList* into, bool colorOnly, bool fetch,
                            bool* needs) { objc::send(self, kSharedPut, m, into, colorOnly, fetch, needs); })
            .classMethod(
                kSharedPut,
                [](objc::Class self, mail::MessageRef m, RuleList* into, bool colorOnly, bool fetch, bool* needs) {
                    fillCachedMessageTagsFromHeaders(m);
                    const int64_t os = CV_OSVersion();
                    if (os >= 11)
                        objc::send(self,
                                   "CV_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:"
                                   "fetchingBody:needsBody:",
                                   m, into, colorOnly, fetch, needs);
                    else if (os == 10)
                        objc::send(self,
                                   "CV_putRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:"
                                   "fetchingBody:needsBody:",
                                   m, into, colorOnly, fetch, needs);
                    else
                        objc::send(self, "CVputRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:", m, into,
                                   colorOnly);
                })
            .protocol("MFMessageRouter_CV_10_9_MAX",
                      {"+CVputRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:", "-CVrouteMessages:fromStores:"})
            .protocol("MFMessageRouter_CV_10_10_MIN",
                      {"-CVrouteMessages:fromStores:fetchingBodies:messagesNeedingBodies:"})
            .protocol("MFMessageRouter_CV_10_10",
                      {"+CV_putRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:"})
            .protocol("MFMessageRouter_CV_10_11_MIN",
                      {"+CV_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:"})
            .classMethod("cvSettingsFileWasUpdated", [](objc::Class) { settingsFileWasUpdated(); })
            .classMethod("cvRulesHaveBeenRead", [](objc::Class) { return CVRulesHaveBeenRead(); })
            .classMethod("setRulesHaveBeenRead", [](objc::Class) { setRulesRead(); })
            .protocol("MFMessageRouter_CV",
                      {"+CV_readRulesFromDisk", "+CV_synchronouslyWriteRulesToDisk", "+CV_setupSortRules",
                       "+CV_sortRuleDictionaryRepresentations", "+CV_sortRuleDictionaryRepresentationsIncludingPII:"})
            .registerClass();
    return made;
}

}  // namespace

void CVInstallMessageRouter() {
    std::lock_guard guard(gMFMessageRouterInstallLock);
    if (gInstallation.installed()) return;
    if (!gProvider) gProvider = provider();
    gInstallation.install(gProvider, CVclassFromName("MFMessageRouter"));
    CVInstallMessageRuleActions();
}

void CVUninstallMessageRouter() {
    std::lock_guard guard(gMFMessageRouterInstallLock);
    gInstallation.uninstall();
    CVUninstallMessageRuleActions();
}

bool CVRulesHaveBeenRead() {
    std::lock_guard guard(gFlagLock);
    return gRulesRead;
}
