/*
 * Registers the runtime classes for messages, stores and mail accounts, and implements the message
 * store's mailbox and message list. Registration runs once, parents before children, and is set
 * off by looking up a class by name or by making a store. A store holds its mailbox either
 * strongly or weakly, and its fields are read and changed under its own lock. An IMAP message's
 * account and an account's capabilities are not fields: they are attached to the object under a
 * key and read back by the registered methods.
 */
#include "platform/mail/MFMessageStore.h"

#include <any>

#include "platform/mail/IMAPCommands.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/ServerAccounts.h"
#include "platform/mail/EWSFlagSync.h"
#include "platform/mail/EWSMailboxSync.h"
#include "platform/mail/EWSUpdateItem.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

struct StoreAccess {
    using S = MFMessageStore;
    static objc::Class makeClass() {
        return objc::ClassBuilder("MFMessageStore", "NSObject")
            .instancesAre<S>()
            .method("mailbox",
                    [](S* self) {
                        std::lock_guard guard(self->lock_);
                        // The strong reference is preferred. A store that holds its mailbox weakly
                        // answers null once the mailbox is gone.
                        return self->mailbox_ ? self->mailbox_ : self->weakMailbox_.lock();
                    })
            .method("messages",
                    [](S* self) {
                        std::lock_guard guard(self->lock_);
                        // Returns a copy made under the lock, so a caller can walk it while
                        // messages are added.
                        return self->messages_;
                    })
            .registerClass();
    }
    static void set(S* store, MailboxRef mailbox) {
        std::lock_guard guard(store->lock_);
        store->mailbox_ = std::move(mailbox);
        store->weakMailbox_.reset();
    }
};

namespace {

// The functions at the end that attach a value and the methods that read it must use the same key
// and the same stored type.
const char* kCapabilitiesKey = "mail.IMAPCapabilities";
const char* kIMAPMessageAccountKey = "mail.IMAPMessageAccount";

// The work sits in a constructor so that one static object can run it once. A class has to be
// registered before it is named as a parent, which fixes the order of the steps.
struct StoreClasses {
    StoreClasses() {
        MFLibraryMessage::cls();
        registerMailboxClasses();
        for (const char* name : {"MCOutgoingMessage", "MCMemoryMessage"})
            objc::ClassBuilder(name, MCMessage::cls()).instancesAre<MCMessage>().registerClass();
        for (const char* name : {"MFLibraryIMAPMessage", "MFEWSMessage"})
            objc::ClassBuilder(name, MFLibraryMessage::cls()).instancesAre<MFLibraryMessage>().registerClass();
        // A POP message takes its bytes from the download.
        objc::ClassBuilder("MFPOPMessage", MFLibraryMessage::cls())
            .instancesAre<MFLibraryMessage>()
            .method("setMessageData:", [](MFLibraryMessage* self, std::string data) { self->setMessageData(data); })
            .registerClass();
        // The chain is MFMessageStore, MFLibraryStore, MFRemoteStore, then the IMAP and EWS
        // stores. They share one C++ type and differ in their runtime class.
        objc::Class store = MFMessageStore::cls();
        objc::Class library =
            objc::ClassBuilder("MFLibraryStore", store).instancesAre<MFMessageStore>().registerClass();
        // The stores of server accounts share their server-write machinery through MFRemoteStore.
        objc::Class remote =
            objc::ClassBuilder("MFRemoteStore", library).instancesAre<MFMessageStore>().registerClass();
        for (const char* name : {"MFLibraryIMAPStore", "MFEWSStore"})
            objc::ClassBuilder(name, remote).instancesAre<MFMessageStore>().registerClass();
        // Messages a server connection keeps without a library row.
        objc::Class imap = objc::ClassBuilder("IMAPMessage", MCMessage::cls())
                               .instancesAre<MCMessage>()
                               .method("account",
                                       [](MCMessage* self) {
                                           auto value = objc::objc_getAssociatedObject(self, kIMAPMessageAccountKey);
                                           // The pointer form of any_cast gives null instead of
                                           // throwing when nothing was attached or the type
                                           // differs, so such a message answers a null account. So
                                           // does one whose account has been destroyed.
                                           auto* account = std::any_cast<std::weak_ptr<objc::Object>>(&value);
                                           return account ? account->lock() : std::shared_ptr<objc::Object>();
                                       })
                               .method("loadCachedHeaderValuesFromHeaders:type:",
                                       [](MCMessage*, std::shared_ptr<MCMessageHeaders>, int64_t) {})
                               .registerClass();
        objc::ClassBuilder("IMAPMessageWithCache", imap).instancesAre<MCMessage>().registerClass();
        objc::ClassBuilder("MFIMAPAccount", MFMailAccount::cls())
            .instancesAre<MFMailAccount>()
            .method("lastKnownCapabilities",
                    [](MFMailAccount* self) {
                        auto value = objc::objc_getAssociatedObject(self, kCapabilitiesKey);
                        auto* list = std::any_cast<std::vector<std::string>>(&value);
                        // An account without recorded capabilities answers an empty list.
                        return list ? *list : std::vector<std::string>{};
                    })
            .method("fetchSynchronouslyIsAuto:",
                    [](MFMailAccount* self, bool isAuto) { MFMailAccount::runIMAPFetchHandler(self, isAuto); })
            .registerClass();
        objc::ClassBuilder("MFEWSAccount", MFMailAccount::cls()).instancesAre<MFMailAccount>().registerClass();
        // These run last, when the classes above can already be looked up. They must not go
        // through hostClass, which would re-enter the static object still being constructed.
        registerServerAccountMethods();
        registerIMAPCommandClasses();
        registerEWSFlagSyncClasses();
        registerEWSMailboxSyncClasses();
        registerEWSUpdateItemClasses();
    }
};

}  // namespace

