#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/BackgroundWork.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UncaughtException.h"

namespace ns {

struct Operation::State {
    mutable std::mutex m;  // never held together with another operation's, taken after a queue's
    std::condition_variable finishedCv;
    std::function<void()> block;
    std::function<void()> completion;
    std::string name;
    QueuePriority priority = QueuePriority::Normal;
    bool cancelled = false;
    bool executing = false;
    bool finished = false;
    bool enqueued = false;
    std::vector<std::shared_ptr<Operation>> dependencies;
    std::vector<std::weak_ptr<Operation>> dependents;
    std::weak_ptr<OperationQueue::Core> queue;
    int bucket = 0;  // the priority it waits under in its queue; guarded by the queue's mutex
};

struct OperationQueue::Core : std::enable_shared_from_this<OperationQueue::Core> {
    std::mutex m;
    std::condition_variable changedCv;  // an operation finished
    std::string name;
    std::atomic<QualityOfService> quality{QualityOfService::Default};  // read by workers without the lock
    int maxCount = kDefaultMaxConcurrentOperationCount;
    bool suspended = false;
    // Waiting operations by priority, each in the order added.
    std::map<int, std::deque<std::shared_ptr<Operation>>> waiting;
    size_t waitingCount = 0;
    std::vector<std::shared_ptr<Operation>> running;
    // Workers whose operation ended with nothing else to run wait a while for the next one rather
    // than exit: a queue fed one operation at a time (an update per message) would otherwise start
    // a thread for each. `handed` holds operations taken to run (already in `running`) for them.
    std::condition_variable handedCv;
    std::deque<std::shared_ptr<Operation>> handed;
    size_t idleWorkers = 0;
    unsigned forks = forksSoFar();  // when idleWorkers was last right
    bool closing = false;           // the queue is gone: idle workers exit at once
    bool mainRunPending = false;    // the main thread is to run what waits (no worker could start)
    static constexpr auto kIdleWorkerLinger = std::chrono::seconds(2);

    std::string nameForThreads() {
        std::lock_guard l(m);
        return name.empty() ? std::string("operations") : name;
    }

    int limitLocked() const {
        if (maxCount > 0) return maxCount;
        return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    }

    void addWaitingLocked(std::shared_ptr<Operation> op) {
        int priority = static_cast<int>(op->queuePriority());
        op->state_->bucket = priority;
        waiting[priority].push_back(std::move(op));
        ++waitingCount;
    }

    // Moves a waiting operation whose priority changed; nothing when it no longer waits.
    void rebucket(const std::shared_ptr<Operation>& op) {
        std::lock_guard l(m);
        auto it = waiting.find(op->state_->bucket);
        if (it == waiting.end()) return;
        auto& list = it->second;
        auto pos = std::find(list.begin(), list.end(), op);
        if (pos == list.end()) return;
        list.erase(pos);
        if (list.empty()) waiting.erase(it);
        --waitingCount;
        addWaitingLocked(op);
    }

    // The ready waiting operation of highest priority, first added among equals; moved to
    // `running`. Null when none may start now.
    std::shared_ptr<Operation> takeNextLocked() {
        if (suspended || static_cast<int>(running.size()) >= limitLocked()) return nullptr;
        for (auto bucket = waiting.rbegin(); bucket != waiting.rend(); ++bucket) {
            auto& list = bucket->second;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (!(*it)->isReady()) continue;
                auto op = std::move(*it);
                list.erase(it);
                if (list.empty()) waiting.erase(std::next(bucket).base());
                --waitingCount;
                running.push_back(op);
                return op;
            }
        }
        return nullptr;
    }

    // Hands the operations that may start now to idle workers, and starts a worker for each of
    // the rest. An operation whose worker the system refuses waits again for a worker of the queue
    // that is there; with none, the main thread runs it at its next turn or in its next wait for
    // work (HandedWork.h), unless `mayHandToMain` is false (a worker, which takes it next anyway).
    // Never the caller, which may hold what the operation needs (a lock, a static being made).
    void schedule(bool mayHandToMain = true) {
        std::vector<std::shared_ptr<Operation>> starts;
        size_t toIdle = 0;
        {
            std::lock_guard l(m);
            if (forks != forksSoFar()) {
                // In a forked child the idle workers are not there: what was handed to them starts anew.
                forks = forksSoFar();
                idleWorkers = 0;
                starts.assign(std::make_move_iterator(handed.begin()), std::make_move_iterator(handed.end()));
                handed.clear();
            }
            while (auto op = takeNextLocked()) {
                if (handed.size() < idleWorkers) {
                    handed.push_back(std::move(op));
                    ++toIdle;
                } else {
                    starts.push_back(std::move(op));
                }
            }
        }
        for (size_t i = 0; i < toIdle; ++i) handedCv.notify_one();
        std::vector<std::shared_ptr<Operation>> refused;
        for (auto& op : starts) {
            auto self = shared_from_this();
            const bool started = Thread::startDetached(nameForThreads(), [self, op] {
                Thread::nameCurrentThread(self->nameForThreads());
                self->work(op);
            });
            if (!started) refused.push_back(op);
        }
        if (refused.empty()) return;
        bool handToMain;
        {
            std::lock_guard l(m);
            for (auto it = refused.rbegin(); it != refused.rend(); ++it) {
                running.erase(std::remove(running.begin(), running.end(), *it), running.end());
                auto& list = waiting[(*it)->state_->bucket];
                list.push_front(*it);  // first again among its priority, where it was taken from
                ++waitingCount;
            }
            // Another worker takes them when its operation ends; with none, the main thread does.
            handToMain = mayHandToMain && running.empty() && idleWorkers == 0 && !mainRunPending;
            if (handToMain) mainRunPending = true;
        }
        if (!handToMain) return;
        auto self = shared_from_this();
        handToMainThread([self] { self->runOnMain(); });
    }

