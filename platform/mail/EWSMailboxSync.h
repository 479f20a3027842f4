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
#include <memory>
#include <vector>

#include "platform/mail/MFMessageStore.h"
#include "platform/mail/ews/EWSSchema.h"

namespace mail {

using EWSFetchedItems = std::vector<std::pair<std::string, std::shared_ptr<objc::Object>>>;

// Registers the classes above (idempotent; registerMessageAndStoreClasses calls it).
void registerEWSMailboxSyncClasses();

// Runs one metadata batch of the mailbox's sync with the given items.
void syncEWSMailboxMetadata(const MailboxRef& mailbox, const std::vector<std::shared_ptr<ews::EWSMessageType>>& items);

// Runs the library update's look at one changed item of a library message; its answer.
bool updateEWSLibraryMessage(const MessageRef& message, const std::shared_ptr<ews::EWSMessageType>& item);
// The fields the library update asks for of an item class.
std::vector<std::shared_ptr<objc::Object>> ewsLibraryUpdateProperties(objc::Class itemClass);

}  // namespace mail
