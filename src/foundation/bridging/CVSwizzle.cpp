/*
 * Installs a provider class's methods on a host class, choosing between exchange and addition by
 * the names of registered protocols and the running OS version.
 * swizzleMethodsUsingProtocolsToClass passes the Mail version gate, has swizzleDetails sort the
 * provider's methods with the protocol tables, then calls exchange and addMethod for each. The
 * tables, the OS version number and the gate's verdict live in one State under three locks.
 * Building the tables takes the OS lock while the table lock is held, so the table lock must not
 * be requested by a holder of the OS lock.
 */
#include "src/foundation/bridging/CVSwizzle.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <set>

#include "src/foundation/bridging/CVInterfaceServices.h"
#include "platform/application/Application.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/bridging/CVVersions.h"

namespace {

constexpr const char* kSwizzleAssertionFile = "Threads_and_Utilities/Utilities";
// protocolNameIsValid skips four characters, the length of this text, to reach the version part;
// the two must change together.
constexpr const char* kProtocolSwizzleSuffix = "_CV_";
constexpr int64_t kLowestMaxBound = 100800;   // 10.8.0: the lower bound of every _MAX form
constexpr int64_t kHighestMinBound = 109999;  // the upper bound of every _MIN form

// Process-wide state, each part computed once (until a test resets it).
struct State {
    std::mutex osLock;  // guards the OS version number alone: table building reads it
    std::optional<int64_t> osFullVersionInteger;
    std::mutex lock;  // the tables
    // Guards `compatible` alone, so the gate can be run or asked about without waiting for a table
    // build.
    std::mutex gateLock;
    bool tablesBuilt = false;
    size_t protocolCount = 0;  // protocols registered when the tables were built
    std::string osVersion;     // "10_13_6"
    // One swizzle protocol as read into the tables.
    struct Entry {
        size_t order;         // its place among the registered protocols
        std::string name;     // "MFLibrary_CV_10_13"
        std::string sortKey;  // the name with MAX and MIN as numbers
        std::string owner;    // "MFLibrary_CV"
        bool valid;
        // Selectors with a sign in front, "-" for instance and "+" for class methods, such as
        // "-CVfullPath".
        std::set<std::string> keys;
    };
    std::vector<Entry> entries;  // in the tables' order
    // Both are keyed by owner. `all` holds what any protocol of the owner declares; an owner with
    // no valid protocol has no entry in `valid`.
    CVSwizzle::KeySets all, valid;
    std::vector<std::string> validNames, invalidNames;
    // Empty until the gate has run once.
    std::optional<int> compatible;
};
// Made once and not freed, so the mutexes outlive any caller that runs during exit.
State& state() {
    static State* s = new State();
    return *s;
}

// Empty parts are kept, and a text without the separator comes back as one part, so the result has
// at least one element.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// ProductVersion padded to three parts and joined with "_" ("10.13" → "10_13_0").
std::string paddedOSVersion() {
    std::vector<std::string> parts = split(CVReadProductVersion(), '.');
    while (parts.size() < 3) parts.push_back("0");
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "_" : "") + parts[i];
    return joined;
}

struct Bounds {
    int64_t min = 0, max = 0;
};

