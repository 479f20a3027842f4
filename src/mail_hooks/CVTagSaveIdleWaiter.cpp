#include "src/mail_hooks/CVTagSaveIdleWaiter.h"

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

void CVAddTagSaveIdleWaiter() {
    mail::setIdleWaiter("tag saves", [] { CVWaitForQueuedTagSaves(); });
    // A command that changed tags answers once they are in the tag database: the calling thread's
    // save queue runs now instead of at its next turn, then its writes are waited for.
    mail::setCommitWaiter("tag saves", [] {
        if (auto queue = CVThreadQueue::existingQueue(kCVSaveQueueName)) queue->performQueueAction();
        CVWaitForQueuedTagSaves();
    });
}
