/*
 * Turns a class name into a registered class by trying the name as given, the MF and MC prefixes,
 * the name without its prefix, and last a table of names per release. CVKeptClass::get asks
 * CVclassFromName, which falls back on CVClassFromString, which reads CVMailAbstractor's mappings.
 * A found class is cached without a check for age. A miss is stored with two counters, one for
 * registered classes and one for mappings, and is believed only while both are unchanged. The
 * counters must therefore be read before a look-up starts and moved after new mappings are stored.
 */
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVKeptClass.h"

#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "platform/application/Application.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/RegistrationGeneration.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/bridging/CVVersions.h"

namespace {

// Bounds the part of a name that goes into the stack key: 19 bytes of prefix plus 128 plus the
// closing zero make 148, within the 150 of `key`.
constexpr size_t kMaxNameBytes = 128;

objc::Class lookUp(const std::string& name) { return objc::objc_getClass(name); }

// CVClassFromString's cache: read side by side, written exclusively.
struct NameCache {
    std::shared_mutex lock;
    std::unordered_map<std::string, objc::Class> classes;
};
// Allocated once and not freed, so look-ups made while statics are destroyed at exit still find a
// live cache.
NameCache& nameCache() {
    static NameCache* cache = new NameCache();
    return *cache;
}

std::mutex gMinVersionLock;
// Zero means not read yet; a version text without a dot leaves it at zero, so the next call reads
// again.
int64_t gMinVersion = 0;

// Moves on whenever CVMailAbstractor's mappings are set.
std::atomic<uint64_t> gMappingsGeneration{0};

// What a name's look-up depends on: the registered classes and the mappings.
struct LookupGeneration {
    uint64_t classes = 0, mappings = 0;
    bool operator==(const LookupGeneration&) const = default;
};

// The acquire pairs with the release in setMappings: whoever sees the new count also sees the
// mappings stored before it.
LookupGeneration currentGeneration() {
    return {objc::objc_classRegistrationGeneration(), gMappingsGeneration.load(std::memory_order_acquire)};
}

// CVclassFromName's names that found no class (callers ask for classes of other releases and for
// optional parts, such as the calendar extra, at every use), each with the generation its look-up
// started under. The miss holds only while nothing it depends on has changed since.
struct MissCache {
    std::shared_mutex lock;
    std::unordered_map<objc::SEL, LookupGeneration> misses;
};
MissCache& missCache() {
    static MissCache* cache = new MissCache();
    return *cache;
}

bool knownMissing(objc::SEL key, const LookupGeneration& now) {
    MissCache& cache = missCache();
    std::shared_lock guard(cache.lock);
    auto it = cache.misses.find(key);
    return it != cache.misses.end() && it->second == now;
}

// Assignment, not emplace: a stale miss for the same name must be replaced by the newer
// generation, or it would fail the comparison at every later call.
void noteMissing(objc::SEL key, const LookupGeneration& started) {
    MissCache& cache = missCache();
    std::unique_lock guard(cache.lock);
    cache.misses[key] = started;
}

}  // namespace

// For "MFLibrary" the tries are "MFLibrary", "MFMFLibrary", "MCMFLibrary", "Library" and then
// CVClassFromString; the first class found wins. A null name answers null.
objc::Class CVclassFromName(const char* name) {
    if (!name) return nullptr;
    size_t length = std::strlen(name);
    std::string_view shortName(name, std::min(length, kMaxNameBytes));

    // The cache key is built on the stack: a hit makes no object.
    static constexpr char kPrefix[] = "compatibilityClass.";
    char key[150];
    static_assert(sizeof kPrefix - 1 + kMaxNameBytes < sizeof key);
    std::memcpy(key, kPrefix, sizeof kPrefix - 1);
    std::memcpy(key + sizeof kPrefix - 1, shortName.data(), shortName.size());
    key[sizeof kPrefix - 1 + shortName.size()] = '\0';
    // Selectors are interned, so equal key text gives the same SEL, which serves as the key of
    // both the associated value and the miss cache.
    objc::SEL cacheKey = objc::sel_registerName(key);
    objc::Object* app = ns::NSApp();
    if (auto hit = objc::associatedValue<objc::Class>(app, cacheKey)) return *hit;
    // Read before the look-up: a class registered meanwhile makes the miss noted below stale.
    const LookupGeneration generation = currentGeneration();
    if (knownMissing(cacheKey, generation)) return nullptr;

    std::string full(name, length);
    objc::Class cls = lookUp(full);
    if (!cls) cls = lookUp("MF" + std::string(shortName));
    if (!cls) cls = lookUp("MC" + std::string(shortName));
    if (!cls && full.rfind("MF", 0) == 0) cls = lookUp(full.substr(2));
    if (!cls && full.rfind("MC", 0) == 0) cls = lookUp(full.substr(2));
    // Comes last because it copies the mappings; it repeats the plain and prefixed tries, and what
    // it adds is its own cache and the name for the running release.
    if (!cls) cls = CVClassFromString(full);
    if (cls)
        objc::objc_setAssociatedObject(app, cacheKey, cls);
    else
        noteMissing(cacheKey, generation);
    return cls;
}

