/*
 * Stands in for the plug-in's message hooks by adding four selectors to mail::MCMessage, each of
 * which looks its receiver up in one process-wide map keyed by object address. A test calls
 * addMessageSelectors(), fills records(), and then code that sends those selectors finds the
 * records. Release builds a small system tree in a temporary directory, points the environment at
 * it and drops the cached versions, swizzles and class lookups. Its destructor undoes this in an
 * order that matters: environment first, caches next, directory last.
 */
#pragma once
// Shared by the message list tests: the tag records of the test's messages, reached by selector as
// the plug-in's message hooks answer them, and an emulated OS release for the plug-in and the host.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Implementation.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/tagdata/CorvaneData.h"

namespace cvtest {

// The tag records and tag marks of the test's messages, reached by selector as the plug-in's
// message hooks answer them.
inline std::map<const objc::Object*, std::shared_ptr<CorvaneData>>& records() {
    // The key is a bare address and keeps no message alive. An entry left behind by one test would
    // answer for a later message allocated at the same address, so remove entries along with their
    // messages.
    static std::map<const objc::Object*, std::shared_ptr<CorvaneData>> r;
    return r;
}

// The static's initialiser runs once per process, so each test may call this freely. The methods
// are not removed again.
inline void addMessageSelectors() {
    static bool added = [] {
        objc::class_addMethod(mail::MCMessage::cls(), objc::sel_registerName("corvaneData"),
                              objc::imp([](mail::MCMessage* self) -> std::shared_ptr<CorvaneData> {
                                  auto it = records().find(self);
                                  return it == records().end() ? nullptr : it->second;
                              }),
                              "@@:");
        objc::class_addMethod(mail::MCMessage::cls(), objc::sel_registerName("hasCorvaneData"),
                              objc::imp([](mail::MCMessage* self) {
                                  auto it = records().find(self);
                                  // The record is dereferenced without a null check, so an entry
                                  // must hold a real record; to give a message no tags, leave it
                                  // out of the map.
                                  return it != records().end() && it->second->hasTagDataIncludingColorData(false);
                              }),
                              "c@:");
        objc::class_addMethod(mail::MCMessage::cls(), objc::sel_registerName("corvaneImportance"),
                              objc::imp([](mail::MCMessage* self) {
                                  auto it = records().find(self);
                                  return it == records().end() ? ns::Value() : it->second->importance();
                              }),
                              "@@:");
        objc::class_addMethod(
            mail::MCMessage::cls(), objc::sel_registerName("corvaneKeywords"), objc::imp([](mail::MCMessage* self) {
                auto it = records().find(self);
                // A message without a record and a record without keywords both answer an empty
                // list.
                return it == records().end() ? std::vector<std::string>()
                                             : it->second->keywords().value_or(std::vector<std::string>());
            }),
            "@@:");
        return true;
    }();
    (void)added;
}

// An emulated OS release for the plug-in and the host.
class Release {
public:
    // The argument is the middle part of the version: 13 gives "10.13.6".
    explicit Release(int minor) : root_(ns::makeTemporaryDirectory("cv-sort-os-")) {
        if (const char* saved = getenv("CORVANE_SYSTEM_ROOT")) saved_ = saved;
        // No bundle of the build is ever moved aside by the host-version gate.
        if (const char* bundle = getenv("CORVANE_PLUGIN_BUNDLE")) bundle_ = bundle;
        unsetenv("CORVANE_PLUGIN_BUNDLE");
        ns::createDirectory(root_ + "/System/Library/CoreServices", true);
        ns::createDirectory(root_ + "/Applications/Mail.app/Contents", true);
        ns::writePropertyListFile(root_ + "/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", ns::Value("10." + std::to_string(minor) + ".6")}});
        ns::writePropertyListFile(root_ + "/Applications/Mail.app/Contents/Info.plist",
                                  ns::Dictionary{{"CFBundleVersion", ns::Value("3445.9.1")},
                                                 {"CFBundleIdentifier", ns::Value("com.apple.mail")}});
        setenv("CORVANE_SYSTEM_ROOT", root_.c_str(), 1);
        // Comes after both plists and the variable are in place, so that the next version lookup
        // reads the new tree.
        forget();
    }
    ~Release() {
        if (saved_)
            setenv("CORVANE_SYSTEM_ROOT", saved_->c_str(), 1);
        else
            unsetenv("CORVANE_SYSTEM_ROOT");
        if (bundle_) setenv("CORVANE_PLUGIN_BUNDLE", bundle_->c_str(), 1);
        forget();
        ns::removeItem(root_);
    }
    // A copy would restore the environment and delete the directory a second time.
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;

private:
    static void forget() {
        CVResetVersionsForTesting();
        CVSwizzle::resetForTesting();
        CVResetClassLookupForTesting();
        mail::resetHostOSVersionForTesting();
    }
    std::string root_;
    // Empty means the variable was not set, so the destructor can tell that from a variable set to
    // an empty string.
    std::optional<std::string> saved_, bundle_;
};

}  // namespace cvtest
