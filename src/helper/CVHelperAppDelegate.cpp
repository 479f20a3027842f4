/*
 * Runs the helper's life beside Mail: the launch sequence, the settings cache, the login item and
 * the repeating scan. Launching registers the URL schemes, applies the settings through
 * preferencesDidChange and, when project scanning is enabled, starts following Mail's launches and
 * ends. Those notices set the interval that runIntervalActions uses each time it schedules its
 * next run. Settings are looked up through defaultForKey, which the keyed log lines also use to
 * learn whether they are wanted. Quitting goes through the terminate_ callback, which may be empty
 * and is tested before each call.
 */
#include "src/helper/CVHelperAppDelegate.h"

#include <cstdarg>

#include "platform/application/Workspace.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/launchservices/LaunchServices.h"

namespace {

constexpr double kDefaultsCacheLifetime = 120;
// The interval actions' period while the host runs and while it does not.
constexpr double kIntervalWhileMailRuns = 30;
constexpr double kIntervalOtherwise = 300;
constexpr const char* kMailBundleID = "com.apple.mail";

void helperAppDelegateSystemLog(const std::string& message) { ns::SystemLog::log(kCVHelperBundleID, "", message); }

std::string library() { return ns::homeDirectory() + "/Library"; }

std::string describe(const ns::Value& value) { return value.isNull() ? "<null>" : value.description(); }

}  // namespace

#define HELPER_LOG(key, message) logForKey((key), __func__, __LINE__, (message))

CVHelperAppDelegate::CVHelperAppDelegate(std::string executablePath, std::string version,
                                         std::function<void()> terminate)
    : executablePath_(std::move(executablePath)), version_(std::move(version)), terminate_(std::move(terminate)) {}

// The timer, the observers and the sync stream call back into this object, so they are ended here,
// before the members they use are destroyed.
CVHelperAppDelegate::~CVHelperAppDelegate() {
    intervalTimer_.invalidate();
    for (const auto& token : workspaceObservers_) ns::Workspace::notificationCenter().removeObserver(token);
    stopOpenMetaFolderWatcher();
    stopSyncFolderWatcher();
}

bool CVHelperAppDelegate::applicationDidFinishLaunching() {
    registerCorvaneUrlSchema();
    overrides_.clear();
    // A prefix test that looks at position 0 only: "CVlogSettingsSync" is kept,
    // "disableOpenMetaScanning" is not. The collected set serves the log below and
    // launchOverrides(); defaultForKey reads the argument domain itself.
    for (const auto& [key, value] : ns::UserDefaults::argumentDomain())
        if (key.rfind("CV", 0) == 0) overrides_[key] = value;
    if (!ns::fileExists(library() + "/Mail/Bundles/Corvane.mailbundle")) {
        helperAppDelegateSystemLog(
            "Corvane is not installed -- Quitting Corvane Helper App and removing from login items");
        // Without this the system would start the helper again at the next login, only for it to
        // quit again.
        removeCorvaneHelperFromLoginItems();
        if (terminate_) terminate_();
        return false;
    }
    helperAppDelegateSystemLog(
        "CorvaneHelper " + version_ +
        " Launched \nCorvaneHelper supports Corvane interfacing with other applications and automatic updating");
    if (!overrides_.empty())
        helperAppDelegateSystemLog("CorvaneHelper Launch Arguments:\n" + ns::Value(overrides_).description());
    // Comes before the scanning test, so the login item and both folder watchers follow the
    // settings even when project scanning is disabled.
    preferencesDidChange();
    // The workspace observers, the first scan and its timer are set up only in this branch.
    if (!helperDefault("disableExternalProjectScanning")) {
        HELPER_LOG("logExternalProjects", "External Project Scanning Enabled");
        runInterval_ = isMailRunning() ? kIntervalWhileMailRuns : kIntervalOtherwise;
        auto& workspace = ns::Workspace::notificationCenter();
        workspaceObservers_.push_back(
            workspace.addObserver(ns::kNSWorkspaceDidLaunchApplicationNotification,
                                  [this](const ns::Notification& note) { mailDidLaunch(note.userInfo); }));
        workspaceObservers_.push_back(
            workspace.addObserver(ns::kNSWorkspaceDidTerminateApplicationNotification,
                                  [this](const ns::Notification& note) { mailDidTerminate(note.userInfo); }));
        // A host may end while its helper is still starting: that end is never announced to a
        // helper that was not yet following it. So the helper looks once its observers are in
        // place (a host that ends after this look is announced) and, not kept at login, quits as
        // it would have on the notice.
        if (!isMailRunning() && !defaultForKey("launchCorvaneHelperAtLogin").boolValue()) {
            helperAppDelegateSystemLog("Mail is not running -- Quitting Corvane Helper App");
            if (terminate_) terminate_();
            return false;
        }
        runIntervalActions();
    }
    return true;
}