// No lock is held during the look-up itself, so two threads may search for the same name at once;
// emplace then keeps the entry that came first.
objc::Class CVClassFromString(const std::string& name) {
    NameCache& cache = nameCache();
    {
        std::shared_lock guard(cache.lock);
        auto it = cache.classes.find(name);
        if (it != cache.classes.end()) return it->second;
    }
    objc::Class cls = lookUp(name);
    if (!cls) cls = lookUp("MF" + name);
    if (!cls) cls = lookUp("MC" + name);
    if (!cls) {
        // A copy, so the iterator stays valid even if another thread sets new mappings meanwhile.
        auto mappings = CVMailAbstractor::sharedInstance().mappings();
        auto it = mappings.find(name);
        if (it != mappings.end()) cls = lookUp(it->second);
    }
    if (cls) {
        std::unique_lock guard(cache.lock);
        cache.classes.emplace(name, cls);
    }
    return cls;
}

CVMailAbstractor& CVMailAbstractor::sharedInstance() {
    static CVMailAbstractor* shared = new CVMailAbstractor();
    return *shared;
}

CVMailAbstractor::CVMailAbstractor() { rebuildCurrentMappings(); }

// Gathers the rows of both resources, indexes them by every name they contain, then picks the
// running release's name for each. A file that is missing or is not an array adds no rows.
void CVMailAbstractor::rebuildCurrentMappings() {
    ns::Array rows;
    for (const char* resource : {"MailVersionClassMappings", "PluginClassMappings"}) {
        std::string path = CVPluginBundlePath() + "/Contents/Resources/" + resource + ".plist";
        if (!ns::fileExists(path)) continue;
        if (auto list = ns::readPropertyListFile(path); list && list->isArray())
            rows.insert(rows.end(), list->asArray().begin(), list->asArray().end());
    }

    // Each name that a row uses on any release leads to that row; a later row wins.
    std::map<std::string, const ns::Dictionary*> byName;
    // `byName` points into `rows`, so `rows` must not change from here on.
    for (const auto& row : rows) {
        if (!row.isDictionary()) continue;
        for (const auto& [release, className] : row.asDictionary())
            if (className.isString()) byName[className.asString()] = &row.asDictionary();
    }

    // With minor version 13 the row {10.12: A, 10.13: B} maps A to B, and B is left out as already
    // right. With 14 the same row has no 10.14 entry, so 10.13 is used and the result is the same.
    int64_t minor = osMinorVersion();
    std::string current = "10." + std::to_string(minor), previous = "10." + std::to_string(minor - 1);
    Mappings result;
    for (const auto& [name, row] : byName) {
        auto it = row->find(current);
        if (it == row->end()) it = row->find(previous);
        if (it == row->end()) {
            CVLogAlways(
                "*** Assertion failure in %s: %s", "Threads_and_Utilities/CVMailAbstractor",
                ("Could not find a mapping for " + current + " or " + previous + " in " + ns::Value(rows).description())
                    .c_str());
            continue;
        }
        std::string mapped = it->second.stringValue();
        if (mapped != name) result[name] = mapped;
    }
    // Goes through the setter so that the mappings counter moves and earlier misses are searched
    // for again.
    setMappings(std::move(result));
}

// "10.13.6" is cut after its first dot to "13.6", which reads as 13. The test version is asked for
// first and is not cached, so a change to it shows at the next call.
int64_t CVMailAbstractor::osMinorVersion() const {
    if (int64_t test = testVersionOS(); test >= 1) return test;
    std::lock_guard guard(gMinVersionLock);
    if (gMinVersion == 0) {
        std::string version = CVReadProductVersion();
        size_t dot = version.find('.');
        if (dot != std::string::npos) gMinVersion = ns::Value(version.substr(dot + 1)).integerValue();
    }
    return gMinVersion;
}

CVMailAbstractor::Mappings CVMailAbstractor::mappings() const {
    std::lock_guard guard(lock_);
    return mappings_;
}

// The counter moves only after the store. Moved earlier, a look-up could pair the new count with
// the old mappings and its miss would be believed for too long.
void CVMailAbstractor::setMappings(Mappings mappings) {
    {
        std::lock_guard guard(lock_);
        mappings_ = std::move(mappings);
    }
    gMappingsGeneration.fetch_add(1, std::memory_order_release);
}

int64_t CVMailAbstractor::testVersionOS() const {
    std::lock_guard guard(lock_);
    return testVersionOS_;
}

// Does not rebuild the mappings: they keep the earlier release's names until
// rebuildCurrentMappings is called.
void CVMailAbstractor::setTestVersionOS(int64_t version) {
    std::lock_guard guard(lock_);
    testVersionOS_ = version;
}

// Takes the locks one after another, not together. The mappings and the test version keep their
// values.
void CVResetClassLookupForTesting() {
    {
        std::lock_guard guard(gMinVersionLock);
        gMinVersion = 0;
    }
    {
        std::unique_lock guard(nameCache().lock);
        nameCache().classes.clear();
    }
    {
        std::unique_lock guard(missCache().lock);
        missCache().misses.clear();
    }
    // Kept misses (CVKeptClass) are forgotten with the shared ones.
    gMappingsGeneration.fetch_add(1, std::memory_order_release);
}

// A kept class needs only the same application object, while a kept miss also needs both counters
// unchanged. `known_` separates a kept miss from a name not asked for yet.
objc::Class CVKeptClass::get() {
    const objc::Object* app = ns::NSApp();
    if (known_ && app == app_) {
        if (cls_) return cls_;
        const LookupGeneration now = currentGeneration();
        if (now.classes == classes_ && now.mappings == mappings_) return nullptr;
    }
    // Read before the look-up, as CVclassFromName does for its own misses.
    const LookupGeneration started = currentGeneration();
    cls_ = CVclassFromName(name_);
    app_ = app;
    classes_ = started.classes;
    mappings_ = started.mappings;
    known_ = true;
    return cls_;
}
