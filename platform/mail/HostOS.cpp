#include "platform/mail/HostOS.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/runtime/Runtime.h"

namespace mail {

namespace {

std::mutex gHostOSLock;
std::optional<std::pair<std::string, int>> gCached;  // system root → minor version
std::atomic<uint64_t> gResets{0};

// Each thread's copy of the answer, keyed on the raw root variable and the resets: asked several
// times per routed message, so a repeat makes no string and takes no lock. Trivially destructible,
// since a thread's exit handlers (which flush its saves) can ask while its objects are destroyed;
// a root too long for the buffer is not kept.
struct Kept {
    bool valid = false;
    uint64_t resets = 0;
    size_t rootLength = 0;
    std::array<char, 1024> rawRoot{};
    int minor = 13;
};
static_assert(std::is_trivially_destructible_v<Kept>);
thread_local Kept tKept;

int readMinor(const std::string& plistPath) {
    auto plist = ns::readPropertyListFile(plistPath);
    if (!plist || !plist->isDictionary()) return 13;
    const auto& dict = plist->asDictionary();
    auto it = dict.find("ProductVersion");
    if (it == dict.end() || !it->second.isString()) return 13;
    const std::string& text = it->second.asString();
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return 13;
    int minor = 0;
    bool any = false;
    for (size_t i = dot + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, any = true)
        minor = minor * 10 + (text[i] - '0');
    return any ? minor : 13;
}

}  // namespace

int hostOSMinorVersion() {
    // The same variable ns::systemRoot reads: its raw text decides the root.
    const char* env = std::getenv("CORVANE_SYSTEM_ROOT");
    const char* raw = env ? env : "";
    const uint64_t resets = gResets.load(std::memory_order_acquire);
    const size_t length = std::strlen(raw);
    if (tKept.valid && tKept.resets == resets && tKept.rootLength == length &&
        std::memcmp(tKept.rawRoot.data(), raw, length) == 0)
        return tKept.minor;
    int minor;
    {
        const std::string root = ns::systemRoot();
        std::lock_guard guard(gHostOSLock);
        if (!gCached || gCached->first != root)
            gCached = {root, readMinor(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"))};
        minor = gCached->second;
    }
    if (length <= tKept.rawRoot.size()) {
        tKept.valid = true;
        tKept.resets = resets;
        tKept.rootLength = length;
        std::memcpy(tKept.rawRoot.data(), raw, length);
        tKept.minor = minor;
    }
    return minor;
}

void resetHostOSVersionForTesting() {
    std::lock_guard guard(gHostOSLock);
    gCached.reset();
    gResets.fetch_add(1, std::memory_order_acq_rel);
}

void requireHostOS(const char* selector, int minMinor, int maxMinor) {
    const int minor = hostOSMinorVersion();
    if (minor < minMinor || minor > maxMinor)
        throw objc::UnrecognizedSelector(std::string("unrecognized selector ") + selector + " on macOS 10." +
                                         std::to_string(minor));
}

}  // namespace mail
