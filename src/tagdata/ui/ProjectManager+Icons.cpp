// The projects' sidebar icons: the bundle image "MailboxListTag" tinted with each project's colour.
#include "platform/appkit/Image.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "src/tagdata/CVTagDataInterface.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/ui/CVInstallTagDataInterface.h"

std::shared_ptr<appkit::Image> ProjectManager::listTagIconForProject(const std::string& title) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto cached = listTagIconCache_.find(title);
        if (cached != listTagIconCache_.end()) {
            if (!cached->second) return CVbundleImageNamed("MailboxListTag");
            return cached->second;
        }
    }
    auto icon = generateListTagIconForProject(title);
    if (!icon) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    listTagIconCache_[title] = icon;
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

void CVInstallTagDataInterface() {
    CVTagDataInterfaceServices services;
    services.generateListTagIcon = [](ProjectManager& manager, const std::string& title) {
        return manager.generateListTagIconForProject(title);
    };
    CVTagDataInterfaceSlot().install(std::move(services));
}

void CVUninstallTagDataInterface() { CVTagDataInterfaceSlot().uninstall(); }
