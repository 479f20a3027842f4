/*
 * Holds the plug-in's settings and answers reads from layers: memory-only values first, then a
 * snapshot of the settings file that is read again once it is over five seconds old. Writes move
 * to the main thread, take the file lock, read the file afresh, merge the changed keys, write it
 * and then tell observers and sometimes the helper. Creating the store converts older settings and
 * fills in initial values; a damaged file is salvaged on reading. lock_ guards memory-only values,
 * observer and log keys; cacheMutex_ guards the snapshot, its read time and the host's settings.
 */
#include "src/foundation/settings/CVDefaults.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/application/Workspace.h"
#include "platform/foundation/AddressCredentials.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/KeptUntilExit.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLauncher.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/settings/CVSettingsFileLock.h"

namespace {

// In seconds. A change another process makes to the file is seen by the first read that finds the
// snapshot older than this.
constexpr double kCacheLifetime = 5.0;

double now() { return ns::Clock::now().seconds; }

// Guards the pointer to the one shared store, both when it is made and when a test drops it.
std::mutex gSharedMutex;
std::atomic<uint64_t> gGeneration{1};  // bumped whenever a value may have changed
CVDefaults* gShared = nullptr;

std::shared_ptr<ns::Bundle> pluginBundle() { return ns::Bundle::bundleWithPath(CVPluginBundlePath()); }

std::optional<std::string> preferencesPath(const char* fileName) {
    auto library = CVuserLibraryPath();
    if (!library) return std::nullopt;
    return *library + "/Preferences/" + fileName;
}

std::optional<ns::Dictionary> readDictionaryFile(const std::string& path) {
    auto value = ns::readPropertyListFile(path);
    // A missing file, an unreadable one and one whose top level is no dictionary all give nullopt;
    // a caller that must tell them apart asks fileExists as well.
    if (!value || !value->isDictionary()) return std::nullopt;
    return value->asDictionary();
}

// The entries before the damage of an XML settings file cut short or spoiled: the text up to the
// start of a top-level key, closed again, reads as the entries before it (up to a key inside a
// nested value it does not read). The longest such text that reads is taken.
ns::Dictionary salvagedEntries(const std::string& text) {
    constexpr std::string_view kKey = "<key>";
    // A file holding a = 1 and then b with its value cut off fails as a whole; cut at the key of b
    // and closed again, it reads as a = 1. Testing end > 0 before the next search keeps end - 1
    // from wrapping round.
    for (size_t end = text.rfind(kKey); end != std::string::npos && end > 0; end = text.rfind(kKey, end - 1)) {
        auto value = ns::propertyListFromData(text.substr(0, end) + "</dict></plist>\n");
        if (value && value->isDictionary()) return value->asDictionary();
    }
    return {};
}

// Lets one thread at a time repair the file; the next one then finds it readable and leaves it
// alone.
std::mutex gRecoveryMutex;

// The pointer leads into the dictionary itself, so it holds just as long as that dictionary lives
// and the entry is not erased. Callers copy the value out or keep the snapshot alive meanwhile.
const ns::Value* find(const ns::Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

std::string lowercased(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // the bytes of non-ASCII text can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string newUUIDString() {
    uuid_t uuid;
    uuid_generate(uuid);
    // 36 characters and the closing zero.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

// The branch log-key table ("bugLogKeys" resource), read once per bundle.
std::mutex gBugLogKeysMutex;
// A stored nullopt means the table was looked for and not found or not readable, so the resource
// is not tried again for that bundle path.
std::map<std::string, std::optional<ns::Value>> gBugLogKeys;

std::optional<ns::Value> bugLogKeysTable() {
    std::string bundlePath = CVPluginBundlePath();
    std::lock_guard<std::mutex> lock(gBugLogKeysMutex);
    auto it = gBugLogKeys.find(bundlePath);
    if (it != gBugLogKeys.end()) return it->second;
    std::optional<ns::Value> table;
    auto bundle = ns::Bundle::bundleWithPath(bundlePath);
    std::string path = bundle ? bundle->pathForResource("bugLogKeys", "json") : "";
    if (!path.empty()) {
        if (auto text = ns::readFile(path)) {
            ns::Error error;
            table = ns::parseJSON(*text, &error);
            if (!table) CVLogAlways("jsonReadError %s", error.message.c_str());
        }
    }
    gBugLogKeys[bundlePath] = table;
    return table;
}

// "identifier = visible; " for each entry of a window item order.
std::string describeWindowItemOrder(const ns::Value& order) {
    std::string text;
    for (const ns::Value& item : order.asArray())
        text += item["identifier"].description() + " = " + item["visible"].description() + "; ";
    return text;
}

void traceWindowItemOrder(const char* verb, const std::string& path, const ns::Dictionary& dictionary) {
    // Tested first, so other builds do not put the text together at every read and write.
    if (CVgitBugNum() != 1280) return;
    const ns::Value* order = find(dictionary, "windowItemOrder");
    std::string text = describeWindowItemOrder(order ? *order : ns::Value());
    CVLogForPlugin("CV", nullptr, nullptr, 1280, __FILE__, __func__, __LINE__,
                   "%s default windowItemOrder to file:\n %s\nValue: %s", verb, path.c_str(), text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

CVDefaults& CVDefaults::sharedDefaults() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // The constructor runs with gSharedMutex held. Nothing it calls may come back to
    // sharedDefaults on the same thread, because std::mutex cannot be locked twice.
    if (!gShared) gShared = new CVDefaults();
    return *gShared;
}

void CVDefaults::resetSharedDefaultsForTesting() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // Left alive: work queued on the main run loop may still refer to it.
    if (gShared) ns::keepUntilExit(gShared);
    gShared = nullptr;
    // Readers that keep values by the generation would otherwise go on using those of the dropped
    // store.
    gGeneration.fetch_add(1);
    // Taken after gSharedMutex, the same order as when the constructor reads the table; the
    // reverse order could deadlock.
    std::lock_guard<std::mutex> tableLock(gBugLogKeysMutex);
    gBugLogKeys.clear();
}

const std::vector<std::string>& CVDefaults::relayKeys() {
    // A change to one of these makes writeDictionaryOnMain pass the news on to the helper
    // application.
    static const std::vector<std::string> keys{"launchCorvaneHelperAtLogin", "recognizeOpenMetaTags",
                                               "disableDropBoxScanning", "settingsSyncMethod", "syncFolderPath"};
    return keys;
}

namespace {

// Every setting the plug-in reads, with the kind of value it takes: "boolean", "integer",
// "positive integer", "number", "text" or "collection" (a list or a dictionary), or, for a list of
// names from a fixed set, {"list of": [the names]}. The initial values name and type nearly all of
// them; the few read without one (trace values, test switches) are added here. The host's
// "setting" command asks for it (cvSettingKinds) before it stores a value.
ns::Dictionary settingKinds() {
    // What is none of the four simple kinds counts as a collection.
    auto kindOf = [](const ns::Value& value) -> const char* {
        if (value.isBool()) return "boolean";
        if (value.isInteger()) return "integer";
        if (value.isReal()) return "number";
        if (value.isString()) return "text";
        return "collection";
    };
    // The steps below depend on their order. The initial values come first and the hand-written
    // table fills gaps; the positive integers and the message list names then overwrite what was
    // found; the branch's log keys again fill gaps only.
    ns::Dictionary kinds;
    if (auto bundle = pluginBundle()) {
        const std::string path = bundle->pathForResource("InitialDefaults", "plist");
        if (!path.empty())
            for (const auto& [key, value] : readDictionaryFile(path).value_or(ns::Dictionary{}))
                kinds[key] = ns::Value(kindOf(value));
    }
    // Read without an initial value: the identifier the store makes, trace values usually set as
    // memory-only values, switches for tests and diagnostics, and a few tuning values.
    static const std::pair<const char*, const char*> kWithoutInitialValue[] = {
        {"corvaneComputerUUID", "text"},
        {"subjectTracePrefix", "text"},
        {"traceAccountCommunication", "text"},
        {"traceGmailIDs", "text"},
        {"traceLibraryIDs", "text"},
        {"initialPreferenceTab", "text"},
        {"testAbortAppend", "boolean"},
        {"testCVWelcome", "boolean"},
        {"triggerBug717", "boolean"},
        {"hideKeywordCountMarker", "boolean"},
        {"hideProjectCountMarker", "boolean"},
        {"useCustomAwaitingMailbox", "boolean"},
        {"UPEnableAutomaticChecks", "boolean"},
        {"RebuildThreads", "integer"},
    };
    for (const auto& [key, kind] : kWithoutInitialValue)
        if (!kinds.count(key)) kinds[key] = ns::Value(kind);
    // Counts and periods that 0 or less would turn into a recent list kept empty or a poll that
    // never rests.
    for (const char* key : {"recentKeywordsLimit", "openMetaPollingInterval"})
        kinds[key] = ns::Value("positive integer");
    // The tag kinds the rich message list shows: a name no row knows would be kept and shown by none.
    kinds["messageListAttributes"] =
        ns::Value(ns::Dictionary{{"list of", ns::Value(ns::Array{ns::Value("Keywords"), ns::Value("Project"),
                                                                 ns::Value("TickleDate"), ns::Value("Priority")})}});
    // The log keys a build's branch switches on are switches too.
    if (auto table = bugLogKeysTable(); table && table->isDictionary())
        for (const auto& [bug, keys] : table->asDictionary())
            if (keys.isArray())
                for (const auto& key : keys.asArray())
                    if (key.isString() && !kinds.count(key.asString())) kinds[key.asString()] = ns::Value("boolean");
    return kinds;
}

}  // namespace

// An empty result means the value can be used; otherwise it is a sentence ready for the log or for
// whoever tried to store the value. Keys without a rule of their own pass with any value.
std::string CVSettingValueFault(const std::string& key, const ns::Value& value) {
    // -1 turns counting off and drops the count stores, -2 turns it off and keeps them; a least time
    // between counts of more than a day is no count a person waits for.
    if (key == "countInterval") {
        // A real number without a fraction counts as whole: 60.0 passes and 60.5 does not. NaN
        // fails too, as it is not equal to its own truncation.
        const bool whole =
            value.isInteger() || (value.isReal() && value.doubleValue() == std::trunc(value.doubleValue()));
        if (whole && value.doubleValue() >= -2 && value.doubleValue() <= 86400) return "";
        return "the setting \"countInterval\" takes a whole number of seconds from 0 to 86400 between counts, or -1 "
               "(counting off) or -2 (counting off, its stores kept), not " +
               ns::toJSON(value);
    }
    // The colour priorities: each of the four tag colours once, in the order they win, each on or off.
    if (key == "colorPriorities") {
        static const std::vector<std::string> keys{"TICKLE_DATE", "IMPORTANCE", "MESSAGE_COLOR", "PROJECT"};
        const std::string takes =
            "the setting \"colorPriorities\" takes a list of the four entries {\"Key\": \"TICKLE_DATE\", "
            "\"IMPORTANCE\", \"MESSAGE_COLOR\" or \"PROJECT\", \"Enabled\": true or false}, each key once";
        if (!value.isArray()) return takes + ", not " + ns::toJSON(value);
        std::set<std::string> seen;
        for (const auto& entry : value.asArray()) {
            // The entry is asked for its key only when it is a dictionary; for anything else a
            // null stands in, and the test below turns it away.
            const ns::Value entryKey = entry.isDictionary() ? entry["Key"] : ns::Value();
            if (!entry.isDictionary() || !entryKey.isString() ||
                !(entry["Enabled"].isBool() || entry["Enabled"].isInteger()) ||
                std::find(keys.begin(), keys.end(), entryKey.asString()) == keys.end())
                return takes + "; " + ns::toJSON(entry) + " is not one";
            // insert reports false for a key already in the set, which is how a repeated entry is
            // found.
            if (!seen.insert(entryKey.asString()).second) return takes + "; \"" + entryKey.asString() + "\" is twice";
        }
        // Unknown and repeated keys have already returned, so reaching four keys proves that each
        // of them is there once.
        if (seen.size() != keys.size()) return takes + "; " + std::to_string(seen.size()) + " were given";
        return "";
    }
    return "";
}

namespace {

// The settings read from a file with each value the plug-in cannot use put back to its initial
// value (or left out when it has none), each said once in the log while the file keeps it.
void replaceUnusableValues(ns::Dictionary& stored, const ns::Dictionary& initial, const std::string& path) {
    static std::mutex loggedLock;
    // Remembers key and value together for the life of the process: the same bad value is logged
    // once however often the file is read, while a different bad value for the same key is logged
    // again.
    static auto* logged = new std::set<std::string>();
    // The loop moves the iterator itself, because erase gives back the next entry and an extra
    // step would skip one.
    for (auto it = stored.begin(); it != stored.end();) {
        const std::string fault = CVSettingValueFault(it->first, it->second);
        if (fault.empty()) {
            ++it;
            continue;
        }
        const auto initialValue = initial.find(it->first);
        {
            std::lock_guard guard(loggedLock);
            if (logged->insert(it->first + "=" + ns::toJSON(it->second)).second)
                CVLogAlways("The settings file %s: %s; %s", path.c_str(), fault.c_str(),
                            initialValue == initial.end()
                                ? "the setting is read as absent"
                                : ("its initial value " + ns::toJSON(initialValue->second) + " is used").c_str());
        }
        // Only the dictionary in memory changes here. The constructor later compares it with the
        // raw file and writes the file again when they differ.
        if (initialValue == initial.end()) {
            it = stored.erase(it);
        } else {
            it->second = initialValue->second;
            ++it;
        }
    }
}

const ns::Dictionary& initialSettings() {
    // Read on first use and kept until exit; without a bundle or plist the kept dictionary is
    // empty, and unusable values are then dropped instead of replaced.
    static const auto* initial = [] {
        auto* read = new ns::Dictionary();
        if (auto bundle = pluginBundle()) {
            const std::string path = bundle->pathForResource("InitialDefaults", "plist");
            if (!path.empty()) *read = readDictionaryFile(path).value_or(ns::Dictionary{});
        }
        return read;
    }();
    return *initial;
}

}  // namespace

CVDefaults::CVDefaults() {
    // Must come before the first read of the file: buildLaunchArguments replaces volatileDefaults_
    // as a whole and would throw away the shared settings that readDefaultsFromFile adds to it.
    ns::Dictionary launch = launchArguments();
    ns::Dictionary prefixed;
    for (const auto& [key, value] : launch)
        if (key.rfind("CV", 0) == 0) prefixed[key] = value;
    if (!prefixed.empty())
        CVLogForPlugin("CV", nullptr, nullptr, 0, __FILE__, __func__, __LINE__, "Corvane Launch Arguments:\n%s",
                       ns::Value(prefixed).description().c_str());

    ns::Dictionary initial;
    if (auto bundle = pluginBundle()) {
        std::string path = bundle->pathForResource("InitialDefaults", "plist");
        if (!path.empty()) initial = readDictionaryFile(path).value_or(ns::Dictionary{});
    }
    ns::Dictionary stored = readDefaultsFromFile();
    // Set by each step below that alters what the file should hold; together with the comparison
    // at the end it decides whether the file is written.
    bool changed = false;
    // A value the plug-in could not use was read as its initial value: written so, for the helper.
    if (auto path = settingsFilePath())
        if (auto raw = readDictionaryFile(*path); raw && !(ns::Value(*raw) == ns::Value(stored))) changed = true;

    // This computer's identifier lives in the settings and in its own file, so deleting the
    // settings file does not change it.
    ns::Value identifier = stored["corvaneComputerUUID"];
    auto support = CVquenbryPathCreateIfNeeded();
    std::optional<std::string> uuidFile;
    if (support) uuidFile = *support + "/CorvaneUUID";
    ns::Value fileIdentifier;
    if (uuidFile)
        if (auto d = readDictionaryFile(*uuidFile)) fileIdentifier = (*d)["corvaneComputerUUID"];
    // The identifier in the settings wins, then the one in its own file, and only when both are
    // missing or empty is a new one made.
    if (!identifier.isString() || identifier.asString().empty()) identifier = fileIdentifier;
    if (!identifier.isString() || identifier.asString().empty()) identifier = newUUIDString();
    if (!identifier.isString() || identifier.asString().empty()) {
        CVLogAlways("Problems generating or restoring computer UUID");
    } else {
        stored["corvaneComputerUUID"] = identifier;
        // Brings the separate file in line with the identifier chosen, so that it can restore it
        // after the settings file is deleted.
        if (fileIdentifier != identifier) {
            if (uuidFile) ns::writePropertyListFile(*uuidFile, ns::Dictionary{{"corvaneComputerUUID", identifier}});
            changed = true;
        }
    }

    // Older forms of the colour priorities.
    if (const ns::Value* older = find(stored, "corvaneColorPriority")) {
        static const std::map<std::string, std::string> names{{"DueDate", "TICKLE_DATE"},
                                                              {"Priority", "IMPORTANCE"},
                                                              {"Message Color", "MESSAGE_COLOR"},
                                                              {"Project", "PROJECT"}};
        ns::Array list;
        // Keeps the old order and switches each entry on: "DueDate" becomes the key "TICKLE_DATE"
        // with "Enabled" true. Names not in the map are dropped.
        for (const ns::Value& entry : older->asArray()) {
            auto it = names.find(entry.stringValue());
            if (it != names.end()) list.push_back(ns::Dictionary{{"Key", it->second}, {"Enabled", true}});
        }
        stored["colorPriorities"] = list;
        stored.erase("corvaneColorPriority");
        changed = true;
    }
    if (const ns::Value* older = find(stored, "colorPriority")) {
        static const std::set<std::string> known{"TICKLE_DATE", "IMPORTANCE", "MESSAGE_COLOR", "PROJECT"};
        ns::Array list;
        for (const ns::Value& entry : older->asArray())
            if (known.count(entry.stringValue()))
                list.push_back(ns::Dictionary{{"Key", entry.stringValue()}, {"Enabled", true}});
        stored["colorPriorities"] = list;
        stored.erase("colorPriority");
        changed = true;
    }
    // Looked up only now, since the conversions above may have put a new list in place.
    const ns::Value* storedPriorities = find(stored, "colorPriorities");
    const ns::Value* initialPriorities = find(initial, "colorPriorities");
    size_t storedCount = storedPriorities ? storedPriorities->count() : 0;
    size_t initialCount = initialPriorities ? initialPriorities->count() : 0;
    // A list that is missing, or came out shorter because names were dropped, is replaced whole by
    // the initial one. Three converted names against four initial entries lose their order this
    // way.
    if (storedCount != initialCount) {
        if (initialPriorities)
            stored["colorPriorities"] = *initialPriorities;
        else
            stored.erase("colorPriorities");
        changed = true;
    }
    if (const ns::Value* exclude = find(stored, "excludeEventsFromDueDateQueries")) {
        // The old setting said the opposite, so its value is turned round: true becomes 0 and
        // false becomes 1.
        stored["includeEventsInDueDateQueries"] = exclude->boolValue() ? 0 : 1;
        stored.erase("excludeEventsFromDueDateQueries");
        changed = true;
    }

    ns::Dictionary merged = initial;
    // Stored values go over the initial ones, so an initial value is used only where the file has
    // no entry. The two dictionaries then differ exactly when the file lacked some initial key.
    for (const auto& [key, value] : stored) merged[key] = value;
    bool differs = !(ns::Value(merged) == ns::Value(stored));
    // Must come before writeFile, which writes the current snapshot and takes no dictionary of its
    // own.
    setDefaultDictionary(merged);
    if (differs || changed) {
        CVLogAlways("defaults modified at launch!");
        writeFile();
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // Counts the snapshot as fresh, so the first reads after creation do not go back to the disk.
    lastDiskReadDate_ = now();
}

ns::Dictionary CVDefaults::launchArguments() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ensureLaunchArguments();
    return volatileDefaults_;
}

// Called with lock_ held.
void CVDefaults::ensureLaunchArguments() {
    if (launchArgumentsBuilt_) return;
    // Set before the work starts: lock_ is recursive, so a call that comes back on the same thread
    // finds the flag and does not begin a second build.
    launchArgumentsBuilt_ = true;
    buildLaunchArguments();
}

// Called with lock_ held.
void CVDefaults::buildLaunchArguments() {
    ns::Dictionary args = ns::UserDefaults::argumentDomain();
    // The branch's log keys enter as if they had been launch arguments. With the key logSearches,
    // "CVlogSearches" is "YES" unless the command line says "-CVlogSearches NO"; the loop below
    // then stores "logSearches" as "NO".
    for (const std::string& key : logKeysForCurrentBranch()) args["CV" + key] = "YES";
    std::vector<std::string> raw = ns::ProcessInfo::arguments();
    ns::Dictionary result;
    for (const auto& [key, value] : args) {
        std::string name = key.rfind("CV", 0) == 0 ? key.substr(2) : key;
        std::string flag = "-" + key;
        auto it = std::find(raw.begin(), raw.end(), flag);
        // An argument that is not literally on the command line keeps its value from the domain. A
        // flag standing last, with nothing behind it, is left out.
        if (it == raw.end()) {
            result[name] = value;
        } else if (it + 1 != raw.end()) {
            result[name] = *(it + 1);  // the raw text, not the parsed value
        }
    }
    volatileDefaults_ = std::move(result);
}

std::vector<std::string> CVDefaults::logKeysForCurrentBranch() {
    std::vector<std::string> keys;
    auto bug = CVgitBugNumString();
    if (!bug) return keys;
    auto table = bugLogKeysTable();
    if (!table) return keys;
    // The table is looked up by the bug-number text, not the number, so "0012" and "12" are
    // different entries. Entries that are not strings are skipped.
    for (const ns::Value& key : (*table)[*bug].asArray())
        if (key.isString()) keys.push_back(key.asString());
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Reading

CVDefaults::DictionaryRef CVDefaults::defaultDictionary() {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // Before the first snapshot is set, callers get an empty dictionary, so they need no null
    // test. The snapshot is constant and shared: a reader keeps its own even while a newer one
    // takes its place.
    return defaultDictionary_ ? defaultDictionary_ : std::make_shared<const ns::Dictionary>();
}

void CVDefaults::setDefaultDictionary(ns::Dictionary dictionary) {
    // Built outside the mutex, so that readers wait only for the pointer to change hands.
    auto ref = std::make_shared<const ns::Dictionary>(std::move(dictionary));
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        defaultDictionary_ = std::move(ref);
    }
    // Raised after the new snapshot is in place, so whoever sees the new number also finds the new
    // values.
    gGeneration.fetch_add(1);
}

uint64_t CVDefaults::generation() { return gGeneration.load(); }

std::optional<std::string> CVDefaults::settingsFilePath() { return preferencesPath(kCVSettingsFileName); }

ns::Dictionary CVDefaults::readDefaultsFromFile() {
    auto path = settingsFilePath();
    // Without a library folder there is no settings file, and the host's settings stand in for it.
    if (!path) return ns::UserDefaults::standardDictionaryRepresentation();
    std::optional<ns::Dictionary> read = readDictionaryFile(*path);
    // A file that exists but does not read is repaired; a file that is simply absent is a normal
    // first start and reads as empty.
    ns::Dictionary result = read                    ? std::move(*read)
                            : ns::fileExists(*path) ? recoverDamagedFile(*path)
                                                    : ns::Dictionary{};
    replaceUnusableValues(result, initialSettings(), *path);
    if (auto shared = readDictionaryFile(*preferencesPath(kCVSharedSettingsFileName))) {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // Shared settings join the memory-only values, so defaultForKey finds them ahead of the
        // settings file. They also take the place of a launch argument of the same name.
        for (auto& [key, value] : *shared) volatileDefaults_[key] = value;
    }
    traceWindowItemOrder("Read", *path, result);
    return result;
}

std::string CVSettingsFileFault() {
    auto path = CVDefaults::settingsFilePath();
    struct stat st;
    // A missing file is no fault, as the first write makes it. stat follows links, so a link to a
    // regular file passes too.
    if (!path || ::stat(path->c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    return "the settings file " + *path + " is not a file" + (S_ISDIR(st.st_mode) ? " but a folder" : "") +
           ": no setting can be stored until it is moved away";
}

ns::Dictionary CVDefaults::recoverDamagedFile(const std::string& path) {
    std::lock_guard<std::mutex> recovering(gRecoveryMutex);
    // Not a file at all (a folder): nothing to read or set aside; said once, not at every read.
    if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        static std::set<std::string>* told = new std::set<std::string>();
        if (told->insert(path).second)
            CVLogAlways(
                "The settings file %s is not a file: the settings are read from memory and the backup, and "
                "none can be stored until it is moved away",
                path.c_str());
        return {};
    }
    CVSettingsFileLock fileLock(path);
    // Another thread or process may have put it right meanwhile.
    if (auto read = readDictionaryFile(path)) return std::move(*read);
    // The file vanished while this thread waited, so there is nothing left to repair.
    if (!ns::fileExists(path)) return {};
    ns::Error error;
    const std::optional<std::string> text = ns::readFile(path);
    (void)ns::readPropertyListFile(path, &error);
    std::string reader = error.message;
    // The log line below names the path already, so it is taken off the front of the reader's
    // message.
    if (reader.rfind(path + ": ", 0) == 0) reader.erase(0, path.size() + 2);
    const std::string why = !text           ? "it cannot be read"
                            : text->empty() ? "it is empty"
                                            : "not a property list of settings" + (reader.empty() ? "" : ": " + reader);
    const ns::DateComponents at = ns::components(ns::Date{now()});
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", at.year, at.month, at.day, at.hour, at.minute,
                  at.second);
    const std::string aside = path + ".damaged-" + stamp;
    // A second name for the damaged file, then the settings put back written over it atomically: a
    // kill in between leaves the damaged file in place for the next start, never no file at all.
    bool setAside = ::link(path.c_str(), aside.c_str()) == 0;
    // errno is read at once, before another call can change it.
    std::string notSetAside = setAside ? "" : std::strerror(errno);
    // A file system without second names: a copy of what was read stands for it.
    if (!setAside && text) {
        ns::Error copyError;
        setAside = ns::writeFileAtomically(aside, *text, &copyError);
        if (!setAside) notSetAside += "; its copy: " + copyError.message;
    }

    // What can be read of it first, then what this store held, then the pane's backup.
    ns::Dictionary recovered = text ? salvagedEntries(*text) : ns::Dictionary{};
    const size_t fromFile = recovered.size();
    // emplace leaves an existing entry alone, which is what makes the order of sources count: a
    // value read in the damaged file beats the one in memory, and both beat the backup.
    for (const auto& [key, value] : *defaultDictionary()) recovered.emplace(key, value);
    const size_t fromMemory = recovered.size() - fromFile;
    std::optional<std::string> backup;
    if (auto library = CVuserLibraryPath()) backup = *library + "/Mail/Quenbry/CorvanePreferencesBackup.plist";
    size_t fromBackup = 0;
    if (auto saved = backup ? readDictionaryFile(*backup) : std::nullopt)
        for (const auto& [key, value] : *saved) fromBackup += recovered.emplace(key, value).second ? 1 : 0;

    // Collects the keys that none of the three sources had, for the log line only; they are not
    // added to the recovered settings here.
    std::string initial;
    if (auto bundle = pluginBundle()) {
        const std::string initialPath = bundle->pathForResource("InitialDefaults", "plist");
        for (const auto& [key, value] : readDictionaryFile(initialPath).value_or(ns::Dictionary{}))
            if (!recovered.count(key)) initial += (initial.empty() ? "" : ", ") + key;
    }
    CVLogAlways(
        "The settings file %s is damaged (%s); %s. Its settings were put back from %zu read in it, %zu held "
        "in memory and %zu in the backup %s; these take their initial values: %s",
        path.c_str(), why.c_str(),
        setAside ? ("it was set aside as " + aside).c_str()
                 : ("it could not be set aside (" + notSetAside + ")").c_str(),
        fromFile, fromMemory, fromBackup, backup.value_or("(none)").c_str(),
        initial.empty() ? "none" : initial.c_str());
    // Written again at once, so that the helper and the next start read the settings put back.
    ns::Error writeError;
    // Written only when the damaged content is kept under another name. Otherwise the damaged file
    // stays where it is, since writing over it would destroy the one copy; the caller gets the
    // recovered settings either way.
    if (setAside && !ns::writePropertyListFile(path, ns::Value(recovered), ns::PlistFormat::XML, &writeError))
        CVLogAlways("Could not write the settings file %s: %s", path.c_str(), writeError.message.c_str());
    return recovered;
}

void CVDefaults::refreshIfStale(bool includeHostSettings) {
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // The mutex is let go before the file is read, so other readers go on with the old
        // snapshot meanwhile. Two threads that find it stale together both read the file.
        if (lastDiskReadDate_ != 0 && now() - lastDiskReadDate_ <= kCacheLifetime) return;  // 0 forces a re-read
    }
    if (includeHostSettings) {
        auto host = std::make_shared<const ns::Dictionary>(ns::UserDefaults::standardDictionaryRepresentation());
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cachedStandardUserDefaultsDictionary_ = host;
    }
    setDefaultDictionary(readDefaultsFromFile());
    std::lock_guard<std::mutex> lock(cacheMutex_);
    lastDiskReadDate_ = now();
}

ns::Value CVDefaults::defaultForKey(const std::string& key) {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        ensureLaunchArguments();
        // A memory-only value is returned without looking at the age of the snapshot, so such a
        // key causes no disk access.
        if (const ns::Value* v = find(volatileDefaults_, key)) return *v;
    }
    refreshIfStale(true);
    DictionaryRef file = defaultDictionary();
    if (const ns::Value* v = find(*file, key)) return *v;
    // Asked a second time because the refresh in between may have added shared settings to the
    // memory-only values.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (const ns::Value* v = find(volatileDefaults_, key)) return *v;
    return ns::Value();
}

bool CVDefaults::boolForKey(const std::string& key) { return defaultForKey(key).boolValue(); }
int64_t CVDefaults::integerForKey(const std::string& key) { return defaultForKey(key).integerValue(); }
double CVDefaults::floatForKey(const std::string& key) {
    // Rounds to float precision before returning a double: a stored 0.1 comes back as about
    // 0.10000000149, so it is not equal to the double 0.1.
    return static_cast<double>(static_cast<float>(defaultForKey(key).doubleValue()));
}
std::string CVDefaults::stringForKey(const std::string& key) {
    ns::Value v = defaultForKey(key);
    return v.isString() ? v.asString() : v.stringValue();
}

ns::Dictionary CVDefaults::defaultsForKeys(const std::vector<std::string>& keys) {
    // Looks at the file's settings alone: memory-only values are not consulted, and keys without
    // an entry are left out of the result. The false keeps the host's cached settings as they are.
    refreshIfStale(false);
    DictionaryRef file = defaultDictionary();
    ns::Dictionary result;
    for (const std::string& key : keys)
        if (const ns::Value* v = find(*file, key)) result[key] = *v;
    return result;
}

ns::Value CVDefaults::mailDefaultForKey(const std::string& key) {
    // Answers from the host's own settings; neither memory-only values nor the plug-in's file are
    // looked at.
    refreshIfStale(true);
    DictionaryRef host;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        host = cachedStandardUserDefaultsDictionary_;
    }
    if (!host) {
        // Never refreshed yet (the cache was fresh from creation): take the host's settings now.
        host = std::make_shared<const ns::Dictionary>(ns::UserDefaults::standardDictionaryRepresentation());
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cachedStandardUserDefaultsDictionary_ = host;
    }
    const ns::Value* v = find(*host, key);
    return v ? *v : ns::Value();
}

