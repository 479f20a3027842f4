#pragma once
// Lets every batch queued on the thread queues so far run to its end: the main loop's pending
// turns, each worker queue, then whatever those queued back on the main loop.
#include "platform/foundation/RunLoop.h"
#include "src/foundation/CVThreadQueue.h"

namespace cvtest {

inline void drainThreadQueues() {
    ns::RunLoop::main().runUntilIdle();
    for (auto q : {CVThreadQueue::timedSaveQueue(), CVThreadQueue::immediateSaveQueue(),
                   CVThreadQueue::updateCalendarItemsQueue(), CVThreadQueue::changeColorQueue()})
        q->waitUntilIdle();
    ns::RunLoop::main().runUntilIdle();
}

}  // namespace cvtest
