#include "platform/foundation/SystemRoot.h"

#include <cstdlib>

namespace ns {

namespace {
std::string stripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string systemRoot() {
  const char* env = std::getenv("CORVANE_SYSTEM_ROOT");
  if (env && *env) return stripSlash(env);
  return stripSlash(CORVANE_DEFAULT_SYSTEM_ROOT);
}

std::string systemPath(const std::string& absolutePath) {
  std::string root = systemRoot();
  if (absolutePath.empty() || absolutePath[0] != '/') return root + "/" + absolutePath;
  return root + absolutePath;
}

std::string hostMainBundlePath() { return systemPath("/Applications/Mail.app"); }

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return stripSlash(home && *home ? home : "/");
}

}  // namespace ns
