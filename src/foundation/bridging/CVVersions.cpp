/*
 * Turns the system's ProductVersion and the host application's CFBundleVersion, both read from
 * property lists, into numbers. Each numeric getter hands a lambda to cached(), which runs it on
 * the first call and keeps the result in that getter's own slot; one mutex guards the slots.
 * CVReadProductVersion goes around the cache, and the reset empties the slots so that the next
 * calls read the files again.
 */
#include "src/foundation/bridging/CVVersions.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"

namespace {

std::mutex gLock;
std::optional<int64_t> gOSVersion;
std::optional<double> gOSFullVersion;
std::optional<int64_t> gMailVersion;

std::string readString(const std::string& plistPath, const std::string& key) {
    auto plist = ns::readPropertyListFile(plistPath);
    return plist ? (*plist)[key].stringValue() : std::string();
}

// The leading number of a text read as the platform's floatValue: blanks, a sign, digits, one
// point and digits; anything after that ends it.
float leadingFloat(const std::string& text) {
    size_t at = text.find_first_not_of(" \t\n");
    if (at == std::string::npos) return 0;
    size_t end = at;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    }
    return std::strtof(text.substr(at, end - at).c_str(), nullptr);
}

template <class T, class F>
T cached(std::optional<T>& slot, F compute) {
    // The lock stays held while compute runs, so compute must not call another cached getter: the
    // mutex is not recursive. A 0 from an unreadable file is stored like any other result.
    std::lock_guard guard(gLock);
    if (!slot) slot = compute();
    return *slot;
}

}  // namespace

std::string CVReadProductVersion() {
    return readString(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"), "ProductVersion");
}

int64_t CV_OSVersion() {
    return cached(gOSVersion, [] {
        std::string version = CVReadProductVersion();
        size_t dot = version.find('.');
        if (dot == std::string::npos) return int64_t{0};
        return ns::Value(version.substr(dot + 1)).integerValue();  // "12.6" → 12
    });
}

double CV_OSFullVersion() {
    return cached(gOSFullVersion, [] {
        std::string version = CVReadProductVersion();
        // "10.12.6" leaves "12.6"; the length test keeps substr from throwing on a text shorter
        // than three characters, which gives 0.
        return static_cast<double>(leadingFloat(version.size() > 3 ? version.substr(3) : std::string()));
    });
}

int64_t CV_MailVersion() {
    return cached(gMailVersion, [] {
        return ns::Value(readString(ns::hostMainBundlePath() + "/Contents/Info.plist", "CFBundleVersion"))
            .integerValue();
    });
}

void CVResetVersionsForTesting() {
    std::lock_guard guard(gLock);
    gOSVersion.reset();
    gOSFullVersion.reset();
    gMailVersion.reset();
}
