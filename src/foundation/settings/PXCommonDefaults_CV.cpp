/*
 * Keeps one settings object attached to the host application object and serves keys from a
 * property list file through it. sharedDefaults settles, once for each copy, whether the attached
 * object stays or a newer copy's object takes its place, and the class-level calls go through
 * whatever it returns. Look-ups use an in-memory dictionary that is refreshed when too old; a
 * change starts from the file's present content instead and then replaces the dictionary.
 * Registration is guarded by the application object's lock, the dictionary and its read time by
 * the object's own mutex.
 */
#include "src/foundation/settings/PXCommonDefaults_CV.h"

#include <any>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"
#include "src/foundation/settings/CVApplicationObject.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

constexpr double kPXCommonDefaultsCacheLifetime = 5.0;

// Interned, so every plug-in's copy reaches the same slot of the application object.
const void* registrationKey() { return objc::sel_registerName("pellmar.sharedDefaults"); }

std::shared_ptr<PXCommonDefaults_CV> attachedObject(objc::Object* app) {
    return objc::associatedValue<std::shared_ptr<PXCommonDefaults_CV>>(app, registrationKey()).value_or(nullptr);
}

// A null object goes in as an empty std::any, not as a null shared_ptr; resetForTesting detaches
// the object this way.
void attach(objc::Object* app, std::shared_ptr<PXCommonDefaults_CV> object) {
    objc::objc_setAssociatedObject(app, registrationKey(), object ? std::any(std::move(object)) : std::any());
}

}  // namespace

PXCommonDefaultsClass& PXCommonDefaults_CV::thisClass() {
    static PXCommonDefaultsClass cls{"PXCommonDefaults_CV", version()};
    return cls;
}

std::shared_ptr<PXCommonDefaults_CV> PXCommonDefaults_CV::sharedDefaults(PXCommonDefaultsClass& copy) {
    objc::Object* app = CVApplicationObject();
    if (!app) return nullptr;
    // Held from the look-up to the attach, so two threads registering at once cannot both find the
    // slot empty.
    std::lock_guard<std::recursive_mutex> lock(CVApplicationObjectLock());
    std::shared_ptr<PXCommonDefaults_CV> current = attachedObject(app);
    // exchange marks the copy and tells whether it was marked before, so later calls go straight
    // to returning the object attached now, which may belong to another copy.
    if (!copy.registered.exchange(true)) {
        if (!current) {
            current = std::make_shared<PXCommonDefaults_CV>(copy);
            CVLogAlways("CommonDefaults_PX registered as %s Version %0.1f", copy.name.c_str(), copy.version);
            attach(app, current);
        } else if (!(copy.version > current->objectClass().version)) {
            CVLogAlways("CommonDefaults_PX mapped  %s to %s Version %0.1f", copy.name.c_str(),
                        current->objectClass().name.c_str(), current->objectClass().version);
        } else {
            // Kept so the replaced copy's name can be logged. Its dictionary is not carried over:
            // the new object reads the file at its first look-up.
            std::shared_ptr<PXCommonDefaults_CV> old = current;
            current = std::make_shared<PXCommonDefaults_CV>(copy);
            CVLogAlways("CommonDefaults_PX remapped  %s to %s Version %0.1f", old->objectClass().name.c_str(),
                        copy.name.c_str(), copy.version);
            attach(app, current);
        }
    }
    return current;
}

void PXCommonDefaults_CV::resetForTesting(PXCommonDefaultsClass& copy) {
    copy.registered = false;
    if (objc::Object* app = CVApplicationObject()) {
        std::lock_guard<std::recursive_mutex> lock(CVApplicationObjectLock());
        attach(app, nullptr);
    }
}

ns::Value PXCommonDefaults_CV::classDefaultForKey(const std::string& key) {
    auto shared = sharedDefaults();
    return shared ? shared->defaultForKey(key) : ns::Value();
}

void PXCommonDefaults_CV::classSetDefault(const ns::Value& value, const std::string& key) {
    if (auto shared = sharedDefaults()) shared->setDefault(value, key);
}

// Only a pointer to the description is kept, so it has to outlive the object, as the static in
// thisClass does.
PXCommonDefaults_CV::PXCommonDefaults_CV(PXCommonDefaultsClass& cls) : class_(&cls) {}

std::optional<std::string> PXCommonDefaults_CV::filePath() {
    auto library = CVuserLibraryPath();
    if (!library) return std::nullopt;
    return *library + "/Preferences/pellmar.pluginSuite.plist";
}

// The file is read before lock_ is taken, so disk access does not hold up other threads' look-ups.
// A failed read clears the dictionary, and keys then read as null until it is filled again.
// Callers must not hold lock_, which is not recursive.
std::optional<ns::Dictionary> PXCommonDefaults_CV::readDefaultsFromFile() {
    std::optional<ns::Dictionary> read;
    if (auto path = filePath()) {
        auto value = ns::readPropertyListFile(*path);
        if (value && value->isDictionary()) read = value->asDictionary();
    }
    std::lock_guard<std::mutex> lock(lock_);
    defaults_ = read;
    return read;
}

ns::Value PXCommonDefaults_CV::defaultForKey(const std::string& key) {
    bool stale;
    {
        std::lock_guard<std::mutex> lock(lock_);
        double now = ns::Clock::now().seconds;
        stale =
            lastReadDate_ == 0 || now - lastReadDate_ > kPXCommonDefaultsCacheLifetime;  // a fresh object reads at once
        // Set before the file is read, so other threads arriving meanwhile do not start the same
        // read, and a failed read is not repeated at each look-up. After a read at 100.0, a
        // look-up at 105.0 still uses the dictionary and one at 105.1 reads again.
        if (stale) lastReadDate_ = now;
    }
    if (stale) readDefaultsFromFile();
    std::lock_guard<std::mutex> lock(lock_);
    if (!defaults_) return ns::Value();
    auto it = defaults_->find(key);
    return it == defaults_->end() ? ns::Value() : it->second;
}

void PXCommonDefaults_CV::setDefault(const ns::Value& value, const std::string& key) {
    if (key.empty()) {
        CVLogAlways("*** Assertion failure in -[%s setDefault:forKey:]: Invalid parameter not satisfying: %s",
                    class_->name.c_str(), "key!=nil");
        return;
    }
    // Held over the read, the change and the write, so two threads using this object cannot start
    // from the same content and drop each other's key.
    std::lock_guard<std::mutex> lock(lock_);
    auto path = filePath();
    ns::Dictionary dictionary;
    if (path) {
        auto read = ns::readPropertyListFile(*path);
        if (read && read->isDictionary()) dictionary = read->asDictionary();
    }
    if (value.isNull())
        dictionary.erase(key);
    else
        dictionary[key] = value;
    ns::Value serialised(dictionary);
    if (!ns::isPropertyList(serialised)) return;  // not a property-list value: the change is dropped
    if (path) {
        std::string folder = ns::deletingLastPathComponent(*path);
        if (!ns::fileExists(folder)) ns::createDirectory(folder, true);
        ns::Error error;
        if (!ns::writePropertyListFile(*path, serialised, ns::PlistFormat::XML, &error))
            CVLogAlways("Could not write %s: %s", path->c_str(), error.message.c_str());
    }
    // The dictionary is taken over even when there is no path or the write failed, so this object
    // answers with the new value until it next reads the file.
    defaults_ = std::move(dictionary);
    lastReadDate_ = ns::Clock::now().seconds;
}