    // Runs what waits on the main thread, if that was handed to it and has not run yet. A wait for
    // the queue or one of its operations on the main thread does it first, or it would wait for
    // itself.
    void runOnMain() {
        std::shared_ptr<Operation> op;
        {
            std::lock_guard l(m);
            if (!mainRunPending) return;
            mainRunPending = false;
            op = takeNextLocked();
        }
        if (op) work(op, true);
    }

    // Runs op, then keeps taking the next operation on the same thread while there is one, or
    // one handed to it while it waits idle. A borrowed thread (the main thread, when the system
    // refused the queue a worker) does not wait idle: it returns once nothing may start.
    void work(std::shared_ptr<Operation> op, bool borrowed = false) {
        double threadPriority = 0.5;
        const bool ownThread = !borrowed;  // a borrowed thread keeps its own priority
        while (op) {
            const QualityOfService now = quality.load(std::memory_order_relaxed);
            const double wanted = now == QualityOfService::Background ? 0.25
                                  : now == QualityOfService::Utility  ? 0.4
                                                                      : 0.5;
            if (ownThread && wanted != threadPriority && Thread::setThreadPriority(wanted)) threadPriority = wanted;
            op->start();
            {
                std::unique_lock l(m);
                running.erase(std::remove(running.begin(), running.end(), op), running.end());
                op = takeNextLocked();
                if (!op && handed.empty() && !borrowed) {
                    changedCv.notify_all();  // before waiting: waiters for the queue's end go on
                    ++idleWorkers;
                    handedCv.wait_for(l, kIdleWorkerLinger, [&] { return closing || !handed.empty(); });
                    --idleWorkers;
                }
                if (!op && !handed.empty()) {
                    op = std::move(handed.front());
                    handed.pop_front();
                }
            }
            changedCv.notify_all();
            schedule(false);  // a finished dependency may have made several ready
            if (!op) {
                // What a refused worker left waiting, if it may start now.
                std::lock_guard l(m);
                op = takeNextLocked();
            }
        }
    }

    // The queue is gone: its idle workers need not wait for more.
    void close() {
        {
            std::lock_guard l(m);
            closing = true;
        }
        handedCv.notify_all();
    }
};

// Operation --------------------------------------------------------------------------------------

Operation::Operation() : state_(std::make_shared<State>()) {}
Operation::Operation(std::function<void()> fn) : Operation() { state_->block = std::move(fn); }
Operation::~Operation() = default;

void Operation::main() {
    std::function<void()> block;
    {
        std::lock_guard l(state_->m);
        block = state_->block;
    }
    if (block) block();
}

void Operation::start() {
    {
        std::lock_guard l(state_->m);
        if (state_->executing || state_->finished) return;
        state_->executing = true;
    }
    // A failed operation still finishes, so that its waiters and dependents go on.
    if (!isCancelled()) try {
            main();
        } catch (...) {
            logUncaughtException("an operation");
        }
    std::function<void()> completion;
    std::vector<std::weak_ptr<Operation>> dependents;
    {
        std::lock_guard l(state_->m);
        state_->executing = false;
        state_->finished = true;
        state_->block = nullptr;  // release what the block held
        completion = std::move(state_->completion);
        state_->completion = nullptr;
        dependents = state_->dependents;
    }
    state_->finishedCv.notify_all();
    if (completion) completion();
    // Dependents waiting in other queues may start now.
    for (auto& weak : dependents) {
        auto dep = weak.lock();
        if (!dep) continue;
        std::shared_ptr<OperationQueue::Core> queue;
        {
            std::lock_guard l(dep->state_->m);
            queue = dep->state_->queue.lock();
        }
        if (queue) queue->schedule();
    }
}

void Operation::cancel() {
    std::shared_ptr<OperationQueue::Core> queue;
    {
        std::lock_guard l(state_->m);
        if (state_->cancelled || state_->finished) return;
        state_->cancelled = true;
        queue = state_->queue.lock();
    }
    if (queue) queue->schedule();  // no longer waits for its dependencies
}

