#include "src/foundation/CVPluginBundle.h"

#include <cstdlib>

std::string CVPluginBundlePath() {
  const char* env = std::getenv("CORVANE_PLUGIN_BUNDLE");
  if (env && *env) return env;
  return CORVANE_BINARY_DIR "/Corvane.mailbundle";
}
