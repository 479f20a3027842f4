// What a library message knows of its server: the kind of store and account it lives in, and the
// UIDs the plain-IMAP re-append keeps per message (the current server copy and the older copies
// still to delete).
#include <cinttypes>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MFLibraryMessage_CV.h"

namespace {

using mail::MFLibraryMessage;
using ObjectRef = std::shared_ptr<objc::Object>;

// A registered selector has one address per name for the life of the process, which makes it a
// stable key for an associated value. The two names differ, so the two slots never collide.
const void* currentRemoteIDKey() { return objc::sel_registerName("corvaneCurrentRemoteID"); }
const void* pendingDeletionsKey() { return objc::sel_registerName("corvanePendingRemoteIdsToDelete"); }

// The class is looked up by name at run time, so a release without it gives false, as does a null
// object. An object of exactly that class counts too.
bool mfLibraryMessageServerIsKindOf(const ObjectRef& object, const char* className) {
    objc::Class cls = objc::objc_getClass(className);
    return object && cls && objc::class_isSubclassOf(objc::object_getClass(object.get()), cls);
}

// Null when the message has no data source; the kind checks below read that as false.
ObjectRef storeOf(MFLibraryMessage* self) {
    if (!objc::respondsToSelector(self, "dataSource")) return nullptr;
    return objc::send<ObjectRef>(self, "dataSource");
}

// The message's account: its store's mailbox's.
ObjectRef accountOf(MFLibraryMessage* self) {
    auto store = storeOf(self);
    // Any link missing between store, mailbox and account ends the search with null, which isGmail
    // takes as not Gmail.
    if (!store || !objc::respondsToSelector(store, "mailbox")) return nullptr;
    auto mailbox = objc::send<mail::MailboxRef>(store, "mailbox");
    if (!mailbox || !objc::respondsToSelector(mailbox, "account")) return nullptr;
    return objc::send<std::shared_ptr<mail::MFMailAccount>>(mailbox, "account");
}

// Recognises Gmail by the capability its IMAP server announces, not by a host name. With an empty
// capability list the answer is false, even for a Gmail account.
bool isGmail(MFLibraryMessage* self) {
    auto account = accountOf(self);
    // The class is tested before the capabilities are asked for, which also keeps a null account
    // from being messaged.
    if (!mfLibraryMessageServerIsKindOf(account, "MFIMAPAccount") ||
        !objc::respondsToSelector(account, "lastKnownCapabilities"))
        return false;
    for (const auto& capability : objc::send<std::vector<std::string>>(account, "lastKnownCapabilities"))
        if (capability == "X-GM-EXT-1") return true;
    return false;
}

// The host's UID of the message (32 bits; 0 when none).
uint32_t hostUID(MFLibraryMessage* self) {
    if (objc::respondsToSelector(self, "uid")) return objc::send<uint32_t>(self, "uid");
    // The cast keeps the low 32 bits: a stored 4294967297 would read as 1.
    return static_cast<uint32_t>(self->valueForKey("_uid").asInteger());
}

// The optional tells a UID that was never stored from a stored 0, a difference currentRemoteUid
// depends on.
std::optional<uint64_t> storedCurrentUID(MFLibraryMessage* self) {
    std::lock_guard guard(cvhooks::messageLock(self));
    return objc::associatedValue<uint64_t>(self, currentRemoteIDKey());
}

// The lock covers the comparison and the write together, so two setters cannot interleave between
// them.
void setCurrentRemoteUid(MFLibraryMessage* self, uint64_t uid) {
    std::lock_guard guard(cvhooks::messageLock(self));
    // A missing value reads as 0 here. Setting 0 on a message with nothing stored therefore stores
    // nothing, and currentRemoteUid goes on asking the host; setting 0 over 812 does store 0,
    // which is then the answer.
    const uint64_t old = objc::associatedValue<uint64_t>(self, currentRemoteIDKey()).value_or(0);
    if (old == uid) return;
    CVLog(kLogIMAPupdating, "setting current remoteUID: %" PRIu64 " was %" PRIu64 " ", uid, old);
    objc::objc_setAssociatedObject(self, currentRemoteIDKey(), uid);
}

// The stored value wins, even when it is 0, because it may be newer than the host's. Then comes
// the host's UID if not zero, then the remote id: nothing stored, UID 0 and remote id "57" give
// 57.
uint64_t currentRemoteUid(MFLibraryMessage* self) {
    if (auto stored = storedCurrentUID(self)) return *stored;
    if (const uint32_t uid = hostUID(self)) return uid;
    // The host's remote id is the UID as text; anything else reads as 0.
    return std::strtoull(self->remoteID().c_str(), nullptr, 10);
}

// The order matters: Gmail is asked before plain IMAP, as a Gmail message may live in an IMAP
// store too and would otherwise be reported as IMAP. LOCAL is what remains.
std::string kindOf(MFLibraryMessage* self) {
    auto store = storeOf(self);
    if (mfLibraryMessageServerIsKindOf(store, "MFEWSStore")) return "EWS";
    if (objc::send<bool>(self, "isGMailIMAPmessage")) return "GMAIL";
    if (mfLibraryMessageServerIsKindOf(store, "MFLibraryIMAPStore")) return "IMAP";
    return "LOCAL";
}

}  // namespace

