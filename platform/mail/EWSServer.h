#pragma once
// The host's conversation with an Exchange account's server: the endpoint of an account (its host,
// port, user and the password of its password file), the UpdateItem batches of the flag-change
// sync when no test server was set, a mailbox sync (SyncFolderItems, then GetItem with the fields
// a metadata fetch asks for, handed to the sync task's metadata batch) and a look at a folder's
// items as the server holds them.
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/mail/EWSFlagSync.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/ews/EWSSchema.h"
#include "platform/mail/ews/EWSSoap.h"
#include "platform/mail/ews/SOAPRequest.h"

namespace mail {

// The endpoint of the Exchange account a mailbox belongs to; nullopt with *error when the mailbox
// is not an Exchange account's, or its password file is missing, too open (group or others may
// read it) or too large.
std::optional<ews::SOAPEndpoint> ewsEndpointOfMailbox(const MailboxRef& mailbox, ns::Error* error = nullptr);
// The same for an account.
std::optional<ews::SOAPEndpoint> ewsEndpointOfAccount(const std::shared_ptr<objc::Object>& account,
                                                      ns::Error* error = nullptr);
// The mailbox of a URL string, when one is known.
MailboxRef ewsMailboxForURL(const std::string& url);

// Sends an UpdateItem request to the account of the mailbox; the response code of each item
// ("NoError", "ErrorItemNotFound" …), or nullopt with *error when no answer came or it is unreadable.
std::optional<std::vector<std::string>> ewsSendUpdateItems(const MailboxRef& mailbox,
                                                           const std::vector<EWSItemUpdate>& updates,
                                                           ns::Error* error = nullptr);
// Sends an UpdateItem batch to the account of the mailbox; true when every item answered NoError.
bool ewsSendUpdates(const MailboxRef& mailbox, const std::vector<EWSItemUpdate>& updates, ns::Error* error = nullptr);

// Moves (or copies) the items to the folder of the target mailbox, on that mailbox's account: for
// each item in order, its response code and the id the server gave the moved item or the copy;
// nullopt with *error when no readable answer came, or not one answer per item.
std::optional<std::vector<ews::ItemResponse>> ewsTransferItems(const MailboxRef& target, bool move,
                                                               const std::vector<std::string>& itemIds,
                                                               ns::Error* error = nullptr);

// Every item of the folder named like the mailbox, with the given field paths.
std::optional<std::vector<std::shared_ptr<ews::EWSMessageType>>> ewsFolderItems(const MailboxRef& mailbox,
                                                                                const ews::ObjectList& properties,
                                                                                ns::Error* error = nullptr);

// A sync of the mailbox: the items with the fields of +[MFEWSFetchMessageMetadataOperation
// _propertiesForItemClass:] reach the library as one metadata batch. Answers the number of items.
std::optional<size_t> ewsSyncMailbox(const MailboxRef& mailbox, ns::Error* error = nullptr);

// Connects the active Exchange accounts as the host does at launch: an account whose server answers
// a first request (HTTP 200) is connected (its task manager's -isConnected), others are not.
void ewsConnectAccounts();

// Delivery of a message through an Exchange account: the CreateItem request (SendAndSaveCopy, so
// the server keeps the copy in "Sent Items") prepared through the host's request operation, sent to
// the account's server; "MessageWasDelivered" is posted for the message after the server took it.
// Answers the delivery status (5: delivered).
int64_t ewsDeliverMessage(const MessageRef& message, const std::shared_ptr<objc::Object>& account);

}  // namespace mail
