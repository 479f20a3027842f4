#include "platform/foundation/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <atomic>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/RunAndWait.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UncaughtException.h"
#include "platform/foundation/Thread.h"

namespace ns {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The queue whose block the calling thread is running, for isCurrent().
thread_local const void* tlsCurrentQueue = nullptr;

struct CurrentQueueScope {
    const void* saved;
    explicit CurrentQueueScope(const void* q) : saved(tlsCurrentQueue) { tlsCurrentQueue = q; }
    ~CurrentQueueScope() { tlsCurrentQueue = saved; }
};

// Blocks queued on background threads, run by up to maxWorkers threads that are started when work
// arrives. A worker that finds the queue empty waits a while for the next block before it ends: a
// queue fed one block at a time (a save per scripted change) would otherwise start a thread for
// each, and every new thread opens its own database connections again. maxWorkers 1 makes a serial
// queue.
struct WorkCore : std::enable_shared_from_this<WorkCore> {
    struct Item {
        std::function<void()> fn;
        bool barrier = false;
    };

    std::string label;
    int maxWorkers = 1;
    std::mutex m;
    std::condition_variable cv;      // a worker may take the front item
    std::condition_variable idleCv;  // the queue became empty with nothing running
    std::deque<Item> items;
    int workers = 0;
    int running = 0;
    int idle = 0;  // workers waiting for a block after the queue ran empty
    bool barrierRunning = false;
    bool closing = false;           // the queue is gone: idle workers end at once
    bool mainDrainPending = false;  // the main thread is to work through the queue (counted in workers)
    unsigned forks = forksSoFar();  // when `workers` and `idle` were last right
    static constexpr auto kIdleWorkerLinger = std::chrono::seconds(2);

    void enqueue(std::function<void()> fn, bool barrier, bool callerWaits = false) {
        bool spawn = false;
        {
            std::lock_guard l(m);
            if (forks != forksSoFar()) {
                forks = forksSoFar();  // a forked child has none of its parent's idle workers
                workers -= idle;
                idle = 0;
            }
            items.push_back(Item{std::move(fn), barrier});
            // Every worker not running a block takes one item; start another while they are too few.
            if (workers < maxWorkers && workers - running < static_cast<int>(items.size())) {
                ++workers;
                spawn = true;
            }
        }
        // One block came: one waiter is enough, as any of them would take it or find it blocked.
        cv.notify_one();
        if (spawn) {
            auto self = shared_from_this();
            const bool started = Thread::startDetached(label, [self] {
                Thread::nameCurrentThread(self->label);
                self->work();
            });
            if (!started) startRefused(callerWaits);
        }
    }

    // The system refused the worker counted for a block. The queue's other workers take it. With
    // none, a caller that waits for the block anyway (sync) works through the queue itself;
    // otherwise the main thread does at its next turn or in its next wait for work (HandedWork.h),
    // as the queue's one worker: the caller of async may hold what the blocks need (a lock, a
    // static being made), and must not run them.
    void startRefused(bool callerWaits) {
        {
            std::lock_guard l(m);
            if (--workers > 0) return;
            ++workers;
            if (!callerWaits) mainDrainPending = true;
        }
        if (callerWaits) {
            work(true);
            return;
        }
        auto self = shared_from_this();
        handToMainThread([self] { self->runMainDrain(); });
    }

    // Works through the queue on the main thread, if that was handed to it and has not run yet. A
    // wait for the queue on the main thread does it first, or it would wait for itself.
    void runMainDrain() {
        {
            std::lock_guard l(m);
            if (!mainDrainPending) return;
            mainDrainPending = false;
        }
        work(true);
    }

    bool frontMayStartLocked() const {
        const Item& front = items.front();
        return front.barrier ? running == 0 : !barrierRunning;
    }

