// Uninstalling from the preference pane: a confirmation sheet, the notice to the helper
// application, the removal of the bundle's "UninstallPaths", and a restart of the host through the
// launcher (or a sheet that offers to show the bundle when a removal failed).
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/appkit/Event.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVLauncher.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVBlockButton.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/preferences/ui/CVPreferencesServices.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<CVBlockButton> buttonWithTag(const std::shared_ptr<appkit::Window>& window, long tag) {
    if (!window || !window->contentView()) return nullptr;
    return std::dynamic_pointer_cast<CVBlockButton>(window->contentView()->viewWithTag(tag));
}

// Why an entry must not be removed ("" when it may): entries come from the bundle, but a mistaken
// or tampered list must never take the home folder or the whole disk with it.
std::string refusal(const std::string& expanded, const std::string& home) {
    if (expanded.empty()) return "empty path";
    const fs::path path(expanded);
    if (!path.is_absolute()) return "relative path";
    for (const auto& part : path)
        if (part == "..") return "path holds \"..\"";
    const fs::path normal = path.lexically_normal();
    auto trimmed = [](fs::path p) {
        std::string s = p.string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    if (trimmed(normal) == "/") return "the root folder";
    if (!home.empty() && trimmed(normal) == trimmed(fs::path(home).lexically_normal())) return "the home folder";
    return {};
}

}  // namespace

int64_t CVPreferencesController::removeUninstallPaths(const std::vector<std::string>& paths) {
    const char* homeVariable = std::getenv("HOME");
    const std::string home = homeVariable ? homeVariable : "";
    int64_t result = 0;
    for (const auto& entry : paths) {
        std::string expanded = entry;
        if (!expanded.empty() && expanded[0] == '~') expanded = home + expanded.substr(1);
        if (auto why = refusal(expanded, home); !why.empty()) {
            CVLogAlways("remove Error: refused \"%s\": %s", entry.c_str(), why.c_str());
            result = EINVAL;
            continue;
        }
        std::error_code ec;
        // symlink_status: a link is removed itself, never what it points to.
        if (!fs::exists(fs::symlink_status(expanded, ec))) continue;
        fs::remove_all(expanded, ec);
        if (ec) {
            CVLogAlways("remove Error: %s", ec.message().c_str());
            result = ec.value();
        }
    }
    return result;
}

int64_t CVPreferencesController::_uninstall() {
    std::vector<std::string> paths;
    if (auto info = ns::readPropertyListFile(CVPluginBundlePath() + "/Contents/Info.plist"))
        for (const auto& p : (*info)["UninstallPaths"].asArray())
            if (p.isString()) paths.push_back(p.asString());
    ns::DistributedNotificationCenter::defaultCenter().post(kCorvaneWillUninstall);
    return removeUninstallPaths(paths);
}

void CVPreferencesController::relaunchMail() {
    auto scripts = CVapplicationScriptsPath();
    if (!scripts) return;
    const std::string launcher = *scripts + "/QuenbryScripts/CorvaneHelperLauncher";
    if (!CVRunDetachedTask(launcher, {"relaunchMail"}, [](const std::string&) {}))
        CVLogAlways("Couldn't Launch CorvaneHelperLauncher %s", launcher.c_str());
}

void CVPreferencesController::uninstall() {
    auto window = paneWindow();
    if (!window || !uninstallWindow) return;
    auto sheet = uninstallWindow;
    auto end = [window, sheet](long code) { window->endSheet(sheet, code); };
    if (auto cancel = buttonWithTag(sheet, 1000)) {
        cancel->setActionBlock([end](objc::Object*) { end(0); });
        cancel->setKeyEquivalent("\n");
    }
    if (auto go = buttonWithTag(sheet, 1001)) go->setActionBlock([end](objc::Object*) { end(1); });
    // While the question is up every key is taken here; Escape and Return answer "cancel".
    uninstallMonitor_ = appkit::addLocalMonitorForEventsMatchingMask(
        uint64_t{1} << static_cast<int>(appkit::EventType::KeyDown), [end](std::shared_ptr<appkit::Event> event) {
            if (event->keyCode() == 53 || event->keyCode() == 36) end(0);
            return std::shared_ptr<appkit::Event>();
        });
    auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
    window->beginSheet(sheet, [self, window](long code) {
        if (self->uninstallMonitor_) appkit::removeMonitor(self->uninstallMonitor_);
        self->uninstallMonitor_ = 0;
        if (code != 1) return;
        if (self->_uninstall() == 0) {
            self->relaunchMail();
            return;
        }
        auto failed = self->uninstallFailedWindow;
        if (!failed) return;
        auto endFailed = [window, failed](long c) { window->endSheet(failed, c); };
        if (auto show = buttonWithTag(failed, 1000)) show->setActionBlock([endFailed](objc::Object*) { endFailed(0); });
        if (auto close = buttonWithTag(failed, 1001))
            close->setActionBlock([endFailed](objc::Object*) { endFailed(1); });
        window->beginSheet(failed, [](long c) {
            if (c != 0) return;
            if (auto reveal = CVPreferencesServicesSlot().get()->revealInFileManager) reveal(CVPluginBundlePath());
        });
    });
}
