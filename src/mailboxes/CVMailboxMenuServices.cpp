/*
 * Holds the one slot of the menu services, made on first use, and sends a text to its display
 * function or else the log.
 */
#include "src/mailboxes/CVMailboxMenuServices.h"

#include "src/foundation/settings/CVLogger.h"

CVServiceSlot<CVMailboxMenuServices>& CVMailboxMenuServicesSlot() {
    static CVServiceSlot<CVMailboxMenuServices> slot("CVMailboxMenuServices");
    return slot;
}

void CVMailboxMenuDisplayLog(const std::string& text) {
    if (auto show = CVMailboxMenuServicesSlot().get()->displayLog) {
        show(text);
        return;
    }
    CVLogAlways("no viewer shows the log; the text was: %s", text.c_str());
}