    // Runs the queue's blocks as one of its workers until none is left. A borrowed thread (the main
    // thread or a sync caller, when the system refused the queue a worker) neither lingers nor
    // ends its thread object's life there.
    void work(bool borrowed = false) {
        std::unique_lock l(m);
        while (true) {
            if (borrowed && items.empty()) {
                --workers;
                return;
            }
            if (items.empty() && !closing) {
                // What the blocks left for the thread's end (queued saves in its dictionary) runs
                // now, as it would have when a worker ended with its queue.
                l.unlock();
                Thread::retireCurrent();
                l.lock();
            }
            if (items.empty() && !closing) {
                ++idle;
                const unsigned forksThen = forks;
                cv.wait_for(l, kIdleWorkerLinger, [&] { return closing || !items.empty(); });
                if (forks == forksThen) --idle;  // else the count was set right after a fork
            }
            if (items.empty()) {
                --workers;
                return;
            }
            if (!frontMayStartLocked()) {
                cv.wait(l);
                continue;
            }
            Item item = std::move(items.front());
            items.pop_front();
            ++running;
            if (item.barrier) barrierRunning = true;
            l.unlock();
            {
                CurrentQueueScope scope(this);
                try {
                    item.fn();
                } catch (...) {
                    logUncaughtException("a block of queue \"" + label + "\"");
                }
                item.fn = nullptr;  // release captures before the queue can count as idle
            }
            l.lock();
            --running;
            if (item.barrier) barrierRunning = false;
            if (items.empty() && running == 0) idleCv.notify_all();
            // This worker takes the front block itself next, if it may start at all. Only a
            // barrier's end lets more than one start: waking the others after every block would
            // wake each idle worker of a wide queue once per block, to find nothing.
            if (item.barrier && items.size() > 1) cv.notify_all();
        }
    }

    void close() {
        {
            std::lock_guard l(m);
            closing = true;
        }
        cv.notify_all();
    }

    void waitUntilIdle() {
        if (tlsCurrentQueue == this) return;  // would wait for itself
        if (Thread::isMainThread()) runMainDrain();
        std::unique_lock l(m);
        waitForWork(l, idleCv, [&] { return items.empty() && running == 0; });
    }

    void runSync(const std::function<void()>& fn, bool barrier) {
        if (tlsCurrentQueue == this) {
            fn();
            return;
        }
        // Like the real dispatch, a block that may start at once runs on the calling thread: no hand-off
        // to (or start of) a worker thread for every synchronous call. A serial queue counts the block
        // as a barrier so a worker never runs another block beside it.
        const bool exclusive = barrier || maxWorkers == 1;
        {
            std::unique_lock l(m);
            if (items.empty() && (exclusive ? running == 0 : !barrierRunning)) {
                ++running;
                if (exclusive) barrierRunning = true;
                l.unlock();
                struct Finish {
                    WorkCore* core;
                    bool exclusive;
                    ~Finish() {
                        bool waiting;
                        {
                            std::lock_guard g(core->m);
                            --core->running;
                            if (exclusive) core->barrierRunning = false;
                            if (core->items.empty() && core->running == 0) core->idleCv.notify_all();
                            waiting = !core->items.empty();
                        }
                        // Blocks queued meanwhile may have been held back by this one.
                        if (waiting) core->cv.notify_all();
                    }
                } finish{this, exclusive};
                CurrentQueueScope scope(this);
                fn();
                return;
            }
        }
        runAndWait(
            [&](std::function<void()> block) {
                enqueue(std::move(block), barrier, true);
                if (Thread::isMainThread()) runMainDrain();
            },
            [&fn] { fn(); });
    }
};

class WorkQueue final : public DispatchQueue {
public:
    WorkQueue(std::string label, int maxWorkers, bool concurrent)
        : DispatchQueue(label), core_(std::make_shared<WorkCore>()), concurrent_(concurrent) {
        core_->label = label;
        core_->maxWorkers = maxWorkers;
        WorkCore* core = core_.get();
        registerBackgroundQueue(core_, this->label(), [core] {
            std::lock_guard l(core->m);
            return !core->items.empty() || core->running > 0;
        });
    }
    ~WorkQueue() override { core_->close(); }
    void async(std::function<void()> fn) override {
        if (fn) core_->enqueue(std::move(fn), false);
    }
    void sync(const std::function<void()>& fn) override {
        if (fn) core_->runSync(fn, false);
    }
    void barrierAsync(std::function<void()> fn) override {
        if (fn) core_->enqueue(std::move(fn), concurrent_);
    }
    void barrierSync(const std::function<void()>& fn) override {
        if (fn) core_->runSync(fn, concurrent_);
    }
    void waitUntilIdle() override { core_->waitUntilIdle(); }
    size_t waitingBlockCount() const {
        std::lock_guard l(core_->m);
        return core_->items.size();
    }
    bool isCurrent() const override { return tlsCurrentQueue == core_.get(); }

private:
    std::shared_ptr<WorkCore> core_;
    bool concurrent_;
};

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue("com.apple.main-thread") {}
    void async(std::function<void()> fn) override { RunLoop::main().performOnNextTurn(std::move(fn)); }
    void sync(const std::function<void()>& fn) override { performOnMainThread(fn, true); }
    void after(double seconds, std::function<void()> fn) override {
        RunLoop::main().addTimer(seconds, false, std::move(fn));
    }
    void waitUntilIdle() override {
        if (Thread::isMainThread())
            RunLoop::main().runUntilIdle();
        else
            performOnMainThread([] {}, true);  // blocks run in order: the earlier ones have run
    }
    bool isCurrent() const override { return Thread::isMainThread(); }
};

