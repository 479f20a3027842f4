/*
 * Makes message stores for mailboxes out of runtime classes, with the data supplied by a
 * replaceable set of backend callbacks. Opening a mailbox creates a store, delivers the backend's
 * messages through the selector that fits the host OS version, then signals the end. A rebuild
 * deletes the mailbox through the library class, empties the store and refills it through the
 * MFLibraryThread object. The backend is shared under a mutex and used through copies; a callback
 * that is not set means a fallback or no action.
 */
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibraryStore.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MessageFiles.h"
#include "platform/mail/SpotlightCollection.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

// The addresses are the keys, so the equal zero values do not clash: the first marks a store's own
// criterion, the second a consumer's weak link to its store.
const char kCriterionKey = 0;
const char kConsumerStoreKey = 0;

std::mutex gMFLibraryStoreLock;
LibraryStoreBackend gStoreBackend;

// Returns a copy so that callbacks run without the lock held; a callback may then call
// currentBackend() or setBackend() without deadlocking.
LibraryStoreBackend storeBackend() {
    std::lock_guard guard(gMFLibraryStoreLock);
    return gStoreBackend;
}

using objc::addMethod;

// Needs a store already owned by a shared_ptr, as shared_from_this() does; do not call it while
// the store is being constructed.
StoreRef storeRef(MFMessageStore* store) {
    return std::dynamic_pointer_cast<MFMessageStore>(store->shared_from_this());
}

// Secondary messages join the same list after the main ones; nothing here records which were
// which.
void receive(MFMessageStore* self, const MessageList& messages, const MessageList& secondary) {
    self->addMessages(messages);
    self->addMessages(secondary);
}