// Reads a version part into an inclusive range of numbers. "10_13_6" gives 101306 to 101306,
// "10_13" gives 101300 to 101399, "10_13_MIN" gives 101300 to 109999 and "10_13_MAX" gives 100800
// to 101399. Text after a mark is dropped.
Bounds boundsOfInfo(const std::string& info) {
    std::string rest = info;
    bool minMark = false, maxMark = false;
    if (size_t at = rest.find("_MIN"); at != std::string::npos) {
        rest = rest.substr(0, at);
        minMark = true;
    }
    if (size_t at = rest.find("_MAX"); at != std::string::npos) {
        rest = rest.substr(0, at);
        maxMark = true;
    }
    std::vector<std::string> parts = split(rest, '_');
    size_t found = parts.size();
    // An upper bound naming only two parts must cover the whole release: "10_13_MAX" ends at
    // 101399, not at 101300.
    if (maxMark && found == 2) parts.push_back("99");
    int64_t value = 0;
    // Each part takes two decimal digits: 10, then 1013, then 101306. Missing parts count as 0,
    // parts after the third are not read, and a part of 100 or more would spill into the one
    // before it.
    for (size_t i = 0; i < 3; ++i) value = value * 100 + (i < parts.size() ? ns::Value(parts[i]).integerValue() : 0);
    Bounds b;
    // `found` is the count before the 99 was added, so the 99 points of room are given only to a
    // two-part version without a mark.
    b.min = maxMark && !minMark ? kLowestMaxBound : value;
    b.max = maxMark ? value : minMark ? kHighestMinBound : found == 2 ? value + 99 : value;
    return b;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The order the tables list protocols in: by name, numbers compared as numbers, MAX above and MIN
// below every version; among equal names the later registered first.
bool listedBefore(const State::Entry& a, const State::Entry& b) {
    const int compared = ns::compareNumeric(a.sortKey, b.sortKey);
    // `order` differs for each entry, so no two compare equal and the sort and the merge give one
    // fixed result.
    return compared != 0 ? compared < 0 : a.order > b.order;
}

// Builds the protocol tables on first use; the caller holds the state lock.
void buildTables(State& s) {
    // A provider registered after the first build (a class made on first use) brings protocols of
    // its own: they are added to the tables, else its exchanges would be taken for additions.
    // Protocols are only ever appended, and a registered one never changes, so only the new ones
    // are read: the plug-in's start installs one provider after another.
    auto protocols = objc::objc_copyProtocolList();
    // On the first build and after a reset the count goes back to zero, so the loop below reads
    // every registered protocol again.
    if (!s.tablesBuilt) {
        s.entries.clear();
        s.all.clear();
        s.valid.clear();
        s.protocolCount = 0;
        s.osVersion = paddedOSVersion();
        s.tablesBuilt = true;
    }
    // No new protocols since the last call: the tables stand as they are.
    if (protocols.size() <= s.protocolCount) return;

    // Turns the marks into numbers for sorting only: "X_CV_10_13_MAX" sorts as "X_CV_10_13_999"
    // and the MIN form as "X_CV_10_13_000". Each loop ends because the digits put in cannot match
    // again.
    auto sortKey = [](std::string name) {
        for (size_t at; (at = name.find("MAX")) != std::string::npos;) name.replace(at, 3, "999");
        for (size_t at; (at = name.find("MIN")) != std::string::npos;) name.replace(at, 3, "000");
        return name;
    };
    // Entries before this index are already sorted, which the merge below depends on.
    const size_t firstNew = s.entries.size();
    // Owners that gained a protocol in this round; the valid keys of the others cannot have
    // changed.
    std::set<std::string> owners;
    for (size_t i = s.protocolCount; i < protocols.size(); ++i) {
        const objc::Protocol* p = protocols[i];
        const std::string& name = objc::protocol_getName(p);
        auto owner = CVSwizzle::classNameForProtocolName(name);
        // A name without "_CV" is some other protocol and stays out of the tables.
        if (!owner) continue;
        // The validity check takes the OS lock while the caller holds the table lock, which is why
        // the version number has a lock of its own.
        State::Entry entry{i, name, sortKey(name), *owner, CVSwizzle::protocolNameIsValid(name), {}};
        // The runtime lists required and optional, instance and class methods separately, so all
        // four combinations are read.
        for (auto [required, instance] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}})
            for (auto& key : CVSwizzle::methodsInProtocol(p, required, instance)) entry.keys.insert(key);
        // Filled whatever the validity, so that swizzleDetails can tell a method declared for
        // another release from one declared nowhere. Must come before the move below, which
        // empties `entry`.
        s.all[entry.owner].insert(entry.keys.begin(), entry.keys.end());
        owners.insert(entry.owner);
        s.entries.push_back(std::move(entry));
    }
    s.protocolCount = protocols.size();
    // Sorts only the new tail, then merges it with the older part.
    std::sort(s.entries.begin() + static_cast<std::ptrdiff_t>(firstNew), s.entries.end(), listedBefore);
    std::inplace_merge(s.entries.begin(), s.entries.begin() + static_cast<std::ptrdiff_t>(firstNew), s.entries.end(),
                       listedBefore);

    // Rebuilt whole, because a new protocol may belong between two older ones.
    s.validNames.clear();
    s.invalidNames.clear();
    for (const auto& entry : s.entries) (entry.valid ? s.validNames : s.invalidNames).push_back(entry.name);
    // An owner's valid keys: those of its valid protocols, less any of its invalid ones declare.
    for (const std::string& owner : owners) {
        // If a valid protocol declares "-CVa" and "-CVb" and an invalid one "-CVb", only "-CVa"
        // remains; a provider's "-CVb" is then reported as ignored. Both passes go over all
        // entries of the owner, because a new invalid protocol can withdraw a key that an older
        // one made valid.
        std::set<std::string> keys;
        bool anyValid = false;
        for (const auto& entry : s.entries)
            if (entry.owner == owner && entry.valid) {
                anyValid = true;
                keys.insert(entry.keys.begin(), entry.keys.end());
            }
        if (!anyValid) continue;
        for (const auto& entry : s.entries)
            if (entry.owner == owner && !entry.valid)
                for (const auto& key : entry.keys) keys.erase(key);
        s.valid[owner] = std::move(keys);
    }
}

