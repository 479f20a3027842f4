#pragma once
// The count engine on the host: one shared CorvaneMailboxCountManager whose environment answers
// from the tag mailboxes, the criterion evaluation, the host's library and the settings, fed by
// the tag cache's, the settings' and the tag lists' notices. The install observes them, fills the
// count manager of the smart-mailbox services and names an idle waiter ("counts"), so the host's
// idle also waits until nothing is queued and nothing would be counted now.
//
// Without a Spotlight index, the main count store's collection is the active, not deleted rows of
// the library (the read and unread count identifiers), reported as one batch and a finish.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "src/mailboxes/CorvaneMailboxCountManager.h"

void CVInstallCountEngine();
void CVUninstallCountEngine();

// The installed manager, null when none.
std::shared_ptr<CorvaneMailboxCountManager> CVSharedCountManager();
// The counts the engine has shown, by persistent identifier.
std::map<std::string, int64_t> CVShownCounts();