void CVDefaults::resetCache() {
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // Zero marks the snapshot as stale whatever the time; it stays in use until the next read
        // replaces it.
        lastDiskReadDate_ = 0;
    }
    // The next read takes the file again, so any value may change: readers that keep values by
    // the generation must look again.
    gGeneration.fetch_add(1);
}

bool CVDefaults::useDebugConfigs() {
    // Reads the argument domain directly, past the store, so the key carries no "CV" prefix.
    ns::Dictionary domain = ns::UserDefaults::argumentDomain();
    const ns::Value* v = find(domain, "UseDebugConfigs");
    return v && v->boolValue();
}

std::optional<std::string> CVDefaults::buildBranch() { return CVgitBranch(); }
std::optional<std::string> CVDefaults::buildCommit() { return CVgitCommit(); }

// ---------------------------------------------------------------------------------------------
// Writing

void CVDefaults::writeFile() {
    auto path = settingsFilePath();
    if (!path) return;
    // Writes whatever the snapshot holds now, so a change must go through setDefaultDictionary
    // first. A failed write is logged and not reported to the caller.
    DictionaryRef dictionary = defaultDictionary();
    std::string folder = ns::deletingLastPathComponent(*path);
    if (!ns::fileExists(folder)) ns::createDirectory(folder, true);
    ns::Error error;
    if (!ns::writePropertyListFile(*path, ns::Value(*dictionary), ns::PlistFormat::XML, &error))
        CVLogAlways("Could not write the settings file %s: %s", path->c_str(), error.message.c_str());
    traceWindowItemOrder("WRITE", *path, *dictionary);
}