int concurrentWidth() {
    // Generous, as blocks may wait on each other; threads exist only while there is work.
    return std::max(16, 4 * static_cast<int>(std::thread::hardware_concurrency()));
}

// One thread that hands blocks to their queues when their time comes.
class AfterTimer {
public:
    static AfterTimer& shared() {
        static AfterTimer* timer = new AfterTimer;  // never freed: its thread waits on it until exit
        return *timer;
    }

    void schedule(double seconds, std::shared_ptr<DispatchQueue> queue, std::function<void()> fn) {
        auto when = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, seconds)));
        bool earliest;
        bool start = false;
        {
            std::lock_guard l(m_);
            // Equal times keep their order: the new entry goes after those already there.
            const auto added = pending_.emplace(when, Entry{std::move(queue), std::move(fn)});
            earliest = added == pending_.begin();
            if (!started_) {
                started_ = true;
                start = true;
            }
        }
        if (start && !Thread::startDetached("dispatch.after", [this] { loop(); })) {
            // No thread to wait for their times: the main run loop's timers hand the blocks on
            // instead, and the next block asks for the thread again.
            std::multimap<SteadyClock::time_point, Entry> waiting;
            {
                std::lock_guard l(m_);
                started_ = false;
                waiting.swap(pending_);
            }
            for (auto& [time, entry] : waiting) {
                const double left = std::chrono::duration<double>(time - SteadyClock::now()).count();
                RunLoop::main().addTimer(std::max(0.0, left), false,
                                         [queue = entry.queue, fn = entry.fn] { queue->async(fn); });
            }
            return;
        }
        // The thread sleeps until the earliest entry's time: a later one need not wake it.
        if (earliest) cv_.notify_one();
    }

