#include "src/mail_hooks/CVTagSaveIdleWaiter.h"

#include "platform/mail/IdleWaiters.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/foundation/CVThreadQueue.h"

void CVAddTagSaveIdleWaiter() {
    mail::setIdleWaiter("tag saves", [] {
        // Serial queues: an empty block runs after every save handed to them before it. The saves
        // hand their writes to the database's queue, so that is waited for after them.
        CVThreadQueue::timedSaveQueue()->sync([] {});
        CVThreadQueue::immediateSaveQueue()->sync([] {});
        if (auto controller = CVDBController::sharedInstance())
            CVDBCore::waitUntilAllOperationsAreFinished(*controller);
    });
}
