#include "corvane/BuildPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/foundation/Bundle.h"

std::string CVPluginBundlePath() {
    const char* env = std::getenv("CORVANE_PLUGIN_BUNDLE");
    if (env && *env) return env;
    // Loaded by the host from a bundle: that bundle (the image this code came from).
    static const std::string loadedFrom =
        ns::Bundle::bundlePathForAddress(reinterpret_cast<const void*>(&CVPluginBundlePath));
    if (!loadedFrom.empty()) return loadedFrom;
    return CORVANE_BINARY_DIR "/Corvane.mailbundle";
}

std::string CVPluginLocalizedString(const std::string& key, const std::string& table) {
    // One bundle object per path, so its strings table is read and parsed once rather than on every
    // label; a bundle that is not there yet is looked for again on the next call.
    static std::mutex mutex;
    static auto* bundles = new std::map<std::string, std::shared_ptr<ns::Bundle>>();
    const std::string path = CVPluginBundlePath();
    std::shared_ptr<ns::Bundle> bundle;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = bundles->find(path);
        if (it != bundles->end()) bundle = it->second;
    }
    if (!bundle) {
        bundle = ns::Bundle::bundleWithPath(path);
        if (!bundle) return key;
        std::lock_guard<std::mutex> lock(mutex);
        bundle = bundles->emplace(path, bundle).first->second;
    }
    return bundle->localizedString(key, "", table);
}
