#pragma once
// What the mailbox context menus' debug actions need of the viewer: its log sheet. The viewer sits
// above the mailboxes, so it fills this table at its start-up (CVInstallViewerPeripheryHooks).
#include <functional>
#include <string>

#include "src/foundation/CVServices.h"

struct CVMailboxMenuServices {
    // Shows the text in the front viewer's log sheet (main thread). Empty: the text is only logged.
    std::function<void(const std::string& text)> displayLog{};
};

CVServiceSlot<CVMailboxMenuServices>& CVMailboxMenuServicesSlot();

// Shows the text through the table, or logs it while the table is empty.
void CVMailboxMenuDisplayLog(const std::string& text);
