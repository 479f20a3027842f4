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
#include <thread>

#include "platform/foundation/BackgroundWork.h"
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

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool running = false;
    bool awaited = false;  // someone waited for the worker to be idle
    std::thread::id threadId;
    std::shared_ptr<ns::Thread> thread;

    Worker() {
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
            std::function<void()> next;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !queue.empty(); });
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
    }
};

Worker& worker() {
    static Worker* shared = new Worker();  // lives as long as the process, as its thread does
    return *shared;
}

}  // namespace

void LibraryWorker::async(std::function<void()> work) {
    Worker& w = worker();
    {
        std::lock_guard guard(w.mutex);
        // The thread starts with the first work. One the system refuses (the process's limit on
        // threads) refuses the work with it, thrown to the caller; the next work asks again.
        if (!w.thread) w.thread = ns::Thread::detach("MFLibraryThread", [&w] { w.loop(); });
        w.queue.push_back(std::move(work));
    }
    w.wake.notify_one();
}

void LibraryWorker::perform(const std::function<void()>& work) {
    if (isWorkerThread()) {
        work();
        return;
    }
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    async([&work, state, done] {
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
    std::unique_lock lock(state->first);
    state->second.wait(lock, [&] { return *done; });
}

void LibraryWorker::setWorkEndedHandler(std::function<void()> handler) {
    std::lock_guard guard(gHandlerLock);
    gWorkEnded = std::move(handler);
}

void LibraryWorker::operationEnded() { workEnded(); }

bool LibraryWorker::waitUntilIdle(double seconds) {
    Worker& w = worker();
    std::unique_lock lock(w.mutex);
    w.awaited = true;
    w.idle.notify_all();
    return w.idle.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return w.queue.empty() && !w.running; });
}

bool LibraryWorker::isWorkerThread() {
    Worker& w = worker();
    std::lock_guard guard(w.mutex);
    return w.threadId == std::this_thread::get_id();
}

}  // namespace mail
