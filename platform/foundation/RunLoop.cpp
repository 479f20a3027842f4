#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/RunAndWait.h"
#include "platform/foundation/UncaughtException.h"
#include "platform/foundation/Thread.h"

namespace ns {

namespace {

// One callback of the loop: an exception escaping it is logged and the loop goes on with the rest.
void runCallback(const std::function<void()>& fn, const char* what) {
    try {
        fn();
    } catch (...) {
        logUncaughtException(std::string("a main run loop ") + what);
    }
}

}  // namespace

struct TimerHandle::Timer {
    std::weak_ptr<RunLoop::Core> loop;
    std::function<void()> fn;  // set once at creation
    double interval = 0;
    bool repeats = false;
    mutable std::mutex m;  // guards what follows; taken after the loop's mutex when both are held
    Date fireDate;
    bool valid = true;
    uint64_t lastPass = 0;  // the runUntilIdle call that last fired it
};

struct RunLoop::Core {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> blocks;
    uint64_t blocksQueued = 0;  // ever queued; with blocksTaken, where a pass stops
    uint64_t blocksTaken = 0;
    std::vector<std::shared_ptr<TimerHandle::Timer>> timers;
    uint64_t changes = 0;  // bumped when timers change, to wake a waiting turn
    uint64_t passes = 0;
    bool stopRequested = false;
    bool stopBeforeRun = false;  // requestStop() with no run() going
    int running = 0;             // nesting depth of run()
    std::vector<std::pair<uint64_t, std::function<void()>>> observers;
    uint64_t nextObserverID = 1;

    void wake() {
        {
            std::lock_guard l(m);
            ++changes;
        }
        cv.notify_all();
    }

    // Earliest fire date of the valid timers; nullopt when none. Caller holds m.
    std::optional<Date> earliestFireDateLocked() {
        std::optional<Date> best;
        for (auto& t : timers) {
            std::lock_guard tl(t->m);
            if (t->valid && (!best || t->fireDate < *best)) best = t->fireDate;
        }
        return best;
    }

    // Runs the blocks queued so far, then the timers due now. A repeating timer that already fired
    // during `pass` is left for a later call. Returns whether anything ran.
    bool runPass(uint64_t pass) {
        std::vector<std::pair<uint64_t, std::function<void()>>> watching;
        {
            std::lock_guard l(m);
            watching = observers;
        }
        for (auto& observer : watching) runCallback(observer.second, "turn observer");

        // Taken one at a time, not as a batch: a block that turns the loop itself (a host command
        // waiting for work handed to the main thread) must reach the blocks queued behind it.
        bool ran = false;
        uint64_t end;
        {
            std::lock_guard l(m);
            end = blocksQueued;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard l(m);
                if (blocksTaken >= end || blocks.empty()) break;
                fn = std::move(blocks.front());
                blocks.pop_front();
                ++blocksTaken;
            }
            ran = true;
            runCallback(fn, "block");
        }

        Date now = Clock::now();
        std::vector<std::pair<Date, std::shared_ptr<TimerHandle::Timer>>> dueByDate;
        {
            std::lock_guard l(m);
            for (auto& t : timers) {
                std::lock_guard tl(t->m);
                if (t->valid && t->fireDate <= now && !(pass != 0 && t->repeats && t->lastPass == pass))
                    dueByDate.emplace_back(t->fireDate, t);
            }
        }
        std::stable_sort(dueByDate.begin(), dueByDate.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::shared_ptr<TimerHandle::Timer>> due;
        for (auto& [date, t] : dueByDate) due.push_back(t);
        for (auto& t : due) {
            {
                std::lock_guard l(m);
                std::lock_guard tl(t->m);
                // An earlier timer's block may have invalidated or moved this one.
                if (!t->valid || t->fireDate > now) continue;
                if (t->repeats) {
                    t->lastPass = pass;
                    // Keep the timer's phase, skipping firings missed while the loop was busy.
                    double next = t->fireDate.seconds + t->interval;
                    if (next <= now.seconds) next += std::ceil((now.seconds - next) / t->interval + 1e-9) * t->interval;
                    if (next <= now.seconds) next = now.seconds + t->interval;
                    t->fireDate = Date{next};
                } else {
                    t->valid = false;
                    timers.erase(std::remove(timers.begin(), timers.end(), t), timers.end());
                }
            }
            ran = true;
            runCallback(t->fn, "timer");
        }
        return ran;
    }
};

// Timers -----------------------------------------------------------------------------------------

void TimerHandle::invalidate() {
    if (!timer_) return;
    auto loop = timer_->loop.lock();
    if (loop) {
        std::lock_guard l(loop->m);
        {
            std::lock_guard tl(timer_->m);
            timer_->valid = false;
        }
        loop->timers.erase(std::remove(loop->timers.begin(), loop->timers.end(), timer_), loop->timers.end());
    } else {
        std::lock_guard tl(timer_->m);
        timer_->valid = false;
    }
}

bool TimerHandle::isValid() const {
    if (!timer_) return false;
    std::lock_guard tl(timer_->m);
    return timer_->valid;
}

Date TimerHandle::fireDate() const {
    if (!timer_) return Date{};
    std::lock_guard tl(timer_->m);
    return timer_->fireDate;
}

void TimerHandle::setFireDate(Date date) {
    if (!timer_) return;
    {
        std::lock_guard tl(timer_->m);
        timer_->fireDate = date;
    }
    if (auto loop = timer_->loop.lock()) loop->wake();
}

double TimerHandle::interval() const { return timer_ ? timer_->interval : 0; }

// Run loop ---------------------------------------------------------------------------------------

RunLoop::RunLoop() : core_(std::make_shared<Core>()) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    static RunLoop* loop = new RunLoop;  // never freed: other threads may post to it during exit
    return *loop;
}

