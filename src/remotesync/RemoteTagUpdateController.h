#pragma once
// RemoteTagUpdateController: the pending server writes of tags. Each is one XML property list per
// message, named by its library id, in
//   <Library>/Mail/Quenbry/Corvane/RemoteUpdates/<library UUID>    update records
//     {"action": "append", "storeURL", "remoteId" (text), "tagData" (tag JSON), "attempts"}
//   <Library>/Mail/Quenbry/Corvane/RemoteDeletions/<library UUID>  deletion records
//     {"action": "delete", "remoteID" (unsigned integer), "storeURL", "uidValidity"}
//   <Library>/Mail/Quenbry/Corvane/RemoteLocalOnly/<library UUID>  update records of messages whose
//     tags their server copy can never carry, kept with the "reason" ("remote status" lists them)
//   <Library>/Mail/Quenbry/Corvane/RemoteGivenUp/<library UUID>  update records given up (the server
//     refused them at every attempt, or their item is gone), kept with the "reason" and logged once
//     ("remote status" lists them); a later change of the message's tags is tried afresh
// A run (startRemoteUpdate) turns the records back into host messages, groups them by store and
// hands each store its deletions, then its updates, and starts the store; runs go one at a time on
// the serial queue "quenbry.Corvane.RemoteUpdate".
//
// All record-file work (writing, removing, counting attempts, counting, the sweep of other
// libraries' folders) runs on one serial queue of its own, so an attempt counted while the same
// record is dequeued never brings the removed record back. A folder is fixed once the library UUID
// is known as a canonical UUID; until then nothing is written and nothing is swept. Deletion
// records are kept across launches: a deletion must not be forgotten while its re-appended copy
// is already on the server.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"

class RemoteTagUpdateController : public std::enable_shared_from_this<RemoteTagUpdateController> {
public:
    // What the controller asks of the world; every empty member takes the real one.
    struct Environment {
        // The user's Library folder (nullopt: none, so nothing can be written).
        std::function<std::optional<std::string>()> libraryFolder{};
        // The host library's UUID as the tag database reports it.
        std::function<std::optional<std::string>()> libraryUUID{};
        // The host's message of a library id (null when the library has none).
        std::function<mail::MessageRef(uint64_t libraryID)> messageWithLibraryID{};
    };

    // The one controller of the process (made on first use, never freed).
    static std::shared_ptr<RemoteTagUpdateController> sharedInstance();
    // The one the remote sync's services table names, else the shared one.
    static std::shared_ptr<RemoteTagUpdateController> current();
    // A controller of its own (tests, the benchmark); counts read from its folders at once.
    static std::shared_ptr<RemoteTagUpdateController> make(Environment environment);

    void queueMessagesForRemoteUpdate(const mail::MessageList& messages);
    void dequeueMessagesForRemoteUpdate(const mail::MessageList& messages);
    // Returns each message's count before this one (-1: it has no record). The attempt past the
    // limit gives the change up (see giveUp) with `reason` (what the server answered to an attempt
    // made), or, without one, as never confirmed by the server. With removeAtLimit false such a
    // record is left as it is (its count before is kLastAttempt) for a count of its own.
    std::vector<int64_t> incrementUpdateAttemptCountForMessages(const mail::MessageList& messages,
                                                                bool removeAtLimit = true,
                                                                const std::string& reason = "");
    // The messages' pending changes are given up: each update record moves to the given-up folder
    // with the reason, and the log says so once per message. They leave the awaiting count.
    void giveUp(const mail::MessageList& messages, const std::string& reason);
    // Sets counts back to what incrementUpdateAttemptCountForMessages found, for messages that were
    // counted and then not sent after all (records at kLastAttempt or without a count stay as they are).
    void restoreUpdateAttemptCounts(const mail::MessageList& messages, const std::vector<int64_t>& before);
    // The count before the last attempt a message gets.
    static constexpr int64_t kLastAttempt = 3;
    // Messages whose server copy can never carry their tags (a header lacking every key field): their
    // update records move to the local-only folder with the reason, the log says so once per
    // message, and nothing more is sent for them. A record that cannot be moved stays where it is.
    // The record goes once the message is dequeued for good (deleted, say) or is gone.
    void keepTagsHere(const mail::MessageList& messages, const std::string& reason);
    void queueMessageForRemoteDeletion(const mail::MessageRef& message, uint64_t remoteUid);
    // The records of several messages written in one step (remoteUid 0: each message's current UID).
    void queueMessagesForRemoteDeletion(const mail::MessageList& messages, uint64_t remoteUid = 0);
    void dequeueMessagesForRemoteDeletion(const mail::MessageList& messages);
    // The same removals left for later: the caller goes on at once (a sent batch need not wait for
    // the disk). They are done at the start of the record queue's next step: record work asked for
    // later, and waitForRecords(), come after them.
    void dequeueMessagesForRemoteUpdateSoon(const mail::MessageList& messages);
    void dequeueMessagesForRemoteDeletionSoon(const mail::MessageList& messages);
    // Returns once the record work asked for so far is done.
    void waitForRecords();
    // The message's deletion record (nullopt when it has none).
    std::optional<ns::Dictionary> deletionRecordOf(const mail::MessageRef& message);
    // The message's update record (nullopt when it has none).
    std::optional<ns::Dictionary> updateRecordOf(const mail::MessageRef& message);
    mail::MessageList allQueuedMessagesForRemoteUpdate();
    mail::MessageList allQueuedMessagesForRemoteDeletion();
    mail::MessageList messagesToUpdateInMessages(const mail::MessageList& messages);
    bool hasMessagesAwaitingUpdate();