// The host-version gate. The verdict is reached once, under the gate lock; the alert, the move and
// the termination of a failed gate happen after it is released, so that whatever runs while the
// alert waits for the user (another installation, a look at the verdict) finds the verdict made
// and never waits on the lock.
int runGate(State& s) {
    int64_t mailVersion;
    std::string reason;
    int verdict;
    {
        std::lock_guard guard(s.gateLock);
        // Later callers stop here, so a failed gate shows its alert and moves the bundle once.
        if (s.compatible) return *s.compatible;
        mailVersion = CV_MailVersion();
        // Versions 3100 to 9999, both included, pass.
        if (mailVersion > 9999) {
            verdict = CVMailTooNew;
            reason = "You need to download a more recent beta of Corvane.";
        } else if (mailVersion < 3100) {
            verdict = CVMailTooOld;
            reason = "You need to update your preview of High Sierra";
        } else {
            verdict = CVCompatible;
        }
        s.compatible = verdict;
        if (verdict == CVCompatible) return CVCompatible;
    }

    // Move the bundle into the first free "<folder> (Disabled[ n])" beside its folder.
    const std::string bundlePath = ns::removingTrailingSlashes(CVPluginBundlePath());
    std::string folder = ns::deletingLastPathComponent(bundlePath);
    std::string candidate = folder + " (Disabled)";
    // For a folder "Bundles" the tries are "Bundles (Disabled)", "Bundles (Disabled 1)", "Bundles
    // (Disabled 2)" and so on.
    for (long n = 1; ns::fileExists(candidate); ++n) candidate = folder + " (Disabled " + std::to_string(n) + ")";

    CVAlert alert;
    alert.setMessageText("This version of Corvane is not compatible with Mail version " + std::to_string(mailVersion));
    alert.addButtonWithTitle(CVnonLocalizedString("Bummer"));
    alert.setInformativeText(reason + "\nMoving Corvane to folder\n\t" + candidate + "\nand quitting Mail.");
    // The first icon file that exists is used; with neither, the alert's icon path stays empty.
    for (const char* type : {"icns", "png"}) {
        std::string icon = bundlePath + "/Contents/Resources/Corvane512." + type;
        if (ns::fileExists(icon)) {
            alert.setIconPath(icon);
            break;
        }
    }
    // The answer is not used, as there is only one button. The icon lies inside the bundle, so the
    // move waits until the alert is over.
    alert.runModal();

    // The folder must exist before the bundle can be moved into it.
    ns::createDirectory(candidate, true);
    ns::moveItem(bundlePath, ns::appendPathComponent(candidate, ns::lastPathComponent(bundlePath)));
    ns::NSApp()->terminate(nullptr);
    return verdict;
}

// A class's class is its metaclass, whose instance methods are the class methods. Null is passed
// through.
objc::Class swizzleMetaOf(objc::Class cls) { return cls ? objc::object_getClass(cls) : nullptr; }

