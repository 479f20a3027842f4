/*
 * Fills the service tables through which other code shows alerts and the log window, and empties
 * them again.
 */
#include "src/foundation/ui/CVInstallInterfaceServices.h"

#include "platform/appkit/Alert.h"
#include "src/foundation/bridging/CVInterfaceServices.h"
#include "src/foundation/settings/CVConsoleServices.h"
#include "src/foundation/ui/CVConsoleWindow.h"

void CVInstallInterfaceServices() {
    CVInterfaceServices services;
    // Buttons are added in the request's order and the result of runModal is passed on unchanged,
    // so callers tell the answer by the button's position. The call blocks until the alert is
    // answered.
    services.runModalAlert = [](const CVAlert& request) -> long {
        appkit::Alert alert;
        alert.setMessageText(request.messageText());
        alert.setInformativeText(request.informativeText());
        alert.setIconPath(request.iconPath());
        for (const auto& title : request.buttonTitles()) alert.addButtonWithTitle(title);
        return alert.runModal();
    };
    CVInterfaceServicesSlot().install(std::move(services));
    CVInstallConsoleWindow();
}

void CVUninstallInterfaceServices() {
    CVConsoleServicesSlot().uninstall();
    CVInterfaceServicesSlot().uninstall();
}