    int64_t countAwaitingUpdate() const { return countAwaitingUpdate_.load(); }
    int64_t countAwaitingDeletion() const { return countAwaitingDeletion_.load(); }
    int64_t countGivenUp() const { return countGivenUp_.load(); }
    void setCountAwaitingUpdate(int64_t count) { countAwaitingUpdate_ = count; }
    void setCountAwaitingDeletion(int64_t count) { countAwaitingDeletion_ = count; }

    // A run for every store; with both counts at 0 it returns at once and touches nothing.
    void startRemoteUpdate();
    // A run limited to the given stores (their identity).
    void startRemoteUpdateForStores(const std::set<const objc::Object*>& stores);

    bool enabled() const;
    int64_t disabledCount() const;
    void enableUpdates();
    void disableUpdates();

    // The folders (nullopt while unset).
    std::optional<std::string> updateFolder();
    std::optional<std::string> deletionFolder();
    // The counts and every record with its keys (the "remote status" command).
    ns::Dictionary status();
    // Waits until the runs started so far have ended.
    void waitUntilIdle();
    const std::shared_ptr<ns::DispatchQueue>& remoteUpdateQueue() const { return remoteUpdateQueue_; }

private:
    explicit RemoteTagUpdateController(Environment environment);
    enum class Kind { Update, Deletion, LocalOnly, GivenUp };
    struct Folder {
        bool resolved = false;
        std::string path;
        // The folder held open, so each new record is made relative to it (-1: not open).
        int descriptor = -1;
        Folder() = default;
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder();
    };

    template <class F>
    auto onRecords(F&& work) -> decltype(work());
    std::optional<std::string> folderLocked(Kind kind);
    int64_t countLocked(Kind kind);
    void refreshCountLocked(Kind kind);
    void removeUpdateRecordsLocked(const mail::MessageList& messages);
    void removeDeletionRecordsLocked(const mail::MessageList& messages);
    void removeLaterRemovalsLocked();
    // Moves the update record (read as `record`) to the given-up folder; true when it left the
    // update folder. The counts are the caller's to refresh.
    bool giveUpLocked(const mail::MessageRef& message, ns::Dictionary record, const std::string& reason);
    bool writeUpdateRecordLocked(const mail::MessageRef& message, const std::string& libraryID, std::string* error);
    void run(const std::optional<std::set<const objc::Object*>>& only);
    mail::MessageList messagesOfFolder(Kind kind, ns::Dictionary* remoteIDs);

    Environment environment_;
    std::shared_ptr<ns::DispatchQueue> records_;
    std::shared_ptr<ns::DispatchQueue> remoteUpdateQueue_;
    Folder folders_[4];
    std::atomic<int64_t> countAwaitingUpdate_{0};
    std::atomic<int64_t> countAwaitingDeletion_{0};
    std::atomic<int64_t> countLocalOnly_{0};
    std::atomic<int64_t> countGivenUp_{0};
    mutable std::mutex lock_;
    int64_t disabledCount_ = 0;
    std::mutex laterLock_;
    std::vector<std::pair<Kind, mail::MessageList>> laterRemovals_;  // in the order asked for
};

// Whether the text is a UUID in canonical form (8-4-4-4-12 hexadecimal digits).
bool CVIsCanonicalUUIDString(const std::string& text);