// Algorithm shared by the instance and class forms: `source` and `target` are the provider and
// host classes, or their metaclasses.
objc::Method addMethod(objc::Class source, const std::string& selector, objc::Class host, objc::Class target,
                       const std::string& name, bool classSide) {
    // Unusable arguments answer null without a log entry; only a failure on the host is logged.
    if (!host || !target || selector.empty() || name.empty()) return nullptr;
    // This search includes superclasses, so a method the provider merely inherits can be added
    // too.
    objc::Method m = objc::class_getInstanceMethod(source, objc::sel_registerName(selector));
    if (!m) return nullptr;
    objc::IMP imp = objc::method_getImplementation(m);
    std::string types = objc::method_getTypeEncoding(m);
    if (!imp || types.empty()) return nullptr;
    std::string where = std::string(classSide ? "+[" : "-[") + objc::class_getName(host) + " " + name + "]";
    objc::SEL sel = objc::sel_registerName(name);
    // Fails when the class itself already defines the selector, and that method then stays. An
    // inherited one is no obstacle: the new method overrides it on this class.
    if (!objc::class_addMethod(target, sel, imp, types)) {
        CVLogAlways("*** Assertion failure in %s: %s", kSwizzleAssertionFile,
                    ("CV SWIZZLE Error - could not add method " + where).c_str());
        return nullptr;
    }
    // Fetched again from the target because the caller needs the target's own method, not the
    // provider's `m`.
    objc::Method added = objc::class_getOwnMethod(target, sel);
    if (!added)
        CVLogAlways("*** Assertion failure in %s: %s", kSwizzleAssertionFile,
                    ("CV SWIZZLE Error - could not find added method " + where).c_str());
    return added;
}

// After a successful exchange of provider method "CVfullPath", the host's "fullPath" runs the
// provider's code, and "CVfullPath" on the host runs what "fullPath" ran before, which is how a
// replacement calls the original. Null means that no exchange was made.
objc::IMP exchange(objc::Class provider, const std::string& selector, objc::Class host, const std::string& hostSelector,
                   bool classSide) {
    objc::Class source = classSide ? swizzleMetaOf(provider) : provider;
    objc::Class target = classSide ? swizzleMetaOf(host) : host;
    objc::SEL sel = objc::sel_registerName(selector), hostSel = objc::sel_registerName(hostSelector);
    if (!objc::class_getInstanceMethod(source, sel)) return nullptr;
    // The host method is looked for before the prefixed one is added, so a failed exchange leaves
    // no stray prefixed method on the host. (A declared name without the prefix is its own host
    // method: the exchange then adds it.)
    if (hostSel != sel && target && !objc::class_getInstanceMethod(target, hostSel)) {
        CVLogAlways("%s", (std::string("CV SWIZZLE Error - could not find required target method to swizzle ") +
                           (classSide ? "+[" : "-[") + objc::class_getName(host) + " " + hostSelector + "]")
                              .c_str());
        return nullptr;
    }
    // Fails when the host already owns the prefixed name, so installing the same exchange twice
    // does not swap the original back into place.
    if (!addMethod(source, selector, host, target, selector, classSide)) return nullptr;
    // Looked up after the addition: when both names are the same, the method just added is the one
    // to be found here.
    objc::Method original = objc::class_getInstanceMethod(target, hostSel);
    objc::Method added = objc::class_getOwnMethod(target, sel);
    // The host only inherits the method: give it its own, running the replacement, and let the
    // prefixed name run the inherited implementation. The superclass stays as it was.
    if (objc::class_addMethod(target, hostSel, objc::method_getImplementation(added),
                              objc::method_getTypeEncoding(added)))
        return objc::class_replaceMethod(target, sel, objc::method_getImplementation(original),
                                         objc::method_getTypeEncoding(original));
    // Reached when the host owns the method. With equal names `original` and `added` are one
    // method, the exchange changes nothing, and the provider's implementation is the answer, so
    // the caller counts it as made.
    objc::IMP previous = objc::method_getImplementation(original);
    objc::method_exchangeImplementations(original, added);
    return previous;
}

ns::Value stringArray(const std::vector<std::string>& items) {
    ns::Array array;
    for (const auto& item : items) array.emplace_back(item);
    return array;
}

}  // namespace

