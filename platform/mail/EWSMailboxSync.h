#pragma once
// The host's Exchange mailbox sync, reduced to the step where fetched item metadata meets the
// library: an MFEWSMailboxSyncTask (-mailbox, -mailboxURL) is told
// -fetchMessageMetadataOperation:didPopulateBatch: for each batch of fetched items, and a batch
// answers -fetchedItemsByID (item id → EWSMessageType). The host itself takes nothing of the tag
// fields there. +[MFEWSFetchMessageMetadataOperation _propertiesForItemClass:] gives the field
// paths a fetch of that item class asks for.
// The library update (10.10 on): an MFEWSLibraryUpdateOperation asks -_propertiesForItemClass: for
// the fields to fetch and -_headersNeedUpdateForLibraryMessage:withEWSItemType: (→ BOOL) for each
// changed item and its library message; the host's own answer is NO (its headers stay).
// The store's sync result (MFEWSStore): the mailbox sync hands each batch's outcome to the store,
// in the form of the release:
//   -updateWithSyncState:newMessages:updatedMessages:updatedLibraryIdStrings:deletedMessages:
//    flagChanges:                      10.10 and 10.11 (as 10.11.1 has it)
//   ... flagChanges:isFinalBatch:      10.11 (10.11.2 on; the stand-in's 10.11 answers both)
//   ... flagsByMessages:isFinalBatch:  10.12 on
// (sync state, MessageList new, MessageList updated, vector<string> updated library ids,
// MessageList deleted, ObjectRef flags[, bool]) → bool. The new messages join the library
// through the library thread's -addMessages:toStore: with the store.
#include <memory>
#include <string>
#include <vector>

#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ews/EWSSchema.h"

namespace mail {

using EWSFetchedItems = std::vector<std::pair<std::string, std::shared_ptr<objc::Object>>>;

// Registers the classes above (idempotent; registerMessageAndStoreClasses calls it).
void registerEWSMailboxSyncClasses();

// Runs one metadata batch of the mailbox's sync with the given items.
void syncEWSMailboxMetadata(const MailboxRef& mailbox, const std::vector<std::shared_ptr<ews::EWSMessageType>>& items);

// Hands new messages of the store's mailbox to the store's sync-state update of the release.
bool updateEWSStoreWithNewMessages(const StoreRef& store, const MessageList& messages);

// Runs the library update's look at one changed item of a library message; its answer.
bool updateEWSLibraryMessage(const MessageRef& message, const std::shared_ptr<ews::EWSMessageType>& item);
// The fields the library update asks for of an item class.
std::vector<std::shared_ptr<objc::Object>> ewsLibraryUpdateProperties(objc::Class itemClass);

}  // namespace mail
