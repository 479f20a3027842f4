#pragma once
// Settings shared by all of the maker's plug-ins in one host process, kept in
// ~/Library/Preferences/pellmar.pluginSuite.plist.
//
// Each plug-in carries its own copy of this class under its own name and version. The copies
// register on the host application object under "pellmar.sharedDefaults"; the object of the copy
// with the highest version serves everybody, so a plug-in loaded later with a newer copy takes
// over for all. A copy is described by PXCommonDefaultsClass; this plug-in's copy is
// PXCommonDefaults_CV::thisClass().
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Value.h"

struct PXCommonDefaultsClass {
    std::string name;
    double version = 0;
    std::atomic<bool> registered{false};  // registration runs once per copy
};

class PXCommonDefaults_CV {
public:
    // This plug-in's copy: "PXCommonDefaults_CV", version 20180103.1.
    static PXCommonDefaultsClass& thisClass();
    static double version() { return 20180103.1; }

    // Registers `copy` once, then returns the object attached to the application object now.
    static std::shared_ptr<PXCommonDefaults_CV> sharedDefaults(PXCommonDefaultsClass& copy = thisClass());

    // Class operations: always through the serving object.
    static ns::Value classDefaultForKey(const std::string& key);
    static ns::Value objectForKey(const std::string& key) { return classDefaultForKey(key); }
    static void classSetDefault(const ns::Value& value, const std::string& key);

    explicit PXCommonDefaults_CV(PXCommonDefaultsClass& cls);

    // The copy this object is an instance of.
    const PXCommonDefaultsClass& objectClass() const { return *class_; }

    // Cached read: the file is re-read when the cache is older than 5 seconds. Absent → null.
    ns::Value defaultForKey(const std::string& key);
    // Reads the file afresh, sets (or with a null value removes) the key and writes it whole.
    // An empty key is refused and nothing is written.
    void setDefault(const ns::Value& value, const std::string& key);
    // Fresh read of the file into the cache; nullopt when missing or not a dictionary.
    std::optional<ns::Dictionary> readDefaultsFromFile();

    static std::optional<std::string> filePath();

    // Tests: detach whatever object is registered and let every copy register again.
    static void resetForTesting(PXCommonDefaultsClass& copy = thisClass());

private:
    PXCommonDefaultsClass* class_;
    std::mutex lock_;
    std::optional<ns::Dictionary> defaults_;
    double lastReadDate_ = 0;
};