ns::Value CVSwizzleDetails::dictionary() const {
    // Details with nothing in them, as after a failed gate, give an empty dictionary instead of
    // six empty entries.
    if (empty()) return ns::Dictionary{};
    return ns::Dictionary{{"swizzles", stringArray(swizzles)},
                          {"adds", stringArray(adds)},
                          {"ignored", stringArray(ignored)},
                          {"OSVersion", OSVersion},
                          {"validProtocols", stringArray(validProtocols)},
                          {"invalidProtocols", stringArray(invalidProtocols)}};
}

bool CVSwizzleDetails::empty() const {
    return swizzles.empty() && adds.empty() && ignored.empty() && OSVersion.empty() && validProtocols.empty() &&
           invalidProtocols.empty();
}

objc::Class CVSwizzle::cls() {
    static objc::Class cls = [] {
        // A class name can be registered only once, so an existing class of this name is taken as
        // it is. The protocol name declared below has no "_CV" in it, so the tables skip it.
        objc::Class c = objc::objc_getClass("CVSwizzle");
        if (c) return c;
        return objc::ClassBuilder("CVSwizzle", "NSObject")
            .classMethod(
                "swizzleMethodsUsingProtocolsToClass:",
                [](objc::Class self, objc::Class host) { return swizzleMethodsUsingProtocolsToClass(self, host); })
            .classMethod("swizzleDetails", [](objc::Class self) { return swizzleDetails(self); })
            .protocol("CVSwizzle_", {"+loadSwizzle"})
            .registerClass();
    }();
    return cls;
}

CVSwizzleDetails CVSwizzle::swizzleMethodsUsingProtocolsToClass(objc::Class self, objc::Class host) {
    return swizzleMethodsUsingProtocolsToClass(self, host, false, false);
}

CVSwizzleDetails CVSwizzle::swizzleMethodsUsingProtocolsToClass(objc::Class self, objc::Class host, bool log,
                                                                bool /*disableSwizzles: has no effect*/) {
    // On an unsuitable Mail version the host is left untouched and the answer is empty.
    if (runGate(state()) != CVCompatible) return {};
    CVSwizzleDetails details = swizzleDetails(self);
    if (log)
        CVLogAlways(
            "%s", ("Swizzle details for class:" + objc::class_getName(self) + "\n" + details.dictionary().description())
                      .c_str());
    if (!host) return details;  // nothing to install on, and nothing to say

    const std::string& hostName = objc::class_getName(host);
    // The answer lists the exchanges made, not those declared: one that failed is left out.
    std::vector<std::string> declared = std::move(details.swizzles);
    details.swizzles.clear();
    for (const auto& key : declared) {
        bool classSide = key[0] == '+';
        // "-CVfullPath" gives the instance side, the provider selector "CVfullPath" and the host
        // selector "fullPath". A declared name without the prefix is used for both.
        std::string selector = key.substr(1);
        std::string hostSelector = startsWith(selector, "CV") ? selector.substr(2) : selector;
        objc::IMP previous = classSide ? swizzleClassMethodWithSelector(self, selector, host, hostSelector)
                                       : swizzleInstanceMethodWithSelector(self, selector, host, hostSelector);
        if (!previous) continue;
        details.swizzles.push_back(key);
        if (log)
            CVLogAlways("%s", (std::string("Swizzled ") + key[0] + "[" + hostName + " " + hostSelector + "]").c_str());
    }
    // These are the provider's methods that no protocol of its own declares; they go in under
    // their own names. The list is answered as it stands, whether or not each addition succeeded,
    // and a prefixed name is added after the warning.
    for (const auto& key : details.adds) {
        bool classSide = key[0] == '+';
        std::string selector = key.substr(1);
        if (startsWith(selector, "CV"))
            CVLogAlways(
                "%s", (std::string("WARNING: selector has CV prefix ") + key[0] + "[" + hostName + " " + selector + "]")
                          .c_str());
        if (classSide)
            addClassMethodWithSelector(self, selector, host, selector);
        else
            addInstanceMethodWithSelector(self, selector, host, selector);
    }
    return details;
}

