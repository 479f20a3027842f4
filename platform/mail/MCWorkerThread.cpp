#include "platform/mail/MCWorkerThread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryWorker.h"

namespace mail {
namespace {

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    // Keyed by (-priority, arrival) so that the first entry is the next to run.
    std::map<std::pair<int, uint64_t>, std::shared_ptr<MCMonitoredInvocation>> queue;
    uint64_t arrivals = 0;
    bool running = false;
    std::string activity;
    std::vector<std::string> completed;
    std::thread::id threadId;
    std::shared_ptr<ns::Thread> thread;
    bool awaited = false;  // someone waited for the worker to be idle

    // For tests of what waits for the worker: with CORVANE_HOLD_WORKER_TASK naming a task, each
    // invocation of that task waits to run until someone waits for the worker to be idle, so that
    // it is certain to be still queued when a caller looks for its effect.
    void holdUntilAwaited(const std::string& taskName) {
        static const char* held = std::getenv("CORVANE_HOLD_WORKER_TASK");
        if (!held || taskName != held) return;
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [this] { return awaited; });
    }

    Worker() {
        static const auto forever = std::make_shared<int>();  // the worker lives as long as the process
        ns::registerBackgroundQueue(forever, "MCWorkerThread", [this] {
            std::lock_guard<std::mutex> guard(mutex);
            return !queue.empty() || running;
        });
    }

    void loop() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            threadId = std::this_thread::get_id();
        }
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return !queue.empty(); });
            }
            runNext();
        }
    }

    // Runs the first invocation queued; false when none was.
    bool runNext() {
        std::shared_ptr<MCMonitoredInvocation> next;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (queue.empty()) return false;
            next = queue.begin()->second;
            queue.erase(queue.begin());
            running = true;
            activity = next->taskName();
        }
        holdUntilAwaited(next->taskName());
        const bool skipped = next->isCancelled();
        next->invoke();
        // The thread turns no run loop: what the invocation gathered on it (tag saves, change
        // notices) is handed on as the end of a host operation hands it on, or it would wait for a
        // turn that never comes. Run on the main thread, the main run loop's next turn does it.
        if (!ns::Thread::isMainThread()) LibraryWorker::operationEnded();
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!skipped) completed.push_back(next->taskName());
            running = false;
            activity.clear();
        }
        idle.notify_all();
        return true;
    }

    // Without a thread of its own (the system refused one: the process's limit on threads), the
    // main thread runs the queue at its next turn, or when it waits for work (HandedWork.h); the caller
    // may hold what the invocations need. The next invocation after that asks for a thread again.
    bool mainRuns = false;  // under mutex

    void runOnMain() {
        for (;;) {
            {
                // Let go only with nothing queued: an invocation queued meanwhile would find
                // neither a thread nor the main thread to run it.
                std::lock_guard<std::mutex> guard(mutex);
                if (!mainRuns) return;
                if (queue.empty()) {
                    mainRuns = false;
                    return;
                }
            }
            runNext();
        }
    }
};

// Made once and never freed: the worker thread runs for the life of the process.
Worker& worker() {
    static Worker* w = new Worker;
    return *w;
}

}  // namespace

void MCWorkerThread::addInvocationToQueue(std::shared_ptr<MCMonitoredInvocation> invocation) {
    if (!invocation) return;
    Worker& w = worker();
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        w.queue.emplace(std::make_pair(-invocation->priority(), w.arrivals++), std::move(invocation));
        // The thread starts with the first invocation.
        if (!w.thread && !w.mainRuns) {
            try {
                w.thread = ns::Thread::detach("MCWorkerThread", [&w] { w.loop(); });
            } catch (const std::system_error&) {
                w.mainRuns = true;
                ns::handToMainThread([&w] { w.runOnMain(); });
            }
        }
    }
    w.wake.notify_one();
}

std::string MCWorkerThread::currentActivity() {
    Worker& w = worker();
    std::lock_guard<std::mutex> guard(w.mutex);
    return w.activity;
}

bool MCWorkerThread::isWorkerThread() {
    Worker& w = worker();
    std::lock_guard<std::mutex> guard(w.mutex);
    return w.threadId == std::this_thread::get_id();
}

bool MCWorkerThread::waitUntilIdle(double timeoutSeconds) {
    Worker& w = worker();
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        w.awaited = true;
    }
    w.idle.notify_all();
    if (ns::Thread::isMainThread()) w.runOnMain();
    std::unique_lock<std::mutex> lock(w.mutex);
    return ns::waitForWork(lock, w.idle, timeoutSeconds, [&w] { return w.queue.empty() && !w.running; });
}

std::vector<std::string> MCWorkerThread::completedTaskNames() {
    Worker& w = worker();
    std::lock_guard<std::mutex> guard(w.mutex);
    return w.completed;
}

void MCWorkerThread::clearCompletedTaskNames() {
    Worker& w = worker();
    std::lock_guard<std::mutex> guard(w.mutex);
    w.completed.clear();
}

}  // namespace mail
