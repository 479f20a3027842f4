#pragma once
// CorvaneMailboxCountManager: the count engine. Every count runs on one thread, "pellmar.countQueue",
// in a loop: other threads queue named actions, the loop runs them in arrival order and then, at
// most once per "countInterval" seconds, recounts the details flagged for it. A queued action
// interrupts a count step between two details (never before the first); the details it did not
// reach are counted right after the action, within the same interval.
//
// The loop starts once the rules have been read (rulesDidFinishLoading() wakes it; until then
// queued "messagesChanged" actions merge into one, so the queue stays small). While flagged details
// wait for the interval, the loop sleeps only until the interval ends, so no count waits for an
// unrelated action. The destructor ends the loop.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/mail_hooks/CVSmartMailboxServices.h"
#include "src/mailboxes/CVMailboxCountDetail.h"

inline constexpr const char* kCVPreferredProjectsIdentifier = "CVProject://Preferred Projects";
inline constexpr const char* kCVPreferredKeywordsIdentifier = "CVKeyword://Preferred Keywords";

class CorvaneMailboxCountManager : public CVMailboxCountManagerInterface {
public:
    using DetailMap = std::map<std::string, std::shared_ptr<CVMailboxCountDetail>>;

    explicit CorvaneMailboxCountManager(std::shared_ptr<CVCountEnvironment> environment);
    ~CorvaneMailboxCountManager() override;
    CorvaneMailboxCountManager(const CorvaneMailboxCountManager&) = delete;
    CorvaneMailboxCountManager& operator=(const CorvaneMailboxCountManager&) = delete;

    CVCountEnvironment& environment() { return *environment_; }

    // Queues an action; any thread.
    void performCountAction(const std::string& name, std::function<void()> block);
    // Wakes the loop once the rules have been read.
    void rulesDidFinishLoading();
    // Blocks until nothing is queued, no action runs and nothing would be counted now.
    void waitUntilIdle();
    // The same for at most `seconds`; answers whether it is idle.
    bool waitUntilIdle(double seconds);
    // The same, and until no detail is flagged: details the interval still holds back are counted
    // now (what the host's "idle" waits for). Details a whole step left flagged stay so.
    void waitUntilCounted();
    // The same for at most `seconds`; answers whether it is counted.
    bool waitUntilCounted(double seconds);

    // Queues the rebuild of the tag mailbox details with a store reset, then a full recount. The
    // actions of an earlier call that have not run yet are dropped: this call's, queued later, do
    // the same on a later state (start-up asks two or three times in a row).
    void recountAllCorvaneMailboxes() override;
    // Queues the hand-over of the user's smart mailboxes with tag criteria.
    void setMonitoredMailboxes(const std::vector<std::string>& smartMailboxIdentifiers);
    void monitorMailbox(const std::string& identifier);
    void stopMonitoringMailbox(const std::string& identifier);
    // Queues a quick check of changed messages on every detail.
    void messagesChanged(const std::vector<CVChangedMessage>& messages);
    // A count store's collector reported ids / finished a collection.
    void countMailboxMessageIdsAdded(const std::string& storeIdentifier, const CVIndexSet& ids);
    void countMailboxCollectionFinished(const std::string& storeIdentifier);
    // "countInterval" may have changed between on (0 or more) and off.
    void preferencesChanged();
    // The keyword list, the project list or the accounts finished loading: a reset of the count
    // stores skipped because they had not is queued again (it runs if all three are ready now).
    void countStoreReadinessChanged();
    // Flags the follow-up mailbox details and queues an action so they count in the next step.
    void dayDidChange(const std::vector<std::string>& followUpIdentifiers);

    // Count-queue work (actions run these).
    void recount();
    void updateMonitoredMailboxInformation();
    void resetCountStores();

    DetailMap monitoredMailboxDictionary() const;
    std::shared_ptr<CVMailboxCountDetail> detailsForPersistentIdentifier(const std::string& identifier) const;
    std::vector<std::shared_ptr<CVMailboxCountDetail>> detailsForCountStoreIdentifier(
        const std::string& storeIdentifier) const;
    // A copy of the store's ids, taken under the lock.
    std::optional<CVIndexSet> validIndexesForCountStoreIdentifier(const std::string& storeIdentifier) const;
    // The store's ids as they are now, shared and never changed afterwards (null: no such store).
    // Later ids go into a new set while a snapshot is held, so no count copies the whole set.
    std::shared_ptr<const CVIndexSet> validIndexSnapshot(const std::string& storeIdentifier) const;
    // The store was made and has neither finished a collection nor brought any ids yet, so a count
    // from it now gives nothing (false: no such store).
    bool awaitsFirstCollection(const std::string& storeIdentifier) const;
    // The same ids as an ascending array, kept until ids are added (null: no such store).
    std::shared_ptr<const std::vector<uint64_t>> validIndexArray(const std::string& storeIdentifier);
    std::optional<CVIndexSet> validIndexesForMailboxWithIdentifier(const std::string& identifier) const;
    std::vector<std::string> countStoreIdentifiers() const;

