/*
 * Installs and removes a group of viewer hooks as one unit and points the mailbox menus' log text
 * at the front viewer. Installing swaps displayLog in the menu services slot and keeps what the
 * update returned; uninstalling restores that, then takes the hooks out in reverse order.
 */
#include "src/viewer/CVViewerPeriphery.h"

#include <mutex>
#include <optional>

#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/mailboxes/CVMailboxMenuServices.h"
#include "src/viewer/CVViewerBodyHooks.h"
#include "src/viewer/PrintingHTMLGenerator_CV.h"
#include "src/viewer/UserNotificationCenterController_CV.h"

namespace {

std::mutex gLogSheetLock;
// The outer optional tells whether the swap is in place; the inner one is the value handed back to
// restore.
std::optional<std::optional<CVMailboxMenuServices>> gPreviousMenuServices;

// The mailbox menus' texts go to the front viewer's log sheet.
void showInFrontViewer(const std::string& text) {
    objc::Class viewers = CVclassFromName("MessageViewer");
    if (!viewers || !objc::respondsToSelector(viewers, "frontmostMessageViewerWithOptions:")) return;
    auto viewer = objc::send<std::shared_ptr<objc::Object>>(viewers, "frontmostMessageViewerWithOptions:", int64_t{0});
    if (viewer && objc::respondsToSelector(viewer.get(), "cvDisplayLog:")) objc::send(viewer, "cvDisplayLog:", text);
}

}  // namespace

void CVInstallViewerPeripheryHooks() {
    CVInstallPrintingHooks();
    CVInstallNotificationHooks();
    CVInstallBodyHooks();
    std::lock_guard guard(gLogSheetLock);
    // A second install must not overwrite the saved value, or uninstalling would restore this
    // file's own displayLog.
    if (!gPreviousMenuServices)
        gPreviousMenuServices = CVMailboxMenuServicesSlot().update(
            [](CVMailboxMenuServices& table) { table.displayLog = showInFrontViewer; });
}

void CVUninstallViewerPeripheryHooks() {
    {
        std::lock_guard guard(gLogSheetLock);
        if (gPreviousMenuServices) CVMailboxMenuServicesSlot().restore(*gPreviousMenuServices);
        gPreviousMenuServices.reset();
    }
    CVUninstallBodyHooks();
    CVUninstallNotificationHooks();
    CVUninstallPrintingHooks();
}
