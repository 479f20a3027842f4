#pragma once
// The host's unread counts of its smart mailboxes and the numbers its sidebar shows.
//
// "MFSmartMailboxUnreadCountManager" (one shared instance, +sharedManager): the mailboxes
// controller hands it the user's smart mailboxes with -setSmartMailboxes: (array of mailboxes, as
// the controller keeps them) each time its list changes; the manager keeps the flat list it is given
// (-smartMailboxes) and, once started, counts each with
// -_updateSmartMailboxUnreadCountUsingSpotlight: (a mailbox) on a background queue: the unread,
// not deleted messages the library's search finds for the mailbox's criterion, set on the main
// queue with -setDisplayCount:. A folder (no criterion) is not counted. OS X 10.9 to 10.11 count
// through -_updateSmartMailboxUnreadCountUsingSpotlight:useTotalCount: (a mailbox, a Boolean) instead.
//
// "MFMailbox" gains -unreadCount (a smart mailbox's display count, 0 while none was set; any other
// mailbox's unread, not deleted messages in the library), -setDisplayCount: (a signed integer) and
// -displayCount (-1 while none was set);
// every mailbox whose count was set is listed by mailboxesWithDisplayCounts.
#include <cstdint>

#include "platform/mail/MFMailbox.h"

namespace mail {

namespace SmartMailboxUnreadCounts {

void registerClasses();  // registerMailboxClasses() calls it
std::shared_ptr<objc::Object> sharedManager();
// The host counts from now on (mailhost starts it once the library is open); before, the list is
// only kept.
void start();
// What the controller calls when its list changes: the manager's -setSmartMailboxes:.
void controllerDidSetSmartMailboxes(const MailboxList& mailboxes);
// Waits until no count of the host's own is queued or running (an idle waiter).
void waitUntilCounted();

// The mailboxes whose display count was set and are still alive, in the order of their first count.
MailboxList mailboxesWithDisplayCounts();
int64_t displayCount(const MailboxRef& mailbox);

}  // namespace SmartMailboxUnreadCounts

}  // namespace mail