    // The count log's settings, read at the start of each pass of the loop.
    std::shared_ptr<const CVCountLogSettings> countLogSettings() const;

    bool mainCountStoreHasFinishedOpening() const;
    // How many passes and count steps the loop has made (for the idle report and tests).
    int64_t passCount() const;
    int64_t countStepCount() const;

private:
    struct CountStore {
        std::shared_ptr<CVIndexSet> libraryIdxSet;
        std::shared_ptr<void> store;
        // The ids as an ascending array, made when a count first walks them after they changed.
        std::shared_ptr<const std::vector<uint64_t>> idArray{};
        bool idArrayCurrent = false;
        // A collection of this store has finished at least once.
        bool collected = false;
        // Its first collection has been asked for (and not yet heard to finish).
        bool restarted = false;
        // A reset asked for another collection while the first was under way: it is asked for once
        // the first ends, and that end counts nothing (the owed collection's end counts).
        bool restartOwed = false;
    };
    void loop();
    // Starts the thread the loop runs on, unless it runs; one the system refuses (the process's
    // limit on threads) is logged and asked for again with the next action. Under mutex_.
    void startLoopLocked();
    // False when an action stopped it before every flagged detail was counted.
    bool countStep(int64_t pass);
    CVCountContext buildContext();
    bool hasFlaggedDetails() const;
    // Nothing queued, no action running and nothing to count now. Under mutex_.
    bool idleLocked() const;
    // The counted test of waitUntilCounted, which asks the loop for a step when one is due; askedAt
    // is the wait's own. Under mutex_.
    bool countedLocked(int64_t& askedAt);
    // Seconds until the interval has passed (≤ 0: passed); the lock is held.
    double secondsUntilIntervalLocked(int64_t interval) const;
    void storeIfChanged(DetailMap copy);
    // Each of these tag mailboxes has a tag detail, no other tag detail is held, and every smart
    // mailbox handed over has its detail: a refresh would change nothing.
    bool tagDetailsMatch(const std::vector<std::string>& tagIdentifiers) const;

    std::shared_ptr<CVCountEnvironment> environment_;
    mutable std::mutex logSettingsMutex_;
    std::shared_ptr<const CVCountLogSettings> logSettings_;
    mutable std::recursive_mutex mutex_;  // the manager lock
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    DetailMap monitored_;
    // The smart mailboxes the host handed over last: a teardown drops their details, a recount of
    // every mailbox brings them back.
    std::vector<std::string> handedOver_;
    std::map<std::string, CountStore> stores_;
    // Mailboxes added since their store last finished a collection, by identifier: true once that
    // collection was restarted after the addition. Until it finishes, their first count may have
    // missed mail that arrived just before them, so the finish counts them at once.
    std::map<std::string, bool> awaitingCollection_;
    void countNewDetailsOfStore(const std::string& storeIdentifier, bool counted);
    struct Pending {
        std::string name;
        std::function<void()> block;
        // One of the two actions of a recount of everything: a later one takes its place.
        bool ofRecountOfEverything = false;
    };
    void queueAction(const std::string& name, std::function<void()> block, bool ofRecountOfEverything);
    std::vector<Pending> pending_;
    // The queued change that later changes join until the rules are read.
    std::shared_ptr<std::vector<CVChangedMessage>> unreadBatch_;
    int64_t signals_ = 0;
    bool needsInterrupt_ = false;
    // waitUntilCounted() asks for a count step before the interval ends.
    bool countRequested_ = false;
    // Count steps that counted every detail they found flagged (none interrupted).
    int64_t completedSteps_ = 0;
    // A reset found the lists or the accounts not loaded yet: it runs again once they are.
    bool resetSkipped_ = false;
    // A retry of the skipped reset waits in the queue.
    bool retryQueued_ = false;
    bool rulesRead_ = false;
    bool mainStoreOpen_ = false;
    bool enabled_ = true;
    bool running_ = false;  // an action or a count step is under way
    bool stopping_ = false;
    double lastCountTime_ = 0;
    int64_t passes_ = 0;
    int64_t countSteps_ = 0;
    std::thread thread_;
};