void CVDefaults::setKeyObserver(KeyObserver observer) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    keyObserver_ = std::move(observer);
}

void CVDefaults::notifyKey(const std::string& key, bool didChange) {
    KeyObserver observer;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // Copied under the lock and called outside it, so that a slow observer does not keep other
        // threads from the memory-only values.
        observer = keyObserver_;
    }
    if (observer) observer(key, didChange);
}

void CVDefaults::setDefault(const ns::Value& value, const std::string& key) {
    if (value.isNull()) {
        // Off the main thread the removal waits for the next turn of the main run loop, so a read
        // straight afterwards can still give the old value.
        if (!ns::Thread::isMainThread()) {
            ns::RunLoop::main().performOnNextTurn([this, key] { removeKeyOnMain(key); });
            return;
        }
        removeKeyOnMain(key);
        return;
    }
    setDefaultsInDictionary(ns::Dictionary{{key, value}});
}

void CVDefaults::setBool(bool value, const std::string& key) { setDefault(ns::Value(value), key); }

void CVDefaults::setDefaultsInDictionary(const ns::Dictionary& values) {
    if (!ns::Thread::isMainThread()) {
        // The dictionary is copied into the queued work, since the caller's own may be gone by
        // then. Changes from other threads all take place on the main thread.
        ns::RunLoop::main().performOnNextTurn([this, values] { writeDictionaryOnMain(values); });
        return;
    }
    writeDictionaryOnMain(values);
}

