// MFLibraryIMAPStore_CV: how a changed message of an IMAP store reaches the server: the can-save
// test, the two save entry points and the choice of road (Gmail labels, ANNOTATE, plain re-append).
#include <memory>
#include <set>

#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/remotesync/CVGmailLabelRoad.h"
#include "src/remotesync/CVIMAPReappend.h"
#include "src/remotesync/CVIMAPStoreHooks.h"
#include "src/remotesync/CVRemoteSync.h"
#include "src/remotesync/RemoteTagUpdateController.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;
using S = mail::MFMessageStore;

// Only the address of this constant matters, as the key of the associated value; its content is
// not read.
const char kCanSaveKey = 0;  // "CVStoreCanSaveTags"
// One lock for all stores, since the cached answer hangs on the store object itself and has no
// lock of its own.
std::mutex gCanSaveLock;

// Gives null when the store has no mailbox or its mailbox does not answer "account", so callers
// must test the result.
ObjectRef accountOf(S* store) {
    auto mailbox = store->mailbox();
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return nullptr;
    return objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account");
}

// False covers three cases alike: no account, an account class without the selector, and a plain
// no. A selector the account lacks is therefore not sent.
bool accountAnswers(S* store, const char* selector) {
    auto account = accountOf(store);
    return account && objc::respondsToSelector(account, selector) && objc::send<bool>(account, selector);
}

// The question goes to the account class, not to the store's own account. The selector is sent
// without a respondsToSelector test, so the caller must pass one that the running system has.
bool isIn(const mail::MailboxRef& mailbox, const char* selector) {
    for (const auto& m : objc::send<mail::MailboxList>(mail::MFMailAccount::cls(), selector))
        if (m == mailbox) return true;
    return false;
}

// Worked out once per store: no tags on the server from a trash or draft mailbox.
bool storeCanSave(S* self) {
    // Held over lookup, computation and storing, so two threads asking at once cannot both work
    // out the answer.
    std::lock_guard guard(gCanSaveLock);
    // The test is for a stored value, not for its truth: a cached false is returned here too.
    if (auto cached = objc::associatedValue<bool>(self, &kCanSaveKey)) return *cached;
    auto mailbox = self->mailbox();
    // Below 9 the mailbox lists are asked for under their "Uids" names, from 9 on under the
    // shorter ones.
    const bool before109 = CV_OSVersion() < 9;
    const bool special = mailbox && (isIn(mailbox, before109 ? "trashMailboxUids" : "trashMailboxes") ||
                                     isIn(mailbox, before109 ? "draftMailboxUids" : "draftMailboxes"));
    objc::objc_setAssociatedObject(self, &kCanSaveKey, !special);
    return !special;
}

// The set passed holds just this store, so other stores' queued messages do not get a run from
// here.
void limitedRunFor(S* self) { RemoteTagUpdateController::current()->startRemoteUpdateForStores({self}); }

void noRoadYet(S* self, const char* road, const MessageList& messages) {
    CVLog(kLogIMAPupdating, "%s: %zu messages of %s stay queued", road, messages.size(),
          objc::send<std::string>(self, "displayName").c_str());
}

objc::Class buildProvider() {
    objc::ClassBuilder provider("MFLibraryIMAPStore_CV", CVSwizzle::cls());
    provider
        .method("canSaveCorvaneOnServer",
                [](S* self) {
                    // The label policy is read at every call, so a change applies at once.
                    if (accountAnswers(self, "supportsGMailLabels") &&
                        !(CVDefaults::sharedDefaults().integerForKey("gmailLabelPolicy") & 2))
                        return false;
                    // A Gmail store gets this far only if the policy has the bit of value 2:
                    // policies 2 and 3 pass, while 0, 1 and 4 have returned false above.
                    return storeCanSave(self);
                })
        .method("saveTagsForMessage:",
                [](S* self, MessageRef message) {
                    // Queued before the run is asked for, so that the run can find the message.
                    RemoteTagUpdateController::current()->queueMessagesForRemoteUpdate({message});
                    // For other accounts the message just stays queued until something else starts
                    // a run.
                    if (accountAnswers(self, "supportsGMailLabels")) limitedRunFor(self);
                })
        .method("immediatelySaveTagsForMessage:",
                [](S* self, MessageRef message) {
                    RemoteTagUpdateController::current()->queueMessagesForRemoteUpdate({message});
                    limitedRunFor(self);
                })
        .method("_updateMessages:",
                [](S* self, MessageList messages) {
                    // Gmail is asked first, so an account that answers yes to both goes by labels.
                    // A store without an account fails both tests and takes the plain re-append.
                    if (accountAnswers(self, "supportsGMailLabels"))
                        objc::send(self, "_updateGmailMessages:", messages);
                    else if (accountAnswers(self, "supportsAnnotate"))
                        objc::send(self, "_updateAnnotateMessages:", messages);
                    else
                        objc::send(self, "_updateIMAPMessages:", messages);
                })
        // ANNOTATE sends nothing and leaves the messages queued.
        .method("_updateAnnotateMessages:", [](S* self, MessageList m) { noRoadYet(self, "ANNOTATE", m); });
    // These helpers add their methods to the same builder, so they must come before registerClass.
    CVAddIMAPReappendMethods(provider);
    CVAddGmailLabelMethods(provider);
    CVAddIMAPStoreHookMethods(provider);
    return provider.registerClass();
}

}  // namespace

// The local static makes the build and registration happen once, on the first call, even with
// several threads calling.
objc::Class MFLibraryIMAPStore_CVClass() {
    static objc::Class cls = buildProvider();
    return cls;
}
