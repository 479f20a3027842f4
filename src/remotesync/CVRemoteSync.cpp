/*
 * Puts the remote tag sync into the running host and takes it out again. Installing builds the
 * provider classes, applies them to host classes, and connects the controller to the command
 * class, the tag database's service table, the idle waiter and the notification that accounts have
 * loaded. Uninstalling reverses the method changes, waiter, observer and table member from the
 * state kept here under one lock; the registered runtime classes stay. Work goes to whichever
 * controller is current when a call arrives, not to one captured at install.
 */
#include "src/remotesync/CVRemoteSync.h"
#include "src/remotesync/SOAPRequest_CV.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDatabaseServices.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/remotesync/CVRemoteSyncHooks.h"
#include "src/remotesync/RemoteTagUpdateController.h"

namespace {

std::mutex gLock;
std::vector<CVProviderInstallation> gInstalled;
std::optional<CVDatabaseServices> gDatabaseTableBefore;
// Kept apart from the saved table because that is an optional which may itself be empty, and an
// empty value alone would not tell whether there is something to restore.
bool gDatabaseTableUpdated = false;
std::optional<ns::ObserverToken> gAccountsLoaded;

// The tag changes an earlier run left for Exchange servers go once the accounts have connected
// (the turn of the main queue after their loading): a relaunch sends what a server away kept back.
void startExchangeRunsAfterLaunch() {
    ns::DispatchQueue::main()->async([] {
        auto controller = RemoteTagUpdateController::current();
        if (controller->countAwaitingUpdate() == 0) return;
        objc::Class exchange = CVclassFromName("MFEWSAccount");
        std::set<const objc::Object*> stores;
        for (const auto& account : mail::MFMailAccount::mailAccounts()) {
            // If the class lookup gives null, each account is skipped and the set stays empty, so
            // no run starts.
            if (!exchange || !account || !objc::class_isSubclassOf(objc::object_getClass(account.get()), exchange))
                continue;
            for (const auto& mailbox : objc::send<mail::MailboxList>(account, "allMailboxesEvenIfInactive:", true))
                if (auto store = objc::send<mail::StoreRef>(mailbox, "store")) stores.insert(store.get());
        }
        if (!stores.empty()) controller->startRemoteUpdateForStores(stores);
    });
}

// Called with gLock already held, and std::mutex is not recursive, so this must not lock. Only a
// provider whose installation succeeds is remembered, which keeps uninstall to changes that were
// made.
void install(objc::Class provider, const char* hostName) {
    CVProviderInstallation installation;
    if (installation.install(provider, CVclassFromName(hostName))) gInstalled.push_back(std::move(installation));
}

// Answers an empty string once a run has been asked for, otherwise the reason. An empty name means
// every account; any other must match exactly, and the first match ends the search. For "Work"
// with no such account the answer is: no account "Work".
std::string startForAccount(const std::string& name) {
    auto controller = RemoteTagUpdateController::current();
    if (name.empty()) {
        controller->startRemoteUpdate();
        return "";
    }
    std::set<const objc::Object*> stores;
    for (const auto& account : mail::MFMailAccount::mailAccounts()) {
        if (objc::send<std::string>(account, "accountName") != name) continue;
        for (const auto& mailbox : objc::send<mail::MailboxList>(account, "allMailboxesEvenIfInactive:", true))
            if (auto store = objc::send<mail::StoreRef>(mailbox, "store")) stores.insert(store.get());
        controller->startRemoteUpdateForStores(stores);
        return "";
    }
    return "no account \"" + name + "\"";
}

}  // namespace

CVServiceSlot<CVRemoteSyncServices>& CVRemoteSyncServicesSlot() {
    // Allocated and never freed, so the slot can still be used while other statics are destroyed
    // at exit.
    static auto* slot = new CVServiceSlot<CVRemoteSyncServices>("CVRemoteSyncServices");
    return *slot;
}

// The static makes registration happen on the first call only; later calls do nothing.
void CVRegisterRemoteSyncCommandClass() {
    // The runtime face of the controller: other subsystems reach it by class name (the rule
    // finalising queues rule-tagged messages for their servers through +sharedInstance). Each
    // call goes to the controller in use at that moment.
    static objc::Class cls =
        objc::ClassBuilder("RemoteTagUpdateController", "NSObject")
            .classMethod("sharedInstance",
                         [](objc::Class self) {
                             // Created on the first request and shared by later ones. The instance
                             // methods ignore it and forward to the controller.
                             static const std::shared_ptr<objc::Object> face = objc::createInstance<objc::Object>(self);
                             return face;
                         })
            .method("queueMessagesForRemoteUpdate:",
                    [](objc::Object*, mail::MessageList messages) {
                        RemoteTagUpdateController::current()->queueMessagesForRemoteUpdate(messages);
                    })
            .method("dequeueMessagesForRemoteUpdate:",
                    [](objc::Object*, mail::MessageList messages) {
                        RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdate(messages);
                    })
            .method("dequeueMessagesForRemoteDeletion:",
                    [](objc::Object*, mail::MessageList messages) {
                        RemoteTagUpdateController::current()->dequeueMessagesForRemoteDeletion(messages);
                    })
            .method("startRemoteUpdate",
                    [](objc::Object*) { RemoteTagUpdateController::current()->startRemoteUpdate(); })
            .classMethod("cvRemoteStatus", [](objc::Class) { return RemoteTagUpdateController::current()->status(); })
            .classMethod("cvStartRemoteUpdateForAccount:",
                         [](objc::Class, std::string name) { return startForAccount(name); })
            .classMethod("cvDisableUpdates",
                         [](objc::Class) {
                             auto controller = RemoteTagUpdateController::current();
                             controller->disableUpdates();
                             return controller->disabledCount();
                         })
            .classMethod("cvEnableUpdates",
                         [](objc::Class) {
                             auto controller = RemoteTagUpdateController::current();
                             controller->enableUpdates();
                             return controller->disabledCount();
                         })
            .classMethod("cvWaitUntilIdle",
                         [](objc::Class) {
                             // The controller comes first: store runs queued while it finishes are
                             // then covered by the second wait, which knows only runs queued
                             // before it starts.
                             RemoteTagUpdateController::current()->waitUntilIdle();
                             CVWaitForRemoteStoreRuns();
                         })
            .registerClass();
    (void)cls;
}