void CVDefaults::writeDictionaryOnMain(const ns::Dictionary& values) {
    // Read the file afresh so that changes another process made since our last read survive,
    // except for the keys this write sets; the lock keeps another writer out until ours is in place.
    std::optional<CVSettingsFileLock> fileLock;
    if (auto path = settingsFilePath()) fileLock.emplace(*path);
    ns::Dictionary stored = readDefaultsFromFile();
    // Taken from the settings as they were before this write, so switching the logging on does not
    // log itself, while switching it off does.
    bool logChanges = stored["logPreferenceChanges"].boolValue();
    ns::Dictionary changes;
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        const auto& [key, value] = *it;
        // A null removes the key and is passed on as a null in the changes, so receivers can tell
        // a removal from a new value.
        if (value.isNull()) {
            notifyKey(key, false);
            stored.erase(key);
            changes[key] = ns::Value();
        } else {
            const ns::Value* current = find(stored, key);
            // An equal value is no change: observers hear nothing of it and it is missing from the
            // notification.
            if (current && *current == value) continue;
            // Told before the new value is in place, so an observer that reads the setting now
            // still gets the old one.
            notifyKey(key, false);
            stored[key] = value;
            changes[key] = value;
        }
        if (logChanges) {
            // A setting that holds an address (a shared keyword list, a feed) may carry a password.
            const bool address = value.isString() && value.asString().find("://") != std::string::npos;
            CVLogAlways(
                "[logPreferenceChanges] default changed %s %s", key.c_str(),
                (address ? ns::Value(ns::addressWithoutCredentials(value.asString())) : value).description().c_str());
        }
    }
    if (const ns::Value* order = find(changes, "windowItemOrder");
        order && CVgitBugNum() == 1280 && CVisGitBranch("bugs/1280")) {
        std::string identifiers;
        for (const ns::Value& item : order->asArray()) {
            if (!identifiers.empty()) identifiers += ",";
            identifiers += item["identifier"].stringValue();
        }
        CVLogForPlugin("CV", nullptr, nullptr, 1280, __FILE__, __func__, __LINE__, "windowItemOrder: %s",
                       identifiers.c_str());
    }

    // The snapshot must change first, because writeFile writes it. The file is written even when
    // no value differed; only the announcements below depend on changes.
    setDefaultDictionary(std::move(stored));
    writeFile();
    fileLock.reset();  // observers below may write settings of their own
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        lastDiskReadDate_ = now();
    }
    if (changes.empty()) return;

    bool relay = false;
    for (const auto& [key, value] : changes) {
        // Sent after the file and the snapshot both hold the new value, so an observer reading the
        // setting back gets it.
        notifyKey(key, true);
        if (std::find(relayKeys().begin(), relayKeys().end(), key) != relayKeys().end()) relay = true;
    }
    ns::NotificationCenter::defaultCenter().post(kCorvanePreferencesDidChange, ns::Value(), changes);
    // Several relay keys in one write cause a single message. It comes after the file is written,
    // as the helper gets no values with it.
    if (relay) relayToHelper();
}

