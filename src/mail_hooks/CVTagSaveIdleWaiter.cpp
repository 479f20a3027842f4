#include "src/mail_hooks/CVTagSaveIdleWaiter.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/OperationQueue.h"
#include "platform/mail/IdleWaiters.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/tagdata/CorvaneData.h"

void CVWaitForQueuedTagSaves() {
    // Records whose save could not be committed before go again: the database may take them now.
    if (auto controller = CVDBController::sharedInstance()) CVDBCore::saveRetries(*controller);
    // Serial queues: an empty block runs after every save handed to them before it. The saves
    // hand their writes to the database's queue, so that is waited for after them.
    CVThreadQueue::timedSaveQueue()->sync([] {});
    CVThreadQueue::immediateSaveQueue()->sync([] {});
    if (auto controller = CVDBController::sharedInstance()) CVDBCore::waitUntilAllOperationsAreFinished(*controller);
}

// The same, but of the database's queue only the writes queued by now: while other clients keep
// changing tags the queue may never be empty, and a commit must not wait for changes made after it.
static void waitForSavesQueuedSoFar() {
    CVThreadQueue::timedSaveQueue()->sync([] {});
    CVThreadQueue::immediateSaveQueue()->sync([] {});
    auto controller = CVDBController::sharedInstance();
    auto queue = controller ? controller->dbOperationQueue() : nullptr;
    if (!queue) return;
    for (const auto& operation : queue->operations()) operation->waitUntilFinished();
}

// The refusals say what is kept of the change, and nothing more: it lives only in memory, where a
// quit loses it (and logs it), since nothing beside the database can be written when the disk is full.
static std::string tagChangeKeptInMemoryText(const std::string& cause) {
    // A change on a message whose file cannot be read waits for the file, not for the database.
    const bool waitsForFile = cause.rfind("the tags of message ", 0) == 0;
    return "the tag change is not saved: " + cause + " (it is kept in memory only and saved once " +
           (waitsForFile ? "the file can be read" : "the tag database takes writes") +
           "; if Mail quits before, it is lost)";
}

static std::string tagChangeRefusedAloneText(const std::string& cause) {
    return "the tag change is not saved: " + cause +
           " (the tag database refuses this message's row: the change is not tried again until the message's "
           "tags change, and is lost when Mail quits)";
}

namespace {
std::mutex gRebuiltLock;
std::set<std::string> gRebuilt;  // under gRebuiltLock
}  // namespace

void CVLetGoOfRebuiltTagsAtIdle(std::set<std::string> libraryIDs) {
    std::lock_guard guard(gRebuiltLock);
    gRebuilt.merge(libraryIDs);
}

// The records of the messages a rebuild made leave the cache once saved (a record whose save failed
// keeps its changes and stays): the next look-up loads the row, as after a start.
static void letGoOfRebuiltTags() {
    std::set<std::string> ids;
    {
        std::lock_guard guard(gRebuiltLock);
        ids.swap(gRebuilt);
    }
    if (ids.empty() || !CVDBController::sharedInstance()) return;
    CVWaitForQueuedTagSaves();
    CVDataLibrary::letGoOfSavedRecords(ids);
}

void CVAddTagSaveIdleWaiter() {
    mail::setIdleWaiter("tag saves after a rebuild", [] { letGoOfRebuiltTags(); });
    mail::setIdleWaiter("tag saves", [] { CVWaitForQueuedTagSaves(); });
    // A command that changed tags answers once they are in the tag database: the calling thread's
    // save queue runs now instead of at its next turn; its writes may be waited for on another
    // thread, so the main thread need not wait with them.
    mail::setCommitWaiterGivingWait("tag saves", []() -> std::function<void()> {
        // The records the calling thread changed, with the count of their changes so far: the wait
        // then tells whether those changes were committed.
        std::vector<std::pair<std::weak_ptr<CorvaneData>, uint64_t>> changed;
        const uint64_t failuresBefore = CVDBCore::saveFailures().count;
        if (auto queue = CVThreadQueue::existingQueue(kCVSaveQueueName)) {
            for (const auto& value : queue->objects())
                if (auto record = value.asObject<CorvaneData>(); record && !record->holdsOnlyCommittedTags())
                    changed.emplace_back(record, record->tagChangeCount());
            queue->performQueueAction();
        }
        if (auto controller = CVDBController::sharedInstance()) CVDBCore::saveRetries(*controller);
        return [changed = std::move(changed), failuresBefore] {
            waitForSavesQueuedSoFar();
            bool unsaved = false;
            for (const auto& [weak, count] : changed)
                if (auto record = weak.lock();
                    record && record->libraryID() != 0 && !record->committedChangesUpTo(count)) {
                    if (auto cause = CVDBCore::saveRefusal(*record))
                        throw mail::CommitRefused(tagChangeRefusedAloneText(*cause));
                    unsaved = true;
                }
            // Changes made on other threads for this command (a rule's actions on received mail) are
            // not among the records above: any record still waiting or refused after a save counts.
            if (!unsaved && !CVDBCore::savesWaitingForRetry() && !CVDBCore::savesRefused()) return;
            auto controller = CVDBController::sharedInstance();
            const bool open = controller && controller->mainDatabase();
            const CVDBCore::SaveFailures failures = CVDBCore::saveFailures();
            // Without a refused commit since the hand-on, another save has them on its way.
            if (open && failures.count == failuresBefore) return;
            throw mail::CommitRefused(
                tagChangeKeptInMemoryText(open ? failures.lastCause : std::string("the tag database is not open")));
        };
    });
}
