#pragma once
// The host's library store side, as far as the plug-in meets it. Methods live on runtime classes,
// so a plug-in replacement reaches every caller:
//   MFLibraryStore (instances of MFMessageStore)
//     -initWithCriterion:mailbox:readOnly:   (CriterionRef, MailboxRef, bool) → bool (stores both)
//     -criterion → CriterionRef (the one given, else the mailbox's), -displayName → std::string
//     -_messagesAddedToLibrary:               (ns::Notification)
//     -newMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:   up to 10.10
//     -newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:      10.11–10.12
//         (MessageList, MessageList, ObjectRef consumer, int64) — the messages join the store
//     -newMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:   10.13 on
//         (MessageList, MessageList, ObjectRef, bool)
//     -copyOfAllMessages → MessageList                                                      before 10.10
//     -libraryFinishedSendingMessagesToLibraryStoreMessageConsumer: (ObjectRef) — nothing
//     -_rebuildTableOfContentsSynchronously: drops the mailbox's rows (+deleteMailboxes:forRebuild:
//         YES), rereads its files and adds the messages again, with new ids, through
//         -[MFLibraryThread addMessages:toStore:] (in batches when the backend gives paths)
//   LibraryStoreMessageConsumer: "_libraryStore" (key-value access) → its store
//   MFLibraryThread (one shared instance): -addMessages:toStore: (MessageList, ObjectRef store)
//   MFLibrary class methods
//     +_getActiveAccountURLs:andActiveMailboxURLs: (std::vector<std::string>*, std::set<std::string>*)
//     +_rebuildActiveMailboxesCache, +_rebuildActiveMailboxesCacheIfNecessary   (10.11 on / all)
//     +_copyActiveMailboxesCache → MailboxIDSet                                  (10.11 on)
//     +_mailAccountsDidChange: (ns::Notification)                                (10.11 on)
//     +renameMailboxes:to: (MailboxList, std::vector<std::string>) → bool
//     +deleteMailboxes:forRebuild: (MailboxList, bool)
// What the library itself holds (rows, files, accounts) comes from a backend that the host
// program (or a test) installs; without one the library is empty.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"

namespace mail {

using ObjectRef = std::shared_ptr<objc::Object>;
// The host's set of active mailbox ids, in its own order. The host keeps them as numbers; a
// reader must not assume that every element is one.
using MailboxIDSet = ns::Array;

struct LibraryStoreBackend {
    // The messages of a mailbox as the library holds them (what a store's search finds).
    std::function<MessageList(const MailboxRef& mailbox)> messagesInMailbox{};
    // Drops the rows of the mailboxes.
    std::function<void(const MailboxList& mailboxes, bool forRebuild)> deleteMailboxes{};
    // Reads the mailbox's message files again: one message (not yet in the library) per file.
    std::function<MessageList(const MailboxRef& mailbox)> readMailboxFiles{};
    // Instead of the above, the paths of the mailbox's message files, in the order to add them: the
    // rebuild then reads and adds them a batch at a time (rebuildBatchSize files), so a large
    // mailbox is never held read whole.
    std::function<std::vector<std::string>(const MailboxRef& mailbox)> mailboxFilePaths{};
    // After each such batch is added: the host lets what the batch handed on settle before the next.
    std::function<void(const MailboxRef& mailbox)> rebuildBatchAdded{};
    // Adds the messages to the mailbox's rows under new ids; answers the library messages.
    std::function<MessageList(const MessageList& messages, const MailboxRef& mailbox)> addMessages{};
    std::function<bool(const MailboxList& mailboxes, const std::vector<std::string>& names)> renameMailboxes{};
    std::function<void(std::vector<std::string>& accountURLs, std::set<std::string>& mailboxURLs)> activeURLs{};
    std::function<MailboxIDSet()> activeMailboxIDs{};
    // Keeps a change of one flag bit of library messages (whose flags in memory already changed)
    // in the library's rows and message files. Asked on any thread; the host may do it later on
    // its main thread.
    std::function<void(const std::vector<uint64_t>& libraryIDs, uint64_t bit, bool state)> storeFlagChange{};
};

class LibraryStore {
public:
    // Registers the methods and classes above (idempotent).
    static void registerClasses();
    static void setBackend(LibraryStoreBackend backend);
    static LibraryStoreBackend currentBackend();

    static objc::Class consumerClass();
    static ObjectRef libraryThread();

    // A new library store on the mailbox (initWithCriterion:mailbox:readOnly: with the mailbox's
    // criterion).
    static StoreRef make(const MailboxRef& mailbox);
    // The same with a library store class below MFLibraryStore ("MFLibraryIMAPStore").
    static StoreRef make(const MailboxRef& mailbox, const char* className);
    // Opening a mailbox: a new store, the library's messages of the mailbox sent to it through a
    // consumer in one batch (the form of the running OS), then
    // libraryFinishedSendingMessagesToLibraryStoreMessageConsumer:.
    static StoreRef openMailbox(const MailboxRef& mailbox);
    static void rebuild(const StoreRef& store);
    // Files read and added at a time by a rebuild whose backend gives paths.
    static constexpr size_t rebuildBatchSize = 500;
    // The store a consumer delivers to.
    static StoreRef storeOfConsumer(const ObjectRef& consumer);
};

}  // namespace mail
