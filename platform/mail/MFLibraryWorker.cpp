#include "platform/mail/MFLibraryWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"

namespace mail {

namespace {

std::mutex gHandlerLock;
std::function<void()> gWorkEnded;

void workEnded() {
    std::function<void()> handler;
    {
        std::lock_guard guard(gHandlerLock);
        handler = gWorkEnded;
    }
    if (handler) handler();
}

// Set while a thread not the worker's runs its work: work asked of the worker from inside it
// runs at once, as on the worker.
thread_local bool tlsRunsLibraryWork = false;

struct WorkerState {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool running = false;
    bool awaited = false;  // someone waited for the worker to be idle
    std::thread::id threadId;
    std::shared_ptr<ns::Thread> thread;

    WorkerState() {
        static const auto forever = std::make_shared<int>();  // the worker lives as long as the process
        ns::registerBackgroundQueue(forever, "MFLibraryThread", [this] {
            std::lock_guard guard(mutex);
            return !queue.empty() || running;
        });
    }

    // For crash tests: with CORVANE_HOLD_LIBRARY_WORK naming a file, each piece of work makes that
    // file and waits to run until someone waits for the worker to be idle (the host's end does), so
    // that the work is certain to be under way when the end comes.
    void holdUntilAwaited() {
        static const char* marker = std::getenv("CORVANE_HOLD_LIBRARY_WORK");
        if (!marker || !*marker) return;
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return awaited; });
    }

    void loop() {
        {
            std::lock_guard guard(mutex);
            threadId = std::this_thread::get_id();
        }
        for (;;) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !queue.empty(); });
            }
            runNext();
        }
    }

    // Without a thread of its own (the system refused one: the process's limit on threads), the
    // work runs on the main thread at its next turn, or when the main thread waits for work, or on
    // a caller that waits for its work anyway; a caller of async may hold what the work needs. The
    // next work after that asks for a thread again.
    bool borrowed = false;   // under mutex: a thread not the worker's is to run the queue
    bool borrowing = false;  // under mutex: one runs it now (one at a time, as the worker would)

    void runBorrowed() {
        {
            std::lock_guard guard(mutex);
            if (!borrowed || borrowing) return;
            borrowing = true;
        }
        struct Scope {
            bool saved = tlsRunsLibraryWork;
            Scope() { tlsRunsLibraryWork = true; }
            ~Scope() { tlsRunsLibraryWork = saved; }
        } scope;
        for (;;) {
            {
                // Let go only with nothing queued: work queued meanwhile would find neither a
                // thread nor a borrower to run it.
                std::lock_guard guard(mutex);
                if (queue.empty()) {
                    borrowed = borrowing = false;
                    return;
                }
            }
            runNext();
        }
    }

    // Runs the first work queued; false when none was.
    bool runNext() {
        {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) return false;
                next = std::move(queue.front());
                queue.pop_front();
                running = true;
            }
            holdUntilAwaited();
            try {
                next();
            } catch (const std::exception& e) {
                ns::SystemLog::log("mailhost", "library", std::string("library work ended with ") + e.what());
            }
            try {
                workEnded();
            } catch (const std::exception& e) {
                ns::SystemLog::log("mailhost", "library", std::string("end of library work failed: ") + e.what());
            }
            next = nullptr;  // what the work held goes before the worker counts as idle
            {
                std::lock_guard guard(mutex);
                running = false;
            }
            idle.notify_all();
        }
        return true;
    }
};

WorkerState& workerState() {
    static WorkerState* shared = new WorkerState();  // lives as long as the process, as its thread does
    return *shared;
}

}  // namespace

namespace {

// Queues work; true when no thread of the worker will run it (the caller then runs the queue, or
// hands it to the main thread).
bool enqueue(WorkerState& w, std::function<void()> work) {
    {
        std::lock_guard guard(w.mutex);
        w.queue.push_back(std::move(work));
        // The thread starts with the first work.
        if (!w.thread && !w.borrowed) {
            try {
                w.thread = ns::Thread::detach("MFLibraryThread", [&w] { w.loop(); });
            } catch (const std::system_error&) {
                w.borrowed = true;
                return true;
            }
        }
    }
    w.wake.notify_one();
    return false;
}

}  // namespace

void LibraryWorker::async(std::function<void()> work) {
    WorkerState& w = workerState();
    if (enqueue(w, std::move(work))) ns::handToMainThread([&w] { w.runBorrowed(); });
}

void LibraryWorker::perform(const std::function<void()>& work) {
    if (isWorkerThread()) {
        work();
        return;
    }
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    WorkerState& w = workerState();
    const bool here = enqueue(w, [&work, state, done] {
        struct Signal {
            std::shared_ptr<std::pair<std::mutex, std::condition_variable>> state;
            std::shared_ptr<bool> done;
            ~Signal() {
                {
                    std::lock_guard guard(state->first);
                    *done = true;
                }
                state->second.notify_all();
            }
        } signal{state, done};
        work();
        workEnded();  // before the caller goes on: what the work handed on is under way
    });
    if (here) w.runBorrowed();  // the caller waits for it anyway
    std::unique_lock lock(state->first);
    // Another borrower may run it: on the main thread, what was handed to it among others.
    ns::waitForWork(lock, state->second, [&] { return *done; });
}

void LibraryWorker::setWorkEndedHandler(std::function<void()> handler) {
    std::lock_guard guard(gHandlerLock);
    gWorkEnded = std::move(handler);
}

void LibraryWorker::operationEnded() { workEnded(); }

bool LibraryWorker::waitUntilIdle(double seconds) {
    WorkerState& w = workerState();
    if (ns::Thread::isMainThread()) w.runBorrowed();
    std::unique_lock lock(w.mutex);
    w.awaited = true;
    w.idle.notify_all();
    return ns::waitForWork(lock, w.idle, seconds, [&] { return w.queue.empty() && !w.running; });
}

bool LibraryWorker::isWorkerThread() {
    if (tlsRunsLibraryWork) return true;
    WorkerState& w = workerState();
    std::lock_guard guard(w.mutex);
    return w.threadId == std::this_thread::get_id();
}

}  // namespace mail