void registerStoreOnce() {
    // Has to come first: the lookup by name on the next line needs the store class to exist.
    registerMessageAndStoreClasses();
    objc::Class store = objc::objc_getClass("MFLibraryStore");
    // The read-only argument is ignored, and the result is true whatever the criterion or mailbox,
    // null ones included.
    addMethod(store, "initWithCriterion:mailbox:readOnly:",
              [](MFMessageStore* self, CriterionRef criterion, MailboxRef mailbox, bool) {
                  objc::objc_setAssociatedObject(self, &kCriterionKey, std::move(criterion));
                  self->setStoredMailbox(std::move(mailbox));
                  return true;
              });
    addMethod(store, "criterion", [](MFMessageStore* self) {
        // A missing or null criterion falls through to the mailbox's current one, and to a null
        // reference when there is no mailbox either.
        if (auto c = objc::associatedValue<CriterionRef>(self, &kCriterionKey); c && *c) return *c;
        auto box = self->mailbox();
        return box ? box->criterion() : CriterionRef{};
    });
    addMethod(store, "displayName", [](MFMessageStore* self) {
        auto box = self->mailbox();
        return box ? box->displayName() : std::string();
    });
    addMethod(store, "_messagesAddedToLibrary:", [](MFMessageStore*, ns::Notification) {});
    // This and the next two methods are one delivery under three selectors, for hosts up to 10, 11
    // to 12, and 13 on. openMailbox() chooses by the same bounds, so a change to a range has to be
    // made in both places.
    addMethod(store, "newMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:",
              [](MFMessageStore* self, MessageList messages, MessageList members, ObjectRef, int64_t) {
                  requireHostOS("newMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:", 0,
                                10);
                  receive(self, messages, members);
              });
    addMethod(store, "newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:",
              [](MFMessageStore* self, MessageList messages, MessageList secondary, ObjectRef, int64_t) {
                  requireHostOS("newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:", 11,
                                12);
                  receive(self, messages, secondary);
              });
    addMethod(store, "newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:",
              [](MFMessageStore* self, MessageList messages, MessageList secondary, ObjectRef, bool) {
                  requireHostOS("newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:",
                                13);
                  receive(self, messages, secondary);
              });
    addMethod(store, "copyOfAllMessages", [](MFMessageStore* self) {
        requireHostOS("copyOfAllMessages", 0, 9);
        return self->messages();
    });
    addMethod(store, "libraryFinishedSendingMessagesToLibraryStoreMessageConsumer:", [](MFMessageStore*, ObjectRef) {});
    // The order matters: the library's rows go first, then the store's messages, and then the
    // files are added. Emptying the store any later would throw away messages the batches had just
    // put in. Without a mailbox nothing is touched and the store keeps what it has.
    addMethod(store, "_rebuildTableOfContentsSynchronously", [](MFMessageStore* self) {
        auto mailbox = self->mailbox();
        if (!mailbox) return;
        objc::send(MFLibrary::cls(), "deleteMailboxes:forRebuild:", MailboxList{mailbox}, true);
        self->replaceMessages({});
        // This one copy supplies the paths and the progress callback for the whole rebuild, but
        // addMessages:toStore: fetches the backend afresh for each batch.
        const auto b = storeBackend();
        const ObjectRef store = storeRef(self);
        if (b.mailboxFilePaths) {
            // A batch at a time: only the batch's files are read and its messages held while the
            // library adds them, whatever the mailbox's size.
            std::vector<std::string> paths = b.mailboxFilePaths(mailbox);
            // With a batch size of 100, say, 250 paths would run as 0-100, 100-200 and 200-250;
            // std::min cuts the last batch short. No paths means no batch and no progress
            // callback.
            for (size_t begin = 0; begin < paths.size(); begin += LibraryStore::rebuildBatchSize) {
                const size_t end = std::min(paths.size(), begin + LibraryStore::rebuildBatchSize);
                MessageList batch;
                batch.reserve(end - begin);
                // A path read goes: the batch's messages hold their own.
                for (size_t i = begin; i < end; ++i) {
                    batch.push_back(RecoveredMessage::make(paths[i]));
                    // Swapping with a temporary frees the path's buffer at once, which clear()
                    // need not do. The vector keeps its length, so the indexes stay valid.
                    std::string().swap(paths[i]);
                }
                objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", batch, store);
                // Drops the loop's references before the progress callback runs, rather than at
                // the end of the iteration.
                batch.clear();
                if (b.rebuildBatchAdded) b.rebuildBatchAdded(mailbox);
            }
            return;
        }
        // Without a path callback the whole mailbox is read into one list; with neither callback
        // an empty list is still sent.
        MessageList files = b.readMailboxFiles ? b.readMailboxFiles(mailbox) : MessageList{};
        objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", files, store);
    });

    // Answers a single key, "_libraryStore". The link is weak, so a consumer does not keep its
    // store alive, and an empty value comes back once the store is gone.
    objc::ClassBuilder("LibraryStoreMessageConsumer", "NSObject")
        .method("valueForKey:",
                [](objc::Object* self, std::string key) {
                    if (key != "_libraryStore") return ns::Value();
                    auto store = objc::associatedValue<std::weak_ptr<MFMessageStore>>(self, &kConsumerStoreKey);
                    std::shared_ptr<objc::Object> held = store ? store->lock() : nullptr;
                    return held ? ns::Value::object(held) : ns::Value();
                })
        .registerClass();

    objc::ClassBuilder("MFLibraryThread", "NSObject")
        .method("addMessages:toStore:",
                [](objc::Object*, MessageList messages, ObjectRef storeObject) {
                    // Anything that is not a message store is ignored. The store receives the list
                    // the backend returns, not the one passed in; with no addMessages callback it
                    // receives nothing, so a rebuild leaves it empty.
                    auto store = std::dynamic_pointer_cast<MFMessageStore>(storeObject);
                    if (!store) return;
                    const auto b = storeBackend();
                    if (!b.addMessages) return;
                    store->addMessages(b.addMessages(messages, store->mailbox()));
                })
        .registerClass();

    objc::Class mailbox = MFMailbox::cls();
    addMethod(mailbox, "persistentIdentifier", [](MFMailbox* self) {
        requireHostOS("persistentIdentifier", 0, 11);
        // Falls back to the URL when there is no uuid, whereas persistentID below returns the
        // empty uuid as it is.
        return self->uuid().empty() ? self->URLString() : self->uuid();
    });
    addMethod(mailbox, "persistentID", [](MFMailbox* self) {
        requireHostOS("persistentID", 12);
        return self->uuid();
    });
    // Any one of the three marks is enough. Both selectors below share this test, the first for
    // hosts up to 12 and the second from 13 on.
    auto smart = [](MFMailbox* self) {
        return self->valueForKey("isSmartMailbox").boolValue() || self->type() == kMailboxTypeSmart ||
               self->mailboxType() == kMailboxTypeSmart;
    };
    addMethod(mailbox, "isSmartMailbox", [smart](MFMailbox* self) {
        requireHostOS("isSmartMailbox", 0, 12);
        return smart(self);
    });
    addMethod(mailbox, "isSpotlightMailbox", [smart](MFMailbox* self) {
        requireHostOS("isSpotlightMailbox", 13);
        return smart(self);
    });

    objc::Class meta = objc::object_getClass(MFLibrary::cls());
    addMethod(meta, "_getActiveAccountURLs:andActiveMailboxURLs:",
              [](objc::Class, std::vector<std::string>* accounts, std::set<std::string>* mailboxes) {
                  const auto b = storeBackend();
                  // Both pointers must be given: if either is null, or there is no callback,
                  // neither collection is changed.
                  if (b.activeURLs && accounts && mailboxes) b.activeURLs(*accounts, *mailboxes);
              });
    // Nothing is kept to rebuild: _copyActiveMailboxesCache works out its answer on each call.
    addMethod(meta, "_rebuildActiveMailboxesCache",
              [](objc::Class) { requireHostOS("_rebuildActiveMailboxesCache", 11); });
    addMethod(meta, "_rebuildActiveMailboxesCacheIfNecessary", [](objc::Class) {});
    addMethod(meta, "_copyActiveMailboxesCache", [](objc::Class) {
        requireHostOS("_copyActiveMailboxesCache", 11);
        const auto b = storeBackend();
        // The backend's list is taken whole; the inactive ids are not removed from it.
        if (b.activeMailboxIDs) return b.activeMailboxIDs();
        // The library's mailboxes but those of inactive accounts.
        MailboxIDSet active;
        const std::set<int64_t> inactive = LibrarySearch::inactiveMailboxIDs();
        // A query that fails counts as no rows, so the result is then empty. With rows 1, 2 and 3
        // and mailbox 2 inactive, the result is 1 and 3. The row ids are unsigned and the inactive
        // set signed, hence the casts.
        for (uint64_t id :
             LibraryQueries::rowIDsForQuery("SELECT ROWID FROM mailboxes").value_or(std::vector<uint64_t>{}))
            if (!inactive.count(static_cast<int64_t>(id))) active.push_back(ns::Value(static_cast<int64_t>(id)));
        return active;
    });
    addMethod(meta, "_mailAccountsDidChange:", [](objc::Class, ns::Notification) {
        requireHostOS("_mailAccountsDidChange:", 11);
    });
    addMethod(meta, "renameMailboxes:to:", [](objc::Class, MailboxList mailboxes, std::vector<std::string> names) {
        const auto b = storeBackend();
        // Without a callback the rename reports failure.
        return b.renameMailboxes ? b.renameMailboxes(mailboxes, names) : false;
    });
    addMethod(meta, "deleteMailboxes:forRebuild:", [](objc::Class, MailboxList mailboxes, bool forRebuild) {
        const auto b = storeBackend();
        if (b.deleteMailboxes) b.deleteMailboxes(mailboxes, forRebuild);
    });
}

}  // namespace

