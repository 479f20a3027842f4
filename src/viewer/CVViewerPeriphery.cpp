#include "src/viewer/CVViewerPeriphery.h"

#include "src/viewer/CVViewerBodyHooks.h"
#include "src/viewer/PrintingHTMLGenerator_CV.h"
#include "src/viewer/UserNotificationCenterController_CV.h"

void CVInstallViewerPeripheryHooks() {
    CVInstallPrintingHooks();
    CVInstallNotificationHooks();
    CVInstallBodyHooks();
}

void CVUninstallViewerPeripheryHooks() {
    CVUninstallBodyHooks();
    CVUninstallNotificationHooks();
    CVUninstallPrintingHooks();
}