void CVDefaults::relayToHelper() {
    if (boolForKey("logPreferencesNotification"))
        CVLogForPlugin("CV", "logPreferencesNotification", nullptr, 0, __FILE__, __func__, __LINE__,
                       "Notifying CVHelper that prefsChanged!");
    if (!isHelperAppActive()) {
        // The helper reads the settings file itself when it starts.
        CVLaunchCorvaneHelper();
    } else {
        // The message carries no values, just the name of the event.
        ns::DistributedNotificationCenter::defaultCenter().post(kCorvanePreferencesDidChange);
    }
}

void CVDefaults::removeKeyOnMain(const std::string& key) {
    std::optional<CVSettingsFileLock> fileLock;
    if (auto path = settingsFilePath()) fileLock.emplace(*path);
    ns::Dictionary stored = readDefaultsFromFile();
    // A key that was not stored sends nothing to the observer, though the file is still written. A
    // removal is told to the key observer alone; the general notification is posted only by
    // writeDictionaryOnMain.
    bool had = stored.count(key) > 0;
    if (had) {
        notifyKey(key, false);
        stored.erase(key);
    }
    setDefaultDictionary(std::move(stored));
    writeFile();
    fileLock.reset();  // observers below may write settings of their own
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        lastDiskReadDate_ = now();
    }
    if (had) notifyKey(key, true);
}

