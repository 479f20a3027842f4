#pragma once
// A fresh temporary HOME for one test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/foundation/FileManager.h"

class TempHome {
 public:
  TempHome() {
    const char* old = std::getenv("HOME");
    if (old) saved_ = old;
    path_ = ns::makeTemporaryDirectory("cv-values-");
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (saved_.empty()) unsetenv("HOME");
    else setenv("HOME", saved_.c_str(), 1);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string saved_;
};