void LibraryStore::registerClasses() {
    static std::once_flag once;
    // Other threads wait here until the first registration is complete. registerStoreOnce() must
    // not call back into this method, since re-entering call_once on the same flag deadlocks.
    std::call_once(once, registerStoreOnce);
    SpotlightCollection::registerAfterLibraryStore();
}

LibraryStoreBackend LibraryStore::currentBackend() { return storeBackend(); }

// Replaces the whole set: callbacks left empty in the new backend are not carried over from the
// old one.
void LibraryStore::setBackend(LibraryStoreBackend b) {
    registerClasses();
    std::lock_guard guard(gMFLibraryStoreLock);
    gStoreBackend = std::move(b);
}

objc::Class LibraryStore::consumerClass() {
    registerClasses();
    return objc::objc_getClass("LibraryStoreMessageConsumer");
}

ObjectRef LibraryStore::libraryThread() {
    registerClasses();
    // One object serves the whole process, created after registration because its class is looked
    // up by name.
    static ObjectRef thread = objc::class_createInstance(objc::objc_getClass("MFLibraryThread"));
    return thread;
}

StoreRef LibraryStore::make(const MailboxRef& mailbox) { return make(mailbox, "MFLibraryStore"); }

// The class name must belong to a registered class whose instances are MFMessageStore objects. The
// store keeps the criterion the mailbox has now; a null one is looked up again whenever the store
// is asked.
StoreRef LibraryStore::make(const MailboxRef& mailbox, const char* className) {
    registerClasses();
    auto store = objc::createInstance<MFMessageStore>(objc::objc_getClass(className));
    objc::send<bool>(store, "initWithCriterion:mailbox:readOnly:", mailbox ? mailbox->criterion() : CriterionRef{},
                     mailbox, false);
    return store;
}

StoreRef LibraryStore::openMailbox(const MailboxRef& mailbox) {
    auto store = make(mailbox);
    auto consumer = objc::class_createInstance(consumerClass());
    // Linked before any delivery, so that code handling the messages can already get from the
    // consumer to the store through storeOfConsumer().
    objc::objc_setAssociatedObject(consumer.get(), &kConsumerStoreKey, std::weak_ptr<MFMessageStore>(store));
    const auto b = storeBackend();
    MessageList messages = b.messagesInMailbox ? b.messagesInMailbox(mailbox) : MessageList{};
    const int os = hostOSMinorVersion();
    // Checked from the newest host down: 13 and later take the first branch, 11 and 12 the second,
    // older ones the last. The messages go as the main list and the secondary list is empty.
    if (os >= 13)
        objc::send(store,
                   "newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:", messages,
                   MessageList{}, consumer, false);
    else if (os >= 11)
        objc::send(store, "newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:", messages,
                   MessageList{}, consumer, int64_t{0});
    else
        objc::send(store,
                   "newMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:", messages,
                   MessageList{}, consumer, int64_t{0});
    // Sent even when there were no messages, so the end of delivery is signalled for an empty
    // mailbox too.
    objc::send(store, "libraryFinishedSendingMessagesToLibraryStoreMessageConsumer:", consumer);
    return store;
}

void LibraryStore::rebuild(const StoreRef& store) { objc::send(store, "_rebuildTableOfContentsSynchronously"); }

StoreRef LibraryStore::storeOfConsumer(const ObjectRef& consumer) {
    if (!consumer) return nullptr;
    // Goes through the valueForKey: selector instead of reading the association, so a replaced
    // method is respected. The result is null once the store has been released.
    auto value = objc::send<ns::Value>(consumer, "valueForKey:", std::string("_libraryStore"));
    return std::dynamic_pointer_cast<MFMessageStore>(value.asObject<objc::Object>());
}

}  // namespace mail
