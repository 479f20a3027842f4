#pragma once
// The update helper's start-up decisions: which plug-in bundle it updates (the .mailbundle around
// its own application, else the "-bundlePath" launch argument), whether the run is a background
// check, which feed to ask, and the plug-in's settings as the helper reads them (its preference
// file, the container's first, cached for 10 seconds).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

class UpdaterHelper {
public:
    // The .mailbundle folder around `helperPath` (each step up is logged); else the launch
    // argument "bundlePath"; nullopt (logged) when neither gives one.
    static std::optional<std::string> targetBundlePath(const std::string& helperPath);
    // A background run: the first argument after the program is exactly "-background".
    static bool isBackgroundRun(const std::vector<std::string>& arguments);
    // <Library>/Containers/com.apple.mail/Data/Library/Preferences/<id>.plist when that file exists,
    // else <Library>/Preferences/<id>.plist; nullopt without a Library folder.
    static std::optional<std::string> preferenceFilePath(const std::string& bundleIdentifier);
    // The whole preference file, read afresh; empty when missing or unreadable.
    static ns::Dictionary readPreferences(const std::string& bundleIdentifier);
    // "UPFeedURL" of the bundle's Info dictionary; "UPBetaFeedURL" instead when "UPCheckForBetaBuilds"
    // is on and it is not empty; "UPAlternativeFeedURL" of the preferences over either when not empty.
    static std::string feedURL(const ns::Value& info, const ns::Dictionary& preferences);
    // Feeds are read over HTTPS only, whichever setting named them.
    static bool isAcceptableFeedURL(const std::string& url);

    // Whether this helper may update the bundle and restart the host now: no other helper is
    // installing into the bundle's folder. When it may, the folder stays claimed (a lock on it)
    // until this process ends; false (logged) when another helper holds it or it cannot be opened.
    static bool mayUpdateAndRestart(const std::string& targetBundlePath);

    // Writes one setting into the bundle's preference file (a null value removes it): under the
    // settings lock shared with the plug-in's settings store, the file is read afresh, changed and
    // replaced whole, so neither writer loses the other's keys. Nothing is written when the file
    // does not exist. False when nothing could be written. The cache is dropped.
    bool setDefault(const ns::Value& value, const std::string& key, const std::string& bundleIdentifier);

    // A setting of the bundle's preference file, through a cache kept for 10 seconds.
    ns::Value defaultForKey(const std::string& key, const std::string& bundleIdentifier);
    void invalidateDefaultCache();

private:
    std::optional<ns::Dictionary> cachedDefaults_;
    double lastDefaultCacheTime_ = 0;
};
