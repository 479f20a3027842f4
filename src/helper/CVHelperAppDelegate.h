#pragma once
// CorvaneHelper's one object: runs beside the mail host, outside its sandbox, and does what the
// plug-in cannot: registers the host as handler of the plug-in's URL schemes, keeps its own login
// item, reads the plug-in's settings file (cached 120 s, "-CV<key> <value>" launch arguments
// override a key), and watches the settings-sync folder, telling the plug-in (distributed
// notifications) when one of the four shared files there changed. It quits with the host unless
// it is kept at login (and, so, at its start when the host has ended already), when the plug-in bundle is not installed, and when the plug-in uninstalls.
// Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/osascript/OSAScript.h"

namespace fsevents {
class FSEventStream;
}

inline constexpr const char* kCVHelperBundleID = "quenbry.CorvaneHelper";

class CVHelperAppDelegate {
public:
    // `executablePath`: the helper's own program, inside ".../CorvaneHelper.app/Contents/MacOS/";
    // `terminate` ends the application (the run loop); `version` is the bundle's "CFBundleVersion".
    CVHelperAppDelegate(std::string executablePath, std::string version, std::function<void()> terminate);
    ~CVHelperAppDelegate();

    // The launch sequence. False when the helper terminated during it (plug-in not installed, or
    // the host no longer running while the helper is not kept at login).
    bool applicationDidFinishLaunching();
    void registerCorvaneUrlSchema();

    // The plug-in's settings file, cached for 120 seconds (ns::Clock); nullopt when unreadable.
    std::optional<ns::Dictionary> defaults();
    // "-CV<key>" of the launch arguments, else the key of defaults(); null when absent.
    ns::Value defaultForKey(const std::string& key);
    void invalidateDefaultCache();
    // "(<key>)<function>: <line>: <message>" to the system log when the log key reads true.
    void logForKey(const std::string& key, const char* function, long line, const std::string& message);
    // The launch arguments that start with "CV", as collected at launch.
    const ns::Dictionary& launchOverrides() const { return overrides_; }

    // Re-reads the settings and applies them: login item, mail-folder watcher, sync-folder watcher.
    void preferencesDidChange();
    // The workspace's notices (user info "NSApplicationBundleIdentifier"); only the host's count.
    // A launch runs the interval actions now, at the short period; an end switches to the long
    // period and quits the helper unless "launchCorvaneHelperAtLogin" reads true.
    void mailDidLaunch(const ns::Dictionary& userInfo);
    void mailDidTerminate(const ns::Dictionary& userInfo);
    // The periodic job (external projects, Finder tags), scheduled again after each run.
    void runIntervalActions();
    double runInterval() const { return runInterval_; }
    // Whether the host runs (the workspace's running applications), leaving out process `except`.
    static bool isMailRunning(int except = 0);

    // External project lists and Finder tags, into "ExternalProjects".
    void fetchExternalProjects();
    void fetchOmniFocusProjects();
    void fetchHitListProjects();
    void fetchThingsProjects(bool things3);
    void fetchFinderTags();
    void corvaneWillUninstall();

    bool addCorvaneHelperToLoginItems();
    bool removeCorvaneHelperFromLoginItems();

    // The sync-folder mirror.
    std::optional<std::string> activeSyncFolderPath(bool create);
    bool startSyncFolderWatcher();
    void stopSyncFolderWatcher();
    void syncFilesDidChange(const std::vector<std::string>& paths);
    bool shouldPullSyncFile(const std::string& fileName);
    bool pushSyncFile(const std::string& fileName);
    // The save notices: a push of that file while folder synchronisation is on.
    void syncFileWasSaved(const std::string& fileName);
    const std::optional<std::string>& currentSyncFolderPath() const { return currentSyncFolderPath_; }

    // File tags set by other applications on message files: a watcher on the mail data folder.
    bool startOpenMetaFolderWatcher();
    void stopOpenMetaFolderWatcher();
    bool openMetaWatcherRuns() const { return static_cast<bool>(openMetaStream_); }
    // Message files changed: each stamped one (not marked as being written) is imported.
    void delayedImport(const std::vector<std::string>& paths);
    // A request to the plug-in when the file tags are newer than its last write and
    // "recognizeOpenMetaTags" is on; else the file's attributes follow the message's own tags.
    void importCorvaneMetadataAtPath(const std::string& path, const std::optional<ns::Dictionary>& attributes);

    // Posts a notice to the plug-in; empty: the distributed notification centre (tests watch here).
    std::function<void(const std::string& name)> postNotification;

    // The notification posted when the named sync-folder file changed; "" for other names.
    static std::string notificationForSyncFile(const std::string& fileName);
    // The helper's own defaults (domain "quenbry.CorvaneHelper", launch arguments over it).
    static bool helperDefault(const std::string& key);
    // The plug-in's support folder ("Library/Mail/Quenbry"), made when missing.
    static std::string quenbryFolder();

private:
    std::string executablePath_;
    std::string version_;
    std::function<void()> terminate_;
    ns::Dictionary overrides_;
    std::optional<ns::Dictionary> cachedDefaults_;
    double lastDefaultCacheTime_ = 0;
    std::shared_ptr<fsevents::FSEventStream> syncFolderStream_;
    std::optional<std::string> currentSyncFolderPath_;
    std::shared_ptr<fsevents::FSEventStream> openMetaStream_;
    // What each task application's fetch keeps between runs: the instance found running, the
    // script prepared for it and its application object.
    struct TaskAppState {
        std::optional<std::string> runningIdentifier;
        std::unique_ptr<osascript::AppleScript> script;
        std::shared_ptr<osascript::Application> application;
        bool cantCompileForOF2 = false;
    };
    TaskAppState& taskApp(const std::string& name);
    // Writes the array into the file of "ExternalProjects" unless it holds an equal one.
    bool writeExternalListIfChanged(const std::string& file, const ns::Value& list, const char* logKey);
    std::map<std::string, std::unique_ptr<TaskAppState>> taskApps_;
    double runInterval_ = 300;
    ns::TimerHandle intervalTimer_;
    std::vector<ns::ObserverToken> workspaceObservers_;
    // Work scheduled on the run loop holds a weak reference: none runs after the delegate is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Two arrays with equal elements at equal indexes, texts compared literally (letter case counts);
// false when either is no array.
bool CVHelperArraysEqual(const ns::Value& array, const ns::Value& other);
