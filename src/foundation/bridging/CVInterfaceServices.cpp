/*
 * Hands an alert to whatever function the services slot holds at the time of the call; without one
 * the text goes to the log and callers still get an answer.
 */
#include "src/foundation/bridging/CVInterfaceServices.h"

#include "src/foundation/settings/CVLogger.h"

CVServiceSlot<CVInterfaceServices>& CVInterfaceServicesSlot() {
    static auto* slot = new CVServiceSlot<CVInterfaceServices>("CVInterfaceServices");
    return *slot;
}

long CVAlert::runModal() const {
    const auto services = CVInterfaceServicesSlot().get();
    if (services->runModalAlert) return services->runModalAlert(*this);
    CVLogAlways("%s", ("Alert not shown (no interface): " + messageText_ + "\n" + informativeText_).c_str());
    return FirstButtonReturn;
}