// Sorts each method of the provider into one of three lists: valid for this OS means an exchange,
// declared but not valid means ignored, and declared nowhere means an addition. The match is by
// class name, so a provider must be named as its protocols' owner, such as "MFLibrary_CV".
CVSwizzleDetails CVSwizzle::swizzleDetails(objc::Class self) {
    State& s = state();
    // Held to the end, because the sets used below are references into the tables.
    std::lock_guard guard(s.lock);
    buildTables(s);
    const std::string& name = objc::class_getName(self);
    static const std::set<std::string> none;
    auto allIt = s.all.find(name);
    auto validIt = s.valid.find(name);
    const auto& allSet = allIt == s.all.end() ? none : allIt->second;
    const auto& validSet = validIt == s.valid.end() ? none : validIt->second;

    CVSwizzleDetails details;
    auto classify = [&](const std::string& key) {
        if (validSet.count(key))
            details.swizzles.push_back(key);
        else if (allSet.count(key))
            details.ignored.push_back(key);
        else
            details.adds.push_back(key);
    };
    auto instanceMethods = objc::class_copyMethodList(self);
    for (auto it = instanceMethods.rbegin(); it != instanceMethods.rend(); ++it)
        classify("-" + objc::sel_getName(objc::method_getName(*it)));
    auto classMethods = objc::class_copyMethodList(swizzleMetaOf(self));
    for (auto it = classMethods.rbegin(); it != classMethods.rend(); ++it) {
        const std::string& selector = objc::sel_getName(objc::method_getName(*it));
        // The runtime calls `load` by itself for each class that has one, so it is not put on the
        // host.
        if (selector != "load") classify("+" + selector);
    }
    details.OSVersion = s.osVersion;
    // A prefix test: "MFLibrary_CV" picks up "MFLibrary_CV_10_13" and the other names that begin
    // with it.
    for (const auto& p : s.validNames)
        if (startsWith(p, name)) details.validProtocols.push_back(p);
    for (const auto& p : s.invalidNames)
        if (startsWith(p, name)) details.invalidProtocols.push_back(p);
    return details;
}

