#pragma once
// CorvaneHelper's one object: runs beside the mail host, outside its sandbox, and does what the
// plug-in cannot: registers the host as handler of the plug-in's URL schemes, keeps its own login
// item, reads the plug-in's settings file (cached 120 s, "-CV<key> <value>" launch arguments
// override a key), and watches the settings-sync folder, telling the plug-in (distributed
// notifications) when one of the four shared files there changed. It quits with the host unless
// it is kept at login, when the plug-in bundle is not installed, and when the plug-in uninstalls.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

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

    // The launch sequence. False when the helper terminated during it (plug-in not installed).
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

    // Re-reads the settings and applies them: login item, sync-folder watcher.
    void preferencesDidChange();
    // The host ended: quit unless "launchCorvaneHelperAtLogin" reads true.
    void mailDidTerminate();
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
};
