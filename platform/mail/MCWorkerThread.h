#pragma once
// mail::MCWorkerThread — the host's worker thread: one background thread that runs monitored
// invocations one at a time, higher priority first and, among equal priorities, in the order they
// were added. Cancelled invocations are skipped. The task name of the running invocation is the
// host's activity text.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/mail/MCMonitoredInvocation.h"

namespace mail {

class MCWorkerThread {
public:
    // Queues the invocation; the worker thread is started on first use and lives for the process.
    static void addInvocationToQueue(std::shared_ptr<MCMonitoredInvocation> invocation);

    // The task name of the invocation running now, "" when idle.
    static std::string currentActivity();
    // Whether the caller runs on the worker thread.
    static bool isWorkerThread();

    // Test helpers: wait until nothing is queued or running (false after timeoutSeconds of real
    // time), and the task names of the invocations run so far, in run order (cleared on request).
    // With CORVANE_HOLD_WORKER_TASK naming a task in the environment, its invocations wait to run
    // until the first such wait.
    static bool waitUntilIdle(double timeoutSeconds = 30);
    static std::vector<std::string> completedTaskNames();
    static void clearCompletedTaskNames();
};

}  // namespace mail
