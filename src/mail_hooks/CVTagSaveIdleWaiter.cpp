#include "src/mail_hooks/CVTagSaveIdleWaiter.h"

#include "platform/foundation/OperationQueue.h"
#include "platform/mail/IdleWaiters.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/foundation/CVThreadQueue.h"

void CVWaitForQueuedTagSaves() {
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

void CVAddTagSaveIdleWaiter() {
    mail::setIdleWaiter("tag saves", [] { CVWaitForQueuedTagSaves(); });
    // A command that changed tags answers once they are in the tag database: the calling thread's
    // save queue runs now instead of at its next turn; its writes may be waited for on another
    // thread, so the main thread need not wait with them.
    mail::setCommitWaiter(
        "tag saves",
        [] {
            if (auto queue = CVThreadQueue::existingQueue(kCVSaveQueueName)) queue->performQueueAction();
        },
        [] { waitForSavesQueuedSoFar(); });
}
