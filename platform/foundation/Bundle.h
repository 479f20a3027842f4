#pragma once
// ns::Bundle — a bundle folder: "Contents/Info.plist", resources in "Contents/Resources" (and its
// "<lang>.lproj" folders), the executable in "Contents/MacOS". Thread safe.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace ns {

class Bundle {
public:
    // The bundle at path, or null when the folder does not exist. Info.plist may be missing (empty info).
    static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
    // The host mail program's bundle (hostMainBundlePath()), made on first use.
    static Bundle& mainBundle();
    // The folder of the bundle whose loaded executable ("<bundle>/Contents/MacOS/<name>") holds
    // address, as the bundle of a class is found from the image the class came from; "" when the
    // address lies in no loaded image or the image is not inside a bundle.
    static std::string bundlePathForAddress(const void* address);

    explicit Bundle(std::string path);

    const std::string& bundlePath() const { return path_; }
    std::string resourcePath() const;    // <path>/Contents/Resources
    std::string executablePath() const;  // <path>/Contents/MacOS/<CFBundleExecutable>, "" without the key

    // Info.plist as read when the bundle was made (an empty dictionary when missing or unreadable).
    const Value& infoDictionary() const { return info_; }
    const Value& objectForInfoDictionaryKey(const std::string& key) const { return info_[key]; }
    std::string bundleIdentifier() const;  // CFBundleIdentifier
    std::string version() const;           // CFBundleVersion
    std::string shortVersion() const;      // CFBundleShortVersionString

    // Path of resource "<name>.<type>" (type may be empty, or included in name): first in Resources,
    // then in Base.lproj and en.lproj. "" when not found.
    std::string pathForResource(const std::string& name, const std::string& type) const;

    // The bundle's localisations (its "<name>.lproj" folders, Base left out) that the user's
    // preferred languages (Locale::preferredLanguages) ask for, in the user's order; a language
    // "de-CH" or "de_CH" takes "de" when the bundle has no folder for the region. When none fits,
    // "en" when the bundle has it, else nothing.
    std::vector<std::string> preferredLocalizations() const;

    // The entry for key in "<table>.strings" (table "" means "Localizable"); the table may be in the
    // old text form ("key" = "value";) or a property list, and is read once and cached. A missing
    // entry gives value when it is not empty, else the key.
    std::string localizedString(const std::string& key, const std::string& value = "",
                                const std::string& table = "") const;

private:
    std::string path_;
    Value info_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};

// Parses a ".strings" table in the old text form: "key" = "value"; lines, /* */ and // comments,
// escapes \" \\ \n \t \r \UXXXX. nullopt when malformed.
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view text);

}  // namespace ns
