#pragma once
// The plug-in's settings store: one shared object through which every part of the plug-in reads
// and writes its settings by key.
//
// Reading a key looks, in this order, at
//   1. the memory-only layer: launch arguments (-CV<key> <value>, read verbatim as text), the
//      log keys of this build's bug number (as "YES"), values set with setVolatileDefault, and
//      the entries of the shared plug-in settings file ("pellmar.pluginSuite.plist");
//   2. the file cache of ~/Library/Preferences/quenbry.Corvane.plist, re-read when older than
//      5 seconds (resetCache() makes it stale at once).
// Initial values come from the bundle resource "InitialDefaults" and are merged into the file
// when the store is created.
//
// A settings file that is there but does not read as a dictionary (cut short, spoiled by hand) is
// set aside beside itself ("quenbry.Corvane.plist.damaged-<yyyyMMdd-HHmmss>") and written again from what can
// be read of it, then the values this store held, then the preference pane's backup
// "CorvanePreferencesBackup.plist"; a log line names both files and the settings that take their
// initial values, so that none the user chose turns into its initial value unsaid.
//
// Writes run on the main thread (calls from other threads are sent there without waiting), read
// the file afresh, change it and write it whole and atomically, then post
// "CorvanePreferencesDidChange" with {changed key: new value}. A change to one of the keys the
// helper application watches is relayed to it.
//
// Absent values read as a null ns::Value. In setDefaultsInDictionary a null value is the marker
// that removes the key (and is announced); setObject with a null value removes the key quietly.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

inline constexpr const char* kCorvanePreferencesDidChange = "CorvanePreferencesDidChange";
// Posted by the preference pane with the new priority colours; the message list repaints on it.
inline constexpr const char* kCVPriorityColorsWereModified = "CVPriorityColorsWereModified";
inline constexpr const char* kCVSettingsFileName = "quenbry.Corvane.plist";
inline constexpr const char* kCVSharedSettingsFileName = "pellmar.pluginSuite.plist";
inline constexpr const char* kCVHelperBundleIdentifier = "quenbry.CorvaneHelper";

class CVDefaults {
public:
    // The shared store, created on first call from any thread.
    static CVDefaults& sharedDefaults();

    // Layered reads.
    ns::Value defaultForKey(const std::string& key);
    ns::Value objectForKey(const std::string& key) { return defaultForKey(key); }
    bool boolForKey(const std::string& key);           // "YES", "1", true, 1 → true; absent → false
    int64_t integerForKey(const std::string& key);     // absent → 0
    double floatForKey(const std::string& key);        // read as float, widened; absent → 0
    std::string stringForKey(const std::string& key);  // a string, or a number as text; absent → ""
    // File-cache values of those keys that have one (no memory-only layer).
    ns::Dictionary defaultsForKeys(const std::vector<std::string>& keys);
    // The host application's own setting.
    ns::Value mailDefaultForKey(const std::string& key);

    // Writes. A null value removes the key without a notification.
    void setDefault(const ns::Value& value, const std::string& key);
    void setObject(const ns::Value& value, const std::string& key) { setDefault(value, key); }
    void setBool(bool value, const std::string& key);
    // One file write and one notification for all entries; a null value removes its key.
    void setDefaultsInDictionary(const ns::Dictionary& values);

    // Memory-only values: hide the stored value until removed (null) or the process ends.
    void setVolatileDefault(const ns::Value& value, const std::string& key);
    // The memory-only layer (a copy); built from the launch arguments on first use.
    ns::Dictionary launchArguments();

    void resetCache();
    // Changes whenever a value may have changed (a write, a memory-only value, a file read, a new
    // store), so a reader on a hot path can keep a value until it moves.
    static uint64_t generation();

    // "UseDebugConfigs" of the host's argument domain, read at every call.
    static bool useDebugConfigs();
    static std::optional<std::string> buildBranch();
    static std::optional<std::string> buildCommit();

    // Run-time log keys: "log" + the key in lower case.
    void addLogKey(const std::string& key);
    void removeLogKey(const std::string& key);
    bool shouldLogForKey(const std::string& key);

    // True when an application with the helper's bundle identifier runs.
    bool isHelperAppActive();
    // The log keys that the "bugLogKeys" resource lists for this build's bug number.
    std::vector<std::string> logKeysForCurrentBranch();
    // Asks the launcher script to collect the system log into a fresh temporary file and returns
    // its text; nullopt on any failure.
    std::optional<std::string> fetchConsoleLog();

    // The keys whose changes are relayed to the helper application, in order.
    static const std::vector<std::string>& relayKeys();

    // Called before ("will") and after ("did") each changed key of a write or removal.
    using KeyObserver = std::function<void(const std::string& key, bool didChange)>;
    void setKeyObserver(KeyObserver observer);

    // Path of the settings file, or nullopt without a user Library folder.
    static std::optional<std::string> settingsFilePath();

    // Tests: the next sharedDefaults() call creates a new store (the old one stays alive).
    static void resetSharedDefaultsForTesting();

    // Creation: launch arguments, initial values, migrations, the computer identifier.
    CVDefaults();
    CVDefaults(const CVDefaults&) = delete;
    CVDefaults& operator=(const CVDefaults&) = delete;

private:
    ns::Dictionary readDefaultsFromFile();
    ns::Dictionary recoverDamagedFile(const std::string& path);
    void writeFile();
    void refreshIfStale(bool includeHostSettings);
    void buildLaunchArguments();
    void ensureLaunchArguments();
    void writeDictionaryOnMain(const ns::Dictionary& values);
    void removeKeyOnMain(const std::string& key);
    void relayToHelper();
    void notifyKey(const std::string& key, bool didChange);

    std::recursive_mutex lock_;  // the store's lock: memory-only layer and launch-argument build
    bool launchArgumentsBuilt_ = false;
    ns::Dictionary volatileDefaults_;
    std::set<std::string> logKeys_;

    // The file cache and the host-settings cache are replaced whole, never changed in place, so a
    // reader holds on to the dictionary it took while a writer swaps in a new one.
    using DictionaryRef = std::shared_ptr<const ns::Dictionary>;
    DictionaryRef defaultDictionary();
    void setDefaultDictionary(ns::Dictionary dictionary);
    mutable std::mutex cacheMutex_;
    DictionaryRef defaultDictionary_;
    DictionaryRef cachedStandardUserDefaultsDictionary_;
    double lastDiskReadDate_ = 0;
    KeyObserver keyObserver_;
};

// Why the plug-in cannot use the value for the setting ("" when it can): the range of
// "countInterval", the entries of "colorPriorities". A settings file's value with a fault is read
// as the initial value (said once in the log); the host's "setting" command refuses it.
std::string CVSettingValueFault(const std::string& key, const ns::Value& value);

// Why no setting can be stored ("" when one can): the settings file's path names something other
// than a file (a folder). The host's "setting" command refuses then, rather than answer ok for a
// value that lives in memory only.
std::string CVSettingsFileFault();

// Registers the runtime class "CVDefaults" whose class method cvSetSetting:forKey: (ns::Value,
// key; null removes) the host's "setting" command sends, and cvSettingValueFault:forKey: that it
// asks first.
void CVRegisterDefaultsCommandClass();