private:
    struct Entry {
        std::shared_ptr<DispatchQueue> queue;
        std::function<void()> fn;
    };

    void loop() {
        std::unique_lock l(m_);
        while (true) {
            if (pending_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto it = pending_.begin();
            if (it->first > SteadyClock::now()) {
                cv_.wait_until(l, it->first);
                continue;
            }
            Entry e = std::move(it->second);
            pending_.erase(it);
            l.unlock();
            e.queue->async(std::move(e.fn));
            e = Entry{};
            l.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<SteadyClock::time_point, Entry> pending_;
    bool started_ = false;
};

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return std::make_shared<WorkQueue>(std::move(label), 1, false);
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label) {
    return std::make_shared<WorkQueue>(std::move(label), concurrentWidth(), true);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(DispatchPriority priority) {
    // Made once, never freed: blocks may still run on them while the process exits.
    static auto* queues = new std::shared_ptr<DispatchQueue>[4] {
        concurrent("com.apple.root.background-qos"), concurrent("com.apple.root.utility-qos"),
            concurrent("com.apple.root.default-qos"), concurrent("com.apple.root.user-initiated-qos")
    };
    return queues[static_cast<int>(priority)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<MainQueue>());
    return *queue;
}

size_t waitingBlockCount(const DispatchQueue& queue) {
    const auto* work = dynamic_cast<const WorkQueue*>(&queue);
    return work ? work->waitingBlockCount() : 0;
}

void DispatchQueue::after(double seconds, std::function<void()> fn) {
    if (fn) AfterTimer::shared().schedule(seconds, shared_from_this(), std::move(fn));
}

// Groups ---------------------------------------------------------------------------------------

struct DispatchGroup::State {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}
DispatchGroup::~DispatchGroup() = default;

void DispatchGroup::enter() {
    std::lock_guard l(state_->m);
    ++state_->count;
}

void DispatchGroup::leave() {
    // A waiter may destroy the group as soon as the count reaches zero: keep the state alive.
    auto state = state_;
    decltype(state->notifications) ready;
    {
        std::lock_guard l(state->m);
        if (state->count == 0) return;  // an unbalanced leave is ignored rather than going negative
        if (--state->count > 0) return;
        ready.swap(state->notifications);
    }
    state->cv.notify_all();
    for (auto& [queue, fn] : ready) queue->async(std::move(fn));
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> fn) {
    if (!queue || !fn) return;
    {
        std::lock_guard l(state_->m);
        if (state_->count > 0) {
            state_->notifications.emplace_back(queue, std::move(fn));
            return;
        }
    }
    queue->async(std::move(fn));
}

bool DispatchGroup::wait(double timeoutSeconds) {
    std::unique_lock l(state_->m);
    auto empty = [&] { return state_->count == 0; };
    if (timeoutSeconds < 0) {
        waitForWork(l, state_->cv, empty);
        return true;
    }
    return waitForWork(l, state_->cv, timeoutSeconds, empty);
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> fn) {
    if (!queue) return;
    enter();
    DispatchGroup self;  // a handle sharing this group's state, kept alive by the block
    self.state_ = state_;
    queue->async([self, fn = std::move(fn)]() mutable {
        // Left even when fn throws (the queue logs the exception), so the group's waiters go on.
        struct Leave {
            DispatchGroup& group;
            ~Leave() { group.leave(); }
        } leave{self};
        if (fn) fn();
    });
}

// Apply ------------------------------------------------------------------------------------------

void dispatchApply(size_t iterations, const std::shared_ptr<DispatchQueue>& queue,
                   const std::function<void(size_t)>& fn) {
    if (iterations == 0 || !fn) return;
    // Shared with the helper blocks: a block that starts after every index was taken finds none
    // left and touches nothing else, so the caller need not wait for it to start.
    struct State {
        const std::function<void(size_t)>* fn;
        size_t iterations;
        std::atomic<size_t> next{0};
        std::mutex m;
        std::condition_variable cv;
        size_t finished = 0;
        std::exception_ptr error;
        void run() {
            for (size_t i; (i = next.fetch_add(1)) < iterations;) {
                std::exception_ptr thrown;
                try {
                    (*fn)(i);
                } catch (...) {
                    thrown = std::current_exception();
                }
                std::lock_guard l(m);
                if (thrown && !error) error = thrown;
                if (++finished == iterations) cv.notify_all();
            }
        }
    };
    auto state = std::make_shared<State>();
    state->fn = &fn;
    state->iterations = iterations;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = queue ? std::min(iterations, cores) - 1 : 0;
    for (size_t i = 0; i < helpers; ++i) queue->async([state] { state->run(); });
    state->run();
    std::unique_lock l(state->m);
    state->cv.wait(l, [&] { return state->finished == iterations; });
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace ns