void CVHelperAppDelegate::registerCorvaneUrlSchema() {
    const std::pair<const char*, const char*> schemes[] = {
        {"corvanelog", "Couldn't set handler for Corvane cvdefaults: %ld"},
        {"corvanekeyword", "Couldn't set handler for Corvane Keyword Search: %ld"},
        {"cvkw", "Couldn't set handler for Corvane Keyword Search: %ld"},
        {"corvaneproject", "Couldn't set handler for Corvane Project Search: %ld"},
    };
    // A scheme that cannot be registered is logged, and the loop goes on to the next one.
    for (const auto& [scheme, failure] : schemes) {
        const int status = launchservices::LSSetDefaultHandlerForURLScheme(scheme, "com.apple.mail");
        if (status == 0) continue;
        std::string message = failure;
        // Puts the status into the text by hand: with -50, "Search: %ld" becomes "Search: -50".
        // Each failure text must contain "%ld", since replace throws when find returns npos.
        message.replace(message.find("%ld"), 3, std::to_string(status));
        helperAppDelegateSystemLog(message);
    }
}

// Hands out a copy, so a caller's dictionary stays valid when the cache is dropped.
std::optional<ns::Dictionary> CVHelperAppDelegate::defaults() {
    const double now = ns::Clock::now().seconds;
    // Settings read at second 1000 are served up to second 1120 and read again after that. Old
    // settings are dropped before the read, so they are not returned in place of a file that has
    // become unreadable.
    if (now - lastDefaultCacheTime_ > kDefaultsCacheLifetime) invalidateDefaultCache();
    if (cachedDefaults_) return cachedDefaults_;
    // The mail host's container first: a sandboxed host keeps the plug-in's settings there.
    std::string path = library() + "/Containers/com.apple.mail/Data/Library/Preferences/quenbry.Corvane.plist";
    // One file is chosen, and the two are never merged. A key missing from the container's file is
    // not looked up in the other.
    if (!ns::fileExists(path)) path = library() + "/Preferences/quenbry.Corvane.plist";
    const auto read = ns::readPropertyListFile(path);
    // A failure is not cached: the next call tries the file again.
    if (!read || !read->isDictionary()) return std::nullopt;
    cachedDefaults_ = read->asDictionary();
    lastDefaultCacheTime_ = now;
    return cachedDefaults_;
}

// The launch argument is looked up on each call and wins even over a freshly read file:
// "-CVlogSettingsSync 1" turns that log on whatever the settings say.
ns::Value CVHelperAppDelegate::defaultForKey(const std::string& key) {
    const ns::Dictionary arguments = ns::UserDefaults::argumentDomain();
    if (auto it = arguments.find("CV" + key); it != arguments.end()) return it->second;
    const auto settings = defaults();
    if (!settings) return ns::Value();
    auto it = settings->find(key);
    return it == settings->end() ? ns::Value() : it->second;
}

void CVHelperAppDelegate::invalidateDefaultCache() {
    cachedDefaults_.reset();
    lastDefaultCacheTime_ = 0;
}

// Depends on defaultForKey, and through it on defaults(). Neither may log through this method, or
// the calls would recurse without end.
void CVHelperAppDelegate::logForKey(const std::string& key, const char* function, long line,
                                    const std::string& message) {
    if (!defaultForKey(key).boolValue()) return;
    helperAppDelegateSystemLog("(" + key + ")" + function + ": " + std::to_string(line) + ": " + message);
}

