#pragma once
// The remote tag sync in the bundle: CVInstallRemoteSync() adds the server-write machinery to the
// host's remote stores (MFRemoteStore_CV), the IMAP library store's save entry points and road
// choice (MFLibraryIMAPStore_CV), the account facts and small IMAP, POP and cache hooks
// (MFIMAPAccount_CV and its siblings), registers the Gmail label command class, fills the tag
// database's "remoteDequeue" member and the runtime class the host's "remote" commands reach.
// CVUninstallRemoteSync() takes the method changes and the table member out again.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "src/foundation/CVServices.h"

// What the stores' update runs use of the outside world: the wait between tries of the update lock
// (seconds). Empty: the real clock's sleep. Tests install one that does not sleep.
class RemoteTagUpdateController;
struct CVRemoteSyncServices {
    std::function<void(double seconds)> sleep{};
    // The controller the stores and commands use. Empty: RemoteTagUpdateController::sharedInstance().
    std::shared_ptr<RemoteTagUpdateController> controller{};
    // The categories the server holds now for the items of one mailbox, read before their tags are
    // written (items the answer lacks are unknown). Empty: a GetItem to the mailbox's account.
    std::function<std::map<std::string, std::vector<std::string>>(const mail::MailboxRef& mailbox,
                                                                  const std::vector<std::string>& itemIds)>
        serverCategories{};
};
CVServiceSlot<CVRemoteSyncServices>& CVRemoteSyncServicesSlot();

void CVInstallRemoteSync();
void CVUninstallRemoteSync();

// The provider classes (registered on first use).
objc::Class MFRemoteStore_CVClass();
objc::Class MFLibraryIMAPStore_CVClass();
// The Exchange store's save entry points and send step, the tags on item changes and on the
// host's flag-change batches.
objc::Class MFEWSStore_CVClass();
objc::Class MFEWSMessage_CVClass();
objc::Class MFEWSFlagChangeSyncOperation_CVClass();
// Server values of fetched Exchange items applied to the library messages.
objc::Class MFEWSMailboxSyncTask_CVClass();
// The tag property and categories among the fields a metadata fetch asks for.
objc::Class MFEWSFetchMessageMetadataOperation_CVClass();
// The "delivering" mark while a sent message's CreateItem request is prepared.
objc::Class MFEWSCreateMessageRequestOperation_CVClass();
// Older builds' UpdateItem requests: the tags of their items, their archive, their answers.
objc::Class MFEWSUpdateItemRequestOperation_CVClass();
objc::Class MFEWSResponseOperation_CVClass();
// The tag fields among those a library update asks for, and server values of changed items.
objc::Class MFEWSLibraryUpdateOperation_CVClass();
// Registers the runtime class "RemoteTagUpdateController" whose class methods the host's control
// commands send: cvRemoteStatus → ns::Dictionary, cvStartRemoteUpdateForAccount: (name, "" for all)
// → "" or why not, cvDisableUpdates / cvEnableUpdates → the counter.
void CVRegisterRemoteSyncCommandClass();

// Waits until every store's update runs queued so far have ended (tests, the idle waiter).
void CVWaitForRemoteStoreRuns();