void CVDefaults::setVolatileDefault(const ns::Value& value, const std::string& key) {
    if (key.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The launch arguments must be built first, because building them later would replace the
    // whole dictionary and lose the value set here.
    ensureLaunchArguments();
    if (value.isNull())
        volatileDefaults_.erase(key);
    else
        volatileDefaults_[key] = value;
    // A null above took the memory-only value away, so the file's value shows again; in both cases
    // readers that keep values must look anew.
    gGeneration.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------
// Log keys, helper application, console log

void CVDefaults::addLogKey(const std::string& key) {
    if (!ns::Thread::isMainThread()) {
        ns::RunLoop::main().performOnNextTurn([this, key] { addLogKey(key); });
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Stored in lower case with "log" in front: "Rules" becomes "logrules".
    logKeys_.insert("log" + lowercased(key));
}

void CVDefaults::removeLogKey(const std::string& key) {
    if (!ns::Thread::isMainThread()) {
        ns::RunLoop::main().performOnNextTurn([this, key] { removeLogKey(key); });
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    logKeys_.erase("log" + lowercased(key));
}

bool CVDefaults::shouldLogForKey(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Compares the text as passed, so it must already have the stored form with "log" in front and
    // lower case.
    return logKeys_.count(key) > 0;
}

bool CVDefaults::isHelperAppActive() {
    for (const auto& app : ns::Workspace::runningApplications())
        if (app.bundleIdentifier == kCVHelperBundleIdentifier) return true;
    return false;
}

std::optional<std::string> CVDefaults::fetchConsoleLog() {
    auto launcher = CVHelperLauncherPath();
    if (!launcher) {
        CVLogAlways("Couldn't Launch CorvaneHelper %s", "(null)");
        return std::nullopt;
    }
    // Process numbers of the host, the helper and the updater, joined by "|" as in "310|422"; it
    // stays empty when none of them runs.
    std::string pids;
    for (const auto& app : ns::Workspace::runningApplications()) {
        if (app.bundleIdentifier != "com.apple.mail" && app.bundleIdentifier != "quenbry.CorvaneHelper" &&
            app.bundleIdentifier != "quenbry.CorvaneUpdater")
            continue;
        if (!pids.empty()) pids += "|";
        pids += std::to_string(app.processIdentifier);
    }
    // A folder of our own for the answer, so a previous run's file can never be returned.
    std::string folder = ns::makeTemporaryDirectory("corvane-console-");
    if (folder.empty()) return std::nullopt;
    std::string out = folder + "/MailConsole.log";
    std::vector<std::string> arguments{"consoleLog", pids, out};
    ns::TaskOptions options;
    options.timeoutSeconds = 60;
    ns::TaskResult result = ns::Task::run(*launcher, arguments, options);
    std::optional<std::string> text;
    if (!result.launched) {
        CVLogAlways("Couldn't Launch CorvaneHelper %s", launcher->c_str());
    } else if (result.timedOut || result.signalled || result.exitStatus != 0) {
        // The inner quotes fit the outer pair in the format string, so each of the three arguments
        // appears in quotes of its own.
        std::string joined = arguments[0] + "\" \"" + arguments[1] + "\" \"" + arguments[2];
        std::string error = result.timedOut ? "timed out" : "exit status " + std::to_string(result.exitStatus);
        if (!result.stderr.empty()) error += ": " + result.stderr;
        CVLogAlways("CorvaneHelperLauncher Error!  Launch Args: \"%s\" \n Error: %s", joined.c_str(), error.c_str());
    } else {
        // Reached only after a clean exit with status 0; after a failed launch, a timeout or
        // another status the result stays nullopt.
        text = ns::readFile(out);
    }
    // Removed on every outcome once the launcher has been run, and only after the text has been
    // read from it.
    ns::removeItem(folder);
    return text;
}

void CVRegisterDefaultsCommandClass() {
    // The static makes the registration happen once, however often this is called. The host
    // reaches the store through these class methods: a null passed to cvSetSetting removes the
    // key, and cvSettingValueFault lets it test a value before storing it.
    static objc::Class cls =
        objc::ClassBuilder("CVDefaults", "NSObject")
            .classMethod("cvSetSetting:forKey:",
                         [](objc::Class, ns::Value value, std::string key) {
                             CVDefaults::sharedDefaults().setDefault(value, key);
                         })
            .classMethod("cvSettingKinds", [](objc::Class) { return settingKinds(); })
            .classMethod("cvSettingsFileFault", [](objc::Class) { return CVSettingsFileFault(); })
            .classMethod("cvSettingForKey:",
                         [](objc::Class, std::string key) { return CVDefaults::sharedDefaults().defaultForKey(key); })
            .classMethod("cvSettingValueFault:forKey:",
                         [](objc::Class, ns::Value value, std::string key) { return CVSettingValueFault(key, value); })
            .registerClass();
    (void)cls;
}
