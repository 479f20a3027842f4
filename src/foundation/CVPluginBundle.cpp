/*
 * Finds the plug-in bundle's path and looks up localized strings there, answering the key itself
 * when no bundle is obtained.
 */
#include "src/foundation/CVPluginBundle.h"

#include <cstdlib>

#include "platform/foundation/Bundle.h"

std::string CVPluginBundlePath() {
  const char* env = std::getenv("CORVANE_PLUGIN_BUNDLE");
  // A variable set to nothing counts as unset.
  if (env && *env) return env;
  return CORVANE_BINARY_DIR "/Corvane.mailbundle";
}

std::string CVPluginLocalizedString(const std::string& key) {
  auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
  return bundle ? bundle->localizedString(key, "", "CorvaneStrings") : key;
}
