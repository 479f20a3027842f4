#pragma once
// The host's Spotlight collection of library stores on smart (Spotlight) mailboxes, as far as the
// plug-in meets it. Methods live on runtime classes, so a plug-in replacement reaches every caller:
//   MFLibraryStore
//     -initWithMailbox:readOnly: (MailboxRef, bool) → bool   a store on a free-standing mailbox
//     -asynchronousCopyOfAllMessagesWithOptions: (int64)   (re)starts the store's collection: a live
//         Spotlight query of the mailbox's criterion (message files only) whose notices go to a new
//         MFBasicSpotlightResultCollector with an MFLibraryStoreMessageConsumer of the store as
//         target; returns at once: the query gathers on the index's own thread, one collection
//         at a time, and its notices arrive on the main queue (a collection replaced before its
//         turn is never gathered)
//     -_invalidate   stops the collection for good; -isInvalid
//   MFLibraryStoreMessageConsumer: -libraryStore (also "_libraryStore" by key-value access),
//     -newMessagesAvailable:secondaryMessages:options: (before 10.13), -…fromUpdate: (10.13 on),
//     -searchPhaseComplete, -finishedSendingMessages (each counted: +phaseEndsOf:)
//   MFBasicSpotlightResultCollector
//     -initWithCriterion:target:query:expression: (CriterionRef, ObjectRef, QueryRef, std::string) → ObjectRef
//     -receivedSpotlightCallback:userInfo: (std::string notice, ns::Dictionary)   the host's own
//         handling: the result table's rows that are not deleted and lie in active mailboxes are
//         loaded and delivered to the target; did-finish ends the phase
//     -firstCallbackTime → double, -nextIndexToProcess / -setNextIndexToProcess: (uint64),
//     -checkWhereFromsPaths → bool, -excludedMailboxURLs → std::set<std::string>,
//     -totalResultsCount / -setTotalResultsCount: (int64), -async → bool, -target, -criterion;
//     the query in the instance variable "_query" (QueryRef)
//   MFSpotlightQueryResultProcessor (class methods; answer library row id → the message-id digest
//     Spotlight holds for it, "" when none)
//     +messagesFoundForProgressNotification:nextIndexToProcess:checkWhereFromPaths:excludedMailboxes:
//         (QueryRef, uint64_t* next, bool, std::set<std::string>) → ResultTable   results from *next
//         on; *next advances past them
//     +messagesAddedForUpdateNotification:checkWhereFromPaths:excludedMailboxes:
//         (ns::Dictionary userInfo, bool, std::set<std::string>) → ResultTable   added and changed items
//   _MFMessageCollector: -messages → MessageList (what -newMessagesAvailable:secondaryMessages:options:
//     gave it)
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/spotlight/MDQuery.h"

namespace mail {

using QueryRef = std::shared_ptr<spotlight::MDQuery>;
using ResultTable = std::map<uint64_t, std::string>;

namespace SpotlightCollection {

// Registers the classes and methods above (LibraryStore::registerClasses() does it too).
void registerClasses();
// LibraryStore::registerClasses() calls it once its own classes are there.
void registerAfterLibraryStore();
// The query text a store's collection runs for the mailbox.
std::string queryTextForMailbox(const MailboxRef& mailbox);
// The query, the collector and the consumer of a store's running collection (null when none).
QueryRef queryOfStore(const StoreRef& store);
std::shared_ptr<objc::Object> collectorOfStore(const StoreRef& store);
std::shared_ptr<objc::Object> consumerOfStore(const StoreRef& store);
// Blocks until every collection asked for so far has gathered its matches and posted its first
// notices to the main queue (what idle waits for before it runs the main queue again).
void waitForGatherings();
// The same for at most `seconds`; answers whether they all have.
bool waitForGatherings(double seconds);
// How many phase ends (searchPhaseComplete or finishedSendingMessages) a consumer was sent.
int64_t phaseEndsOf(const std::shared_ptr<objc::Object>& consumer);

}  // namespace SpotlightCollection

}  // namespace mail