bool Operation::isCancelled() const {
    std::lock_guard l(state_->m);
    return state_->cancelled;
}

bool Operation::isExecuting() const {
    std::lock_guard l(state_->m);
    return state_->executing;
}

bool Operation::isFinished() const {
    std::lock_guard l(state_->m);
    return state_->finished;
}

bool Operation::isReady() const {
    std::vector<std::shared_ptr<Operation>> deps;
    {
        std::lock_guard l(state_->m);
        if (state_->cancelled) return true;
        deps = state_->dependencies;
    }
    return std::all_of(deps.begin(), deps.end(), [](auto& d) { return d->isFinished(); });
}

void Operation::addDependency(const std::shared_ptr<Operation>& op) {
    if (!op || op.get() == this) return;
    {
        std::lock_guard l(state_->m);
        state_->dependencies.push_back(op);
    }
    std::lock_guard l(op->state_->m);
    op->state_->dependents.push_back(weak_from_this());
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard l(state_->m);
    return state_->dependencies;
}

QueuePriority Operation::queuePriority() const {
    std::lock_guard l(state_->m);
    return state_->priority;
}

void Operation::setQueuePriority(QueuePriority priority) {
    std::shared_ptr<OperationQueue::Core> queue;
    {
        std::lock_guard l(state_->m);
        state_->priority = priority;
        queue = state_->queue.lock();
    }
    if (queue) queue->rebucket(shared_from_this());
}

void Operation::setCompletionBlock(std::function<void()> fn) {
    std::lock_guard l(state_->m);
    state_->completion = std::move(fn);
}

void Operation::waitUntilFinished() {
    if (Thread::isMainThread()) {
        std::shared_ptr<OperationQueue::Core> queue;
        {
            std::lock_guard l(state_->m);
            queue = state_->queue.lock();
        }
        if (queue) queue->runOnMain();
    }
    std::unique_lock l(state_->m);
    waitForWork(l, state_->finishedCv, [&] { return state_->finished; });
}

std::string Operation::name() const {
    std::lock_guard l(state_->m);
    return state_->name;
}

void Operation::setName(std::string name) {
    std::lock_guard l(state_->m);
    state_->name = std::move(name);
}

// Queue ------------------------------------------------------------------------------------------

OperationQueue::OperationQueue() : core_(std::make_shared<Core>()) {
    Core* core = core_.get();
    // A suspended queue starts nothing: what waits in it is no work under way.
    registerBackgroundQueue(core_, "operation queue", [core] {
        std::lock_guard l(core->m);
        return !core->running.empty() || (!core->suspended && core->waitingCount > 0);
    });
}

OperationQueue::~OperationQueue() {
    cancelAllOperations();
    setSuspended(false);
    waitUntilAllOperationsAreFinished();
    core_->close();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
    if (!op) return;
    {
        std::lock_guard l(op->state_->m);
        // An operation belongs to one queue and runs once.
        if (op->state_->enqueued || op->state_->executing || op->state_->finished) return;
        op->state_->enqueued = true;
        op->state_->queue = core_;
    }
    {
        std::lock_guard l(core_->m);
        core_->addWaitingLocked(std::move(op));
    }
    core_->schedule();
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> fn, QueuePriority priority) {
    auto op = std::make_shared<Operation>(std::move(fn));
    op->setQueuePriority(priority);
    addOperation(op);
    return op;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& ops, bool waitUntilFinished) {
    for (auto& op : ops) addOperation(op);
    if (waitUntilFinished)
        for (auto& op : ops)
            if (op) op->waitUntilFinished();
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard l(core_->m);
    return core_->maxCount;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard l(core_->m);
        core_->maxCount = count;
    }
    core_->schedule();
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard l(core_->m);
        core_->suspended = suspended;
    }
    core_->schedule();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard l(core_->m);
    return core_->suspended;
}

void OperationQueue::cancelAllOperations() {
    for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    if (Thread::isMainThread()) core_->runOnMain();
    std::unique_lock l(core_->m);
    waitForWork(l, core_->changedCv, [&] { return core_->waitingCount == 0 && core_->running.empty(); });
}

size_t OperationQueue::operationCount() const {
    std::lock_guard l(core_->m);
    return core_->waitingCount + core_->running.size();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard l(core_->m);
    auto all = core_->running;
    for (auto& [priority, list] : core_->waiting) all.insert(all.end(), list.begin(), list.end());
    return all;
}

std::string OperationQueue::name() const {
    std::lock_guard l(core_->m);
    return core_->name;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard l(core_->m);
    core_->name = std::move(name);
}

QualityOfService OperationQueue::qualityOfService() const { return core_->quality.load(); }

void OperationQueue::setQualityOfService(QualityOfService quality) { core_->quality.store(quality); }

}  // namespace ns
