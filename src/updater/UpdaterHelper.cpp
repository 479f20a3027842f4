/*
 * Settles what a helper run works with: the bundle to update, the feed address, the settings in
 * the bundle's preference file, and whether the install may go ahead. Settings reach callers by
 * two roads: readPreferences parses the file on each call, while defaultForKey answers from a copy
 * that setDefault drops before it writes. All three take their path from preferenceFilePath. The
 * claim on the bundles folder shares no state with the settings; it lives in an open descriptor.
 */
#include "src/updater/UpdaterHelper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVSettingsFileLock.h"

namespace {

// In seconds, compared with the clock's reading in defaultForKey.
constexpr double kDefaultCacheLifetime = 10;

// Looks at the last path component only, so a dot in a parent folder does not count. A name whose
// only dot comes first, such as ".mailbundle", has no extension here. The cast keeps a negative
// char out of std::tolower, where it would be undefined behaviour.
std::string lowerExtension(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string; the climb
// in targetBundlePath ends on either of the last two.
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Climbs from the helper to the nearest enclosing bundle:
// "/x/Foo.mailbundle/Contents/MacOS/helper" takes three steps to "/x/Foo.mailbundle". Trailing
// slashes go first, because after one the last component would be empty and its extension missed.
std::optional<std::string> UpdaterHelper::targetBundlePath(const std::string& helperPath) {
    std::string path = helperPath;
    while (!path.empty() && path.back() == '/' && path.size() > 1) path.pop_back();
    while (lowerExtension(path) != "mailbundle") {
        const std::string up = parentOf(path);
        CVLogAlways("looking for the mail bundle: %s", up.c_str());
        // Without this stop the loop would never end, since the parent of "/" is "/" again. The
        // path is still moved up, so the error below names where the climb ended.
        if (up == path || up == "/" || up.empty()) {
            path = up;
            break;
        }
        path = up;
    }
    if (lowerExtension(path) == "mailbundle") return path;
    const ns::Value argument = ns::UserDefaults::argumentDomain()["bundlePath"];
    if (argument.isString() && !argument.stringValue().empty()) return argument.stringValue();
    CVLogAlways("ERROR: reached %s: the target mail bundle was not found in ~/Library/Mail/Bundles/", path.c_str());
    return std::nullopt;
}

bool UpdaterHelper::isBackgroundRun(const std::vector<std::string>& arguments) {
    return arguments.size() >= 2 && arguments[1] == "-background";
}

bool UpdaterHelper::mayUpdateAndRestart(const std::string& targetBundlePath) {
    // Two helpers (the daily check and one the user started) must not both quit the host and put
    // their versions in place. The claim is on the bundles folder, which stays where it is while
    // the bundle inside is swapped; the descriptor stays open until the process ends.
    const std::string folder = parentOf(targetBundlePath);
    // O_CLOEXEC keeps programs started by the helper from inheriting the descriptor; an inherited
    // copy would hold the claim after the helper has ended.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        CVLogAlways("updater may not update and restart now: %s cannot be opened", folder.c_str());
        return false;
    }
    // LOCK_NB makes a second helper give up at once instead of waiting and then installing over
    // the first one's result. flock ties the lock to this one open, so a second successful claim
    // on the same folder within the process is refused too: call this once per install.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        CVLogAlways("updater may not update and restart now: another update into %s is being installed",
                    folder.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> UpdaterHelper::preferenceFilePath(const std::string& bundleIdentifier) {
    auto library = CVuserLibraryPath();
    // A slash in the identifier would let the path built below point into another folder.
    if (!library || bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos) return std::nullopt;
    const std::string container =
        *library + "/Containers/com.apple.mail/Data/Library/Preferences/" + bundleIdentifier + ".plist";
    if (ns::fileExists(container)) return container;
    // Returned without checking that the file exists; the readers treat a missing file as empty
    // and setDefault refuses it.
    return *library + "/Preferences/" + bundleIdentifier + ".plist";
}

ns::Dictionary UpdaterHelper::readPreferences(const std::string& bundleIdentifier) {
    auto path = preferenceFilePath(bundleIdentifier);
    if (!path) return {};
    auto value = ns::readPropertyListFile(*path);
    return value && value->isDictionary() ? value->asDictionary() : ns::Dictionary{};
}

// Later assignments win: the alternative address beats the beta one, which beats the regular one.
// With the beta switch on but no beta address in the bundle, the regular feed stays.
std::string UpdaterHelper::feedURL(const ns::Value& info, const ns::Dictionary& preferences) {
    auto preference = [&](const std::string& key) {
        auto it = preferences.find(key);
        return it == preferences.end() ? ns::Value() : it->second;
    };
    std::string url = info["UPFeedURL"].stringValue();
    const std::string beta = info["UPBetaFeedURL"].stringValue();
    if (preference("UPCheckForBetaBuilds").boolValue() && !beta.empty()) url = beta;
    const std::string alternative = preference("UPAlternativeFeedURL").stringValue();
    if (!alternative.empty()) url = alternative;
    return url;
}

bool UpdaterHelper::isAcceptableFeedURL(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https" && url.size() > 8 && url.compare(scheme.size(), 3, "://") == 0;
}

// The cache does not record which identifier it was filled for, so use an instance for one bundle,
// or invalidate it in between. An empty result is cached as well, so a file created later shows up
// only once the 10 seconds have passed or the cache is dropped.
ns::Value UpdaterHelper::defaultForKey(const std::string& key, const std::string& bundleIdentifier) {
    const double now = ns::Clock::now().seconds;
    if (now - lastDefaultCacheTime_ > kDefaultCacheLifetime) invalidateDefaultCache();
    if (!cachedDefaults_) {
        if (!CVuserLibraryPath()) return ns::Value();
        cachedDefaults_ = readPreferences(bundleIdentifier);
        lastDefaultCacheTime_ = now;
    }
    auto it = cachedDefaults_->find(key);
    return it == cachedDefaults_->end() ? ns::Value() : it->second;
}

bool UpdaterHelper::setDefault(const ns::Value& value, const std::string& key, const std::string& bundleIdentifier) {
    invalidateDefaultCache();
    const auto path = preferenceFilePath(bundleIdentifier);
    if (!path || key.empty()) return false;
    // Held until the function returns, so the existence check, the read, the change and the write
    // form one step for whoever takes the same lock.
    CVSettingsFileLock lock(*path);
    if (!ns::fileExists(*path)) return false;
    ns::Error error;
    const auto read =
        ns::readPropertyListFile(*path, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList}, &error);
    // A file that is there but cannot be read is not replaced by one holding this key alone.
    if (!read || !read->isDictionary()) {
        CVLogAlways("updater: not writing %s, the settings file cannot be read: %s", key.c_str(),
                    error.message.c_str());
        return false;
    }
    ns::Dictionary settings = read->asDictionary();
    if (value.isNull())
        settings.erase(key);
    else
        settings[key] = value;
    return ns::writePropertyListFile(*path, ns::Value(settings), ns::PlistFormat::XML);
}

void UpdaterHelper::invalidateDefaultCache() {
    cachedDefaults_.reset();
    lastDefaultCacheTime_ = 0;
}
