#pragma once
// The host library's own database ("Envelope Index") as the plug-in reaches it: through the
// library's block executor, and the host's look-ups and removals that read and change it. All are
// class methods of the runtime class "MFLibrary" (added once, on first use), so a plug-in
// replacement reaches every caller:
//   +executeBlock:isWriter:useTransaction:isPrivileged:  (LibraryBlock, bool, bool, bool)
//        runs the block with a connection whose db() is a real sqlite3* on "Envelope Index": opened
//        read-only for a reader, read-write for a writer (inside BEGIN/COMMIT with a transaction).
//        No library folder set, or a file that will not open: the block is not run.
//   +_removeMessages:cleanUpAfter:  (MessageList, bool)        every release
//   +removeMessages:cleanUpAfter:   (MessageList, bool)        from 10.12
//        delete each library message's row and its message files (both forms), and forget its
//        resident object. Messages that are not library messages are passed over.
//   +_mailboxForMailboxID:forceCreation:  (int64, bool) → MailboxRef (null for an unknown row)
//   +dataDirectoryForMailbox:  (MailboxRef) → std::string, the mailbox's folder ("" when none)
//   +urlForMailboxID:  (int64) → std::string ("" for an unknown row)
//   +remoteStoreForMessage: (before 10.12) / +_remoteStoreForMessage: (from 10.12)
//        (MessageRef) → StoreRef: the store set with setRemoteStore (null for local messages)
//   +setStoresForMessages:  (MessageList) records that the messages were given their stores
//   +messageWithRemoteID:inRemoteMailbox:options:  (std::string, MailboxRef, int64) → LibraryMessageRef
//   +queueMessagesAddedNotification:  (MessageList) records the notice
// The data paths and +[MFLibraryMessage _residentMessageForLibraryID:] are MFLibraryLookups'; for a
// mailbox whose folder the host library did not name they take it from this library.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mutex>
#include <optional>

#include "platform/foundation/Color.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

struct sqlite3;

namespace mail {

// The connection a library block receives.
class MFLibraryConnection {
public:
    explicit MFLibraryConnection(sqlite3* db) : db_(db) {}
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_;
};

using LibraryBlock = std::function<bool(MFLibraryConnection& connection)>;

class LibraryDatabase {
public:
    static void registerClasses();

    // The library to use: "<mailFolder>/MailData/Envelope Index", message files below the mailbox
    // folders of the mail folder. "" detaches (blocks then do not run).
    static void setMailFolder(const std::string& mailFolder);
    static std::string mailFolder();

    // A library message's store when it lives on a server.
    static void setRemoteStore(const MessageRef& message, const StoreRef& store);

    // Test helpers: the messages given their stores and added notices, and the SQL run inside
    // library blocks (parameters filled in), in order, the latest 1,000 lists and 4,096 statements
    // at least; reset forgets them and the remote stores (not the mail folder).
    static std::vector<MessageList> storesSetForMessages();
    static std::vector<std::string> statementsRun();
    static std::vector<MessageList> messagesAddedNotices();
    static void reset();

    // Dispatched to the class methods above.
    static void executeBlock(const LibraryBlock& block, bool isWriter, bool useTransaction, bool isPrivileged);
    static void removeMessages(const MessageList& messages, bool cleanUpAfter);  // the release's form

    // While one lives on a thread, the removals made there queue their files' removal (and the
    // forgetting of the resident objects) on the library's file thread and return without waiting
    // for it; without one a removal returns once its files are gone. For work that answers before
    // that thread has caught up and notes elsewhere that the files are still to go (a journalled
    // move ends its entry from the file thread, after the removal).
    class QueuedFileRemovals {
    public:
        QueuedFileRemovals();
        ~QueuedFileRemovals();
        QueuedFileRemovals(const QueuedFileRemovals&) = delete;
        QueuedFileRemovals& operator=(const QueuedFileRemovals&) = delete;

    private:
        bool previous_;
    };

    // "<mailbox folder>/<library uuid>/Data/Messages" of a mailbox row, from the row's url and the
    // library's "UUID"; "" for an unknown row, a url without a folder or no library.
    static std::string messagesFolderForMailbox(int64_t mailboxID);
};

// The host's message router, with its junk-mail rule: "MFMessageRouter" answers +junkMailRule, an
// "MFMessageRule" whose -color is std::optional<ns::Color> (setColor: sets it).
class MFMessageRule : public objc::Object {
public:
    static objc::Class cls();
    explicit MFMessageRule(objc::Class cls) : Object(cls) {}
    std::optional<ns::Color> color() { return objc::send<std::optional<ns::Color>>(this, "color"); }
    // The rule's stored form (MessageRouting.h: its other methods).
    ns::Dictionary dictionary() const;
    // One entry of the stored form (null when absent), without copying the whole form: routing
    // asks a rule's flags for every message.
    ns::Value entry(const std::string& key) const;
    void setDictionary(ns::Dictionary dictionary);
    // What make gives for the stored form, made when first asked for and again after the form
    // changes (the rule's criteria as one compound, tested for every routed message).
    std::shared_ptr<objc::Object> madeFromDictionary(
        const std::function<std::shared_ptr<objc::Object>(const ns::Dictionary&)>& make) const;

private:
    friend struct RuleAccess;
    mutable std::mutex lock_;
    std::optional<ns::Color> color_;
    ns::Dictionary dictionary_;
    mutable std::shared_ptr<objc::Object> made_;  // none: not made since the form last changed
};

class MFMessageRouter {
public:
    static objc::Class cls();
    static std::shared_ptr<MFMessageRule> junkMailRule();
};

}  // namespace mail
