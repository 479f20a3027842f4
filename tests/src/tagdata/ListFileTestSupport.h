#pragma once
// Test support for the keyword and project list files: a fresh temporary HOME with a fresh
// settings store and forgotten folder paths, a private copy of the plug-in bundle whose resources a
// test may change, and property-list helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/CVDefaults.h"
#include "src/foundation/CVPaths.h"

namespace listfiletest {

class TemporaryHome {
 public:
  TemporaryHome() {
    char pattern[] = "/tmp/corvane-lists-home-XXXXXX";
    path_ = mkdtemp(pattern);
    const char* old = getenv("HOME");
    oldHome_ = old ? old : "";
    const char* bundle = getenv("CORVANE_PLUGIN_BUNDLE");
    oldBundle_ = bundle ? std::optional<std::string>(bundle) : std::nullopt;
    // A private bundle copy: tests may drop or change its resources.
    bundle_ = path_ + "/Corvane.mailbundle";
    std::filesystem::copy(CORVANE_SOURCE_DIR "/resources/Corvane.mailbundle", bundle_,
                          std::filesystem::copy_options::recursive);
    setenv("HOME", path_.c_str(), 1);
    setenv("CORVANE_PLUGIN_BUNDLE", bundle_.c_str(), 1);
    CVResetRememberedPathsForTesting();
    CVDefaults::resetSharedDefaultsForTesting();
  }
  ~TemporaryHome() {
    setenv("HOME", oldHome_.c_str(), 1);
    if (oldBundle_)
      setenv("CORVANE_PLUGIN_BUNDLE", oldBundle_->c_str(), 1);
    else
      unsetenv("CORVANE_PLUGIN_BUNDLE");
    CVResetRememberedPathsForTesting();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string resource(const std::string& name) const { return bundle_ + "/Contents/Resources/" + name; }

 private:
  std::string path_, oldHome_, bundle_;
  std::optional<std::string> oldBundle_;
};

inline void set(const char* key, const ns::Value& value) { CVDefaults::sharedDefaults().setVolatileDefault(value, key); }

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
