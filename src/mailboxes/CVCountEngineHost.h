#pragma once
// The count engine on the host: one shared CorvaneMailboxCountManager whose environment answers
// from the tag mailboxes, the criterion evaluation, the host's library and the settings, fed by
// the tag cache's, the settings' and the tag lists' notices. The install observes them, fills the
// count manager of the smart-mailbox services and names an idle waiter ("counts"), so the host's
// idle also waits until nothing is queued and no mailbox is flagged for a recount (it is counted
// then, before its interval ends).
//
// The stores are built once the keyword and project lists have finished their first load and the
// host's accounts have loaded: a reset asked for earlier runs again when the last of them does (the
// lists' first-load completion, "corvaneAccountsDidFinishLoading").
//
// Count stores are the host's library stores on free-standing smart mailboxes; their Spotlight
// collectors (MFBasicSpotlightResultCollector_CV) report the filtered row ids, which reach the engine
// through "CVreceivedSpotlightCountResult", and each finish or update of a collection through
// "CVMainCountStoreHasFinishedOpeningNotification".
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
// The count identifiers of the unread and of the read messages in the host's active mailboxes,
// read from the library now.
CVCountContext CVActiveMailboxCountContext();
// The follow-up groups ("PastDue", "Today", "Upcoming", "Future") read from the tag database into
// this thread's criterion caches, where the follow-up criteria look first; and dropped again.
void CVLoadDueDateGroups();
void CVClearDueDateGroups();