void MFLibraryMessage_CVAddServerMethods(objc::ClassBuilder& provider) {
    provider.method("isGMailIMAPmessage", [](MFLibraryMessage* self) { return isGmail(self); })
        .method(
            "isIMAPMessage",
            [](MFLibraryMessage* self) { return mfLibraryMessageServerIsKindOf(storeOf(self), "MFLibraryIMAPStore"); })
        .method("isEWSMessage",
                [](MFLibraryMessage* self) { return mfLibraryMessageServerIsKindOf(storeOf(self), "MFEWSStore"); })
        .method("setCurrentRemoteUid:", [](MFLibraryMessage* self, uint64_t uid) { setCurrentRemoteUid(self, uid); })
        .method("currentRemoteUid", [](MFLibraryMessage* self) { return currentRemoteUid(self); })
        .method("_CVsetRemoteID:",
                [](MFLibraryMessage* self, uint64_t uid) {
                    // This setter takes the message lock itself, so it is called before the block
                    // below takes it.
                    objc::send(self, "setCurrentRemoteUid:", uid);
                    {
                        // The text and the number change under one lock, so another holder of it
                        // cannot see the new remote id beside the old UID.
                        std::lock_guard guard(cvhooks::messageLock(self));
                        self->setValueForKey(ns::Value(std::to_string(uid)), "_remoteID");
                        self->setValueForKey(ns::Value(static_cast<int64_t>(uid)), "_uid");
                    }
                    // Comes after both fields are set, and outside the block so that this method
                    // does not hold the message lock during the save.
                    self->commit();  // the library stores the new UID
                })
        .method("addUidToPendingRemoteDeletions:",
                [](MFLibraryMessage* self, uint64_t uid) {
                    // Reading, adding and storing back form one step under the lock; otherwise two
                    // threads adding at once could lose a UID.
                    std::lock_guard guard(cvhooks::messageLock(self));
                    auto set = objc::associatedValue<std::set<uint64_t>>(self, pendingDeletionsKey())
                                   .value_or(std::set<uint64_t>());
                    // A set drops repeats and keeps ascending order: adding 31, 12 and 31 leaves
                    // 12, 31. The change is made to a local copy, which must be stored back.
                    set.insert(uid);
                    objc::objc_setAssociatedObject(self, pendingDeletionsKey(), set);
                })
        .method("pendingRemoteUidDeletions",
                [](MFLibraryMessage* self) {
                    std::lock_guard guard(cvhooks::messageLock(self));
                    auto set = objc::associatedValue<std::set<uint64_t>>(self, pendingDeletionsKey());
                    // With no set stored the answer is nullopt, not an empty list, so callers must
                    // test it before use.
                    return set ? std::optional<std::vector<uint64_t>>(std::vector<uint64_t>(set->begin(), set->end()))
                               : std::nullopt;
                })
        .method("clearPendingRemoteUidDeletions",
                [](MFLibraryMessage* self) {
                    std::lock_guard guard(cvhooks::messageLock(self));
                    // Drops the whole set at once, including a UID added after the caller last
                    // read the list.
                    objc::objc_setAssociatedObject(self, pendingDeletionsKey(), std::any());
                })
        .method("CVdescription",
                [](MFLibraryMessage* self) {
                    char address[32];
                    // The size bounds the write; a 64-bit address in the usual 0x form needs at
                    // most 18 characters and the terminator.
                    std::snprintf(address, sizeof address, "%p", static_cast<void*>(self));
                    return "<MFLibraryMessage (" + kindOf(self) + ") : " + address + "  | libID: " + self->messageID() +
                           ">";
                })
        .protocol("MFLibraryMessage_CV", {"-CVdescription"});
}