// Takes the key without the "CV" prefix and does not look at the plug-in's settings. An absent key
// reads false, so what a "disable..." key controls is on by default.
bool CVHelperAppDelegate::helperDefault(const std::string& key) {
    const ns::Dictionary arguments = ns::UserDefaults::argumentDomain();
    if (auto it = arguments.find(key); it != arguments.end()) return it->second.boolValue();
    const ns::Dictionary own = ns::UserDefaults::persistentDomainForName(kCVHelperBundleID);
    auto it = own.find(key);
    return it != own.end() && it->second.boolValue();
}

void CVHelperAppDelegate::preferencesDidChange() {
    // Without this, a change made within the cache's 120 seconds would not be seen.
    invalidateDefaultCache();
    // An unreadable file counts as an empty one, so the login item is then removed below.
    const ns::Dictionary settings = defaults().value_or(ns::Dictionary{});
    ns::Dictionary relayed;
    // These values are gathered for the log line only; the steps below read the settings
    // themselves.
    for (const char* key : {"launchCorvaneHelperAtLogin", "recognizeOpenMetaTags", "disableDropBoxScanning",
                            "settingsSyncMethod", "syncFolderPath"}) {
        auto it = settings.find(key);
        relayed[key] = it == settings.end() ? ns::Value() : it->second;
    }
    std::string shown;
    for (const auto& [key, value] : relayed) shown += "\n\t" + key + " = " + describe(value);
    HELPER_LOG("logPreferencesNotification", "PreferencesDidChangeNotification: {" + shown + "\n}");
    // The settings file decides the login item; a launch argument does not.
    auto login = settings.find("launchCorvaneHelperAtLogin");
    if (login != settings.end() && login->second.boolValue())
        addCorvaneHelperToLoginItems();
    else
        removeCorvaneHelperFromLoginItems();
    if (helperDefault("disableOpenMetaScanning")) {
        helperAppDelegateSystemLog(
            "External OpenMeta Scanning DISABLED\nUse Terminal command to enable: defaults write "
            "quenbry.CorvaneHelper disableOpenMetaScanning 0");
        stopOpenMetaFolderWatcher();
    } else {
        helperAppDelegateSystemLog(
            "External OpenMeta Scanning Enabled\nUse Terminal command to disable: defaults write "
            "quenbry.CorvaneHelper disableOpenMetaScanning 1");
        // Started only when no stream is held, so repeated notices leave a running watcher alone.
        // The sync watcher below makes its own check, because its folder can change.
        if (!openMetaStream_) startOpenMetaFolderWatcher();
    }
    // Passing true makes the chosen folder as soon as the settings name it.
    if (activeSyncFolderPath(true))
        startSyncFolderWatcher();
    else
        stopSyncFolderWatcher();
}

// The default of 0 leaves no application out, since no application has process number 0.
bool CVHelperAppDelegate::isMailRunning(int except) {
    for (const auto& app : ns::Workspace::runningApplications())
        if (app.bundleIdentifier == kMailBundleID && app.processIdentifier != except) return true;
    return false;
}

namespace {
bool isMail(const ns::Dictionary& userInfo) {
    auto it = userInfo.find("NSApplicationBundleIdentifier");
    return it != userInfo.end() && it->second.isString() && it->second.asString() == kMailBundleID;
}
}  // namespace

// Each run sets a single timer for the next one, so a changed runInterval_ takes effect at the
// next scheduling. The delay starts after the fetch has finished, so runs do not overlap.
void CVHelperAppDelegate::runIntervalActions() {
    fetchExternalProjects();
    std::weak_ptr<int> alive = alive_;
    // A run started by mailDidLaunch finds an earlier timer still pending. Without cancelling it,
    // two chains of runs would go on side by side.
    intervalTimer_.invalidate();
    intervalTimer_ = ns::RunLoop::main().addTimer(runInterval_, false, [this, alive] {
        if (alive.lock()) runIntervalActions();
    });
}