RunLoop& RunLoop::current() {
    if (Thread::isMainThread()) return main();
    thread_local RunLoop loop;
    return loop;
}

void RunLoop::performOnNextTurn(std::function<void()> fn) {
    if (!fn) return;
    {
        std::lock_guard l(core_->m);
        core_->blocks.push_back(std::move(fn));
        ++core_->blocksQueued;
    }
    core_->cv.notify_all();
}

TimerHandle RunLoop::addTimer(double interval, bool repeats, std::function<void()> fn) {
    auto t = std::make_shared<TimerHandle::Timer>();
    t->loop = core_;
    t->fn = fn ? std::move(fn) : [] {};
    t->repeats = repeats;
    t->interval = (repeats && interval <= 0) ? 0.0001 : std::max(0.0, interval);
    t->fireDate = Date{Clock::now().seconds + t->interval};
    {
        std::lock_guard l(core_->m);
        core_->timers.push_back(t);
        ++core_->changes;
    }
    core_->cv.notify_all();
    return TimerHandle(t);
}

bool RunLoop::runOnce(double maxWaitSeconds) {
    if (maxWaitSeconds > 0) {
        std::unique_lock l(core_->m);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxWaitSeconds);
        while (core_->blocks.empty() && !core_->stopRequested) {
            double wait = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (auto next = core_->earliestFireDateLocked())
                wait = std::min(wait, next->seconds - Clock::now().seconds);
            if (wait <= 0) break;
            uint64_t seen = core_->changes;
            core_->cv.wait_for(l, std::chrono::duration<double>(wait), [&] {
                return !core_->blocks.empty() || core_->stopRequested || core_->changes != seen;
            });
        }
    }
    return core_->runPass(0);
}

void RunLoop::runUntilIdle() {
    uint64_t pass;
    {
        std::lock_guard l(core_->m);
        pass = ++core_->passes;
    }
    while (core_->runPass(pass)) {}
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return done();
        // Short slices: done() may turn true through work that never touches this loop.
        runOnce(std::min(left, 0.01));
    }
    return true;
}

void RunLoop::run() {
    {
        std::lock_guard l(core_->m);
        if (std::exchange(core_->stopBeforeRun, false)) return;
        ++core_->running;
    }
    while (true) {
        runOnce(1.0);
        std::lock_guard l(core_->m);
        if (core_->stopRequested) {
            core_->stopRequested = false;
            --core_->running;
            return;
        }
    }
}

void RunLoop::stop() {
    // Woken under the lock: once it is let go, another thread's loop may see the stop, end its run
    // and its thread, and take this loop (its thread-local one) with it.
    std::lock_guard l(core_->m);
    if (core_->running == 0) return;  // nothing to stop
    core_->stopRequested = true;
    core_->cv.notify_all();
}

void RunLoop::requestStop() {
    std::lock_guard l(core_->m);
    if (core_->running == 0) {
        core_->stopBeforeRun = true;
        return;
    }
    core_->stopRequested = true;
    core_->cv.notify_all();
}

uint64_t RunLoop::addTurnObserver(std::function<void()> fn) {
    if (!fn) return 0;
    std::lock_guard l(core_->m);
    uint64_t id = core_->nextObserverID++;
    core_->observers.emplace_back(id, std::move(fn));
    return id;
}

void RunLoop::removeTurnObserver(uint64_t id) {
    std::lock_guard l(core_->m);
    auto& list = core_->observers;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& o) { return o.first == id; }), list.end());
}

void performOnMainThread(std::function<void()> fn, bool wait) {
    if (!fn) return;
    if (Thread::isMainThread()) {
        fn();
        return;
    }
    if (!wait) {
        RunLoop::main().performOnNextTurn(std::move(fn));
        return;
    }
    runAndWait([](std::function<void()> block) { RunLoop::main().performOnNextTurn(std::move(block)); }, std::move(fn));
}

}  // namespace ns