objc::Class MFMessageStore::cls() {
    // Does not start the full registration, so the constructor above can call it without looping
    // back.
    static objc::Class c = StoreAccess::makeClass();
    return c;
}

// The static is constructed on the first call; threads arriving meanwhile wait, and later calls do
// nothing more.
void registerMessageAndStoreClasses() { static StoreClasses classes; }

objc::Class hostClass(const char* name) {
    // Registering first lets the lookup by name succeed even when this is the first use of the
    // classes.
    registerMessageAndStoreClasses();
    return objc::objc_getClass(name);
}

// The class passed in decides which kind of store results, while the C++ object is an
// MFMessageStore in each case.
StoreRef MFMessageStore::make(objc::Class cls, MailboxRef mailbox) {
    registerMessageAndStoreClasses();
    auto store = objc::createInstance<MFMessageStore>(cls);
    StoreAccess::set(store.get(), std::move(mailbox));
    return store;
}

void MFMessageStore::addMessages(const MessageList& messages) {
    std::lock_guard guard(lock_);
    // Appends in the given order without looking for duplicates, so a message added twice is
    // listed twice.
    messages_.insert(messages_.end(), messages.begin(), messages.end());
}

void MFMessageStore::setStoredMailbox(MailboxRef mailbox) {
    std::lock_guard guard(lock_);
    mailbox_ = std::move(mailbox);
    // Without this, setting null after holdMailboxWeakly would leave the old weak reference, and
    // the store would go on answering the former mailbox.
    weakMailbox_.reset();
}

void MFMessageStore::holdMailboxWeakly() {
    std::lock_guard guard(lock_);
    // A second call must leave the weak reference alone; going on would overwrite it with null.
    if (!mailbox_) return;
    // The weak reference is taken before the strong one is dropped. If the store was the last
    // owner, the mailbox ends with the reset, so somebody else has to keep it alive.
    weakMailbox_ = mailbox_;
    mailbox_.reset();
}

void MFMessageStore::replaceMessages(const MessageList& messages) {
    std::lock_guard guard(lock_);
    messages_ = messages;
}

MessageRef makeMessageOfClass(const char* className, uint64_t libraryID) {
    auto message = objc::createInstance<MCMessage>(hostClass(className));
    // Only messages backed by MFLibraryMessage, such as "MFLibraryIMAPMessage", take the id; for
    // "IMAPMessage" the cast gives null and the id is ignored.
    if (auto stored = std::dynamic_pointer_cast<MFLibraryMessage>(message)) stored->setStoredLibraryID(libraryID);
    return message;
}

void setIMAPMessageAccount(objc::Object* message, const std::shared_ptr<objc::Object>& account) {
    // Held weakly, so a message does not keep its account alive. The weak_ptr to objc::Object is
    // spelled out because the reader's any_cast needs exactly that type.
    objc::objc_setAssociatedObject(message, kIMAPMessageAccountKey, std::any(std::weak_ptr<objc::Object>(account)));
}

void setIMAPCapabilities(objc::Object* account, std::vector<std::string> capabilities) {
    // A later call replaces the earlier list as a whole.
    objc::objc_setAssociatedObject(account, kCapabilitiesKey, std::any(std::move(capabilities)));
}

}  // namespace mail