// A name that ends in "_CV" or "_CV_" carries no version and holds on every release. Otherwise the
// version part must contain the running one: on 10.13.6, which is 101306, "MFLibrary_CV_10_13" is
// valid with 101300 to 101399, and "MFLibrary_CV_10_12_MAX" is not, as it ends at 101299.
bool CVSwizzle::protocolNameIsValid(const std::string& protocolName) {
    auto endsWith = [&](const std::string& suffix) {
        return protocolName.size() >= suffix.size() &&
               protocolName.compare(protocolName.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith("_CV") || endsWith(kProtocolSwizzleSuffix)) return true;
    int64_t os;
    {
        State& s = state();
        // Must not be the table lock: buildTables calls this with that lock held, and a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard guard(s.osLock);
        // The padded version has at least three parts and no mark, so its lower bound is the exact
        // number: "10_13_6" becomes 101306.
        if (!s.osFullVersionInteger) s.osFullVersionInteger = minVersionFromInfo(paddedOSVersion());
        os = *s.osFullVersionInteger;
    }
    size_t at = protocolName.find(kProtocolSwizzleSuffix);
    if (at == std::string::npos) return false;
    Bounds b = boundsOfInfo(protocolName.substr(at + 4));
    return b.min <= os && os <= b.max;
}

int64_t CVSwizzle::minVersionFromInfo(const std::string& info) { return boundsOfInfo(info).min; }
int64_t CVSwizzle::maxVersionFromInfo(const std::string& info) { return boundsOfInfo(info).max; }

// Keeps everything through the first "_CV": "MFLibrary_CV_10_13" gives "MFLibrary_CV".
std::optional<std::string> CVSwizzle::classNameForProtocolName(const std::string& protocolName) {
    size_t at = protocolName.find("_CV");
    if (at == std::string::npos) return std::nullopt;
    return protocolName.substr(0, at + 3);
}

// The sign in front keeps an instance and a class method of the same name apart in the key sets.
std::vector<std::string> CVSwizzle::methodsInProtocol(const objc::Protocol* protocol, bool required, bool isInstance) {
    std::vector<std::string> keys;
    for (const auto& d : objc::protocol_copyMethodDescriptionList(protocol, required, isInstance))
        keys.push_back((isInstance ? "-" : "+") + objc::sel_getName(d.name));
    return keys;
}

objc::IMP CVSwizzle::swizzleInstanceMethodWithSelector(objc::Class self, const std::string& selector, objc::Class host,
                                                       const std::string& hostSelector) {
    return exchange(self, selector, host, hostSelector, false);
}

// Takes the plain classes, since exchange finds the metaclasses itself.
objc::IMP CVSwizzle::swizzleClassMethodWithSelector(objc::Class self, const std::string& selector, objc::Class host,
                                                    const std::string& hostSelector) {
    return exchange(self, selector, host, hostSelector, true);
}

objc::Method CVSwizzle::addInstanceMethodWithSelector(objc::Class self, const std::string& selector, objc::Class target,
                                                      const std::string& name) {
    return addMethod(self, selector, target, target, name, false);
}

// Unlike exchange, addMethod expects the metaclasses ready made; the plain target goes along as
// the host so that log lines can name it.
objc::Method CVSwizzle::addClassMethodWithSelector(objc::Class self, const std::string& selector, objc::Class target,
                                                   const std::string& name) {
    return addMethod(swizzleMetaOf(self), selector, target, swizzleMetaOf(target), name, true);
}

// Answers a copy, which stays usable after the lock is released and the tables grow.
CVSwizzle::KeySets CVSwizzle::allSwizzlesByClass() {
    State& s = state();
    std::lock_guard guard(s.lock);
    buildTables(s);
    return s.all;
}

CVSwizzle::KeySets CVSwizzle::validSwizzlesByClass() {
    State& s = state();
    std::lock_guard guard(s.lock);
    buildTables(s);
    return s.valid;
}

// The tables are built first because that step sets the version text; on 10.13.6 the answer is
// "_10_13_6".
std::string CVSwizzle::osFullVersion() {
    State& s = state();
    std::lock_guard guard(s.lock);
    buildTables(s);
    return "_" + s.osVersion;
}

// Only reads the verdict and does not run the gate; before the first installation it answers
// CVCompatible.
int CVSwizzle::compatible() {
    State& s = state();
    std::lock_guard guard(s.gateLock);
    return s.compatible.value_or(CVCompatible);
}

// Takes the three locks in one step, which cannot deadlock with a thread that takes them one by
// one. `protocolCount` can stay, since buildTables zeroes it when `tablesBuilt` is false.
void CVSwizzle::resetForTesting() {
    State& s = state();
    std::scoped_lock guard(s.osLock, s.lock, s.gateLock);
    s.osFullVersionInteger.reset();
    s.tablesBuilt = false;
    s.osVersion.clear();
    s.entries.clear();
    s.all.clear();
    s.valid.clear();
    s.validNames.clear();
    s.invalidNames.clear();
    s.compatible.reset();
}

std::string cvDumpClasses() {
    std::string text;
    for (objc::Class cls : objc::objc_copyClassList())
        text += "    " + objc::class_getName(cls) + ":" + objc::class_getName(objc::class_getSuperclass(cls)) + "\n";
    return text;
}

// Logs the class's own ivars and methods as one text, class methods first; inherited ones are not
// listed. An unknown name logs nothing.
void describeClass(const std::string& className) {
    objc::Class cls = objc::objc_getClass(className);
    if (!cls) return;
    auto address = [](const void* p) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", p);
        return std::string(text);
    };
    std::string text = "@interface " + className + " : " + objc::class_getName(objc::class_getSuperclass(cls)) + " {\n";
    for (objc::Ivar ivar : objc::class_copyIvarList(cls))
        text += "    " + objc::ivar_getTypeEncoding(ivar) + " " + objc::ivar_getName(ivar) + "; // offset " +
                std::to_string(objc::ivar_getOffset(ivar)) + "\n";
    text += "}\n";
    for (objc::Method m : objc::class_copyMethodList(swizzleMetaOf(cls)))
        text += "+[" + className + " " + objc::sel_getName(objc::method_getName(m)) + "] " +
                address(objc::method_getImplementation(m).get()) + "\n";
    for (objc::Method m : objc::class_copyMethodList(cls))
        text += "-[" + className + " " + objc::sel_getName(objc::method_getName(m)) + "] " +
                address(objc::method_getImplementation(m).get()) + "\n";
    text += "@end";
    // The text is passed as an argument, not as the format, so a percent sign in a name or type
    // encoding is printed as it is.
    CVLogAlways("%s", text.c_str());
}
