#pragma once
// Lets all work handed on so far run to its end: the main loop's pending turns and every queue
// that runs work off the main thread (each registers itself, platform/foundation/BackgroundWork.h:
// dispatch queues, the serial ones a command makes for itself included, operation queues and the
// host's worker threads), then whatever those queued in turn, until a pass finds nothing to do.
// The main loop turns while the queues work, so a block that waits for the main thread goes on.
// Work scheduled for a later time (timers, dispatch "after") is not waited for.
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/RunLoop.h"

namespace cvtest {

// How long the work may take before the drain gives up and fails the test.
inline constexpr double kDrainBound = 120;

inline void drainThreadQueues() {
    auto& main = ns::RunLoop::main();
    const auto idle = [] { return ns::busyBackgroundQueues().empty(); };
    // A repeating timer due at every turn would keep the loop going: the passes are bounded.
    for (int pass = 0; pass < 1000; ++pass) {
        main.runUntilIdle();
        if (!main.runUntil(idle, kDrainBound)) {
            std::string busy;
            for (const auto& label : ns::busyBackgroundQueues()) busy += " \"" + label + "\"";
            ADD_FAILURE() << "queues still at work after " << kDrainBound << " s:" << busy;
            return;
        }
        if (!main.runOnce(0)) return;
    }
}

}  // namespace cvtest
