#pragma once
// Finding Mail's classes by name on every OS release. Mail's classes carry the prefix "MF", "MC"
// or none, and some changed their names between releases; callers pass whatever name they know
// and treat null as "this Mail has no such class".
//   CVclassFromName   caches its answers on the application object (one associated value per
//                     name, under the selector "compatibilityClass.<name>"), and the names that
//                     found nothing until a class is registered or the mappings change;
//   CVClassFromString keeps a second cache and consults CVMailAbstractor, which maps every name
//                     of a class in the bundle's "MailVersionClassMappings" and
//                     "PluginClassMappings" resources to its name on the running release.
// CVClassFromString caches only found classes; a missing class is searched for again on every call.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/runtime/Runtime.h"

objc::Class CVclassFromName(const char* name);
objc::Class CVClassFromString(const std::string& name);

class CVMailAbstractor {
public:
    using Mappings = std::map<std::string, std::string>;

    // The shared instance, made on first use.
    static CVMailAbstractor& sharedInstance();

    // testVersionOS −1 and the mappings built for the running release.
    CVMailAbstractor();

    // Rebuilds the mappings from the two resources for osMinorVersion(): every name that any
    // release uses for a class maps to its name on the running release (or on the release before
    // when the row has none for the running one); names already right are left out.
    void rebuildCurrentMappings();

    // testVersionOS when it is 1 or more, else the OS minor version of SystemVersion.plist.
    int64_t osMinorVersion() const;

    Mappings mappings() const;
    void setMappings(Mappings mappings);
    int64_t testVersionOS() const;
    void setTestVersionOS(int64_t version);

private:
    mutable std::mutex lock_;
    Mappings mappings_;
    int64_t testVersionOS_ = -1;
};

// Forgets the cached OS minor version, CVClassFromString's cache and CVclassFromName's misses (the
// classes cached on the application object stay: classes are never unregistered).
void CVResetClassLookupForTesting();