void CVHelperAppDelegate::mailDidLaunch(const ns::Dictionary& userInfo) {
    if (!isMail(userInfo)) return;
    // Asks the list of running applications instead of relying on the notice, so the long period
    // is kept if Mail is not listed yet.
    runInterval_ = isMailRunning() ? kIntervalWhileMailRuns : kIntervalOtherwise;
    runIntervalActions();
}

void CVHelperAppDelegate::mailDidTerminate(const ns::Dictionary& userInfo) {
    if (!isMail(userInfo)) return;
    // The pending run keeps its delay; the new period applies from the next scheduling. The ended
    // process may still be listed until its parent reaps it, so it does not count.
    auto pid = userInfo.find("NSApplicationProcessIdentifier");
    // If process 412 ended but is still listed, isMailRunning(412) skips it and the period becomes
    // 300; a second Mail process, 500, would keep it at 30. A notice without a process number
    // gives 0, which leaves nobody out.
    const int ended = pid != userInfo.end() ? static_cast<int>(pid->second.integerValue()) : 0;
    runInterval_ = isMailRunning(ended) ? kIntervalWhileMailRuns : kIntervalOtherwise;
    if (defaultForKey("launchCorvaneHelperAtLogin").boolValue()) return;
    if (terminate_) terminate_();
}

// Terminating comes last, after the login item and the watchers are gone.
void CVHelperAppDelegate::corvaneWillUninstall() {
    helperAppDelegateSystemLog("Corvane is uninstalling!");
    removeCorvaneHelperFromLoginItems();
    stopOpenMetaFolderWatcher();
    stopSyncFolderWatcher();
    if (terminate_) terminate_();
}

// The program path decides which item is this helper. With this program at "/A/CorvaneHelper", an
// item for "/B/CorvaneHelper" under the same identifier is removed, and "/A/CorvaneHelper" is then
// added. Returns true only when an item was added, so false also means that it was already there.
bool CVHelperAppDelegate::addCorvaneHelperToLoginItems() {
    bool present = false;
    std::string found;
    for (const auto& item : launchservices::LSLoginItems()) {
        // An item without a program is passed over here, even one with the helper's identifier;
        // the removal method does take such an item.
        if (item.program.empty()) continue;
        found += "\n\t" + item.name + " (" + item.bundleIdentifier + ") path: " + item.program;
        if (item.program == executablePath_) {
            present = true;
        } else if (item.bundleIdentifier == kCVHelperBundleID) {
            HELPER_LOG("loginItems",
                       "Removing extraneous CorvaneHelper From LoginItems (found item with same identifier)");
            launchservices::LSRemoveLoginItem(item);
        }
    }
    HELPER_LOG("loginItems", "Found items: (" + found + "\n)");
    if (present) {
        HELPER_LOG("loginItems", "Not changing LoginItems");
        return false;
    }
    HELPER_LOG("loginItems", "Adding CorvaneHelper To LoginItems");
    return !launchservices::LSAddLoginItem("Corvane Helper", kCVHelperBundleID, {executablePath_}).empty();
}

// Matches by path or by identifier, so copies of the helper registered from other places go too.
bool CVHelperAppDelegate::removeCorvaneHelperFromLoginItems() {
    bool removed = false;
    auto items = launchservices::LSLoginItems();
    // Walks a local copy of the list, so removing items does not disturb the loop.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!it->program.empty() && it->program == executablePath_) {
            HELPER_LOG("loginItems", "Removing CorvaneHelper From LoginItems (found item with same path)");
        } else if (it->bundleIdentifier == kCVHelperBundleID) {
            HELPER_LOG("loginItems", "Removing CorvaneHelper From LoginItems (found item with same identifier)");
        } else {
            continue;
        }
        // The call is made for each match, even after an earlier success; one success is enough
        // for true.
        removed |= launchservices::LSRemoveLoginItem(*it);
    }
    return removed;
}

// The path is returned even when the folder could not be made; callers then find its files
// unreadable.
std::string CVHelperAppDelegate::quenbryFolder() {
    const std::string path = library() + "/Mail/Quenbry";
    if (!ns::fileExists(path)) ns::createDirectory(path, true);
    return path;
}

#undef HELPER_LOG
