#pragma once
// Test support for the keyword and project list files: a fresh temporary HOME with a fresh
// settings store and forgotten folder paths, a private copy of the plug-in bundle whose resources a
// test may change, and property-list helpers.
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "tests/support/TestHome.h"

namespace listfiletest {

class TemporaryHome : public cvtest::TestHome {
public:
    TemporaryHome() : TestHome("corvane-lists-home-") {
        const char* bundle = getenv("CORVANE_PLUGIN_BUNDLE");
        oldBundle_ = bundle ? std::optional<std::string>(bundle) : std::nullopt;
        // A private bundle copy: tests may drop or change its resources.
        bundle_ = path() + "/Corvane.mailbundle";
        std::filesystem::copy(CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle", bundle_,
                              std::filesystem::copy_options::recursive);
        setenv("CORVANE_PLUGIN_BUNDLE", bundle_.c_str(), 1);
        CVResetRememberedPathsForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
    }
    ~TemporaryHome() {
        if (oldBundle_)
            setenv("CORVANE_PLUGIN_BUNDLE", oldBundle_->c_str(), 1);
        else
            unsetenv("CORVANE_PLUGIN_BUNDLE");
        CVResetRememberedPathsForTesting();
    }
    std::string resource(const std::string& name) const { return bundle_ + "/Contents/Resources/" + name; }

private:
    std::string bundle_;
    std::optional<std::string> oldBundle_;
};

inline void set(const char* key, const ns::Value& value) {
    CVDefaults::sharedDefaults().setVolatileDefault(value, key);
}

inline void writePlist(const std::string& path, const ns::Value& value) {
    ns::createDirectory(ns::deletingLastPathComponent(path), true);
    ASSERT_TRUE(ns::writePropertyListFile(path, value)) << path;
}

inline std::optional<ns::Value> readPlist(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return ns::readPropertyListFile(*path);
}

inline ns::Value dict(std::initializer_list<std::pair<const std::string, ns::Value>> entries) {
    return ns::Value(ns::Dictionary(entries));
}

}  // namespace listfiletest
