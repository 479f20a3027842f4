// The projects' sidebar icons: the bundle image "MailboxListTag" tinted with each project's colour,
// kept here on the interface side, per title.
#include <map>
#include <mutex>

#include "platform/appkit/Image.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/tagdata/CVTagDataInterface.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/ui/CVInstallTagDataInterface.h"

namespace {

struct IconCache {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<appkit::Image>> icons;  // nullptr = the no-colour marker
};

IconCache& iconCache() {
    static auto* cache = new IconCache;  // never freed: icons may be asked for while the process exits
    return *cache;
}

}  // namespace

std::shared_ptr<appkit::Image> ProjectManager::listTagIconForProject(const std::string& title) {
    IconCache& cache = iconCache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        const auto cached = cache.icons.find(title);
        if (cached != cache.icons.end()) {
            if (!cached->second) return CVbundleImageNamed("MailboxListTag");
            return cached->second;
        }
    }
    auto icon = generateListTagIconForProject(title);
    if (!icon) return nullptr;
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.icons[title] = icon;
    return icon;
}

std::shared_ptr<appkit::Image> ProjectManager::generateListTagIconForProject(const std::string& title) {
    auto base = CVbundleImageNamed("MailboxListTag");
    if (!base) return nullptr;
    auto icon = base->copy();
    const ns::Color color = colorForProject(title).value_or(ns::Color::calibratedRGB(1.0, 1.0, 1.0, 1.0));
    appkit::Image::Drawing drawing(*icon);
    drawing.fillRect(appkit::makeRect(6, 5, 8, 6.5), color);
    return icon;
}

void ProjectManager::evictListTagIconCache() {
    IconCache& cache = iconCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.icons.clear();
}

void CVInstallTagDataInterface() {
    CVTagDataInterfaceServices services;
    services.projectColorWasSet = [](ProjectManager& manager, const std::string& title) {
        // A colour is drawn afresh; none caches the plain image's marker.
        auto icon = manager.colorForProject(title) ? manager.generateListTagIconForProject(title) : nullptr;
        IconCache& cache = iconCache();
        std::lock_guard<std::mutex> guard(cache.lock);
        cache.icons[title] = icon;
    };
    CVTagDataInterfaceSlot().install(std::move(services));
}

void CVUninstallTagDataInterface() { CVTagDataInterfaceSlot().uninstall(); }