void CVInstallRemoteSync() {
    std::lock_guard guard(gLock);
    // A filled list marks the sync as installed, so a repeated call changes nothing.
    if (!gInstalled.empty()) return;
    mail::registerMessageAndStoreClasses();
    // The host's IMAP classes are complete before a plug-in loads (the store's compaction too).
    mail::registerIMAPTaskClasses();
    // Called only so that the provider classes exist before the first install; the results are
    // dropped.
    for (objc::Class provider : CVRemoteSyncHookProviders()) (void)provider;
    (void)MFRemoteStore_CVClass();
    (void)MFLibraryIMAPStore_CVClass();
    install(MFRemoteStore_CVClass(), "MFRemoteStore");
    install(MFLibraryIMAPStore_CVClass(), "MFLibraryIMAPStore");
    install(MFEWSStore_CVClass(), "MFEWSStore");
    install(MFEWSMessage_CVClass(), "MFEWSMessage");
    install(MFEWSFlagChangeSyncOperation_CVClass(), "MFEWSFlagChangeSyncOperation");
    install(MFEWSMailboxSyncTask_CVClass(), "MFEWSMailboxSyncTask");
    install(MFEWSFetchMessageMetadataOperation_CVClass(), "MFEWSFetchMessageMetadataOperation");
    install(MFEWSCreateMessageRequestOperation_CVClass(), "MFEWSCreateMessageRequestOperation");
    install(MFEWSLibraryUpdateOperation_CVClass(), "MFEWSLibraryUpdateOperation");
    install(MFEWSUpdateItemRequestOperation_CVClass(), "MFEWSUpdateItemRequestOperation");
    install(MFEWSResponseOperation_CVClass(), "MFEWSResponseOperation");
    // Asked once, at install: a later change of the answer neither adds nor removes this hook
    // until the sync is installed again.
    if (CVEWSTrafficLogIsWanted()) install(SOAPRequest_CVClass(), "SOAPRequest");
    // Routed through the local install so that these providers also enter the list uninstall
    // walks.
    CVInstallRemoteSyncHooks([](objc::Class provider, const char* host) { install(provider, host); });
    CVRegisterRemoteSyncCommandClass();
    CVRegisterDefaultsCommandClass();  // the host's "setting" command, for the settings these read
    gDatabaseTableBefore = CVDatabaseServicesSlot().update([](CVDatabaseServices& services) {
        services.remoteDequeue = [](const mail::MessageList& messages) {
            RemoteTagUpdateController::current()->dequeueMessagesForRemoteUpdate(messages);
        };
    });
    gDatabaseTableUpdated = true;
    mail::setIdleWaiter("remote tag updates", [] {
        RemoteTagUpdateController::current()->waitUntilIdle();
        CVWaitForRemoteStoreRuns();
    });
    gAccountsLoaded = ns::NotificationCenter::defaultCenter().addObserver(
        kCorvaneAccountsDidFinishLoading, [](const ns::Notification&) { startExchangeRunsAfterLaunch(); });
}

void CVUninstallRemoteSync() {
    std::lock_guard guard(gLock);
    // Newest first, so each provider is taken out while those installed before it are still in
    // place.
    for (auto it = gInstalled.rbegin(); it != gInstalled.rend(); ++it) it->uninstall();
    gInstalled.clear();
    mail::setIdleWaiter("remote tag updates", nullptr);
    // The exchange empties the token as it is used, so a second uninstall does not remove the
    // observer twice.
    if (gAccountsLoaded)
        ns::NotificationCenter::defaultCenter().removeObserver(*std::exchange(gAccountsLoaded, std::nullopt));
    // Restores only when an install has changed the table, and clears the flag and the saved copy
    // so that a later install starts fresh.
    if (std::exchange(gDatabaseTableUpdated, false))
        CVDatabaseServicesSlot().restore(std::exchange(gDatabaseTableBefore, std::nullopt));
}
